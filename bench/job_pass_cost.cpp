// What one monitoring pass costs kelvane itself while a job runs under the two
// simulators (the client and VBoxManage), with a large VM log and with many
// processes on the host. Each case runs in a PID namespace of its own when we
// may create one, so that the host holds exactly the asked number of processes.
//
//   kelvane-bench-pass [--build DIR] [--passes N] [--scale S] [--dir DIR] [--cases LIST]
//
// LIST is a comma-separated choice of: base (100 KB log, 100 processes),
// log100m, log1g (100 MB, 1 GB log, 100 processes), proc2000 (100 KB log,
// 2,000 processes). The first case listed is the one the others are compared with.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KELVANE_BUILD_DIR
// Used when the build does not pass its own value. The path is relative, so the simulators and
// kelvane are then found only when the bench starts in the directory that holds build.
#define KELVANE_BUILD_DIR "build"
#endif

namespace {

struct Options {
    std::string build = KELVANE_BUILD_DIR;
    std::string dir = "/tmp";
    int passes = 40;
    double scale = 10;
    std::vector<std::string> cases = {"base", "log100m", "log1g", "proc2000"};
};

// log_bytes is the size the VM log is padded to. processes is the total wanted in the namespace,
// with the bench itself, the client, kelvane and the VM counted in.
struct Case {
    const char* name;
    const char* label;
    long long log_bytes;
    int processes;
};

const Case kCases[] = {
    {"base", "100 KB log, 100 processes", 100LL * 1000, 100},
    {"log100m", "100 MB log, 100 processes", 100LL * 1000 * 1000, 100},
    {"log1g", "1 GB log, 100 processes", 1000LL * 1000 * 1000, 100},
    {"proc2000", "100 KB log, 2000 processes", 100LL * 1000, 2000},
};

// What a case measured over its window of passes.
struct Result {
    // Starts out false, so a case that breaks off before the end of its window counts as failed
    // without further code.
    bool ok = false;
    std::string error;
    int processes_seen = 0;
    int passes = 0;
    double seconds = 0;
    double cpu_ns = 0;  // kelvane's own threads
    // rchar and wchar count the bytes passed through read and write calls, even when the page
    // cache serves them. read_bytes and write_bytes count what went to or from storage, so they
    // can stay at zero while rchar grows.
    double rchar = 0, wchar = 0, read_bytes = 0, write_bytes = 0;
};

// Taken from the steady clock, so a change of the system time cannot shift a deadline or a window.
// Only differences between two values mean anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened gives an empty string. Callers lean on that for threads and
// processes that vanish while /proc is being read. It reads to the end of the stream because files
// in /proc report a size of zero.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The -1 for a missing file is below any log size, so loops that wait for a file to grow also wait
// for it to appear, and find_vm_log takes any result from 0 up as proof that the file exists.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Processes are the numeric names in /proc. The caller is among them, and so are finished children
// that nobody has waited for.
int count_processes() {
    int n = 0;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') n++;
        }
        closedir(d);
    }
    return n;
}

int parent_of(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a closing one, so the
    // fields are read after the last ')'. For "12 (a) b) S 7" that leaves " S 7", and the parent
    // is 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state;
    int ppid = -1;
    sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

// Returns the first match in directory order, or 0 when there is none. Names that are not numbers
// become 0 in atoi and are passed over.
int child_of(int parent) {
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            int pid = atoi(e->d_name);
            if (pid > 0 && parent_of(pid) == parent) {
                closedir(d);
                return pid;
            }
        }
        closedir(d);
    }
    return 0;
}

// Nanoseconds on a CPU of all of a process's threads.
double cpu_ns(int pid) {
    double total = 0;
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(task.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string s = read_text(task + "/" + e->d_name + "/schedstat");
            // The first field of schedstat is the run time in nanoseconds, and atof stops at the
            // blank after it. A thread that ended since the directory was read gives an empty text
            // and adds 0.
            total += atof(s.c_str());
        }
        closedir(d);
    }
    return total;
}

// I/O counters of a process's own threads. /proc/PID/io would also hold what its
// VBoxManage runs read and wrote, since a reaped child's counts go to its parent.
void read_io(int pid, Result& r) {
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(read_text(task + "/" + e->d_name + "/io"));
        std::string key;
        double value;
        while (in >> key >> value) {
            if (key == "rchar:") r.rchar += value;
            if (key == "wchar:") r.wchar += value;
            if (key == "read_bytes:") r.read_bytes += value;
            if (key == "write_bytes:") r.write_bytes += value;
        }
    }
    closedir(d);
}

// Each pass polls the VM once; the simulator records every call it answers.
int count_polls(const std::string& calls) {
    std::string text = read_text(calls);
    int n = 0;
    // Moving on by one character after a hit is enough to find the next one. The whole file is
    // read again on each call, which is why wait_polls calls this only when the file has grown.
    for (size_t p = 0; (p = text.find("\"showvminfo\"", p)) != std::string::npos; p++) n++;
    return n;
}

// Collects finished children without blocking. In a namespace of its own the bench is process 1
// and inherits orphans too; left uncollected, they would stay in /proc and raise the process
// count.
void reap() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Waits until the simulator has answered `more` further polls and returns the
// count, right after the poll that ended the wait (so windows start and end at
// the same point of a pass). Returns -1 after timeout seconds.
int wait_polls(const std::string& calls, int from, int more, double timeout) {
    double end = now() + timeout;
    long long size = file_size(calls);
    while (now() < end) {
        long long s = file_size(calls);
        // The cheap size check runs every half millisecond, and the log is parsed only after
        // growth. With from 12 and more 3 the wait ends at 15 or above, and the true count is
        // returned because several polls may arrive between two looks.
        if (s != size) {
            size = s;
            int n = count_polls(calls);
            if (n >= from + more) return n;
        }
        reap();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return -1;
}

// A zero or negative n starts nothing, which happens when the host already runs more processes
// than the case asks for. Failed forks are left out of pids, so the list may be shorter than n.
void spawn_sleepers(int n, std::vector<pid_t>& pids) {
    for (int i = 0; i < n; i++) {
        pid_t p = fork();
        if (p == 0) {
            // Ties the sleeper to its parent: if the bench dies before finish runs, the kernel
            // kills the sleeper. The endless pause below keeps the child from ever returning into
            // the parent's code.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        if (p > 0) pids.push_back(p);
    }
}

void pad_log(const std::string& path, long long target) {
    // Without O_CREAT a missing log is not created. O_APPEND puts each chunk at the current end,
    // even if the VM process writes to the same log in between.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    std::string line = "00:00:00.500000 bench filler " + std::string(70, '.') + "\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    long long size = file_size(path);
    while (size < target) {
        // The last write is cut to land on the target. A line has 100 bytes and a full chunk
        // 1,048,600, so a log of 3,000 bytes with a target of 100,000 gets a single write of
        // 97,000.
        size_t n = static_cast<size_t>(std::min<long long>(target - size, chunk.size()));
        if (write(fd, chunk.data(), n) <= 0) break;
        size += static_cast<long long>(n);
    }
    close(fd);
}

// Looks for a VBox.log one level down, in a directory whose name starts with velor_. An empty
// result means the VM has no log yet, which run_case treats as a failed start.
std::string find_vm_log(const std::string& slot) {
    if (DIR* d = opendir(slot.c_str())) {
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, "velor_", 6) != 0) continue;
            std::string p = slot + "/" + e->d_name + "/Logs/VBox.log";
            if (file_size(p) >= 0) {
                closedir(d);
                return p;
            }
        }
        closedir(d);
    }
    return "";
}

void remove_tree(const std::string& path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str())) {
    }
}

// Prepares a slot directory, starts the client in it, waits for the VM, pads the log, lets some
// passes go by and then measures between two polls. Once the client is forked, each way out must
// go through finish, or processes and files would be left behind.
Result run_case(const Options& o, const Case& c, const std::string& work) {
    Result r;
    std::string slot = work + "/slot", home = work + "/home", calls = home + "/sim-calls.log";
    mkdir(work.c_str(), 0755);
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    write_text(slot + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
               "<enable_shared_directory/>\n</vbox_job>\n");
    write_text(slot + "/vm_image.vdi", "#kelvane-guest-script\nlog up\nidle\n");

    // The client, kelvane and the VM process come on top of what is here now.
    std::vector<pid_t> sleepers;
    // The 3 leaves room for the client, kelvane and the VM. In a fresh namespace only the bench
    // itself is counted, so 100 asked processes give 100 - 1 - 3 = 96 sleepers.
    spawn_sleepers(c.processes - count_processes() - 3, sleepers);

    std::string client = o.build + "/sim/client/velor-client-sim";
    std::string kelvane = o.build + "/driver/program/kelvane";
    // The simulator's directory comes first in PATH, so a lookup of VBoxManage finds the simulator
    // before a real VirtualBox. The variables are set after the fork and leave the bench's own
    // environment alone.
    std::string path =
        o.build + "/sim/vboxmanage/bin:" + (getenv("PATH") ? getenv("PATH") : "/bin");
    char scale[32];
    snprintf(scale, sizeof(scale), "%g", o.scale);
    pid_t client_pid = fork();
    if (client_pid == 0) {
        setenv("PATH", path.c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        setenv("HOME", work.c_str(), 1);
        setenv("KELVANE_TIME_SCALE", scale, 1);
        unsetenv("KELVANE_TIME_ORIGIN");
        int fd = open((work + "/client.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        execl(client.c_str(), client.c_str(), "--slot", slot.c_str(), "--result-name",
              "bench_result_0", "--checkpoint-period", "1000000", "--format", "text", "--output",
              (work + "/summary.txt").c_str(), "--", kelvane.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be flushed twice.
        _exit(127);
    }

    int vm_pid = 0, kelvane_pid = 0;
    std::string vm_log;
    // Captures by reference, so it sees the process ids that are filled in further down.
    auto finish = [&]() {
        // The client ends the job and removes its shared segment on SIGTERM.
        kill(client_pid, SIGTERM);
        // Gives the client up to 500 x 10 ms = 5 seconds to end by itself. waitpid returns 0 only
        // while it still runs; a client that reap has already collected gives -1 and also ends the
        // loop.
        for (int i = 0; i < 500 && waitpid(client_pid, nullptr, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        kill(client_pid, SIGKILL);
        // Zero means the process was never found. The test matters, since kill with process id 0
        // would signal the bench's own process group.
        if (kelvane_pid > 0) kill(kelvane_pid, SIGKILL);
        if (vm_pid > 0) kill(vm_pid, SIGKILL);
        for (pid_t p : sleepers) kill(p, SIGKILL);
        reap();
        // Comes after the kills, so that the processes stopped above are no longer writing into
        // the tree while it is deleted.
        remove_tree(work);
    };

    // Running out of these 120 seconds is no failure in itself; the check on the log path and the
    // two process ids below decides.
    double deadline = now() + 120;
    while (now() < deadline &&
           read_text(slot + "/stderr.txt").find("Successfully started VM") == std::string::npos) {
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    vm_log = find_vm_log(slot);
    // kelvane is found as the client's child. The sleepers cannot be mistaken for it, because
    // their parent is the bench.
    kelvane_pid = child_of(client_pid);
    std::string log = read_text(vm_log);
    size_t at = log.find("Process ID: ");
    // 12 is the length of "Process ID: ", and atoi stops at the first character that is no digit.
    if (at != std::string::npos) vm_pid = atoi(log.c_str() + at + 12);
    if (vm_log.empty() || kelvane_pid <= 0 || vm_pid <= 0) {
        r.error = "the job did not start (see " + work + "/client.log)";
        finish();
        return r;
    }

    int polls = wait_polls(calls, count_polls(calls), 3, 60);
    pad_log(vm_log, c.log_bytes);
    // A pass has copied the padded log once; the window starts two passes later.
    deadline = now() + 600;
    while (now() < deadline && file_size(slot + "/VBox.log") < c.log_bytes) {
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The count returned here is that of the poll which opens the window, so the snapshots that
    // follow must come straight after it.
    polls = wait_polls(calls, count_polls(calls), 2, 600);
    if (polls < 0) {
        r.error = "kelvane stopped polling";
        finish();
        return r;
    }

    Result start;
    double t0 = now();
    start.cpu_ns = cpu_ns(kelvane_pid);
    read_io(kelvane_pid, start);
    // The time limit grows with the work: 40 passes allow 60 + 40 x 30 = 1,260 seconds.
    int end = wait_polls(calls, polls, o.passes, 60 + o.passes * 30.0);
    double t1 = now();
    r.cpu_ns = cpu_ns(kelvane_pid) - start.cpu_ns;
    // r's I/O fields are still zero here, so this stores the end totals, and the subtractions turn
    // them into the window's share: 5,000 at the start and 9,000 at the end leave 4,000.
    read_io(kelvane_pid, r);
    r.rchar -= start.rchar;
    r.wchar -= start.wchar;
    r.read_bytes -= start.read_bytes;
    r.write_bytes -= start.write_bytes;
    // Must be taken before finish, which kills the processes being counted.
    r.processes_seen = count_processes();
    if (end < 0) {
        r.error = "kelvane stopped polling";
    } else {
        r.ok = true;
        // The polls really seen, which can exceed the number asked for: from 5 to 46 gives 41
        // passes even if 40 were wanted. Dividing by the real count keeps the per-pass figures
        // right.
        r.passes = end - polls;
        r.seconds = t1 - t0;
    }
    finish();
    return r;
}

// Runs one case in a fresh PID namespace (with its own /proc) when we may make
// one, else on the host as it is; the result comes back through a pipe.
Result run_isolated(const Options& o, const Case& c, bool& isolated) {
    int fds[2];
    if (pipe(fds) != 0) return Result();
    std::string work = o.dir + "/kelvane-bench-" + std::to_string(getpid()) + "-" + c.name;
    pid_t outer = fork();
    if (outer == 0) {
        close(fds[0]);
        // The mounts are made private first, so that the /proc mounted by the inner process does
        // not spread to the host's mount namespace.
        bool ns = unshare(CLONE_NEWPID | CLONE_NEWNS) == 0 &&
                  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        pid_t inner = fork();
        if (inner == 0) {
            // Has to happen in the inner process, since a proc mount shows the PID namespace of
            // the process that mounts it.
            if (ns && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr))
                ns = false;
            Result r = run_case(o, c, work);
            char buf[512];
            // Ten numbers on the first line, the error text on the second. With %.17g a double
            // survives the trip through text unchanged. The order must match the reads in the
            // parent.
            int n =
                snprintf(buf, sizeof(buf), "%d %d %d %d %.17g %.17g %.17g %.17g %.17g %.17g\n%s",
                         r.ok, ns, r.processes_seen, r.passes, r.seconds, r.cpu_ns, r.rchar,
                         r.wchar, r.read_bytes, r.write_bytes, r.error.c_str());
            if (write(fds[1], buf, static_cast<size_t>(n)) < 0) {
            }
            _exit(0);
        }
        close(fds[1]);
        int status;
        waitpid(inner, &status, 0);
        _exit(0);
    }
    // The parent must give up its own write end, or its read loop would never see the end of the
    // pipe. Processes forked during the case inherit that end too, so the loop also waits for them
    // to go.
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(outer, nullptr, 0);

    Result r;
    int ok = 0, ns = 0;
    std::istringstream in(text);
    in >> ok >> ns >> r.processes_seen >> r.passes >> r.seconds >> r.cpu_ns >> r.rchar >> r.wchar >>
        r.read_bytes >> r.write_bytes;
    // The first getline only takes what is left of the line of numbers; the second one reads the
    // error text.
    std::getline(in, r.error);
    std::getline(in, r.error);
    // Asking for at least one pass protects the division by r.passes in the result table.
    r.ok = ok && r.passes > 0;
    if (!r.ok && r.error.empty()) r.error = "the case ended without a result";
    isolated = ns;
    return r;
}

// A base of zero is normal for disk reads. Zero against zero counts as unchanged, anything above
// it as infinite; 3.0 against 1.5 gives (x2.00).
std::string ratio(double value, double base) {
    char buf[32];
    if (base <= 0) {
        snprintf(buf, sizeof(buf), value <= 0 ? "(x1.00)" : "(x  inf)");
    } else {
        snprintf(buf, sizeof(buf), "(x%.2f)", value / base);
    }
    return buf;
}

int usage() {
    fprintf(stderr,
            "usage: kelvane-bench-pass [--build DIR] [--passes N] [--scale S] [--dir DIR]\n"
            "                          [--cases base,log100m,log1g,proc2000]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options come in pairs of name and value, so a name in last place is refused here.
        if (i + 1 >= argc) return usage();
        std::string v = argv[++i];
        if (a == "--build") {
            o.build = v;
        } else if (a == "--passes") {
            o.passes = atoi(v.c_str());
        } else if (a == "--scale") {
            o.scale = atof(v.c_str());
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--cases") {
            o.cases.clear();
            std::stringstream s(v);
            std::string item;
            while (std::getline(s, item, ',')) o.cases.push_back(item);
        } else {
            return usage();
        }
    }
    // atoi and atof turn text that is no number into 0, so this refuses such values as well.
    if (o.passes < 1 || o.scale <= 0) return usage();

    std::vector<const Case*> chosen;
    for (const std::string& name : o.cases) {
        const Case* found = nullptr;
        for (const Case& c : kCases) {
            if (name == c.name) found = &c;
        }
        // An unknown name ends the program before any case has run, so a typing slip does not cost
        // the time of the cases listed ahead of it.
        if (!found) return usage();
        chosen.push_back(found);
    }

    printf("kelvane per-pass cost: %s, %d passes per case, clock scale %g\n", o.build.c_str(),
           o.passes, o.scale);
    std::vector<Result> results;
    bool all_ok = true;
    for (const Case* c : chosen) {
        bool isolated = false;
        fprintf(stderr, "running %s ...\n", c->label);
        Result r = run_isolated(o, *c, isolated);
        if (!r.ok) {
            fprintf(stderr, "  %s: %s\n", c->name, r.error.c_str());
            all_ok = false;
        } else if (!isolated) {
            fprintf(stderr,
                    "  no PID namespace (needs root): the host's own processes count too\n");
        }
        // Failed cases are stored as well, because the table pairs results[i] with chosen[i].
        results.push_back(r);
    }

    const Result& base = results.front();
    // A failed first case has no passes and gives 0 here, so later rows still print, with (x  inf)
    // wherever their own value is above zero.
    auto per = [](double v, const Result& r) { return r.passes ? v / r.passes : 0; };
    printf("\n%-28s %6s %7s  %-20s %-22s %-18s %-18s %s\n", "case", "procs", "passes",
           "CPU ms/pass", "read B/pass (rchar)", "written B/pass", "disk read B/pass",
           "wall ms/pass");
    for (size_t i = 0; i < chosen.size(); i++) {
        const Result& r = results[i];
        if (!r.ok) {
            printf("%-28s failed: %s\n", chosen[i]->label, r.error.c_str());
            continue;
        }
        // Nanoseconds to milliseconds: 120,000,000 ns over 40 passes are 3,000,000 ns each,
        // printed as 3.000.
        double cpu = per(r.cpu_ns, r) / 1e6, bcpu = per(base.cpu_ns, base) / 1e6;
        double rd = per(r.rchar, r), brd = per(base.rchar, base);
        double wr = per(r.wchar, r), bwr = per(base.wchar, base);
        double dr = per(r.read_bytes, r), bdr = per(base.read_bytes, base);
        char c1[64], c2[64], c3[64], c4[64];
        snprintf(c1, sizeof(c1), "%.3f %s", cpu, ratio(cpu, bcpu).c_str());
        snprintf(c2, sizeof(c2), "%.0f %s", rd, ratio(rd, brd).c_str());
        snprintf(c3, sizeof(c3), "%.0f %s", wr, ratio(wr, bwr).c_str());
        snprintf(c4, sizeof(c4), "%.0f %s", dr, ratio(dr, bdr).c_str());
        printf("%-28s %6d %7d  %-20s %-22s %-18s %-18s %.1f\n", chosen[i]->label, r.processes_seen,
               r.passes, c1, c2, c3, c4, r.seconds * 1000 / r.passes);
    }
    printf(
        "\nRatios are to the first case. The VM log does not change during a window, so every\n"
        "byte written there was written by a pass whose log did not change.\n");
    return all_ok ? 0 : 1;
}
