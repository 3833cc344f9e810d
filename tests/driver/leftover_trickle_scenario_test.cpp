// Whole runs of kelvane under both simulators in a slot where an earlier run
// left a trickle_up.xml the client never took (a kill, a quit or a temporary
// exit between writing it and its collection).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

const char* const kJob =
    "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<trickle_trigger_file>t1</trickle_trigger_file>\n";

// Two guest trickles, with periodic ones (--trickle 50) between them.
const char* const kGuest =
    "sleep 20\nwrite t1 one\nsleep 100\nwrite t1 two\nsleep 100\n"
    "write job_done 0\\n0\\n\nidle\n";

const char* const kLeftover = "<variety>cpu_time</variety>\nleft by an earlier run";

void plant_leftover(Scenario& s) {
    write_text(s.slot + "/trickle_up.xml", kLeftover);
}

TEST(LeftoverTrickle, IsCollectedAndLaterOnesFollowOneByOne) {
    Scenario s;
    s.set_job(kJob);
    s.set_guest(kGuest);
    plant_leftover(s);
    s.start({"--result-name", "leftover_trickle", "--no-host-info"}, {"--trickle", "50"}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log();
    SCOPED_TRACE("stderr.txt:\n" + log);
    EXPECT_EQ(s.client_status, 0) << s.record_text;

    std::vector<std::string> got;
    for (const auto& f : s.records("trickle")) got.push_back(f.size() >= 3 ? f[2] : "");
    for (const char* t : {kLeftover, "<variety>t1</variety>\none", "<variety>t1</variety>\ntwo"}) {
        EXPECT_EQ(std::count(got.begin(), got.end(), t), 1) << t;
    }
    size_t periodic = count_of(log, "Status Report: Trickle-Up Event.");
    EXPECT_GE(periodic, 2u);
    // Everything this run sent arrived as a message of its own, after the old one.
    EXPECT_EQ(got.size(), 1 + periodic + count_of(log, "Reporting a trickle."));
    EXPECT_NE(access((s.slot + "/shared/t1").c_str(), F_OK), 0) << "t1 left in shared";
}

// Without a client nobody takes the file, so it must not hold back the relays.
TEST(LeftoverTrickle, HoldsNothingBackStandalone) {
    Scenario s;
    s.set_job(kJob);
    s.set_guest(kGuest);
    plant_leftover(s);
    s.start({"--no-init-data", "--no-host-info"}, {"--trickle", "50"}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log();
    SCOPED_TRACE("stderr.txt:\n" + log);
    EXPECT_EQ(s.client_status, 0) << s.record_text;
    EXPECT_EQ(count_of(log, "Reporting a trickle. (t1)"), 2u);
    EXPECT_GE(count_of(log, "Status Report: Trickle-Up Event."), 2u);
    EXPECT_NE(access((s.slot + "/shared/t1").c_str(), F_OK), 0) << "t1 left in shared";
    EXPECT_NE(read_text(s.slot + "/trickle_up.xml"), kLeftover);
}

}  // namespace
