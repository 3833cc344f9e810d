// Whole runs of kelvane under both simulators whose start fails in a way that
// may pass (a killed tool, a service gone during the call): the run exits
// temporarily and keeps the VM, its disk and its snapshots, and the next run
// continues the job from its checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

const char* const kJob =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
    "<enable_shared_directory/>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
    "<job_duration>1000</job_duration>\n";
// Burns CPU first, so the checkpoint records CPU time and the next start restores it.
const char* const kGuest =
    "append trace start\\n\ncpu 20\nlabel again\nsleep 10\nappend trace tick\\n\ngoto again\n";

struct Case {
    const char* name;
    bool checkpoint;    // the first run takes a checkpoint and is killed
    const char* fault;  // for the run that fails to start
    const char* marker;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"RestoreKilled", true, "command snapshot match=restorecurrent times=1 signal=9\n",
     "600\nVBoxManage failed while the VM was being started.\n"},
    {"StartKilled", true, "command startvm times=1 signal=9\n",
     "600\nVBoxManage failed while the VM was being started.\n"},
    {"StartKilledAfterLaunchingTheVm", true, "command startvm times=1 signal-after=9\n",
     "600\nVBoxManage failed while the VM was being started.\n"},
    // The Linux forms of a service that went away, on every retry of the runner.
    {"ServiceGoneDuringTheStart", true, "command startvm times=6 fail=svcstopped\n",
     "600\nVirtualBox service could not be reached.\n"},
    {"ServiceGoneDuringTheRestore", true,
     "command snapshot match=restorecurrent times=6 fail=svckilled\n",
     "600\nVirtualBox service could not be reached.\n"},
    {"ServiceGoneDuringCreation", false,
     "command modifyvm match=--memory times=6 fail=svcstopped\n",
     "600\nVirtualBox service could not be reached.\n"},
};

class FailedStart : public testing::TestWithParam<Case> {};

TEST_P(FailedStart, KeepsTheWorkAndTheNextRunContinues) {
    const Case& c = GetParam();
    Scenario s;
    // The first checkpoint comes up to 600 job seconds after the start (the random offset).
    s.scale = 100;
    s.set_job(kJob);
    s.set_guest(kGuest);
    const std::string vm = s.vm_name(std::string("fs_") + c.name);
    const std::vector<std::string> args = {"--result-name", std::string("fs_") + c.name,
                                           "--no-host-info", "--checkpoint-period", "1"};
    const std::string checkpoint = s.slot + "/vbox_checkpoint.xml";
    const std::string image = read_text(s.slot + "/vm_image.vdi");

    if (c.checkpoint) {
        // First run: a snapshot that recorded CPU time, then the job is killed.
        s.start(args, {}, 5000);
        ASSERT_TRUE(s.wait_for([&] { return checkpoint_with_cpu_time(s); }, 90)) << s.log();
        s.kill_job();
        ASSERT_TRUE(s.wait()) << s.log();
    }
    double elapsed = xml_number(read_text(checkpoint), "elapsed_time");
    size_t first_log = s.log().size();

    // The run whose start fails.
    s.set_faults(c.fault);
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    {
        SCOPED_TRACE("failed start:\n" + log);
        EXPECT_EQ(s.client_status, 0);
        std::string marker;
        ASSERT_TRUE(s.marker("velor_temporary_exit", marker));
        EXPECT_EQ(marker, c.marker);
        EXPECT_FALSE(s.marker("velor_finish_called", marker));
        // Nothing of the job's work was removed, and no VM was left running.
        EXPECT_FALSE(contains(log, "Deregistering VM."));
        EXPECT_EQ(read_text(s.slot + "/vm_image.vdi"), image);
        EXPECT_TRUE(contains(s.vboxmanage_output("list vms"), vm));
        EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
        if (c.checkpoint) {
            EXPECT_TRUE(contains(s.vboxmanage_output("snapshot " + vm + " list"), "Name:"));
        }
        EXPECT_EQ(read_text(s.slot + "/vbox_start_failures"), "1\n");
    }
    first_log = s.log().size();

    // The next run continues: from the checkpoint when there is one.
    s.set_faults("");
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait()) << s.log();
    log = s.log().substr(first_log);
    SCOPED_TRACE("next run:\n" + log);
    EXPECT_EQ(s.client_status, 0);
    std::string finish;
    ASSERT_TRUE(s.marker("velor_finish_called", finish));
    EXPECT_EQ(finish, "0\n");
    std::string trace = read_text(s.slot + "/shared/trace");
    if (c.checkpoint) {
        EXPECT_TRUE(contains(log, "Restore completed."));
        EXPECT_EQ(count_of(trace, "start"), 1u) << trace;
        EXPECT_GE(xml_number(read_text(checkpoint), "elapsed_time"), elapsed);
    }
    EXPECT_GE(count_of(trace, "tick"), 1u) << trace;
    // A start that brought the VM online clears the count.
    EXPECT_FALSE(testsupport::exists(s.slot + "/vbox_start_failures"));
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedStart, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
