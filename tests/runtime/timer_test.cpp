// The timer thread, control messages, client liveness and checkpoint timing,
// exercised against a real job process with the test playing the client on a
// mapped segment. The job's clock runs scaled so minutes pass in seconds.
#include "runtime/timer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/support/in_process_slot.h"
#include "runtime/support/job_process.h"

using jobproc::real_now;

// Sends a heartbeat message whenever the channel is empty.
class Heartbeat {
  public:
    explicit Heartbeat(SHARED_MEM* shm) : shm_(shm), thread_([this] { run(); }) {}
    ~Heartbeat() {
        stop_ = true;
        thread_.join();
    }
    void set_text(const std::string& t) {
        std::lock_guard<std::mutex> lk(mutex_);
        text_ = t;
    }

  private:
    void run() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lk(mutex_);
                send_msg(&shm_->heartbeat, text_.c_str());
            }
            usleep(5000);
        }
    }
    SHARED_MEM* shm_;
    std::mutex mutex_;
    std::string text_ = "<heartbeat/>";
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A message the client sends and what the job's status then shows.
struct MsgStep {
    const char* msg;
    const char* expect;
};

class Job : public ::testing::Test {
  protected:
    // Starts the job with init_data.xml holding elements and initialises it.
    void start(double scale, const std::string& elements, const std::string& mode,
               std::string* spawned = nullptr) {
        slot.write_init_data("<shm_key>-1</shm_key>\n" + elements);
        ASSERT_TRUE(slot.map_segment());
        ASSERT_TRUE(
            job.start(jobproc::program("runtime_job"), slot.dir, jobproc::scaled_env(scale)));
        if (spawned) *spawned = job.ask("spawn");
        ASSERT_EQ(job.ask("init " + mode), "init 0");
    }
    // Posts a control message once the job has taken the previous one.
    void control(const std::string& msg) {
        double end = real_now() + 5;
        while (channel_full(&slot.shm->control_request) && real_now() < end) usleep(1000);
        ASSERT_TRUE(send_msg(&slot.shm->control_request, msg.c_str())) << msg;
    }
    // Asks cmd until the answer begins with want; returns the last answer.
    std::string ask_until(const std::string& cmd, const std::string& want, double timeout = 5) {
        double end = real_now() + timeout;
        std::string r;
        do {
            r = job.ask(cmd);
            if (r.compare(0, want.size(), want) == 0) break;
            usleep(2000);
        } while (real_now() < end);
        return r;
    }
    // Asks for the status until it contains want; returns the last answer.
    std::string wait_status(const std::string& want, double timeout = 5) {
        double end = real_now() + timeout;
        std::string s;
        do {
            s = job.ask("status");
            if (s.find(want) != std::string::npos) return s;
            usleep(2000);
        } while (real_now() < end);
        return s;
    }
    static double running(const std::string& answer) {
        size_t p = answer.find(" r=");
        return p == std::string::npos ? -1 : atof(answer.c_str() + p + 3);
    }
    std::string stderr_text() { return jobproc::read_file(slot.path("stderr.txt")); }
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
    // Running time (the runtime's own tick count, which a loaded machine
    // slows against the scaled clock) at which the job saw its status
    // contain want; -1 when it never did.
    double watch_for(const std::string& want, double secs) {
        EXPECT_TRUE(job.send("watch " + std::to_string(secs)));
        double seen = -1;
        std::string line;
        while (job.read_line(line, 30) && line != "end") {
            if (seen < 0 && line.find(want) != std::string::npos) seen = running(line);
        }
        return seen;
    }

    void TearDown() override {
        job.wait_exit(0);
        EXPECT_EQ(stderr_text().find("Sanitizer"), std::string::npos) << stderr_text();
    }

    jobproc::Slot slot;
    jobproc::Child job;
};

TEST_F(Job, DriverOptionsOnlySetTheStatusFlags) {
    start(10, "", "driver");
    Heartbeat hb(slot.shm);
    const MsgStep steps[] = {
        {"<suspend/>", "suspended=1"},
        {"<resume/>", "suspended=0"},
        {"<suspend/>", "suspended=1"},
        {"<suspend/><resume/>", "suspended=0"},
        {"<reread_app_info/>", "reread=1"},
        {"<abort/>", "abort=1"},
        {"<quit/>", "quit=1"},
        {"<resume/>", "quit=1 reread=1 abort=1"},  // quit and abort are never cleared
    };
    for (auto& s : steps) {
        control(s.msg);
        EXPECT_NE(wait_status(s.expect).find(s.expect), std::string::npos) << s.msg;
    }
    // The process itself kept running through all of it.
    EXPECT_EQ(job.ask("standalone"), "standalone 0");
}

TEST_F(Job, NetworkAvailableMessage) {
    start(10, "", "driver");
    Heartbeat hb(slot.shm);
    ASSERT_EQ(job.ask("network request"), "network 0");
    EXPECT_EQ(job.ask("network poll"), "network 1");
    control("<network_available/>");
    EXPECT_EQ(ask_until("network poll", "network 0"), "network 0");
}

TEST_F(Job, HeartbeatMessageFields) {
    start(10, "", "driver");
    Heartbeat hb(slot.shm);
    const MsgStep steps[] = {
        {"<heartbeat/><suspend_network/>", "network_suspended=1"},
        {"<heartbeat/>", "network_suspended=0"},
        {"<heartbeat/><suspend_network>1</suspend_network>", "network_suspended=1"},
        {"<heartbeat/><suspend_network>0</suspend_network>", "network_suspended=0"},
        {"<heartbeat/><suspend_network />", "network_suspended=1"},
        {"<heartbeat/><wss>1234.5</wss><max_wss>2e6</max_wss>", "wss=1234.5 max_wss=2e+06"},
        // Not a number, not finite: both left alone; network flag reset.
        {"<heartbeat/><wss>abc</wss><max_wss>inf</max_wss>",
         "wss=1234.5 max_wss=2e+06 network_suspended=0"},
    };
    for (auto& s : steps) {
        hb.set_text(s.msg);
        EXPECT_NE(wait_status(s.expect).find(s.expect), std::string::npos) << s.msg;
    }
}

TEST_F(Job, MissingHeartbeatIsDetectedAfterThirtySeconds) {
    start(20, "<client_pid>0</client_pid>\n", "driver");
    double seen = watch_for("no_heartbeat=1", 40);
    EXPECT_GE(seen, 29.9);
    EXPECT_LE(seen, 31.5);
    // The lines repeat once a second of the job's own ticks for as long as it runs: wait for the
    // third pair rather than for a time, in which a loaded machine may tick less.
    const std::string missing = " No heartbeat from client for 30 sec - exiting\n";
    const std::string dead = " timer handler: client dead, exiting\n";
    std::string err = stderr_text();
    for (double end = real_now() + 30; count(err, dead) < 3 && real_now() < end;) {
        usleep(10000);
        err = stderr_text();
    }
    size_t lines = count(err, missing);
    EXPECT_GE(count(err, dead), 3u) << err;
    // Never more often than once a second of ticks since the deadline (read after the log).
    double ran = atof(job.ask("running").c_str() + 8);
    EXPECT_LE(lines, ran - 30 + 1) << err;
    // Each pair in order; the second line of the last one may still be on its way.
    size_t pairs = count(err, dead);
    EXPECT_TRUE(lines == pairs || lines == pairs + 1) << err;
    EXPECT_EQ(job.ask("standalone"), "standalone 0");  // still running
}

TEST_F(Job, HeartbeatsKeepTheJobAlive) {
    start(20, "<client_pid>0</client_pid>\n", "driver");
    Heartbeat hb(slot.shm);
    EXPECT_LT(watch_for("no_heartbeat=1", 45), 0);
    EXPECT_EQ(count(stderr_text(), "client dead"), 0u);
}

TEST_F(Job, VanishedClientProcessIsDetectedWithinTenSeconds) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    start(10, "<client_pid>" + std::to_string(gone) + "</client_pid>\n", "driver");
    Heartbeat hb(slot.shm);
    double seen = watch_for("no_heartbeat=1", 14);
    EXPECT_GE(seen, 9.9);
    EXPECT_LE(seen, 10.5);
    EXPECT_GE(count(stderr_text(), " VELOR client no longer exists - exiting\n"), 1u);
}

TEST_F(Job, LiveClientProcessNeedsNoHeartbeat) {
    start(20, "<client_pid>" + std::to_string(getpid()) + "</client_pid>\n", "driver");
    EXPECT_LT(watch_for("no_heartbeat=1", 40), 0);
}

// State letter of a process in /proc, or 0 when it is gone.
static char proc_state(int pid) {
    std::string stat = jobproc::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
}

static bool wait_state(int pid, const std::string& states, double timeout = 5) {
    double end = real_now() + timeout;
    do {
        if (states.find(proc_state(pid)) != std::string::npos) return true;
        usleep(2000);
    } while (real_now() < end);
    return false;
}

TEST_F(Job, ActingRuntimeExitsOnQuitAndAbort) {
    // The job is busy in the allocator and stdio when the request comes, and
    // has output that nothing flushed yet.
    struct {
        const char* msg;
        int status;
    } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (auto& c : cases) {
        jobproc::Slot s;
        s.write_init_data("<shm_key>-1</shm_key>\n");
        ASSERT_TRUE(s.map_segment());
        jobproc::Child j;
        ASSERT_TRUE(j.start(jobproc::program("runtime_job"), s.dir, jobproc::scaled_env(10)));
        ASSERT_EQ(j.ask("init act"), "init 0");
        Heartbeat hb(s.shm);
        ASSERT_TRUE(j.send("print not yet flushed"));
        ASSERT_TRUE(j.send("churn 300"));
        usleep(100000);
        send_msg(&s.shm->control_request, c.msg);
        EXPECT_EQ(j.wait_exit(5), c.status) << c.msg;
        std::string line;
        EXPECT_TRUE(j.read_line(line, 1)) << c.msg;
        EXPECT_EQ(line, "not yet flushed") << c.msg;
        EXPECT_FALSE(jobproc::exists(s.path("velor_lockfile"))) << c.msg;
        EXPECT_FALSE(jobproc::exists(s.path("velor_finish_called"))) << c.msg;
        std::string err = jobproc::read_file(s.path("stderr.txt"));
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
}

TEST_F(Job, ActingRuntimeExitsWhenTheClientIsDead) {
    start(20, "<client_pid>0</client_pid>\n", "act");
    double t = real_now();
    EXPECT_EQ(job.wait_exit(10), 0);
    EXPECT_GE((real_now() - t) * 20, 29);
    EXPECT_FALSE(jobproc::exists(slot.path("velor_lockfile")));
    EXPECT_EQ(count(stderr_text(), " timer handler: client dead, exiting\n"), 1u);
}

TEST_F(Job, DeadClientInsideCriticalSectionEndsTheJobAtItsEnd) {
    start(20, "<client_pid>0</client_pid>\n", "act");
    ASSERT_EQ(job.ask("begin"), "begin 0");
    EXPECT_NE(wait_status("no_heartbeat=1", 10).find("no_heartbeat=1"), std::string::npos);
    ASSERT_TRUE(job.send("end"));
    EXPECT_EQ(job.wait_exit(5), 0);
}

TEST_F(Job, QuitWhileSuspendedEndsTheJobAndItsStoppedDescendants) {
    std::string spawned;
    start(10, "", "act_desc", &spawned);
    int child = atoi(spawned.c_str() + 6);
    ASSERT_GT(child, 0) << spawned;
    Heartbeat hb(slot.shm);
    control("<suspend/>");
    ASSERT_TRUE(wait_state(child, "T")) << proc_state(child);
    usleep(300000);  // the main thread is now held by the suspension
    control("<quit/>");
    EXPECT_EQ(job.wait_exit(5), 0);
    EXPECT_FALSE(jobproc::exists(slot.path("velor_lockfile")));
    EXPECT_TRUE(wait_state(child, std::string("Z") + '\0')) << proc_state(child);
    kill(child, SIGKILL);
}

TEST_F(Job, ActingRuntimeSetsTheOtherFlagsLikeTheDriverOptions) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    ASSERT_EQ(job.ask("network request"), "network 0");
    control("<reread_app_info/><network_available/>");
    EXPECT_EQ(ask_until("network poll", "network 0"), "network 0");
    EXPECT_NE(job.ask("status").find("reread=1"), std::string::npos);
    control("<suspend/><resume/>");  // both in one message: not held
    hb.set_text("<heartbeat/><suspend_network/>");
    EXPECT_NE(wait_status("network_suspended=1").find("suspended=0 quit=0"), std::string::npos);
}

TEST_F(Job, ActingRuntimeBlocksTheJobWhileSuspended) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    control("<suspend/>");
    while (channel_full(&slot.shm->control_request)) usleep(1000);
    usleep(300000);  // a few worker ticks: the main thread is now held
    ASSERT_TRUE(job.send("status"));
    std::string line;
    EXPECT_FALSE(job.read_line(line, 0.5));
    control("<resume/>");
    ASSERT_TRUE(job.read_line(line, 5));
    EXPECT_NE(line.find("suspended=0"), std::string::npos);
}

TEST_F(Job, QuitInsideCriticalSectionWaitsForItsEnd) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    ASSERT_EQ(job.ask("begin"), "begin 0");
    ASSERT_EQ(job.ask("begin"), "begin 0");
    control("<quit/>");
    EXPECT_NE(wait_status("quit=1").find("quit=1"), std::string::npos);
    EXPECT_EQ(job.ask("end"), "end 0");  // still one level deep
    ASSERT_TRUE(job.send("end"));
    EXPECT_EQ(job.wait_exit(5), 0);
}

// Asking again before the checkpoint completes must not nest the critical
// section: afterwards a quit has to end the job at once.
TEST_F(Job, RepeatedCheckpointQuestionLeavesNoCriticalSection) {
    start(50, "<checkpoint_period>2</checkpoint_period>\n", "act");
    Heartbeat hb(slot.shm);
    std::string r = ask_until("ttc", "ttc 1", 30);
    ASSERT_EQ(r.compare(0, 5, "ttc 1"), 0) << r;
    EXPECT_EQ(job.ask("ttc").compare(0, 5, "ttc 1"), 0);
    EXPECT_EQ(job.ask("ttc").compare(0, 5, "ttc 1"), 0);
    ASSERT_EQ(job.ask("completed"), "completed 0");
    control("<quit/>");
    EXPECT_EQ(job.wait_exit(10), 0);
}

// A suspend that holds the main thread while it owns the control mutex must
// not keep the timer thread from taking the resume.
TEST_F(Job, SuspendNeverHoldsTheMainThreadOnTheControlMutex) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    ASSERT_TRUE(job.send("sections 80"));
    double end = real_now() + 7.5;  // the loop runs for 8 real seconds (scale 10)
    int cycles = 0;
    while (real_now() < end) {
        control("<suspend/>");
        usleep(20000);
        control("<resume/>");
        usleep(5000);
        cycles++;
    }
    std::string line;
    ASSERT_TRUE(job.read_line(line, 20)) << "held for good after " << cycles << " suspends";
    EXPECT_EQ(line.compare(0, 9, "sections "), 0) << line;
}

// The timer thread's exit does not wait for a main thread blocked in fgets.
TEST_F(Job, QuitEndsAJobBlockedReadingStandardInput) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    ASSERT_TRUE(job.send("fgets"));
    usleep(200000);  // now inside fgets
    control("<quit/>");
    EXPECT_EQ(job.wait_exit(10), 0);
}

// A suspended job whose client dies ends even when the suspend holds the main
// thread inside stdio (here on the standard error lock).
TEST_F(Job, DeadClientEndsAJobSuspendedInsideStdio) {
    start(50, "", "act");
    ASSERT_TRUE(job.send("stderrlock 5000"));
    usleep(100000);
    control("<suspend/>");
    // No heartbeats: the client is dead 30 job seconds (0.6 s) after the start.
    EXPECT_EQ(job.wait_exit(20), 0);
}

// The same with the main thread held inside localtime_r, on the lock the C
// library keeps for the time zone, which a line of the timer thread must not
// need on its way to the exit.
TEST_F(Job, DeadClientEndsAJobSuspendedInsideLocaltime) {
    start(50, "", "act");
    ASSERT_TRUE(job.send("tzhold"));
    std::string line;
    ASSERT_TRUE(job.read_line(line, 5));
    ASSERT_EQ(line, "tzhold held");
    control("<suspend/>");
    // No heartbeats: the client is dead 30 job seconds (0.6 s) after the start.
    EXPECT_EQ(job.wait_exit(20), 0);
    EXPECT_GE(count(stderr_text(), " timer handler: client dead, exiting\n"), 1u) << stderr_text();
}

// The timer thread's lines tell the local time of day without asking the C
// library for it; a zone far from UTC shows whether the offset is applied.
TEST(TimerThreadLines, CarryTheLocalTimeOfDay) {
    for (const char* mode : {"driver", "act"}) {
        SCOPED_TRACE(mode);
        jobproc::Slot s;
        s.write_init_data("<shm_key>-1</shm_key>\n<client_pid>0</client_pid>\n");
        ASSERT_TRUE(s.map_segment());
        jobproc::Child j;
        std::vector<std::string> env = jobproc::scaled_env(20);
        env.push_back("TZ=KLV-05:30");  // 5 h 30 min east of UTC, no daylight saving
        ASSERT_TRUE(j.start(jobproc::program("runtime_job"), s.dir, env));
        ASSERT_EQ(j.ask(std::string("init ") + mode), "init 0");
        const std::string what = " timer handler: client dead, exiting\n";
        std::string err;
        double end = real_now() + 20;
        while ((err = jobproc::read_file(s.path("stderr.txt"))).find(what) == std::string::npos &&
               real_now() < end) {
            usleep(10000);
        }
        long now = (static_cast<long>(time(nullptr)) + 5 * 3600 + 30 * 60) % 86400;
        size_t p = err.find(what);
        ASSERT_NE(p, std::string::npos) << err;
        size_t line = err.rfind('\n', p);
        line = line == std::string::npos ? 0 : line + 1;
        int h, m, sec;
        ASSERT_EQ(sscanf(err.c_str() + line, "%d:%d:%d (", &h, &m, &sec), 3) << err;
        long shown = h * 3600L + m * 60 + sec;
        long diff = std::labs(now - shown);
        EXPECT_LE(std::min(diff, 86400 - diff), 120) << err;
        j.wait_exit(0);
    }
}

TEST_F(Job, SuspendInsideCriticalSectionIsDeferred) {
    start(10, "", "act");
    Heartbeat hb(slot.shm);
    ASSERT_EQ(job.ask("begin"), "begin 0");
    control("<suspend/>");
    while (channel_full(&slot.shm->control_request)) usleep(1000);
    usleep(200000);
    EXPECT_NE(job.ask("status").find("suspended=0"), std::string::npos);
    ASSERT_TRUE(job.send("end"));  // takes the deferred suspend and blocks
    std::string line;
    EXPECT_FALSE(job.read_line(line, 0.5));
    control("<resume/>");
    ASSERT_TRUE(job.read_line(line, 5));
    EXPECT_EQ(line, "end 0");
}

TEST_F(Job, DescendantsFollowSuspendResumeAndExit) {
    std::string spawned;
    start(10, "", "act_desc", &spawned);
    ASSERT_EQ(spawned.compare(0, 6, "spawn "), 0) << spawned;
    int child = atoi(spawned.c_str() + 6);
    ASSERT_GT(child, 0);
    Heartbeat hb(slot.shm);
    ASSERT_TRUE(wait_state(child, "S"));
    control("<suspend/>");
    EXPECT_TRUE(wait_state(child, "T")) << proc_state(child);
    control("<resume/>");
    EXPECT_TRUE(wait_state(child, "SR")) << proc_state(child);
    control("<quit/>");
    EXPECT_EQ(job.wait_exit(5), 0);
    // Terminated with the job (a zombie until someone reaps the orphan).
    EXPECT_TRUE(wait_state(child, std::string("Z") + '\0')) << proc_state(child);
    kill(child, SIGKILL);
}

TEST_F(Job, CheckpointIsDueAfterThePeriod) {
    start(50, "<checkpoint_period>60</checkpoint_period>\n", "plain");
    double due = -1;
    std::string r;
    for (int round = 0; round < 2; round++) {
        r = ask_until("ttc", "ttc 1", 30);
        ASSERT_EQ(r.compare(0, 5, "ttc 1"), 0) << r;
        double t = running(r);
        double expected = round == 0 ? 60 : due + 60;
        // The countdown steps on whole seconds of ticks, so a restart lands
        // up to a second before the next step.
        EXPECT_GE(t, expected - (round == 0 ? 0.1 : 1)) << "round " << round;
        EXPECT_LE(t, expected + 3) << "round " << round;
        due = t;
        ASSERT_EQ(job.ask("completed"), "completed 0");
        EXPECT_EQ(job.ask("ttc").compare(0, 5, "ttc 0"), 0);
    }
}

TEST_F(Job, MinimumPeriodStretchesTheInterval) {
    start(200, "<checkpoint_period>60</checkpoint_period>\n", "plain");
    ASSERT_EQ(job.ask("minperiod 600"), "minperiod 0");
    double last = 0;
    for (int round = 0; round < 2; round++) {
        std::string r = ask_until("ttc", "ttc 1", 30);
        ASSERT_EQ(r.compare(0, 5, "ttc 1"), 0) << r;
        double t = running(r);
        EXPECT_GE(t - last, 599) << "round " << round;
        EXPECT_LE(t - last, 620) << "round " << round;
        last = t;
        ASSERT_EQ(job.ask("completed"), "completed 0");
    }
}

TEST_F(Job, ZeroPeriodMeansFiveMinutes) {
    start(100, "<checkpoint_period>0</checkpoint_period>\n", "plain");
    std::string r = ask_until("ttc", "ttc 1", 30);
    ASSERT_EQ(r.compare(0, 5, "ttc 1"), 0) << r;
    double t = running(r);
    EXPECT_GE(t, 299.9);
    EXPECT_LE(t, 310);
}

TEST_F(Job, TimerStatusReports) {
    start(10,
          "<wu_cpu_time>5.5</wu_cpu_time>\n<fraction_done_start>0.2</fraction_done_start>\n"
          "<fraction_done_end>0.6</fraction_done_end>\n",
          "full");
    Heartbeat hb(slot.shm);
    ASSERT_EQ(job.ask("network request"), "network 0");
    ASSERT_EQ(job.ask("usage 100 2048.5"), "usage 0");
    ASSERT_EQ(job.ask("timerreport 0.5"), "timerreport 0");
    // Reports come every second; take them until one shows every setting.
    char buf[MSG_TEXT_SIZE];
    std::string msg;
    double end = real_now() + 5;
    while (real_now() < end) {
        if (get_msg(&slot.shm->app_status, buf)) {
            msg = buf;
            if (msg.find("<fraction_done>") != std::string::npos) break;
        }
        usleep(2000);
    }
    double cpu = 0, ckpt = 0;
    ASSERT_EQ(sscanf(msg.c_str(),
                     "<current_cpu_time>%lf</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%lf</checkpoint_cpu_time>\n",
                     &cpu, &ckpt),
              2)
        << msg;
    EXPECT_GE(cpu, 5.5);
    EXPECT_LT(cpu, 10);
    EXPECT_EQ(ckpt, 5.5);
    size_t rest = msg.find("<want_network>");
    ASSERT_NE(rest, std::string::npos) << msg;
    EXPECT_EQ(msg.substr(rest),
              "<want_network>1</want_network>\n"
              "<fraction_done>4.000000e-01</fraction_done>\n"
              "<bytes_sent>100.000000</bytes_sent>\n"
              "<bytes_received>2048.500000</bytes_received>\n");
    char head[128];
    snprintf(head, sizeof(head), "<current_cpu_time>%e</current_cpu_time>\n", cpu);
    EXPECT_EQ(msg.compare(0, strlen(head), head), 0) << msg;
}

TEST_F(Job, TimerReportsPauseWhileSuspendedAndEndWithTheFinish) {
    start(10, "", "full");
    Heartbeat hb(slot.shm);
    char buf[MSG_TEXT_SIZE];
    control("<suspend/>");
    while (channel_full(&slot.shm->control_request)) usleep(1000);
    usleep(50000);
    get_msg(&slot.shm->app_status, buf);
    usleep(500000);  // five seconds of job time
    EXPECT_FALSE(channel_full(&slot.shm->app_status));
    control("<resume/>");
    double end = real_now() + 5;
    while (!channel_full(&slot.shm->app_status) && real_now() < end) usleep(1000);
    EXPECT_TRUE(channel_full(&slot.shm->app_status));

    // The last report goes out after the finish is announced, with the job done.
    ASSERT_TRUE(job.send("finish 0"));
    std::string last;
    end = real_now() + 5;
    while (!jobproc::exists(slot.path("velor_finish_called")) && real_now() < end) {
        if (get_msg(&slot.shm->app_status, buf)) last = buf;
        usleep(1000);
    }
    if (get_msg(&slot.shm->app_status, buf)) last = buf;
    EXPECT_NE(last.find("<fraction_done>1.000000e+00</fraction_done>"), std::string::npos) << last;
    EXPECT_EQ(job.wait_exit(5), 0);
}

TEST_F(Job, CheckpointRecordsTheCpuTime) {
    start(10, "<wu_cpu_time>5.5</wu_cpu_time>\n", "plain");
    EXPECT_EQ(job.ask("lastcpu"), "lastcpu 5.500000");
    ASSERT_EQ(job.ask("burn 0.3"), "burned");
    usleep(300000);  // let the worker timer sample
    ASSERT_EQ(job.ask("completed"), "completed 0");
    double cpu = atof(job.ask("lastcpu").c_str() + 8);
    EXPECT_GE(cpu, 5.5 + 0.25);
    EXPECT_LT(cpu, 5.5 + 5);
    double running = atof(job.ask("running").c_str() + 8);
    EXPECT_GT(running, 0);
}

TEST_F(Job, NoticesFlowThroughTheTimerThread) {
    start(10, "", "driver");
    Heartbeat hb(slot.shm);
    char buf[MSG_TEXT_SIZE];
    auto take = [&](MSG_CHANNEL& ch) {
        double end = real_now() + 5;
        while (real_now() < end) {
            if (get_msg(&ch, buf)) return std::string(buf);
            usleep(2000);
        }
        return std::string();
    };
    // Trickle-down notices are not read before the job asks for them.
    send_msg(&slot.shm->trickle_down, "<upload_file_status/>");
    usleep(200000);
    EXPECT_TRUE(channel_full(&slot.shm->trickle_down));
    get_msg(&slot.shm->trickle_down, buf);

    ASSERT_EQ(job.ask("trickle status hello"), "trickle 0");
    ASSERT_EQ(job.ask("upload out.dat"), "upload 0");
    // Both notices, in this order: in one message when the two requests fall in the same
    // second of the timer, else in two.
    std::string notices = take(slot.shm->trickle_up);
    if (notices == "<have_new_trickle_up/>\n") notices += take(slot.shm->trickle_up);
    EXPECT_EQ(notices, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
    EXPECT_EQ(jobproc::read_file(slot.path("trickle_up.xml")), "<variety>status</variety>\nhello");

    EXPECT_EQ(job.ask("upstatus out.dat"), "upstatus -161");
    jobproc::write_file(slot.path("velor_ufs_out.dat"), "<status>0</status>\n");
    send_msg(&slot.shm->trickle_down, "<upload_file_status/>");
    EXPECT_EQ(ask_until("upstatus out.dat", "upstatus 0"), "upstatus 0");

    ASSERT_EQ(job.ask("web http://localhost:8080"), "web queued");
    ASSERT_EQ(job.ask("rd localhost:5900"), "rd queued");
    EXPECT_EQ(take(slot.shm->graphics_reply),
              "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_EQ(take(slot.shm->graphics_reply),
              "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
}

// ---- Status reports, in process, on a segment the test owns ----

class Reports : public InProcessSlot {
  protected:
    std::string take() { return InProcessSlot::take(shm.app_status); }
};

TEST_F(Reports, Texts) {
    const std::string head =
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n";
    struct {
        int pid;
        double sent, received;
        std::string tail;
    } cases[] = {
        {0, 0, 0, ""},
        {4242, 0, 0, "<other_pid>4242</other_pid>\n"},
        {0, 1.5, 0, "<bytes_sent>1.500000</bytes_sent>\n"},
        {7, 10, 20,
         "<other_pid>7</other_pid>\n<bytes_sent>10.000000</bytes_sent>\n"
         "<bytes_received>20.000000</bytes_received>\n"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(velor_report_app_status_detailed(12.5, 10, 0.25, c.pid, c.sent, c.received), 0);
        EXPECT_EQ(take(), head + c.tail);
    }
    EXPECT_EQ(velor_report_app_status(12.5, 10, 0.25), 0);
    EXPECT_EQ(take(), head);
}

TEST_F(Reports, FullChannelDropsTheReport) {
    ASSERT_EQ(velor_report_app_status(1, 1, 0.1), 0);
    EXPECT_EQ(velor_report_app_status(2, 2, 0.2), -103);
    EXPECT_NE(take().find("1.000000e-01"), std::string::npos);
    EXPECT_EQ(velor_report_app_status(3, 3, 0.3), 0);
}

TEST_F(Reports, StandaloneSendsNothing) {
    velor_rt.standalone = true;
    EXPECT_EQ(velor_report_app_status(1, 1, 0.1), 0);
    EXPECT_FALSE(channel_full(&shm.app_status));
}

TEST(ControlMessages, QuitAndAbortStaySetWithoutActing) {
    velor_status.quit_request = 0;
    velor_status.abort_request = 0;
    handle_control_msg("<quit/>");
    handle_control_msg("<resume/>");
    handle_control_msg("");
    EXPECT_EQ(velor_status.quit_request, 1);
    EXPECT_EQ(velor_status.abort_request, 0);
    handle_control_msg("<abort/>");
    handle_control_msg("<suspend/>");
    EXPECT_EQ(velor_status.abort_request, 1);
    EXPECT_EQ(velor_status.suspended, 1);
    handle_control_msg("<suspend/><resume/>");
    EXPECT_EQ(velor_status.suspended, 0);
    velor_status.quit_request = 0;
    velor_status.abort_request = 0;
}
