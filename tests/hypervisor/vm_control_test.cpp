// Runtime control: the state table, start, pause, resume, stop and power-off
// with their waits and the forced kill, the VM process id, exit status, CPU
// time and priority, and the direct launch. VM lifecycles run against the
// VirtualBox simulator; the state names it never reports come from the
// scripted stand-in tool.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/process.h"
#include "hypervisor/support/hv_sim.h"
#include "runtime/app_init_data.h"

namespace {

// The stop and power-off waits are 300 seconds; 100 times faster here.
const bool kClockScaled = (hvtest::scale_clock_for_process(100), true);

using hvtest::find_line;
using hvtest::replay_lines;

std::string capture_begin() {
    testing::internal::CaptureStderr();
    return "";
}
std::string capture_end() {
    return testing::internal::GetCapturedStderr();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Setting a nice value of 10 back to 0 needs the right to raise a priority (root or
// CAP_SYS_NICE); a child tries it on itself, so this process keeps its own value.
bool can_raise_priority() {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        bool ok = setpriority(PRIO_PROCESS, 0, 10) == 0 && setpriority(PRIO_PROCESS, 0, 0) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char* NO_PRIORITY_RIGHT =
    "no right to raise a process priority (run as root): the reset to nice 0 is not checked";

// The first poll that logs sees the remembered previous state "poweroff";
// this test therefore runs first in this file.
TEST(PollStateTable, FlagsFollowTheReportedStateName) {
    ASSERT_TRUE(kClockScaled);
    hvtest::TempSlot slot;
    slot.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
    slot.set_env("HV_FAKE_DIR", slot.root());
    vboxmanage::VBOX_VM vm;
    vm.vm_master_name = vm.vm_name = "velor_test";

    auto report = [&](const std::string& state) {
        hvtest::write_text(
            slot.root() + "/responses",
            "@@ exit=0\nname=\"velor_test\"\nVMState=\"" + state + "\"\nVMStateChangeTime=\"x\"\n");
    };

    // Logging: a state that is not online says so; the first change names 'poweroff'.
    report("saved");
    vm.online = true;
    capture_begin();
    vm.poll(true);
    std::string log = capture_end();
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(contains(log, "VM is no longer is a running state. It is in 'saved'.")) << log;
    EXPECT_TRUE(contains(log, "VM state change detected. (old = 'poweroff', new = 'saved')"))
        << log;

    // poll(false) neither logs nor remembers: the next logged change is still from 'saved'.
    report("running");
    capture_begin();
    vm.poll(false);
    EXPECT_EQ(capture_end(), "");
    report("paused");
    capture_begin();
    vm.poll(true);
    EXPECT_TRUE(
        contains(capture_end(), "VM state change detected. (old = 'saved', new = 'paused')"));

    // A VM process that has ended, for the names the table does not know.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);

    enum Process { NONE, ALIVE, GONE };
    struct Case {
        const char* state;
        bool online, suspended, saving, restoring, crashed, saved;
        Process process = NONE;
    } cases[] = {
        // One name per flag, and the clean power-off.
        {"running", true, false, false, false, false, false},
        {"paused", true, true, false, false, false, false},
        {"saving", true, false, true, false, false, false},
        {"restoring", true, false, false, true, false, false},
        {"aborted", false, false, false, false, true, false},
        {"poweroff", false, false, false, false, false, false},
        // Saved from outside, or held by an outside operation while stopped: kept.
        {"saved", false, false, false, false, false, true},
        {"settingup", false, false, false, false, false, true},
        // The process died while a saved state existed; the state is not to be trusted.
        {"aborted-saved", false, false, false, false, true, false},
        // Names the table does not know (they are case-sensitive): online while
        // the VM process lives, crashed when it is gone or unknown.
        {"Running", true, false, false, false, false, false, ALIVE},
        {"unknown", true, false, false, false, false, false, ALIVE},
        {"unknown", false, false, false, false, true, false, GONE},
        {"Running", false, false, false, false, true, false, NONE},
        {"", false, false, false, false, true, false, GONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state + std::string(c.process == ALIVE  ? " alive"
                                           : c.process == GONE ? " gone"
                                                               : ""));
        report(c.state);
        vm.vm_pid = c.process == ALIVE ? getpid() : c.process == GONE ? gone : 0;
        // Start from the opposite of every expected flag.
        vm.online = !c.online;
        vm.suspended = !c.suspended;
        vm.saving = !c.saving;
        vm.restoring = !c.restoring;
        vm.crashed = !c.crashed;
        vm.saved = !c.saved;
        capture_begin();
        vm.poll(false);
        capture_end();
        EXPECT_EQ(vm.online, c.online);
        EXPECT_EQ(vm.suspended, c.suspended);
        EXPECT_EQ(vm.saving, c.saving);
        EXPECT_EQ(vm.restoring, c.restoring);
        EXPECT_EQ(vm.crashed, c.crashed);
        EXPECT_EQ(vm.saved, c.saved);
    }
    vm.vm_pid = 0;

    // Every name VirtualBox 7 prints: only "poweroff" is a clean power-off; any other
    // stopped state is either crashed or kept as saved, and the sub-states of a
    // running VM come only with online.
    const char* names[] = {"poweroff",
                           "saved",
                           "teleported",
                           "aborted",
                           "aborted-saved",
                           "running",
                           "paused",
                           "gurumeditation",
                           "teleporting",
                           "livesnapshotting",
                           "starting",
                           "stopping",
                           "saving",
                           "restoring",
                           "teleportingpausedvm",
                           "teleportingin",
                           "deletingsnapshotlive",
                           "deletingsnapshotlivepaused",
                           "onlinesnapshotting",
                           "restoringsnapshot",
                           "deletingsnapshot",
                           "settingup",
                           "snapshotting"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        report(name);
        vm.online = vm.crashed = vm.saved = true;
        vm.suspended = vm.saving = vm.restoring = true;
        capture_begin();
        vm.poll(false);
        capture_end();
        const bool off = !vm.online && !vm.crashed && !vm.saved;
        EXPECT_EQ(off, std::string(name) == "poweroff");
        EXPECT_LE(int(vm.online) + int(vm.crashed) + int(vm.saved), 1);
        if (!vm.online) {
            EXPECT_FALSE(vm.suspended || vm.saving || vm.restoring);
        }
    }

    // A failing query, or one without a state line, leaves every flag alone.
    const char* unusable[] = {
        "@@ exit=1\nVBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), "
        "component X\n",
        "@@ exit=0\nname=\"velor_test\"\nVMStateChangeTime=\"x\"\n",
    };
    for (const char* r : unusable) {
        hvtest::write_text(slot.root() + "/responses", r);
        vm.online = true;
        vm.suspended = true;
        vm.saving = false;
        vm.crashed = false;
        capture_begin();
        vm.poll(true);
        EXPECT_EQ(capture_end(), "");
        EXPECT_TRUE(vm.online);
        EXPECT_TRUE(vm.suspended);
    }
    // The state query is never traced.
    EXPECT_EQ(hvtest::read_text("vbox_trace.txt"), "");
}

class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        s_.initialize();
    }
    void create() {
        capture_begin();
        int rc = s_.vm.create_vm();
        std::string log = capture_end();
        ASSERT_EQ(rc, 0) << log;
        s_.reset_records();
    }
    int start() {
        capture_begin();
        int rc = s_.vm.start();
        log_ = capture_end();
        return rc;
    }

    hvtest::SimSlot s_;
    std::string log_;
};

TEST_F(ControlTest, StartPauseResumeStopPoweroff) {
    create();
    ASSERT_EQ(start(), 0) << log_;
    int pid = s_.vm.vm_pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_TRUE(contains(log_, "Starting VM. (velor_test, slot#3)"));
    EXPECT_TRUE(contains(log_, "Successfully started VM. (PID = '" + std::to_string(pid) + "')"))
        << log_;

    s_.vm.poll(false);
    EXPECT_TRUE(s_.vm.online);
    EXPECT_FALSE(s_.vm.crashed);

    EXPECT_EQ(s_.vm.pause(), 0);
    EXPECT_TRUE(s_.vm.suspended);
    if (can_raise_priority()) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 0);
    } else {
        std::printf("NOTE: %s\n", NO_PRIORITY_RIGHT);
    }
    EXPECT_EQ(hvtest::sim_state("velor_test"), "paused");
    s_.vm.poll(false);
    EXPECT_TRUE(s_.vm.online);
    EXPECT_TRUE(s_.vm.suspended);

    EXPECT_EQ(s_.vm.resume(), 0);
    EXPECT_FALSE(s_.vm.suspended);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "running");

    capture_begin();
    EXPECT_EQ(s_.vm.stop(), 0);
    std::string log = capture_end();
    EXPECT_TRUE(contains(log, "Stopping VM."));
    EXPECT_TRUE(contains(log, "Successfully stopped VM.")) << log;
    EXPECT_FALSE(s_.vm.online);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "saved");

    // Not online any more: nothing is run.
    size_t traced = replay_lines().size();
    capture_begin();
    EXPECT_EQ(s_.vm.stop(), 0);
    EXPECT_EQ(s_.vm.poweroff(), 0);
    log = capture_end();
    EXPECT_TRUE(contains(log, "Stopping VM."));
    EXPECT_TRUE(contains(log, "Powering off VM."));
    EXPECT_FALSE(contains(log, "Successfully stopped VM."));
    EXPECT_EQ(replay_lines().size(), traced);

    // A restart from the saved state, then a power-off.
    s_.vm.headless = false;
    ASSERT_EQ(start(), 0) << log_;
    s_.vm.poll(false);
    ASSERT_TRUE(s_.vm.online);
    capture_begin();
    EXPECT_EQ(s_.vm.poweroff(), 0);
    log = capture_end();
    EXPECT_TRUE(contains(log, "Successfully stopped VM.")) << log;
    EXPECT_EQ(hvtest::sim_state("velor_test"), "poweroff");

    EXPECT_EQ(replay_lines(), (std::vector<std::string>{
                                  "VBoxManage -q startvm \"velor_test\" --type headless",
                                  "VBoxManage -q controlvm \"velor_test\" pause",
                                  "VBoxManage -q controlvm \"velor_test\" resume",
                                  "VBoxManage -q controlvm \"velor_test\" savestate",
                                  "VBoxManage -q startvm \"velor_test\"",
                                  "VBoxManage -q controlvm \"velor_test\" poweroff",
                              }));
    EXPECT_TRUE(hvtest::in_order(s_.calls(), hvtest::replay_calls()));
}

TEST_F(ControlTest, FailedPauseKeepsSuspendedButHasResetThePriority) {
    if (!can_raise_priority()) GTEST_SKIP() << NO_PRIORITY_RIGHT;
    create();
    ASSERT_EQ(start(), 0) << log_;
    s_.vm.lower_vm_process_priority();
    ASSERT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(s_.vm.vm_pid)), 10);
    s_.fault("command controlvm match=pause fail=0x80004005");
    capture_begin();
    int rc = s_.vm.pause();
    std::string log = capture_end();
    EXPECT_EQ(rc, static_cast<int>(0x80004005u));
    EXPECT_FALSE(s_.vm.suspended);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(s_.vm.vm_pid)), 0);
    // Retried like every control command: six runs.
    EXPECT_EQ(replay_lines().size(), 7u);
    EXPECT_TRUE(contains(log, "Error in pause VM for VM: -2147467259")) << log;
}

TEST_F(ControlTest, StartWithoutProcessIdTimesOut) {
    create();
    s_.fault("vm * no-pid-line");
    double begin = dtime();
    EXPECT_EQ(start(), -182);
    // 46 one-second look-ups (a loaded machine only makes it longer).
    EXPECT_GE(dtime() - begin, 45.0);
    EXPECT_EQ(s_.vm.vm_pid, 0);
    EXPECT_TRUE(contains(log_, "VM failed to start."));
}

TEST_F(ControlTest, StartFailureIsReported) {
    create();
    s_.fault("vm * start-failure=VERR_VMX_NO_VMX");
    EXPECT_EQ(start(), static_cast<int>(0x80004005u));
    EXPECT_EQ(s_.vm.vm_pid, 0);
    EXPECT_TRUE(contains(log_, "Error in start VM for VM: -2147467259")) << log_;
    EXPECT_TRUE(contains(log_, "VM failed to start."));
    EXPECT_EQ(replay_lines().size(), 1u);
}

// A VM that a successful request leaves online is killed after the
// 300-second wait: stuck in "saving" after savestate, or ignoring poweroff.
TEST_F(ControlTest, VmThatDoesNotStopIsKilled) {
    struct Case {
        bool power_off;
        const char* fault;
        const char* message;
    } cases[] = {
        {false, "vm * hold=saving", "VM did not stop when requested."},
        {true, "command controlvm match=poweroff silent exit=0",
         "VM did not power off when requested."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        hvtest::SimSlot s;
        s.initialize();
        capture_begin();
        int created = s.vm.create_vm();
        int started = created ? created : s.vm.start();
        std::string log = capture_end();
        ASSERT_EQ(started, 0) << log;
        int pid = s.vm.vm_pid;
        s.vm.poll(false);
        ASSERT_TRUE(s.vm.online);
        s.fault(c.fault);

        double begin = dtime();
        capture_begin();
        int rc = c.power_off ? s.vm.poweroff() : s.vm.stop();
        log = capture_end();
        EXPECT_GE(dtime() - begin, 299.0);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_TRUE(contains(log, "VM was successfully terminated.")) << log;
        EXPECT_FALSE(contains(log, "Successfully stopped VM.")) << log;
        for (int i = 0; i < 200 && process_exists(pid); i++) usleep(10000);
        EXPECT_FALSE(process_exists(pid));
        EXPECT_EQ(hvtest::sim_state("velor_test"), "aborted");
    }
}

// What tells the loop that a state query is worth its cost: a new VM log (a new VM process),
// a state change line in it, a VM process gone. An idle VM says nothing new.
TEST_F(ControlTest, SignsOfAStateChange) {
    create();
    ASSERT_EQ(start(), 0) << log_;
    s_.vm.poll(false);
    ASSERT_TRUE(s_.vm.online);
    EXPECT_TRUE(s_.vm.state_may_have_changed());  // the first look at this VM's log
    // Until the guest settles, its start is still being written.
    auto quiet = [&] {
        for (int i = 0; i < 500; i++) {
            if (!s_.vm.state_may_have_changed()) return true;
            usleep(10000);
        }
        return false;
    };
    ASSERT_TRUE(quiet());
    EXPECT_FALSE(s_.vm.state_may_have_changed());

    struct Case {
        const char* name;
        std::function<void()> act;
    } cases[] = {
        {"OutsidePause", [] { hvtest::sim("controlvm velor_test pause"); }},
        {"OutsideResume", [] { hvtest::sim("controlvm velor_test resume"); }},
        {"ProcessKilled", [&] { kill(s_.vm.vm_pid, SIGKILL); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        bool seen = false;
        for (int i = 0; i < 500 && !seen; i++) {
            seen = s_.vm.state_may_have_changed();
            if (!seen) usleep(10000);
        }
        EXPECT_TRUE(seen);
    }
    // A process that is gone stays a sign until the VM is started again.
    EXPECT_TRUE(s_.vm.state_may_have_changed());
    // A VM whose process is not known cannot be watched.
    s_.vm.vm_pid = 0;
    EXPECT_TRUE(s_.vm.state_may_have_changed());
}

// A second start must wait for the new VM process, not pass with the id of
// the one that ended.
TEST_F(ControlTest, SecondStartDoesNotReuseTheOldProcessId) {
    create();
    ASSERT_EQ(start(), 0) << log_;
    s_.vm.poll(false);
    capture_begin();
    int rc = s_.vm.poweroff();
    std::string log = capture_end();
    ASSERT_EQ(rc, 0) << log;
    ASSERT_GT(s_.vm.vm_pid, 0);

    s_.fault("vm * no-pid-line");
    EXPECT_EQ(start(), -182) << log_;
    EXPECT_EQ(s_.vm.vm_pid, 0);
    EXPECT_TRUE(contains(log_, "VM failed to start."));
}

// A process id of 0 (the VM's process not known yet) never reaches kill,
// waitpid or setpriority: they would act on this test's own process group.
TEST_F(ControlTest, ProcessIdZeroIsNeverSignalled) {
    // The VM is not registered, so savestate and poweroff fail while "online".
    for (bool power_off : {false, true}) {
        SCOPED_TRACE(power_off ? "poweroff" : "stop");
        s_.vm.vm_pid = 0;
        s_.vm.online = true;
        capture_begin();
        int rc = power_off ? s_.vm.poweroff() : s_.vm.stop();
        std::string log = capture_end();
        EXPECT_EQ(rc, -164);
        EXPECT_TRUE(contains(log, power_off ? "VM did not power off when requested."
                                            : "VM did not stop when requested."));
        EXPECT_TRUE(contains(log, "VM was NOT successfully terminated.")) << log;
    }

    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    s_.vm.lower_vm_process_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);

    // A child of ours that has exited stays unreaped.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(7);
    usleep(50000);
    int32_t code = -1;
    EXPECT_EQ(s_.vm.get_vm_exit_code(code), 0);
    EXPECT_EQ(code, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ControlTest, PrioritiesOfAKnownProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    s_.vm.vm_pid = child;
    s_.vm.lower_vm_process_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 10);
    s_.vm.reset_vm_process_priority();
    // Raising the priority back needs the right to do so.
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(child)), 0);
    }
    kill(child, SIGKILL);
    int32_t code = 0;
    for (int i = 0; i < 200 && code == 0; i++) {
        usleep(10000);
        s_.vm.get_vm_exit_code(code);
    }
    EXPECT_TRUE(WIFSIGNALED(code));
    EXPECT_EQ(WTERMSIG(code), SIGKILL);
}

TEST_F(ControlTest, ProcessIdFromTheVmLog) {
    struct Case {
        const char* log;
        int result;
        int pid;
    } cases[] = {
        {"00:00:00.000100 VirtualBox VM starting\n00:00:00.000200 Process ID: 4321\nmore\n", 0,
         4321},
        {"00:00:00.000200 Process ID:  77 \r\n", 0, 77},
        {"00:00:00.000200 Process ID:    \nmore\n", -161, 99},
        {"00:00:00.000200 Process ID: ", -161, 99},
        {"no such line\n", -161, 99},
    };
    mkdir("velor_test", 0755);
    mkdir("velor_test/Logs", 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        hvtest::write_text("velor_test/Logs/VBox.log", c.log);
        s_.vm.vm_pid = 99;
        EXPECT_EQ(s_.vm.get_vm_process_id(), c.result);
        EXPECT_EQ(s_.vm.vm_pid, c.pid);
    }
}

TEST_F(ControlTest, CpuTimeNeverDecreases) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0.3 seconds of CPU time, however busy the machine is.
        volatile unsigned long x = 0;
        while (clock() < CLOCKS_PER_SEC * 3 / 10) x = x + 1;
        pause();
        _exit(0);
    }
    s_.vm.vm_pid = child;
    double seen = 0;
    for (int i = 0; i < 300 && seen < 0.2; i++) {
        usleep(10000);
        seen = s_.vm.get_vm_cpu_time();
    }
    EXPECT_GE(seen, 0.2);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(s_.vm.get_vm_cpu_time(), seen);
    EXPECT_EQ(s_.vm.current_cpu_time, seen);
}

TEST_F(ControlTest, LaunchVmProcessExecutesTheFrontEnd) {
    std::string bin = s_.slot.root() + "/frontend";
    mkdir(bin.c_str(), 0755);
    hvtest::write_text(
        bin + "/VboxHeadless.exe",
        "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"" + s_.dir() + "/args\"\nexit 3\n");
    chmod((bin + "/VboxHeadless.exe").c_str(), 0755);
    s_.slot.prepend_path(bin);

    struct Case {
        bool headless;
        const char* command;
        int exit_status;
        const char* args;
    } cases[] = {
        {true, "VboxHeadless.exe --startvm velor_test --vrde config", 3,
         "[--startvm]\n[velor_test]\n[--vrde config]\n"},
        // Not on the search path: the child ends with the error number.
        {false, "VirtualBox.exe --startvm velor_test --no-startvm-errormsgbox", ENOENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        s_.reset_records();
        unlink("args");
        s_.vm.headless = c.headless;
        s_.vm.vm_pid = 0;
        EXPECT_EQ(s_.vm.launch_vm_process(), 0);
        ASSERT_GT(s_.vm.vm_pid, 0);
        int32_t code = 0;
        for (int i = 0; i < 500 && code == 0; i++) {
            usleep(10000);
            s_.vm.get_vm_exit_code(code);
        }
        ASSERT_TRUE(WIFEXITED(code));
        EXPECT_EQ(WEXITSTATUS(code), c.exit_status);
        if (c.args) {
            EXPECT_EQ(hvtest::read_text("args"), c.args);
        }
        EXPECT_EQ(replay_lines(), std::vector<std::string>{c.command});
        EXPECT_TRUE(
            contains(hvtest::read_text("vbox_trace.txt"),
                     std::string("\nCommand: ") + c.command + "\nExit Code: 0\nOutput:\n\n"));
    }
    EXPECT_EQ(s_.vm.launch_vm_service(), -148);
}

}  // namespace
