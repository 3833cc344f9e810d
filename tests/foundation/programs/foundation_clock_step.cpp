// Runs sleep_seconds while the wall clock steps back, as NTP or a user fixing the time
// does. This program's own gettimeofday and clock_gettime take the place of the C
// library's for everything linked into it, and report CLOCK_REALTIME an hour early once
// the step is made.
//   foundation_clock_step SECONDS STEP_AFTER
// sleeps SECONDS with sleep_seconds, stepping the wall clock back 3600 s after STEP_AFTER
// real seconds, then prints the real seconds the sleep took and dtime() before and after.
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foundation/clock.h"

static std::atomic<long> g_step{0};

static int raw_clock(clockid_t id, struct timespec* ts) {
    return static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
    int r = raw_clock(id, ts);
    if (r == 0 && id == CLOCK_REALTIME) ts->tv_sec -= g_step.load();
    return r;
}

extern "C" int gettimeofday(struct timeval* tv, void*) {
    struct timespec ts;
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return r;
}

static double real_seconds() {
    struct timespec ts;
    raw_clock(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SECONDS STEP_AFTER\n", argv[0]);
        return 2;
    }
    double seconds = atof(argv[1]), step_after = atof(argv[2]);
    std::thread stepper([step_after] {
        struct timespec d;
        d.tv_sec = static_cast<time_t>(step_after);
        d.tv_nsec = static_cast<long>((step_after - static_cast<double>(d.tv_sec)) * 1e9);
        while (nanosleep(&d, &d) != 0) {
        }
        g_step = 3600;
    });
    double before = dtime();
    double start = real_seconds();
    sleep_seconds(seconds);
    double took = real_seconds() - start;
    double after = dtime();
    stepper.join();
    printf("%.3f %.3f %.3f\n", took, before, after);
    return 0;
}
