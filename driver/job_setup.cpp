#include "driver/job_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "driver/guest_files.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/md5.h"
#include "hypervisor/log_msg.h"

int truncate_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

void parse_command_line(int argc, const char* const* argv, DRIVER_OPTIONS& options) {
    for (int i = 1; i < argc; i++) {
        // A value-taking option moves the position to its value, and the later
        // comparisons of this pass look at that value: an old rule that
        // existing job command lines may rely on.
        if (!strcmp(argv[i], "--trickle") && i + 1 < argc) {
            options.trickle_interval = atof(argv[++i]);
        }
        if (!strcmp(argv[i], "--ncpus") && i + 1 < argc) {
            options.ncpus = atof(argv[++i]);
        }
        if (!strcmp(argv[i], "--memory_size_mb") && i + 1 < argc) {
            options.memory_size_mb = atof(argv[++i]);
        }
        if (!strcmp(argv[i], "--vmimage") && i + 1 < argc) {
            options.vmimage = atoi(argv[++i]);
        }
        if (!strcmp(argv[i], "--register_only")) {
            options.register_only = true;
        }
    }
}

int make_checkpoint_interval_offset() {
    struct stat st;
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // The image's time spreads the first snapshots of jobs started in the same second.
    uint32_t seed = now;
    if (stat("vm_image.vdi", &st) == 0) seed = static_cast<uint32_t>(st.st_mtime) * now;
    // Jobs of one project ship the same image and often start together; the
    // process id keeps them from all taking the same offset.
    seed ^= static_cast<uint32_t>(getpid()) * 2654435761u;
    srand(seed);
    double f = static_cast<double>(rand()) / 2147483647.0;
    return static_cast<int>(f * 100000) % 600;
}

void prepare_shared_directory(const VBOX_JOB& job) {
    if (!job.enable_shared_directory) return;
    if (file_exists(SHARED_DIRECTORY)) {
        if (!is_dir(SHARED_DIRECTORY)) log_msg("ERROR: 'shared' exists but is not a directory.");
    } else {
        int rc = make_dir(SHARED_DIRECTORY);
        if (rc) log_msg("ERROR: couldn't created shared directory: %s.", error_string(rc));
    }
    for (const std::string& name : job.copy_to_shared) {
        // Anything there already, or a link on the way, is left alone; what the
        // guest puts there after this look is never written through either.
        if (guest_entry(name) != GUEST_ENTRY::ABSENT) continue;
        if (copy_to_guest_file(name.c_str(), name) == 0) {
            log_msg("Successfully copied '%s' to the shared directory.", name.c_str());
        } else {
            log_msg("Failed to copy '%s' to the shared directory.", name.c_str());
        }
    }
}

void set_vm_names(VBOX_BASE& vm, const APP_INIT_DATA& aid, int vmimage, bool standalone) {
    char buf[256];
    vm.vm_master_name = "velor_";
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_master_name += "standalone";
        // Without a result name, the slot tells the VMs of two standalone jobs
        // apart; one name for both let one job power off the other's VM.
        std::string slot_directory;
        if (vm.get_slot_directory(slot_directory)) {
            vm.vm_master_name += "_" + md5_string(slot_directory).substr(0, 16);
        }
        vm.vm_master_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = buf;
        }
    } else {
        vm.vm_master_name += md5_string(aid.result_name).substr(0, 16);
        vm.vm_master_description = aid.result_name;
        if (vmimage) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage, "vdi");
            vm.image_filename = buf;
        }
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
            vm.floppy_image_filename = buf;
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}

void set_vm_cpu_count(VBOX_BASE& vm, double aid_ncpus, double option_ncpus) {
    if (aid_ncpus > 1 || option_ncpus > 1) {
        double n = option_ncpus != 0 ? ceil(option_ncpus) : ceil(aid_ncpus);
        char buf[64];
        snprintf(buf, sizeof(buf), "%d", truncate_to_int(n));
        vm.vm_cpu_count = buf;
    } else {
        vm.vm_cpu_count = "1";
    }
}

void set_vm_memory_size(VBOX_JOB& job, double option_memory_size_mb) {
    if (job.memory_size_mb > 1 || option_memory_size_mb > 1) {
        job.memory_size_mb =
            option_memory_size_mb != 0 ? ceil(option_memory_size_mb) : ceil(job.memory_size_mb);
    }
}

void restore_checkpoint_state(DRIVER_STATE& state) {
    // A missing file is the first start; a file that fails part-way keeps what was read.
    state.checkpoint.parse();
    state.elapsed_time = state.checkpoint.elapsed_time;
    state.last_checkpoint_elapsed_time = state.checkpoint.elapsed_time;
    state.cpu_time = state.checkpoint.cpu_time;
    state.starting_cpu_time = state.checkpoint.cpu_time;
    state.checkpoint_cpu_time = state.checkpoint.cpu_time;
    state.vm->pf_host_port = state.checkpoint.webapi_port;
    state.vm->rd_host_port = state.checkpoint.remote_desktop_port;
    state.vm->checkpoint_recorded = state.elapsed_time > 0 || state.cpu_time > 0;
}
