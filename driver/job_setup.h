// The job driver's run: the state every step of the start-up, the start sequence
// and the monitoring loop shares, the command line, the derived VM and image
// names, CPU count and memory size, the shared directory, and the entry point.
#ifndef KELVANE_DRIVER_JOB_SETUP_H
#define KELVANE_DRIVER_JOB_SETUP_H

#include "driver/checkpoint.h"
#include "hypervisor/vbox_base.h"
#include "runtime/app_init_data.h"

constexpr int KELVANE_VERSION_MAJOR = 7;
constexpr int KELVANE_VERSION_MINOR = 5;
constexpr int KELVANE_VERSION_RELEASE = 26156;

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

// The driver's run state: created by the start-up, advanced by the start
// sequence and the monitoring loop. Times are seconds.
struct DRIVER_STATE {
    VBOX_BASE* vm = nullptr;  // the one VM object; lives until the process ends
    APP_INIT_DATA aid;        // the driver's copy of the init data
    VBOX_CHECKPOINT checkpoint;
    DRIVER_OPTIONS options;

    double elapsed_time = 0;  // run time accumulated over all runs
    double cpu_time = 0;      // starting_cpu_time + CPU time of the VM process
    double starting_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double last_status_report_time = 0;
    int checkpoint_interval_offset = 0;  // delays only the first snapshot of a run
    double fraction_done = 0;
    double trickle_interval = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    int network_poll_countdown = 600;
    bool status_report_pending = false;
    int loop_count = 0;
    int temporary_exit_delay = TEMPORARY_EXIT_DELAY;
    double last_trickle_time = 0;  // elapsed_time of the last periodic trickle-up
};

// v truncated toward zero, held to the int range (NaN gives 0), so that
// outlandish option or preference values cannot overflow the conversion.
int truncate_to_int(double v);

// Reads the options from argv[1..argc-1]. An option that takes a value moves
// to the next argument, and the rest of the pass compares against that value,
// so "--trickle --ncpus 2" gives trickle 0 and ncpus 2. Unknown arguments and
// a value-taking option given last are ignored.
void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options);

// Seeds rand() from vm_image.vdi's modification time times the current time
// (or the time alone), mixed with the process id, and draws the random delay of
// the first checkpoint, 0..599.
int make_checkpoint_interval_offset();

// Creates "shared" when the job wants it and copies the copy_to_shared files in.
void prepare_shared_directory(const VBOX_JOB& job);

// Sets the VM name, description and image file names.
void set_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& aid, int vmimage, bool standalone);

// Sets vm_cpu_count from the init data's ncpus and the "--ncpus" value.
void set_vm_cpu_count(VBOX_BASE& vm, double aid_ncpus, double option_ncpus);

// Replaces the job's memory_size_mb by the "--memory_size_mb" value when asked.
void set_vm_memory_size(VBOX_JOB& job, double option_memory_size_mb);

// Reads vbox_checkpoint.xml into the state's record (all 0 when it is missing)
// and sets the run state and the VM's two host ports from it.
void restore_checkpoint_state(DRIVER_STATE& state);

// The whole run: start-up, start sequence, monitoring loop. Returns (197) only
// when the restored elapsed time is already past the job's duration.
int driver_main(int argc, char** argv);

#endif
