#include "driver/start_sequence.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <string>

#include "driver/final_result.h"
#include "driver/monitor_loop.h"
#include "driver/slot_counters.h"
#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "hypervisor/log_msg.h"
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
    "    for virtual machines feature in exclusive mode.\n"
    "    On Linux this is most often KVM: from Linux 6.12 on, loading the kvm_intel or kvm_amd "
    "module\n"
    "    takes VT-x/AMD-V for as long as it stays loaded, even when no other VM runs.\n"
    "    To run VirtualBox jobs, unload it (modprobe -r kvm_intel, or kvm_amd) or boot with\n"
    "    kvm.enable_virt_at_load=0, and stop other hypervisors while the jobs run.\n";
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
const char* const ABORTED_TEXT = "    The job was aborted while its VM was being started.\n";
// The texts of the counted rules say the cause; what follows from it comes after them.
const char* const TOOL_FAILED_TEXT =
    "   NOTE: VBoxManage was killed, crashed or failed without a result code while the VM was\n"
    "    being started.\n";
const char* const TOOL_TIMED_OUT_TEXT =
    "   NOTE: VirtualBox did not answer in time while the VM was being started.\n";
const char* const SERVICE_UNREACHABLE_TEXT =
    "   NOTE: The VirtualBox service could not be reached while the VM was being started.\n";
const char* const START_FAILED_TEXT =
    "   NOTE: The VM could not be started, for a reason not known to be permanent.\n";
const char* const RETRY_TEXT =
    "    This might be a temporary problem and so this job will be rescheduled for another time.\n";

// Shared by the rules for a VM stopped before its start, a VM already running and a locked
// session, so all three give the client the same reason.
const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";

// Less than this free in the slot's file system counts as a full disk.
constexpr double DISK_FULL_BYTES = 1 << 20;

// Looks at the file system of the current directory, which is the slot. If the query itself fails
// the disk counts as not full, and the failure falls through to the last rule.
bool slot_disk_full() {
    struct statvfs st;
    if (statvfs(".", &st) != 0) return false;
    // f_bavail counts the blocks open to an unprivileged process, in units of f_frsize. The
    // product is taken in double so that a large disk cannot overflow it. With 4096-byte blocks,
    // 255 free blocks give 1044480 bytes and count as full, while 256 give exactly 1048576 and do
    // not.
    return static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) < DISK_FULL_BYTES;
}

// The client asked to quit, or stopped answering: whatever run returned, the start was cut
// short rather than failed.
bool stop_asked() {
    return velor_status.quit_request || velor_status.no_heartbeat;
}

// Results that a later try would meet again: the job's own settings or files refused (an
// argument or guest type VirtualBox rejects, a medium file missing), the snapshot to restore
// gone, and the end of a register-only run.
bool permanent_for_the_job(int r, VBOX_BASE& vm) {
    return vm.failure_kind(r) == VM_FAILURE::JOB_REFUSED || r == ERR_NOT_FOUND ||
           (vm.register_only && r == ERR_FOPEN);
}

// Stands for run's own result as the finish status.
constexpr int RUN_RESULT = 1;

// One way a failed start ends: the first row that matches run's result (or the VM log
// signatures) decides. Rules 1 to 10 are the classic ones, in their order; the others are
// tried between them where they stand.
struct START_RULE {
    int rule;
    bool (*matches)(int r, VBOX_BASE& vm);
    START_END end;
    const char* explanation;
    const char* reason;  // TEMPORARY, COUNTED
    int delay;           // COUNTED; 0: START_RETRY_DELAY, doubled with each failure in a row
    int status;          // FINISH, and COUNTED once the count reaches its bound
    bool skip_cleanup;
    bool dump_logs;
    bool power_off;
};

constexpr START_END TEMPORARY = START_END::TEMPORARY;
constexpr START_END COUNTED = START_END::COUNTED;
constexpr START_END FINISH = START_END::FINISH;

// Every way a start can end besides these rows:
//   driver_main        a result an earlier run recorded: its clean-up and finish; a job file
//                      the check refuses: finish with its status and the check's words
//   check_hypervisor   no VirtualBox; sandbox with a window; a known bad version (with the
//                      notice flag); VirtualBox not answering: temporary exit, 86400 s
//   start_vm           elapsed time past job_duration: 197 from the entry point
//   the online wait    quit or lost client: power off, temporary exit, 86400 s, no reason;
//                      abort: cleanup, finish 194; not online in ONLINE_TIMEOUT: power off,
//                      logs, temporary exit, 86400 s
// A TEMPORARY row exits for temporary_exit_delay (86400 s at this point). A COUNTED row exits
// for its delay until START_FAILURES_BEFORE_FINISH starts in a row have failed, then finishes
// as a failed start always did: cleanup, logs, run's result.
//
// In the order they are tried; the last matches every result.
const START_RULE start_rules[] = {
    // rule, matches, end, explanation, reason, delay, status, skip_cleanup, dump_logs, power_off
    // The client aborted the task and discards the slot: as the loop's abort.
    {14, [](int, VBOX_BASE&) { return velor_status.abort_request != 0; }, FINISH, ABORTED_TEXT,
     nullptr, 0, STATUS_ABORTED, false, true, false},
    {1, [](int r, VBOX_BASE&) { return r == VM_STOPPED_BEFORE_START || stop_asked(); }, TEMPORARY,
     CLEANUP_TEXT, CLEANUP_REASON, 0, 0, false, false, false},
    {2, [](int r, VBOX_BASE&) { return r == ERR_NOT_EXITED; }, TEMPORARY, ALREADY_RUNNING_TEXT,
     CLEANUP_REASON, 0, 0, false, false, false},
    {3, [](int r, VBOX_BASE&) { return r == ERR_INVALID_PARAM; }, TEMPORARY, nullptr,
     "Please upgrade VELOR to the latest version.", 0, 0, false, false, false},
    // The service went away: clean-up commands would not reach it either.
    {4, [](int r, VBOX_BASE& vm) { return vm.failure_kind(r) == VM_FAILURE::SERVICE_CRASHED; },
     FINISH, SERVICE_CRASH_TEXT, nullptr, 0, ERR_EXEC, true, false, false},
    {5, [](int r, VBOX_BASE& vm) { return vm.failure_kind(r) == VM_FAILURE::SESSION_LOCKED; },
     TEMPORARY, SESSION_LOCK_TEXT, CLEANUP_REASON, 0, 0, false, false, false},
    // A wedged VirtualBox service, not a fault of the job. Killing the tool does not stop a VM
    // VirtualBox has launched.
    {12, [](int r, VBOX_BASE& vm) { return vm.failure_kind(r) == VM_FAILURE::TOOL_TIMED_OUT; },
     COUNTED, TOOL_TIMED_OUT_TEXT, "VirtualBox did not answer in time.", 0, RUN_RESULT, false, true,
     true},
    // No VM can start on this host until the driver is back: not the job's fault.
    {13, [](int r, VBOX_BASE& vm) { return vm.start_shows_driver_not_installed(r); }, TEMPORARY,
     DRIVER_MISSING_TEXT, "Please update/recompile VirtualBox kernel drivers.", 0, 0, false, false,
     false},
    // The tool ended by a signal (the host's OOM killer, a shutdown), crashed, or failed
    // without saying why.
    {15, [](int r, VBOX_BASE& vm) { return vm.failure_kind(r) == VM_FAILURE::TOOL_FAILED; },
     COUNTED, TOOL_FAILED_TEXT, "VBoxManage failed while the VM was being started.", 0, RUN_RESULT,
     false, true, true},
    // A Linux host's service stopped or killed during the call, past the runner's retries.
    {16, [](int r, VBOX_BASE& vm) { return vm.failure_kind(r) == VM_FAILURE::SERVICE_UNREACHABLE; },
     COUNTED, SERVICE_UNREACHABLE_TEXT, "VirtualBox service could not be reached.", 0, RUN_RESULT,
     false, true, true},
    {6, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_disabled(); }, FINISH,
     EXTENSIONS_DISABLED_TEXT, nullptr, 0, ERR_EXEC, false, false, false},
    {7, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_unsupported(); }, FINISH,
     EXTENSIONS_UNSUPPORTED_TEXT, nullptr, 0, RUN_RESULT, false, false, false},
    // Counted: a hypervisor that took VT-x/AMD-V on load keeps it until the host changes.
    {8, [](int, VBOX_BASE& vm) { return vm.log_shows_vm_extensions_in_use(); }, COUNTED,
     EXTENSIONS_IN_USE_TEXT, "Forign VM Hypervisor locked hardware acceleration features.",
     TEMPORARY_EXIT_DELAY, RUN_RESULT, false, false, false},
    {9, [](int, VBOX_BASE& vm) { return vm.log_shows_host_out_of_memory(); }, TEMPORARY,
     HOST_OUT_OF_MEMORY_TEXT, "VM Hypervisor was unable to allocate enough memory to start VM.", 0,
     0, false, false, false},
    // A disk full for a moment is no reason to end the job, and the clean-up of a finish would
    // delete its disk image.
    {11, [](int r, VBOX_BASE&) { return r == ERR_FWRITE || slot_disk_full(); }, TEMPORARY,
     DISK_FULL_TEXT, "Not enough disk space to start the VM.", 0, 0, false, false, false},
    {17, permanent_for_the_job, FINISH, nullptr, nullptr, 0, RUN_RESULT, false, true, false},
    // Anything else may pass by itself; the count ends a job that never starts.
    {10, [](int, VBOX_BASE&) { return true; }, COUNTED, START_FAILED_TEXT,
     "VM failed to start; trying again later.", 0, RUN_RESULT, false, true, true},
};

void report_vm_pid(DRIVER_STATE& state) {
    // A report sent during the start's tool runs may still fill the channel: then the loop
    // sends this one again.
    if (velor_report_app_status_detailed(state.cpu_time, state.checkpoint_cpu_time,
                                         state.fraction_done, state.vm->vm_pid, state.bytes_sent,
                                         state.bytes_received) != 0) {
        state.status_report_pending = true;
    }
}

START_DECISION go_on() {
    return START_DECISION();
}

START_DECISION finish(int status) {
    START_DECISION d;
    d.next = START_NEXT::FINISH;
    d.result.status = status;
    return d;
}

// reason null: the exit gives none.
START_DECISION temporary_exit(int delay, const char* reason, bool notice) {
    START_DECISION d;
    d.next = START_NEXT::TEMPORARY_EXIT;
    d.delay = delay;
    d.has_reason = reason != nullptr;
    if (reason) d.reason = reason;
    d.notice = notice;
    return d;
}

// The delay after the count-th failed start in a row.
int retry_delay(int count) {
    double delay = START_RETRY_DELAY;
    for (int i = 1; i < count && delay < TEMPORARY_EXIT_DELAY; i++) delay *= 2;
    return delay < TEMPORARY_EXIT_DELAY ? static_cast<int>(delay) : TEMPORARY_EXIT_DELAY;
}

// A result that cannot be recorded removes nothing: removed unrecorded, the job's disk would
// go with its result. A later run can record it.
START_DECISION unrecorded(VBOX_BASE& vm, int rc, int delay) {
    log_msg("ERROR: The job's result could not be recorded (%d); nothing is removed.", rc);
    if (vm.online) vm.poweroff();
    return temporary_exit(delay, UNRECORDED_RESULT_REASON, false);
}

// The finish of a failed start: the result recorded first, so a restart after a kill in the
// clean-up ends the same way.
START_DECISION finish_failed_start(DRIVER_STATE& state, const START_FAILURE& f,
                                   const std::string& why) {
    VBOX_BASE& vm = *state.vm;
    if (!f.skip_cleanup) {
        FINAL_RESULT failed;
        failed.status = f.status;
        if (int rc = record_final_result(failed, vm)) {
            return unrecorded(vm, rc, state.temporary_exit_delay);
        }
        vm.cleanup();
    }
    state.checkpoint.update(state.elapsed_time, state.cpu_time);
    if (!why.empty()) log_msg("ERROR: VM start failed: %s", why.c_str());
    if (!f.explanation.empty()) log_msg("\n%s", f.explanation.c_str());
    if (f.dump_logs) vm.dump_hypervisor_logs(true);
    START_DECISION d = finish(f.status);
    // VirtualBox's reason reaches the project with the result.
    d.finish_message = why;
    return d;
}

// How the start that run failed with r ends; the VM, its disk and its snapshots stay unless the
// job finishes.
START_DECISION end_failed_start(DRIVER_STATE& state, int r) {
    VBOX_BASE& vm = *state.vm;
    START_FAILURE f;
    classify_start_failure(r, vm, f);
    // Taken before the commands that follow can fail.
    const std::string why = vm.failed_command_summary(r);

    int delay = f.delay;
    if (f.end == START_END::COUNTED) {
        int write_error = 0;
        int count = increment_slot_count(START_FAILURES_COUNT, &write_error);
        if (write_error) log_msg("WARNING: Cannot record the failed start (%d).", write_error);
        if (count >= START_FAILURES_BEFORE_FINISH) {
            char text[128];
            snprintf(text, sizeof(text),
                     "    The VM failed to start %d times in a row; the job ends.\n", count);
            f.explanation += text;
            f.end = START_END::FINISH;
            f.dump_logs = true;
        } else {
            log_msg("The VM failed to start (%d); %d of %d failed starts in a row.", r, count,
                    START_FAILURES_BEFORE_FINISH);
            f.explanation += RETRY_TEXT;
            if (delay == 0) delay = retry_delay(count);
        }
    }
    if (f.end == START_END::FINISH) {
        START_DECISION d = finish_failed_start(state, f, why);
        if (d.next == START_NEXT::FINISH) reset_slot_count(START_FAILURES_COUNT);
        return d;
    }

    if (!why.empty()) log_msg("ERROR: VM start failed: %s", why.c_str());
    if (f.power_off) {
        // The state is unknown after a failed or killed start: VirtualBox may have launched it.
        vm.poll(false);
        vm.poweroff();
    }
    if (f.dump_logs) vm.dump_hypervisor_logs(true);
    if (vm.vm_pid) report_vm_pid(state);
    sleep_seconds(5);
    if (!f.explanation.empty()) log_msg("\n%s", f.explanation.c_str());
    if (f.end == START_END::TEMPORARY) delay = state.temporary_exit_delay;
    return temporary_exit(delay, f.reason.c_str(), false);
}

// The job-duration check.
bool past_duration(DRIVER_STATE& state, START_DECISION& d) {
    if (state.vm->job_duration == 0 || state.elapsed_time <= state.vm->job_duration) return false;
    d.next = START_NEXT::PAST_DURATION;
    return true;
}

// Registers or creates, restores when the checkpoint recorded CPU time, and starts.
bool run_failed(DRIVER_STATE& state, START_DECISION& d) {
    int r = state.vm->run(state.cpu_time > 0);
    if (r == 0) return false;
    d = end_failed_start(state, r);
    return true;
}

// The wait for the online state, the priority and the final poll.
bool not_online(DRIVER_STATE& state, START_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    double deadline = dtime_monotonic() + ONLINE_TIMEOUT;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        // The wait may last minutes: quit and abort are answered here as in the loop.
        if (velor_status.abort_request) {
            log_msg("Abort requested while waiting for the VM to come online.");
            FINAL_RESULT aborted;
            aborted.status = STATUS_ABORTED;
            if (int rc = record_final_result(aborted, vm)) {
                d = unrecorded(vm, rc, TEMPORARY_EXIT_DELAY);
                return true;
            }
            vm.cleanup();
            vm.dump_hypervisor_logs(true);
            d = finish(STATUS_ABORTED);
            return true;
        }
        if (velor_status.no_heartbeat || velor_status.quit_request) {
            log_msg("Quit requested while waiting for the VM to come online.");
            vm.poweroff();
            d = temporary_exit(TEMPORARY_EXIT_DELAY, nullptr, false);
            return true;
        }
        sleep_seconds(1);
    } while (dtime_monotonic() <= deadline);

    vm.lower_vm_process_priority();
    vm.poll(true);

    if (vm.online || dtime_monotonic() < deadline) return false;
    log_msg("NOTE: VM failed to enter an online state within the timeout period.");
    log_msg(
        "  This might be a temporary problem and so this job will be rescheduled for "
        "another time.");
    vm.reset_vm_process_priority();
    vm.poweroff();
    vm.dump_hypervisor_logs(true);
    d = temporary_exit(TEMPORARY_EXIT_DELAY,
                       "VM Hypervisor failed to enter an online state in a timely fashion.", false);
    return true;
}

}  // namespace

START_DECISION check_hypervisor(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    const APP_INIT_DATA& aid = state.aid;

    if (vm.initialize()) {
        log_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        return temporary_exit(TEMPORARY_EXIT_DELAY, "Detection of VM Hypervisor failed.", false);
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
        return temporary_exit(TEMPORARY_EXIT_DELAY, "Incompatible configuration detected.", false);
    }
    const std::string& version = vm.virtualbox_version;
    if (version.find("4.2.6") != std::string::npos || version.find("4.2.18") != std::string::npos ||
        version.find("4.3.0") != std::string::npos) {
        log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.");
        return temporary_exit(TEMPORARY_EXIT_DELAY,
                              "Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    std::string reason;
    if (!vm.is_system_ready(reason)) {
        log_msg(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.");
        return temporary_exit(TEMPORARY_EXIT_DELAY, reason.c_str(), false);
    }
    return go_on();
}

void classify_start_failure(int r, VBOX_BASE& vm, START_FAILURE& f) {
    f = START_FAILURE();
    // A VM that failed to start was never polled online in this process, so the
    // log the signatures search has to be read now.
    vm.refresh_vm_log();

    for (const START_RULE& rule : start_rules) {
        if (!rule.matches(r, vm)) continue;
        f.rule = rule.rule;
        f.end = rule.end;
        f.explanation = rule.explanation ? rule.explanation : "";
        if (rule.reason) f.reason = rule.reason;
        f.delay = rule.delay;
        f.status = rule.status == RUN_RESULT ? r : rule.status;
        f.skip_cleanup = rule.skip_cleanup;
        f.dump_logs = rule.dump_logs;
        f.power_off = rule.power_off;
        return;
    }
}

START_DECISION start_vm(DRIVER_STATE& state) {
    START_DECISION d;
    if (past_duration(state, d) || run_failed(state, d)) return d;

    log_msg("Reporting VM Process ID to VELOR.");
    report_vm_pid(state);

    if (not_online(state, d)) return d;
    // The VM came online: the failures before it were passing ones.
    reset_slot_count(START_FAILURES_COUNT);

    // VirtualBox keeps the cable's state in the machine's settings, so a VM that
    // last ran while the network was suspended would come back cut off for good.
    VBOX_BASE& vm = *state.vm;
    if (vm.online && vm.enable_network) vm.set_network_access(!velor_status.network_suspended);
    return go_on();
}

int act_on(const START_DECISION& d) {
    switch (d.next) {
        case START_NEXT::GO_ON:
            return 0;
        case START_NEXT::PAST_DURATION:
            return STATUS_PAST_DURATION;
        case START_NEXT::FINISH:
            if (!d.finish_message.empty()) {
                velor_finish_message(d.result.status, d.finish_message.c_str(), false);
            }
            finish_with(d.result);
        case START_NEXT::TEMPORARY_EXIT:
            // Does not return: a marker that cannot be written ends the process with -108.
            velor_temporary_exit(d.delay, d.has_reason ? d.reason.c_str() : nullptr, d.notice);
            return 0;
    }
    return 0;
}
