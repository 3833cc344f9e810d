// Rewrites vbox_checkpoint.xml in the current directory as fast as it can,
// with elapsed time n and CPU time n / 2 for n = 1, 2, ..., until killed.
#include <cstdio>

#include "driver/checkpoint.h"

int main() {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 1234;
    cp.remote_desktop_port = 5678;
    for (double n = 1;; n++) {
        cp.update(n, n / 2);
        if (n == 1) {
            // Tells the test the first complete file is there.
            fputs("ready\n", stdout);
            fflush(stdout);
        }
    }
}
