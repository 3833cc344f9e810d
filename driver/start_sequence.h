// Between the options and the monitoring loop: the hypervisor checks, the
// job-duration check, the VM start with the classification of its failures,
// the process id report and the wait for the online state.
#ifndef KELVANE_DRIVER_START_SEQUENCE_H
#define KELVANE_DRIVER_START_SEQUENCE_H

#include <string>

#include "driver/run_state.h"

// Seconds the VM has to come online after its start.
constexpr double ONLINE_TIMEOUT = 300;

// How one failed start ends.
struct START_FAILURE {
    // 1..10, the rule that matched; 11: the disk is full; 12: VirtualBox did not answer;
    // 13: VirtualBox's kernel driver is missing
    int rule = 0;
    bool unrecoverable = true;  // finish rather than exit temporarily
    bool skip_cleanup = false;
    bool dump_logs = false;
    int status = 0;  // finish status when unrecoverable
    std::string explanation;
    std::string reason;  // temporary-exit reason
};

// Hypervisor detection, configuration, version and readiness checks; each
// failure leaves through a temporary exit.
void check_hypervisor(DRIVER_STATE& state);

// Refreshes the VM's log tail, then picks the first rule matching run's result r.
void classify_start_failure(int r, VBOX_BASE& vm, START_FAILURE& failure);

// The job-duration check, run, the failure paths, the process id report and the
// online wait. Returns STATUS_PAST_DURATION when the job is already past its duration, 0 when
// the driver is to go on with the hand-over to the loop.
int start_vm(DRIVER_STATE& state);

#endif
