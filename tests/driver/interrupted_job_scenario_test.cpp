// Whole runs of kelvane under the client simulator and the VirtualBox simulator
// for jobs that are interrupted or hit faults: a kill in the middle of creation
// or clean-up and the restart after it, a VM still running at clean-up, a
// registration probe that fails, a full disk at start-up and at a checkpoint,
// and what a job leaves in VirtualBox's media registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

// A job with every piece creation can miss: disk, floppy, shared folder.
const char* const kFullJob = JOB_BASE
    "<enable_floppyio/>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>job_later</temporary_exit_trigger_file>\n";

// The guest proves it has its disk (the script) and its shared folder.
const char* const kWorkingGuest = "sleep 5\nwrite work done\\n\nwrite job_done 0\\n0\\n\nidle\n";

// A scenario whose runs carry the job's result name.
struct Slot : Scenario {
    std::string result_name;
    std::vector<std::string> client_args;

    // With small_disk_size, the slot is put on a tmpfs of that size (when mounting is allowed).
    explicit Slot(const std::string& name, const char* small_disk_size = nullptr)
        : result_name(name) {
        if (small_disk_size) use_small_disk(small_disk_size);
    }

    std::string vm_name() const { return Scenario::vm_name(result_name); }
    bool keep_machine_folder_off_disk() {
        return Scenario::keep_machine_folder_off_disk(vm_name());
    }

    void start() {
        std::vector<std::string> args = {"--result-name", result_name, "--no-host-info"};
        args.insert(args.end(), client_args.begin(), client_args.end());
        Scenario::start(args, {}, 3000);
    }
    bool wait(double real_timeout = 150) { return Scenario::wait(real_timeout); }
    bool run() {
        start();
        return wait();
    }
    bool wait_for(const std::function<bool()>& pred, double real_timeout = 90) {
        return Scenario::wait_for(pred, real_timeout);
    }
};

// ---- An interrupted creation is never used as a finished VM ----

// Killed at each step of creation, or left by a temporary exit in the middle of
// it, the job's next run removes the half-built VM and creates it again: the
// guest gets its disk (its script) and its shared folder and finishes.
TEST(InterruptedCreation, NextRunBuildsTheVmAgain) {
    struct Case {
        const char* name;
        const char* fault;
        bool killed;
    } cases[] = {
        {"createvm", "command createvm times=1 kill-caller\n", true},
        {"memory", "command modifyvm match=--memory times=1 kill-caller\n", true},
        {"controller", "command storagectl match=--add times=1 kill-caller\n", true},
        {"disk", "command storageattach match=hdd times=1 kill-caller\n", true},
        {"floppy", "command storageattach match=Floppy times=1 kill-caller\n", true},
        {"bandwidth", "command bandwidthctl times=1 kill-caller\n", true},
        // Every step has run; the kill comes before the VM counts as complete.
        {"shared folder", "command sharedfolder times=1 kill-caller\n", true},
        // A session lock that outlasts the retries: a temporary exit half-way.
        {"lock", "command storageattach match=Floppy times=6 fail=lock\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_create_") + c.name);
        s.set_job(kFullJob);
        s.set_guest(kWorkingGuest);
        s.set_faults(c.fault);
        ASSERT_TRUE(s.run()) << s.log();
        std::string marker;
        if (c.killed) {
            EXPECT_EQ(s.client_status, 128 + SIGKILL) << s.log();
            EXPECT_FALSE(s.marker("velor_temporary_exit", marker));
        } else {
            ASSERT_TRUE(s.marker("velor_temporary_exit", marker)) << s.log();
        }
        EXPECT_TRUE(s.calls("startvm").empty());
        size_t first_log = s.log().size();

        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log().substr(first_log);
        EXPECT_EQ(s.client_status, 0) << log;
        ASSERT_TRUE(s.marker("velor_finish_called", marker)) << log;
        EXPECT_EQ(marker, "0\n");
        EXPECT_EQ(read_text(s.slot + "/shared/work"), "done\n") << log;
        EXPECT_TRUE(contains(log, "VM was not completely created")) << log;
    }
}

// ---- A stop asked for during start-up ----

// A quit, an abort or a lost client while a creation step hangs in a slow VirtualBox ends the
// run during that step (the step's run is cut short), before the VM starts. A quit or a lost
// client is a temporary exit that deletes nothing, and the next run removes the half-built VM,
// builds it again and finishes; an abort ends the job as an abort in the loop does: clean-up and
// status 194.
TEST(StopDuringCreation, EndsDuringTheSlowStepAndNextRunBuildsAgain) {
    // The slow command marks its start in the home; the client sends the stop once it sees the
    // mark, so the stop always falls inside the slow step however long start-up took before it.
    struct Case {
        const char* name;
        const char* fault;      // the slow command, which writes the mark "slow-call"
        const char* slow_step;  // what the log says just before the slow command
        const char* slow_call;  // that command in the call record
        const char* stop;       // the client's action once the mark is there
        bool lost_client;       // the client gives no process id, so only its heartbeats tell
        bool aborted;
    } cases[] = {
        {"quit", "command modifyvm match=--memory hang=170 times=1 mark=slow-call\n",
         "Setting Memory Size", "--memory", "quit", false, false},
        {"quit in an optional step",
         "command modifyvm match=--usb hang=170 times=1 mark=slow-call\n", "Disabling USB Support",
         "--usb", "quit", false, false},
        {"abort", "command storagectl match=--add hang=170 times=1 mark=slow-call\n",
         "Adding storage controller", "--add", "abort", false, true},
        {"lost client", "command modifyvm match=--memory hang=170 times=1 mark=slow-call\n",
         "Setting Memory Size", "--memory", "stop_heartbeat", true, false},
    };
    // Job seconds of the day at the log line holding text; -1 when there is none.
    auto log_time = [](const std::string& log, const std::string& text) {
        size_t p = log.find(text);
        if (p == std::string::npos) return -1;
        size_t line = log.rfind('\n', p);
        line = line == std::string::npos ? 0 : line + 1;
        size_t paren = log.find(" (", line);
        if (paren == std::string::npos || paren < line + 8) return -1;
        int h = 0, m = 0, sec = 0;
        if (sscanf(log.c_str() + paren - 8, "%d:%d:%d", &h, &m, &sec) != 3) return -1;
        return h * 3600 + m * 60 + sec;
    };
    // VirtualBox calls that build or start the VM (the clean-up's removals do not).
    auto builds = [](const std::string& call) {
        std::istringstream in(call);
        std::vector<std::string> a;
        for (std::string w; in >> w;) a.push_back(w);
        size_t i = 0;
        while (i < a.size() && a[i][0] == '-') i++;  // global options
        if (i == a.size()) return false;
        const std::string& cmd = a[i];
        if (cmd == "createvm" || cmd == "modifyvm" || cmd == "startvm") return true;
        if (cmd == "storagectl") return contains(call, " --add ");
        if (cmd == "storageattach") return !contains(call, " --medium none");
        if (cmd == "sharedfolder" || cmd == "bandwidthctl")
            return i + 1 < a.size() && a[i + 1] == "add";
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s("stop_create");
        s.set_job(kFullJob);
        s.set_guest(kWorkingGuest);
        s.set_faults(c.fault);
        s.client_args = {"--on-file", s.home + "/slow-call:" + c.stop};
        if (c.lost_client) s.client_args.insert(s.client_args.begin(), {"--client-pid", "0"});
        const std::string image = read_text(s.slot + "/vm_image.vdi");
        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log();
        std::string marker;
        EXPECT_TRUE(contains(log, "Start-up stopped") ||
                    contains(log, "VBoxManage was stopped: the client asked the job to end."))
            << log;
        // Nothing after the slow step ran.
        EXPECT_TRUE(s.calls("startvm").empty()) << log;
        EXPECT_TRUE(s.calls("sharedfolder").empty()) << log;
        if (c.aborted) {
            // The client discards the slot: nothing of the half-made VM stays registered.
            EXPECT_EQ(s.client_status, exit_code(194)) << log;
            ASSERT_TRUE(s.marker("velor_finish_called", marker)) << log;
            EXPECT_EQ(marker, "194\n");
            EXPECT_FALSE(s.marker("velor_temporary_exit", marker)) << log;
            EXPECT_FALSE(s.calls("unregistervm").empty()) << log;
            EXPECT_FALSE(contains(s.vboxmanage_output("list vms"), s.vm_name())) << log;
        } else {
            ASSERT_TRUE(s.marker("velor_temporary_exit", marker)) << log;
            // Nothing was removed.
            EXPECT_TRUE(s.calls("unregistervm").empty()) << log;
            EXPECT_TRUE(s.calls("--delete").empty()) << log;
            EXPECT_EQ(read_text(s.slot + "/vm_image.vdi"), image);
        }
        // The stop is acted on during the slow step (170 job seconds, within the tool's time
        // limit), which is cut short, and the slow command is the last one that builds the VM.
        int slow = log_time(log, c.slow_step);
        int stopped = log_time(log, "VBoxManage was stopped");
        if (stopped < 0) stopped = log_time(log, "Start-up stopped");
        ASSERT_GE(slow, 0) << log;
        ASSERT_GE(stopped, 0) << log;
        EXPECT_LT((stopped - slow + 86400) % 86400, 165) << log;
        std::vector<std::string> all = s.calls("");
        size_t slow_at = all.size();
        for (size_t i = 0; i < all.size(); i++)
            if (builds(all[i]) && contains(all[i], c.slow_call)) slow_at = i;
        ASSERT_LT(slow_at, all.size()) << log;
        for (size_t i = slow_at + 1; i < all.size(); i++)
            EXPECT_FALSE(builds(all[i])) << all[i] << "\n" << log;
        if (c.aborted) continue;
        size_t first_log = log.size();

        unlink((s.slot + "/velor_temporary_exit").c_str());
        s.client_args.clear();
        ASSERT_TRUE(s.run()) << s.log();
        log = s.log().substr(first_log);
        EXPECT_EQ(s.client_status, 0) << log;
        ASSERT_TRUE(s.marker("velor_finish_called", marker)) << log;
        EXPECT_EQ(marker, "0\n");
        EXPECT_EQ(read_text(s.slot + "/shared/work"), "done\n") << log;
        EXPECT_TRUE(contains(log, "VM was not completely created")) << log;
    }
}

// ---- A finished job stays finished ----

// Killed at each step of the clean-up after the guest's completion, in its pause
// or in the finish, the job's next run completes the clean-up and ends with the
// same status and message; nothing of the VM is left behind.
TEST(InterruptedFinish, NextRunEndsWithTheSameResult) {
    struct Case {
        const char* name;
        const char* fault;       // a kill at a tool call
        const char* kill_after;  // else a kill once the log shows this
        double scale;
    } cases[] = {
        {"poweroff", "command controlvm match=poweroff times=1 kill-caller\n", nullptr, 40},
        {"snapshots", "command snapshot match=list times=1 kill-caller\n", nullptr, 40},
        {"controller", "command storagectl match=--remove times=1 kill-caller\n", nullptr, 40},
        {"unregister", "command unregistervm times=1 kill-caller\n", nullptr, 40},
        {"disk", "command closemedium match=\"vdi --delete\" times=1 kill-caller\n", nullptr, 40},
        {"floppy", "command closemedium match=\"img --delete\" times=1 kill-caller\n", nullptr, 40},
        {"pause", "", "Removing virtual floppy disk from VirtualBox.", 4},
        {"finish", "", "called velor_finish(", 4},
    };
    const char* guest = "sleep 5\nwrite job_done 7\\n1\\nThe result is in.\\n\nidle\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_finish_") + c.name);
        s.scale = c.scale;
        s.set_job(kFullJob);
        s.set_guest(guest);
        s.set_faults(c.fault);
        s.start();
        if (c.kill_after) {
            EXPECT_TRUE(s.wait_for([&] { return contains(s.log(), c.kill_after); })) << s.log();
            s.kill_job();
        }
        ASSERT_TRUE(s.wait()) << s.log();
        std::string marker;
        EXPECT_EQ(s.client_status, 128 + SIGKILL) << s.log();
        EXPECT_FALSE(s.marker("velor_finish_called", marker)) << s.log();
        size_t first_log = s.log().size();

        s.scale = 40;
        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log().substr(first_log);
        EXPECT_EQ(s.client_status, 1) << log;
        ASSERT_TRUE(s.marker("velor_finish_called", marker)) << log;
        EXPECT_EQ(marker, "1\nThe result is in.\n\nnotice\n");
        EXPECT_FALSE(contains(log, "Starting VM.")) << log;
        EXPECT_EQ(s.vboxmanage_output("list vms"), "");
        EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
    }
}

// Killed in its clean-up, a job is finished by the next run even when VirtualBox no longer
// answers or the job file has gone: the record holds what the clean-up needs, and neither
// VirtualBox nor the job file is asked first.
TEST(InterruptedFinish, RecordedResultNeedsNeitherVirtualBoxNorTheJobFile) {
    struct Case {
        const char* name;
        bool hide_hypervisor, remove_job_file;
    } cases[] = {
        {"VirtualBox gone", true, false},
        {"job file gone", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_recorded_") + (c.hide_hypervisor ? "novbox" : "nojob"));
        s.set_job(kFullJob);
        s.set_guest("sleep 5\nwrite job_done 7\\n1\\nThe result is in.\\n\nidle\n");
        s.set_faults("command unregistervm times=1 kill-caller\n");
        ASSERT_TRUE(s.run()) << s.log();
        ASSERT_EQ(s.client_status, 128 + SIGKILL) << s.log();
        size_t first_log = s.log().size();

        s.hide_hypervisor = c.hide_hypervisor;
        if (c.remove_job_file) unlink((s.slot + "/vbox_job.xml").c_str());
        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log().substr(first_log);
        SCOPED_TRACE(log);
        EXPECT_EQ(s.client_status, 1);
        std::string marker;
        ASSERT_TRUE(s.marker("velor_finish_called", marker));
        EXPECT_EQ(marker, "1\nThe result is in.\n\nnotice\n");
        EXPECT_TRUE(contains(log, "completing its clean-up"));
        if (!c.hide_hypervisor) {
            // The media the job file named are closed all the same.
            EXPECT_EQ(s.vboxmanage_output("list vms"), "");
            EXPECT_FALSE(contains(s.vboxmanage_output("list floppies"), s.slot));
            EXPECT_FALSE(contains(s.vboxmanage_output("list hdds"), s.slot));
        }
    }
}

// A record left by another job does not end this one: a slot used again by a job of another
// name, and, in standalone use (one name for every job of a slot), a job after one that
// finished there, each run their own guest and end with their own status.
TEST(RecordedResult, AnotherJobsRecordDoesNotEndThisJob) {
    struct Case {
        const char* name;
        bool standalone;
    } cases[] = {{"slot used again", false}, {"standalone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_other_first_") + (c.standalone ? "sa" : "cl"));
        if (c.standalone) s.client_args = {"--no-init-data"};
        s.set_job(kFullJob);
        s.set_guest("sleep 5\nwrite job_done 1\\n0\\n\nidle\n");
        // The first job's clean-up is killed when it has a name of its own; a standalone
        // one finishes.
        if (!c.standalone) s.set_faults("command unregistervm times=1 kill-caller\n");
        ASSERT_TRUE(s.run()) << s.log();
        ASSERT_EQ(s.client_status, c.standalone ? 1 : 128 + SIGKILL) << s.log();
        size_t first_log = s.log().size();

        if (!c.standalone) s.result_name = "int_other_second";
        unlink((s.slot + "/shared/job_done").c_str());
        s.set_guest("sleep 5\nwrite work second\\n\nwrite job_done 0\\n0\\n\nidle\n");
        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log().substr(first_log);
        SCOPED_TRACE(log);
        EXPECT_EQ(s.client_status, 0);
        std::string marker;
        ASSERT_TRUE(s.marker("velor_finish_called", marker));
        EXPECT_EQ(marker, "0\n");
        EXPECT_EQ(read_text(s.slot + "/shared/work"), "second\n");
    }
}

// A result that cannot be recorded at the end (the slot's disk full when the guest completes)
// removes nothing: the run ends as a temporary exit whose marker cannot be written (-108), the
// VM and its disk stay, and once there is space the next run records the result and finishes.
TEST(FullDisk, ResultThatCannotBeRecordedDeletesNothing) {
    Slot s("int_full_result", "4m");
    if (!s.small_disk) GTEST_SKIP() << "needs a tmpfs mount";
    ASSERT_TRUE(s.keep_machine_folder_off_disk());
    s.set_job(kFullJob);
    s.set_guest("idle\n");
    const std::string image = read_text(s.slot + "/vm_image.vdi");
    s.start();
    ASSERT_TRUE(s.wait_for([&] { return contains(s.log(), "Checkpoint Interval is now"); }))
        << s.log();
    // Written first, so the completion file needs no space once the disk is full.
    write_text(s.slot + "/shared/job_done.new", "0\n0\n");
    ASSERT_TRUE(s.fill_disk());
    ASSERT_EQ(
        rename((s.slot + "/shared/job_done.new").c_str(), (s.slot + "/shared/job_done").c_str()),
        0);
    ASSERT_TRUE(s.wait()) << s.log();
    {
        SCOPED_TRACE(s.log());
        EXPECT_EQ(s.client_status, exit_code(-108));
        std::string marker;
        EXPECT_FALSE(s.marker("velor_finish_called", marker)) << marker;
        EXPECT_FALSE(s.marker("velor_temporary_exit", marker)) << marker;
        EXPECT_TRUE(contains(s.log(), "ERROR: The job's result could not be recorded"));
        EXPECT_TRUE(s.calls("unregistervm").empty());
        EXPECT_TRUE(s.calls("--delete").empty());
        EXPECT_EQ(read_text(s.slot + "/vm_image.vdi"), image);
    }
    size_t first_log = s.log().size();

    s.free_disk();
    ASSERT_TRUE(s.run()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE(log);
    EXPECT_EQ(s.client_status, 0);
    std::string marker;
    ASSERT_TRUE(s.marker("velor_finish_called", marker));
    EXPECT_EQ(marker, "0\n");
    EXPECT_EQ(s.vboxmanage_output("list vms"), "");
}

// ---- A VM that holds the job's work is never built again ----

// Killed after a checkpoint, a job whose VM has lost its creation mark (or was made by a
// kelvane that wrote none) keeps that VM on restart: with the checkpoint file the snapshot is
// restored and the guest goes on from it; with only the snapshot left the VM starts as it is.
// No snapshot is deleted before the job's end, nothing is created again and the job finishes.
TEST(VmWithoutCreationMark, JobWorkIsKeptAndTheJobFinishes) {
    struct Case {
        const char* name;
        bool checkpoint_file_kept;
    } cases[] = {{"checkpoint on record", true}, {"snapshot only", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_unmarked_") + (c.checkpoint_file_kept ? "cp" : "snap"));
        s.scale = 100;
        s.set_job(JOB_BASE
                  "<enable_shared_directory/>\n"
                  "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
                  "<completion_trigger_file>job_done</completion_trigger_file>\n");
        // CPU time in the checkpoint is what makes a restart restore the snapshot.
        s.set_guest(
            "append trace start\\n\ncpu 30\nsleep 2000\nappend trace end\\n\n"
            "write job_done 0\\n0\\n\nidle\n");
        s.client_args = {"--checkpoint-period", "1"};
        s.start();
        ASSERT_TRUE(s.wait_for([&] { return checkpoint_with_cpu_time(s); })) << s.log();
        s.kill_job();
        ASSERT_TRUE(s.wait()) << s.log();
        ASSERT_FALSE(contains(read_text(s.slot + "/shared/trace"), "end")) << s.log();
        ASSERT_EQ(unlink((s.slot + "/vbox_vm_created").c_str()), 0);
        if (!c.checkpoint_file_kept) unlink((s.slot + "/vbox_checkpoint.xml").c_str());
        const size_t first_calls = s.calls("").size();
        size_t first_log = s.log().size();

        s.client_args = {"--checkpoint-period", "100000"};
        ASSERT_TRUE(s.run()) << s.log();
        std::string log = s.log().substr(first_log);
        SCOPED_TRACE(log);
        EXPECT_EQ(s.client_status, 0);
        std::string marker;
        ASSERT_TRUE(s.marker("velor_finish_called", marker));
        EXPECT_EQ(marker, "0\n");
        EXPECT_FALSE(contains(log, "VM was not completely created"));
        EXPECT_EQ(s.calls("createvm").size(), 1u);
        EXPECT_EQ(!s.calls("restorecurrent").empty(), c.checkpoint_file_kept);
        EXPECT_TRUE(contains(read_text(s.slot + "/shared/trace"), "end"));
        // No snapshot goes before the VM starts; the clean-up at the job's end removes them.
        std::vector<std::string> all = s.calls("");
        for (size_t i = first_calls; i < all.size() && !contains(all[i], "startvm"); i++) {
            EXPECT_FALSE(contains(all[i], " delete ")) << all[i];
        }
    }
}

// ---- What a job leaves in the media registry ----

// The Guest Additions image is closed when the job's VM goes, unless another VM
// still uses it.
TEST(MediaRegistry, GuestAdditionsClosedWhenNoOtherVmUsesIt) {
    for (bool other_vm : {false, true}) {
        SCOPED_TRACE(other_vm ? "used by another VM" : "used by none");
        Slot s(std::string("int_media_") + (other_vm ? "shared" : "alone"));
        s.set_job(kFullJob);
        s.set_guest(kWorkingGuest);
        std::string iso = kBuild + "/sim/vboxmanage/share/VBoxGuestAdditions.iso";
        if (other_vm) {
            s.vboxmanage_output("createvm --name other --basefolder " + s.root + " --register");
            s.vboxmanage_output("storagectl other --name IDE --add ide");
            s.vboxmanage_output(
                "storageattach other --storagectl IDE --port 0 --device 0 --type dvddrive "
                "--medium " +
                iso);
            ASSERT_TRUE(contains(s.vboxmanage_output("list dvds"), "VBoxGuestAdditions.iso"));
        }
        ASSERT_TRUE(s.run()) << s.log();
        EXPECT_EQ(s.client_status, 0) << s.log();
        EXPECT_FALSE(s.calls("closemedium dvd " + iso).empty());
        EXPECT_EQ(contains(s.vboxmanage_output("list dvds"), "VBoxGuestAdditions.iso"), other_vm)
            << s.vboxmanage_output("list dvds");
        if (other_vm) {
            EXPECT_TRUE(
                contains(s.vboxmanage_output("showvminfo other"), "VBoxGuestAdditions.iso"));
        }
    }
}

// A temporary-exit delay from the guest that is negative or beyond the int
// range reaches the client held to 0 .. 30 days, not wrapped.
TEST(GuestDelay, HeldToASaneRange) {
    struct Case {
        const char* delay;
        const char* marker;
    } cases[] = {
        {"99999999999", "2592000\n"},
        {"-60", "0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        Slot s(std::string("int_delay_") + c.delay);
        s.set_job(kFullJob);
        s.set_guest(std::string("sleep 5\nwrite job_later ") + c.delay + "\\n0\\n\nidle\n");
        ASSERT_TRUE(s.run()) << s.log();
        std::string marker;
        ASSERT_TRUE(s.marker("velor_temporary_exit", marker)) << s.log();
        EXPECT_EQ(marker, c.marker);
    }
}

// ---- No job ends with its VM running ----

// A start that timed out waiting for the VM's process id ends the job, and the
// VM, which never counted as online, is stopped and removed all the same.
// A start whose process id never shows may pass: the VM is powered off and kept for the next
// try, and only the last of several such starts in a row removes it.
TEST(VmStillRunning, StartWithoutProcessIdLeavesNoVmBehind) {
    Slot s("int_no_pid");
    s.set_job(kFullJob);
    s.set_guest("idle\n");
    s.set_faults("vm * no-pid-line\n");
    ASSERT_TRUE(s.run()) << s.log();
    std::string log = s.log();
    SCOPED_TRACE(log);
    EXPECT_EQ(s.client_status, 0);
    std::string marker;
    ASSERT_TRUE(s.marker("velor_temporary_exit", marker));
    EXPECT_EQ(marker, "600\nVM failed to start; trying again later.\n");
    EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
    EXPECT_TRUE(contains(s.vboxmanage_output("list vms"), s.vm_name()));

    write_text(s.slot + "/vbox_start_failures", "4\n");
    unlink((s.slot + "/velor_temporary_exit").c_str());
    ASSERT_TRUE(s.run()) << s.log();
    EXPECT_EQ(s.client_status, exit_code(-182));
    ASSERT_TRUE(s.marker("velor_finish_called", marker));
    EXPECT_EQ(marker, "-182\n");
    EXPECT_EQ(s.vboxmanage_output("list runningvms"), "");
    EXPECT_EQ(s.vboxmanage_output("list vms"), "");
}

// ---- One transient fault is not a final failure ----

// A registration probe that fails for good leaves the job to be started again
// later, without creating or starting anything; one that fails for a moment is
// retried by the runner and the job goes on.
TEST(RegistrationProbe, FailedProbeIsUnknownNotRegistered) {
    struct Case {
        const char* name;
        const char* fault;
        bool first_run_finishes;
    } cases[] = {
        {"tool fails without a code", "command showvminfo match=--machinereadable times=1 silent\n",
         false},
        {"service unreachable twice",
         "command showvminfo match=--machinereadable times=2 fail=noservice\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(std::string("int_probe_") + (c.first_run_finishes ? "transient" : "failed"));
        s.set_job(kFullJob);
        s.set_guest(kWorkingGuest);
        s.set_faults(c.fault);
        ASSERT_TRUE(s.run()) << s.log();
        std::string marker;
        if (!c.first_run_finishes) {
            EXPECT_EQ(s.client_status, 0) << s.log();
            ASSERT_TRUE(s.marker("velor_temporary_exit", marker)) << s.log();
            EXPECT_EQ(marker, "86400\nVM environment needed to be cleaned up.\n");
            EXPECT_TRUE(s.calls("createvm").empty());
            EXPECT_TRUE(s.calls("startvm").empty());
            EXPECT_TRUE(contains(s.log(), "Could not determine whether the VM is registered."));
            ASSERT_TRUE(s.run()) << s.log();
        }
        EXPECT_EQ(s.client_status, 0) << s.log();
        ASSERT_TRUE(s.marker("velor_finish_called", marker)) << s.log();
        EXPECT_EQ(marker, "0\n");
        EXPECT_EQ(read_text(s.slot + "/shared/work"), "done\n");
    }
}

// A disk too full for the floppy image at start-up deletes nothing, the job's
// disk image included. Full only where the floppy goes (a file system of its own,
// smaller than the image), the slot still takes the marker: a temporary exit.
// Still full for the marker: the process ends with -108 and no marker. Either
// way, with space again the next run builds the VM the first one could not finish.
TEST(FullDisk, FloppyThatCannotBeWrittenDeletesNothing) {
    const struct {
        const char* name;
        bool stays_full;
    } cases[] = {{"int_start_full_floppy", false}, {"int_start_full_slot", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Slot s(c.name, "8m");
        if (!s.small_disk) GTEST_SKIP() << "needs a tmpfs mount";
        s.set_job(kFullJob);
        s.set_guest(kWorkingGuest);
        const std::string image = read_text(s.slot + "/vm_image.vdi");
        ASSERT_TRUE(s.keep_machine_folder_off_disk());
        // The client's slot number is 0.
        const std::string floppy = s.slot + "/vm_floppy_0.img";
        if (c.stays_full) {
            // Room for the client's files, not for the floppy image, which takes the rest.
            ASSERT_TRUE(s.fill_disk(12 << 10));
        } else {
            const std::string small = s.root + "/floppy_disk";
            mkdir(small.c_str(), 0755);
            ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0);
            s.mounts.push_back(small);
            write_text(small + "/floppy", "");
            write_text(floppy, "");
            ASSERT_EQ(mount((small + "/floppy").c_str(), floppy.c_str(), nullptr, MS_BIND, nullptr),
                      0);
            s.mounts.push_back(floppy);
        }
        s.scale = 10;
        ASSERT_TRUE(s.run()) << s.log();
        {
            SCOPED_TRACE(s.log());
            EXPECT_TRUE(contains(s.log(), "Creating virtual floppy image failed."));
            std::string marker;
            if (c.stays_full) {
                EXPECT_EQ(s.client_status, exit_code(-108));
                EXPECT_FALSE(s.marker("velor_temporary_exit", marker)) << marker;
                EXPECT_FALSE(s.marker("velor_finish_called", marker)) << marker;
            } else {
                EXPECT_EQ(s.client_status, 0);
                ASSERT_TRUE(s.marker("velor_temporary_exit", marker));
                EXPECT_EQ(marker, "86400\nNot enough disk space to start the VM.\n");
            }
            EXPECT_EQ(read_text(s.slot + "/vm_image.vdi"), image);
            EXPECT_TRUE(s.calls("--delete").empty());
            EXPECT_TRUE(s.calls("unregistervm").empty());
        }

        if (c.stays_full) {
            s.free_disk();
        } else {
            umount2(floppy.c_str(), MNT_DETACH);
            s.mounts.pop_back();
        }
        ASSERT_TRUE(s.run()) << s.log();
        EXPECT_EQ(s.client_status, 0) << s.log();
        EXPECT_EQ(read_text(s.slot + "/shared/work"), "done\n");
    }
}

// ---- Checkpoints are reported only when they were kept ----

// With the slot's disk full, snapshots still succeed (VirtualBox keeps its files
// elsewhere) but the checkpoint file cannot be written: no checkpoint is reported.
TEST(FullDisk, CheckpointIsReportedOnlyWhenItsFileWasWritten) {
    Slot s("int_cp_full", "4m");
    if (!s.small_disk) GTEST_SKIP() << "needs a tmpfs mount";
    ASSERT_TRUE(s.keep_machine_folder_off_disk());
    s.scale = 60;
    s.set_job(
        JOB_BASE
        "<enable_shared_directory/>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
        "<completion_trigger_file>job_done</completion_trigger_file>\n");
    s.set_guest("idle\n");
    s.client_args = {"--checkpoint-period", "1"};
    const std::string checkpoint = s.slot + "/vbox_checkpoint.xml";
    s.start();
    ASSERT_TRUE(s.wait_for([&] { return contains(s.log(), "Checkpoint completed."); })) << s.log();
    ASSERT_TRUE(s.wait_for([&] { return contains(read_text(checkpoint), "</vbox_checkpoint>"); }));

    ASSERT_TRUE(s.fill_disk());
    std::string kept = read_text(checkpoint);
    size_t from = s.log().size();
    bool snapshots = s.wait_for(
        [&] { return count_of(s.log().substr(from), "Creating new snapshot for VM.") >= 3; });
    std::string during = s.log().substr(from);
    std::string on_disk = read_text(checkpoint);
    s.free_disk();
    write_text(s.slot + "/shared/job_done", "0\n0\n");
    ASSERT_TRUE(s.wait()) << s.log();
    SCOPED_TRACE(during);
    ASSERT_TRUE(snapshots);
    EXPECT_EQ(on_disk, kept);
    EXPECT_FALSE(contains(during, "Checkpoint completed."));
    EXPECT_TRUE(contains(during, "ERROR: Checkpoint state could not be written"));
    EXPECT_EQ(s.client_status, 0);
}

// A checkpoint whose file cannot be written takes its snapshot back: a restart restores the
// snapshot the file's times belong to. Looked at with kelvane stopped right after such a
// checkpoint (before the next one begins), the VM's one snapshot is named after the file's time.
TEST(FullDisk, SnapshotAndCheckpointFileStayInStep) {
    Slot s("int_cp_step", "4m");
    if (!s.small_disk) GTEST_SKIP() << "needs a tmpfs mount";
    ASSERT_TRUE(s.keep_machine_folder_off_disk());
    // Half a second of real time between two checkpoints leaves room to stop kelvane between them.
    s.scale = 60;
    s.set_job(JOB_BASE
              "<enable_shared_directory/>\n<minimum_checkpoint_interval>30</"
              "minimum_checkpoint_interval>\n"
              "<completion_trigger_file>job_done</completion_trigger_file>\n");
    s.set_guest("idle\n");
    s.client_args = {"--checkpoint-period", "1"};
    const std::string checkpoint = s.slot + "/vbox_checkpoint.xml";
    const char* const failed = "ERROR: Checkpoint state could not be written";
    s.start();
    ASSERT_TRUE(s.wait_for([&] { return contains(s.log(), "Checkpoint completed."); })) << s.log();
    ASSERT_TRUE(s.wait_for([&] { return contains(read_text(checkpoint), "</vbox_checkpoint>"); }));
    pid_t job = 0;
    std::istringstream(read_text("/proc/" + std::to_string(s.client_pid) + "/task/" +
                                 std::to_string(s.client_pid) + "/children")) >>
        job;
    ASSERT_GT(job, 0);

    ASSERT_TRUE(s.fill_disk());
    size_t from = s.log().size();
    bool settled = false;
    std::string listing, file;
    for (size_t tries = 1; tries <= 20 && !settled; tries++) {
        ASSERT_TRUE(s.wait_for([&] { return count_of(s.log().substr(from), failed) >= tries; }))
            << s.log().substr(from);
        kill(job, SIGSTOP);
        std::string after = s.log().substr(from);
        // Stopped between two checkpoints, not inside the next one.
        settled = !contains(after.substr(after.rfind(failed)), "Creating new snapshot for VM.");
        if (settled) {
            listing = s.vboxmanage_output("snapshot " + s.vm_name() + " list");
            file = read_text(checkpoint);
        }
        kill(job, SIGCONT);
    }
    s.free_disk();
    write_text(s.slot + "/shared/job_done", "0\n0\n");
    ASSERT_TRUE(s.wait()) << s.log();
    ASSERT_TRUE(settled);
    size_t p = file.find("<elapsed_time>");
    ASSERT_NE(p, std::string::npos) << file;
    int seconds = atoi(file.c_str() + p + 14);
    EXPECT_EQ(count_of(listing, "Name: "), 1u) << listing;
    EXPECT_TRUE(contains(listing, "Name: velor_" + std::to_string(seconds) + " (UUID: "))
        << "file: " << file << "\nsnapshots: " << listing;
    EXPECT_EQ(s.client_status, 0);
}

}  // namespace
