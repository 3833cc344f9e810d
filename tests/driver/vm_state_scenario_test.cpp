// Whole runs of kelvane where the VM changes under the job: saved from outside,
// powered off without the completion file, the cable left cut by an earlier
// run, and two standalone jobs on one VirtualBox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kCompletionJob = JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

const char* const kNetworkJob = JOB_BASE
    "<enable_network/>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

std::vector<std::string> client_args(const std::string& result,
                                     std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--result-name", result, "--no-host-info"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string vm_state(Scenario& s, const std::string& vm) {
    std::string info = s.vboxmanage_output("showvminfo " + vm + " --machinereadable");
    size_t p = info.find("VMState=\"");
    if (p == std::string::npos) return "";
    p += 9;
    return info.substr(p, info.find('"', p) - p);
}

void expect_finished(Scenario& s, int status) {
    EXPECT_EQ(s.client_status, status) << s.record_text;
    std::string finish;
    EXPECT_TRUE(s.marker("velor_finish_called", finish)) << s.record_text;
    EXPECT_EQ(atoi(finish.c_str()), status) << finish;
}

bool requirements_built() {
    for (const std::string& p : {kKelvane, kClient, kSimBin + "/VBoxManage"}) {
        if (access(p.c_str(), X_OK) != 0) return false;
    }
    return true;
}

// Saved from the VirtualBox window (or by a host shut-down script) while the
// job runs: a temporary exit that keeps the VM and its disk; the next run
// restores the guest where it was and finishes.
TEST(VmStateScenario, SavedFromOutsideIsResumedByTheNextRun) {
    ASSERT_TRUE(requirements_built());
    Scenario s;
    // The savestate below must see the guest's time as the job does.
    s.time_origin = std::to_string(static_cast<long long>(time(nullptr)));
    s.set_job(kCompletionJob);
    s.set_guest(
        "append trace start\\n\nsleep 200\nappend trace end\\n\nwrite job_done 0\\n0\\n\nidle\n");
    const std::string vm = s.vm_name("scn_saved_outside");

    s.start(client_args("scn_saved_outside"), {}, 3000);
    // Once the loop runs (its first pass applies the preferences).
    ASSERT_TRUE(s.wait_for([&] {
        return contains(read_text(s.slot + "/shared/trace"), "start") &&
               contains(s.log(), "Checkpoint Interval is now");
    })) << s.log();
    std::string saved = s.vboxmanage_output("controlvm " + vm + " savestate");
    ASSERT_TRUE(s.wait()) << s.log();
    {
        SCOPED_TRACE("first run:\n" + s.log() + "\nsavestate:\n" + saved);
        EXPECT_EQ(s.client_status, 0);
        std::string temporary;
        ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.record_text;
        EXPECT_EQ(temporary, "86400\nVM was stopped outside of this job, restarting later.\n");
        EXPECT_TRUE(contains(
            s.log(), "VM was stopped outside of this job; its state is kept for a later run."));
        EXPECT_FALSE(contains(s.log(), "Deregistering VM."));
        EXPECT_EQ(vm_state(s, vm), "saved");
        EXPECT_EQ(access((s.slot + "/vm_image.vdi").c_str(), F_OK), 0);
    }

    size_t first_log = s.log().size();
    s.start(client_args("scn_saved_outside"), {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    expect_finished(s, 0);
    EXPECT_TRUE(contains(log, "VM Completion File Detected."));
    EXPECT_FALSE(contains(log, "Create VM."));
    // Restored, not booted again.
    EXPECT_EQ(read_text(s.slot + "/shared/trace"), "start\nend\n");
}

// The same once the job has a checkpoint: the restart restores the snapshot, so
// the guest goes on from the checkpoint (what it did after it comes again) and
// the job's times follow the checkpoint file.
TEST(VmStateScenario, SavedFromOutsideAfterACheckpointResumesFromTheCheckpoint) {
    ASSERT_TRUE(requirements_built());
    Scenario s;
    s.scale = 100;
    s.time_origin = std::to_string(static_cast<long long>(time(nullptr)));
    s.set_job(JOB_BASE
              "<enable_shared_directory/>\n"
              "<completion_trigger_file>job_done</completion_trigger_file>\n"
              "<minimum_checkpoint_interval>300</minimum_checkpoint_interval>\n");
    // Numbered steps, so a step done again after the restore shows.
    std::string guest = "append trace start\\n\n";
    for (int i = 1; i <= 110; i++)
        guest += "sleep 10\nappend trace m" + std::to_string(i) + "\\n\n";
    s.set_guest(guest + "write job_done 0\\n0\\n\nidle\n");
    const std::string vm = s.vm_name("scn_saved_after_checkpoint");
    const std::vector<std::string> args =
        client_args("scn_saved_after_checkpoint", {"--checkpoint-period", "1"});
    const std::string trace_path = s.slot + "/shared/trace";

    s.start(args, {}, 5000);
    // A step after the first checkpoint, saved before the next one (300 s later).
    std::string at_checkpoint;
    ASSERT_TRUE(s.wait_for(
        [&] {
            if (!contains(s.log(), "Checkpoint completed.")) return false;
            if (at_checkpoint.empty()) at_checkpoint = read_text(trace_path);
            return read_text(trace_path).size() > at_checkpoint.size();
        },
        90))
        << s.log();
    std::string saved = s.vboxmanage_output("controlvm " + vm + " savestate");
    std::string before_save = read_text(trace_path);
    ASSERT_TRUE(s.wait()) << s.log();
    {
        SCOPED_TRACE("first run:\n" + s.log() + "\nsavestate:\n" + saved);
        std::string temporary;
        ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.record_text;
        EXPECT_EQ(temporary, "86400\nVM was stopped outside of this job, restarting later.\n");
        EXPECT_EQ(count_of(s.log(), "Checkpoint completed."), 1u);
        ASSERT_EQ(vm_state(s, vm), "saved");
    }
    const std::string cp = read_text(s.slot + "/vbox_checkpoint.xml");
    size_t last_start = before_save.rfind('\n', before_save.size() - 2);
    const std::string last_step = before_save.substr(last_start + 1);

    size_t first_log = s.log().size();
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait(150)) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log + "\ncheckpoint:\n" + cp);
    expect_finished(s, 0);
    EXPECT_FALSE(s.calls("restorecurrent").empty());
    EXPECT_FALSE(contains(log, "Create VM."));
    std::string trace = read_text(trace_path);
    EXPECT_EQ(count_of(trace, "start\n"), 1u) << trace;
    // Done before the save and again after the restore.
    EXPECT_EQ(count_of("\n" + trace, "\n" + last_step), 2u) << last_step << trace;
    EXPECT_EQ(count_of(trace, "\nm110\n"), 1u) << trace;
}

// A job that ends by its completion file: a VM that goes off without it is a
// premature shutdown; one that wrote it just before powering off is done.
TEST(VmStateScenario, PoweredOffWithoutTheCompletionFileIsPremature) {
    ASSERT_TRUE(requirements_built());
    const struct {
        const char* name;
        const char* guest;
        int status;
        const char* line;
    } cases[] = {
        {"scn_off_without_file", "sleep 100\npoweroff\n", 194, "VM Premature Shutdown Detected."},
        {"scn_off_after_file", "sleep 100\nwrite job_done 0\\n0\\n\npoweroff\n", 0,
         "VM Completion File Detected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.set_job(kCompletionJob);
        s.set_guest(c.guest);
        s.start(client_args(c.name), {}, 2000);
        ASSERT_TRUE(s.wait()) << s.log();
        SCOPED_TRACE(s.log());
        expect_finished(s, c.status);
        EXPECT_TRUE(contains(s.log(), c.line));
        EXPECT_FALSE(contains(s.log(), "Virtual machine exited."));
    }
}

// A VM whose process is killed, or that is powered off from outside, after the job's first
// checkpoint: a short temporary exit that keeps the VM, and the next run restores the checkpoint
// and finishes the job. premature_shutdown_restarts 0 keeps the failure (194); once the restarts
// are used up the job fails too.
TEST(VmStateScenario, VmStoppedFromOutsideStartsAgainFromTheCheckpoint) {
    ASSERT_TRUE(requirements_built());
    const struct {
        const char* name;
        bool power_off;   // else the VM process is killed
        int restarts;     // the job's premature_shutdown_restarts
        bool kill_again;  // the restored VM is stopped as well
    } cases[] = {
        {"process killed", false, 3, false},
        {"powered off from outside", true, 3, false},
        {"restarts not allowed", false, 0, false},
        {"restarts used up", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.scale = 100;
        s.set_job(std::string(kCompletionJob) +
                  "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
                  "<premature_shutdown_restarts>" +
                  std::to_string(c.restarts) + "</premature_shutdown_restarts>\n");
        // CPU time in the checkpoint is what makes a restart restore the snapshot.
        s.set_guest(
            "append trace start\\n\ncpu 30\nsleep 1500\nappend trace end\\n\n"
            "write job_done 0\\n0\\n\nidle\n");
        const std::string vm = s.vm_name("scn_stopped_outside");
        // Checkpoints far enough apart that the stop does not come in the middle of one.
        const std::vector<std::string> args =
            client_args("scn_stopped_outside", {"--checkpoint-period", "100"});
        // Once this run has checkpointed, or restored the checkpoint and runs the loop.
        auto stop_vm = [&](size_t from) {
            ASSERT_TRUE(s.wait_for([&] {
                return from ? contains(s.log().substr(from), "Checkpoint Interval is now")
                            : checkpoint_with_cpu_time(s);
            })) << s.log();
            if (c.power_off) {
                s.vboxmanage_output("controlvm " + vm + " poweroff");
                return;
            }
            std::string log = s.log().substr(from);
            size_t p = log.rfind("(PID = '");
            ASSERT_NE(p, std::string::npos) << log;
            pid_t vm_pid = atoi(log.c_str() + p + 8);
            ASSERT_GT(vm_pid, 0);
            kill(vm_pid, SIGKILL);
        };

        s.start(args, {}, 5000);
        stop_vm(0);
        ASSERT_TRUE(s.wait()) << s.log();
        if (c.restarts == 0) {
            SCOPED_TRACE(s.log());
            expect_finished(s, 194);
            EXPECT_TRUE(contains(s.log(), "VM Premature Shutdown Detected."));
            continue;
        }
        {
            SCOPED_TRACE("first run:\n" + s.log());
            EXPECT_EQ(s.client_status, 0);
            std::string temporary;
            ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.record_text;
            EXPECT_EQ(
                temporary,
                "300\nVM stopped before the job's end; restarting from the last checkpoint.\n");
            EXPECT_FALSE(contains(s.log(), "Deregistering VM."));
            EXPECT_TRUE(contains(s.vboxmanage_output("list vms"), vm));
        }

        size_t first_log = s.log().size();
        s.start(args, {}, 5000);
        if (c.kill_again) stop_vm(first_log);
        ASSERT_TRUE(s.wait(150)) << s.log();
        std::string log = s.log().substr(first_log);
        SCOPED_TRACE("second run:\n" + log);
        EXPECT_FALSE(s.calls("restorecurrent").empty());
        if (c.kill_again) {
            expect_finished(s, 194);
            continue;
        }
        expect_finished(s, 0);
        std::string trace = read_text(s.slot + "/shared/trace");
        // Restored from the checkpoint, not booted afresh.
        EXPECT_EQ(count_of(trace, "start\n"), 1u) << trace;
        EXPECT_EQ(count_of(trace, "end\n"), 1u) << trace;
    }
}

// VirtualBox keeps the cable's state in the machine: a job that stopped while
// the client had the network suspended comes back with the cable connected
// once the client no longer suspends it.
TEST(VmStateScenario, CableFollowsTheClientAfterARestart) {
    ASSERT_TRUE(requirements_built());
    Scenario s;
    s.set_job(kNetworkJob);
    // The guest needs the network at 200 s; both runs boot it from the start.
    s.set_guest("sleep 200\nsend 4096\nwrite job_done 0\\n0\\n\nidle\n");
    const std::string vm = s.vm_name("scn_cable");

    // Quit (the VM is powered off) while the network is suspended, before the guest needs it.
    s.start(client_args("scn_cable", {"--timeline", "20:suspend_network,150:quit"}), {}, 3000);
    ASSERT_TRUE(s.wait()) << s.log();
    ASSERT_TRUE(contains(s.log(), "Disabling network access for VM.")) << s.log();
    std::string temporary;
    ASSERT_TRUE(s.marker("velor_temporary_exit", temporary)) << s.log();
    ASSERT_TRUE(contains(s.vboxmanage_output("showvminfo " + vm + " --machinereadable"),
                         "cableconnected1=\"off\""));

    size_t first_log = s.log().size();
    s.start(client_args("scn_cable"), {}, 1500);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    expect_finished(s, 0);
    EXPECT_TRUE(contains(log, "Enabling network access for VM."));
    EXPECT_FALSE(s.calls("setlinkstate1 on").empty());
}

// Two standalone jobs in two slots of one VirtualBox home: neither touches the
// other's VM.
TEST(VmStateScenario, StandaloneJobsInTwoSlotsKeepTheirOwnVms) {
    ASSERT_TRUE(requirements_built());
    Scenario a, b;
    drvtest::remove_tree(b.home);
    ASSERT_EQ(symlink(a.home.c_str(), b.home.c_str()), 0);
    a.set_job(kCompletionJob);
    b.set_job(kCompletionJob);
    a.set_guest(
        "append trace start\\n\nsleep 400\nappend trace end\\n\nwrite job_done 0\\n0\\n\nidle\n");
    b.set_guest("sleep 5\nwrite job_done 0\\n0\\n\nidle\n");

    a.start({"--no-init-data"}, {}, 3000);
    ASSERT_TRUE(a.wait_for([&] { return contains(read_text(a.slot + "/shared/trace"), "start"); }))
        << a.log();
    b.start({"--no-init-data"}, {}, 3000);
    ASSERT_TRUE(b.wait()) << b.log();
    ASSERT_TRUE(a.wait()) << a.log();

    SCOPED_TRACE("slot a:\n" + a.log() + "\nslot b:\n" + b.log());
    expect_finished(a, 0);
    expect_finished(b, 0);
    EXPECT_EQ(read_text(a.slot + "/shared/trace"), "start\nend\n");
    EXPECT_FALSE(contains(b.log(), "NOTE: VM was already running."));
    std::vector<std::string> created = a.calls("createvm --name velor_standalone_");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_NE(created[0], created[1]);
}

}  // namespace
