// Runs the built VirtualBox simulator with a private per-user home for the simulator's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"

namespace simtest {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    std::string all() const { return out + err; }
};

// A temporary VBOX_USER_HOME and slot directory, removed (VM processes killed) at the end.
class SimHome {
  public:
    SimHome();
    ~SimHome();
    SimHome(const SimHome&) = delete;
    SimHome& operator=(const SimHome&) = delete;

    // Runs VBoxManage with args; extra_env entries are "NAME=value".
    Result vbox(const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {}) const;
    // The VMState= value of showvminfo --machinereadable, or empty.
    std::string state(const std::string& vm) const;
    // A key's value of showvminfo --machinereadable (quotes removed), or empty.
    std::string info(const std::string& vm, const std::string& key) const;
    // Polls until the state is want (real seconds); true when it got there.
    bool wait_state(const std::string& vm, const std::string& want, double seconds = 10) const;
    // Creates a registered VM with a SATA disk holding script, a floppy and the shared folder.
    void make_vm(const std::string& vm, const std::string& script) const;
    std::string vm_log(const std::string& vm) const;
    // The VM process id from the VM log, or 0.
    long vm_pid(const std::string& vm) const;
    void write_faults(const std::string& text) const;
    std::string faults() const;

    std::string home, slot, shared;

  private:
    std::string root_;
};

using testsupport::exists;
using testsupport::read_text;
using testsupport::write_text;
// True when text contains needle.
bool has(const std::string& text, const std::string& needle);
// Lines of a file; the call record parsed back into argument vectors.
std::vector<std::vector<std::string>> call_records(const std::string& home);
// Waits until pred() or the time (real seconds) runs out.
bool eventually(double seconds, const std::function<bool()>& pred);

}  // namespace simtest
