// Clock, sleep, whole-file reads, process probes and the free-port lookup.
#include "foundation/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"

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
void real_sleep_once(double x) { std::this_thread::sleep_for(std::chrono::duration<double>(x)); }

}  // namespace

void set_clock(const CLOCK* clock) { g_clock.store(clock, std::memory_order_release); }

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

bool is_finite(double x) { return std::isfinite(x); }

int kill_process(int pid) {
    // 0 and negative ids name whole process groups (-1: every process we may signal).
    if (pid <= 0) return ERR_KILL;
    if (kill((pid_t)pid, SIGKILL) != 0) return ERR_KILL;
    return 0;
}

bool process_exists(int pid) {
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0) return false;
    if (kill((pid_t)pid, 0) == 0) return true;
    return errno != ESRCH;
}

// The bytes of a file (its last or first max_len when given) in a malloc'ed
// buffer with a terminating zero after them; n is how many were read.
static int read_file_bytes(const char* path, char*& buf, size_t& n, size_t max_len, bool tail) {
    double dsize;
    int retval = file_size(path, dsize);
    if (retval) return retval;
    FILE* f = fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t size = (size_t)dsize;
    if (max_len && size > max_len) {
        if (tail) fseeko(f, (off_t)(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* p = (char*)malloc(size + 1);
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    n = fread(p, 1, size, f);
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    size_t n = 0;
    return read_file_bytes(path, buf, n, max_len, tail);
}

int read_file_string(const char* path, std::string& result, size_t max_len, bool tail) {
    result.erase();
    char* buf = nullptr;
    size_t n = 0;
    int retval = read_file_bytes(path, buf, n, max_len, tail);
    if (retval) return retval;
    // Every byte read: a log padded with zeros (a crash mid-write) still shows
    // the lines after the padding.
    result.assign(buf, n);
    free(buf);
    return 0;
}

int open_socket(int family, int& sock) {
    sock = socket(family, SOCK_STREAM, 0);
    if (sock < 0) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%s: socket", time_to_string(dtime()));
        perror(buf);
        return ERR_SOCKET;
    }
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    return 0;
}

int get_free_port(bool any_interface, int& port) {
    int sock;
    int retval = open_socket(AF_INET, sock);
    if (retval) return retval;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(any_interface ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(sock, (struct sockaddr*)&addr, sizeof(addr)) != 0) {
        close(sock);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(sock, (struct sockaddr*)&addr, &len) != 0) {
        close(sock);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    close(sock);
    return 0;
}
