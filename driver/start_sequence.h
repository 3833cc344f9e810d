// Between the options and the monitoring loop: the hypervisor checks, the
// job-duration check, the VM start with the classification of its failures,
// the process id report and the wait for the online state.
//
// Each step returns a decision, as a pass of the loop does: go on, exit
// temporarily, finish, or (the job-duration check) return 197 from the entry
// point. The steps do what has to happen to the VM first; act_on alone ends
// the process, so a test can drive every step in-process.
#ifndef KELVANE_DRIVER_START_SEQUENCE_H
#define KELVANE_DRIVER_START_SEQUENCE_H

#include <string>

#include "driver/final_result.h"
#include "driver/run_state.h"

// Seconds the VM has to come online after its start.
constexpr double ONLINE_TIMEOUT = 300;

// Starts that may have failed for a passing reason (a tool killed or timed out, the service
// unreachable, a text not known) end in a temporary exit; this many in a row without a start
// that brought the VM online end the job as a failed start does. The count is kept in the slot
// (slot_counters.h), so it survives the restarts.
constexpr int START_FAILURES_BEFORE_FINISH = 5;
// Delay of the temporary exit after the first such failure; doubled after each further one.
constexpr int START_RETRY_DELAY = 600;

// What follows a step of the start.
enum class START_NEXT {
    GO_ON,           // the next step
    TEMPORARY_EXIT,  // restart later: delay, reason, notice (the VM already off or as it was)
    FINISH,          // the job is over: result (the VM already cleaned up when the rule says so)
    PAST_DURATION,   // return STATUS_PAST_DURATION from the entry point, no runtime exit
};

struct START_DECISION {
    START_NEXT next = START_NEXT::GO_ON;
    FINAL_RESULT result;  // FINISH
    // FINISH of a failed start: VirtualBox's reason, handed to the client with the status.
    std::string finish_message;
    int delay = 0;  // TEMPORARY_EXIT
    bool has_reason = false;
    std::string reason;
    bool notice = false;
};

// How a failed start ends: the first row of the start-rule table (start_sequence.cpp) that
// matches run's result.
enum class START_END {
    TEMPORARY,  // temporary exit with the row's delay
    COUNTED,    // temporary exit, until the count of failed starts reaches its bound: then finish
    FINISH,     // finish with the row's status
};

struct START_FAILURE {
    int rule = 0;  // the table's number for the row that matched
    START_END end = START_END::FINISH;
    bool skip_cleanup = false;
    bool dump_logs = false;
    bool power_off = false;  // poll and power the VM off first: VirtualBox may have started it
    int status = 0;          // finish status (FINISH, and COUNTED past its bound)
    int delay = 0;           // COUNTED: the exit's delay; 0: grows with the count
    std::string explanation;
    std::string reason;  // temporary-exit reason
};

// Hypervisor detection, configuration, version and readiness checks; each failure is a
// temporary exit.
START_DECISION check_hypervisor(DRIVER_STATE& state);

// Refreshes the VM's log tail, then picks the first rule matching run's result r.
void classify_start_failure(int r, VBOX_BASE& vm, START_FAILURE& failure);

// The job-duration check, run, the way a failed start ends, the process id report and the
// online wait; GO_ON when the driver is to go on with the hand-over to the loop.
START_DECISION start_vm(DRIVER_STATE& state);

// Ends the process as a FINISH or TEMPORARY_EXIT decision asks (the runtime exit). Returns
// STATUS_PAST_DURATION for PAST_DURATION and 0 for GO_ON.
int act_on(const START_DECISION& decision);

#endif
