// The kelvane program: the job executable the client starts in a slot directory.
#include "driver/job_setup.h"

int main(int argc, char** argv) { return driver_main(argc, argv); }
