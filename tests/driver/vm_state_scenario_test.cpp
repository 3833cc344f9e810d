// Whole runs of kelvane where the VM changes under the job: saved from outside,
// powered off without the completion file, the cable left cut by an earlier
// run, and two standalone jobs on one VirtualBox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kCompletionJob =
    JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

const char* const kNetworkJob =
    JOB_BASE
    "<enable_network/>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

std::vector<std::string> client_args(const std::string& result,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--result-name", result, "--no-host-info"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string vm_state(Scenario& s, const std::string& vm) {
    std::string info = s.vboxmanage_output("showvminfo " + vm + " --machinereadable");
    size_t p = info.find("VMState=\"");
    if (p == std::string::npos) return "";
    p += 9;
    return info.substr(p, info.find('"', p) - p);
}

void expect_finished(Scenario& s, int status) {
    EXPECT_EQ(s.client_status, status) << s.record_text;
    std::string finish;
    EXPECT_TRUE(s.marker("velor_finish_called", finish)) << s.record_text;
    EXPECT_EQ(atoi(finish.c_str()), status) << finish;
}

bool requirements_built() {
    for (const std::string& p : {kKelvane, kClient, kSimBin + "/VBoxManage"}) {
        if (access(p.c_str(), X_OK) != 0) return false;
    }
    return true;
}

// Saved from the VirtualBox window (or by a host shut-down script) while the
// job runs: a temporary exit that keeps the VM and its disk; the next run
// restores the guest where it was and finishes.
TEST(VmStateScenario, SavedFromOutsideIsResumedByTheNextRun) {
    ASSERT_TRUE(requirements_built());
    Scenario s;
    // The savestate below must see the guest's time as the job does.
    s.time_origin = std::to_string(static_cast<long long>(time(nullptr)));
    s.set_job(kCompletionJob);
    s.set_guest("append trace start\\n\nsleep 200\nappend trace end\\n\nwrite job_done 0\\n0\\n\nidle\n");
    const std::string vm = s.vm_name("scn_saved_outside");

    s.start(client_args("scn_saved_outside"), {}, 3000);
    // Once the loop runs (its first pass applies the preferences).
    ASSERT_TRUE(s.wait_for([&] {
        return contains(read_text(s.slot + "/shared/trace"), "start") &&
               contains(s.log(), "Checkpoint Interval is now");
    })) << s.log();
    std::string saved = s.vboxmanage_output("controlvm " + vm + " savestate");
    ASSERT_TRUE(s.wait()) << s.log();
    {
        SCOPED_TRACE("first run:\n" + s.log() + "\nsavestate:\n" + saved);
        EXPECT_EQ(s.client_status, 0);
        std::string temporary;
        ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.record_text;
        EXPECT_EQ(temporary, "86400\nVM was stopped outside of this job, restarting later.\n");
        EXPECT_TRUE(contains(s.log(), "VM was stopped outside of this job; its state is kept for a later run."));
        EXPECT_FALSE(contains(s.log(), "Deregistering VM."));
        EXPECT_EQ(vm_state(s, vm), "saved");
        EXPECT_EQ(access((s.slot + "/vm_image.vdi").c_str(), F_OK), 0);
    }

    size_t first_log = s.log().size();
    s.start(client_args("scn_saved_outside"), {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    expect_finished(s, 0);
    EXPECT_TRUE(contains(log, "VM Completion File Detected."));
    EXPECT_FALSE(contains(log, "Create VM."));
    // Restored, not booted again.
    EXPECT_EQ(read_text(s.slot + "/shared/trace"), "start\nend\n");
}

// VirtualBox keeps the cable's state in the machine: a job that stopped while
// the client had the network suspended comes back with the cable connected
// once the client no longer suspends it.
TEST(VmStateScenario, CableFollowsTheClientAfterARestart) {
    ASSERT_TRUE(requirements_built());
    Scenario s;
    s.set_job(kNetworkJob);
    // The guest needs the network at 200 s; both runs boot it from the start.
    s.set_guest("sleep 200\nsend 4096\nwrite job_done 0\\n0\\n\nidle\n");
    const std::string vm = s.vm_name("scn_cable");

    // Quit (the VM is powered off) while the network is suspended, before the guest needs it.
    s.start(client_args("scn_cable", {"--timeline", "20:suspend_network,150:quit"}), {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    ASSERT_TRUE(contains(s.log(), "Disabling network access for VM.")) << s.log();
    std::string temporary;
    ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.log();
    ASSERT_TRUE(contains(s.vboxmanage_output("showvminfo " + vm + " --machinereadable"),
                         "cableconnected1=\"off\""));

    size_t first_log = s.log().size();
    s.start(client_args("scn_cable"), {}, 1500);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    expect_finished(s, 0);
    EXPECT_TRUE(contains(log, "Enabling network access for VM."));
    EXPECT_FALSE(s.calls("setlinkstate1 on").empty());
}

}  // namespace
