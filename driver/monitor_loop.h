// The one-second monitoring loop that runs the job once its VM is online, and
// the CPU and network limits taken from the user's preferences.
#ifndef KELVANE_DRIVER_MONITOR_LOOP_H
#define KELVANE_DRIVER_MONITOR_LOOP_H

#include <string>

#include "driver/final_result.h"
#include "driver/run_state.h"
#include "runtime/api.h"

// Status of an abort, and of a VM that stopped early without an exit code.
constexpr int STATUS_ABORTED = EXIT_ABORTED;
// Status when the guest ran out of memory.
constexpr int STATUS_GUEST_OUT_OF_MEMORY = 205;

// Sets the VM's CPU cap and network limit from the preferences of aid.
void apply_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm);

// Hands the init data to the guest, reports the two addresses, writes the
// checkpoint with the ports and asks the first pass to apply the preferences.
void hand_over_to_loop(DRIVER_STATE& state);

// Step 12: fraction_done from the job's duration or the guest's progress file, at most 1. Reports
// before the loop's first pass carry it too: after a restart the 0 the state starts with would
// step the client's progress back.
void update_progress(DRIVER_STATE& state);

// What the loop does once a pass is over.
enum class LOOP_NEXT {
    GO_ON,           // pace the pass and count its time, then the next pass
    LOOK_AGAIN,      // the next pass at once, unpaced and uncounted
    FINISH,          // the job is over: result (the VM already cleaned up or powered off)
    TEMPORARY_EXIT,  // restart later: delay, reason, notice (the VM already saved or off)
};

struct LOOP_DECISION {
    LOOP_NEXT next = LOOP_NEXT::GO_ON;
    FINAL_RESULT result;  // FINISH
    int delay = 0;        // TEMPORARY_EXIT
    bool has_reason = false;
    std::string reason;
    bool notice = false;
};

// One pass of the loop, from the poll to the detailed status report: acts on
// the VM and the run state and says what follows. Ends nothing itself, so a
// test can drive it pass by pass.
LOOP_DECISION monitor_pass(DRIVER_STATE& state);

// The end of a GO_ON pass: sleeps out the rest of the second that began at
// pass_start (dtime_monotonic) and adds the pass to elapsed_time unless the
// job is suspended.
void pace_pass(DRIVER_STATE& state, double pass_start);

// Ends the process as a FINISH or TEMPORARY_EXIT decision asks (the runtime
// exit); does nothing for the others.
void act_on(const LOOP_DECISION& decision);

// Runs passes until a runtime exit ends the process.
[[noreturn]] void monitor_loop(DRIVER_STATE& state);

#endif
