// The kelvane program: the job executable the client starts in a slot directory.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "driver/check_job.h"
#include "driver/driver_main.h"
#include "driver/job_reference.h"

namespace {

const char* const USAGE =
    "Usage: kelvane [--trickle SECONDS] [--ncpus N] [--memory_size_mb MB] [--vmimage N] "
    "[--register_only]\n"
    "   or: kelvane --check-job [DIR]\n"
    "   or: kelvane --help | --version\n"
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
    "  -h, --help             print this text and exit, touching nothing\n"
    "  -V, --version          print the version and exit, touching nothing\n"
    "\n"
    "Run anywhere but in a slot (neither init_data.xml nor vbox_job.xml there), kelvane\n"
    "prints this text and exits 2, touching nothing.\n"
    "\n"
    "Writing a job: %s\n";

void print_usage(FILE* to) {
    fprintf(to, USAGE, job_reference_path().c_str());
}

// Answered before the runtime starts: that would lock the slot and take over stderr.
bool print_info(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            print_usage(stdout);
            return true;
        }
        if (!strcmp(argv[i], "--version") || !strcmp(argv[i], "-V")) {
            printf("kelvane %d.%d.%d\n", KELVANE_VERSION_MAJOR, KELVANE_VERSION_MINOR,
                   KELVANE_VERSION_RELEASE);
            return true;
        }
    }
    return false;
}

bool present(const char* name) {
    struct stat st;
    return lstat(name, &st) == 0;
}

// The client ignores nothing it passes, and the job ignores what it does not know; but
// away from a slot there is no job, and starting one would leave a log, traces and a
// marker wherever the user stood.
bool in_job_slot() {
    return present("init_data.xml") || present("vbox_job.xml");
}

const char* const OPTIONS[] = {"--trickle", "--ncpus", "--memory_size_mb", "--vmimage",
                               "--register_only"};
const char* const VALUE_OPTIONS[] = {"--trickle", "--ncpus", "--memory_size_mb", "--vmimage"};

bool is_one_of(const char* arg, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (!strcmp(arg, names[i])) return true;
    }
    return false;
}

int refuse_outside_slot(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (is_one_of(argv[i], VALUE_OPTIONS, sizeof(VALUE_OPTIONS) / sizeof(*VALUE_OPTIONS))) {
            i++;
        } else if (!is_one_of(argv[i], OPTIONS, sizeof(OPTIONS) / sizeof(*OPTIONS))) {
            fprintf(stderr, "kelvane: unknown option '%s'\n", argv[i]);
        }
    }
    fprintf(stderr,
            "kelvane: this directory is not a job slot (neither init_data.xml nor vbox_job.xml "
            "is here); nothing was started\n\n");
    print_usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The client never passes this; the check must run before anything starts.
    if (argc > 1 && !strcmp(argv[1], "--check-job")) return check_job_main(argc, argv);
    if (print_info(argc, argv)) return fflush(stdout) == 0 ? 0 : 1;
    if (!in_job_slot()) return refuse_outside_slot(argc, argv);
    return driver_main(argc, argv);
}
