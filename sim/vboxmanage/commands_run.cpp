// Commands for a machine's life: startvm, controlvm, snapshot, debugvm.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "cmd.h"
#include "qemu_engine.h"

namespace vsim {

namespace {

// Starts the VM process fully detached: own session, no inherited descriptors (a caller reading
// our output through a pipe must see end-of-file when this tool exits).
bool spawn_vm_process(const std::string& home, const std::string& uuid, const std::string& token,
                      const std::string& hardening_log) {
    // Forks twice: the first child makes a new session and exits at once, so the process that
    // becomes the VM is no child of this tool and cannot remain as its zombie. The tool waits for
    // the short-lived first child alone.
    pid_t c = fork();
    if (c < 0) return false;
    if (c == 0) {
        setsid();
        pid_t g = fork();
        // Exit code 1 reports a failed second fork, which the waitpid below turns into false.
        // _exit is used because a plain exit would flush the stdio buffers copied from the parent
        // and print their text twice.
        if (g != 0) _exit(g < 0 ? 1 : 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // Whatever the VM process says on standard error (sanitizer reports included) is kept.
        int err = open(hardening_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Descriptor 2 moves from /dev/null to the log, and stays on /dev/null if the log cannot
        // be opened. Append mode keeps the text of earlier starts.
        if (err >= 0) dup2(err, 2);
        // The numbers are collected first and closed afterwards, because closing while reading
        // would change the directory being listed. The list also holds the directory stream's own
        // descriptor, already closed by closedir, so the later close on it just fails. The entries
        // "." and ".." give 0 from atoi and are skipped.
        std::vector<int> fds;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (struct dirent* e = readdir(d)) {
                int fd = atoi(e->d_name);
                if (fd > 2) fds.push_back(fd);
            }
            closedir(d);
        }
        for (int fd : fds) close(fd);
        // Leaves the caller's directory so that a long-running VM does not keep its file system
        // busy. A failure is ignored and the process stays where it is.
        if (chdir("/") != 0) {
        }
        // The same executable is run again under another argv[0]. The new process is told just the
        // home, the machine and the launch token; everything else about the launch has to come
        // from the registry.
        const char* argv[] = {"VBoxHeadless", "--sim-vm-process", home.c_str(),
                              uuid.c_str(),   token.c_str(),      nullptr};
        execv("/proc/self/exe", const_cast<char* const*>(argv));
        // Reached when execv fails. The tool does not wait for this process, so it never sees the
        // 127; cmd_startvm has to notice the failure through the machine's record.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR leads to another try.
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    // True means that the second fork worked. It does not say that the VM process was executed or
    // powered on.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits (real time) until pred holds for the machine or the time runs out; the lock is taken for
// each look only.
bool wait_machine(const std::string& home, const std::string& uuid, double seconds,
                  const std::function<bool(Machine*)>& pred) {
    // The deadline is tested after the look, so pred is asked at least once, even with seconds at
    // 0. pred is handed null when the machine is no longer registered and must cope with that.
    double end = launch_clock() + seconds;
    for (;;) {
        {
            // This scope ends before the sleep. Holding the lock through the sleep would keep the
            // VM process from recording the very change being waited for.
            Locked st(home);
            if (pred(st.reg.find_machine(uuid))) return true;
        }
        if (launch_clock() > end) return false;
        sleep_real(0.002);
    }
}

// Does nothing when the machine is gone or its session has already ended, as can happen between a
// timeout and this call. It takes the lock itself, so callers must not hold it.
void kill_session(const std::string& home, const std::string& uuid,
                  const std::string& final_state) {
    Locked st(home);
    Machine* m = st.reg.find_machine(uuid);
    if (!m || !m->online()) return;
    // The start time is checked along with the pid because the system can give a dead process's
    // number to another one. A pid of 0 means no process has checked in, and kill with 0 would
    // signal this tool's own process group.
    if (m->pid > 0 && process_alive(m->pid, m->pid_start))
        kill(static_cast<pid_t>(m->pid), SIGKILL);
    end_session(*m);
    set_state(*m, final_state);
    st.dirty = true;
}

// Colons are replaced for the file name, so a time of 10:20:30 becomes 10-20-30. The name depends
// on the clock, so callers store the result in state_file instead of asking again.
std::string sav_path(const Machine& m) {
    std::string t = iso_time(now(), true);
    for (char& ch : t)
        if (ch == ':') ch = '-';
    return m.folder() + "/Snapshots/" + t + ".sav";
}

}  // namespace

// Works in three steps: it writes the launch into the machine's record under the lock, spawns the
// VM process with the lock released, then polls the record to learn how the launch went. Returns 0
// once the machine counts as started.
int cmd_startvm(const std::string& home, const Args& a) {
    const char* usage = "Start a virtual machine:";
    std::string name;
    for (size_t i = 0; i < a.size(); i++) {
        std::string opt, val;
        // inl tells whether the value came inside the same argument; if not, the next argument is
        // consumed as the value.
        bool inl = split_option(a[i], opt, val);
        if (opt == "--type") {
            if (!inl) {
                if (i + 1 >= a.size()) return syntax_error("Missing argument to '--type'", usage);
                val = a[++i];
            }
            // The type is checked and then dropped: the four accepted values all start the same VM
            // process.
            if (val != "headless" && val != "gui" && val != "sdl" && val != "separate")
                return syntax_error("Invalid session type '" + val + "'", usage, 1);
        } else if (opt == "--putenv" || opt == "-E") {
            // Steps over the value, which would otherwise be taken for the machine's name.
            if (!inl) i++;
        } else if (starts_with(opt, "-")) {
            return syntax_error("Unknown option: " + a[i], usage);
        } else if (name.empty()) {
            name = a[i];
        }
    }
    if (name.empty()) return syntax_error("at least one VM name or uuid required", usage);
    // The token marks this one launch. The poll below compares it with the record to tell this
    // start from an earlier or later one.
    std::string uuid, token = new_uuid(), hardening;
    {
        // The test for an existing session and the change to starting happen under one lock, so
        // two calls for the same machine cannot both pass the test.
        Locked st(home);
        Machine* m = st.reg.find_machine(name);
        if (!m)
            return machine_not_found(name, "FindMachine(Bstr(pszVM).raw(), machine.asOutParam())",
                                     907, "VBoxManageMisc.cpp");
        if (m->online())
            return api_error(
                "The machine '" + m->cfg.name +
                    "' is already locked by a session (or being locked or unlocked)",
                kInvalidObjState, "MachineWrap", "IMachine",
                "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
                "progress.asOutParam())",
                1004, "VBoxManageMisc.cpp");
        // This branch returns before the record is touched, so the machine's state and token stay
        // as they were.
        if (driver_missing(home)) {
            // The VM process cannot open the support driver and ends before its log is opened;
            // what it says goes to its standard error only.
            make_dirs(m->log_dir());
            write_file_atomic(m->log_dir() + "/VBoxHardening.log", kDriverMissingText);
            printf("Waiting for VM \"%s\" to power on...\n", name.c_str());
            fflush(stdout);
            error_lines("The virtual machine '" + name +
                        "' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
                        "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
                        "interface IMachine");
            return 1;
        }
        // Must be read before set_state below replaces the state.
        bool from_saved = m->state == "saved";
        VmFault f = take_vm_faults(home, *m, from_saved ? "restore" : "start");
        // A disk image that has gone makes the power-up fail, as it does in VirtualBox.
        for (const Attachment& at : m->cfg.attachments) {
            // The first failure wins: one already set by a fault is kept, and of two missing disks
            // the first is named. A medium unknown to the registry is passed over.
            if (at.medium.empty() || !f.start_failure.empty()) continue;
            const Medium* md = st.reg.find_medium_uuid(at.medium);
            if (md && !file_exists(md->path))
                f.start_failure = "Could not open the medium storage unit '" + md->path +
                                  "'.\nVD: error " + "VERR_FILE_NOT_FOUND opening image file '" +
                                  md->path + "' (VERR_FILE_NOT_FOUND)";
        }
        hardening = m->log_dir() + "/VBoxHardening.log";
        make_dirs(m->log_dir());
        // Copied out because m points into the registry held by this lock and must not be used
        // after the block.
        uuid = m->uuid;
        m->token = token;
        // A pid of 0 stands for a VM process that has not checked in yet. The poll below and
        // cmd_controlvm both rely on it, so a number from an earlier session must not survive
        // here.
        m->pid = 0;
        m->pid_start = 0;
        m->launch_time = launch_clock();
        m->restoring_from_saved = from_saved;
        m->hold_starting = f.hold_starting;
        m->hold_restoring = f.hold_restoring;
        m->hold_saving = false;
        m->no_pid_line = f.no_pid_line;
        // A failure found here does not end the command. It is left in the record, and the poll
        // looks for the outcome in start_error.
        m->start_failure = f.start_failure;
        // The poll copies start_error when the launch ends early, so an old message would be
        // reported as the cause of this one.
        m->start_error.clear();
        set_state(*m, from_saved ? "restoring" : "starting");
        // The record has to be stored before the spawn, since the token and the settings above
        // reach the new process by no other way than the registry.
        st.save();
    }
    printf("Waiting for VM \"%s\" to power on...\n", name.c_str());
    // Flushed before the fork, so the line shows while the start is still under way and no
    // unwritten text is copied into the child.
    fflush(stdout);
    if (!spawn_vm_process(home, uuid, token, hardening)) {
        // The record already says that the machine is starting. Without this step the next startvm
        // would be refused because of a session that never came to be.
        kill_session(home, uuid, "poweroff");
        error_lines("Failed to start the VM process (fork failed)");
        return 1;
    }
    std::string error;
    bool ok = false, done = false;
    // The return value is not needed: done says that the outcome is known and ok that it is a
    // success. If done is still false afterwards, the 60 seconds have run out.
    wait_machine(home, uuid, 60, [&](Machine* m) {
        if (!m) {
            done = true;
            return true;
        }
        // Has to come before the token test. A VM that powered on and ended between two looks may
        // have lost its token by now and would then be reported as a failed start.
        if (m->powered_on == token) {
            // Powered on, even if the guest has already crashed or shut down again.
            ok = done = true;
            return true;
        }
        // The session ended, or another launch took over, before power-on was recorded.
        // start_error may be empty, in which case the general message at the end is printed.
        if (m->token != token) {
            error = m->start_error;
            done = true;
            return true;
        }
        // Powered on once past starting/restoring, whatever the guest did since (guru, pause).
        if ((m->state != "starting" && m->state != "restoring") ||
            (m->pid != 0 && ((m->hold_starting && m->state == "starting") ||
                             (m->hold_restoring && m->state == "restoring")))) {
            // A machine held in starting or restoring would never leave that state, so for it the
            // check-in of the process is enough: with hold_starting set, state starting and pid
            // 4711 it counts as started, while without the hold the wait goes on.
            ok = done = true;
            return true;
        }
        return false;
    });
    if (!done) {
        // The process may still be alive but stuck, so it is killed and the machine freed for
        // another start. error is empty here, which leads to the general message.
        kill_session(home, uuid, "aborted");
    }
    if (ok) {
        printf("VM \"%s\" has been successfully started.\n", name.c_str());
        return 0;
    }
    // error is set just where the token was lost and a cause was recorded. A timeout, a removed
    // machine and an end without a stated cause all share the other message.
    if (!error.empty()) {
        error_lines(error +
                    "\nDetails: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
                    "interface IConsole");
    } else {
        error_lines("The virtual machine '" + name +
                    "' has terminated unexpectedly during startup with exit code 1 (0x1)\n"
                    "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface "
                    "IMachine");
    }
    return 1;
}

// cmd_startvm writes this text whole into VBoxHardening.log when driver_missing holds; the console
// gets a different, shorter message.
const char* const kDriverMissingText =
    "Kernel driver not installed (rc=-1908)\n"
    "\n"
    "The VirtualBox Linux kernel driver is either not loaded or not set up correctly. Please try "
    "setting it up again by executing\n"
    "\n"
    "'/sbin/vboxconfig'\n"
    "\n"
    "as root.\n"
    "\n"
    "where: suplibOsInit what: 3 VERR_VM_DRIVER_NOT_INSTALLED (-1908) - The support driver is not "
    "installed. On linux, open returned ENOENT.\n";

// Either setting is enough. The settings are looked up on each call, so a change takes effect at
// the next start.
bool driver_missing(const std::string& home) {
    return fault_setting(home, "driver") == "missing" ||
           fault_setting(home, "wrapper") == "no-device";
}

// Most actions finish under the lock and return from inside the block. savestate, poweroff and
// acpipowerbutton normally just record a passing state there, then wait without the lock for the
// session to end.
int cmd_controlvm(const std::string& home, const Args& a) {
    const char* usage = "Manage a running virtual machine:";
    if (a.size() < 2) return syntax_error("Not enough parameters", usage, 1);
    const std::string& name = a[0];
    const std::string& action = a[1];
    std::string uuid;
    bool wait_exit = false;
    std::string final_state;
    {
        Locked st(home);
        Machine* m = st.reg.find_machine(name);
        if (!m)
            return machine_not_found(name,
                                     "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                                     363, "VBoxManageControlVM.cpp");
        if (!m->online()) return not_running(name);
        uuid = m->uuid;
        // A copy, because set_state changes m->state while later tests and messages need the state
        // found on entry.
        const std::string s = m->state;
        auto invalid = [&](const char* ctx) {
            return api_error("Invalid machine state: " + api_state_name(s), kInvalidVmState,
                             "ConsoleWrap", "IConsole", ctx, 420, "VBoxManageControlVM.cpp");
        };
        if (action == "pause") {
            if (s != "running" && s != "livesnapshotting") return invalid("Pause()");
            // step_t0 is the time from which the guest has been running, and 0 while it stands
            // still. The position reached is therefore stored before the clock is stopped.
            m->pos = live_pos(*m);
            m->step_t0 = 0;
            set_state(*m, "paused");
            st.dirty = true;
            return 0;
        }
        if (action == "resume") {
            if (s != "paused")
                return api_error("Cannot resume the machine as it is not paused (machine state: " +
                                     api_state_name(s) + ")",
                                 kInvalidVmState, "ConsoleWrap", "IConsole", "Resume()", 436,
                                 "VBoxManageControlVM.cpp");
            // The clock starts afresh at this moment, so the time spent paused does not move the
            // guest forward.
            m->step_t0 = now();
            set_state(*m, "running");
            st.dirty = true;
            return 0;
        }
        if (action == "cpuexecutioncap") {
            if (a.size() < 3)
                return syntax_error("Missing argument to 'cpuexecutioncap'.", usage, 1);
            long long n;
            // Accepts 1 to 100, both included; 0, 101 and text that is not a number are refused
            // before the configuration is changed.
            if (!parse_long(a[2], n) || n < 1 || n > 100) {
                error_lines("Invalid ExecutionCap number '" + a[2] + "'.");
                return 1;
            }
            m->cfg.cpucap = static_cast<int>(n);
            st.dirty = true;
            return 0;
        }
        if (action == "setlinkstate1") {
            if (a.size() < 3) return syntax_error("Missing argument to 'setlinkstate1'.", usage, 1);
            bool on;
            if (!parse_on_off(a[2], on)) {
                error_lines("Invalid link state '" + a[2] + "'");
                return 1;
            }
            m->cfg.cable1 = on;
            st.dirty = true;
            return 0;
        }
        if (action == "savestate") {
            if (s == "gurumeditation") {
                error_lines("Machine in invalid state 8 -- guru meditation.");
                return 1;
            }
            if (s != "running" && s != "paused" && s != "livesnapshotting")
                return invalid("SaveState()");
            // Asked for after the state checks, so a refused savestate does not get this far.
            VmFault f = take_vm_faults(home, *m, "savestate");
            m->pos = live_pos(*m);
            m->step_t0 = 0;
            m->hold_saving = f.hold_saving;
            // The wait below takes any text in save_error as the failure of this save, so an older
            // one must go first.
            m->save_error.clear();
            set_state(*m, "saving");
            st.dirty = true;
            // A held machine stays in saving on purpose. Waiting for it would run into the
            // timeout, which forces the machine to saved.
            if (f.hold_saving) {
                progress();
                return 0;
            }
            wait_exit = true;
            final_state = "saved";
        } else if (action == "poweroff" || action == "acpipowerbutton") {
            if (m->pid == 0 || s == "saving" || s == "stopping") {
                // Not checked in yet, or held mid-transition: take the process down directly.
                if (m->pid > 0 && process_alive(m->pid, m->pid_start))
                    kill(static_cast<pid_t>(m->pid), SIGKILL);
                end_session(*m);
                set_state(*m, "poweroff");
                st.dirty = true;
                // acpipowerbutton ends the machine by the same route but prints no progress; the
                // end of the function makes the same distinction.
                if (action == "poweroff") progress();
                return 0;
            }
            m->pos = live_pos(*m);
            m->step_t0 = 0;
            // This is a request to the VM process. The session ends when that process acts on it,
            // or by force after the wait below.
            set_state(*m, "stopping");
            st.dirty = true;
            wait_exit = true;
            final_state = "poweroff";
        } else if (action == "reset") {
            // The guest goes back to its first position. A running one starts counting from now,
            // any other keeps a stopped clock, and the machine's state is left alone.
            m->pos = GuestPos();
            m->step_t0 = s == "running" ? now() : 0;
            st.dirty = true;
            return 0;
        } else {
            return syntax_error("Invalid parameter '" + action + "'", usage, 1);
        }
    }
    // The wait stands outside the block above because the VM process needs the lock to record the
    // end of its session.
    if (wait_exit) {
        std::string save_error;
        // Ends on either of two events: a save error, after which the machine may still be online,
        // or the end of the session. A machine that has been removed counts as ended.
        bool gone = wait_machine(home, uuid, 30, [&](Machine* m) {
            if (m && final_state == "saved" && !m->save_error.empty()) {
                save_error = m->save_error;
                return true;
            }
            return !m || !m->online();
        });
        // Tested before gone, because wait_machine returns true for a failed save as well.
        if (!save_error.empty()) {
            // The machine goes on as it was; a save that did not happen is never reported as one.
            error_lines("Failed to save the state of the virtual machine: " + save_error +
                        "\nDetails: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, "
                        "interface IConsole");
            return 1;
        }
        if (!gone) {
            // The VM process did not finish the transition: do what the service does with a dead
            // one.
            Locked st(home);
            // Looked up again, as the earlier pointer belonged to a lock since released. The
            // online test is repeated because the process may have finished after the last look.
            Machine* m = st.reg.find_machine(uuid);
            if (m && m->online()) {
                if (m->pid > 0) kill(static_cast<pid_t>(m->pid), SIGKILL);
                if (final_state == "saved") {
                    // pos was brought up to date when savestate was accepted, so it is the place
                    // where the guest stopped. The file written below holds a fixed line and not
                    // the position.
                    m->saved_pos = m->pos;
                    m->state_file = sav_path(*m);
                    make_dirs(dir_name(m->state_file));
                    write_file_atomic(m->state_file, "kelvane-vbox-sim-saved-state\n");
                }
                end_session(*m);
                set_state(*m, final_state);
                st.dirty = true;
            }
        }
        if (action != "acpipowerbutton") progress();
    }
    return 0;
}

namespace {

// Prints the children of parent in list order, each followed by its own subtree. An empty parent
// selects the roots. The indent is 3 * (depth + 1): 3 spaces for a root, 6 for its children, 9
// below those.
void print_tree(const Machine& m, const std::string& parent, int depth) {
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string ind(static_cast<size_t>(3 * (depth + 1)), ' ');
        printf("%sName: %s (UUID: %s)%s\n", ind.c_str(), s.name.c_str(), s.uuid.c_str(),
               s.uuid == m.current_snapshot ? " *" : "");
        if (!s.description.empty())
            printf("%sDescription: %s\n", ind.c_str(), s.description.c_str());
        print_tree(m, s.uuid, depth + 1);
    }
}

// Builds each key suffix from the path to the snapshot. The first root has none, giving
// SnapshotName; its first child gets "-1" and that child's second child "-1-2". idx counts
// matching siblings and not places in the list.
void print_tree_mr(const Machine& m, const std::string& parent, const std::string& suffix) {
    int idx = 0;
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent) continue;
        idx++;
        std::string sfx = parent.empty() ? (idx == 1 ? "" : "-" + std::to_string(idx))
                                         : suffix + "-" + std::to_string(idx);
        printf("SnapshotName%s=\"%s\"\nSnapshotUUID%s=\"%s\"\n", sfx.c_str(), s.name.c_str(),
               sfx.c_str(), s.uuid.c_str());
        if (!s.description.empty())
            printf("SnapshotDescription%s=\"%s\"\n", sfx.c_str(), s.description.c_str());
        // Printed in the middle of the walk, straight after the entry it refers to, since the
        // suffix for the node name is known here.
        if (s.uuid == m.current_snapshot)
            printf(
                "CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\nCurrentSnapshotNode="
                "\"SnapshotName%s\"\n",
                s.name.c_str(), s.uuid.c_str(), sfx.c_str());
        print_tree_mr(m, s.uuid, sfx);
    }
}

// Accepts 36 characters with dashes at offsets 8, 13, 18 and 23 and hex digits elsewhere, bare or
// in a pair of braces, 38 in all. With one brace the length is 37 and the test fails.
bool looks_like_uuid(std::string k) {
    if (k.size() == 38 && k.front() == '{' && k.back() == '}') k = k.substr(1, 36);
    if (k.size() != 36) return false;
    for (size_t i = 0; i < k.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for bytes above 127.
        if (dash ? k[i] != '-' : !isxdigit(static_cast<unsigned char>(k[i]))) return false;
    }
    return true;
}

// The refusal for a snapshot that is not there, worded as the real tool words each case.
int snapshot_not_found(const Machine& m, const std::string& key) {
    const char* ctx = "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())";
    if (m.snapshots.empty())
        return api_error("This machine does not have any snapshots", kFailure, "SessionMachine",
                         "IMachine", ctx, 537, "VBoxManageSnapshot.cpp");
    if (looks_like_uuid(key)) {
        // The message adds its own braces, so those in the key are taken off first. A key that
        // starts with a brace passed the test above at length 38, so exactly 36 characters remain.
        std::string u = key.front() == '{' ? key.substr(1, 36) : key;
        return api_error("Could not find a snapshot with UUID {" + u + "}", kFailure,
                         "SessionMachine", "IMachine", ctx, 537, "VBoxManageSnapshot.cpp");
    }
    return api_error("Could not find a snapshot named '" + key + "'", kObjectNotFound,
                     "SessionMachine", "IMachine", ctx, 537, "VBoxManageSnapshot.cpp");
}

// Expects a machine that is offline and a snapshot s from its list; cmd_snapshot sees to both. It
// has no access to the lock object, so the caller must mark the registry as changed.
int restore(Registry& reg, Machine& m, Snapshot& s) {
    printf("Restoring snapshot '%s' (%s)\n", s.name.c_str(), s.uuid.c_str());
    fflush(stdout);
    // The current state's own differencing images are dropped; fresh ones start on the snapshot's.
    for (const Attachment& at : m.cfg.attachments) {
        if (at.type != "hdd" || at.medium.empty()) continue;
        Medium* md = reg.find_medium_uuid(at.medium);
        // An image without a parent is a base image and is never deleted here.
        if (!md || md->parent.empty()) continue;
        // An image that a snapshot's configuration names must stay, or that snapshot could no
        // longer be restored.
        bool in_snapshot = false;
        for (const Snapshot& x : m.snapshots)
            for (const Attachment& y : x.cfg.attachments)
                in_snapshot = in_snapshot || y.medium == at.medium;
        if (in_snapshot) continue;
        unlink(md->path.c_str());
        // The pointer difference gives the index to erase. md is invalid from here on, and the
        // next pass looks up its own medium.
        reg.media.erase(reg.media.begin() + (md - reg.media.data()));
    }
    // The name is the one setting kept: a machine renamed since the snapshot was taken keeps its
    // new name.
    std::string name = m.cfg.name;
    m.cfg = s.cfg;
    m.cfg.name = name;
    // Later writes go to these new images, so the snapshot's own stay as they were and it can be
    // restored again.
    for (Attachment& at : m.cfg.attachments)
        if (at.type == "hdd" && !at.medium.empty()) at.medium = new_diff_image(reg, m, at.medium);
    // A saved state belongs to the configuration just replaced and would not fit the restored one.
    if (!m.state_file.empty()) unlink(m.state_file.c_str());
    m.state_file.clear();
    // A snapshot taken online comes back as a saved machine, so the next startvm goes through
    // restoring and not starting. Any other comes back powered off with the guest at its first
    // position.
    if (s.online) {
        m.saved_pos = s.pos;
        m.state_file = sav_path(m);
        make_dirs(dir_name(m.state_file));
        write_file_atomic(m.state_file, "kelvane-vbox-sim-saved-state\n");
        set_state(m, "saved");
    } else {
        m.saved_pos = GuestPos();
        set_state(m, "poweroff");
    }
    // Runs after m.cfg has been replaced, so it sees the snapshot's configuration and new disk
    // images.
    if (qemu_machine(reg, m)) qemu_restore_snapshot(m, s.uuid, s.online);
    // The next snapshot taken gets this one as its parent. Going back to an older snapshot and
    // taking another is how the tree gets branches.
    m.current_snapshot = s.uuid;
    progress();
    return 0;
}

}  // namespace

// The action is checked before the lock is taken and the machine looked up, so a wrong action is
// reported even for an unknown machine. After that the lock is held to the end of the command.
int cmd_snapshot(const std::string& home, const Args& a) {
    const char* usage = "snapshot";
    if (a.size() < 2) return syntax_error("Not enough parameters", usage, 1);
    const std::string& action = a[1];
    static const char* const actions[] = {"take", "delete", "restore",   "restorecurrent",
                                          "edit", "list",   "showvminfo"};
    bool known = false;
    for (const char* x : actions) known = known || action == x;
    if (!known) return syntax_error("Invalid parameter '" + action + "'", usage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(bstrMachine.raw(), pMachine.asOutParam())", 436,
                                 "VBoxManageSnapshot.cpp");
    const std::string s = m->state;
    if (action == "list") {
        bool mr = false;
        for (size_t i = 2; i < a.size(); i++) mr = mr || a[i] == "--machinereadable";
        if (m->snapshots.empty()) {
            printf("This machine does not have any snapshots\n");
            return 1;
        }
        if (mr)
            print_tree_mr(*m, "", "");
        else
            print_tree(*m, "", 0);
        return 0;
    }
    if (action == "take") {
        // An argument that begins with two dashes is an option and not a name, so the name counts
        // as missing.
        if (a.size() < 3 || starts_with(a[2], "--"))
            return syntax_error("Missing snapshot name", "snapshot take", 1);
        Snapshot snap;
        snap.name = a[2];
        for (size_t i = 3; i < a.size(); i++) {
            std::string opt, val;
            bool inl = split_option(a[i], opt, val);
            if (opt == "--description") {
                if (!inl) {
                    if (i + 1 >= a.size())
                        return syntax_error("Missing argument to '--description'", usage, 1);
                    val = a[++i];
                }
                snap.description = val;
            } else if (opt == "--live" || opt == "--pause") {
            } else if (opt == "--uniquename") {
                // The value is stepped over, as it would otherwise be refused as an invalid
                // parameter.
                if (!inl) i++;
            } else {
                return syntax_error("Invalid parameter '" + a[i] + "'", usage, 1);
            }
        }
        // Online, just these three states allow a snapshot; saving or stopping, for example, does
        // not. An offline machine passes in any state.
        if (m->online() && s != "running" && s != "paused" && s != "livesnapshotting")
            return api_error("Invalid machine state: " + api_state_name(s), kInvalidVmState,
                             "SessionMachine", "IMachine", "RTEXITCODE handleSnapshot(HandlerArg*)",
                             570, "VBoxManageSnapshot.cpp");
        snap.uuid = new_uuid();
        // Empty for the first snapshot, which makes it a root for the functions that print the
        // tree.
        snap.parent = m->current_snapshot;
        snap.time = now();
        // Must be copied before the attachments are switched below. The snapshot has to name the
        // images as they are now, and not the differencing images made on top of them.
        snap.cfg = m->cfg;
        if (m->online()) {
            snap.online = true;
            snap.pos = live_pos(*m);
        } else if (s == "saved") {
            snap.online = true;
            snap.pos = m->saved_pos;
        }
        std::string qemu_error;
        // Tried before the list is changed, so a failure here returns without leaving an entry for
        // a snapshot that was not made.
        if (qemu_machine(st.reg, *m) && !qemu_take_snapshot(*m, snap.uuid, qemu_error))
            return api_error("Snapshot failed: " + qemu_error, kFailure, "SessionMachine",
                             "IMachine", "RTEXITCODE handleSnapshot(HandlerArg*)", 570,
                             "VBoxManageSnapshot.cpp");
        m->snapshots.push_back(snap);
        m->current_snapshot = snap.uuid;
        // From now on the current state writes to differencing images on top of the snapshot's.
        for (Attachment& at : m->cfg.attachments)
            if (at.type == "hdd" && !at.medium.empty())
                at.medium = new_diff_image(st.reg, *m, at.medium);
        st.dirty = true;
        progress();
        printf("Snapshot taken. UUID: %s\n", snap.uuid.c_str());
        return 0;
    }
    if (action == "delete") {
        if (a.size() < 3) return syntax_error("Expecting snapshot name only", usage, 1);
        Snapshot* snap = m->find_snapshot(a[2]);
        if (!snap) return snapshot_not_found(*m, a[2]);
        if (m->online() && s != "running" && s != "paused")
            return api_error("Invalid machine state: " + api_state_name(s), kInvalidVmState,
                             "SessionMachine", "IMachine", "RTEXITCODE handleSnapshot(HandlerArg*)",
                             590, "VBoxManageSnapshot.cpp");
        int children = 0;
        for (const Snapshot& x : m->snapshots) children += x.parent == snap->uuid;
        // The merge below handles one dependent image, so a snapshot from which two or more
        // branches start is refused before anything is changed.
        if (children > 1) {
            printf("Deleting snapshot '%s' (%s)\n", snap->name.c_str(), snap->uuid.c_str());
            fflush(stdout);
            error_lines("Snapshot operation failed");
            return api_error(
                "Snapshot '" + snap->name + "' of the machine '" + m->cfg.name +
                    "' has more than one child snapshot (" + std::to_string(children) + ")",
                kFailure, "SnapshotWrap", "ISnapshot", "RTEXITCODE handleSnapshot(HandlerArg*)",
                596, "VBoxManageSnapshot.cpp");
        }
        printf("Deleting snapshot '%s' (%s)\n", snap->name.c_str(), snap->uuid.c_str());
        fflush(stdout);
        // A snapshot's image merges with the one differencing image based on it.
        std::vector<Attachment> images = snap->cfg.attachments;
        for (const Attachment& at : images) {
            if (at.type != "hdd" || at.medium.empty()) continue;
            std::vector<std::string> children;
            for (const Medium& md : st.reg.media)
                if (md.parent == at.medium) children.push_back(md.uuid);
            // These children are images, not snapshots: the one on top may belong to another
            // snapshot or to the current state. With none or several the image is left in place.
            if (children.size() == 1) merge_image(st.reg, *m, children[0], at.medium);
        }
        // Looked up again because the merges above worked on the machine that owns the snapshot
        // list.
        snap = m->find_snapshot(a[2]);
        // Both values are copied because snap no longer refers to this snapshot after the erase
        // below.
        std::string gone = snap->uuid, parent = snap->parent;
        qemu_delete_snapshot(*m, gone);
        // Closes the gap in the tree. With A, B and C in a chain, deleting B gives C the parent A,
        // and A becomes current if B was. Deleting a root passes on its empty parent, so its child
        // becomes a root.
        for (Snapshot& x : m->snapshots)
            if (x.parent == gone) x.parent = parent;
        if (m->current_snapshot == gone) m->current_snapshot = parent;
        m->snapshots.erase(m->snapshots.begin() + (snap - m->snapshots.data()));
        st.dirty = true;
        progress();
        return 0;
    }
    if (action == "restorecurrent" || action == "restore") {
        // Restoring replaces the configuration and deletes disk images, which must not happen
        // while a VM process is using them.
        if (m->online()) return machine_locked(*m, 455, "VBoxManageSnapshot.cpp");
        if (m->snapshots.empty()) {
            printf("This machine does not have any snapshots\n");
            return 1;
        }
        Snapshot* snap = nullptr;
        if (action == "restorecurrent") {
            snap = m->find_snapshot(m->current_snapshot);
        } else {
            if (a.size() < 3) return syntax_error("Expecting snapshot name only", usage, 1);
            snap = m->find_snapshot(a[2]);
            if (!snap) return snapshot_not_found(*m, a[2]);
        }
        // Concerns restorecurrent, when current_snapshot matches no entry; restore has already
        // returned for a key that was not found.
        if (!snap) {
            printf("This machine does not have any snapshots\n");
            return 1;
        }
        // Set here because restore is given the registry but not the lock object that carries this
        // flag.
        st.dirty = true;
        return restore(st.reg, *m, *snap);
    }
    return syntax_error("Invalid parameter '" + action + "'", usage, 1);
}

int cmd_debugvm(const std::string& home, const Args& a) {
    const char* usage = "Introspection and guest debugging:";
    if (a.size() < 2) return syntax_error("Not enough parameters", usage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(
            a[0], "FindMachine(com::Bstr(pArgs->argv[0]).raw(), ptrMachine.asOutParam())", 1331,
            "VBoxManageDebugVM.cpp");
    // A machine whose process has not checked in yet, with pid 0, is treated as not running.
    if (!m->online() || m->pid == 0) return not_running(a[0]);
    if (a[1] != "statistics") return syntax_error("Invalid parameter '" + a[1] + "'", usage, 1);
    std::string pattern;
    bool reset = false;
    for (size_t i = 2; i < a.size(); i++) {
        std::string opt, val;
        bool inl = split_option(a[i], opt, val);
        if (opt == "--pattern") {
            if (!inl) {
                if (i + 1 >= a.size())
                    return syntax_error("Missing argument to '--pattern'", usage, 1);
                val = a[++i];
            }
            pattern = val;
        } else if (opt == "--reset") {
            reset = true;
        } else if (opt == "--descriptions") {
        } else {
            return syntax_error("Unknown option: " + a[i], usage, 1);
        }
    }
    // Clears both totals and returns without printing any statistics.
    if (reset) {
        m->tx = m->rx = 0;
        st.dirty = true;
        return 0;
    }
    struct Counter {
        std::string name;
        long long value;
    };
    std::vector<Counter> counters;
    // Two totals appear under four names, the device's and the adapter's, so received bytes of 100
    // show up twice. Without a network card the list stays empty and the output is a Statistics
    // element with no counters.
    if (m->cfg.nic1 != "none") {
        counters = {{"/Devices/E1k0/ReceiveBytes", m->rx},
                    {"/Devices/E1k0/TransmitBytes", m->tx},
                    {"/Public/NetAdapter/0/BytesReceived", m->rx},
                    {"/Public/NetAdapter/0/BytesTransmitted", m->tx}};
    }
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // The pattern is a list of alternatives separated by '|', and no pattern means "*". A counter
    // that matches several alternatives is still printed once.
    std::vector<std::string> pats =
        pattern.empty() ? std::vector<std::string>{"*"} : split(pattern, '|');
    for (const Counter& c : counters) {
        bool match = false;
        for (const std::string& p : pats) match = match || glob_match(p, c.name);
        if (!match) continue;
        // The names are the fixed ones above and hold no character that XML would need escaped. A
        // new name must keep to that or be escaped here.
        out += "<Counter c=\"" + std::to_string(c.value) + "\" unit=\"bytes\" name=\"" + c.name +
               "\"/>\n";
    }
    out += "</Statistics>\n\n";
    fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace vsim
