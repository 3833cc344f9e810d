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

#include "driver/final_result.h"
#include "driver/monitor_loop.h"
#include "driver/start_sequence.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/md5.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"
#include "runtime/diagnostics.h"

namespace {

// True when "shared/<name>" names any entry, a dangling link included, or when
// a directory on the way there is a link: the guest writes into "shared", and a
// copy must never be written through a link it left, at any depth.
bool guest_entry_present(const std::string& name) {
    struct stat st;
    std::string path = "shared";
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
        if (lstat((path + "/" + name.substr(0, slash)).c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            return true;
        }
    }
    return lstat((path + "/" + name).c_str(), &st) == 0;
}

// The run state lives until the process ends; exits leave through the runtime.
DRIVER_STATE* g_state = nullptr;

// Creation has just picked the host ports. They are saved before the VM counts
// as created, since a later run finds the VM registered, skips creation and
// knows its ports only from the checkpoint. 0 or ERR_FWRITE.
int save_created_ports(VBOX_BASE& vm) {
    if (!g_state) return 0;
    g_state->checkpoint.webapi_port = vm.pf_host_port;
    g_state->checkpoint.remote_desktop_port = vm.rd_host_port;
    return g_state->checkpoint.update(g_state->elapsed_time, g_state->cpu_time) ? ERR_FWRITE : 0;
}

}  // namespace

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
    if (file_exists("shared")) {
        if (!is_dir("shared")) log_msg("ERROR: 'shared' exists but is not a directory.");
    } else {
        int rc = make_dir("shared");
        if (rc) log_msg("ERROR: couldn't created shared directory: %s.", error_string(rc));
    }
    for (const std::string& name : job.copy_to_shared) {
        std::string target = "shared/" + name;
        if (guest_entry_present(name)) continue;
        if (copy_file(name.c_str(), target.c_str()) == 0) {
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
}

int driver_main(int argc, char** argv) {
    velor_init_diagnostics(VELOR_DIAG_JOB_FLAGS);

    // The driver sends its own status reports and acts on control messages itself.
    VELOR_OPTIONS options;
    options.is_main_process = 1;
    options.watch_heartbeat = 1;
    options.handle_control_messages = 1;
    velor_init_with_options(&options);

    log_msg("kelvane (%d.%d.%d): starting", KELVANE_VERSION_MAJOR, KELVANE_VERSION_MINOR,
            KELVANE_VERSION_RELEASE);

    g_state = new DRIVER_STATE;
    DRIVER_STATE& state = *g_state;
    velor_parse_init_data_file();
    velor_get_init_data(state.aid);

    state.vm = new vboxmanage::VBOX_VM();
    VBOX_BASE& vm = *state.vm;

    parse_command_line(argc, argv, state.options);
    vm.register_only = state.options.register_only;
    state.trickle_interval = state.options.trickle_interval;

    state.checkpoint_interval_offset = make_checkpoint_interval_offset();
    log_msg("Feature: Checkpoint interval offset (%d seconds)", state.checkpoint_interval_offset);
    if (state.trickle_interval > 0) {
        log_msg("Feature: Enabling trickle-ups (Interval: %f)", state.trickle_interval);
    }

    check_hypervisor(state);

    int rc = vm.parse();
    if (rc) {
        log_msg("ERROR: Cannot parse job file: %d", rc);
        velor_finish(rc);
    }
    log_msg("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);

    prepare_shared_directory(vm);
    set_vm_names(vm, state.aid, state.options.vmimage, velor_is_standalone());
    set_vm_cpu_count(vm, state.aid.ncpus, state.options.ncpus);
    set_vm_memory_size(vm, state.options.memory_size_mb);
    restore_checkpoint_state(state);
    vm.on_vm_created = save_created_ports;

    // An earlier run ended the job and was stopped during its clean-up or its finish.
    FINAL_RESULT ended;
    if (read_final_result(ended)) {
        log_msg("Job already ended (%d); completing its clean-up.", ended.status);
        vm.vm_name = vm.vm_master_name;
        vm.cleanup();
        finish_with(ended);
    }

    if (start_vm(state) == 197) {
        // The only return to main: nothing else will release these.
        delete state.vm;
        delete g_state;
        g_state = nullptr;
        return 197;
    }

    hand_over_to_loop(state);
    monitor_loop(state);
}
