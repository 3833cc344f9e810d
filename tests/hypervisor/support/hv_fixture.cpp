/*
 * Gives a test its own directory tree under /tmp, makes it the working directory and VirtualBox
 * home, and puts the process back as it was when the slot is destroyed. The tool under test is
 * chosen through PATH, either as a link to a given program or as the simulator. Environment
 * changes made through the slot record the original value first, and the destructor relies on that
 * record. The free functions set the process-wide clock variables, locate built programs and turn
 * the simulator's call log into argument lists.
 */
#include "hypervisor/support/hv_fixture.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hvtest {

namespace {

void remove_tree(const std::string& path) {
    // Only paths of at least 8 characters below /tmp/ are removed, so an empty root or "/tmp/ab"
    // (7 characters) never reaches rm -rf.
    if (path.size() < 8 || path.compare(0, 5, "/tmp/") != 0) return;
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Detached VM processes of the simulator would outlive the test.
void power_off_running_vms() {
    // The full path is used, so the lookup does not depend on PATH. The child process inherits
    // VBOX_USER_HOME, so this has to run before the slot restores the environment.
    std::string tool = simulator_bin_dir() + "/VBoxManage";
    FILE* p = popen(("'" + tool + "' -q list runningvms 2>/dev/null").c_str(), "r");
    if (!p) return;
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    size_t pos = 0;
    while ((pos = out.find('{', pos)) != std::string::npos) {
        size_t end = out.find('}', pos);
        if (end == std::string::npos) break;
        std::string uuid = out.substr(pos + 1, end - pos - 1);
        pos = end;
        // A VM name may contain braces too. Text with anything but lower-case hex digits and
        // hyphens is skipped, which keeps it out of the unquoted shell argument below.
        if (uuid.find_first_not_of("0123456789abcdef-") != std::string::npos) continue;
        std::string cmd = "'" + tool + "' -q controlvm " + uuid + " poweroff >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not power off %s\n", uuid.c_str());
    }
}

}  // namespace

TempSlot::TempSlot() {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelvane-hv-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    slot_ = root_ + "/slot";
    vbox_home_ = root_ + "/vbox_home";
    mkdir(slot_.c_str(), 0755);
    mkdir(vbox_home_.c_str(), 0755);
    if (chdir(slot_.c_str()) != 0) throw std::runtime_error("chdir failed");
    set_env("VBOX_USER_HOME", vbox_home_);
}

TempSlot::~TempSlot() {
    // Running VMs are stopped first, while the environment and files they use are still in place.
    // The working directory is changed back before the tree is deleted, so the process does not
    // stay in a removed directory.
    if (simulator_) power_off_running_vms();
    for (int i = nsaved_ - 1; i >= 0; i--) {
        if (saved_[i].was_set) {
            setenv(saved_[i].name.c_str(), saved_[i].value.c_str(), 1);
        } else {
            unsetenv(saved_[i].name.c_str());
        }
    }
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) perror("chdir");
    remove_tree(root_);
}

void TempSlot::remember(const char* name) {
    for (int i = 0; i < nsaved_; i++) {
        // Only the first change of a name is recorded. If PATH is extended twice, the destructor
        // still restores the value from before both changes, and the second one uses no further
        // entry of the 16.
        if (saved_[i].name == name) return;
    }
    if (nsaved_ >= 16) throw std::runtime_error("too many environment changes");
    const char* v = getenv(name);
    saved_[nsaved_].name = name;
    // A variable that was unset is kept apart from one set to an empty string, because the
    // destructor must unset the first and set the second.
    saved_[nsaved_].was_set = v != nullptr;
    saved_[nsaved_].value = v ? v : "";
    nsaved_++;
}

void TempSlot::set_env(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
}

void TempSlot::unset_env(const char* name) {
    remember(name);
    unsetenv(name);
}

void TempSlot::prepend_path(const std::string& dir) {
    const char* old = getenv("PATH");
    set_env("PATH", dir + ":" + (old ? old : "/usr/bin:/bin"));
}

void TempSlot::use_tool(const std::string& program) {
    std::string bin = root_ + "/bin";
    mkdir(bin.c_str(), 0755);
    std::string link = bin + "/VBoxManage";
    // Removing an existing link lets a second call in the same slot switch to another program,
    // since symlink fails when the name is taken.
    unlink(link.c_str());
    if (symlink(program.c_str(), link.c_str()) != 0) throw std::runtime_error("symlink failed");
    prepend_path(bin);
}

void TempSlot::use_simulator() {
    simulator_ = true;
    prepend_path(simulator_bin_dir());
}

// The current time, to the microsecond, becomes the origin. Both values go straight into the
// environment, bypassing any slot, so they last for the whole process and are inherited by the
// tools it starts.
void scale_clock_for_process(double scale) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char buf[64];
    snprintf(buf, sizeof(buf), "%.6f", tv.tv_sec + tv.tv_usec / 1e6);
    setenv("KELVANE_TIME_ORIGIN", buf, 1);
    snprintf(buf, sizeof(buf), "%g", scale);
    setenv("KELVANE_TIME_SCALE", buf, 1);
}

std::string simulator_bin_dir() {
    return std::string(KELVANE_BUILD_DIR) + "/sim/vboxmanage/bin";
}

std::string test_program(const char* name) {
    return std::string(KELVANE_BUILD_DIR) + "/test-programs/" + name;
}

std::vector<std::vector<std::string>> simulator_calls(const std::string& home) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read_text(home + "/sim-calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        // One JSON array of strings per line.
        std::vector<std::string> args;
        // Everything outside quotes, such as brackets and commas, is skipped. A line ["a","b\"c"]
        // therefore gives two arguments, a and b"c, because an escaped quote does not end the
        // string.
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] != '"') {
                i++;
                continue;
            }
            std::string arg;
            for (i++; i < line.size() && line[i] != '"'; i++) {
                if (line[i] != '\\' || i + 1 >= line.size()) {
                    arg += line[i];
                    continue;
                }
                char e = line[++i];
                if (e == 'n')
                    arg += '\n';
                else if (e == 't')
                    arg += '\t';
                else if (e == 'r')
                    arg += '\r';
                else if (e == 'u' && i + 4 < line.size()) {
                    arg += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
                    i += 4;
                } else
                    arg += e;
            }
            i++;
            args.push_back(arg);
        }
        calls.push_back(args);
    }
    return calls;
}

std::vector<std::vector<std::string>> simulator_calls(const std::string& home,
                                                      const std::string& subcommand) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : simulator_calls(home)) {
        // Element 0 precedes the subcommand in each recorded call, so calls with fewer than two
        // elements cannot match.
        if (c.size() > 1 && c[1] == subcommand) out.push_back(c);
    }
    return out;
}

}  // namespace hvtest
