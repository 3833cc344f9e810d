// Runtime control: state polling, start, stop, power-off, pause, resume, and
// the VM process (id, exit status, CPU time, priority, direct launch).
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/process.h"
#include "foundation/str_util.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/app_init_data.h"
#include "runtime/procinfo.h"

namespace {

// Last state name seen by a logging poll; only used for the change line.
std::string previous_state = "poweroff";

struct STATE_FLAGS {
    const char* name;
    bool online;
    bool suspended;
    bool saving;
    bool restoring;
    bool crashed;
    bool saved;
};

// Every state name VirtualBox 7 prints. A name missing here counts as online
// while the VM process lives and as crashed once it is gone, never as a clean
// power-off.
const STATE_FLAGS state_table[] = {
    {"running", true, false, false, false, false, false},
    {"paused", true, true, false, false, false, false},
    {"starting", true, false, false, false, false, false},
    {"stopping", true, false, false, false, false, false},
    {"saving", true, false, true, false, false, false},
    {"restoring", true, false, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false, false},
    {"onlinesnapshotting", true, false, false, false, false, false},
    {"teleporting", true, false, false, false, false, false},
    {"teleportingpausedvm", true, false, false, false, false, false},
    {"teleportingin", true, false, false, false, false, false},
    {"aborted", false, false, false, false, true, false},
    {"gurumeditation", false, false, false, false, true, false},
    // The process died while a saved state existed; the state is not to be trusted.
    {"aborted-saved", false, false, false, false, true, false},
    // The VM now runs on another host; nothing of it runs here.
    {"teleported", false, false, false, false, true, false},
    {"poweroff", false, false, false, false, false, false},
    {"saved", false, false, false, false, false, true},
    // Offline operations from outside (snapshots, set-up) on a VM that was
    // stopped: it may hold a saved state, so it is kept for a later run.
    {"snapshotting", false, false, false, false, false, true},
    {"restoringsnapshot", false, false, false, false, false, true},
    {"deletingsnapshot", false, false, false, false, false, true},
    {"settingup", false, false, false, false, false, true},
};

// SIGKILL for a VM that ignored a stop request. A pid of 0 (a VM found running
// before we knew its process) would signal our own process group instead.
int kill_vm(int pid) {
    if (pid <= 0) return ERR_KILL;
    return kill_process(pid);
}

void set_vm_priority(int pid, int value) {
    if (pid <= 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value);
}

}  // namespace

int VBOX_BASE::launch_vm_service() {
    return ERR_EXEC;
}

int vboxmanage::VBOX_VM::launch_vm_process() {
    std::string program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
    std::string last = headless ? "--vrde config" : "--no-startvm-errormsgbox";
    std::string startvm = "--startvm";
    std::string command = program + " " + startvm + " " + vm_name + " " + last;
    std::string name = vm_name;

    // Built before the fork: the child may only exec or exit.
    char* argv[] = {&program[0], &startvm[0], &name[0], &last[0], nullptr};

    int retval = 0;
    pid_t pid = fork();
    if (pid == -1) {
        int err = errno;
        log_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        log_msg("        Error: %s (%d)", strerror(err), err);
        retval = ERR_FORK;
    } else if (pid == 0) {
        execvp(argv[0], argv);
        _exit(errno);
    } else {
        vm_pid = pid;
    }

    vboxmanage::VBOX_VM::write_trace_log(command, "", retval);
    return retval;
}

namespace vboxmanage {

void VBOX_VM::poll(bool log_state) {
    std::string command, output;

    if (vm_pid > 0 && !process_exists(vm_pid)) {
        log_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    command = "showvminfo ";
    append_quoted(command, vm_name);
    command += " --machinereadable ";
    int retval = vbm_popen(command, output, "VM state", VBM_STATE_QUERY);

    size_t pos = std::string::npos;
    if (retval == 0) pos = output.find("VMState=\"");
    if (pos != std::string::npos) {
        pos += 9;
        size_t end = output.find('"', pos);
        std::string state =
            output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

        const STATE_FLAGS* flags = nullptr;
        for (const STATE_FLAGS& s : state_table) {
            if (state == s.name) {
                flags = &s;
                break;
            }
        }
        if (flags) {
            online = flags->online;
            suspended = flags->suspended;
            saving = flags->saving;
            restoring = flags->restoring;
            crashed = flags->crashed;
            saved = flags->saved;
        } else {
            // A state this table does not know yet: as long as the VM process is
            // there the VM runs, and a VM that vanished in it did not end cleanly.
            suspended = saving = restoring = saved = false;
            online = process_exists(vm_pid);
            crashed = !online;
        }
        if (log_state && !online && !(flags && flags->crashed)) {
            log_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
        }

        if (log_state && state != previous_state) {
            log_msg("VM state change detected. (old = '%s', new = '%s')", previous_state.c_str(),
                    state.c_str());
            previous_state = state;
        }
    }

    follow_vm_log();
}

int VBOX_VM::start() {
    std::string command, output;
    APP_INIT_DATA aid;

    velor_get_init_data(aid);
    log_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);

    command = "startvm ";
    append_quoted(command, vm_name);
    if (headless) command += " --type headless";
    int retval = vbm_popen(command, output, "start VM", VBM_CONTROL);

    if (retval == 0) {
        // The id of an earlier VM process must not pass for the new one.
        vm_pid = 0;
        int waited = 0;
        while (true) {
            sleep_seconds(1.0);
            waited++;
            get_vm_process_id();
            if (vm_pid) break;
            if (stop_requested()) {
                retval = VM_STOPPED_BEFORE_START;
                break;
            }
            if (waited > 45) {
                retval = ERR_TIMEOUT;
                break;
            }
        }
    }
    if (retval == VM_STOPPED_BEFORE_START) {
        // VirtualBox goes on starting the VM by itself once asked: the job that ends now must
        // not leave it running.
        poll(false);
        poweroff();
    }

    if (retval == 0) {
        log_msg("Successfully started VM. (PID = '%d')", vm_pid);
    } else {
        log_msg("VM failed to start.");
    }
    return retval;
}

// What controlvm answers for a VM that has no process (stopped, saved or gone).
static const char* const NOT_RUNNING = "is not currently running.";

// Runs "controlvm "{vm_name}" {request}" under the given policy.
static int controlvm(VBOX_VM& vm, const char* request, const char* item, const VBM_POLICY& policy,
                     std::string& output, const char* expected_failure = nullptr) {
    std::string command = "controlvm ";
    output.clear();
    append_quoted(command, vm.vm_name);
    command += " ";
    command += request;
    return vm.vbm_popen(command, output, item, policy, expected_failure);
}

// stop and poweroff: sends the request, waits for the VM to leave the online
// and saving states, and kills its process when it does not.
static int stop_or_kill(VBOX_VM& vm, const char* first_message, const char* request,
                        const char* item, const char* not_stopped_message) {
    log_msg("%s", first_message);
    if (!vm.online) return 0;

    std::string output;
    int retval = controlvm(vm, request, item, VBM_CONTROL, output, NOT_RUNNING);
    // It stopped on its own since the last poll: already where the request would bring it.
    if (retval && output.find(NOT_RUNNING) != std::string::npos) {
        log_msg("VM is not running any more.");
        retval = 0;
    }
    if (retval == 0) {
        double deadline = dtime_monotonic() + 300;
        do {
            vm.poll(false);
            if (!vm.online && !vm.saving) break;
            sleep_seconds(1.0);
        } while (dtime_monotonic() <= deadline);
    }

    if (!vm.online) {
        log_msg("Successfully stopped VM.");
        return 0;
    }

    log_msg("%s", not_stopped_message);
    retval = kill_vm(vm.vm_pid);
    if (retval == 0) {
        log_msg("VM was successfully terminated.");
    } else {
        log_msg("VM was NOT successfully terminated.");
    }
    return retval;
}

int VBOX_VM::stop() {
    return stop_or_kill(*this, "Stopping VM.", "savestate", "stop VM",
                        "VM did not stop when requested.");
}

int VBOX_VM::poweroff() {
    // What a quit or an abort does itself: it must not be cut short by them.
    TOOL_RUNS_WHOLE whole;
    return stop_or_kill(*this, "Powering off VM.", "poweroff", "poweroff VM",
                        "VM did not power off when requested.");
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    std::string output;
    int retval = controlvm(*this, "pause", "pause VM", VBM_CONFIGURE, output);
    if (retval == 0) suspended = true;
    return retval;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    std::string output;
    int retval = controlvm(*this, "resume", "resume VM", VBM_CONFIGURE, output);
    if (retval == 0) suspended = false;
    return retval;
}

void VBOX_VM::report_hypervisor_status() {}

int VBOX_VM::get_vm_process_id() {
    std::string log;

    get_vm_log(log, false, 0);
    size_t pos = log.find("Process ID: ");
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += 12;
    size_t end = log.find('\n', pos);
    std::string text = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    strip_whitespace(text);
    if (text.empty()) return ERR_NOT_FOUND;
    vm_pid = atoi(text.c_str());
    return 0;
}

int VBOX_VM::get_vm_exit_code(int32_t& exit_code) {
    exit_code = 0;
    // waitpid(0) would reap any child of our process group.
    if (vm_pid <= 0) return 0;
    int status = 0;
    if (waitpid(vm_pid, &status, WNOHANG) == vm_pid) exit_code = status;
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    double cpu_time = process_tree_cpu_time(vm_pid);
    if (cpu_time > current_cpu_time) current_cpu_time = cpu_time;
    return current_cpu_time;
}

void VBOX_VM::lower_vm_process_priority() {
    set_vm_priority(vm_pid, 10);
}

void VBOX_VM::reset_vm_process_priority() {
    set_vm_priority(vm_pid, 0);
}

}  // namespace vboxmanage
