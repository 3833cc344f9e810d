// Clock and sleep, whole-file reads, process probes and the free-port lookup.
//
// The clock honours KELVANE_TIME_SCALE (positive double, default 1) and KELVANE_TIME_ORIGIN
// (epoch seconds, default 1767225600): dtime() = origin + (now - origin) * scale and
// sleep_seconds(x) sleeps x / scale real seconds. Unset, they are the plain wall clock.
#ifndef KELVANE_FOUNDATION_UTIL_H
#define KELVANE_FOUNDATION_UTIL_H

#include <cstddef>
#include <string>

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

// Sends SIGKILL; 0 or ERR_KILL.
int kill_process(int pid);

// False only when the process is known not to exist (ESRCH).
bool process_exists(int pid);

// Reads a whole file (or its first/last max_len bytes when max_len != 0) into a new
// zero-terminated malloc buffer the caller frees. 0, ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// As read_file_malloc, into a string holding every byte read (zero bytes too); the string is
// emptied first.
int read_file_string(const char* path, std::string& result, size_t max_len = 0,
                     bool tail = false);

// Creates a close-on-exec stream socket of the family; 0 or ERR_SOCKET (reported with perror).
int open_socket(int family, int& sock);

// Finds a TCP port that is free right now, on 0.0.0.0 or on 127.0.0.1; 0, ERR_SOCKET or
// ERR_BIND.
int get_free_port(bool any_interface, int& port);

#endif
