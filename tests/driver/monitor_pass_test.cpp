// Passes of the monitoring loop driven one at a time in this process, with a
// recording VM and a fake clock: every way the loop ends, and the steps that
// run every so many passes or seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/monitor_loop.h"
#include "driver/slot_counters.h"
#include "driver/support/loop_vm.h"
#include "runtime/api.h"
#include "runtime/runtime_state.h"

using namespace drvtest;

namespace {

// The runtime's status lives in globals shared by the whole process, so a request left set by one
// test or exit case would end or pause the next one.
void clear_runtime_status() {
    velor_status.no_heartbeat = 0;
    velor_status.quit_request = 0;
    velor_status.abort_request = 0;
    velor_status.suspended = 0;
    velor_status.network_suspended = 0;
    velor_status.reread_app_info = 0;
    velor_rt.ready_to_checkpoint = false;
    velor_rt.in_critical_section = 0;
}

// Holds one job in a temporary directory: a recording VM, the loop state that points to it, and a
// fake clock in place of the real one. Tests set fields of the VM, the state or the runtime
// globals, run passes, then look at the recorded calls, the state and the files in the slot.
class MonitorPass : public testing::Test {
  protected:
    TempDir dir;
    LoopVM vm;
    DRIVER_STATE state;

    void SetUp() override {
        clear_runtime_status();
        // The list of sleeps is static and outlives a test, so it is emptied here.
        FakeClock::sleeps.clear();
        set_clock(FakeClock::clock());
        // The state keeps only a pointer; vm is declared before it and is therefore destroyed
        // after it.
        state.vm = &vm;
        mkdir("shared", 0755);
        vm.enable_shared_directory = true;
        vm.completion_trigger_file = "job_done";
        vm.temporary_exit_trigger_file = "job_later";
    }
    void TearDown() override {
        // Takes the fake clock out again, so that other tests in this process do not run on it.
        set_clock(nullptr);
        clear_runtime_status();
    }

    // One pass as the loop makes it: paced and counted when it goes on.
    LOOP_DECISION pass() {
        // Taken before the pass, because pace_pass needs the pass's own length to work out both
        // the sleep and the elapsed time. A pass that ends the loop is not paced, so elapsed_time
        // stays as that pass saw it.
        double start = dtime_monotonic();
        LOOP_DECISION d = monitor_pass(state);
        if (d.next == LOOP_NEXT::GO_ON) pace_pass(state, start);
        return d;
    }

    // Passes until one does not go on, at most n; the last decision.
    LOOP_DECISION passes(int n) {
        // A new decision starts as GO_ON, which is what lets the first pass run.
        LOOP_DECISION d;
        for (int i = 0; i < n && d.next == LOOP_NEXT::GO_ON; i++) d = pass();
        return d;
    }
};

// ---- Every exit of the loop ----

// One way the loop ends, built with named setters, e.g.
//   ExitCase("Quit").when(...).calls({"poll", "poweroff"}).exits_temporarily(86400)
struct ExitCase {
    const char* name;
    std::function<void(LoopVM&, DRIVER_STATE&)> setup;
    std::vector<std::string> vm_calls;  // the VM operations, in order
    LOOP_NEXT next = LOOP_NEXT::GO_ON;
    int status_or_delay = 0;
    const char* reason_text = nullptr;  // null: none given
    bool notice = false;
    const char* log_line = nullptr;
    bool recorded = false;  // the final result is in the slot

    explicit ExitCase(const char* n) : name(n) {}
    ExitCase& when(std::function<void(LoopVM&, DRIVER_STATE&)> fn) {
        setup = std::move(fn);
        return *this;
    }
    ExitCase& calls(std::vector<std::string> ops) {
        vm_calls = std::move(ops);
        return *this;
    }
    ExitCase& finishes(int status) {
        next = LOOP_NEXT::FINISH;
        status_or_delay = status;
        return *this;
    }
    ExitCase& exits_temporarily(int delay) {
        next = LOOP_NEXT::TEMPORARY_EXIT;
        status_or_delay = delay;
        return *this;
    }
    ExitCase& looks_again() {
        next = LOOP_NEXT::LOOK_AGAIN;
        status_or_delay = 0;
        return *this;
    }
    // The temporary exit's reason, or the finish's message.
    ExitCase& reason(const char* text) {
        reason_text = text;
        return *this;
    }
    ExitCase& with_notice() {
        notice = true;
        return *this;
    }
    ExitCase& logs(const char* line) {
        log_line = line;
        return *this;
    }
    ExitCase& records_the_result() {
        recorded = true;
        return *this;
    }
};

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";
// Results the VM gives; LOCKED means a locked session only where the case says so.
const int LOCKED = static_cast<int>(0x80BB0007u);
const int TOOL_FAILED = -1001;

const ExitCase kExits[] = {
    ExitCase("Quit")
        .when([](LoopVM&, DRIVER_STATE&) { velor_status.quit_request = 1; })
        .calls({"poll", "reset_priority", "poweroff"})
        .exits_temporarily(86400),
    ExitCase("NoHeartbeat")
        .when([](LoopVM&, DRIVER_STATE&) { velor_status.no_heartbeat = 1; })
        .calls({"poll", "reset_priority", "poweroff"})
        .exits_temporarily(86400),
    ExitCase("Abort")
        .when([](LoopVM&, DRIVER_STATE&) { velor_status.abort_request = 1; })
        .calls({"poll", "reset_priority", "cleanup(recorded)", "dump_logs(full)"})
        .finishes(194)
        .records_the_result(),
    ExitCase("CompletionFile")
        .when([](LoopVM&, DRIVER_STATE&) { write_text("shared/job_done", "0\n0\n"); })
        .calls({"poll", "reset_priority", "cleanup(recorded)"})
        .finishes(0)
        .logs("VM Completion File Detected.")
        .records_the_result(),
    // Any status but 0 is 1; the notice carries the message.
    ExitCase("CompletionFileWithNotice")
        .when([](LoopVM&, DRIVER_STATE&) {
            write_text("shared/job_done", "3\n1\nThe result is in.\n");
        })
        .calls({"poll", "reset_priority", "cleanup(recorded)"})
        .finishes(1)
        .reason("The result is in.\n")
        .with_notice()
        .logs("VM Completion Message: The result is in.\n.")
        .records_the_result(),
    ExitCase("TemporaryExitFile")
        .when(
            [](LoopVM&, DRIVER_STATE&) { write_text("shared/job_later", "1800\n1\nBack soon.\n"); })
        .calls({"poll", "reset_priority", "stop"})
        .exits_temporarily(1800)
        .reason("Back soon.\n")
        .with_notice()
        .logs("VM Temporary Exit Message: Back soon.\n."),
    // Without the notice the message is not passed on.
    ExitCase("TemporaryExitFileQuiet")
        .when([](LoopVM&, DRIVER_STATE&) { write_text("shared/job_later", "900\n0\nnot shown\n"); })
        .calls({"poll", "reset_priority", "stop"})
        .exits_temporarily(900)
        .logs("VM Temporary Exit File Detected."),
    ExitCase("SavedFromOutside")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.online = false;
            vm.saved = true;
        })
        .calls({"poll", "reset_priority"})
        .exits_temporarily(86400)
        .reason("VM was stopped outside of this job, restarting later.")
        .logs("VM was stopped outside of this job; its state is kept for a later run."),
    ExitCase("HostOutOfMemory")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.online = false;
            vm.host_out_of_memory = true;
        })
        .calls({"poll", "reset_priority", "poweroff"})
        .exits_temporarily(86400)
        .reason("VM Hypervisor was unable to allocate enough memory.")
        .logs("NOTE: VirtualBox has failed to allocate enough memory to continue."),
    ExitCase("CrashedWithoutExitCode")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.online = false;
            vm.crashed = true;
        })
        .calls({"poll", "exit_code", "cleanup(recorded)", "dump_logs(full)"})
        .finishes(194)
        .logs("VM Premature Shutdown Detected.")
        .records_the_result(),
    ExitCase("CrashedWithExitCode")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.online = false;
            vm.crashed = true;
            vm.exit_code = 3;
        })
        .calls({"poll", "exit_code", "cleanup(recorded)", "dump_logs(full)"})
        .finishes(3)
        .logs("VM Premature Shutdown Detected.")
        .records_the_result(),
    ExitCase("OffBeforeTheDuration")
        .when([](LoopVM& vm, DRIVER_STATE& state) {
            vm.online = false;
            vm.completion_trigger_file.clear();
            vm.job_duration = 3600;
            state.elapsed_time = 100;
        })
        .calls({"poll", "exit_code", "cleanup(recorded)", "dump_logs(full)"})
        .finishes(194)
        .logs("VM Premature Shutdown Detected.")
        .records_the_result(),
    // A job that ends by its completion file is not done when the VM goes off without it.
    ExitCase("OffWithoutTheCompletionFile")
        .when([](LoopVM& vm, DRIVER_STATE&) { vm.online = false; })
        .calls({"poll", "exit_code", "cleanup(recorded)", "dump_logs(full)"})
        .finishes(194)
        .logs("VM Premature Shutdown Detected.")
        .records_the_result(),
    ExitCase("OffWhenDone")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.online = false;
            vm.completion_trigger_file.clear();
        })
        .calls({"poll", "cleanup(recorded)", "dump_logs(exit code)"})
        .finishes(0)
        .logs("Virtual machine exited.")
        .records_the_result(),
    ExitCase("GuestOutOfMemory")
        .when([](LoopVM& vm, DRIVER_STATE&) { vm.guest_out_of_memory = true; })
        .calls({"poll", "reset_priority", "dump_logs(full)", "poweroff"})
        .finishes(205)
        .logs("ERROR: VM reports there is not enough memory to finish the task."),
    ExitCase("PauseLocked")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            velor_status.suspended = 1;
            vm.pause_result = LOCKED;
            vm.kind_of(LOCKED, VM_FAILURE::SESSION_LOCKED);
        })
        .calls({"poll", "pause", "poweroff"})
        .exits_temporarily(86400)
        .reason(UNMANAGEABLE)
        .logs("ERROR: VM task failed to pause, rescheduling task for a later time."),
    ExitCase("ResumeLocked")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            vm.suspended = true;
            vm.resume_result = LOCKED;
            vm.kind_of(LOCKED, VM_FAILURE::SESSION_LOCKED);
        })
        .calls({"poll", "resume", "poweroff"})
        .exits_temporarily(86400)
        .reason(UNMANAGEABLE)
        .logs("ERROR: VM task failed to resume, rescheduling task for a later time."),
    // The VM went off under the snapshot: the next pass, at once, says why.
    ExitCase("VmOffAtTheSnapshot")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            velor_rt.ready_to_checkpoint = true;
            vm.minimum_checkpoint_interval = 0;
            vm.snapshot_result = -1;
            vm.off_at_snapshot = true;
        })
        .calls({"poll", "snapshot"})
        .looks_again(),
    ExitCase("SnapshotFailed")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            velor_rt.ready_to_checkpoint = true;
            vm.minimum_checkpoint_interval = 0;
            vm.snapshot_result = LOCKED;
        })
        .calls({"poll", "snapshot", "poweroff"})
        .exits_temporarily(86400)
        .reason(UNMANAGEABLE)
        .logs("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
              "(-2135228409)"),
    // The state file was written, the older snapshot would not go.
    ExitCase("PruneFailed")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            velor_rt.ready_to_checkpoint = true;
            vm.minimum_checkpoint_interval = 0;
            vm.prune_result = TOOL_FAILED;
        })
        .calls({"poll", "snapshot", "prune_snapshots", "poweroff"})
        .exits_temporarily(86400)
        .reason(UNMANAGEABLE)
        .logs("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1001)"),
    // The state file could not be written, and the new snapshot would not go.
    ExitCase("DiscardFailed")
        .when([](LoopVM& vm, DRIVER_STATE&) {
            velor_rt.ready_to_checkpoint = true;
            vm.minimum_checkpoint_interval = 0;
            vm.discard_result = TOOL_FAILED;
            mkdir("vbox_checkpoint.xml", 0755);
        })
        .calls({"poll", "snapshot", "discard_snapshot", "poweroff"})
        .exits_temporarily(86400)
        .reason(UNMANAGEABLE)
        .logs("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-1001)"),
    ExitCase("DurationReached")
        .when([](LoopVM& vm, DRIVER_STATE& state) {
            vm.job_duration = 100;
            state.elapsed_time = 100.5;
        })
        .calls({"poll", "cleanup(recorded)"})
        .finishes(0)
        .records_the_result(),
};

TEST_F(MonitorPass, EachExitStopsTheVmAsItShouldAndSaysHowToLeave) {
    for (const ExitCase& c : kExits) {
        SCOPED_TRACE(c.name);
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        vm.completion_trigger_file = "job_done";
        vm.temporary_exit_trigger_file = "job_later";
        clear_runtime_status();
        unlink(FINAL_RESULT_FILENAME);
        unlink("shared/job_done");
        unlink("shared/job_later");
        unlink("vbox_checkpoint.xml");
        rmdir("vbox_checkpoint.xml");
        c.setup(vm, state);

        testing::internal::CaptureStderr();
        LOOP_DECISION d = monitor_pass(state);
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(vm.calls, c.vm_calls);
        ASSERT_EQ(d.next, c.next);
        if (c.next == LOOP_NEXT::FINISH) {
            EXPECT_EQ(d.result.status, c.status_or_delay);
            EXPECT_EQ(d.result.notice, c.notice);
            if (c.notice) {
                EXPECT_EQ(d.result.message, c.reason_text);
            }
        } else {
            EXPECT_EQ(d.delay, c.status_or_delay);
            EXPECT_EQ(d.has_reason, c.reason_text != nullptr);
            if (c.reason_text) {
                EXPECT_EQ(d.reason, c.reason_text);
            }
            EXPECT_EQ(d.notice, c.notice);
        }
        if (c.log_line) {
            EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        }
        FINAL_RESULT recorded;
        EXPECT_EQ(read_final_result(recorded, vm), c.recorded);
        if (c.recorded) {
            EXPECT_EQ(recorded.status, d.result.status);
        }
    }
}

// Every end that removes the VM records its result first; when the record cannot be written (a
// full disk) nothing is removed and the run ends as a temporary exit, so a later run, which
// finds the job as it was, records it. A VM still running is powered off, not removed.
TEST(MonitorPassUnrecorded, NothingIsRemovedWhenTheResultCannotBeRecorded) {
    struct Case {
        const char* name;
        std::function<void(LoopVM&, DRIVER_STATE&)> setup;
        std::vector<std::string> calls;
    } cases[] = {
        {"completion file",
         [](LoopVM&, DRIVER_STATE&) { write_text("shared/job_done", "0\n"); },
         {"poll", "reset_priority", "poweroff"}},
        {"abort",
         [](LoopVM&, DRIVER_STATE&) { velor_status.abort_request = 1; },
         {"poll", "reset_priority", "poweroff"}},
        {"premature shutdown",
         [](LoopVM& vm, DRIVER_STATE&) { vm.online = false; },
         {"poll", "exit_code"}},
        {"duration reached",
         [](LoopVM& vm, DRIVER_STATE& state) {
             vm.job_duration = 100;
             state.elapsed_time = 100.5;
         },
         {"poll", "poweroff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir("shared", 0755);
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        vm.enable_shared_directory = true;
        vm.completion_trigger_file = "job_done";
        clear_runtime_status();
        // A directory in its place: the record cannot be written.
        ASSERT_EQ(mkdir(FINAL_RESULT_FILENAME, 0755), 0);
        c.setup(vm, state);

        testing::internal::CaptureStderr();
        LOOP_DECISION d = monitor_pass(state);
        std::string log = testing::internal::GetCapturedStderr();
        clear_runtime_status();

        EXPECT_EQ(vm.calls, c.calls) << log;
        ASSERT_EQ(d.next, LOOP_NEXT::TEMPORARY_EXIT) << log;
        EXPECT_EQ(d.reason, UNRECORDED_RESULT_REASON);
        EXPECT_NE(log.find("ERROR: The job's result could not be recorded"), std::string::npos)
            << log;
    }
}

// A VM that stops before the job's end with a checkpoint on record: a short temporary exit whose
// next run restores it, at most premature_shutdown_restarts times per job (counted in the
// slot); used up, not allowed, uncountable or without a checkpoint, the job fails as before.
// A guest that powers off a job that waits for nothing is still a success.
TEST(MonitorPassPrematureShutdown, RestartsFromTheCheckpointAFewTimes) {
    // One case, built with named setters from a crashed VM of a job that awaits its completion
    // file, a checkpoint on record, three restarts allowed and none counted yet.
    struct Case {
        const char* name;
        bool crashed = true;
        bool expects_completion_file = true;
        double checkpoint_cpu_time = 12;
        int allowed = 3;
        const char* count_before = nullptr;  // null: none yet; "dir": cannot be written
        LOOP_NEXT next = LOOP_NEXT::FINISH;
        int status_or_delay = 0;
        const char* count_after = nullptr;  // null: not compared

        explicit Case(const char* n) : name(n) {}
        Case& powered_off() {
            crashed = false;
            return *this;
        }
        Case& awaits_nothing() {
            expects_completion_file = false;
            return *this;
        }
        Case& checkpoint_cpu(double seconds) {
            checkpoint_cpu_time = seconds;
            return *this;
        }
        Case& restarts_allowed(int n) {
            allowed = n;
            return *this;
        }
        Case& counted_before(const char* count) {
            count_before = count;
            return *this;
        }
        Case& restarts_after(int delay) {
            next = LOOP_NEXT::TEMPORARY_EXIT;
            status_or_delay = delay;
            return *this;
        }
        Case& finishes(int status) {
            next = LOOP_NEXT::FINISH;
            status_or_delay = status;
            return *this;
        }
        Case& counted_after(const char* count) {
            count_after = count;
            return *this;
        }
    };
    const Case cases[] = {
        Case("crashed, checkpoint").restarts_after(300).counted_after("1"),
        Case("off without completion file")
            .powered_off()
            .counted_before("2")
            .restarts_after(300)
            .counted_after("3"),
        Case("restarts used up").powered_off().counted_before("3").finishes(194).counted_after("4"),
        Case("restarts not allowed").restarts_allowed(0).finishes(194),
        Case("no checkpoint").checkpoint_cpu(0).finishes(194),
        Case("count cannot be written").counted_before("dir").finishes(194),
        Case("guest powered off, nothing awaited").powered_off().awaits_nothing().finishes(0),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir("shared", 0755);
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        vm.enable_shared_directory = true;
        if (c.expects_completion_file) vm.completion_trigger_file = "job_done";
        vm.online = false;
        vm.crashed = c.crashed;
        vm.premature_shutdown_restarts = c.allowed;
        state.checkpoint_cpu_time = c.checkpoint_cpu_time;
        clear_runtime_status();
        if (c.count_before && std::string(c.count_before) == "dir") {
            ASSERT_EQ(mkdir(PREMATURE_SHUTDOWNS_COUNT, 0755), 0);
        } else if (c.count_before) {
            write_text(PREMATURE_SHUTDOWNS_COUNT, std::string(c.count_before) + "\n");
        }

        testing::internal::CaptureStderr();
        LOOP_DECISION d = monitor_pass(state);
        std::string log = testing::internal::GetCapturedStderr();

        ASSERT_EQ(d.next, c.next) << log;
        if (c.next == LOOP_NEXT::TEMPORARY_EXIT) {
            EXPECT_EQ(d.delay, c.status_or_delay);
            EXPECT_EQ(d.reason,
                      "VM stopped before the job's end; restarting from the last checkpoint.");
            // Nothing of the VM is removed: the next run restores its snapshot.
            EXPECT_EQ(vm.count("cleanup"), 0u);
            EXPECT_EQ(vm.count("cleanup(recorded)"), 0u);
            EXPECT_NE(log.find("VM Premature Shutdown Detected."), std::string::npos) << log;
        } else {
            EXPECT_EQ(d.result.status, c.status_or_delay);
            EXPECT_EQ(vm.count("cleanup(recorded)"), 1u);
        }
        if (c.count_after) {
            EXPECT_EQ(read_slot_count(PREMATURE_SHUTDOWNS_COUNT), atoi(c.count_after));
        } else if (!c.count_before) {
            EXPECT_NE(access(PREMATURE_SHUTDOWNS_COUNT, F_OK), 0);
        }
    }
}

TEST_F(MonitorPass, TemporaryExitFileIsRemovedBeforeTheVmIsSaved) {
    write_text("shared/job_later", "60\n0\n");
    LOOP_DECISION d = monitor_pass(state);
    EXPECT_EQ(d.next, LOOP_NEXT::TEMPORARY_EXIT);
    // A file left in shared would be found again by the next run and send it away at once.
    EXPECT_NE(access("shared/job_later", F_OK), 0);
    // The delay is kept in the state as well as in the decision.
    EXPECT_EQ(state.temporary_exit_delay, 60);
}

TEST_F(MonitorPass, DurationReachedAsksForTheOutputFile) {
    vm.job_duration = 30;
    vm.enable_murv_dataformat = true;
    state.elapsed_time = 31;
    LOOP_DECISION d = monitor_pass(state);
    ASSERT_EQ(d.next, LOOP_NEXT::FINISH);
    EXPECT_TRUE(d.result.output_file);
    FINAL_RESULT recorded;
    ASSERT_TRUE(read_final_result(recorded, vm));
    EXPECT_TRUE(recorded.output_file);
}

// A pause or resume that fails otherwise is tried again while the states differ.
TEST_F(MonitorPass, PauseFailingOtherwiseIsTriedAgain) {
    velor_status.suspended = 1;
    // Any error but the locked session. The VM never becomes suspended, so each of the three
    // passes tries once more.
    vm.pause_result = -1;
    EXPECT_EQ(passes(3).next, LOOP_NEXT::GO_ON);
    EXPECT_EQ(vm.count("pause"), 3u);
}

// ---- What runs every so many passes or seconds ----

TEST_F(MonitorPass, CpuTimeAndRelaysEveryTenthPass) {
    vm.cpu_time = 5;
    state.starting_cpu_time = 100;
    vm.trickle_trigger_files = {"t1"};
    write_text("shared/t1", "hello");
    // One pass short of the tenth: neither the CPU time nor the trigger file has been looked at,
    // and state.cpu_time is still 0 although the starting value is 100.
    passes(9);
    EXPECT_EQ(vm.count("cpu_time"), 0u);
    EXPECT_EQ(state.cpu_time, 0);
    EXPECT_EQ(access("shared/t1", F_OK), 0);
    pass();
    EXPECT_EQ(vm.count("cpu_time"), 1u);
    // The 100 from earlier runs plus the 5 the VM reports for this one.
    EXPECT_EQ(state.cpu_time, 105);
    EXPECT_NE(access("shared/t1", F_OK), 0);
    // The name of the trigger file becomes the variety, and its content follows on the next line.
    // The trigger is removed, so the same text is not sent twice.
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>t1</variety>\nhello");
    passes(10);
    EXPECT_EQ(vm.count("cpu_time"), 2u);
}

TEST_F(MonitorPass, StatusReportEverySixThousandSecondsOfElapsedTime) {
    // A restart at 10000 reports at once, then every 6000 seconds.
    state.elapsed_time = 10000;
    testing::internal::CaptureStderr();
    pass();
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(first.find("Status Report: Elapsed Time: '10000.000000'"), std::string::npos);
    EXPECT_EQ(first.find("Network Bytes"), std::string::npos);
    EXPECT_EQ(vm.count("hypervisor_status"), 1u);
    // The first pass saw 10000 and then counted one second, so these see 10001 to 15999, one
    // second short of the next report. The pass after them sees 16000.
    passes(5999);
    EXPECT_EQ(vm.count("hypervisor_status"), 1u);
    testing::internal::CaptureStderr();
    pass();
    std::string second = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.count("hypervisor_status"), 2u);
    EXPECT_NE(second.find("Status Report: Elapsed Time: '16000.000000'"), std::string::npos);
}

TEST_F(MonitorPass, NetworkCountersEverySixHundredPasses) {
    vm.enable_network = true;
    // The counters are read only when a transfer limit is set; the next test leaves it at 0.
    state.aid.global_prefs.daily_xfer_limit_mb = 100;
    vm.bytes_sent = 4096;
    vm.bytes_received = 8192;
    // The count includes the current pass, so pass 600 is the first to read the counters and pass
    // 1200 the second.
    passes(599);
    EXPECT_EQ(vm.count("bytes_sent"), 0u);
    pass();
    EXPECT_EQ(vm.count("bytes_sent"), 1u);
    EXPECT_EQ(vm.count("bytes_received"), 1u);
    EXPECT_EQ(state.bytes_sent, 4096);
    EXPECT_EQ(state.bytes_received, 8192);
    // Sent at once, without shared memory, so nothing stays pending.
    EXPECT_FALSE(state.status_report_pending);
    passes(600);
    EXPECT_EQ(vm.count("bytes_sent"), 2u);
}

TEST_F(MonitorPass, NoNetworkCountersWithoutATransferLimit) {
    vm.enable_network = true;
    // Long enough for two turns of the 600-pass step, so the missing calls are due to the limit
    // and not to the count.
    passes(1200);
    EXPECT_EQ(vm.count("bytes_sent"), 0u);
}

// The first snapshot waits for the minimum interval plus the run's offset; the
// next ones only for the interval.
TEST_F(MonitorPass, CheckpointAfterTheIntervalAndTheOffset) {
    vm.minimum_checkpoint_interval = 60;
    state.checkpoint_interval_offset = 30;
    vm.cpu_time = 7;
    velor_rt.ready_to_checkpoint = true;
    // Pass n sees n - 1 seconds. The ninetieth sees 89, short of the 60 + 30 needed, and the
    // ninety-first sees 90 and takes the snapshot.
    passes(90);
    EXPECT_EQ(vm.count("snapshot"), 0u);
    EXPECT_EQ(state.elapsed_time, 90);
    testing::internal::CaptureStderr();
    pass();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.count("snapshot"), 1u);
    EXPECT_NE(log.find("Checkpoint completed."), std::string::npos);
    // The offset is used up by the first snapshot; if it stayed, every later one would be late by
    // 30 seconds too.
    EXPECT_EQ(state.checkpoint_interval_offset, 0);
    EXPECT_EQ(state.last_checkpoint_elapsed_time, 90);
    // The pass clears the flag once the checkpoint is done, so the test has to set it again below.
    EXPECT_FALSE(velor_rt.ready_to_checkpoint);
    EXPECT_NE(read_text("vbox_checkpoint.xml").find("<elapsed_time>90.000000</elapsed_time>"),
              std::string::npos);

    // The runtime says yes again at once; the interval still has to pass.
    velor_rt.ready_to_checkpoint = true;
    // These see 91 to 149 seconds, at most 59 after the checkpoint at 90. The next pass sees 150
    // and takes the second snapshot.
    passes(59);
    EXPECT_EQ(vm.count("snapshot"), 1u);
    pass();
    EXPECT_EQ(vm.count("snapshot"), 2u);
    EXPECT_EQ(state.last_checkpoint_elapsed_time, 150);
}

// The older snapshot goes only once the state file matches the new one; a new snapshot whose
// file cannot be written goes again, and the checkpoint is not reported.
TEST_F(MonitorPass, SnapshotAndStateFileStayInStep) {
    struct Case {
        const char* name;
        bool file_writable;
        std::vector<std::string> calls;
        const char* log_line;
        bool reported;
    } cases[] = {
        {"Written", true, {"poll", "snapshot", "prune_snapshots"}, "Checkpoint completed.", true},
        {"NotWritten",
         false,
         {"poll", "snapshot", "discard_snapshot"},
         "ERROR: Checkpoint state could not be written",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        state.elapsed_time = 500;
        vm.minimum_checkpoint_interval = 0;
        velor_rt.ready_to_checkpoint = true;
        write_text("vbox_checkpoint.xml", "old\n");
        if (!c.file_writable) {
            unlink("vbox_checkpoint.xml");
            mkdir("vbox_checkpoint.xml", 0755);
        }
        testing::internal::CaptureStderr();
        LOOP_DECISION d = monitor_pass(state);
        std::string log = testing::internal::GetCapturedStderr();
        rmdir("vbox_checkpoint.xml");
        unlink("vbox_checkpoint.xml");
        EXPECT_EQ(d.next, LOOP_NEXT::GO_ON);
        EXPECT_EQ(vm.calls, c.calls);
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        EXPECT_EQ(log.find("Checkpoint completed.") != std::string::npos, c.reported) << log;
        EXPECT_EQ(velor_rt.ready_to_checkpoint, !c.reported);
        // Tried again after an interval either way.
        EXPECT_EQ(state.last_checkpoint_elapsed_time, 500);
    }
}

// The cadences counted in job time: whatever the pass period, the CPU time and the relays
// come every 10 seconds and the network counters every 600.
TEST_F(MonitorPass, CadencesFollowJobTimeNotPasses) {
    for (double period : {1.0, 2.0, 5.0, 0.5}) {
        SCOPED_TRACE(period);
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        vm.enable_network = true;
        state.aid.global_prefs.daily_xfer_limit_mb = 100;
        // Just over 1200 seconds of job time: the first pass counts as one second.
        int n = static_cast<int>(1200 / period) + 1;
        for (int i = 0; i < n; i++) {
            monitor_pass(state);
            FakeClock::now += period;
        }
        EXPECT_EQ(vm.count("cpu_time"), 120u);
        EXPECT_EQ(vm.count("bytes_sent"), 2u);
    }
}

// Job time goes on while the client suspends the job: the turn after the suspension comes when
// it would have without it.
TEST_F(MonitorPass, CadenceCountsSuspendedTimeToo) {
    velor_status.suspended = 1;
    passes(15);
    velor_status.suspended = 0;
    passes(4);
    EXPECT_EQ(vm.count("cpu_time"), 0u);
    pass();
    EXPECT_EQ(vm.count("cpu_time"), 1u);
}

// A pass far longer than the cadence (a slow snapshot) makes one update, not a burst.
TEST_F(MonitorPass, LongPassDoesNotCatchUpOnLostTurns) {
    passes(10);
    EXPECT_EQ(vm.count("cpu_time"), 1u);
    FakeClock::now += 95;
    pass();
    EXPECT_EQ(vm.count("cpu_time"), 2u);
    passes(9);
    EXPECT_EQ(vm.count("cpu_time"), 2u);
    pass();
    EXPECT_EQ(vm.count("cpu_time"), 3u);
}

// ---- The state query, in every pass or when something may have changed ----

// Passes (1-based) that ran the state query, out of n.
std::vector<int> polled_passes(LoopVM& vm, DRIVER_STATE& state, int n,
                               const std::function<void(int)>& before_pass) {
    std::vector<int> polled;
    for (int i = 1; i <= n; i++) {
        before_pass(i);
        size_t polls = vm.count("poll");
        double start = dtime_monotonic();
        LOOP_DECISION d = monitor_pass(state);
        if (d.next == LOOP_NEXT::GO_ON) pace_pass(state, start);
        if (vm.count("poll") > polls) polled.push_back(i);
    }
    return polled;
}

TEST_F(MonitorPass, StateQueryWhenSomethingMayHaveChanged) {
    struct Case {
        const char* name;
        double interval;
        std::function<void(LoopVM&, DRIVER_STATE&, int)> before_pass;
        std::vector<int> polled;
    } cases[] = {
        {"AbsentQueriesEveryPass",
         1,
         [](LoopVM&, DRIVER_STATE&, int) {},
         {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
          14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
        {"NothingChangesQueriesEachInterval", 10, [](LoopVM&, DRIVER_STATE&, int) {}, {1, 11, 21}},
        // The VM log told of a change (or the process went): this pass and the next ask.
        {"SignOfAChange",
         10,
         [](LoopVM& vm, DRIVER_STATE&, int i) {
             if (i == 5) vm.changes = {true};
         },
         {1, 5, 6, 16}},
        // The client suspends the job: the pause is followed by a query in the next pass, and
        // so is the resume.
        {"OwnPauseAndResume",
         10,
         [](LoopVM&, DRIVER_STATE&, int i) {
             if (i == 4) velor_status.suspended = 1;
             if (i == 8) velor_status.suspended = 0;
         },
         {1, 5, 9, 19}},
        {"OwnNetworkChange",
         10,
         [](LoopVM& vm, DRIVER_STATE&, int i) {
             vm.enable_network = true;
             if (i == 3) velor_status.network_suspended = 1;
         },
         {1, 4, 14, 24}},
        // A save under way is asked after again until it is over.
        {"SaveUnderWay",
         10,
         [](LoopVM& vm, DRIVER_STATE&, int i) {
             if (i == 3) vm.changes = {true};
             vm.saving = i >= 3 && i <= 6;
         },
         {1, 3, 4, 5, 6, 7, 17}},
        // An interval of hours is held to ten minutes.
        {"LongIntervalIsBounded", 1e9, [](LoopVM&, DRIVER_STATE&, int) {}, {1, 601}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_runtime_status();
        LoopVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        vm.state_query_interval = c.interval;
        int n = c.interval > 100 ? 700 : 25;
        std::vector<int> polled =
            polled_passes(vm, state, n, [&](int i) { c.before_pass(vm, state, i); });
        EXPECT_EQ(polled, c.polled);
        // The log is looked at in every pass, and only when the option is on.
        EXPECT_EQ(vm.count("changed?"), c.interval > 1 ? static_cast<size_t>(n) : 0u);
    }
    clear_runtime_status();
}

// A pass that keeps the last state still relays the guest's new log lines.
TEST_F(MonitorPass, PassWithoutStateQueryStillRelaysGuestLines) {
    vm.state_query_interval = 10;
    pass();
    vm.log_text = "00:00:05.000000 Guest Log: step two\n";
    testing::internal::CaptureStderr();
    pass();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.count("poll"), 1u);
    EXPECT_NE(log.find("Guest Log: step two"), std::string::npos) << log;
}

TEST_F(MonitorPass, NoCheckpointUntilTheRuntimeSaysSo) {
    // With no interval to wait for, the runtime's flag is the only thing holding the snapshot
    // back.
    vm.minimum_checkpoint_interval = 0;
    passes(20);
    EXPECT_EQ(vm.count("snapshot"), 0u);
}

TEST_F(MonitorPass, PeriodicTrickleOncePerInterval) {
    state.trickle_interval = 50;
    // Plays the client: tells whether a trickle is waiting and takes it away, so that each one is
    // counted once.
    auto sent = [] {
        bool s = access("trickle_up.xml", F_OK) == 0;
        unlink("trickle_up.xml");  // as the client takes it
        return s;
    };
    int count = 0;
    for (int i = 0; i < 160; i++) {
        pass();
        if (sent()) {
            count++;
            // The time kept is the elapsed time of the pass that sent the trickle, here a multiple
            // of 50.
            EXPECT_EQ(static_cast<int>(state.last_trickle_time) % 50, 0) << state.last_trickle_time;
        }
    }
    // The 160 passes see 0 to 159 seconds, so trickles are due at 50, 100 and 150. None is sent at
    // 0.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(state.last_trickle_time, 150);
}

// A slow pass counts its own length, up to 60 seconds; a longer one counts as none.
TEST_F(MonitorPass, PacingAndElapsedTime) {
    struct Case {
        double poll_seconds;  // how long the pass's poll takes
        double sleep;         // the pacing sleep after it; -1: none
        double elapsed;       // the job time the pass counts
    };
    const Case cases[] = {
        {/*poll_seconds=*/0, /*sleep=*/1, /*elapsed=*/1},
        {/*poll_seconds=*/0.25, /*sleep=*/0.75, /*elapsed=*/1},
        {/*poll_seconds=*/30, /*sleep=*/-1, /*elapsed=*/30},
        // Longer than a minute: counted as one pass.
        {/*poll_seconds=*/90, /*sleep=*/1, /*elapsed=*/1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.poll_seconds);
        state.elapsed_time = 0;
        FakeClock::sleeps.clear();
        vm.poll_seconds = c.poll_seconds;
        pass();
        EXPECT_DOUBLE_EQ(state.elapsed_time, c.elapsed);
        if (c.sleep < 0) {
            EXPECT_TRUE(FakeClock::sleeps.empty());
        } else {
            ASSERT_EQ(FakeClock::sleeps.size(), 1u);
            EXPECT_DOUBLE_EQ(FakeClock::sleeps[0], c.sleep);
        }
    }
}

// While the client suspends the job: the VM is paused once, time stands still,
// no progress or snapshot; the first pass after the suspension resumes the VM.
TEST_F(MonitorPass, SuspendedJobStandsStill) {
    vm.job_duration = 1000;
    vm.minimum_checkpoint_interval = 0;
    state.elapsed_time = 100;
    velor_status.suspended = 1;
    velor_rt.ready_to_checkpoint = true;
    // Enough passes for three turns of the tenth-pass step, none of which may ask for the CPU
    // time.
    passes(30);
    EXPECT_EQ(vm.count("pause"), 1u);
    EXPECT_EQ(vm.count("cpu_time"), 0u);
    EXPECT_EQ(vm.count("snapshot"), 0u);
    EXPECT_EQ(state.elapsed_time, 100);
    EXPECT_EQ(state.fraction_done, 0);
    velor_status.suspended = 0;
    pass();
    EXPECT_EQ(vm.count("resume"), 1u);
    // The runtime's permission was still set, so the pass that resumes the VM also takes the
    // snapshot held back until now.
    EXPECT_EQ(vm.count("snapshot"), 1u);
    EXPECT_EQ(state.elapsed_time, 101);
    // Worked out from the 100 seconds the pass began with, out of 1000; the second it adds counts
    // only for the next pass.
    EXPECT_DOUBLE_EQ(state.fraction_done, 0.1);
}

TEST_F(MonitorPass, NetworkSuspensionMirroredToTheCable) {
    vm.enable_network = true;
    // With nothing suspended, this pass must not touch the cable. Each later change gives one
    // call, although its state lasts three passes.
    pass();
    velor_status.network_suspended = 1;
    passes(3);
    velor_status.network_suspended = 0;
    passes(3);
    std::vector<std::string> cable;
    for (const std::string& c : vm.calls) {
        // Keeps the calls that begin with "network", in order, and drops the polls and the rest.
        if (c.rfind("network", 0) == 0) cable.push_back(c);
    }
    EXPECT_EQ(cable, (std::vector<std::string>{"network off", "network on"}));
}

TEST_F(MonitorPass, PreferenceChangeAppliesTheThrottlesOnce) {
    velor_status.reread_app_info = 1;
    testing::internal::CaptureStderr();
    passes(3);
    std::string log = testing::internal::GetCapturedStderr();
    // The first pass clears the request, which is why three passes apply the throttles only once.
    EXPECT_EQ(velor_status.reread_app_info, 0);
    // No CPU limit is set in these preferences, and that counts as 100.
    EXPECT_EQ(vm.cpu_usage_calls, std::vector<int>{100});
    EXPECT_NE(log.find("Preference change detected"), std::string::npos);
    EXPECT_NE(log.find("Checkpoint Interval is now"), std::string::npos);
}

// Progress from the duration rises pass by pass to 1, and the pass past the
// duration ends the job.
TEST_F(MonitorPass, ProgressFromTheDuration) {
    vm.job_duration = 10;
    std::vector<double> seen;
    LOOP_DECISION d;
    // The bound of 20 ends the loop if the job never finishes, so a fault shows as a failed check
    // and not as a hang.
    while (d.next == LOOP_NEXT::GO_ON && seen.size() < 20) {
        d = pass();
        seen.push_back(state.fraction_done);
    }
    EXPECT_EQ(d.next, LOOP_NEXT::FINISH);
    // The passes see 0 to 11 seconds. At 10 the progress is 1 but the job goes on; the twelfth
    // pass sees 11, past the duration, and finishes with the progress still at 1.
    ASSERT_EQ(seen.size(), 12u);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_DOUBLE_EQ(seen[i], i < 10 ? i / 10.0 : 1.0) << i;
    }
}

}  // namespace
