// Whole runs of kelvane under both simulators for what real use does to a job:
// guest files that are not what they seem, trickles that must not merge, ports
// that must survive an early exit, and the detailed status report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kJob = JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>job_later</temporary_exit_trigger_file>\n";

// The guest ends the job after a while, so a run shows what happened meanwhile.
const char* const kDoneLater = "log up\nsleep 40\nwrite job_done 0\\n0\\n\nidle\n";

// A client busy elsewhere: it takes one app_status message every few seconds,
// for as long as a loaded machine needs to reach the counters (every 600 passes).
const std::string kSlowStatusReader = [] {
    std::string t = "0:hold=app_status";
    for (int k = 4; k <= 6000; k += 4) {
        t += "," + std::to_string(k) + ":release=app_status," + std::to_string(k) +
             ".3:hold=app_status";
    }
    return t;
}();

std::vector<std::string> trickles(const Scenario& s) {
    std::vector<std::string> out;
    for (const auto& f : s.records("trickle")) out.push_back(f.size() >= 3 ? f[2] : "");
    return out;
}

bool byte_counts_reported(const Scenario& s) {
    for (const auto& f : s.records("recv")) {
        if (f.size() >= 4 && f[2] == "app_status" && contains(f[3], "<bytes_sent>") &&
            contains(f[3], "<bytes_received>")) {
            return true;
        }
    }
    return false;
}

const Row kCases[] = {
    // A link in place of the completion file is no request: the job runs on
    // until the guest writes a real one.
    Row("CompletionLinkIsNotARequest")
        .job(kJob)
        .guest("log up\nsleep 40\nremove job_done\nwrite job_done 3\\n0\\n\nidle\n")
        .finishes(1, "1\n")
        .timeout(3000)
        .setup([](Scenario& s) {
            mkdir((s.slot + "/shared").c_str(), 0755);
            ASSERT_EQ(symlink(s.secret.c_str(), (s.slot + "/shared/job_done").c_str()), 0);
        }),
    // Zero padding does not stretch the bound on what is read: the text
    // after 16 MiB of holes is never reached.
    Row("ZeroPaddedCompletionFileReadToTheBound")
        .job(kJob)
        .guest("log up\nidle\n")
        .finishes(0, "0\nhello\n\nnotice\n")
        .timeout(3000)
        .setup([](Scenario& s) {
            mkdir((s.slot + "/shared").c_str(), 0755);
            int fd =
                open((s.slot + "/shared/job_done").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const std::string head = "0\n1\nhello\n", tail = "tail text\n";
            ASSERT_EQ(write(fd, head.data(), head.size()), (ssize_t)head.size());
            // Lines are read in pieces of 1023 bytes; the tail starts a piece of its own.
            off_t at = static_cast<off_t>(head.size()) + 16400 * 1023;
            ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), at), (ssize_t)tail.size());
            close(fd);
        }),
    // A negative or NaN interval turns the periodic trickle off.
    Row("NegativeTrickleIntervalIsOff")
        .job(kJob)
        .guest(kDoneLater)
        .kelvane({"--trickle", "-5"})
        .finishes(0, "0\n")
        .timeout(3000)
        .check([](Scenario& s) { EXPECT_TRUE(trickles(s).empty()) << trickles(s).size(); }),
    Row("NanTrickleIntervalIsOff")
        .job(kJob)
        .guest(kDoneLater)
        .kelvane({"--trickle", "nan"})
        .finishes(0, "0\n")
        .timeout(3000)
        .check([](Scenario& s) { EXPECT_TRUE(trickles(s).empty()) << trickles(s).size(); }),
    // Two trigger files in one relay, and guest trickles next to periodic ones:
    // every trickle-up reaches the client as a message of its own.
    Row("TricklesArriveOneByOne")
        .job(JOB_BASE "<enable_shared_directory/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n"
                      "<trickle_trigger_file>t1</trickle_trigger_file>\n"
                      "<trickle_trigger_file>t2</trickle_trigger_file>\n")
        .guest("write t1 one\nwrite t2 two\nsleep 100\nwrite t1 three\nsleep 125\n"
               "write job_done 0\\n0\\n\nidle\n")
        .kelvane({"--trickle", "50"})
        .finishes(0, "0\n")
        .timeout(3000)
        .check([](Scenario& s) {
            std::vector<std::string> got = trickles(s);
            for (const char* t : {"<variety>t1</variety>\none", "<variety>t2</variety>\ntwo",
                                  "<variety>t1</variety>\nthree"}) {
                EXPECT_EQ(std::count(got.begin(), got.end(), t), 1) << t;
            }
            std::string log = s.log();
            size_t sent = count_of(log, "Reporting a trickle.") +
                          count_of(log, "Status Report: Trickle-Up Event.");
            EXPECT_GE(count_of(log, "Status Report: Trickle-Up Event."), 3u);
            EXPECT_EQ(got.size(), sent);
        }),
    // The byte counts reach a client that reads app_status only now and then:
    // the detailed report takes the plain one's turn instead of following it
    // into a full channel.
    Row("ByteCountsReachTheClient")
        .job(JOB_BASE "<enable_shared_directory/>\n<enable_network/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("send 12345\nrecv 23456\nidle\n")
        .client({"--pref", "daily_xfer_limit_mb=100", "--timeline", kSlowStatusReader})
        .finishes(0, "0\n")
        .timeout(6000)
        .scale(100)
        .check([](Scenario& s) {
            ASSERT_FALSE(s.calls("ReceiveBytes").empty()) << "counters never read";
            EXPECT_TRUE(byte_counts_reported(s)) << s.record_text;
        })
        // The counters are read every 600 passes, however long a pass takes on a
        // loaded machine: the job ends once the report got through, not at a fixed time.
        .during([](Scenario& s) {
            s.wait_for([&] { return !s.calls("ReceiveBytes").empty(); }, 55);
            usleep(3000000);  // some hundred passes, dozens of the client's reads
            write_text(s.slot + "/shared/job_done", "0\n0\n");
        }),
};

class RealRun : public testing::TestWithParam<Row> {};

TEST_P(RealRun, EndsAsExpected) {
    run_row(GetParam(), "real_");
}

INSTANTIATE_TEST_SUITE_P(Runs, RealRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// The number after the first "after" in text, or -1.
int number_after(const std::string& text, const std::string& after) {
    size_t p = text.find(after);
    return p == std::string::npos ? -1 : atoi(text.c_str() + p + after.size());
}

// A temporary exit between creation and the loop keeps the VM registered; the
// next run skips creation and must still report the ports the VM forwards.
TEST(RealRestart, KeepsThePortsCreationChose) {
    Scenario s;
    s.set_job(JOB_BASE
              "<enable_shared_directory/>\n<enable_network/>\n"
              "<pf_guest_port>80</pf_guest_port>\n<enable_remotedesktop/>\n"
              "<completion_trigger_file>job_done</completion_trigger_file>\n");
    s.set_guest("sleep 20\nwrite job_done 0\\n0\\n\nidle\n");
    const std::vector<std::string> args = {"--result-name", "real_ports", "--no-host-info"};

    // First run: every start meets the session lock, a temporary exit.
    s.faults = "command startvm fail=lock\n";
    s.start(args, {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string temporary;
    ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.log();
    std::vector<std::string> natpf = s.calls("--natpf1");
    std::vector<std::string> vrde = s.calls("--vrdeport");
    ASSERT_EQ(natpf.size(), 1u);
    ASSERT_EQ(vrde.size(), 1u);
    int web_port = number_after(natpf[0], ",tcp,127.0.0.1,");
    int rd_port = number_after(vrde[0], "--vrdeport ");
    ASSERT_GT(web_port, 0) << natpf[0];
    ASSERT_GT(rd_port, 0) << vrde[0];
    size_t first_log = s.log().size();

    // Second run: the VM is found registered and started as it is.
    s.faults = "";
    s.start(args, {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    EXPECT_EQ(s.client_status, 0);
    EXPECT_FALSE(contains(log, "Create VM."));
    EXPECT_TRUE(contains(log, "Detected: Web Application Enabled (http://localhost:" +
                                  std::to_string(web_port) + ")"));
    EXPECT_TRUE(contains(
        log, "Detected: Remote Desktop Enabled (localhost:" + std::to_string(rd_port) + ")"));
    std::string cp = read_text(s.slot + "/vbox_checkpoint.xml");
    EXPECT_EQ(number_after(cp, "<webapi_port>"), web_port) << cp;
    EXPECT_EQ(number_after(cp, "<remote_desktop_port>"), rd_port) << cp;
    EXPECT_EQ(number_after(read_text(s.slot + "/vbox_webapi.xml"), "<host_port>"), web_port);
    EXPECT_EQ(number_after(read_text(s.slot + "/vbox_remote_desktop.xml"), "<host_port>"), rd_port);
    // Both runs reported the addresses to the client.
    std::vector<std::string> graphics;
    for (const auto& f : s.records("recv")) {
        if (f.size() >= 4 && f[2] == "graphics_reply") graphics.push_back(f[3]);
    }
    EXPECT_FALSE(graphics.empty());
}

// With its marker unwritable (here a directory in the way of the marker's
// temporary file), a temporary exit ends the job with a failure and deletes
// nothing: no finish with 0 after cleaning the VM up, no second VM in a slot
// whose lock is held.
TEST(RealMarker, UnwritableTemporaryExitDeletesNothing) {
    struct Row {
        const char* what;
        std::vector<std::string> client_args;
        const char* faults;
        bool hold_lock;
    } rows[] = {
        {"quit", {"--timeline", "30:quit"}, "", false},
        {"failed start", {}, "command startvm fail=lock\n", false},
        {"slot lock held", {}, "", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Scenario s;
        s.set_job(kJob);
        s.set_guest("log up\nidle\n");
        s.faults = r.faults;
        ASSERT_EQ(mkdir((s.slot + "/velor_temporary_exit.tmp").c_str(), 0755), 0);
        FILE* holder = nullptr;
        if (r.hold_lock) {
            std::string cmd = "'" + kBuild + "/test-programs/foundation_lock_holder' '" + s.slot +
                              "/velor_lockfile' > /dev/null";
            holder = popen(cmd.c_str(), "w");
            ASSERT_TRUE(holder);
            ASSERT_TRUE(s.wait_for(
                [&] { return access((s.slot + "/velor_lockfile").c_str(), F_OK) == 0; }, 10));
        }
        std::vector<std::string> args = {"--result-name", "real_marker", "--no-host-info"};
        args.insert(args.end(), r.client_args.begin(), r.client_args.end());
        s.start(args, {}, 3000);
        bool ended = s.wait();
        if (holder) pclose(holder);
        ASSERT_TRUE(ended) << s.log();
        std::string log = s.log();
        SCOPED_TRACE("stderr.txt:\n" + log);
        EXPECT_EQ(s.client_status, -108 & 0xff);
        std::string text;
        EXPECT_FALSE(s.marker("velor_temporary_exit", text)) << text;
        EXPECT_FALSE(s.marker("velor_finish_called", text)) << text;
        EXPECT_TRUE(contains(log, "Can't write velor_temporary_exit - exiting with -108"));
        EXPECT_TRUE(s.calls("unregistervm").empty());
        EXPECT_EQ(access((s.slot + "/vm_image.vdi").c_str(), F_OK), 0);
        if (r.hold_lock) {
            EXPECT_TRUE(s.calls("createvm").empty());
        }
    }
}

}  // namespace
