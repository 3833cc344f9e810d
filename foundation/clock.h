// The job clock, through which every time and every wait of the system goes.
//
// The clock honours KELVANE_TIME_SCALE (positive double, default 1) and KELVANE_TIME_ORIGIN
// (epoch seconds, default 1767225600): dtime() = origin + (now - origin) * scale and
// sleep_seconds(x) sleeps x / scale real seconds. Unset, they are the plain wall clock.
#ifndef KELVANE_FOUNDATION_CLOCK_H
#define KELVANE_FOUNDATION_CLOCK_H

// Wall-clock time in seconds since the epoch, microsecond resolution.
double dtime();

// Seconds on a monotonic clock from an arbitrary origin, scaled as dtime():
// for measuring waits and intervals, never for time stamps or stored times.
double dtime_monotonic();

// Sleeps x seconds, resuming after signals; returns up to about 10 ms before the end.
// Measured on the monotonic clock, so a step of the wall clock does not change it.
void sleep_seconds(double x);

// A clock dtime, dtime_monotonic and sleep_seconds can be pointed at, so a test
// runs the real code on a clock it controls: now serves both readings.
struct CLOCK {
    double (*now)();
    void (*sleep)(double seconds);
};

// Replaces the clock behind dtime, dtime_monotonic and sleep_seconds; nullptr
// restores the real (scaled) one. For tests: call on the main thread while no
// other thread runs.
void set_clock(const CLOCK* clock);

// True when x is neither infinite nor NaN.
bool is_finite(double x);

#endif
