// The driver's run state: what the start-up, the start sequence and the
// monitoring loop share for the whole run, grouped by who writes it. Everything
// here lives on the main thread (the timer thread and the signal handlers never
// touch it) and until the process ends. Times are seconds.
#ifndef KELVANE_DRIVER_RUN_STATE_H
#define KELVANE_DRIVER_RUN_STATE_H

#include "driver/checkpoint.h"
#include "hypervisor/vbox_base.h"
#include "runtime/app_init_data.h"

// Values taken from the command line.
struct DRIVER_OPTIONS {
    double trickle_interval = 0;  // "--trickle", seconds; 0 = off
    double ncpus = 0;             // "--ncpus"
    double memory_size_mb = 0;    // "--memory_size_mb"
    int vmimage = 0;              // "--vmimage"; 0 = vm_image.vdi
    bool register_only = false;   // "--register_only"
};

// Delay asked for by every temporary exit the driver decides itself; a guest's temporary-exit
// file may ask for another (DRIVER_STATE::temporary_exit_delay).
constexpr int TEMPORARY_EXIT_DELAY = 86400;

// What the entry point returns, without a runtime exit, when the restored elapsed time is already
// past the job's duration.
constexpr int STATUS_PAST_DURATION = 197;

struct DRIVER_STATE {
    // Set by the start-up (driver_main.cpp, job_setup.cpp), constant afterwards
    VBOX_BASE* vm = nullptr;  // the one VM object; lives until the process ends
    DRIVER_OPTIONS options;
    double trickle_interval = 0;  // the "--trickle" value

    // Set by the start-up; reread by the loop on a preference change (step 17)
    APP_INIT_DATA aid;  // the driver's copy of the init data

    // Read from vbox_checkpoint.xml at start-up; its ports written by the creation hook and
    // the hand-over to the loop, the whole record by each checkpoint (monitor_loop.cpp)
    VBOX_CHECKPOINT checkpoint;

    // Restored from the checkpoint at start-up; advanced by the loop
    double elapsed_time = 0;         // run time accumulated over all runs; by pace_pass
    double cpu_time = 0;             // starting_cpu_time + CPU time of the VM process; step 11
    double starting_cpu_time = 0;    // constant after the restore
    double checkpoint_cpu_time = 0;  // at the last kept checkpoint; step 15
    double last_checkpoint_elapsed_time = 0;  // at the last checkpoint; step 15

    // Drawn at start-up (0..599); cleared by the first snapshot of the run
    int checkpoint_interval_offset = 0;

    // Kept by the loop alone (the start sequence reports them as they stand)
    double last_status_report_time = 0;
    double fraction_done = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool status_report_pending = false;
    int loop_count = 0;
    // Cadences in seconds of job time, so a longer or shorter pass keeps their rate: counted
    // down by the job time between two passes (one pass period for the first)
    double cpu_update_countdown = 10;     // CPU time and the guest relays; step 11
    bool cpu_update_due = false;          // this pass's turn of it
    double network_poll_countdown = 600;  // network counters; step 21
    double previous_pass_start = 0;       // dtime_monotonic at the start of the last pass
    double pass_seconds = 0;              // job time since the previous pass began
    // Kept by the loop's state queries (step 2) when the job sets state_query_interval:
    // when the last one ran (dtime_monotonic), and how many of the next passes query in any
    // case (something may have changed the VM's state; the first pass always queries)
    double last_state_query = 0;
    int state_queries_owed = 1;
    double last_trickle_time = 0;  // elapsed_time of the last periodic trickle-up

    // Read by the start sequence's temporary exits; set by the loop from the guest's
    // temporary-exit file (step 7)
    int temporary_exit_delay = TEMPORARY_EXIT_DELAY;
};

#endif
