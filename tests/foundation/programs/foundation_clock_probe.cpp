// Prints what the clock says in a fresh process: "now" prints dtime(); "sleep X" prints the real
// seconds that sleep_seconds(X) took.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"

static double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
