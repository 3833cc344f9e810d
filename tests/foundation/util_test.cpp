// Clock and sleep (with the clock scale), whole-file reads, process probes and free ports.
#include "foundation/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "foundation/error_numbers.h"

namespace {

// Measures elapsed time on a clock that ignores wall clock changes and is independent of the scale
// settings.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads the wall clock directly, as the unscaled reference for dtime().
double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

// Returns the real seconds a sleep took, even when the sleep itself runs on a scaled clock.
double timed_sleep(double x) {
    double start = monotonic();
    sleep_seconds(x);
    return monotonic() - start;
}

// Runs the clock probe with the given environment assignments; returns its number, NaN on error.
double run_probe(const std::string& env, const std::string& args) {
    // The two -u options drop settings inherited from the test run, so the probe sees just what
    // env assigns. A separate process is used so that each probe starts with its own settings.
    // Both strings go into the shell command unquoted.
    std::string cmd = "env -u KELVANE_TIME_SCALE -u KELVANE_TIME_ORIGIN " + env + " " +
                      KELVANE_BUILD_DIR "/test-programs/foundation_clock_probe " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return NAN;
    double v = NAN;
    if (fscanf(p, "%lf", &v) != 1) v = NAN;
    pclose(p);
    return v;
}

// Taking the reference before and after brackets dtime() without needing a tolerance: before <= t
// <= after.
TEST(Dtime, IsTheWallClockWhenUnscaled) {
    if (getenv("KELVANE_TIME_SCALE")) GTEST_SKIP() << "clock scale set for this run";
    double before = real_now();
    double t = dtime();
    double after = real_now();
    EXPECT_LE(before, t);
    EXPECT_GE(after, t);
    // Microsecond resolution: two reads a few microseconds apart differ.
    double a = dtime();
    usleep(50);
    EXPECT_GT(dtime(), a);
}

TEST(Dtime, FirstUseFromSeveralThreadsAtOnce) {
    // Under ctest each test is a fresh process, so this is the clock's first use.
    double seen[4] = {};
    // Each thread writes its own slot of seen, and all are joined before the slots are read, so no
    // lock is needed.
    std::thread threads[4];
    for (int i = 0; i < 4; i++) threads[i] = std::thread([&seen, i] { seen[i] = dtime(); });
    for (std::thread& t : threads) t.join();
    for (double v : seen) EXPECT_NEAR(dtime(), v, 1.0);
}

// Sleeps may end slightly early, so the lower bounds sit 30 ms and 20 ms under the request. The
// upper bounds are looser to allow for scheduling delays.
TEST(SleepSeconds, SleepsTheRequestLessAboutTenMilliseconds) {
    if (getenv("KELVANE_TIME_SCALE")) GTEST_SKIP() << "clock scale set for this run";
    double t = timed_sleep(2.5);
    EXPECT_GE(t, 2.47);
    EXPECT_LT(t, 2.75);
    t = timed_sleep(0.3);
    EXPECT_GE(t, 0.28);
    EXPECT_LT(t, 0.5);
}

// Zero, negative and NaN requests must not block, and neither must 0.005, which is below the ten
// milliseconds a sleep is shortened by.
TEST(SleepSeconds, NothingToSleepReturnsAtOnce) {
    const double requests[] = {0, -0.5, -3, std::numeric_limits<double>::quiet_NaN(), 0.005};
    for (double x : requests) EXPECT_LT(timed_sleep(x), 0.05) << x;
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt a sleep.
void on_alarm(int) {}

TEST(SleepSeconds, ResumesAfterSignals) {
    if (getenv("KELVANE_TIME_SCALE")) GTEST_SKIP() << "clock scale set for this run";
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;  // no SA_RESTART: every tick cuts the sleep short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old_sa));
    // Fires every 50 ms, so a sleep of 1.3 s is interrupted about 26 times. Restarting the full
    // request each time would never finish, and giving up at the first signal would end far too
    // early.
    struct itimerval tick = {{0, 50000}, {0, 50000}}, off = {}, old_timer;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, &old_timer));
    double t = timed_sleep(1.3);
    // The timer is stopped before the old handler comes back; a late tick under the default action
    // would kill the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_GE(t, 1.27);
    EXPECT_LT(t, 1.6);
}

// At scale 50, a probe that runs 0.02 s after the origin reads origin + 1. Two separate processes
// can agree on that only because both get the same origin from the environment.
TEST(ClockScale, ProcessesWithTheSameSettingAgreeOnTheTime) {
    double origin = real_now();
    std::string env = "KELVANE_TIME_SCALE=50 KELVANE_TIME_ORIGIN=" + std::to_string(origin);
    double before = real_now();
    double a = run_probe(env, "now");
    double b = run_probe(env, "now");
    double after = real_now();
    ASSERT_FALSE(std::isnan(a));
    ASSERT_FALSE(std::isnan(b));
    // Both read origin + (real - origin) * 50 at some real moment between before and after.
    for (double v : {a, b}) {
        // The 0.001 covers the rounding of origin to six decimals by std::to_string, an error the
        // scale magnifies.
        EXPECT_GE(v, origin + (before - origin) * 50 - 0.001);
        EXPECT_LE(v, origin + (after - origin) * 50 + 0.001);
    }
    // The probes run one after the other, so b can't be earlier than a, and they can't differ by
    // more than the scaled length of the whole bracket.
    EXPECT_LE(a, b);
    EXPECT_LT(b - a, (after - before) * 50 + 0.001);
}

TEST(ClockScale, DefaultOriginAppliesWhenOnlyTheScaleIsSet) {
    // The start of 2026 in UTC. With scale 2, a real time 100 s after it reads as 200 s after it.
    const double origin = 1767225600;
    double before = real_now();
    double v = run_probe("KELVANE_TIME_SCALE=2", "now");
    double after = real_now();
    EXPECT_GE(v, origin + (before - origin) * 2 - 0.001);
    EXPECT_LE(v, origin + (after - origin) * 2 + 0.001);
}

// Requests are in scaled seconds while the probe reports real ones: 20 at scale 100 takes about
// 0.2 s, and 2.5 at scale 10 about 0.25 s. The probe times the sleep alone, so its own start-up
// doesn't count.
TEST(ClockScale, SleepsScaledSeconds) {
    double origin = real_now();
    double real =
        run_probe("KELVANE_TIME_SCALE=100 KELVANE_TIME_ORIGIN=" + std::to_string(origin),
                  "sleep 20");
    EXPECT_GE(real, 0.19);
    EXPECT_LT(real, 0.6);
    real = run_probe("KELVANE_TIME_SCALE=10", "sleep 2.5");
    EXPECT_GE(real, 0.24);
    EXPECT_LT(real, 0.5);
}

// An empty, non-numeric, zero, negative, infinite or NaN scale falls back to the real clock, as
// does a number with trailing text. An origin without a scale has no effect either.
TEST(ClockScale, InvalidSettingsMeanTheRealClock) {
    const char* settings[] = {"KELVANE_TIME_SCALE=", "KELVANE_TIME_SCALE=abc",
                              "KELVANE_TIME_SCALE=0", "KELVANE_TIME_SCALE=-3",
                              "KELVANE_TIME_SCALE=2x", "KELVANE_TIME_SCALE=inf",
                              "KELVANE_TIME_SCALE=nan", "KELVANE_TIME_ORIGIN=5"};
    for (const char* s : settings) {
        double before = real_now();
        double v = run_probe(s, "now");
        double after = real_now();
        // A probe that failed returns NaN, which fails both comparisons, so it can't pass for a
        // correct reading.
        EXPECT_GE(v, before - 0.001) << s;
        EXPECT_LE(v, after + 0.001) << s;
    }
}

TEST(IsFinite, RejectsInfinitiesAndNan) {
    EXPECT_TRUE(is_finite(0));
    EXPECT_TRUE(is_finite(-1e308));
    // The smallest positive double is still finite, so the check must not treat tiny values as
    // special.
    EXPECT_TRUE(is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::quiet_NaN()));
}

// Each test gets a fresh directory and file, and TearDown removes the whole directory, so tests
// can leave extra files in it.
class ReadFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a path
        // that was never created.
        ASSERT_NE(nullptr, mkdtemp(dir_));
        path_ = std::string(dir_) + "/data";
        for (int i = 0; i < 10000; i++) content_ += (char)('a' + (i * 7 + i / 26) % 26);
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(content_.data(), 1, content_.size(), f);
        fclose(f);
    }
    void TearDown() override {
        std::string cmd = std::string("rm -rf '") + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    char dir_[32] = "/tmp/kelvane-read-XXXXXX";
    std::string path_;
    std::string content_;
};

// The last case asks for a single byte from the end and must get the byte at offset 9999, the
// tightest check of the tail's start.
TEST_F(ReadFile, HeadTailAndWhole) {
    struct Case {
        size_t max_len;
        bool tail;
        std::string expected;
    } cases[] = {
        {4096, true, content_.substr(10000 - 4096)},
        {4096, false, content_.substr(0, 4096)},
        {0, false, content_},
        {0, true, content_},
        {10000, true, content_},
        {20000, false, content_},
        {1, true, content_.substr(9999)},
    };
    for (const Case& c : cases) {
        std::string s = "junk";
        EXPECT_EQ(0, read_file_string(path_.c_str(), s, c.max_len, c.tail));
        EXPECT_EQ(c.expected, s) << c.max_len << (c.tail ? " tail" : " head");
    }
}

TEST_F(ReadFile, MallocBufferIsTerminatedAfterTheBytesRead) {
    char* buf = nullptr;
    ASSERT_EQ(0, read_file_malloc(path_.c_str(), buf, 100, true));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(content_.substr(9900), std::string(buf));
    free(buf);

    std::string empty_path = std::string(dir_) + "/empty";
    fclose(fopen(empty_path.c_str(), "w"));
    // Reset so that the later null check tests the new call and not the pointer just freed.
    buf = nullptr;
    ASSERT_EQ(0, read_file_malloc(empty_path.c_str(), buf));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(0, buf[0]);
    free(buf);
}

// A log tail padded with zeros (a crash in the middle of a write) keeps what
// follows the padding, so the failure texts after it are still found.
TEST_F(ReadFile, StringKeepsEveryByteAfterZeroPadding) {
    std::string p = std::string(dir_) + "/zero";
    const std::string bytes = std::string("ab") + std::string(4096, '\0') + "VERR_NO_MEMORY\n";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    std::string s;
    EXPECT_EQ(0, read_file_string(p.c_str(), s));
    EXPECT_EQ(bytes, s);
    EXPECT_EQ(0, read_file_string(p.c_str(), s, 100, true));
    // The tail begins inside the zero padding, so leading zero bytes must be kept as well.
    EXPECT_EQ(bytes.substr(bytes.size() - 100), s);
    EXPECT_NE(std::string::npos, s.find("VERR_NO_MEMORY"));
}

// Both forms report the same error, but the string is emptied while the pointer stays null, so
// there is nothing to free.
TEST_F(ReadFile, MissingFileIsNotFoundAndEmptiesTheString) {
    std::string s = "left over";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string((std::string(dir_) + "/none").c_str(), s));
    EXPECT_EQ("", s);
    char* buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc((std::string(dir_) + "/none").c_str(), buf));
    EXPECT_EQ(nullptr, buf);
}

TEST_F(ReadFile, UnreadableFileIsFopenFailure) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    // TearDown can still delete the file, since removal depends on the directory's permissions and
    // not on the file's.
    ASSERT_EQ(0, chmod(path_.c_str(), 0));
    std::string s;
    EXPECT_EQ(ERR_FOPEN, read_file_string(path_.c_str(), s));
}

// Starts a child that waits until it is killed. pause returns after a handled signal, hence the
// loop, which also keeps the child from ever returning into the test code.
pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

TEST(Processes, ExistsAndKill) {
    EXPECT_TRUE(process_exists(getpid()));
    // Init exists; if we may not signal it, it still counts.
    EXPECT_TRUE(process_exists(1));

    pid_t pid = start_sleeper();
    // Stops here if fork failed, before -1 could be passed on as a process id.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(0, kill_process(pid));
    int status = 0;
    // A killed child keeps its id until it is waited for, so the checks below that the id is gone
    // need this call first.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    // Reaped: the id no longer names a process.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(ERR_KILL, kill_process(pid));
}

TEST(Processes, GroupIdsAreNeverSignalled) {
    // 0 and -1 would reach our own process group or every process; we must survive this.
    EXPECT_EQ(ERR_KILL, kill_process(0));
    EXPECT_EQ(ERR_KILL, kill_process(-1));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

// Tries the port on a fresh socket without SO_REUSEADDR, then closes it so that the port is free
// again. A socket that can't be opened counts as failure too.
bool can_bind(int port, bool any_interface) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    bool ok = bind(s, (struct sockaddr*)&addr, sizeof(addr)) == 0;
    close(s);
    return ok;
}

// Runs for loopback and for all interfaces, and probes each port with the same kind of address it
// was requested for.
TEST(Sockets, FreePortCanBeBoundStraightAfterwards) {
    for (bool any : {false, true}) {
        int port = 0;
        ASSERT_EQ(0, get_free_port(any, port));
        EXPECT_GT(port, 0);
        EXPECT_LT(port, 65536);
        EXPECT_TRUE(can_bind(port, any)) << port;
    }
}

TEST(Sockets, OpenSocketIsCloseOnExecAndReportsFailure) {
    int s = -1;
    ASSERT_EQ(0, open_socket(AF_INET, s));
    // The flag keeps the descriptor from leaking into programs started with exec.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    close(s);
    // No address family has the number -1, so socket() itself must fail and the error must reach
    // the caller.
    EXPECT_EQ(ERR_SOCKET, open_socket(-1, s));
}

}  // namespace
