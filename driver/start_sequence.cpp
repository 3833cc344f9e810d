#include "driver/start_sequence.h"

#include <sys/statvfs.h>

#include <string>

#include "driver/final_result.h"
#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"

namespace {

const char* const CLEANUP_TEXT =
    "    VELOR will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char* const ALREADY_RUNNING_TEXT =
    "   NOTE: VM was already running.\n"
    "    VELOR will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const SERVICE_CRASH_TEXT =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const SESSION_LOCK_TEXT =
    "   NOTE: VM session lock error encountered.\n"
    "    VELOR will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";
const char* const EXTENSIONS_DISABLED_TEXT =
    "   NOTE: VELOR has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char* const EXTENSIONS_UNSUPPORTED_TEXT =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const EXTENSIONS_IN_USE_TEXT =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const HOST_OUT_OF_MEMORY_TEXT =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const DRIVER_MISSING_TEXT =
    "   NOTE: VirtualBox's kernel driver is not installed or not loaded on this computer.\n"
    "    Please update/recompile VirtualBox kernel drivers.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const DISK_FULL_TEXT =
    "   NOTE: There is not enough free disk space for the VM's files.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";

// Less than this free in the slot's file system counts as a full disk.
constexpr double DISK_FULL_BYTES = 1 << 20;

bool slot_disk_full() {
    struct statvfs st;
    if (statvfs(".", &st) != 0) return false;
    return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) < DISK_FULL_BYTES;
}

// Stands for run's own result as the finish status.
constexpr int RUN_RESULT = 1;

// One way a failed start ends: the first rule that matches run's result (or the VM log
// signatures) decides. finish rules end the job with status; the others exit temporarily with
// reason after the explanation.
struct START_RULE {
    int rule;
    bool (*matches)(int r, VBOX_BASE& vm);
    bool finish;
    const char* explanation;
    const char* reason;
    int status;
    bool skip_cleanup;
    bool dump_logs;
};

// In the order they are tried; the last matches every result.
const START_RULE start_rules[] = {
    {1, [](int r, VBOX_BASE&) { return r == VM_STOPPED_BEFORE_START; }, false, CLEANUP_TEXT,
     CLEANUP_REASON, 0, false, false},
    {2, [](int r, VBOX_BASE&) { return r == ERR_NOT_EXITED; }, false, ALREADY_RUNNING_TEXT,
     CLEANUP_REASON, 0, false, false},
    {3, [](int r, VBOX_BASE&) { return r == ERR_INVALID_PARAM; }, false, nullptr,
     "Please upgrade VELOR to the latest version.", 0, false, false},
    // The service went away: clean-up commands would not reach it either.
    {4, [](int r, VBOX_BASE&) { return r == vboxmanage::VBOX_CODE_RPC_SERVER_UNAVAILABLE; }, true,
     SERVICE_CRASH_TEXT, nullptr, ERR_EXEC, true, false},
    {5, [](int r, VBOX_BASE&) { return r == vboxmanage::VBOX_CODE_SESSION_LOCKED; }, false,
     SESSION_LOCK_TEXT, CLEANUP_REASON, 0, false, false},
    // A wedged VirtualBox service, not a fault of the job.
    {12, [](int r, VBOX_BASE&) { return r == vboxmanage::VBOX_CODE_TOOL_TIMED_OUT; }, false,
     nullptr, "VirtualBox did not answer in time.", 0, false, false},
    // No VM can start on this host until the driver is back: not the job's fault.
    {13, [](int r, VBOX_BASE& vm) { return vm.start_shows_driver_not_installed(r); }, false,
     DRIVER_MISSING_TEXT, "Please update/recompile VirtualBox kernel drivers.", 0, false, false},
    {6, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_disabled(); }, true,
     EXTENSIONS_DISABLED_TEXT, nullptr, ERR_EXEC, false, false},
    {7, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_unsupported(); }, true,
     EXTENSIONS_UNSUPPORTED_TEXT, nullptr, RUN_RESULT, false, false},
    {8, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_in_use(); }, false,
     EXTENSIONS_IN_USE_TEXT, "Forign VM Hypervisor locked hardware acceleration features.", 0,
     false, false},
    {9, [](int, VBOX_BASE& vm) { return vm.log_shows_host_out_of_memory(); }, false,
     HOST_OUT_OF_MEMORY_TEXT, "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
     false, false},
    // A disk full for a moment is no reason to end the job, and the clean-up of a finish would
    // delete its disk image.
    {11, [](int r, VBOX_BASE&) { return r == ERR_FWRITE || slot_disk_full(); }, false,
     DISK_FULL_TEXT, "Not enough disk space to start the VM.", 0, false, false},
    {10, [](int, VBOX_BASE&) { return true; }, true, nullptr, nullptr, RUN_RESULT, false, true},
};

void report_vm_pid(DRIVER_STATE& state) {
    velor_report_app_status_detailed(state.cpu_time, state.checkpoint_cpu_time, state.fraction_done,
                                     state.vm->vm_pid, state.bytes_sent, state.bytes_received);
}

}  // namespace

void check_hypervisor(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    const APP_INIT_DATA& aid = state.aid;

    if (vm.initialize()) {
        log_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        velor_temporary_exit(TEMPORARY_EXIT_DELAY, "Detection of VM Hypervisor failed.", false);
    }
    if (!vm.virtualbox_version.empty()) log_msg("Detected: %s", vm.virtualbox_version.c_str());

    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (file_exists(app_info.c_str())) log_msg("Detected: Anonymous Platform Enabled");
    if (aid.using_sandbox) log_msg("Detected: Sandbox Configuration Enabled");
    if (aid.vbox_window || velor_is_standalone()) {
        log_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        log_msg("Invalid configuration detected.");
        log_msg(
            "NOTE: VELOR cannot be installed as a service and run VirtualBox in headfull "
            "mode at the same time.");
        velor_temporary_exit(TEMPORARY_EXIT_DELAY, "Incompatible configuration detected.", false);
    }
    const std::string& version = vm.virtualbox_version;
    if (version.find("4.2.6") != std::string::npos || version.find("4.2.18") != std::string::npos ||
        version.find("4.3.0") != std::string::npos) {
        log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        velor_temporary_exit(TEMPORARY_EXIT_DELAY,
                             "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    std::string reason;
    if (!vm.is_system_ready(reason)) {
        log_msg(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.");
        velor_temporary_exit(TEMPORARY_EXIT_DELAY, reason.c_str(), false);
    }
}

void classify_start_failure(int r, VBOX_BASE& vm, START_FAILURE& f) {
    f = START_FAILURE();
    // A VM that failed to start was never polled online in this process, so the
    // log the signatures search has to be read now.
    vm.refresh_vm_log();

    for (const START_RULE& rule : start_rules) {
        if (!rule.matches(r, vm)) continue;
        f.rule = rule.rule;
        f.unrecoverable = rule.finish;
        f.explanation = rule.explanation ? rule.explanation : "";
        if (rule.finish) {
            f.status = rule.status == RUN_RESULT ? r : rule.status;
        } else {
            f.reason = rule.reason;
        }
        f.skip_cleanup = rule.skip_cleanup;
        f.dump_logs = rule.dump_logs;
        return;
    }
}

int start_vm(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;

    if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) return STATUS_PAST_DURATION;

    int r = vm.run(state.cpu_time > 0);
    if (r) {
        START_FAILURE f;
        classify_start_failure(r, vm, f);
        if (f.unrecoverable) {
            // Taken before the clean-up's own commands can fail.
            const std::string why = vm.failed_command_summary(r);
            if (!f.skip_cleanup) {
                // A restart after a kill in the clean-up ends the same way.
                FINAL_RESULT failed;
                failed.status = f.status;
                if (int rc = record_final_result(failed, vm)) {
                    // Removed unrecorded, the job's disk would go with its result.
                    log_msg(
                        "ERROR: The job's result could not be recorded (%d); nothing is removed.",
                        rc);
                    velor_temporary_exit(state.temporary_exit_delay, UNRECORDED_RESULT_REASON,
                                         false);
                }
                vm.cleanup();
            }
            state.checkpoint.update(state.elapsed_time, state.cpu_time);
            if (!why.empty()) log_msg("ERROR: VM start failed: %s", why.c_str());
            if (!f.explanation.empty()) log_msg("\n%s", f.explanation.c_str());
            if (f.dump_logs) vm.dump_hypervisor_logs(true);
            // VirtualBox's reason reaches the project with the result.
            if (!why.empty()) velor_finish_message(f.status, why.c_str(), false);
            velor_finish(f.status);
        }
        if (vm.vm_pid) report_vm_pid(state);
        sleep_seconds(5);
        if (!f.explanation.empty()) log_msg("\n%s", f.explanation.c_str());
        // Does not return: a marker that cannot be written ends the process with -108.
        velor_temporary_exit(state.temporary_exit_delay, f.reason.c_str(), false);
    }

    log_msg("Reporting VM Process ID to VELOR.");
    report_vm_pid(state);

    double deadline = dtime_monotonic() + ONLINE_TIMEOUT;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        // The wait may last minutes: a quit is answered here as in the loop.
        if (velor_status.no_heartbeat || velor_status.quit_request) {
            log_msg("Quit requested while waiting for the VM to come online.");
            vm.poweroff();
            velor_temporary_exit(TEMPORARY_EXIT_DELAY, nullptr, false);
        }
        sleep_seconds(1);
    } while (dtime_monotonic() <= deadline);

    vm.lower_vm_process_priority();
    vm.poll(true);

    if (!vm.online && dtime_monotonic() >= deadline) {
        log_msg("NOTE: VM failed to enter an online state within the timeout period.");
        log_msg(
            "  This might be a temporary problem and so this job will be rescheduled for "
            "another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        velor_temporary_exit(TEMPORARY_EXIT_DELAY,
                             "VM Hypervisor failed to enter an online state in a timely fashion.",
                             false);
    }

    // VirtualBox keeps the cable's state in the machine's settings, so a VM that
    // last ran while the network was suspended would come back cut off for good.
    if (vm.online && vm.enable_network) vm.set_network_access(!velor_status.network_suspended);
    return 0;
}
