// Shared pieces of the conformance tests: finding the real VBoxManage, running a tool with a
// private home, media files both tools accept, normalising what legitimately differs between
// two VirtualBox installations, and removing what a test registered.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"

namespace conformance {

// Skips the test (fails it in CI, CI=true) when the real tool is missing or does not answer
// --version; otherwise leaves its path in `var`.
#define REQUIRE_REAL_VBOXMANAGE(var)                   \
    std::string var;                                   \
    do {                                               \
        std::string why_;                              \
        if (!conformance::find_real_tool(var, why_)) { \
            if (conformance::in_ci()) FAIL() << why_;  \
            GTEST_SKIP() << why_;                      \
        }                                              \
    } while (0)

// The path of the real tool from KELVANE_REAL_VBOXMANAGE, checked with --version; why says
// what is missing when false.
bool find_real_tool(std::string& path, std::string& why);
bool in_ci();
// The simulator built with the tests.
std::string sim_tool();
// The one VirtualBox home every real-tool test uses: a single VirtualBox service serves every
// home of the user and keeps the registry of the home it was started with.
std::string real_home();
// Waits until the VirtualBox service of an earlier test has gone, then empties real_home(), so
// that the test starts with a service that has no registrations. When the service stays, only
// the VMs and media that earlier tests left below the work folder are removed.
bool fresh_real_home();
// A fresh directory below the folder the real tool can reach; tag names the test.
std::string make_work_dir(const std::string& tag);
// Removes a work directory (kept when the test failed, to look at).
void remove_work_dir(const std::string& dir);

struct Result {
    int status = -1;  // exit status of the tool
    int code = 0;     // the system's runner result for the merged output
    std::string out, err;
    std::string merged() const { return out + err; }
};

// One VirtualBox installation seen through its VBoxManage: a program, a per-user home and
// the directory commands run in.
struct Tool {
    std::string name;  // "real" or "sim", for messages
    std::string program;
    std::string home;
    std::string cwd;
    // Runs "VBoxManage -q " + args through the shell, args already composed and quoted the way
    // the system does it.
    Result run(const std::string& args) const;
};

// The system's quoting of one value (double quotes; ", \, $ and ` escaped).
std::string q(const std::string& value);

// A small dynamic VDI (1 MB) with a fresh UUID; both tools accept it as a hard disk.
void make_vdi(const std::string& path);
// An empty ISO 9660 image.
void make_iso(const std::string& path);
// A blank 1.44 MB floppy image.
void make_floppy(const std::string& path);

// Replaces what differs between two installations: the given paths (first match wins, so
// put longer ones first) by their labels, UUIDs, times, version texts, progress bars, line
// numbers of Context lines and the logo's copyright years.
std::string normalise(std::string text,
                      const std::vector<std::pair<std::string, std::string>>& paths);

// The labels (text before the first ':') of every line, each once per line; per-processor
// lines are numbered away. Used for the host descriptions, whose values belong to the host.
std::vector<std::string> labels(const std::string& text);

// Empty when the texts are equal; otherwise the first differing line of each (numbered) with
// the line before it.
std::string first_difference(const std::string& real, const std::string& sim);
std::string first_difference(const std::vector<std::string>& real,
                             const std::vector<std::string>& sim);

// Value of key in machine-readable output (without quotes), empty when absent.
std::string mr_value(const std::string& text, const std::string& key);

// Unregisters (with --delete) every VM whose name starts with prefix and whose settings file
// lies below dir, then closes every medium whose location starts with dir. Best effort.
void remove_registrations(const Tool& tool, const std::string& prefix, const std::string& dir);
// Names of the registered VMs.
std::vector<std::string> vm_names(const Tool& tool);
// Locations of the registered media of a kind ("hdds", "dvds", "floppies").
std::vector<std::string> media(const Tool& tool, const std::string& kind);

// Removes the registrations of a test when it ends, however it ends.
class Cleanup {
  public:
    Cleanup(const Tool& tool, std::string prefix, std::string dir)
        : tool_(tool), prefix_(std::move(prefix)), dir_(std::move(dir)) {}
    ~Cleanup() { remove_registrations(tool_, prefix_, dir_); }
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

  private:
    Tool tool_;
    std::string prefix_, dir_;
};

// Waits until no VirtualBox service of a previous run is alive (it lingers some seconds after
// the last call), so that the next call starts one with our home. Up to `seconds`.
bool wait_for_service_exit(double seconds);

using testsupport::exists;
using testsupport::read_text;
using testsupport::write_text;

}  // namespace conformance
