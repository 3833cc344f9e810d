// The program's run from the runtime's start to its exit: the order of the
// start-up, the start sequence and the monitoring loop.
#ifndef KELVANE_DRIVER_DRIVER_MAIN_H
#define KELVANE_DRIVER_DRIVER_MAIN_H

#include "driver/version.h"

// The whole run: start-up, start sequence, monitoring loop. Returns (197) only
// when the restored elapsed time is already past the job's duration; every
// other end leaves through the runtime.
int driver_main(int argc, char** argv);

#endif
