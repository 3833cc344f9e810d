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

const char* const kJob =
    JOB_BASE
    "<os_name>Linux26</os_name>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

const char* const kQuickDone = "log working\nsleep 5\nwrite job_done 0\\n0\\n\nidle\n";

enum Marker { FINISH, TEMPORARY };

struct RunCase {
    const char* name;
    const char* job;
    const char* guest;
    const char* faults;
    std::vector<std::string> client_args;
    int exit_status;
    Marker marker;
    const char* marker_text;
    std::vector<const char*> log_has;
    std::vector<const char*> log_lacks;
    double timeout = 2000;  // client seconds
    double scale = 40;
    void (*check)(Scenario&) = nullptr;
};

const RunCase kCases[] = {
    // The tool dies during every try of the snapshot: no checkpoint is recorded, and a later
    // start resumes from the checkpoint it really has.
    {"KilledSnapshotTakeIsNoCheckpoint",
     JOB_BASE "<os_name>Linux26</os_name>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
     "log up\nidle\n", "command snapshot match=take signal=9\n", {"--checkpoint-period", "1"}, 0,
     TEMPORARY, "86400\nVM job unmanageable, restarting later.\n",
     {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1001)",
      "Error in create new snapshot for VM: -1001"},
     {"Checkpoint completed."}, 3000, 60},
    // A refused OS type stops the creation where it happens.
    {"UnknownOsTypeFailsAtCreation", JOB_BASE "<os_name>NoSuchSystem</os_name>\n", kQuickDone, "", {},
     exit_code(-1001), FINISH, "-1001\n",
     {"Error in create for VM: -1001", "Unknown or invalid guest OS type given."},
     {"Error in modifymem"}},
    // One configuration call hangs: it is killed at its limit, the retry works, the job goes on.
    {"HungCallIsKilledAndRetried", kJob, kQuickDone,
     "command modifyvm match=--memory times=1 hang=100000\n", {}, 0, FINISH, "0\n",
     {"VM Completion File Detected."}, {"Error in modifymem"}, 2000, 40,
     [](Scenario& s) {
         std::string trace = read_text(s.slot + "/vbox_trace.txt");
         EXPECT_TRUE(contains(trace, "Exit Code: -1002\nOutput:\n"
                                     "The command did not finish within 180 seconds and was killed.\n"))
             << trace;
     }},
    // The service never answers a start: the one run is killed at its limit (a second start
    // could land on top of the first), then the job asks to be run again later instead of
    // hanging or failing.
    {"StartThatNeverAnswersIsATemporaryExit", kJob, kQuickDone, "command startvm hang=1000000\n", {},
     0, TEMPORARY, "86400\nVirtualBox did not answer in time.\n",
     {"Error in start VM for VM: -1002",
      "The command did not finish within 1800 seconds and was killed."},
     {"Successfully started VM."}, 20000, 400,
     [](Scenario& s) {
         EXPECT_EQ(count_of(read_text(s.slot + "/vbox_replay.txt"), "VBoxManage -q startvm "), 1u);
     }},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class FailedToolRun : public testing::TestWithParam<RunCase> {};

TEST_P(FailedToolRun, EndsAsExpected) {
    const RunCase& c = GetParam();
    Scenario s;
    s.scale = c.scale;
    s.faults = c.faults;
    s.set_job(c.job);
    s.set_guest(c.guest);
    std::vector<std::string> client_args = {"--result-name", std::string("run_") + c.name,
                                            "--no-host-info"};
    for (const std::string& a : c.client_args) client_args.push_back(a);
    s.start(client_args, {}, c.timeout);
    ASSERT_TRUE(s.wait()) << "the run did not end\n" << s.log();
    std::string log = s.log();
    SCOPED_TRACE("stderr.txt:\n" + log);
    EXPECT_EQ(s.client_status, c.exit_status) << s.record_text;
    std::string finish, temporary;
    bool has_finish = s.marker("velor_finish_called", finish);
    bool has_temporary = s.marker("velor_temporary_exit", temporary);
    EXPECT_EQ(has_finish, c.marker == FINISH) << finish;
    EXPECT_EQ(has_temporary, c.marker == TEMPORARY) << temporary;
    EXPECT_EQ(c.marker == FINISH ? finish : temporary, c.marker_text);
    for (const char* line : c.log_has) EXPECT_TRUE(contains(log, line)) << "missing: " << line;
    for (const char* line : c.log_lacks) EXPECT_FALSE(contains(log, line)) << "present: " << line;
    if (c.check) c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Runs, FailedToolRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
