// Whole runs of the kelvane program for scenario tests: a slot directory with
// its own VirtualBox home, the client simulator starting kelvane in it with the
// VirtualBox simulator first on PATH, and readers of what the run left behind.
#ifndef KELVANE_TESTS_DRIVER_SCENARIO_H
#define KELVANE_TESTS_DRIVER_SCENARIO_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/support/driver_fixture.h"
#include "foundation/md5.h"

extern char** environ;

namespace drvtest {

const std::string kBuild = KELVANE_BUILD_DIR;
const std::string kKelvane = kBuild + "/driver/program/kelvane";
const std::string kClient = kBuild + "/sim/client/velor-client-sim";
const std::string kSimBin = kBuild + "/sim/vboxmanage/bin";

// Unscaled seconds, for the test's own time-outs.
inline double real_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

// Undoes the record's escapes (\\, \n, \r, \t).
inline std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
        if (c == '\t') {
            f.push_back(unescape(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    f.push_back(unescape(cur));
    return f;
}

// One argument vector of the simulator's call record (a JSON array of strings).
inline std::vector<std::string> parse_call(const std::string& line) {
    std::vector<std::string> args;
    size_t i = 0;
    while ((i = line.find('"', i)) != std::string::npos) {
        std::string cur;
        for (i++; i < line.size() && line[i] != '"'; i++) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                char c = line[++i];
                cur += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
            } else {
                cur += line[i];
            }
        }
        args.push_back(cur);
        i++;
    }
    return args;
}

inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
}

// A slot directory with its own VirtualBox home, and the runs made in it.
class Scenario {
  public:
    std::string root, slot, home, secret;
    double scale = 40;
    std::string faults;  // sim-faults.conf
    std::vector<std::string> extra_env;
    // KELVANE_TIME_ORIGIN for the runs and for vboxmanage_output; empty: the
    // client sets its own, which a call from the test would not share.
    std::string time_origin;
    bool hide_hypervisor = false;
    std::string record_text;
    int client_status = -1;
    pid_t client_pid = -1;
    // Set by set_faults: the runs leave sim-faults.conf as the simulator left it,
    // so a rule it has used up stays used up for the next run.
    bool faults_kept = false;
    // Where the slot's stderr.txt leads when the slot lies on a small disk.
    std::string job_log;
    bool small_disk = false;
    std::vector<std::string> mounts;  // undone in reverse at the end

    Scenario() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-scn-XXXXXX";
        root = mkdtemp(&tmpl[0]);
        slot = root + "/slot";
        home = root + "/vbox_home";
        secret = root + "/host_secret";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((root + "/nobin").c_str(), 0755);
        write_text(secret, "host secret text\n");
    }

    ~Scenario() {
        // VMs a run left behind must not outlive the test.
        unlink((home + "/sim-faults.conf").c_str());
        std::string list = vboxmanage_output("list runningvms");
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b <= a) continue;
            vboxmanage_output("controlvm " + line.substr(a + 1, b - a - 1) + " poweroff");
        }
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
        if (!getenv("KELVANE_KEEP_SCENARIOS")) drvtest::remove_tree(root);
    }

    // Puts the slot on a tmpfs of that size; false when mounting is not allowed.
    // Call before anything is written to the slot.
    bool use_small_disk(const char* size) {
        std::string disk = root + "/disk";
        mkdir(disk.c_str(), 0755);
        std::string options = std::string("size=") + size;
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
        mounts.push_back(disk);
        small_disk = true;
        slot = disk + "/slot";
        mkdir(slot.c_str(), 0755);
        // The job's log goes on being written while its disk is full.
        job_log = root + "/job.log";
        write_text(job_log, "");
        return symlink(job_log.c_str(), (slot + "/stderr.txt").c_str()) == 0;
    }

    // VirtualBox's machine folder for vm on another file system than the slot's,
    // as a VirtualBox that keeps its files elsewhere has it.
    bool keep_machine_folder_off_disk(const std::string& vm) {
        std::string outside = root + "/machine", inside = slot + "/" + vm;
        mkdir(outside.c_str(), 0755);
        mkdir(inside.c_str(), 0755);
        if (mount(outside.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        mounts.push_back(inside);
        return true;
    }

    // Fills the small disk to the last byte but keep_free; free_disk gives the space back.
    bool fill_disk(off_t keep_free = 0) {
        int fd = open((root + "/disk/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        std::string chunk(1 << 16, 'x');
        for (size_t size = chunk.size(); size > 0; size /= 2) {
            while (write(fd, chunk.data(), size) > 0) {
            }
        }
        struct stat st;
        bool ok = fstat(fd, &st) == 0 &&
                  ftruncate(fd, st.st_size > keep_free ? st.st_size - keep_free : 0) == 0;
        close(fd);
        return ok;
    }
    void free_disk() { unlink((root + "/disk/filler").c_str()); }

    void set_faults(const std::string& rules) {
        faults = rules;
        faults_kept = true;
        write_text(home + "/sim-faults.conf", rules);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("PATH=", 0) == 0 || v.rfind("VBOX_USER_HOME=", 0) == 0 ||
                v.rfind("HOME=", 0) == 0 || v.rfind("KELVANE_", 0) == 0) {
                continue;
            }
            env.push_back(v);
        }
        const char* path = getenv("PATH");
        env.push_back("PATH=" + (hide_hypervisor
                                     ? root + "/nobin"
                                     : kSimBin + ":" + (path ? path : "/usr/bin:/bin")));
        env.push_back("VBOX_USER_HOME=" + home);
        env.push_back("HOME=" + root);
        char buf[64];
        snprintf(buf, sizeof(buf), "KELVANE_TIME_SCALE=%g", scale);
        env.push_back(buf);
        if (!time_origin.empty()) env.push_back("KELVANE_TIME_ORIGIN=" + time_origin);
        for (const std::string& e : extra_env) env.push_back(e);
        return env;
    }

    // Runs the simulator's VBoxManage in this home (setup and clean-up only).
    std::string vboxmanage_output(const std::string& args) {
        std::string cmd = "env VBOX_USER_HOME='" + home +
                          "' KELVANE_TIME_SCALE=" + std::to_string(scale) +
                          (time_origin.empty() ? "" : " KELVANE_TIME_ORIGIN=" + time_origin) +
                          " '" + kSimBin + "/VBoxManage' -q " + args + " 2>&1";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
            pclose(p);
        }
        return out;
    }

    void set_guest(const std::string& script) {
        write_text(slot + "/vm_image.vdi", "#kelvane-guest-script\n" + script);
    }

    void set_job(const std::string& body) {
        write_text(slot + "/vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
    }

    // Starts the client with kelvane as its job; returns at once.
    void start(const std::vector<std::string>& client_args,
               const std::vector<std::string>& kelvane_args, double timeout) {
        if (!faults_kept) write_text(home + "/sim-faults.conf", faults);
        unlink((root + "/record").c_str());
        std::vector<std::string> args = {kClient,          "--slot",    slot,
                                         "--format",       "record",    "--output",
                                         root + "/record", "--timeout", std::to_string(timeout)};
        for (const std::string& a : client_args) args.push_back(a);
        args.push_back("--");
        args.push_back(kKelvane);
        for (const std::string& a : kelvane_args) args.push_back(a);
        std::vector<std::string> env = environment();

        client_pid = fork();
        if (client_pid == 0) {
            std::vector<char*> argv, envp;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            for (std::string& e : env) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0) dup2(null_fd, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    // Waits for the client to end; false when it did not within real_timeout.
    bool wait(double real_timeout = 120) {
        double end = real_now() + real_timeout;
        while (real_now() < end) {
            int status = 0;
            pid_t r = waitpid(client_pid, &status, WNOHANG);
            if (r == client_pid) {
                client_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                client_pid = -1;
                record_text = read_text(root + "/record");
                return true;
            }
            usleep(20000);
        }
        kill(client_pid, SIGKILL);
        waitpid(client_pid, nullptr, 0);
        client_pid = -1;
        record_text = read_text(root + "/record");
        return false;
    }

    // One whole run; false when it did not end within real_timeout.
    bool run(const std::vector<std::string>& client_args,
             const std::vector<std::string>& kelvane_args, double timeout,
             double real_timeout = 120) {
        start(client_args, kelvane_args, timeout);
        return wait(real_timeout);
    }

    // Kills kelvane (the client's child) with SIGKILL; the client then ends too.
    void kill_job() {
        std::istringstream in(read_text("/proc/" + std::to_string(client_pid) + "/task/" +
                                        std::to_string(client_pid) + "/children"));
        pid_t c;
        while (in >> c) kill(c, SIGKILL);
    }

    // Waits until pred holds (checked every 20 ms); false on the time-out.
    bool wait_for(const std::function<bool()>& pred, double real_timeout = 60) {
        double end = real_now() + real_timeout;
        while (real_now() < end) {
            if (pred()) return true;
            usleep(20000);
        }
        return false;
    }

    std::string log() const { return read_text(slot + "/stderr.txt"); }

    // Fields of the record lines of one kind.
    std::vector<std::vector<std::string>> records(const std::string& kind) const {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(record_text);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f = split_tabs(line);
            if (!f.empty() && f[0] == kind) out.push_back(f);
        }
        return out;
    }

    // Contents of a marker file as the client found it, or null text when absent.
    bool marker(const std::string& name, std::string& contents) const {
        for (const auto& f : records("marker")) {
            if (f.size() >= 2 && f[1] == name) {
                contents = f.size() >= 3 ? f[2] : "";
                return true;
            }
        }
        return false;
    }

    // fraction_done values of the app_status messages, in order, with their times.
    std::vector<std::pair<double, double>> fractions() const {
        std::vector<std::pair<double, double>> out;
        for (const auto& f : records("recv")) {
            if (f.size() < 4 || f[2] != "app_status") continue;
            size_t p = f[3].find("<fraction_done>");
            if (p == std::string::npos) continue;
            out.push_back({atof(f[1].c_str()), atof(f[3].c_str() + p + 15)});
        }
        return out;
    }

    // The simulator's calls whose arguments (joined by blanks) contain part.
    std::vector<std::string> calls(const std::string& part) const {
        std::vector<std::string> out;
        std::istringstream in(read_text(home + "/sim-calls.log"));
        std::string line;
        while (std::getline(in, line)) {
            std::string j = joined(parse_call(line));
            if (contains(j, part)) out.push_back(j);
        }
        return out;
    }

    std::string vm_name(const std::string& result_name) const {
        return "velor_" + md5_string(result_name).substr(0, 16);
    }
};

// How a run ends as the client sees it.
enum Marker { FINISH, TEMPORARY, NO_MARKER };

// One row of a table of whole runs, built with named setters, e.g.
//   Row("Quit").job(kJob).guest(kIdle).client({"--at", "300:quit"}).exits_temporarily("86400\n")
struct Row {
    std::string name;
    std::string job_text, guest_script, fault_rules;
    std::vector<std::string> client_args, kelvane_args;
    int exit_status = 0;  // as the client saw it
    Marker marker = FINISH;
    const char* marker_text = nullptr;  // exact contents of the marker; null: not compared
    std::vector<const char*> log_has, log_lacks;
    double client_timeout = 2000;  // client seconds
    double time_scale = 40;
    void (*setup_fn)(Scenario&) = nullptr;   // before the run
    void (*check_fn)(Scenario&) = nullptr;   // after it
    void (*during_fn)(Scenario&) = nullptr;  // while the job runs

    explicit Row(const char* n) : name(n) {}
    // Children of <vbox_job>.
    Row& job(const std::string& text) {
        job_text = text;
        return *this;
    }
    Row& guest(const std::string& script) {
        guest_script = script;
        return *this;
    }
    // sim-faults.conf of the VirtualBox simulator.
    Row& faults(const std::string& rules) {
        fault_rules = rules;
        return *this;
    }
    Row& client(std::vector<std::string> args) {
        client_args = std::move(args);
        return *this;
    }
    Row& kelvane(std::vector<std::string> args) {
        kelvane_args = std::move(args);
        return *this;
    }
    // velor_finish with the status (as exit() hands it on), and its marker.
    Row& finishes(int status, const char* text = nullptr) {
        exit_status = status;
        marker = FINISH;
        marker_text = text;
        return *this;
    }
    Row& exits_temporarily(const char* text) {
        exit_status = 0;
        marker = TEMPORARY;
        marker_text = text;
        return *this;
    }
    // Ends without a runtime exit, so without a marker.
    Row& returns(int status) {
        exit_status = status;
        marker = NO_MARKER;
        marker_text = nullptr;
        return *this;
    }
    Row& logs(std::vector<const char*> lines) {
        log_has = std::move(lines);
        return *this;
    }
    Row& never_logs(std::vector<const char*> lines) {
        log_lacks = std::move(lines);
        return *this;
    }
    Row& timeout(double client_seconds) {
        client_timeout = client_seconds;
        return *this;
    }
    Row& scale(double s) {
        time_scale = s;
        return *this;
    }
    Row& setup(void (*fn)(Scenario&)) {
        setup_fn = fn;
        return *this;
    }
    Row& check(void (*fn)(Scenario&)) {
        check_fn = fn;
        return *this;
    }
    Row& during(void (*fn)(Scenario&)) {
        during_fn = fn;
        return *this;
    }
};

inline void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name;
}

// Checks the ending, the marker and the log lines a row expects.
inline void expect_ending(const Scenario& s, const Row& r) {
    std::string log = s.log();
    EXPECT_EQ(s.client_status, r.exit_status) << s.record_text;
    std::string finish, temporary;
    bool has_finish = s.marker("velor_finish_called", finish);
    bool has_temporary = s.marker("velor_temporary_exit", temporary);
    EXPECT_EQ(has_finish, r.marker == FINISH) << finish;
    EXPECT_EQ(has_temporary, r.marker == TEMPORARY) << temporary;
    if (r.marker_text) {
        EXPECT_EQ(r.marker == FINISH ? finish : temporary, r.marker_text);
    }
    for (const char* line : r.log_has) EXPECT_TRUE(contains(log, line)) << "missing: " << line;
    for (const char* line : r.log_lacks) EXPECT_FALSE(contains(log, line)) << "present: " << line;
}

// Runs a row in a fresh slot (its job, guest, faults and set-up; the client with the result name
// prefix + the row's name), then checks its ending and runs its own checks.
inline void run_row(const Row& c, const std::string& prefix) {
    Scenario s;
    s.scale = c.time_scale;
    s.faults = c.fault_rules;
    s.set_job(c.job_text);
    s.set_guest(c.guest_script);
    if (c.setup_fn) c.setup_fn(s);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> args = {"--result-name", prefix + c.name, "--no-host-info"};
    args.insert(args.end(), c.client_args.begin(), c.client_args.end());
    s.start(args, c.kelvane_args, c.client_timeout);
    if (c.during_fn) c.during_fn(s);
    ASSERT_TRUE(s.wait()) << "the run did not end\n" << s.log();
    SCOPED_TRACE("stderr.txt:\n" + s.log());
    expect_ending(s, c);
    if (c.check_fn) c.check_fn(s);
}

// A status as velor_finish hands it to exit().
inline int exit_code(int status) {
    return status & 0xff;
}

// Acting as the guest: ends the job once the log shows line. Relays run every
// tenth pass, and a loaded machine stretches passes, so a guest that waited a
// fixed time could finish before the relay it is meant to show.
inline void finish_after(Scenario& s, const char* line) {
    EXPECT_TRUE(s.wait_for([&] { return contains(s.log(), line); }, 150)) << line;
    write_text(s.slot + "/shared/job_done", "0\n0\n");
}

// The number in text's first <tag> element; -1 when there is none.
inline double xml_number(const std::string& text, const std::string& tag) {
    size_t p = text.find("<" + tag + ">");
    return p == std::string::npos ? -1 : atof(text.c_str() + p + tag.size() + 2);
}

// Whether a checkpoint completed and the slot's checkpoint file records CPU time, which is what
// makes a restart restore the snapshot. A first checkpoint can come before the CPU time was
// first read (every 10 job seconds), so a test that kills the job waits for this, not for the
// first "Checkpoint completed.".
inline bool checkpoint_with_cpu_time(const Scenario& s) {
    return xml_number(read_text(s.slot + "/vbox_checkpoint.xml"), "cpu_time") > 0 &&
           contains(s.log(), "Checkpoint completed.");
}

inline void write_checkpoint(Scenario& s, double elapsed, double cpu) {
    char buf[512];
    snprintf(buf, sizeof(buf),
             "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
             "    <webapi_port>0</webapi_port>\n    <remote_desktop_port>0</remote_desktop_port>\n"
             "</vbox_checkpoint>\n",
             elapsed, cpu);
    write_text(s.slot + "/vbox_checkpoint.xml", buf);
}

}  // namespace drvtest

#endif
