// Test helpers for the hypervisor tests: a throw-away slot directory that the
// test runs in, with a chosen VBoxManage first on the search path.
#ifndef KELVANE_TESTS_HYPERVISOR_HV_FIXTURE_H
#define KELVANE_TESTS_HYPERVISOR_HV_FIXTURE_H

#include <string>
#include <vector>

#include "support/files.h"

namespace hvtest {

// Creates <tmp>/slot and <tmp>/vbox_home, makes slot the current directory and
// points VBOX_USER_HOME at vbox_home. The destructor restores the working
// directory and the environment it changed, and removes the tree.
class TempSlot {
  public:
    TempSlot();
    ~TempSlot();
    TempSlot(const TempSlot&) = delete;
    TempSlot& operator=(const TempSlot&) = delete;

    const std::string& root() const { return root_; }
    const std::string& slot() const { return slot_; }
    const std::string& vbox_home() const { return vbox_home_; }

    // Puts dir first on PATH.
    void prepend_path(const std::string& dir);
    // Makes <root>/bin/VBoxManage a link to program and puts <root>/bin first on PATH.
    void use_tool(const std::string& program);
    // Uses the VirtualBox simulator of this build; VMs still running at the
    // end of the test are powered off.
    void use_simulator();
    // Sets an environment variable for the rest of the test (restored afterwards).
    void set_env(const char* name, const std::string& value);
    void unset_env(const char* name);

  private:
    void remember(const char* name);

    std::string root_, slot_, vbox_home_, old_cwd_;
    bool simulator_ = false;
    struct Saved {
        std::string name;
        bool was_set;
        std::string value;
    };
    Saved saved_[16];
    int nsaved_ = 0;
};

// Speeds the clock of this process (and of the tools it starts) up by scale,
// with the origin at the real time now. dtime() reads the setting once, so call
// this before anything asks for the time, e.g. from a static initializer.
void scale_clock_for_process(double scale);
// Folder of the VirtualBox simulator binary of this build.
std::string simulator_bin_dir();
// Path of a helper program of this build (tests/<subsystem>/programs).
std::string test_program(const char* name);
// The simulator's record of calls under home: one argument vector per call,
// without the program name.
std::vector<std::vector<std::string>> simulator_calls(const std::string& home);
// The calls whose first argument after "-q" is subcommand.
std::vector<std::vector<std::string>> simulator_calls(const std::string& home,
                                                      const std::string& subcommand);
using testsupport::read_text;
using testsupport::write_text;

}  // namespace hvtest

#endif
