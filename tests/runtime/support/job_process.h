// Runs a test program as a job in a slot directory, talking to it over its
// standard input and output, and a scratch slot for each test.
#ifndef KELVANE_TESTS_RUNTIME_JOB_PROCESS_H
#define KELVANE_TESTS_RUNTIME_JOB_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/shmem.h"

namespace jobproc {

struct Child {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    std::string pending;

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills and reaps a child that is still running.
    ~Child();

    // Starts prog in cwd with the extra "NAME=value" environment entries.
    bool start(const std::string& prog, const std::string& cwd,
               const std::vector<std::string>& env_extra = {});
    // Writes one line (a newline is added).
    bool send(const std::string& line);
    // Next output line, waiting at most timeout real seconds.
    bool read_line(std::string& line, double timeout);
    // Sends a command and returns its one-line answer ("" on timeout).
    std::string ask(const std::string& line, double timeout = 10);
    // Exit status (or 128 + signal), or -1 after timeout seconds (child killed)
    // or when there is no child (never started, or already reaped).
    int wait_exit(double timeout);
};

// A slot directory with init_data.xml and, on request, the client's segment
// as the mapped file velor_mmap_file.
struct Slot {
    std::string dir;
    SHARED_MEM* shm = nullptr;

    Slot();
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Writes init_data.xml: the given elements inside <app_init_data>.
    void write_init_data(const std::string& elements);
    // Creates and maps velor_mmap_file (8192 zero bytes).
    bool map_segment();
};

// Environment that runs a job's clock scale times faster, with this moment as
// the common origin.
std::vector<std::string> scaled_env(double scale);

// Path of a test program built under test-programs/.
std::string program(const std::string& name);
// Fresh empty directory under /tmp.
std::string make_temp_dir();
void remove_tree(const std::string& dir);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Real wall clock in seconds (never scaled).
double real_now();

}  // namespace jobproc

#endif
