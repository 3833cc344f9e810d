// The one-second monitoring loop that runs the job once its VM is online, and
// the CPU and network limits taken from the user's preferences.
#ifndef KELVANE_DRIVER_MONITOR_LOOP_H
#define KELVANE_DRIVER_MONITOR_LOOP_H

#include "driver/job_setup.h"

// Status of an abort, and of a VM that stopped early without an exit code.
constexpr int STATUS_ABORTED = 194;
// Status when the guest ran out of memory.
constexpr int STATUS_GUEST_OUT_OF_MEMORY = 205;

// Sets the VM's CPU cap and network limit from the preferences of aid.
void apply_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm);

// Hands the init data to the guest, reports the two addresses, writes the
// checkpoint with the ports and asks the first pass to apply the preferences.
void hand_over_to_loop(DRIVER_STATE& state);

// Runs passes until a runtime exit ends the process.
[[noreturn]] void monitor_loop(DRIVER_STATE& state);

#endif
