// Test harness for the VirtualBox simulator: runs the built program with a private home.
#include "sim/support/sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable. vbox copies it to build the environment
// of each child.
extern char** environ;

namespace simtest {

namespace {

// The path is joined at compile time, so KELVANE_BUILD_DIR must be a string literal. The tests run
// this build's tool and not one found through PATH.
const char* tool() {
    return KELVANE_BUILD_DIR "/sim/vboxmanage/bin/VBoxManage";
}

std::string strip_quotes(std::string v) {
    // Quotes go only as a pair: "\"512\"" becomes "512". The size check keeps a lone quote from
    // counting as both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The condition is tested before the clock, so it runs at least once even with zero seconds, and
// once more after the last sleep. The steady clock keeps the limit unaffected by changes to the
// system time.
bool eventually(double seconds, const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SimHome::SimHome() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kelvane-simtest-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    root_ = d;
    home = root_ + "/home";
    slot = root_ + "/slot";
    shared = slot + "/shared";
    mkdir(home.c_str(), 0755);
    mkdir(slot.c_str(), 0755);
    mkdir(shared.c_str(), 0755);
}

SimHome::~SimHome() {
    // Stop every VM process still running from this home.
    std::string st = read_text(home + "/sim-state.txt");
    std::istringstream in(st);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("session\t", 0) != 0) continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string x;
        while (std::getline(ls, x, '\t')) f.push_back(x);
        // The fields are separated by tabs and the third is the process id. Lines that are too
        // short or have an empty second field are skipped.
        if (f.size() > 2 && !f[1].empty()) {
            long pid = atol(f[2].c_str());
            // atol gives 0 for text that is no number, and kill with 0 would hit the test's own
            // process group.
            if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

// Runs the tool once and returns after both output streams have closed and the child has been
// reaped. The other methods reach the simulator through this one.
Result SimHome::vbox(const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) const {
    int out_pipe[2], err_pipe[2];
    Result r;
    // Close-on-exec keeps the original pipe ends out of the tool. The copies dup2 makes on 1 and 2
    // do not carry the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return r;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        // The simulator's own settings come only from the test, so an exported scale cannot leak
        // in.
        if (s.rfind("VBOX_USER_HOME=", 0) == 0 || s.rfind("KELVANE_TIME_SCALE=", 0) == 0 ||
            s.rfind("KELVANE_TIME_ORIGIN=", 0) == 0 || s.rfind("KELVANE_VBOXSIM_FAULTS=", 0) == 0)
            continue;
        bool overridden = false;
        for (const std::string& x : extra_env)
            overridden = overridden || s.substr(0, s.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!overridden) env.push_back(s);
    }
    env.push_back("VBOX_USER_HOME=" + home);
    for (const std::string& x : extra_env) env.push_back(x);
    // These arrays point into the strings of args and env, so neither may change before execve.
    // They are filled before the fork to keep the child free of memory allocation.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>("VBoxManage"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Relative paths resolve against the slot. The codes 126 and 127 follow the shell's
        // convention, and _exit skips the exit handlers and stream buffers copied from the test
        // process.
        if (chdir(slot.c_str()) != 0) _exit(126);
        execve(tool(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent holds a write end, its read end never reports end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both streams are drained together, because a tool blocked on one full pipe would never close
    // the other.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream stays in the array
                // without waking the loop.
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal is reported as the shell does: SIGKILL, number 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string SimHome::info(const std::string& vm, const std::string& key) const {
    Result r = vbox({"-q", "showvminfo", vm, "--machinereadable"});
    std::istringstream in(r.out);
    std::string line;
    // The "=" is part of the match, so a key does not match a longer one that begins the same way.
    // A failed query or missing key gives an empty string.
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) return strip_quotes(line.substr(key.size() + 1));
    return "";
}

std::string SimHome::state(const std::string& vm) const {
    return info(vm, "VMState");
}

bool SimHome::wait_state(const std::string& vm, const std::string& want, double seconds) const {
    return eventually(seconds, [&] { return state(vm) == want; });
}

// The order is fixed: the machine must exist before its controllers, and these before the media
// attached to them. The guest script itself is the content of the disk file.
void SimHome::make_vm(const std::string& vm, const std::string& script) const {
    write_text(slot + "/" + vm + ".vdi", script);
    write_text(slot + "/" + vm + ".img", std::string(28672, '\0'));
    auto must = [&](const std::vector<std::string>& a) {
        Result r = vbox(a);
        // An exception stops the calling test, whereas a fatal assertion in this helper would only
        // return from the helper.
        if (r.status != 0) throw std::runtime_error("setup failed: " + r.all());
    };
    must({"-q", "createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26_64",
          "--register"});
    must({"-q", "storagectl", vm, "--name", "Hard Disk Controller", "--add", "sata", "--controller",
          "IntelAHCI", "--hostiocache", "off", "--portcount", "3"});
    must({"-q", "storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"});
    must({"-q", "storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0",
          "--device", "0", "--type", "hdd", "--setuuid", "", "--medium", slot + "/" + vm + ".vdi"});
    must({"-q", "storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device",
          "0", "--medium", slot + "/" + vm + ".img"});
    must({"-q", "sharedfolder", "add", vm, "--name", "shared", "--hostpath", shared});
}

std::string SimHome::vm_log(const std::string& vm) const {
    return read_text(slot + "/" + vm + "/Logs/VBox.log");
}

long SimHome::vm_pid(const std::string& vm) const {
    std::string log = vm_log(vm);
    size_t p = log.find("Process ID: ");
    // "Process ID: " is 12 characters long, and atol stops at the first character after the
    // digits.
    return p == std::string::npos ? 0 : atol(log.c_str() + p + 12);
}

void SimHome::write_faults(const std::string& text) const {
    write_text(home + "/sim-faults.conf", text);
}

std::string SimHome::faults() const {
    return read_text(home + "/sim-faults.conf");
}

// Returns one record per line of the log, each holding the strings of that line's array in order;
// an empty array gives an empty record.
std::vector<std::vector<std::string>> call_records(const std::string& home) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(home + "/sim-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        // A small reader for the JSON array of strings the simulator writes.
        std::vector<std::string> rec;
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] != '"') {
                i++;
                continue;
            }
            std::string s;
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    // The escape is consumed as a pair, so an escaped quote does not end the
                    // string: "a\"b" yields a"b.
                    char n = line[++i];
                    if (n == 'n')
                        s += '\n';
                    else if (n == 't')
                        s += '\t';
                    else if (n == 'r')
                        s += '\r';
                    else if (n == 'u' && i + 4 < line.size()) {
                        s += static_cast<char>(strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                        i += 4;
                    } else
                        s += n;
                } else {
                    s += line[i];
                }
            }
            // Skips the closing quote, which would otherwise be taken as the start of another
            // string.
            i++;
            rec.push_back(s);
        }
        out.push_back(rec);
    }
    return out;
}

}  // namespace simtest
