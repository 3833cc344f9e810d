// The job's checkpoint state file vbox_checkpoint.xml (elapsed time, CPU time and
// the two host ports a restarted process must keep) and the two port files that
// publish those ports once for other programs looking into the slot.
#ifndef KELVANE_DRIVER_CHECKPOINT_H
#define KELVANE_DRIVER_CHECKPOINT_H

constexpr const char* CHECKPOINT_FILENAME = "vbox_checkpoint.xml";
constexpr const char* WEBAPI_PORT_FILENAME = "vbox_webapi.xml";
constexpr const char* REMOTE_DESKTOP_PORT_FILENAME = "vbox_remote_desktop.xml";

struct VBOX_CHECKPOINT {
    double elapsed_time;
    double cpu_time;
    int webapi_port;          // 0 = none
    int remote_desktop_port;  // 0 = none

    VBOX_CHECKPOINT();
    // All members 0.
    void clear();
    // Reads vbox_checkpoint.xml of the current directory. 0, -108 when it cannot
    // be opened, -112 for another root or input ending before the end tag;
    // members read before a failure keep their values.
    int parse();
    // Stores the two times, then writes; the result of write.
    int update(double elapsed, double cpu);
    // Replaces vbox_checkpoint.xml whole (temporary file, flush, rename) and
    // creates each port file that does not exist yet. 0, or the error of replacing
    // vbox_checkpoint.xml (the old file then stays); the port files are best effort.
    int write();
};

#endif
