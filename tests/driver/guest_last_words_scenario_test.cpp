// Whole runs of kelvane under both simulators: what the guest writes last before its job ends
// (trickle-ups, uploads, a completion file that says nothing) reaches the client as written,
// and a client that leaves trickle_up.xml behind does not silence the guest's later trickles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

#define JOB_BASE                                                                    \
    "<memory_size_mb>64</memory_size_mb>\n<os_name>Linux26</os_name>\n"             \
    "<enable_shared_directory/>\n<trickle_trigger_file>t1</trickle_trigger_file>\n" \
    "<trickle_trigger_file>t2</trickle_trigger_file>\n"                             \
    "<completion_trigger_file>job_done</completion_trigger_file>\n"

// The trickle-ups the client took, in order.
std::vector<std::string> trickles(const Scenario& s) {
    std::vector<std::string> out;
    for (const auto& f : s.records("trickle")) out.push_back(f.size() >= 3 ? f[2] : "");
    return out;
}

const Row kCases[] = {
    // Written in the same instant as the completion file: the next relay pass would come only
    // after the finish. Each trickle-up arrives on its own, and the upload is asked for.
    Row("TricklesAndUploadJustBeforeCompletion")
        .job(JOB_BASE "<intermediate_upload_file>out.dat</intermediate_upload_file>\n")
        .guest("sleep 5\nwrite t1 first\\n\nwrite t2 second\\n\nwrite out.dat data\\n\n"
               "write job_done 0\\n0\\n\nidle\n")
        .client({"--upload-status", "0"})
        .finishes(0, "0\n")
        .logs({"Reporting a trickle. (t1)", "Reporting a trickle. (t2)",
               "Reporting an intermediate file. (out.dat)"})
        .check([](Scenario& s) {
            EXPECT_EQ(trickles(s), (std::vector<std::string>{"<variety>t1</variety>\nfirst\n",
                                                             "<variety>t2</variety>\nsecond\n"}))
                << s.record_text;
            bool asked = false;
            for (const auto& f : s.records("upload"))
                asked = asked || (f.size() >= 3 && f[2] == "out.dat");
            EXPECT_TRUE(asked) << s.record_text;
        }),
    // The client takes each message but cannot remove trickle_up.xml: after a minute the file
    // no longer holds the guest's next trickle-up back, and none is merged with another.
    Row("TrickleLeftByTheClientDoesNotBlockTheNext")
        .job(JOB_BASE)
        .guest("sleep 5\nwrite t1 one\\n\nsleep 150\nwrite t1 two\\n\nsleep 150\n"
               "write t1 three\\n\nsleep 150\nwrite job_done 0\\n0\\n\nidle\n")
        .client({"--keep-trickle-file"})
        .finishes(0, "0\n")
        .logs({"the next trickle-up replaces it"})
        .check([](Scenario& s) {
            EXPECT_EQ(trickles(s), (std::vector<std::string>{"<variety>t1</variety>\none\n",
                                                             "<variety>t1</variety>\ntwo\n",
                                                             "<variety>t1</variety>\nthree\n"}))
                << s.record_text;
        }),
    // A first line with text but no number is a failure, said in the log.
    Row("CompletionFileWithoutNumberFails")
        .job(JOB_BASE)
        .guest("sleep 5\nwrite job_done failed\\n\nidle\n")
        .finishes(1, "1\n")
        .logs({"WARNING: The completion file's first line holds no status number ('failed'); the "
               "job counts as failed."}),
    // A guest that only creates the file succeeds.
    Row("EmptyCompletionFileSucceeds")
        .job(JOB_BASE)
        .guest("sleep 5\nwrite job_done \\n\nidle\n")
        .finishes(0, "0\n")
        .never_logs({"holds no status number"}),
};

class GuestLastWords : public testing::TestWithParam<Row> {};

TEST_P(GuestLastWords, ReachTheClient) {
    run_row(GetParam(), "words_");
}

INSTANTIATE_TEST_SUITE_P(Runs, GuestLastWords, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace

namespace {

// The VM log's time starts again with each VM process. Across a temporary exit (the state
// saved, then restored by a new VM process), each guest line reaches the job's log exactly once:
// none repeated from the earlier process, none of the new one held back until its stamps pass the
// old ones.
TEST(GuestLogAcrossRestarts, EachLineOnce) {
    Scenario s;
    s.set_job(
        "<memory_size_mb>64</memory_size_mb>\n<os_name>Linux26</os_name>\n"
        "<enable_shared_directory/>\n"
        "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
        "<completion_trigger_file>job_done</completion_trigger_file>\n");
    s.set_guest(
        "log line-a\nsleep 100\nlog line-b\nwrite later 1\\n0\\n\nsleep 5\nlog line-c\n"
        "sleep 5\nlog line-d\nsleep 5\nwrite job_done 0\\n0\\n\nidle\n");
    const std::vector<std::string> args = {"--result-name", "guest_log_restarts", "--no-host-info"};
    // First run: lines a and b, then the guest's temporary exit saves the VM.
    ASSERT_TRUE(s.run(args, {}, 5000)) << s.log();
    std::string marker;
    ASSERT_TRUE(s.marker("velor_temporary_exit", marker)) << s.log();
    unlink((s.slot + "/velor_temporary_exit").c_str());

    // Second run: a new VM process goes on from the saved state with lines c and d.
    ASSERT_TRUE(s.run(args, {}, 5000)) << s.log();
    std::string log = s.log();
    ASSERT_TRUE(s.marker("velor_finish_called", marker)) << log;
    for (const char* line :
         {"Guest Log: line-a", "Guest Log: line-b", "Guest Log: line-c", "Guest Log: line-d"}) {
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
    }
}

}  // namespace
