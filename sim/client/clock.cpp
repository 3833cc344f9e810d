/*
 * Client time is real time stretched around a fixed origin: clock_init sets the scale and origin,
 * then now() multiplies by the scale where sleep_for() divides by it. Until clock_init has run,
 * the scale of 1 makes both work in real seconds.
 */
#include "clock.h"

#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
double g_scale = 1;
double g_origin = 1767225600;

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

void clock_init() {
    double s;
    g_scale = parse_double(getenv("KELVANE_TIME_SCALE"), s) && s > 0 ? s : 1;
    double o;
    if (parse_double(getenv("KELVANE_TIME_ORIGIN"), o)) {
        g_origin = o;
    } else {
        g_origin = real_now();
        char buf[64];
        snprintf(buf, sizeof(buf), "%.6f", g_origin);
        setenv("KELVANE_TIME_ORIGIN", buf, 1);
    }
}

double now() {
    double r = real_now();
    if (g_scale == 1) return r;
    // With a scale of 10, a moment 3 real seconds after the origin reads as origin + 30.
    return g_origin + (r - g_origin) * g_scale;
}

void sleep_for(double x) {
    if (x <= 0) return;
    double secs = x / g_scale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secs);
    ts.tv_nsec = static_cast<long>((secs - static_cast<double>(ts.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the time left in ts, so the loop sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

double scale() {
    return g_scale;
}

bool parse_double(const char* s, double& out) {
    if (!s || !*s) return false;
    char* end;
    errno = 0;
    double v = strtod(s, &end);
    if (errno || *end || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace sim
