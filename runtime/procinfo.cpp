// Process snapshots read from the stat files of /proc.
#include "runtime/procinfo.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "foundation/clock.h"
#include "foundation/str_util.h"

// Also the whole constructor body, so a fresh PROCINFO can serve at once as a zeroed accumulator
// for the tree totals.
void PROCINFO::clear() {
    id = 0;
    parent_id = 0;
    virtual_size = 0;
    working_set_size = 0;
    page_fault_count = 0;
    user_time = 0;
    kernel_time = 0;
    is_platform_process = false;
    command[0] = 0;
    scanned = false;
    children.clear();
}

namespace {

// Parses one stat line into p; false unless all 39 values were read. The command is taken
// between the first '(' and the last ')': the kernel does not escape the name, so a name that
// itself holds ')' would otherwise shift every later field.
bool parse_stat_line(const char* line, PROCINFO& p) {
    int pid;
    // The count is 1 even when the parenthesis is missing, which is why both parentheses are
    // looked up separately below.
    if (sscanf(line, "%d (", &pid) != 1) return false;
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (!open || !close || close < open) return false;
    size_t n = static_cast<size_t>(close - open - 1);
    // The cut is measured on p.command but the bytes go to the local buffer, so the two arrays
    // must stay equally large: 255 characters plus the NUL.
    if (n > sizeof(p.command) - 1) n = sizeof(p.command) - 1;
    char command[256];
    memcpy(command, open + 1, n);
    command[n] = 0;

    char state;
    long ppid, pgrp, session, tty_nr, tpgid;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
    long cutime, cstime, priority, nice, num_threads, itrealvalue;
    unsigned long starttime, vsize;
    long rss;
    unsigned long rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked,
        sigignore, sigcatch, wchan, nswap, cnswap;
    long exit_signal, processor;
    // Scanning resumes just past the name. The leading blank in the format skips the space, since
    // %c would otherwise take it as the state.
    int got = sscanf(close + 1,
                     " %c %ld %ld %ld %ld %ld %lu %lu %lu %lu %lu %lu %lu %ld %ld %ld %ld %ld %ld"
                     " %lu %lu %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %ld %ld",
                     &state, &ppid, &pgrp, &session, &tty_nr, &tpgid, &flags, &minflt, &cminflt,
                     &majflt, &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice,
                     &num_threads, &itrealvalue, &starttime, &vsize, &rss, &rsslim, &startcode,
                     &endcode, &startstack, &kstkesp, &kstkeip, &signal, &blocked, &sigignore,
                     &sigcatch, &wchan, &nswap, &cnswap, &exit_signal, &processor);
    // The id and the command were taken above, so the 37 conversions here plus 2 make 39. A line
    // cut short by the caller's buffer fails here.
    if (got + 2 < 39) return false;

    static const long page_size = sysconf(_SC_PAGESIZE);
    // p is first written here, so a failed parse leaves it untouched. Clearing also drops the
    // children, so links can only be made after parsing.
    p.clear();
    p.id = pid;
    p.parent_id = static_cast<int>(ppid);
    p.virtual_size = static_cast<double>(vsize);
    // rss counts pages: 250 pages of 4096 bytes give 1024000 bytes.
    p.working_set_size = static_cast<double>(rss) * static_cast<double>(page_size);
    p.page_fault_count = static_cast<int>(minflt + majflt);
    // The kernel reports stat times in USER_HZ, which is 100 on Linux whatever the tick rate.
    p.user_time = static_cast<double>(utime) / 100.0;
    // An stime of 250 gives 2.5 seconds. cutime and cstime, the times of children already waited
    // for, are not included.
    p.kernel_time = static_cast<double>(stime) / 100.0;
    strlcpy(p.command, command, sizeof(p.command));
    p.is_platform_process = pid == getpid() || strcasestr(p.command, "velor") != nullptr;
    return true;
}

// Adds what lies below p, depth first; p itself is for the caller to add. Times are summed, but a
// size only replaces a smaller one: children of 300 and 200 MB raise a total of 100 MB to 300.
void add_descendants(PROCINFO& total, const PROCINFO& p, PROC_MAP& pm) {
    for (int child_id : p.children) {
        auto it = pm.find(child_id);
        if (it == pm.end()) continue;
        PROCINFO& c = it->second;
        // A scanned child means the parent links loop; stop walking this list.
        if (c.scanned) return;
        // Set before the recursion so that a loop back to this process ends there. The mark stays
        // in pm, so a table needs a new procinfo_setup before it can be totalled again.
        c.scanned = true;
        c.is_platform_process = true;
        total.user_time += c.user_time;
        total.kernel_time += c.kernel_time;
        if (c.virtual_size > total.virtual_size) total.virtual_size = c.virtual_size;
        if (c.working_set_size > total.working_set_size)
            total.working_set_size = c.working_set_size;
        add_descendants(total, c, pm);
    }
}

// Reads one process's stat file into p; false when it is gone or unusable.
bool read_stat_file(int pid, PROCINFO& p) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "re");
    if (!f) return false;
    char line[1024];
    bool got = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    // On false p may already be overwritten, so callers must not use it then.
    return got && parse_stat_line(line, p) && p.id == pid;
}

// Whether the kernel lists each thread's children in /proc (not every build does).
bool have_children_lists() {
    // Probed once, on the first call. The main thread's id equals the process id, so this path
    // exists wherever the kernel offers the lists, even with no children.
    static const bool have = [] {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(getpid()));
        return access(path, R_OK) == 0;
    }();
    return have;
}

// Children of every thread of pid, in id order as a scan would link them.
void read_children(int pid, std::vector<int>& children) {
    children.clear();
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    // A process that has ended yields an empty list, just like one without children.
    DIR* dir = opendir(path);
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        // Enough for the longest path: a ten-digit pid and a 255-byte name need 287 bytes with the
        // NUL.
        char file[320];
        snprintf(file, sizeof(file), "/proc/%d/task/%s/children", pid, e->d_name);
        FILE* f = fopen(file, "re");
        if (!f) continue;  // the thread ended
        int id;
        while (fscanf(f, "%d", &id) == 1) children.push_back(id);
        fclose(f);
    }
    closedir(dir);
    // unique drops only adjacent repeats, so the sort must come first: 40, 12, 40 becomes 12, 40.
    // A repeat left in would look like a loop to add_direct_descendants and end its walk early.
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
}

// add_descendants over the kernel's children lists instead of a table of every process.
void add_direct_descendants(PROCINFO& total, int pid, std::set<int>& scanned) {
    std::vector<int> children;
    read_children(pid, children);
    for (int child_id : children) {
        PROCINFO c;
        // A child that ended after the list was read is passed over, and its siblings still count.
        if (!read_stat_file(child_id, c)) continue;
        if (!scanned.insert(child_id).second) return;
        total.user_time += c.user_time;
        total.kernel_time += c.kernel_time;
        add_direct_descendants(total, child_id, scanned);
    }
}

// Lists each parent before its own children: if 10 has children 11 and 14, and 11 has 12, the
// result is 11, 12, 14. Loops are caught through seen rather than the scanned marks, so pm stays
// unchanged.
void collect_descendants(int pid, const PROC_MAP& pm, std::set<int>& seen, std::vector<int>& out) {
    auto it = pm.find(pid);
    if (it == pm.end()) return;
    for (int child_id : it->second.children) {
        if (!seen.insert(child_id).second) continue;
        out.push_back(child_id);
        collect_descendants(child_id, pm, seen, out);
    }
}

}  // namespace

// Works in two passes, because a child may be read before its parent. The result is 0 even on
// failure, so callers can only tell from an empty pm.
int procinfo_setup(PROC_MAP& pm) {
    pm.clear();
    DIR* dir = opendir("/proc");
    if (!dir) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    while (dirent* e = readdir(dir)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        // Small buffers: this also runs on the timer thread's 32 KB stack.
        char path[300];
        snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
        FILE* f = fopen(path, "r");
        if (!f) continue;  // the process ended during the scan
        char line[1024];
        bool got = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        if (!got) continue;
        PROCINFO p;
        if (!parse_stat_line(line, p)) continue;
        pm.emplace(p.id, p);
    }
    closedir(dir);
    // Walking the map in id order leaves each children list sorted. A parent id that is not in the
    // table, such as 0, leaves the process without a parent link.
    for (auto& entry : pm) {
        auto parent = pm.find(entry.second.parent_id);
        if (parent != pm.end() && parent->first != entry.first)
            parent->second.children.push_back(entry.first);
    }
    return 0;
}

// The caller sets total.id and starts with zeroed sums, since everything here is added on top.
void process_tree_totals(PROCINFO& total, const std::vector<int>* other_ids, PROC_MAP& pm,
                         const char* command) {
    for (auto& entry : pm) {
        PROCINFO& p = entry.second;
        bool root = p.id == total.id;
        // An id that is both total.id and in other_ids still makes one root, because each table
        // entry is visited once.
        if (!root && other_ids) {
            for (int id : *other_ids) {
                if (id == p.id) {
                    root = true;
                    break;
                }
            }
        }
        if (root) {
            p.is_platform_process = true;
            p.scanned = true;
            total.virtual_size += p.virtual_size;
            total.working_set_size += p.working_set_size;
            total.user_time += p.user_time;
            total.kernel_time += p.kernel_time;
            add_descendants(total, p, pm);
        }
        // An exact, case-sensitive match over the whole table, inside the tree or not; it changes
        // no totals.
        if (command && !strcmp(p.command, command)) p.is_platform_process = true;
    }
}

bool process_tree_cpu_time_direct(int pid, double& seconds) {
    seconds = 0;
    if (!have_children_lists()) return false;
    // True with 0 seconds: false is kept for a kernel without the lists, as it sends
    // process_tree_cpu_time to the full scan.
    if (pid <= 0) return true;
    PROCINFO root;
    if (!read_stat_file(pid, root)) return true;
    PROCINFO total;
    total.user_time = root.user_time;
    total.kernel_time = root.kernel_time;
    // Seeded with the root, whose times are already in total, so a loop back to it adds nothing
    // twice.
    std::set<int> scanned{pid};
    add_direct_descendants(total, pid, scanned);
    seconds = total.user_time + total.kernel_time;
    return true;
}

double process_tree_cpu_time(int pid) {
    double seconds;
    // Reading the tree itself costs the same however many processes the host runs.
    if (process_tree_cpu_time_direct(pid, seconds)) return seconds;
    return process_tree_cpu_time_scan(pid);
}

double process_tree_cpu_time_scan(int pid) {
    if (pid <= 0) return 0;
    PROC_MAP pm;
    procinfo_setup(pm);
    PROCINFO total;
    total.id = pid;
    // If pid is not in the table no root matches, and the sum stays 0.
    process_tree_totals(total, nullptr, pm, nullptr);
    return total.user_time + total.kernel_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    procinfo_setup(pm);
    // Holding pid from the start keeps it out of the result even if the links loop.
    std::set<int> seen{pid};
    collect_descendants(pid, pm, seen, pids);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> pids;
    get_descendants(getpid(), pids);
    for (int pid : pids) kill(pid, resume ? SIGCONT : SIGSTOP);
}

void kill_descendants(int child_pid) {
    std::vector<int> pids;
    // Taken before any signal: once a process dies, its children get another parent and could no
    // longer be found below this one.
    get_descendants(getpid(), pids);
    if (child_pid == 0) {
        for (int pid : pids) kill(pid, SIGTERM);
        return;
    }
    kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        bool any_left = false;
        for (int pid : pids) {
            int status;
            // 0 means the process is still our child and has not ended; reaping is fine here.
            if (waitpid(pid, &status, WNOHANG) == 0) any_left = true;
        }
        // Ends the wait early, so the full ten rounds pass only while a child is still running.
        if (!any_left) return;
        sleep_seconds(1);
    }
    // The old list reaches processes that have since lost their parent; the new scan then adds
    // those started during the wait.
    for (int pid : pids) kill(pid, SIGTERM);
    get_descendants(getpid(), pids);
    for (int pid : pids) kill(pid, SIGTERM);
}
