// Process snapshots against real processes: stat parsing, tree CPU totals compared with the
// kernel's per-process CPU clocks, descendants, and signals to descendants.
#include "runtime/procinfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double cpu_clock_of(pid_t pid) {
    clockid_t cid;
    if (clock_getcpuclockid(pid, &cid) != 0) return -1;
    timespec ts;
    if (clock_gettime(cid, &ts) != 0) return -1;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn_cpu(double seconds) {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    double start = ts.tv_sec + ts.tv_nsec / 1e9;
    volatile unsigned long x = 0;
    while (true) {
        for (int i = 0; i < 100000; i++) x = x + i;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        if (ts.tv_sec + ts.tv_nsec / 1e9 - start >= seconds) break;
    }
}

void write_pid(int fd) {
    int pid = getpid();
    ssize_t n = write(fd, &pid, sizeof(pid));
    (void)n;
}

// Blocks until the test closes the hold pipe.
void wait_release(int fd) {
    char c;
    while (read(fd, &c, 1) > 0) {
    }
}

// A parent that forks `children` children; each child optionally forks one grandchild. Every
// process burns its share of CPU, reports its pid, then waits for release.
struct Tree {
    pid_t root = -1;
    std::vector<int> pids;  // in the order they reported
    int hold[2] = {-1, -1};

    bool start(int children, bool grandchildren, double root_burn, double child_burn) {
        int ready[2];
        if (pipe(ready) || pipe(hold)) return false;
        int expected = 1 + children * (grandchildren ? 2 : 1);
        root = fork();
        if (root == 0) {
            close(ready[0]);
            close(hold[1]);
            std::vector<pid_t> kids;
            for (int i = 0; i < children; i++) {
                pid_t c = fork();
                if (c == 0) {
                    if (grandchildren && fork() == 0) {
                        burn_cpu(child_burn);
                        write_pid(ready[1]);
                        wait_release(hold[0]);
                        _exit(0);
                    }
                    burn_cpu(child_burn);
                    write_pid(ready[1]);
                    wait_release(hold[0]);
                    while (wait(nullptr) > 0) {
                    }
                    _exit(0);
                }
                kids.push_back(c);
            }
            burn_cpu(root_burn);
            write_pid(ready[1]);
            wait_release(hold[0]);
            while (wait(nullptr) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold[0] = -1;
        for (int i = 0; i < expected; i++) {
            int pid;
            if (read(ready[0], &pid, sizeof(pid)) != sizeof(pid)) break;
            pids.push_back(pid);
        }
        close(ready[0]);
        return static_cast<int>(pids.size()) == expected;
    }

    ~Tree() {
        if (hold[1] >= 0) close(hold[1]);
        if (root > 0) waitpid(root, nullptr, 0);
    }
};

// A child whose command name is set to name; it waits to be killed.
pid_t spawn_named(const char* name, int ready_fd) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name, 0, 0, 0);
        char c = 1;
        ssize_t n = write(ready_fd, &c, 1);
        (void)n;
        while (true) pause();
    }
    return pid;
}

char proc_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

TEST(ProcinfoSetup, OwnProcessIsPlatformProcessWithParentAndCommand) {
    PROC_MAP pm;
    ASSERT_EQ(0, procinfo_setup(pm));
    auto it = pm.find(getpid());
    ASSERT_NE(pm.end(), it);
    EXPECT_EQ(getppid(), it->second.parent_id);
    EXPECT_TRUE(it->second.is_platform_process);
    EXPECT_GT(it->second.virtual_size, 0);
    EXPECT_GT(it->second.working_set_size, 0);
    auto parent = pm.find(getppid());
    ASSERT_NE(pm.end(), parent);
    const auto& kids = parent->second.children;
    EXPECT_NE(kids.end(), std::find(kids.begin(), kids.end(), getpid()));
}

TEST(ProcinfoSetup, CommandNamesWithBlanksAndParenthesesParse) {
    struct Case {
        const char* name;
        bool platform;
    };
    const Case cases[] = {
        {"with space", false}, {"open(paren", false},  {"a) b (c", false},
        {"x)", false},         {"My VELOR job", true},
    };
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    std::vector<pid_t> pids;
    for (const Case& c : cases) pids.push_back(spawn_named(c.name, ready[1]));
    for (size_t i = 0; i < pids.size(); i++) {
        char c;
        ASSERT_EQ(1, read(ready[0], &c, 1));
    }
    PROC_MAP pm;
    procinfo_setup(pm);
    for (size_t i = 0; i < pids.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        auto it = pm.find(pids[i]);
        ASSERT_NE(pm.end(), it);
        EXPECT_STREQ(cases[i].name, it->second.command);
        EXPECT_EQ(getpid(), it->second.parent_id);
        EXPECT_EQ(cases[i].platform, it->second.is_platform_process);
    }
    for (pid_t p : pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    close(ready[0]);
    close(ready[1]);
}

TEST(ProcessTreeCpuTime, MatchesKernelAccountingOfParentAndBurningChildren) {
    Tree t;
    ASSERT_TRUE(t.start(2, false, 0.2, 0.4));
    double kernel = 0;
    for (int pid : t.pids) kernel += cpu_clock_of(pid);
    double tree = process_tree_cpu_time(t.root);
    // /proc reports whole ticks of 10 ms per process and per mode.
    EXPECT_NEAR(kernel, tree, 0.02 * t.pids.size() + 0.02);
    EXPECT_GT(tree, 0.9);
    // The root alone is far less than its tree: the children were counted.
    EXPECT_GT(tree - cpu_clock_of(t.root), 0.7);
}

TEST(ProcessTreeCpuTime, GrandchildrenCount) {
    Tree t;
    ASSERT_TRUE(t.start(1, true, 0.05, 0.3));
    double kernel = 0;
    for (int pid : t.pids) kernel += cpu_clock_of(pid);
    EXPECT_NEAR(kernel, process_tree_cpu_time(t.root), 0.02 * t.pids.size() + 0.02);
}

// The tree read through its own children lists and the scan of all of /proc give the same
// number, also for a child forked by a thread other than the main one (the kernel lists it
// under that thread).
TEST(ProcessTreeCpuTime, DirectReadAndScanAgree) {
    int ready[2], hold[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(hold));
    auto leaf = [&](double burn) {
        burn_cpu(burn);
        write_pid(ready[1]);
        wait_release(hold[0]);
    };
    pid_t root = fork();
    if (root == 0) {
        close(hold[1]);
        if (fork() == 0) {
            if (fork() == 0) {
                leaf(0.05);
                _exit(0);
            }
            leaf(0.1);
            _exit(0);
        }
        std::thread t([&] {
            if (fork() == 0) {
                leaf(0.15);
                _exit(0);
            }
            wait_release(hold[0]);
        });
        leaf(0.02);
        t.join();
        while (wait(nullptr) > 0) {
        }
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    std::vector<int> pids;
    int pid;
    while (pids.size() < 4 && read(ready[0], &pid, sizeof(pid)) == sizeof(pid)) pids.push_back(pid);
    close(ready[0]);
    ASSERT_EQ(4u, pids.size());

    double direct = -1;
    if (!process_tree_cpu_time_direct(root, direct)) {
        GTEST_SKIP() << "this kernel keeps no children lists";
    }
    EXPECT_EQ(process_tree_cpu_time_scan(root), direct);
    EXPECT_EQ(direct, process_tree_cpu_time(root));
    double kernel = 0;
    for (int p : pids) kernel += cpu_clock_of(p);
    EXPECT_NEAR(kernel, direct, 0.02 * pids.size() + 0.02);
    EXPECT_GT(direct, 0.25);

    close(hold[1]);
    waitpid(root, nullptr, 0);
}

TEST(ProcessTreeCpuTime, ZeroForNoProcess) {
    EXPECT_EQ(0, process_tree_cpu_time(0));
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
    EXPECT_EQ(0, process_tree_cpu_time(pid));
    EXPECT_EQ(0, process_tree_cpu_time_scan(pid));
}

// Table built by hand: roots are summed, descendants add times and raise the sizes, and a loop
// in the parent links ends the walk instead of running for ever.
TEST(ProcessTreeTotals, SumsRootsMaxesSizesAndStopsAtLoops) {
    auto make = [](int id, int parent, double vsize, double ws, double user, double kernel,
                   const char* cmd) {
        PROCINFO p;
        p.id = id;
        p.parent_id = parent;
        p.virtual_size = vsize;
        p.working_set_size = ws;
        p.user_time = user;
        p.kernel_time = kernel;
        strcpy(p.command, cmd);
        return p;
    };
    PROC_MAP pm;
    pm[10] = make(10, 1, 100, 10, 1, 0.5, "root");
    pm[11] = make(11, 10, 500, 5, 2, 0.25, "child");
    pm[12] = make(12, 11, 50, 80, 4, 0, "grandchild");
    pm[20] = make(20, 1, 200, 20, 8, 0, "other root");
    pm[30] = make(30, 31, 1, 1, 16, 0, "loop a");
    pm[31] = make(31, 30, 1, 1, 32, 0, "loop b");
    pm[40] = make(40, 1, 1, 1, 64, 0, "vboxsvc");
    pm[10].children = {11};
    pm[11].children = {12};
    pm[30].children = {31};
    pm[31].children = {30};

    PROCINFO total;
    total.id = 10;
    std::vector<int> others = {20, 30};
    process_tree_totals(total, &others, pm, "vboxsvc");
    EXPECT_DOUBLE_EQ(1 + 2 + 4 + 8 + 16 + 32, total.user_time);
    EXPECT_DOUBLE_EQ(0.75, total.kernel_time);
    // Root 10 adds 100, its child raises that to 500, roots 20 and 30 then add 200 and 1.
    EXPECT_DOUBLE_EQ(701, total.virtual_size);
    // 10, raised to 80 by the grandchild, then + 20 + 1.
    EXPECT_DOUBLE_EQ(101, total.working_set_size);
    for (int id : {10, 11, 12, 20, 30, 31, 40}) EXPECT_TRUE(pm[id].is_platform_process) << id;
    EXPECT_FALSE(pm[40].scanned);
}

TEST(Descendants, DepthFirstEachOnceWithoutTheStart) {
    Tree t;
    ASSERT_TRUE(t.start(2, true, 0, 0));
    std::vector<int> d;
    get_descendants(t.root, d);
    ASSERT_EQ(4u, d.size());
    std::vector<int> sorted_d = d, sorted_p(t.pids.begin(), t.pids.end());
    std::sort(sorted_d.begin(), sorted_d.end());
    sorted_p.erase(std::find(sorted_p.begin(), sorted_p.end(), t.root));
    std::sort(sorted_p.begin(), sorted_p.end());
    EXPECT_EQ(sorted_p, sorted_d);
    // Depth first: each child is directly followed by its own child.
    PROC_MAP pm;
    procinfo_setup(pm);
    for (size_t i = 0; i < d.size(); i += 2) {
        EXPECT_EQ(t.root, pm[d[i]].parent_id);
        EXPECT_EQ(d[i], pm[d[i + 1]].parent_id);
    }
}

TEST(Descendants, SuspendAndResumeStopsAndContinuesThem) {
    Tree t;
    ASSERT_TRUE(t.start(1, false, 0, 0));
    // Our own descendants: the tree's root and its child.
    suspend_or_resume_descendants(false);
    for (int pid : t.pids) {
        char s = '?';
        for (int i = 0; i < 100 && (s = proc_state(pid)) != 'T'; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ('T', s) << pid;
    }
    suspend_or_resume_descendants(true);
    for (int pid : t.pids) {
        char s = 'T';
        for (int i = 0; i < 100 && (s = proc_state(pid)) == 'T'; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE('T', s) << pid;
    }
}

TEST(KillDescendants, ChildThatExitsAtOnceEndsAfterTheFirstCheck) {
    pid_t child = fork();
    if (child == 0) {
        while (true) pause();
    }
    auto start = std::chrono::steady_clock::now();
    kill_descendants(child);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At most one 1-second wait while the signal is delivered; never the ten rounds.
    EXPECT_LT(secs, 2.5);
    // kill_descendants reaped it.
    EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));
}

// A child that ignores SIGTERM is waited for ten times; then every descendant collected at the
// start gets SIGTERM again, which ends the grandchild. Runs in a child process with a scaled
// clock (when this process has not read its clock yet) so the ten seconds pass quickly.
TEST(KillDescendants, StubbornChildGetsASecondRound) {
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    fflush(nullptr);
    pid_t job = fork();
    if (job == 0) {
        setenv("KELVANE_TIME_SCALE", "20", 1);
        pid_t child = fork();
        if (child == 0) {
            signal(SIGTERM, SIG_IGN);
            pid_t grandchild = fork();
            if (grandchild == 0) {
                signal(SIGTERM, SIG_DFL);
                write_pid(ready[1]);
                while (true) pause();
            }
            write_pid(ready[1]);
            while (true) {
                if (wait(nullptr) < 0) pause();
            }
        }
        int pids[2];
        for (int& p : pids)
            if (read(ready[0], &p, sizeof(p)) != sizeof(p)) _exit(10);
        int grandchild = pids[0] == child ? pids[1] : pids[0];
        kill_descendants(child);
        // The grandchild is the child's to reap; once reaped, it is gone.
        bool gone = false;
        for (int i = 0; i < 500 && !gone; i++) {
            gone = kill(grandchild, 0) != 0;
            if (!gone) usleep(10000);
        }
        bool child_alive = waitpid(child, nullptr, WNOHANG) == 0;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        _exit(!gone ? 11 : !child_alive ? 12 : 0);
    }
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(job, waitpid(job, &status, 0));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(ready[0]);
    close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "11: grandchild not ended, 12: child gone";
    // Ten one-second checks: at least half a real second at the scale of 20.
    EXPECT_GE(secs, 0.45);
}

TEST(KillDescendants, ZeroTerminatesEveryDescendant) {
    Tree t;
    ASSERT_TRUE(t.start(1, true, 0, 0));
    std::vector<int> pids = t.pids;
    kill_descendants(0);
    ASSERT_EQ(t.root, waitpid(t.root, nullptr, 0));
    t.root = -1;
    for (int pid : pids) {
        bool gone = false;
        for (int i = 0; i < 200 && !gone; i++) {
            gone = kill(pid, 0) != 0 || proc_state(pid) == 'Z';
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone) << pid;
    }
}

}  // namespace
