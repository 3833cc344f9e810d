// End to end: the probe job (tests/runtime/programs/runtime_probe.cpp) runs the real runtime
// under the client simulator with real processes, shared memory and signals. The clock scale
// makes tens of client seconds take a few real ones.
//
// The simulator and the probe must be built first (scripts/test.sh builds everything before
// running the tests).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

const std::string kSim = KELVANE_BUILD_DIR "/sim/client/velor-client-sim";
const std::string kProbe = KELVANE_BUILD_DIR "/test-programs/runtime_probe";

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

using testsupport::exists;
using testsupport::read_text;

std::string unescape(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        char c = s[++i];
        r += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return r;
}

// Tab-separated lines, fields unescaped.
std::vector<std::vector<std::string>> read_lines(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(read_text(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        while (true) {
            size_t tab = line.find('\t', start);
            f.push_back(unescape(line.substr(start, tab == std::string::npos ? tab : tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(f);
    }
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

struct Msg {
    double t;
    std::string text;
};

// A finished (or vanished) simulator run, read back from its record and the probe's log.
struct SimRun {
    std::string slot;
    int sim_status = -1;  // exit code of the simulator, -signal when killed
    std::vector<std::vector<std::string>> record;
    std::vector<std::vector<std::string>> probe;
    double t0 = 0;
    int job_pid = 0;

    void load() {
        record = read_lines(slot + "/record.txt");
        for (const auto& l : record) {
            if (l[0] == "start" && l.size() >= 3) {
                job_pid = atoi(l[1].c_str());
                t0 = atof(l[2].c_str());
            }
        }
        probe = read_lines(slot + "/probe.log");
    }

    std::vector<Msg> recv(const std::string& channel) const { return timed("recv", channel); }
    std::vector<Msg> sent(const std::string& channel) const { return timed("sent", channel); }

    // Timed record lines of a kind whose first field is `first`; text is the next field.
    std::vector<Msg> timed(const std::string& kind, const std::string& first) const {
        std::vector<Msg> out;
        for (const auto& l : record)
            if (l[0] == kind && l.size() >= 4 && l[2] == first)
                out.push_back({atof(l[1].c_str()), l[3]});
        return out;
    }

    // Fields of every record line of a kind (after the kind and, for timed lines, the time).
    std::vector<std::vector<std::string>> lines(const std::string& kind) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& l : record)
            if (l[0] == kind) out.push_back(l);
        return out;
    }

    std::string exit_line() const {
        for (const auto& l : record) {
            if (l[0] != "exit") continue;
            std::string s;
            for (size_t i = 2; i < l.size(); i++) s += (i > 2 ? " " : "") + l[i];
            return s;
        }
        return "";
    }

    double exit_time() const {
        for (const auto& l : record)
            if (l[0] == "exit") return atof(l[1].c_str());
        return -1;
    }

    bool has_marker(const std::string& name) const {
        for (const auto& l : record)
            if (l[0] == "marker" && l[1] == name) return true;
        return false;
    }

    std::string marker(const std::string& name) const {
        for (const auto& l : record)
            if (l[0] == "marker" && l[1] == name) return l[2];
        return "(none)";
    }

    // Probe log lines of a kind, with their time relative to the job's start.
    std::vector<std::pair<double, std::vector<std::string>>> probe_lines(
        const std::string& kind) const {
        std::vector<std::pair<double, std::vector<std::string>>> out;
        for (const auto& l : probe)
            if (l.size() >= 2 && l[1] == kind)
                out.push_back(
                    {atof(l[0].c_str()) - t0, std::vector<std::string>(l.begin() + 2, l.end())});
        return out;
    }

    // Times at which a velor_status field took each value, in order.
    std::vector<std::pair<double, int>> changes(const std::string& field) const {
        std::vector<std::pair<double, int>> out;
        for (const auto& p : probe_lines("status"))
            if (p.second.size() >= 2 && p.second[0] == field)
                out.push_back({p.first, atoi(p.second[1].c_str())});
        return out;
    }

    // First time after `after` that the field became value (-1 when it never did).
    double became(const std::string& field, int value, double after = -1e9) const {
        for (const auto& c : changes(field))
            if (c.second == value && c.first > after) return c.first;
        return -1;
    }

    std::string stderr_txt() const { return read_text(slot + "/stderr.txt"); }
};

// ThreadSanitizer holds a process that exits with threads still running for a real second,
// ten client seconds at our usual scale; the exit times measured here must not include it.
void no_tsan_exit_pause() {
    const char* old = getenv("TSAN_OPTIONS");
    std::string opts = old && *old ? std::string(old) + ":" : "";
    setenv("TSAN_OPTIONS", (opts + "atexit_sleep_ms=0").c_str(), 1);
}

class ClientSim : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvane_csim_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_TRUE(exists(kSim)) << "build the whole tree first: " << kSim;
        ASSERT_TRUE(exists(kProbe)) << "build the whole tree first: " << kProbe;
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        } else {
            fprintf(stderr, "slot left for inspection: %s\n", dir_.c_str());
        }
    }

    // Starts the simulator on a slot of its own; returns its pid.
    pid_t start(const std::string& slot_name, const std::vector<std::string>& sim_args,
                const std::vector<std::string>& probe_args, double scale) {
        std::string slot = dir_ + "/" + slot_name;
        std::vector<std::string> args = {
            kSim,        "--slot", slot, "--format", "record", "--output", slot + "/record.txt",
            "--timeout", "300"};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        args.push_back("--");
        args.push_back(kProbe);
        args.insert(args.end(), probe_args.begin(), probe_args.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        char scale_text[32];
        snprintf(scale_text, sizeof(scale_text), "%g", scale);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("KELVANE_TIME_SCALE", scale_text, 1);
            unsetenv("KELVANE_TIME_ORIGIN");
            no_tsan_exit_pause();
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    // Waits for a process of ours, killing it after limit real seconds; exit code or -signal.
    static int wait_for(pid_t pid, double limit) {
        double end = real_now() + limit;
        int status = 0;
        while (true) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0) return -1000;
            if (real_now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "process " << pid << " still running after " << limit << " s";
                break;
            }
            usleep(10000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    SimRun run(const std::vector<std::string>& sim_args, const std::vector<std::string>& probe_args,
               double scale = 10, const std::string& slot_name = "slot") {
        SimRun r;
        r.slot = dir_ + "/" + slot_name;
        pid_t pid = start(slot_name, sim_args, probe_args, scale);
        r.sim_status = wait_for(pid, 120);
        r.load();
        return r;
    }

    std::string dir_;
};

// ---- liveness ----

TEST_F(ClientSim, HeartbeatsKeepTheJobAlive) {
    SimRun r = run({"--client-pid", "0"}, {"watch=40", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    EXPECT_EQ("status 0", r.exit_line());
    EXPECT_EQ("0\n", r.marker("velor_finish_called"));
    EXPECT_EQ(-1, r.became("no_heartbeat", 1));
    // One a second (fewer when the channel is still full or a loaded machine holds the client
    // back), and on past the 30 seconds after which a missing one would have been noticed.
    std::vector<Msg> beats = r.sent("heartbeat");
    ASSERT_FALSE(beats.empty());
    EXPECT_GT(beats.back().t - beats.front().t, 30);
    EXPECT_EQ(0u, count_of(r.stderr_txt(), "No heartbeat"));
}

TEST_F(ClientSim, MissingHeartbeatsAreNoticedAfter30Seconds) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        bool from_init;  // no heartbeat ever: the 30 s count from initialisation
    };
    const Case cases[] = {
        {"heartbeats stop at 5 s", {"--client-pid", "0", "--timeline", "5:stop_heartbeat"}, false},
        {"no heartbeat ever", {"--client-pid", "0", "--no-heartbeat"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRun r = run(c.sim_args, {"until=no_heartbeat,60", "sleep=2.5", "finish=0"}, 10,
                       "slot" + std::to_string(n++));
        EXPECT_EQ(0, r.sim_status);
        double start;
        if (c.from_init) {
            ASSERT_FALSE(r.probe_lines("init").empty());
            start = r.probe_lines("init")[0].first;
            EXPECT_TRUE(r.sent("heartbeat").empty());
        } else {
            ASSERT_FALSE(r.sent("heartbeat").empty());
            start = r.sent("heartbeat").back().t;
            EXPECT_NEAR(4, start, 0.5);
        }
        double seen = r.became("no_heartbeat", 1);
        ASSERT_GT(seen, 0);
        // The job counts the 30 seconds in timer ticks, which fall behind the clock on a
        // loaded machine (by a tenth under a sanitizer with every core busy).
        EXPECT_GE(seen - start, 29.5);
        EXPECT_LE(seen - start, 36);
        // The job keeps running: the lines repeat every second until it ends.
        std::string err = r.stderr_txt();
        EXPECT_GE(count_of(err, " No heartbeat from client for 30 sec - exiting\n"), 2u) << err;
        EXPECT_GE(count_of(err, " timer handler: client dead, exiting\n"), 2u) << err;
        EXPECT_EQ("0\n", r.marker("velor_finish_called"));
    }
}

TEST_F(ClientSim, VanishedClientIsNoticedByItsProcessId) {
    // The job outlives the simulator; as subreaper we can still wait for it.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    pid_t sim = start("slot", {"--timeline", "3:vanish"},
                      {"until=no_heartbeat,40", "sleep=1", "finish=0"}, 10);
    EXPECT_EQ(0, wait_for(sim, 60));
    SimRun r;
    r.slot = dir_ + "/slot";
    r.load();
    ASSERT_GT(r.job_pid, 0);
    EXPECT_EQ("vanished", r.exit_line());
    EXPECT_EQ(0, wait_for(r.job_pid, 60));
    r.load();
    double vanished = r.exit_time();
    double seen = r.became("no_heartbeat", 1);
    ASSERT_GT(seen, 0);
    // The process is probed every 100 timer ticks (10 seconds, more on a loaded machine).
    EXPECT_GE(seen, vanished);
    EXPECT_LE(seen - vanished, 13);
    std::string err = r.stderr_txt();
    EXPECT_NE(std::string::npos, err.find(" VELOR client no longer exists - exiting\n")) << err;
    EXPECT_NE(std::string::npos, err.find(" timer handler: client dead, exiting\n")) << err;
    EXPECT_EQ("0\n", read_text(r.slot + "/velor_finish_called"));
}

// ---- control messages ----

TEST_F(ClientSim, ControlMessagesOnlySetStatusWithTheDriversOptions) {
    SimRun r = run({"--timeline",
                    "2:suspend,4:resume,6:suspend+resume,8:reread,10:network_available,12:quit,"
                    "14:abort,15:suspend"},
                   {"request_network", "watch=17", "finish=0"}, 5);
    EXPECT_EQ(0, r.sim_status);
    // Each arrives within a tick or so of being sent; the job goes on running.
    auto within = [](double t, double sent) { return t >= sent && t <= sent + 1.2; };
    EXPECT_PRED2(within, r.became("suspended", 1), 2);
    EXPECT_PRED2(within, r.became("suspended", 0, 2.5), 4);
    EXPECT_PRED2(within, r.became("reread_app_info", 1), 8);
    EXPECT_PRED2(within, r.became("network_unavailable", 0), 10);
    EXPECT_PRED2(within, r.became("quit_request", 1), 12);
    EXPECT_PRED2(within, r.became("abort_request", 1), 14);
    // A message with both suspend and resume leaves the job resumed: between 6 and 15 the
    // last value is 0.
    int value_at_14 = -1;
    for (const auto& c : r.changes("suspended"))
        if (c.first < 14.5) value_at_14 = c.second;
    EXPECT_EQ(0, value_at_14);
    // Quit and abort stay set; the later suspend still arrives.
    EXPECT_EQ(1, r.changes("quit_request").back().second);
    EXPECT_EQ(1, r.changes("abort_request").back().second);
    EXPECT_EQ(1, r.changes("suspended").back().second);
    EXPECT_EQ("status 0", r.exit_line());
    EXPECT_EQ("0\n", r.marker("velor_finish_called"));
    EXPECT_EQ(8u, r.sent("control_request").size());
}

TEST_F(ClientSim, HeartbeatContentsReachStatus) {
    SimRun r =
        run({"--timeline", "2:wss=1000000,2:max_wss=2000000,3:suspend_network,6:resume_network"},
            {"watch=9", "finish=0"}, 5);
    EXPECT_EQ(0, r.sim_status);
    auto within = [](double t, double sent) { return t >= sent && t <= sent + 1.3; };
    bool wss_seen = false;
    for (const auto& p : r.probe_lines("status")) {
        if (p.second[0] == "wss" && p.second[1] == "1e+06") {
            wss_seen = true;
            EXPECT_PRED2(within, p.first, 2);
        }
    }
    EXPECT_TRUE(wss_seen);
    EXPECT_PRED2(within, r.became("network_suspended", 1), 3);
    auto net = r.changes("network_suspended");
    ASSERT_EQ(3u, net.size());
    EXPECT_PRED2(within, net[2].first, 6);
    EXPECT_EQ(0, net[2].second);
}

TEST_F(ClientSim, RereadAndNetworkMessagesSetStatusWhetherOrNotTheRuntimeActs) {
    int n = 0;
    for (bool act : {false, true}) {
        SCOPED_TRACE(act ? "acting runtime" : "driver's options");
        std::vector<std::string> steps = {"request_network", "watch=9", "finish=0"};
        if (act) steps.insert(steps.begin(), "--act");
        SimRun r =
            run({"--timeline", "2:reread,4:network_available,5:suspend_network,7:resume_network"},
                steps, 5, "slot" + std::to_string(n++));
        EXPECT_EQ(0, r.sim_status);
        auto within = [](double t, double sent) { return t >= sent && t <= sent + 1.8; };
        EXPECT_PRED2(within, r.became("reread_app_info", 1), 2);
        EXPECT_PRED2(within, r.became("network_unavailable", 0), 4);
        EXPECT_PRED2(within, r.became("network_suspended", 1), 5);
        EXPECT_PRED2(within, r.became("network_suspended", 0, 5), 7);
        // None of them ends or blocks the job.
        EXPECT_EQ("0\n", r.marker("velor_finish_called"));
        EXPECT_FALSE(r.probe_lines("finishing").empty());
    }
}

TEST_F(ClientSim, RuntimeActsOnControlMessagesWhenAsked) {
    struct Case {
        const char* name;
        const char* timeline;
        std::vector<std::string> steps;
        int status;
        double exit_after;  // client seconds when the job should be gone
    };
    const Case cases[] = {
        {"quit ends with 0", "8:quit", {"watch=20", "finish=5"}, 0, 8},
        {"abort ends with 194", "3:abort", {"watch=20", "finish=5"}, 194, 3},
        {"quit in a critical section waits for its end",
         "2:quit",
         {"begin_cs", "until=quit_request,10", "sleep=2", "end_cs", "watch=10", "finish=5"},
         0,
         4},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = {"--act"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        SimRun r = run({"--timeline", c.timeline}, steps, 5, "slot" + std::to_string(n++));
        EXPECT_EQ(c.status, r.sim_status);
        EXPECT_EQ("status " + std::to_string(c.status), r.exit_line());
        EXPECT_GE(r.exit_time(), c.exit_after);
        EXPECT_LE(r.exit_time(), c.exit_after + 1.5);
        EXPECT_FALSE(r.has_marker("velor_finish_called"));
        EXPECT_TRUE(r.probe_lines("finishing").empty());
    }
}

TEST_F(ClientSim, SuspendBlocksTheJobWhenTheRuntimeActs) {
    SimRun r = run({"--timeline", "2:suspend,5:resume"}, {"--act", "watch=8", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    // The worker is held in its timer while suspended. Its timer ticks every 0.1 real seconds,
    // a whole client second at this scale, so it may run on for about that long after the
    // runtime took the suspension (which a loaded machine can delay past the message's time).
    double suspended = r.became("suspended", 1);
    double resumed = r.became("suspended", 0, suspended);
    if (suspended < 0) {
        // A loaded machine can hold the worker before it looked at the flag again; then the
        // suspension shows only as its silence around the resume: the last line before the
        // resume was sent and the first after it.
        double resume_sent = -1;
        for (const Msg& m : r.sent("control_request"))
            if (m.text.find("<resume/>") != std::string::npos) resume_sent = m.t;
        ASSERT_GT(resume_sent, 0);
        for (const auto& p : r.probe_lines("alive")) {
            if (p.first < resume_sent) suspended = p.first;
            if (p.first > resume_sent && resumed < 0) resumed = p.first;
        }
    }
    ASSERT_GT(suspended, 0);
    ASSERT_GT(resumed, suspended);
    int during = 0, after = 0;
    for (const auto& p : r.probe_lines("alive")) {
        if (p.first > suspended + 1.4 && p.first < resumed) during++;
        if (p.first > 5) after++;
    }
    EXPECT_EQ(0, during);
    EXPECT_GT(after, 0);
    EXPECT_EQ("0\n", r.marker("velor_finish_called"));
}

// ---- status reports ----

TEST_F(ClientSim, StatusReportsArriveWithTheExactTextAndAFullChannelDrops) {
    SimRun r = run({"--timeline", "0:hold=app_status,2:release=app_status"},
                   {"status=1.5,1.25,0.5", "status=2,2,0.6", "sleep=3",
                    "detailed=10,5,0.25,4321,1000,2000", "sleep=1", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    auto reports = r.probe_lines("report");
    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ("0", reports[0].second[0]);
    EXPECT_EQ("-103", reports[1].second[0]);  // the first one was still waiting
    EXPECT_EQ("0", reports[2].second[0]);
    auto msgs = r.recv("app_status");
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(
        "<current_cpu_time>1.500000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.250000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n",
        msgs[0].text);
    EXPECT_GE(msgs[0].t, 2);
    EXPECT_EQ(
        "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n"
        "<other_pid>4321</other_pid>\n"
        "<bytes_sent>1000.000000</bytes_sent>\n"
        "<bytes_received>2000.000000</bytes_received>\n",
        msgs[1].text);
}

TEST_F(ClientSim, TimerSendsItsOwnReportsOnTheFractionScale) {
    SimRun r = run({"--init", "fraction_done_start=0.2", "--init", "fraction_done_end=0.6"},
                   {"--send-status", "fraction=0.5", "sleep=4", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    auto msgs = r.recv("app_status");
    ASSERT_GE(msgs.size(), 4u);
    for (const auto& m : msgs) {
        EXPECT_EQ(0u, m.text.find("<current_cpu_time>")) << m.text;
        EXPECT_NE(std::string::npos, m.text.find("</current_cpu_time>\n<checkpoint_cpu_time>"));
    }
    // 0.2 + 0.5 * (0.6 - 0.2); velor_finish sets the fraction to 1 for the last report, which
    // the timer may drop when our previous report is still waiting.
    const std::string running = "<fraction_done>4.000000e-01</fraction_done>\n";
    const std::string finished = "<fraction_done>6.000000e-01</fraction_done>\n";
    for (size_t i = 0; i + 1 < msgs.size(); i++)
        EXPECT_NE(std::string::npos, msgs[i].text.find(running)) << msgs[i].text;
    EXPECT_TRUE(msgs.back().text.find(running) != std::string::npos ||
                msgs.back().text.find(finished) != std::string::npos)
        << msgs.back().text;
}

// ---- trickles, uploads, graphics ----

TEST_F(ClientSim, TricklesUploadsAndGraphicsAddressesArriveInOrder) {
    // The timer's seconds start with its thread, so a whole-second sleep after the start ends
    // right on a second's edge; half a second keeps the next steps inside one second.
    SimRun r =
        run({"--timeline", "1:trickle_down=news"},
            {"trickle=first,one", "sleep=2.5", "trickle=second,two", "trickle=third,three",
             "file=out.dat,data", "upload=out.dat", "wait_upload=out.dat,10", "upload=missing.dat",
             "wait_upload=missing.dat,10", "web=http://127.0.0.1:8080/", "rdp=127.0.0.1:5900",
             "sleep=3", "trickle_down=1", "finish=0"},
            2);
    EXPECT_EQ(0, r.sim_status);
    auto notices = r.recv("trickle_up");
    ASSERT_EQ(3u, notices.size());
    EXPECT_EQ("<have_new_trickle_up/>\n", notices[0].text);
    // A trickle-up and an upload in one second: one notice, trickle first.
    EXPECT_EQ("<have_new_trickle_up/>\n<have_new_upload_file/>\n", notices[1].text);
    EXPECT_EQ("<have_new_upload_file/>\n", notices[2].text);
    auto trickles = r.lines("trickle");
    ASSERT_EQ(2u, trickles.size());
    EXPECT_EQ("<variety>first</variety>\none", trickles[0][2]);
    // Two trickle-ups in one second: only the second is delivered.
    EXPECT_EQ("<variety>third</variety>\nthree", trickles[1][2]);
    auto uploads = r.lines("upload");
    ASSERT_EQ(2u, uploads.size());
    EXPECT_EQ("out.dat", uploads[0][2]);
    EXPECT_EQ("0", uploads[0][3]);
    EXPECT_EQ("missing.dat", uploads[1][2]);
    EXPECT_EQ("-163", uploads[1][3]);
    auto statuses = r.probe_lines("upload_status");
    ASSERT_EQ(2u, statuses.size());
    EXPECT_EQ((std::vector<std::string>{"out.dat", "0"}), statuses[0].second);
    EXPECT_EQ((std::vector<std::string>{"missing.dat", "-163"}), statuses[1].second);
    EXPECT_GE(r.sent("trickle_down").size(), 3u);  // the news and two status notices

    auto graphics = r.recv("graphics_reply");
    ASSERT_EQ(2u, graphics.size());
    EXPECT_EQ("<web_graphics_url>http://127.0.0.1:8080/</web_graphics_url>", graphics[0].text);
    EXPECT_EQ("<remote_desktop_addr>127.0.0.1:5900</remote_desktop_addr>", graphics[1].text);
    // One channel, one message: the second address waits for the next second.
    EXPECT_GE(graphics[1].t - graphics[0].t, 0.8);

    auto downs = r.probe_lines("trickle_down");
    ASSERT_EQ(1u, downs.size());
    EXPECT_EQ("trickle_down_news", downs[0].second[0]);
}

TEST_F(ClientSim, NoticesWaitWhileTheClientLeavesItsChannelsFull) {
    // The first trickle-up notice and the web address fill the held channels; the upload notice
    // and the remote desktop address must wait and go out once the client empties them.
    SimRun r = run({"--timeline",
                    "0:hold=trickle_up,0:hold=graphics_reply,8:release=trickle_up,"
                    "8:release=graphics_reply"},
                   {"trickle=first,one", "web=http://127.0.0.1:8080/", "sleep=3",
                    "file=out.dat,data", "upload=out.dat", "rdp=127.0.0.1:5900", "sleep=4",
                    "wait_upload=out.dat,10", "sleep=2", "finish=0"},
                   5);
    EXPECT_EQ(0, r.sim_status);
    auto notices = r.recv("trickle_up");
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ("<have_new_trickle_up/>\n", notices[0].text);
    EXPECT_EQ("<have_new_upload_file/>\n", notices[1].text);
    EXPECT_GE(notices[0].t, 8);
    EXPECT_GE(notices[1].t, notices[0].t);
    // Sent once the channel is free, not held until the job ends (a loaded machine may take a
    // while for it, so the job's finish is the bound rather than a time).
    auto finishing = r.probe_lines("finishing");
    ASSERT_EQ(1u, finishing.size());
    EXPECT_LT(notices[1].t, finishing[0].first);
    auto trickles = r.lines("trickle");
    ASSERT_EQ(1u, trickles.size());
    EXPECT_EQ("<variety>first</variety>\none", trickles[0][2]);
    auto statuses = r.probe_lines("upload_status");
    ASSERT_EQ(1u, statuses.size());
    EXPECT_EQ((std::vector<std::string>{"out.dat", "0"}), statuses[0].second);

    auto graphics = r.recv("graphics_reply");
    ASSERT_EQ(2u, graphics.size());
    EXPECT_EQ("<web_graphics_url>http://127.0.0.1:8080/</web_graphics_url>", graphics[0].text);
    EXPECT_EQ("<remote_desktop_addr>127.0.0.1:5900</remote_desktop_addr>", graphics[1].text);
    EXPECT_GE(graphics[0].t, 8);
    EXPECT_GE(graphics[1].t, graphics[0].t);
    EXPECT_LT(graphics[1].t, finishing[0].first);
}

TEST_F(ClientSim, UploadStatusGivenByTheClient) {
    SimRun r = run({"--upload-status", "-127"},
                   {"upload_status=result.zip", "file=result.zip,x", "upload=result.zip",
                    "wait_upload=result.zip,10", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    auto statuses = r.probe_lines("upload_status");
    ASSERT_EQ(2u, statuses.size());
    EXPECT_EQ("-161", statuses[0].second[1]);
    EXPECT_EQ("-127", statuses[1].second[1]);
    EXPECT_EQ("<status>-127</status>\n", read_text(r.slot + "/velor_ufs_result.zip"));
    EXPECT_FALSE(exists(r.slot + "/velor_ufr_result.zip"));
}

// ---- endings ----

TEST_F(ClientSim, MarkerFilesAndExitStatuses) {
    struct Case {
        const char* name;
        std::string step;
        int status;
        const char* finish_marker;     // null: absent
        const char* temporary_marker;  // null: absent
    };
    const Case cases[] = {
        {"finish 0", "finish=0", 0, "0\n", nullptr},
        {"finish with a notice", "finish_msg=3,notice,Out of disk", 3, "3\nOut of disk\nnotice\n",
         nullptr},
        {"finish with a plain message", "finish_msg=4,plain,Bad input", 4, "4\nBad input\n\n",
         nullptr},
        {"temporary exit", "temp_exit=86400", 0, nullptr, "86400\n"},
        {"temporary exit with a notice", "temp_exit=600,notice,Waiting for VM", 0, nullptr,
         "600\nWaiting for VM\nnotice\n"},
        {"crash", "segv", 193, nullptr, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A slower clock than elsewhere: the exit's timing is measured, and a sanitizer's
        // exit-time checks take real time.
        SimRun r = run({}, {"sleep=1", c.step}, 4, "slot" + std::to_string(n++));
        EXPECT_EQ(c.status, r.sim_status);
        EXPECT_EQ("status " + std::to_string(c.status), r.exit_line());
        if (c.finish_marker) {
            EXPECT_EQ(c.finish_marker, r.marker("velor_finish_called"));
            // velor_finish waits 2 seconds before it leaves.
            ASSERT_FALSE(r.probe_lines("finishing").empty());
            double d = r.exit_time() - r.probe_lines("finishing")[0].first;
            EXPECT_GE(d, 1.9);
            EXPECT_LE(d, 4);
        } else {
            EXPECT_FALSE(r.has_marker("velor_finish_called"));
        }
        if (c.temporary_marker) {
            EXPECT_EQ(c.temporary_marker, r.marker("velor_temporary_exit"));
        } else {
            EXPECT_FALSE(r.has_marker("velor_temporary_exit"));
        }
        if (c.status == 193) {
            std::string err = r.stderr_txt();
            EXPECT_NE(std::string::npos, err.find("SIGSEGV: segmentation violation\nStack trace ("))
                << err;
            EXPECT_NE(std::string::npos, err.find("\nExiting...\n")) << err;
        }
        // The lock is released at every normal end.
        if (c.status != 193) {
            EXPECT_FALSE(exists(r.slot + "/velor_lockfile"));
        }
    }
}

TEST_F(ClientSim, SecondJobInTheSlotWaitsForTheLockThenExitsTemporarily) {
    pid_t sim = start("slot", {}, {"watch=45", "finish=0"}, 10);
    std::string slot = dir_ + "/slot";
    // Wait until the first job holds the lock.
    for (int i = 0; i < 500 && read_text(slot + "/probe.log").find("\tinit\t") == std::string::npos;
         i++)
        usleep(10000);
    ASSERT_NE(std::string::npos, read_text(slot + "/probe.log").find("\tinit\t"));
    double started = real_now();
    fflush(nullptr);
    pid_t second = fork();
    if (second == 0) {
        if (chdir(slot.c_str()) != 0) _exit(126);
        setenv("KELVANE_TIME_SCALE", "10", 1);
        no_tsan_exit_pause();
        execl(kProbe.c_str(), kProbe.c_str(), "--no-diag", "finish=5", static_cast<char*>(nullptr));
        _exit(127);
    }
    EXPECT_EQ(0, wait_for(second, 30));
    // Measured from before the second job started, so never less than its wait; how much more
    // tells only how busy the machine is. One wait, not several, is what the log shows.
    double waited = (real_now() - started) * 10;
    EXPECT_GE(waited, 34);
    EXPECT_EQ("600\nWaiting to acquire lock\n", read_text(slot + "/velor_temporary_exit"));
    // Its messages share the slot's stderr.txt; its process id tells them apart.
    std::string err = read_text(slot + "/stderr.txt");
    std::string who = " (" + std::to_string(second) + "): ";
    EXPECT_EQ(1u, count_of(err, who + "Can't acquire lockfile (-154) - waiting 35s\n")) << err;
    EXPECT_EQ(1u, count_of(err, who + "Can't acquire lockfile (-154) - exiting\n")) << err;
    // The first job is unaffected.
    EXPECT_EQ(0, wait_for(sim, 60));
    SimRun r;
    r.slot = slot;
    r.load();
    EXPECT_EQ("0\n", r.marker("velor_finish_called"));
}

// ---- set-up ----

TEST_F(ClientSim, StandaloneSystemVAndMappedFileModes) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        const char* shm;  // first field of the record's shm line
        bool standalone;
        const char* message;  // expected in stderr.txt, or null
    };
    const Case cases[] = {
        {"standalone",
         {"--no-init-data"},
         "none",
         true,
         " Can't open init data file - running in standalone mode\n"},
        {"System V", {}, "sysv", false, nullptr},
        {"mapped file", {"--shm", "mmap"}, "mmap", false, nullptr},
        {"mapped-file key without the file",
         {"--init", "shm_key=-1"},
         "sysv",
         true,
         " Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimRun r = run(c.sim_args, {"status=1,1,0.1", "web=http://x/", "sleep=2", "finish=0"}, 10,
                       "slot" + std::to_string(n++));
        EXPECT_EQ(0, r.sim_status);
        ASSERT_FALSE(r.lines("shm").empty());
        EXPECT_EQ(c.shm, r.lines("shm")[0][1]);
        auto init = r.probe_lines("init");
        ASSERT_EQ(1u, init.size());
        EXPECT_EQ((std::vector<std::string>{"0", c.standalone ? "1" : "0"}), init[0].second);
        EXPECT_EQ(c.standalone ? 0u : 1u, r.recv("app_status").size());
        EXPECT_EQ(c.standalone ? 0u : 1u, r.recv("graphics_reply").size());
        EXPECT_EQ("0\n", r.marker("velor_finish_called"));
        EXPECT_FALSE(exists(r.slot + "/velor_lockfile"));
        EXPECT_FALSE(exists(r.slot + "/velor_mmap_file"));  // the client removed it
        if (r.lines("shm")[0][1] == "sysv") {
            ASSERT_GE(r.lines("shm")[0].size(), 3u);
            int key = atoi(r.lines("shm")[0][2].c_str());
            EXPECT_EQ(-1, shmget(key, 0, 0)) << "segment " << key << " left behind";
        }
        if (c.message) {
            EXPECT_NE(std::string::npos, r.stderr_txt().find(c.message)) << r.stderr_txt();
        }
    }
}

TEST_F(ClientSim, InitDataSettingsReachTheJob) {
    SimRun r = run({"--result-name", "result_17_0", "--user-name", "A&B", "--team-name", "T<1>",
                    "--ncpus", "2", "--checkpoint-period", "60", "--project-prefs",
                    "<color>blue</color>", "--pref", "cpu_usage_limit=50"},
                   {"init_data", "finish=0"});
    EXPECT_EQ(0, r.sim_status);
    std::map<std::string, std::string> got;
    for (const auto& p : r.probe_lines("init_data"))
        got[p.second[0]] = p.second.size() > 1 ? p.second[1] : "";
    EXPECT_EQ("result_17_0", got["result_name"]);
    EXPECT_EQ("A&B", got["user_name"]);
    EXPECT_EQ("T<1>", got["team_name"]);
    EXPECT_EQ("2", got["ncpus"]);
    EXPECT_EQ("60", got["checkpoint_period"]);
    EXPECT_EQ("50", got["cpu_usage_limit"]);
    // The rest of the opening tag's line (here empty) is kept as the first line.
    EXPECT_EQ("<project_preferences>\n\n<color>blue</color>\n</project_preferences>\n",
              got["project_preferences"]);
    ASSERT_FALSE(r.lines("shm").empty());
    EXPECT_EQ(r.lines("shm")[0][2], got["shm_key"]);
    ASSERT_FALSE(r.lines("client_pid").empty());
    EXPECT_EQ(r.lines("client_pid")[0][1], got["client_pid"]);
}

}  // namespace

// ---- the simulator's own behaviour ----

class ClientSimTool : public ClientSim {
  protected:
    // Runs the simulator with a shell command as the job; returns its exit code.
    int sim(const std::vector<std::string>& args, const std::string& out_file = "") {
        std::vector<std::string> all = {kSim,
                                        "--slot",
                                        dir_ + "/slot",
                                        "--timeout",
                                        "60",
                                        "--output",
                                        out_file.empty() ? dir_ + "/out.txt" : out_file};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            setenv("KELVANE_TIME_SCALE", "10", 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return wait_for(pid, 60);
    }
};

TEST_F(ClientSimTool, ExitStatusTellsWhatHappened) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"job's status", {"--", "sh", "-c", "exit 3"}, 3},
        {"killed by a signal", {"--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"timeout", {"--timeout", "2", "--", "sh", "-c", "sleep 100"}, 124},
        {"kill action", {"--at", "1:kill", "--", "sh", "-c", "sleep 100"}, 128 + SIGKILL},
        {"program missing", {"--", "/nonexistent/program"}, 127},
        {"unknown action", {"--timeline", "1:dance", "--", "true"}, 2},
        {"time missing", {"--timeline", "suspend", "--", "true"}, 2},
        {"bad channel", {"--at", "1:hold=heartbeat", "--", "true"}, 2},
        {"unknown option", {"--colour", "--", "true"}, 2},
        {"no program", {"--slot", "x"}, 2},
        {"tag that is not a name", {"--init", "a b=1", "--", "true"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, sim(c.args));
    }
}

TEST_F(ClientSimTool, ReadableSummaryAndTheSlotAfterwards) {
    std::string out = dir_ + "/summary.txt";
    std::string slot = dir_ + "/slot";
    mkdir(slot.c_str(), 0755);
    // A marker left by an earlier run must not be taken for this run's.
    std::ofstream(slot + "/velor_temporary_exit") << "600\n";
    EXPECT_EQ(0, sim({"--shm", "mmap", "--", "sh", "-c",
                      "test -f velor_mmap_file && grep -q '<shm_key>-1</shm_key>' init_data.xml"
                      " && printf '5\\nAll done\\n\\n' > velor_finish_called && echo log >&2"},
                     out));
    std::string s = read_text(out);
    EXPECT_NE(std::string::npos, s.find("  end:              exit status 0\n")) << s;
    EXPECT_NE(std::string::npos,
              s.find("  marker velor_finish_called:\n      | 5\n      | All done\n"))
        << s;
    EXPECT_EQ(std::string::npos, s.find("velor_temporary_exit")) << s;
    EXPECT_NE(std::string::npos, s.find("  shared memory:    mapped file velor_mmap_file\n")) << s;
    EXPECT_FALSE(exists(slot + "/velor_mmap_file"));
    EXPECT_EQ("log\n", read_text(slot + "/stderr.txt"));
}
