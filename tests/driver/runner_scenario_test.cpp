// Whole runs of kelvane under both simulators where a VBoxManage run ends badly: killed by a
// signal, refused without a result code, or hung past its time limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

#define JOB_BASE "<memory_size_mb>64</memory_size_mb>\n"

const char* const kJob = JOB_BASE
    "<os_name>Linux26</os_name>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

const char* const kQuickDone = "log working\nsleep 5\nwrite job_done 0\\n0\\n\nidle\n";

const Row kCases[] = {
    // The tool dies during every try of the snapshot: no checkpoint is recorded, and a later
    // start resumes from the checkpoint it really has.
    Row("KilledSnapshotTakeIsNoCheckpoint")
        .job(JOB_BASE "<os_name>Linux26</os_name>\n<minimum_checkpoint_interval>1</"
                      "minimum_checkpoint_interval>\n")
        .guest("log up\nidle\n")
        .faults("command snapshot match=take signal=9\n")
        .client({"--checkpoint-period", "1"})
        .exits_temporarily("86400\nVM job unmanageable, restarting later.\n")
        .logs({"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1001)",
               "Error in create new snapshot for VM: -1001"})
        .never_logs({"Checkpoint completed."})
        .timeout(3000)
        .scale(60),
    // A refused OS type stops the creation where it happens. The refusal carries no result code,
    // but its error line tells it from a killed tool: this host would refuse it at every try, so
    // the job fails at once with VirtualBox's reason.
    Row("UnknownOsTypeAtCreationFailsTheJobAtOnce")
        .job(JOB_BASE "<os_name>NoSuchSystem</os_name>\n")
        .guest(kQuickDone)
        .finishes(exit_code(-1001),
                  "-1001\ncreate (VBoxManage createvm): Unknown or invalid guest OS type "
                  "given.\n\n")
        .logs({"Error in create for VM: -1001", "Unknown or invalid guest OS type given."})
        .never_logs({"Error in modifymem", "in a row"}),
    // A createvm killed by a signal says nothing of the job: a failed start that may pass.
    Row("KilledCreationIsAFailedStart")
        .job(kJob)
        .guest(kQuickDone)
        .faults("command createvm signal=9\n")
        .exits_temporarily("600\nVBoxManage failed while the VM was being started.\n")
        .logs({"Error in create for VM: -1001"})
        .never_logs({"Error in modifymem"}),
    // One configuration call hangs: it is killed at its limit, the retry works, the job goes on.
    Row("HungCallIsKilledAndRetried")
        .job(kJob)
        .guest(kQuickDone)
        .faults("command modifyvm match=--memory times=1 hang=100000\n")
        .finishes(0, "0\n")
        .logs({"VM Completion File Detected."})
        .never_logs({"Error in modifymem"})
        .check([](Scenario& s) {
            std::string trace = read_text(s.slot + "/vbox_trace.txt");
            EXPECT_TRUE(contains(trace,
                                 "Exit Code: -1002\nOutput:\n"
                                 "The command did not finish within 180 seconds and was killed.\n"))
                << trace;
        }),
    // The service never answers a start: the one run is killed at its limit (a second start
    // could land on top of the first), then the job asks to be run again later instead of
    // hanging or failing.
    Row("StartThatNeverAnswersIsATemporaryExit")
        .job(kJob)
        .guest(kQuickDone)
        .faults("command startvm hang=1000000\n")
        .exits_temporarily("600\nVirtualBox did not answer in time.\n")
        .logs({"Error in start VM for VM: -1002",
               "The command did not finish within 1800 seconds and was killed."})
        .never_logs({"Successfully started VM."})
        .timeout(20000)
        .scale(400)
        .check([](Scenario& s) {
            EXPECT_EQ(count_of(read_text(s.slot + "/vbox_replay.txt"), "VBoxManage -q startvm "),
                      1u);
        }),
    // The start launched the VM and then never returned: killing the tool does not stop the VM,
    // so it is powered off before the temporary exit. Nothing of it is deleted.
    Row("StartThatLaunchesTheVmThenHangsPowersItOff")
        .job(kJob)
        .guest("idle\n")
        .faults("command startvm hang-after=1000000\n")
        .exits_temporarily("600\nVirtualBox did not answer in time.\n")
        .logs({"Error in start VM for VM: -1002", "Powering off VM.", "Successfully stopped VM."})
        .never_logs({"Deregistering VM."})
        .timeout(20000)
        .scale(400)
        .check([](Scenario& s) {
            std::string vm = s.vm_name("run_StartThatLaunchesTheVmThenHangsPowersItOff");
            EXPECT_FALSE(s.calls("controlvm " + vm + " poweroff").empty());
            EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
            EXPECT_TRUE(contains(s.vboxmanage_output("list vms"), vm));
            EXPECT_TRUE(testsupport::exists(s.slot + "/vm_image.vdi"));
        }),
    // The same for a tool killed once the VM was launched.
    Row("StartKilledAfterLaunchingTheVmPowersItOff")
        .job(kJob)
        .guest("idle\n")
        .faults("command startvm signal-after=9\n")
        .exits_temporarily("600\nVBoxManage failed while the VM was being started.\n")
        .logs({"Powering off VM.", "Successfully stopped VM."})
        .never_logs({"Deregistering VM."})
        .check([](Scenario& s) {
            std::string vm = s.vm_name("run_StartKilledAfterLaunchingTheVmPowersItOff");
            EXPECT_FALSE(s.calls("controlvm " + vm + " poweroff").empty());
            EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
            EXPECT_TRUE(contains(s.vboxmanage_output("list vms"), vm));
        }),
};

class FailedToolRun : public testing::TestWithParam<Row> {};

TEST_P(FailedToolRun, EndsAsExpected) {
    run_row(GetParam(), "run_");
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedToolRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
