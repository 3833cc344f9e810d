// dtime, sleep_seconds and the clock scale.
#include "foundation/clock.h"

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

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "foundation/error_numbers.h"

namespace {

// Checks dtime(), sleep_seconds() and is_finite() against readings taken independently of them.
// Sleeps in this process are timed on the steady clock, and wall-clock results are bracketed
// between two gettimeofday() readings, so a slow machine widens the bracket instead of failing the
// test. Scaled cases run a separate probe program with its own environment settings and read one
// number from its output. Tests whose bounds are in real seconds are skipped when the run itself
// has a scale set.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

double timed_sleep(double x) {
    double start = monotonic();
    sleep_seconds(x);
    return monotonic() - start;
}

// Runs the clock probe with the given environment assignments; returns its number, NaN on error.
double run_probe(const std::string& env, const std::string& args) {
    // Both variables are removed first, so settings exported for the whole run cannot reach the
    // probe; env applies the assignments after the removals.
    std::string cmd = "env -u KELVANE_TIME_SCALE -u KELVANE_TIME_ORIGIN " + env + " " +
                      KELVANE_BUILD_DIR "/test-programs/foundation_clock_probe " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return NAN;
    double v = NAN;
    // A probe that cannot start prints no number, so NaN is returned; comparisons with NaN are
    // false, so the range checks of the callers fail on it.
    if (fscanf(p, "%lf", &v) != 1) v = NAN;
    pclose(p);
    return v;
}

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
    // Each thread writes only its own element, and the joins come before the array is read, so no
    // lock is needed.
    std::thread threads[4];
    for (int i = 0; i < 4; i++) threads[i] = std::thread([&seen, i] { seen[i] = dtime(); });
    for (std::thread& t : threads) t.join();
    for (double v : seen) EXPECT_NEAR(dtime(), v, 1.0);
}

TEST(SleepSeconds, SleepsTheRequestLessAboutTenMilliseconds) {
    if (getenv("KELVANE_TIME_SCALE")) GTEST_SKIP() << "clock scale set for this run";
    double t = timed_sleep(2.5);
    EXPECT_GE(t, 2.47);
    EXPECT_LT(t, 2.75);
    t = timed_sleep(0.3);
    EXPECT_GE(t, 0.28);
    EXPECT_LT(t, 0.5);
}

TEST(SleepSeconds, NothingToSleepReturnsAtOnce) {
    // 0.005 is less than the ten milliseconds taken off a request, so nothing remains to sleep.
    const double requests[] = {0, -0.5, -3, std::numeric_limits<double>::quiet_NaN(), 0.005};
    for (double x : requests) EXPECT_LT(timed_sleep(x), 0.05) << x;
}

void on_alarm(int) {}

TEST(SleepSeconds, ResumesAfterSignals) {
    if (getenv("KELVANE_TIME_SCALE")) GTEST_SKIP() << "clock scale set for this run";
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;  // no SA_RESTART: every tick cuts the sleep short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old_sa));
    // A tick every 50 ms cuts the 1.3 s sleep about 25 times. Ending at the first signal would
    // take about 0.05 s, and starting the full request again each time would never end.
    struct itimerval tick = {{0, 50000}, {0, 50000}}, off = {}, old_timer;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &tick, &old_timer));
    double t = timed_sleep(1.3);
    // The timer stops before the old handler comes back, since the default action of SIGALRM ends
    // the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_GE(t, 1.27);
    EXPECT_LT(t, 1.6);
}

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
        // A probe that reads the clock 0.02 s after the origin should print origin + 1.
        EXPECT_GE(v, origin + (before - origin) * 50 - 0.001);
        EXPECT_LE(v, origin + (after - origin) * 50 + 0.001);
    }
    EXPECT_LE(a, b);
    EXPECT_LT(b - a, (after - before) * 50 + 0.001);
}

TEST(ClockScale, DefaultOriginAppliesWhenOnlyTheScaleIsSet) {
    // The probe gets no origin, so this number must equal the built-in default. At 100 s past it,
    // the probe should print 200 s past it.
    const double origin = 1767225600;
    double before = real_now();
    double v = run_probe("KELVANE_TIME_SCALE=2", "now");
    double after = real_now();
    EXPECT_GE(v, origin + (before - origin) * 2 - 0.001);
    EXPECT_LE(v, origin + (after - origin) * 2 + 0.001);
}

TEST(ClockScale, SleepsScaledSeconds) {
    double origin = real_now();
    double real = run_probe("KELVANE_TIME_SCALE=100 KELVANE_TIME_ORIGIN=" + std::to_string(origin),
                            "sleep 20");
    // 20 scaled seconds at scale 100 are 0.2 real ones, and 2.5 at scale 10 are 0.25; the lower
    // bounds allow 10 ms less.
    EXPECT_GE(real, 0.19);
    EXPECT_LT(real, 0.6);
    real = run_probe("KELVANE_TIME_SCALE=10", "sleep 2.5");
    EXPECT_GE(real, 0.24);
    EXPECT_LT(real, 0.5);
}

TEST(ClockScale, InvalidSettingsMeanTheRealClock) {
    // The last entry sets an origin without a scale, which must not shift the clock. The 2x entry
    // must be rejected whole, not read as 2.
    const char* settings[] = {"KELVANE_TIME_SCALE=",    "KELVANE_TIME_SCALE=abc",
                              "KELVANE_TIME_SCALE=0",   "KELVANE_TIME_SCALE=-3",
                              "KELVANE_TIME_SCALE=2x",  "KELVANE_TIME_SCALE=inf",
                              "KELVANE_TIME_SCALE=nan", "KELVANE_TIME_ORIGIN=5"};
    for (const char* s : settings) {
        double before = real_now();
        double v = run_probe(s, "now");
        double after = real_now();
        EXPECT_GE(v, before - 0.001) << s;
        EXPECT_LE(v, after + 0.001) << s;
    }
}

TEST(IsFinite, RejectsInfinitiesAndNan) {
    EXPECT_TRUE(is_finite(0));
    EXPECT_TRUE(is_finite(-1e308));
    EXPECT_TRUE(is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
