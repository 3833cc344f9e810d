// Process snapshots from /proc: per-process times and sizes, the parent/child links, CPU
// totals over a process tree, and signals to the job's own descendants.
#ifndef KELVANE_RUNTIME_PROCINFO_H
#define KELVANE_RUNTIME_PROCINFO_H

#include <map>
#include <vector>

struct PROCINFO {
    int id;
    int parent_id;
    double virtual_size;      // bytes
    double working_set_size;  // bytes
    int page_fault_count;
    double user_time;    // seconds
    double kernel_time;  // seconds
    bool is_platform_process;
    char command[256];
    bool scanned;
    std::vector<int> children;

    PROCINFO() { clear(); }
    // Zeroes every field.
    void clear();
};

// Process id -> snapshot, in id order.
typedef std::map<int, PROCINFO> PROC_MAP;

// Fills pm with every process of /proc and links children to parents; returns 0 (an
// unreadable /proc leaves pm empty after one message).
int procinfo_setup(PROC_MAP& pm);

// Adds to total the times of the tree rooted at total.id and of the trees rooted at the ids in
// other_ids (may be null); sizes are summed over the roots and maxed over descendants.
// Processes whose command equals command (may be null) are marked as platform processes.
void process_tree_totals(PROCINFO& total, const std::vector<int>* other_ids, PROC_MAP& pm,
                         const char* command);

// User plus kernel seconds of a process and all its descendants; 0 when it does not exist.
// Read from the tree's own files where the kernel lists children, else by a scan.
double process_tree_cpu_time(int pid);
// The same from pid's stat file and its threads' children lists; false (and 0) where the
// kernel keeps no such lists.
bool process_tree_cpu_time_direct(int pid, double& seconds);
// The same from a scan of every process of /proc.
double process_tree_cpu_time_scan(int pid);

// Fills pids with every descendant of pid (depth first, each once, pid itself excluded).
void get_descendants(int pid, std::vector<int>& pids);

// Sends SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);

// With child_pid 0 sends SIGTERM to every descendant; otherwise terminates child_pid, waits up
// to 10 seconds for the descendants to go, then terminates whatever is left.
void kill_descendants(int child_pid = 0);

#endif
