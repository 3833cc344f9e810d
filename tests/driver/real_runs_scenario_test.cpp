// Whole runs of kelvane under both simulators for what real use does to a job:
// guest files that are not what they seem, trickles that must not merge, ports
// that must survive an early exit, and the detailed status report.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kJob =
    JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>job_later</temporary_exit_trigger_file>\n";

// The guest ends the job after a while, so a run shows what happened meanwhile.
const char* const kDoneLater = "log up\nsleep 40\nwrite job_done 0\\n0\\n\nidle\n";

std::vector<std::string> trickles(const Scenario& s) {
    std::vector<std::string> out;
    for (const auto& f : s.records("trickle")) out.push_back(f.size() >= 3 ? f[2] : "");
    return out;
}

struct RunCase {
    const char* name;
    const char* job;
    const char* guest;
    std::vector<std::string> kelvane_args;
    int exit_status;
    const char* finish_marker;  // exact contents of velor_finish_called
    void (*setup)(Scenario&) = nullptr;
    void (*check)(Scenario&) = nullptr;
};

const RunCase kCases[] = {
    // A link in place of the completion file is no request: the job runs on
    // until the guest writes a real one.
    {"CompletionLinkIsNotARequest", kJob,
     "log up\nsleep 40\nremove job_done\nwrite job_done 3\\n0\\n\nidle\n", {}, 1, "1\n",
     [](Scenario& s) {
         mkdir((s.slot + "/shared").c_str(), 0755);
         ASSERT_EQ(symlink(s.secret.c_str(), (s.slot + "/shared/job_done").c_str()), 0);
     }},
    // Zero padding does not stretch the bound on what is read: the text
    // after 16 MiB of holes is never reached.
    {"ZeroPaddedCompletionFileReadToTheBound", kJob, "log up\nidle\n", {}, 0,
     "0\nhello\n\nnotice\n",
     [](Scenario& s) {
         mkdir((s.slot + "/shared").c_str(), 0755);
         int fd = open((s.slot + "/shared/job_done").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_GE(fd, 0);
         const std::string head = "0\n1\nhello\n", tail = "tail text\n";
         ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
         // Lines are read in pieces of 1023 bytes; the tail starts a piece of its own.
         off_t at = static_cast<off_t>(head.size()) + 16400 * 1023;
         ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at), (ssize_t)tail.size());
         close(fd);
     }},
    // A negative or NaN interval turns the periodic trickle off.
    {"NegativeTrickleIntervalIsOff", kJob, kDoneLater, {"--trickle", "-5"}, 0, "0\n", nullptr,
     [](Scenario& s) { EXPECT_TRUE(trickles(s).empty()) << trickles(s).size(); }},
    {"NanTrickleIntervalIsOff", kJob, kDoneLater, {"--trickle", "nan"}, 0, "0\n", nullptr,
     [](Scenario& s) { EXPECT_TRUE(trickles(s).empty()) << trickles(s).size(); }},
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RealRun : public testing::TestWithParam<RunCase> {};

TEST_P(RealRun, EndsAsExpected) {
    const RunCase& c = GetParam();
    Scenario s;
    s.set_job(c.job);
    s.set_guest(c.guest);
    if (c.setup) c.setup(s);
    if (HasFatalFailure()) return;
    s.start({"--result-name", std::string("real_") + c.name, "--no-host-info"}, c.kelvane_args,
            3000);
    ASSERT_TRUE(s.wait()) << "the run did not end\n" << s.log();
    SCOPED_TRACE("stderr.txt:\n" + s.log());
    EXPECT_EQ(s.client_status, c.exit_status) << s.record_text;
    std::string finish;
    EXPECT_TRUE(s.marker("velor_finish_called", finish));
    if (c.finish_marker) {
        EXPECT_EQ(finish, c.finish_marker);
    }
    if (c.check) c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Runs, RealRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RunCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
