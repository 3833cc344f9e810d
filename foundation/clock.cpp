// The job clock: wall time scaled by KELVANE_TIME_SCALE, and sleeps measured on it.
#include "foundation/clock.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

struct ClockScale {
    double scale = 1;
    double origin = 1767225600;
    bool scaled = false;
};

bool parse_env_double(const char* name, double& value) {
    const char* s = getenv(name);
    if (!s || !*s) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    if (errno != 0 || end == s || *end != 0 || !std::isfinite(v)) return false;
    value = v;
    return true;
}

ClockScale read_clock_scale() {
    ClockScale c;
    double s;
    if (parse_env_double("KELVANE_TIME_SCALE", s) && s > 0 && s != 1) {
        c.scale = s;
        c.scaled = true;
    }
    double o;
    if (parse_env_double("KELVANE_TIME_ORIGIN", o)) c.origin = o;
    return c;
}

// The environment is read on first use and published without a lock, so that dtime() stays
// usable from a signal handler; two threads racing here compute the same values.
std::atomic<bool> g_clock_ready{false};
std::atomic<double> g_clock_scale{1};
std::atomic<double> g_clock_origin{0};
std::atomic<bool> g_clock_scaled{false};

ClockScale clock_scale() {
    ClockScale c;
    if (g_clock_ready.load(std::memory_order_acquire)) {
        c.scale = g_clock_scale.load(std::memory_order_relaxed);
        c.origin = g_clock_origin.load(std::memory_order_relaxed);
        c.scaled = g_clock_scaled.load(std::memory_order_relaxed);
        return c;
    }
    c = read_clock_scale();
    g_clock_scale.store(c.scale, std::memory_order_relaxed);
    g_clock_origin.store(c.origin, std::memory_order_relaxed);
    g_clock_scaled.store(c.scaled, std::memory_order_relaxed);
    g_clock_ready.store(true, std::memory_order_release);
    return c;
}

// A test's clock, or null for the real one. Atomic so dtime() stays usable
// from a signal handler.
std::atomic<const CLOCK*> g_clock{nullptr};

// Sleeps x real-time seconds (x >= 0).
void real_sleep_once(double x) {
    std::this_thread::sleep_for(std::chrono::duration<double>(x));
}

}  // namespace

void set_clock(const CLOCK* clock) {
    g_clock.store(clock, std::memory_order_release);
}

double dtime_monotonic() {
    // A test's clock is one time line for both.
    if (const CLOCK* c = g_clock.load(std::memory_order_acquire)) return c->now();
    // Steps of the wall clock (NTP, a suspended laptop, a hand-set time) must
    // not stretch or cut a wait; scaled like dtime so waits keep the test speed.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    double now = (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
    const ClockScale cs = clock_scale();
    return cs.scaled ? now * cs.scale : now;
}

double dtime() {
    if (const CLOCK* c = g_clock.load(std::memory_order_acquire)) return c->now();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double now = (double)tv.tv_sec + (double)tv.tv_usec / 1000000.0;
    const ClockScale cs = clock_scale();
    if (!cs.scaled) return now;
    return cs.origin + (now - cs.origin) * cs.scale;
}

void sleep_seconds(double x) {
    if (std::isnan(x)) x = 0;
    if (const CLOCK* c = g_clock.load(std::memory_order_acquire)) {
        c->sleep(x);
        return;
    }
    const ClockScale cs = clock_scale();
    double end = dtime_monotonic() + x - 0.01;
    double remaining = x;
    for (;;) {
        if (remaining >= 1) {
            double whole = std::trunc(remaining);
            if (whole > (double)UINT_MAX) whole = (double)UINT_MAX;
            if (cs.scaled) {
                real_sleep_once(whole / cs.scale);
            } else {
                sleep((unsigned int)whole);
            }
        } else {
            // A request of 0 or less still sleeps once, for 0 microseconds.
            double us = remaining > 0 ? std::fmod(remaining * 1000000.0, 1000000.0) : 0;
            if (cs.scaled) {
                real_sleep_once(std::trunc(us) / 1000000.0 / cs.scale);
            } else {
                usleep((useconds_t)us);
            }
        }
        remaining = end - dtime_monotonic();
        if (remaining <= 0) break;
    }
}

bool is_finite(double x) {
    return std::isfinite(x);
}
