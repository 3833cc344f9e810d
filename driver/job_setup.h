// The steps of the start-up before the VM starts: the command line, the
// checkpoint offset, the shared directory, the derived VM and image names, CPU
// count and memory size, and the state restored from the checkpoint.
#ifndef KELVANE_DRIVER_JOB_SETUP_H
#define KELVANE_DRIVER_JOB_SETUP_H

#include "driver/run_state.h"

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

#endif
