// The one place that starts VBoxManage: composes the command line, runs the tool
// with its arguments (no shell), reads the result code, retries, traces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"

extern char** environ;

namespace vboxmanage {

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {}

void append_quoted(std::string& command, const std::string& value) {
    command += '"';
    for (char c : value) {
        // The characters the shell still interprets between double quotes.
        if (c == '"' || c == '\\' || c == '$' || c == '`') command += '\\';
        command += c;
    }
    command += '"';
}

std::string quoted(const std::string& value) {
    std::string s;
    append_quoted(s, value);
    return s;
}

namespace {

// Tool runs of the job's own ending (power-off, clean-up) that a stop request must not cut.
int whole_runs = 0;
TOOL_WAIT_HOOK wait_hook = nullptr;

bool stop_wanted() {
    return velor_status.quit_request || velor_status.no_heartbeat || velor_status.abort_request;
}

// Whether a run, or the pause after it, is to be ended now: the client asked the job to stop
// after the command was begun, and the command is not part of the stopping itself.
bool cut_now(bool watch_stop) {
    return watch_stop && whole_runs == 0 && stop_wanted();
}

// Job seconds a run or pause lasts before the client hears from the job meanwhile, and the
// period after that.
constexpr double QUIET_WAIT = 3;
constexpr double REPORT_PERIOD = 1;

// Sleeps x job seconds in short steps, keeping the client informed; false when cut short.
bool pause_between_runs(double x, bool watch_stop) {
    const double start = dtime_monotonic();
    double next_report = start + QUIET_WAIT;
    for (;;) {
        if (cut_now(watch_stop)) return false;
        const double now = dtime_monotonic();
        if (now - start >= x) return true;
        if (wait_hook && now >= next_report) {
            wait_hook();
            next_report = now + REPORT_PERIOD;
        }
        sleep_seconds(std::min(0.1, x - (now - start)));
    }
}

}  // namespace

TOOL_RUNS_WHOLE::TOOL_RUNS_WHOLE() {
    whole_runs++;
}

TOOL_RUNS_WHOLE::~TOOL_RUNS_WHOLE() {
    whole_runs--;
}

void set_tool_wait_hook(TOOL_WAIT_HOOK hook) {
    wait_hook = hook;
}

int VBOX_VM::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                       bool retry_failures, bool log_trace, const char* expected_failure) {
    command = "VBoxManage -q " + command;

    int retval = 0;
    int retry_count = 0;
    int timeouts = 0;
    double sleep_interval = 1.0;
    std::string notes;
    // A command begun after the client asked to stop belongs to the stopping: it runs whole.
    const bool watch_stop = !stop_wanted();

    for (;;) {
        retval = run_tool(command, output, command_time_limit(command), watch_stop);
        if (log_trace) write_trace_log(command, output, retval);
        if (retval == 0) break;
        if (retval == VM_STOPPED_BEFORE_START) {
            log_msg("VBoxManage was stopped: the client asked the job to end. (%s)",
                    item ? item : "");
            return retval;
        }
        // An answer the caller expects and handles itself: no retry, no report.
        if (expected_failure && output.find(expected_failure) != std::string::npos) return retval;

        if (retval == VBOX_CODE_SESSION_LOCKED) {
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. VELOR cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retry_count) sleep_interval *= 2;
        }
        if (retval == VBOX_CODE_SERVER_EXEC_FAILURE || is_service_unreachable(retval, output)) {
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retry_count) sleep_interval *= 2;
        }

        const bool transient = is_transient(retval, output);
        if (retval == VBOX_CODE_TOOL_TIMED_OUT) {
            const double limit = command_time_limit(command);
            log_msg("VBoxManage did not finish within %.0f seconds and was killed. (%s)", limit,
                    item ? item : "");
            // Each run blocks the job for its whole limit, and a long command may still be under
            // way inside the service: a short one gets one more try, and none once the client
            // wants the job to stop.
            if (++timeouts > 1 || limit >= LONG_TOOL_TIME_LIMIT || velor_status.quit_request ||
                velor_status.no_heartbeat) {
                break;
            }
        }
        if (retval == VBOX_CODE_TOOL_TIMED_OUT && retry_count) sleep_interval *= 2;
        if (!retry_failures && !transient) break;
        if (retry_count > 4) break;

        retry_count++;
        if (!pause_between_runs(sleep_interval, watch_stop)) {
            log_msg("VBoxManage retries were stopped: the client asked the job to end. (%s)",
                    item ? item : "");
            return VM_STOPPED_BEFORE_START;
        }
    }

    if (retval && log_error) {
        note_failed_command(retval, item, command, output);
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", retval,
                command.c_str(), output.c_str());
    }
    return retval;
}

namespace {

// The command text back into the arguments the shell would have made of it: blanks split words,
// double quotes group them and inside them a backslash keeps ", \, $ and ` literal; outside
// quotes a backslash keeps the next character and single quotes keep everything up to the next.
bool split_command(const std::string& command, std::vector<std::string>& args) {
    args.clear();
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); i++) {
        char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) args.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '"') {
            in_word = true;
            for (i++;; i++) {
                if (i >= command.size()) return false;
                c = command[i];
                if (c == '"') break;
                if (c == '\\' && i + 1 < command.size()) {
                    char n = command[i + 1];
                    if (n == '"' || n == '\\' || n == '$' || n == '`') {
                        word += n;
                        i++;
                        continue;
                    }
                    if (n == '\n') {
                        i++;
                        continue;
                    }
                }
                word += c;
            }
        } else if (c == '\'') {
            in_word = true;
            size_t close = command.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word.append(command, i + 1, close - i - 1);
            i = close;
        } else if (c == '\\') {
            in_word = true;
            if (i + 1 < command.size()) {
                if (command[i + 1] != '\n') word += command[i + 1];
                i++;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) args.push_back(word);
    return !args.empty();
}

// The child's environment: ours, with the messages forced to the untranslated texts we match.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (strncmp(*e, "LC_ALL=", 7) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

// Kills the tool with everything it started in its group, and reaps it.
void kill_tool(pid_t pid, int& status) {
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
}

// The file the shell would run for name: name itself when it holds a slash, else the first
// executable file of that name on the search path. 0 or the errno of the failed search.
int find_program(const std::string& name, std::string& path) {
    if (name.find('/') != std::string::npos) {
        path = name;
        return 0;
    }
    const char* search = getenv("PATH");
    std::string dirs = search ? search : "/bin:/usr/bin";
    int err = ENOENT;
    size_t begin = 0;
    for (;;) {
        size_t end = dirs.find(':', begin);
        std::string dir =
            dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                return 0;
            }
            err = EACCES;
        }
        if (end == std::string::npos) return err;
        begin = end + 1;
    }
}

// Starts the tool with output (stdout and stderr) on out_fd and no input. The child leads a
// process group of its own, so a run past its limit is killed with all it started; that also
// keeps it out of the group a client kills, so it asks the kernel to kill it when the thread
// that started it ends: no run outlives the job. 0 with pid set, or the errno of the failure.
int spawn_tool(const std::string& path, char* const* argv, char* const* envp, int out_fd,
               pid_t& pid) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return errno;
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) {
        int e = errno;
        close(err_pipe[0]);
        close(err_pipe[1]);
        if (in >= 0) close(in);
        return e;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec: the parent has other threads.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the request was in place.
        if (getppid() != parent) _exit(127);
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++) {
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (in >= 0) {
            dup2(in, 0);
        } else {
            close(0);
        }
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(path.c_str(), argv, envp);
        int e = errno;
        ssize_t ignored = write(err_pipe[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    close(err_pipe[1]);
    if (in >= 0) close(in);
    int child_err = 0;
    ssize_t n;
    while ((n = read(err_pipe[0], &child_err, sizeof(child_err))) < 0 && errno == EINTR) {
    }
    close(err_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof(child_err))) {
        int status;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
        return child_err;
    }
    return 0;
}

}  // namespace

double VBOX_VM::command_time_limit(const std::string& command) {
    std::vector<std::string> args;
    split_command(command, args);
    size_t i = 0;
    // Skip the program and the global options in front of the subcommand.
    while (i < args.size() && (i == 0 || args[i] == "-q")) i++;
    const std::string sub = i < args.size() ? args[i] : "";
    const std::string action = i + 2 < args.size() ? args[i + 2] : "";
    // These move the guest's memory or its disks and may take long on a slow disk.
    if (sub == "startvm" || sub == "snapshot") return LONG_TOOL_TIME_LIMIT;
    if (sub == "controlvm" && action == "savestate") return LONG_TOOL_TIME_LIMIT;
    return TOOL_TIME_LIMIT;
}

int VBOX_VM::vbm_popen_raw(std::string& command, std::string& output) {
    return vbm_popen_raw(command, output, command_time_limit(command));
}

int VBOX_VM::vbm_popen_raw(std::string& command, std::string& output, double time_limit) {
    return run_tool(command, output, time_limit, !stop_wanted());
}

int VBOX_VM::run_tool(std::string& command, std::string& output, double time_limit,
                      bool watch_stop) {
    int retval = 0;
    output.clear();

    std::vector<std::string> args;
    if (!split_command(command, args)) {
        output = "The command line cannot be split into arguments.\n";
        return ERR_FOPEN;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = tool_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_msg("vbm_popen popen failed! (%d).", errno);
        retval = ERR_FOPEN;
    } else {
        std::string path;
        pid_t pid = -1;
        int err = find_program(args[0], path);
        if (err == 0) err = spawn_tool(path, argv.data(), envp.data(), fds[1], pid);
        close(fds[1]);

        if (err != 0) {
            close(fds[0]);
            // The tool never ran, so its silence about a result code must not pass for success.
            output = args[0] + (err == ENOENT
                                    ? ": not found\n"
                                    : ": cannot execute: " + std::string(strerror(err)) + "\n");
            retval = ERR_FOPEN;
        } else {
            const double started = dtime_monotonic();
            const double deadline = started + time_limit;
            double next_report = started + QUIET_WAIT;
            bool timed_out = false;
            bool cut = false;
            int status = 0;
            char buf[4096];
            // The client keeps hearing from the job during a long run, and a stop it asks for
            // ends the run: a query or a setting is simply not done, and a state change that
            // VirtualBox carries on by itself is followed by the caller's power-off.
            auto watch = [&]() {
                if (cut_now(watch_stop)) {
                    cut = true;
                    return false;
                }
                const double now = dtime_monotonic();
                if (wait_hook && now >= next_report) {
                    wait_hook();
                    next_report = now + REPORT_PERIOD;
                }
                return true;
            };
            for (;;) {
                double left = deadline - dtime_monotonic();
                if (left <= 0) {
                    timed_out = true;
                    break;
                }
                if (!watch()) break;
                // Wake now and then to look at the clock: a scaled clock runs faster than poll's.
                struct pollfd p = {fds[0], POLLIN, 0};
                int n = ::poll(&p, 1, left < 0.1 ? static_cast<int>(left * 1000) + 1 : 100);
                if (n < 0 && errno != EINTR) break;
                if (n <= 0) continue;
                ssize_t r = read(fds[0], buf, sizeof(buf));
                if (r > 0) {
                    output.append(buf, static_cast<size_t>(r));
                    continue;
                }
                // The CPU-sampling timer interrupts reads; only end of file or a real error ends
                // the capture.
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                break;
            }
            close(fds[0]);
            if (!timed_out && !cut) {
                // Output closed; the tool is ending. Give it the rest of its time to do so.
                useconds_t pause_us = 20;
                for (;;) {
                    pid_t w = waitpid(pid, &status, WNOHANG);
                    if (w == pid) break;
                    if (w == -1 && errno != EINTR) break;
                    if (dtime_monotonic() >= deadline) {
                        timed_out = true;
                        break;
                    }
                    if (pause_us >= 10000 && !watch()) break;
                    usleep(pause_us);
                    if (pause_us < 10000) pause_us *= 2;
                }
            }
            if (cut) {
                kill_tool(pid, status);
                output += output.empty() || output.back() == '\n' ? "" : "\n";
                output += "The command was stopped: the job is ending.\n";
                retval = VM_STOPPED_BEFORE_START;
            } else if (timed_out) {
                kill_tool(pid, status);
                char note[128];
                snprintf(note, sizeof(note),
                         "%sThe command did not finish within %.0f seconds and was killed.\n",
                         output.empty() || output.back() == '\n' ? "" : "\n", time_limit);
                output += note;
                retval = VBOX_CODE_TOOL_TIMED_OUT;
            } else {
                retval = result_code(output, status);
            }
        }
    }

    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        retval = VBOX_CODE_RPC_SERVER_UNAVAILABLE;
    }
    return retval;
}

int VBOX_VM::result_code(const std::string& output, int status) {
    size_t pos = output.find("(0x");
    if (pos != std::string::npos) {
        size_t start = pos + 1;
        size_t end = output.find(')', start);
        std::string code =
            output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        return static_cast<int>(static_cast<unsigned int>(strtoul(code.c_str(), nullptr, 16)));
    }
    // Killed, crashed or refused (a usage error, an unknown OS type, a VM that is not running):
    // the tool printed no code, yet the command did not do what was asked.
    if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        return VBOX_CODE_TOOL_FAILED;
    }
    return 0;
}

bool VBOX_VM::is_transient(int retval, const std::string& output) {
    if (retval == 0) return false;
    if (retval == VBOX_CODE_SESSION_LOCKED || retval == VBOX_CODE_SERVER_EXEC_FAILURE ||
        retval == VBOX_CODE_TOOL_TIMED_OUT) {
        return true;
    }
    return is_service_unreachable(retval, output);
}

bool VBOX_VM::is_service_unreachable(int retval, const std::string& output) {
    if (retval == 0 || retval == VBOX_CODE_RPC_SERVER_UNAVAILABLE) return false;
    // A Linux host: no service to connect to (the code names the IPC failure and varies) ...
    if (output.find("Failed to create the VirtualBox object!") != std::string::npos) return true;
    // ... or the service went away during the call: stopped, or killed outright.
    if (retval == VBOX_CODE_CALL_FAILED) return true;
    return retval == VBOX_CODE_ABORTED &&
           output.find("(extended info not available)") != std::string::npos;
}

void VBOX_VM::write_trace_log(const std::string& command, const std::string& output, int retval) {
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (f) {
        fprintf(f, "%s\n", command.c_str());
        fclose(f);
    }

    f = fopen("vbox_trace.txt", "ae");
    if (f) {
        fputs(log_line_prefix().c_str(), f);
        fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), retval,
                output.c_str());
        fclose(f);
    }
}

}  // namespace vboxmanage
