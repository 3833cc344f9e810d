// Prints what the clock says in a fresh process: "now" prints dtime(); "sleep X" prints the real
// seconds that sleep_seconds(X) took.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"

static double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc == 2 && !strcmp(argv[1], "now")) {
        printf("%.6f\n", dtime());
        return 0;
    }
    if (argc == 3 && !strcmp(argv[1], "sleep")) {
        double start = monotonic();
        sleep_seconds(atof(argv[2]));
        printf("%.6f\n", monotonic() - start);
        return 0;
    }
    fprintf(stderr, "usage: %s now | sleep SECONDS\n", argv[0]);
    return 2;
}
