// The kelvane program: the job executable the client starts in a slot directory.
#include <cstdio>
#include <cstring>

#include "driver/check_job.h"
#include "driver/driver_main.h"

namespace {

const char* const USAGE =
    "usage: kelvane [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB] [--vmimage N]\n"
    "               [--register_only]\n"
    "       kelvane --check-job [DIR]\n"
    "       kelvane --help | --version\n"
    "\n"
    "Runs the VM job of the current directory (a client's slot: vbox_job.xml, the disk image,\n"
    "init_data.xml) under VirtualBox through VBoxManage; started by the VELOR client.\n"
    "\n"
    "  --trickle SECONDS      send a trickle-up with the elapsed run time every SECONDS\n"
    "  --ncpus N              virtual CPUs (rounded up) instead of the client's count\n"
    "  --memory_size_mb MB    memory of the VM instead of the job's memory_size_mb\n"
    "  --vmimage N            use vm_image_N.vdi as the disk\n"
    "  --register_only        create and register the VM, then remove it and finish\n"
    "  --check-job [DIR]      check the job in DIR (default: here) and report its mistakes,\n"
    "                         touching nothing; exits 1 when the job cannot work\n"
    "  --help, --version      print this text or the version and exit, touching nothing\n"
    "\n"
    "Writing a job: docs/job-authors.md (installed under share/doc/kelvane/).\n";

// Answered before the runtime starts: that would lock the slot and take over stderr.
bool print_info(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help")) {
            fputs(USAGE, stdout);
            return true;
        }
        if (!strcmp(argv[i], "--version")) {
            printf("kelvane %d.%d.%d\n", KELVANE_VERSION_MAJOR, KELVANE_VERSION_MINOR,
                   KELVANE_VERSION_RELEASE);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The client never passes this; the check must run before anything starts.
    if (argc > 1 && !strcmp(argv[1], "--check-job")) return check_job_main(argc, argv);
    if (print_info(argc, argv)) return fflush(stdout) == 0 ? 0 : 1;
    return driver_main(argc, argv);
}
