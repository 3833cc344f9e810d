// Whole runs of kelvane under both simulators where the job has to end while a VBoxManage run
// is wedged: the client asks to quit or stops answering, or kelvane itself is killed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

namespace {

using namespace drvtest;

const char* const kJob =
    "<memory_size_mb>64</memory_size_mb>\n<os_name>Linux26</os_name>\n"
    "<enable_shared_directory/>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n";

// Process ids of the simulator's VBoxManage runs in this scenario's home (its VM processes,
// which carry another program name, are not counted).
std::vector<pid_t> tool_runs(const Scenario& s) {
    std::vector<pid_t> pids;
    const std::string mark = "VBOX_USER_HOME=" + s.home;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (struct dirent* e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        std::string env = read_text(dir + "/environ");
        bool ours = false;
        for (size_t p = 0; p < env.size(); p = env.find('\0', p) + 1) {
            if (env.compare(p, mark.size() + 1, mark + '\0') == 0) ours = true;
            if (env.find('\0', p) == std::string::npos) break;
        }
        std::string cmd = read_text(dir + "/cmdline");
        std::string argv0 = cmd.substr(0, cmd.find('\0'));
        if (ours && argv0.size() >= 10 && argv0.compare(argv0.size() - 10, 10, "VBoxManage") == 0) {
            pids.push_back(pid);
        }
    }
    closedir(d);
    return pids;
}

// The first process id the client started (kelvane), 0 while there is none.
pid_t job_pid(const Scenario& s) {
    std::string children = read_text("/proc/" + std::to_string(s.client_pid) + "/task/" +
                                     std::to_string(s.client_pid) + "/children");
    return atoi(children.c_str());
}

struct KillCase {
    const char* name;
    const char* wedged;  // fault rule of the run under way when kelvane dies
    const char* call;    // what the call record shows once that run has begun
    bool whole_group;    // the client's way: the job's whole process group
};

const KillCase kKills[] = {
    {"KelvaneKilledDuringStart", "command startvm hang=1000000\n", "startvm", false},
    {"GroupKilledDuringStart", "command startvm hang=1000000\n", "startvm", true},
    {"GroupKilledDuringConfiguration", "command modifyvm match=--memory hang=1000000\n", "modifyvm",
     true},
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledDuringToolRun : public testing::TestWithParam<KillCase> {};

// A tool run never outlives the kelvane that started it, so a restart never meets one (a
// leftover run can hold the VM's session lock, or start the VM behind the new run's back).
TEST_P(KilledDuringToolRun, LeavesNoToolRunning) {
    const KillCase& c = GetParam();
    Scenario s;
    s.faults = c.wedged;
    s.set_job(kJob);
    s.set_guest("idle\n");
    s.start({"--result-name", std::string("kill_") + c.name, "--no-host-info"}, {}, 100000);
    ASSERT_TRUE(s.wait_for([&] { return !s.calls(c.call).empty(); }, 120)) << s.log();
    ASSERT_TRUE(s.wait_for([&] { return !tool_runs(s).empty(); }, 60));
    pid_t job = job_pid(s);
    ASSERT_GT(job, 0);
    kill(c.whole_group ? -job : job, SIGKILL);
    ASSERT_TRUE(s.wait());
    std::vector<pid_t> left;
    EXPECT_TRUE(s.wait_for(
        [&] {
            left = tool_runs(s);
            return left.empty();
        },
        30))
        << left.size() << " VBoxManage run(s) left, the first " << left[0];
    for (pid_t p : tool_runs(s)) kill(p, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Runs, KilledDuringToolRun, testing::ValuesIn(kKills),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return std::string(info.param.name);
                         });

struct StopCase {
    const char* name;
    const char* wedged;  // fault rule: the run that never ends
    const char* item;    // the runner's name of that command
    std::vector<std::string> client;
    double stop_at;  // client seconds of the quit (or the last heartbeat)
};

// Each wedged run has a limit of 180 or 1800 job seconds; the stop comes long after the run
// began and long before its limit.
const StopCase kStops[] = {
    {"QuitDuringStart", "command startvm hang=1000000\n", "start VM", {"--at", "300:quit"}, 300},
    {"LostClientDuringStart",
     "command startvm hang=1000000\n",
     "start VM",
     {"--client-pid", "0", "--at", "300:stop_heartbeat"},
     300},
    {"QuitDuringRegistrationQuery",
     "command showvminfo times=1 hang=1000000\n",
     "registration detection",
     {"--at", "60:quit"},
     60},
    {"QuitDuringSnapshot",
     "command snapshot match=take hang=1000000\n",
     "create new snapshot",
     {"--checkpoint-period", "1", "--at", "1000:quit"},
     1000},
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopDuringWedgedRun : public testing::TestWithParam<StopCase> {};

TEST_P(StopDuringWedgedRun, EndsTheRunAndKeepsTheClientInformed) {
    const StopCase& c = GetParam();
    Scenario s;
    s.faults = c.wedged;
    s.set_job(kJob);
    s.set_guest("log up\nidle\n");
    std::vector<std::string> args = {"--result-name", std::string("stop_") + c.name,
                                     "--no-host-info"};
    for (const std::string& a : c.client) args.push_back(a);
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait(300)) << s.log();
    std::string log = s.log();
    SCOPED_TRACE("stderr.txt:\n" + log);

    // Ended by the stop, not by the run's limit, and asked to be run again.
    EXPECT_TRUE(contains(log, std::string("VBoxManage was stopped: the client asked the job to "
                                          "end. (") +
                                  c.item + ")"));
    EXPECT_FALSE(contains(log, "did not finish within"));
    EXPECT_FALSE(contains(log, "Error in " + std::string(c.item)));
    std::string temporary;
    EXPECT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.record_text;
    EXPECT_FALSE(s.marker("velor_finish_called", temporary));
    EXPECT_TRUE(contains(read_text(s.slot + "/vbox_trace.txt"),
                         "The command was stopped: the job is ending.\n"));
    EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");

    // Status reports kept coming while the run hung.
    bool heard = false;
    for (const auto& f : s.records("recv")) {
        double t = atof(f[1].c_str());
        if (f.size() >= 3 && f[2] == "app_status" && t > c.stop_at - 30 && t <= c.stop_at) {
            heard = true;
        }
    }
    EXPECT_TRUE(heard) << s.record_text;
}

INSTANTIATE_TEST_SUITE_P(Runs, StopDuringWedgedRun, testing::ValuesIn(kStops),
                         [](const testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
