// Whole runs with mistaken or hostile job files: the client simulator starts
// kelvane in a fresh slot with the VirtualBox simulator first on PATH. Guest
// file names that leave "shared" are refused, and job files too big, too deep
// or with too many port rules end at once with a short log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/support/driver_fixture.h"

extern char** environ;

using drvtest::read_text;
using drvtest::write_text;

namespace {

const std::string kBuild = KELVANE_BUILD_DIR;
const std::string kKelvane = kBuild + "/driver/program/kelvane";
const std::string kClient = kBuild + "/sim/client/velor-client-sim";
const std::string kSimBin = kBuild + "/sim/vboxmanage/bin";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

double real_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One slot with its own VirtualBox home; one run of the client in it.
struct Slot {
    std::string root, slot, home, record;
    int status = -1;
    double seconds = 0;  // real time the run took

    Slot() {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-jf-XXXXXX";
        root = mkdtemp(&tmpl[0]);
        slot = root + "/slot";
        home = root + "/home";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
    }
    ~Slot() {
        if (!getenv("KELVANE_KEEP_SCENARIOS")) drvtest::remove_tree(root);
    }

    void run(const std::string& job_xml, const std::string& guest, double real_timeout = 120,
             const std::vector<std::string>& client_args = {}, const std::string& faults = "") {
        write_text(slot + "/vbox_job.xml", job_xml);
        write_text(slot + "/vm_image.vdi", "#kelvane-guest-script\n" + guest);
        write_text(home + "/sim-faults.conf", faults);
        std::vector<std::string> args = {kClient,
                                         "--slot",
                                         slot,
                                         "--format",
                                         "record",
                                         "--output",
                                         root + "/record",
                                         "--timeout",
                                         "3000",
                                         "--result-name",
                                         "jf_result",
                                         "--no-host-info",
                                         "--init",
                                         "authenticator=secret_auth_token"};
        for (const std::string& a : client_args) args.push_back(a);
        args.push_back("--");
        args.push_back(kKelvane);
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("PATH=", 0) && v.rfind("VBOX_USER_HOME=", 0) && v.rfind("KELVANE_", 0)) {
                env.push_back(v);
            }
        }
        env.push_back("PATH=" + kSimBin + ":/usr/bin:/bin");
        env.push_back("VBOX_USER_HOME=" + home);
        env.push_back("KELVANE_TIME_SCALE=40");
        double start = real_now();
        pid_t pid = fork();
        if (pid == 0) {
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
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (real_now() - start > real_timeout) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(20000);
        }
        seconds = real_now() - start;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        record = read_text(root + "/record");
    }

    std::string log() const { return read_text(slot + "/stderr.txt"); }
};

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

// A guest file name in the job file that leaves "shared" never reaches the
// host file it names: no trickle of the init data, no deletion, no early end.
TEST(JobFileNames, OutsideTheSharedDirectoryAreRefused) {
    Slot s;
    write_text(s.root + "/host_secret", "host secret text\n");
    std::string secret = s.root + "/host_secret";
    s.run("<vbox_job>\n" JOB_BASE
          "<enable_shared_directory/>\n"
          "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n"
          "<trickle_trigger_file>" +
              secret +
              "</trickle_trigger_file>\n"
              "<intermediate_upload_file>../vbox_job.xml</intermediate_upload_file>\n"
              "<temporary_exit_trigger_file>../vm_image.vdi</temporary_exit_trigger_file>\n"
              "<completion_trigger_file>" +
              secret +
              "</completion_trigger_file>\n"
              "<completion_trigger_file>job_done</completion_trigger_file>\n"
              "<fraction_done_filename>../../host_secret</fraction_done_filename>\n"
              "<copy_to_shared>../host_secret</copy_to_shared>\n"
              "</vbox_job>\n",
          // Long enough for several relay passes before the job ends.
          "log up\nsleep 60\nwrite job_done 0\\n0\\n\nidle\n");
    std::string log = s.log();
    SCOPED_TRACE(log);
    EXPECT_EQ(0, s.status) << s.record;
    EXPECT_TRUE(contains(log, "VM Completion File Detected."));
    for (const std::string& line :
         std::vector<std::string>{"refused <trickle_trigger_file> '../init_data.xml'",
                                  "refused <trickle_trigger_file> '" + secret + "'",
                                  "refused <intermediate_upload_file> '../vbox_job.xml'",
                                  "refused <temporary_exit_trigger_file> '../vm_image.vdi'",
                                  "refused <completion_trigger_file> '" + secret + "'",
                                  "refused <fraction_done_filename> '../../host_secret'",
                                  "refused <copy_to_shared> '../host_secret'"}) {
        EXPECT_TRUE(contains(log, "ERROR: VBOX_JOB::parse(): " + line)) << line;
    }
    EXPECT_FALSE(contains(s.record, "secret_auth_token")) << s.record;
    EXPECT_FALSE(contains(s.record, "host secret text")) << s.record;
    EXPECT_FALSE(contains(s.record, "\tupload\t")) << s.record;
    EXPECT_FALSE(contains(log, "Reporting a trickle."));
    EXPECT_FALSE(contains(log, "Reporting an intermediate file."));
    EXPECT_EQ("host secret text\n", read_text(secret));
    EXPECT_TRUE(contains(read_text(s.slot + "/init_data.xml"), "secret_auth_token"));
    EXPECT_FALSE(contains(s.record, "velor_temporary_exit")) << s.record;
    struct stat st;
    EXPECT_NE(0, stat((s.slot + "/shared/host_secret").c_str(), &st));
}

std::string repeat(const std::string& text, int n) {
    std::string out;
    out.reserve(text.size() * n);
    for (int i = 0; i < n; i++) out += text;
    return out;
}

// Job files that used to take minutes to hours end at once with one clear line
// and a short log.
TEST(JobFileBounds, BadFilesEndQuicklyAndClearly) {
    struct Case {
        const char* name;
        std::string job;
        const char* line;
    } cases[] = {
        {"Huge",
         "<vbox_job>\n" JOB_BASE + repeat("<unknown_element>1</unknown_element>\n", 200000) +
             "</vbox_job>\n",
         "ERROR: VBOX_JOB::parse(): job file too large"},
        {"Deep",
         "<vbox_job>\n" JOB_BASE + repeat("<a>", 100000) + repeat("</a>", 100000) +
             "\n</vbox_job>\n",
         "ERROR: VBOX_JOB::parse(): elements nested deeper than 64"},
        {"DeepRule",
         "<vbox_job>\n" JOB_BASE "<port_forward>" + repeat("<a>", 100000) +
             "</port_forward>\n</vbox_job>\n",
         "ERROR: VBOX_PORT_FORWARD::parse(): elements nested deeper than 64"},
        {"ManyPorts",
         "<vbox_job>\n" JOB_BASE "<enable_network/>\n<port_forward><host_port>2000"
         "</host_port><guest_port>2000</guest_port><nports>65535</nports>"
         "</port_forward>\n</vbox_job>\n",
         "ERROR: VBOX_JOB::parse(): more than 256 port forwarding rules"},
    };
    for (const Case& c : cases) {
        Slot s;
        s.run(c.job, "idle\n");
        std::string log = s.log();
        EXPECT_EQ(256 - 112, s.status) << c.name;
        EXPECT_TRUE(contains(log, c.line)) << c.name << "\n" << log.substr(0, 4000);
        EXPECT_TRUE(contains(log, "ERROR: Cannot parse job file: -112")) << c.name;
        EXPECT_LT(log.size(), 20000u) << c.name;
        EXPECT_LT(s.seconds, 30) << c.name;
        EXPECT_FALSE(contains(read_text(s.home + "/sim-calls.log"), "createvm")) << c.name;
    }

    // Many copies of one unknown element under the size bound: one log line
    // for the name, and the job runs.
    Slot s;
    s.run("<vbox_job>\n" JOB_BASE "<enable_shared_directory/>\n<job_duration>20</job_duration>\n" +
              repeat("<unknown_element>1</unknown_element>\n", 20000) + "</vbox_job>\n",
          "idle\n");
    std::string log = s.log();
    EXPECT_EQ(0, s.status) << log.substr(0, 4000);
    size_t n = 0;
    for (size_t p = log.find("unexpected text unknown_element"); p != std::string::npos;
         p = log.find("unexpected text unknown_element", p + 1)) {
        n++;
    }
    EXPECT_EQ(1u, n);
}

// A quit while the start waits for the VM to come online ends the run then,
// not after the wait's five minutes.
TEST(StartUp, QuitDuringTheOnlineWaitIsHonoured) {
    Slot s;
    const std::string job = "<vbox_job>\n" JOB_BASE
                            "<enable_shared_directory/>\n"
                            "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                            "<completion_trigger_file>done</completion_trigger_file>\n"
                            "</vbox_job>\n";
    // First run: the guest asks for a temporary exit, which saves the VM's state.
    s.run(job, "sleep 20\nwrite later 60\\n0\\n\nidle\n");
    ASSERT_TRUE(contains(s.log(), "VM Temporary Exit File Detected") ||
                contains(s.log(), "Temporary exit"))
        << s.log();
    unlink((s.slot + "/velor_temporary_exit").c_str());
    unlink((s.slot + "/shared/later").c_str());
    // Second run: the saved VM stays "restoring", and the client asks to quit.
    write_text(s.slot + "/stderr.txt", "");
    s.run(job, "idle\n", 120, {"--at", "20:quit"}, "vm * hold=restoring\n");
    std::string log = s.log();
    EXPECT_TRUE(contains(log, "Quit requested while waiting for the VM to come online.")) << log;
    EXPECT_FALSE(contains(log, "VM failed to enter an online state")) << log;
    EXPECT_TRUE(contains(s.record, "marker\tvelor_temporary_exit")) << s.record;
    double exit_time = -1;
    size_t p = s.record.find("\nexit\t");
    if (p != std::string::npos) exit_time = atof(s.record.c_str() + p + 6);
    EXPECT_GT(exit_time, 0) << s.record;
    EXPECT_LT(exit_time, 150) << s.record;
}

}  // namespace
