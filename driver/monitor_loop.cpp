#include "driver/monitor_loop.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/final_result.h"
#include "driver/guest_relays.h"
#include "driver/init_data_handoff.h"
#include "driver/job_setup.h"
#include "driver/slot_counters.h"
#include "foundation/clock.h"
#include "foundation/filesys.h"
#include "hypervisor/log_msg.h"
#include "runtime/api.h"
#include "runtime/graphics.h"

namespace {

constexpr double PASS_PERIOD = 1;              // seconds a pass is paced to
constexpr double CPU_UPDATE_PERIOD = 10;       // seconds of job time
constexpr double STATUS_REPORT_PERIOD = 6000;  // seconds of elapsed time
constexpr double NETWORK_POLL_PERIOD = 600;    // seconds of job time
constexpr double LONGEST_PASS = 60;            // seconds counted for one pass at most
// State queries made in any case after a sign of a change: the VM log may tell of a change
// just before VirtualBox reports the new state.
constexpr int QUERIES_AFTER_OUTSIDE_CHANGE = 2;
constexpr int QUERIES_AFTER_OWN_CHANGE = 1;

const char* const UNMANAGEABLE_REASON = "VM job unmanageable, restarting later.";
const char* const SAVED_OUTSIDE_REASON = "VM was stopped outside of this job, restarting later.";
const char* const PREMATURE_SHUTDOWN_REASON =
    "VM stopped before the job's end; restarting from the last checkpoint.";
// Soon: nothing waits to pass, and the client may run the job again at once.
constexpr int PREMATURE_SHUTDOWN_DELAY = 300;

LOOP_DECISION finish(const FINAL_RESULT& result) {
    LOOP_DECISION d;
    d.next = LOOP_NEXT::FINISH;
    d.result = result;
    return d;
}

LOOP_DECISION finish(int status) {
    FINAL_RESULT result;
    result.status = status;
    return finish(result);
}

// reason null: the exit gives none.
LOOP_DECISION temporary_exit(int delay, const char* reason, bool notice) {
    LOOP_DECISION d;
    d.next = LOOP_NEXT::TEMPORARY_EXIT;
    d.delay = delay;
    d.has_reason = reason != nullptr;
    if (reason) d.reason = reason;
    d.notice = notice;
    return d;
}

// A pause or resume refused because the session is locked elsewhere means the
// VM can no longer be controlled from here.
bool unmanageable(int r, VBOX_BASE& vm, const char* message, LOOP_DECISION& d) {
    if (vm.failure_kind(r) != VM_FAILURE::SESSION_LOCKED) return false;
    log_msg("%s", message);
    vm.poweroff();
    d = temporary_exit(TEMPORARY_EXIT_DELAY, UNMANAGEABLE_REASON, false);
    return true;
}

// The report with the VM's process id and byte counts; cleared once sent.
void send_detailed_status(DRIVER_STATE& state) {
    if (velor_report_app_status_detailed(state.cpu_time, state.checkpoint_cpu_time,
                                         state.fraction_done, state.vm->vm_pid, state.bytes_sent,
                                         state.bytes_received) == 0) {
        state.status_report_pending = false;
    }
}

// A result that cannot be recorded (a full disk) must not go with the VM and its disk: nothing
// is removed, and a later run, which finds the job as it was, records it.
LOOP_DECISION unrecorded(VBOX_BASE& vm, int r) {
    log_msg(
        "ERROR: The job's result could not be recorded (%d); nothing is removed, so that a later "
        "run can record it.",
        r);
    if (vm.online) vm.poweroff();
    return temporary_exit(TEMPORARY_EXIT_DELAY, UNRECORDED_RESULT_REASON, false);
}

// Records the result, then cleans up: a run killed in between is ended the
// same way by the next one.
LOOP_DECISION clean_up_and_finish(VBOX_BASE& vm, const FINAL_RESULT& result) {
    // The guest's last words: files written since the last relay pass.
    relay_last_guest_files(vm);
    if (int r = record_final_result(result, vm)) return unrecorded(vm, r);
    vm.cleanup();
    return finish(result);
}

}  // namespace

void apply_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    const GLOBAL_PREFS& prefs = aid.global_prefs;

    double cpu = prefs.cpu_usage_limit;
    if (cpu == 0) cpu = 100;
    if (cpu < 1) cpu = 1;
    vm.set_cpu_usage(truncate_to_int(cpu));

    // The smaller non-zero of the two limits wins.
    double limit = prefs.max_bytes_sec_up;
    if (prefs.max_bytes_sec_down != 0 && (limit == 0 || limit > prefs.max_bytes_sec_down)) {
        limit = prefs.max_bytes_sec_down;
    }
    if (limit != 0) vm.set_network_usage(truncate_to_int(limit / 1024));
}

void hand_over_to_loop(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    pass_init_data_to_guest(state.aid, vm);
    report_web_application_port(vm);
    report_remote_desktop_port(vm);
    state.checkpoint.webapi_port = vm.pf_host_port;
    state.checkpoint.remote_desktop_port = vm.rd_host_port;
    state.checkpoint.update(state.elapsed_time, state.cpu_time);
    // The first pass applies the preferences.
    velor_status.reread_app_info = 1;
}

// 12. Progress.
void update_progress(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    if (vm.job_duration != 0) {
        state.fraction_done = state.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done_file(vm, state.fraction_done);
    }
    if (state.fraction_done > 1) state.fraction_done = 1;
}

namespace {

// Whether a cadence counted down by the passes' job time is due in this pass; restarts it then.
bool cadence_due(double& countdown, double period, double pass_seconds) {
    countdown -= pass_seconds;
    if (countdown > 0) return false;
    // A pass much longer than the period (a slow snapshot) does not make up for lost turns.
    countdown = countdown + period > 0 ? countdown + period : period;
    return true;
}

// The VM's state may have changed through this pass's own command: the next pass asks.
void own_state_change(DRIVER_STATE& state) {
    if (state.state_queries_owed < QUERIES_AFTER_OWN_CHANGE) {
        state.state_queries_owed = QUERIES_AFTER_OWN_CHANGE;
    }
}

// Each step below either decides how the pass ends (returns true with d set) or lets the pass go
// on. They are named after the loop's steps and run in their order.

// 1. Start of the pass: the job time since the previous one drives the cadences.
void start_pass(DRIVER_STATE& state) {
    state.loop_count++;
    double now = dtime_monotonic();
    state.pass_seconds = state.loop_count == 1 ? PASS_PERIOD : now - state.previous_pass_start;
    if (state.pass_seconds < 0) state.pass_seconds = 0;
    state.previous_pass_start = now;
    // Counted in suspended passes too, as job time goes on; a turn that falls into a
    // suspension is skipped.
    state.cpu_update_due =
        cadence_due(state.cpu_update_countdown, CPU_UPDATE_PERIOD, state.pass_seconds);
}

// 2. VM state. With a state_query_interval the query runs only when the VM process is gone
// or changed, the VM log shows a state change, this loop changed the state itself, or the
// interval has passed; otherwise the flags keep the last query's state.
void poll_vm(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    double interval = vm.state_query_interval;
    if (!(interval > PASS_PERIOD)) {
        vm.poll(true);
        return;
    }
    if (!is_finite(interval) || interval > MAX_STATE_QUERY_INTERVAL) {
        interval = MAX_STATE_QUERY_INTERVAL;
    }
    double now = dtime_monotonic();
    if (vm.state_may_have_changed() && state.state_queries_owed < QUERIES_AFTER_OUTSIDE_CHANGE) {
        state.state_queries_owed = QUERIES_AFTER_OUTSIDE_CHANGE;
    }
    if (state.state_queries_owed > 0 || now - state.last_state_query >= interval) {
        if (state.state_queries_owed > 0) state.state_queries_owed--;
        state.last_state_query = now;
        vm.poll(true);
        // A save or a restore under way ends in another state: asked again in the next pass.
        if (vm.saving || vm.restoring) state.state_queries_owed = 1;
    } else {
        vm.follow_vm_log();
    }
}

// 4. Quit, or the client stopped answering.
bool quit_or_lost_client(DRIVER_STATE& state, LOOP_DECISION& d) {
    if (!velor_status.no_heartbeat && !velor_status.quit_request) return false;
    VBOX_BASE& vm = *state.vm;
    vm.reset_vm_process_priority();
    vm.poweroff();
    d = temporary_exit(TEMPORARY_EXIT_DELAY, nullptr, false);
    return true;
}

// 5. Abort.
bool aborted(DRIVER_STATE& state, LOOP_DECISION& d) {
    if (!velor_status.abort_request) return false;
    VBOX_BASE& vm = *state.vm;
    vm.reset_vm_process_priority();
    FINAL_RESULT aborted;
    aborted.status = STATUS_ABORTED;
    if (int r = record_final_result(aborted, vm)) {
        d = unrecorded(vm, r);
        return true;
    }
    vm.cleanup();
    vm.dump_hypervisor_logs(true);
    d = finish(aborted);
    return true;
}

// 6. The guest says the job is complete.
bool guest_completed(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (!completion_file_present(vm)) return false;
    log_msg("VM Completion File Detected.");
    int status = 0;
    bool notice = false;
    std::string message;
    read_completion_file(vm, status, notice, message);
    if (!message.empty()) log_msg("VM Completion Message: %s.", message.c_str());
    vm.reset_vm_process_priority();
    FINAL_RESULT done;
    done.status = status;
    done.notice = notice;
    done.message = message;
    d = clean_up_and_finish(vm, done);
    return true;
}

// 7. The guest asks to be restarted later.
bool guest_asked_for_temporary_exit(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (!temporary_exit_file_present(vm)) return false;
    log_msg("VM Temporary Exit File Detected.");
    bool notice = false;
    std::string message;
    read_temporary_exit_file(vm, state.temporary_exit_delay, notice, message);
    if (!message.empty()) log_msg("VM Temporary Exit Message: %s.", message.c_str());
    delete_temporary_exit_file(vm);
    vm.reset_vm_process_priority();
    vm.stop();
    d = notice ? temporary_exit(state.temporary_exit_delay, message.c_str(), true)
               : temporary_exit(state.temporary_exit_delay, nullptr, false);
    return true;
}

// A VM that died, crashed or was powered off from outside before the job's end: failing the job
// would throw its checkpoint away. With one on record (the next run restores it) the job starts
// again from it, a few times per job; counted in the slot first, since an uncounted restart
// could come back for ever.
bool restart_from_checkpoint(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (vm.premature_shutdown_restarts <= 0 || state.checkpoint_cpu_time <= 0) return false;
    int write_error = 0;
    int restarts = increment_slot_count(PREMATURE_SHUTDOWNS_COUNT, &write_error);
    if (write_error || restarts > vm.premature_shutdown_restarts) return false;
    log_msg("VM Premature Shutdown Detected.");
    vm.dump_hypervisor_logs(true);
    log_msg("The job starts again from its last checkpoint (restart %d of %d).", restarts,
            vm.premature_shutdown_restarts);
    vm.reset_vm_process_priority();
    d = temporary_exit(PREMATURE_SHUTDOWN_DELAY, PREMATURE_SHUTDOWN_REASON, false);
    return true;
}

// 8. The VM went offline.
bool vm_went_offline(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (vm.online) return false;
    if (vm.saved) {
        // Saved from outside (the VirtualBox window, a host shut-down script):
        // the VM and its disk stay registered and the next run resumes it.
        log_msg("VM was stopped outside of this job; its state is kept for a later run.");
        vm.reset_vm_process_priority();
        d = temporary_exit(TEMPORARY_EXIT_DELAY, SAVED_OUTSIDE_REASON, false);
        return true;
    }
    // A last look for the completion file the guest may have written just
    // before it powered off: the next pass's step 6 finishes with it.
    if (completion_file_present(vm)) {
        d.next = LOOP_NEXT::LOOK_AGAIN;
        return true;
    }
    // poll reads the log only while the VM is online; what it wrote as it
    // died is read here.
    vm.refresh_vm_log();
    if (vm.log_shows_host_out_of_memory()) {
        log_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        log_msg(
            "  This might be a temporary problem and so this job will be "
            "rescheduled for another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        d = temporary_exit(TEMPORARY_EXIT_DELAY,
                           "VM Hypervisor was unable to allocate enough memory.", false);
        return true;
    }
    // A job that ends by its completion file did not end when the VM
    // went off without writing it.
    bool premature =
        vm.crashed || vm.job_duration > state.elapsed_time || !vm.completion_trigger_file.empty();
    if (premature && restart_from_checkpoint(state, d)) return true;
    // The exit code is known before the clean-up, so it can be recorded first.
    FINAL_RESULT off;
    if (premature) {
        int32_t exit_code = 0;
        vm.get_vm_exit_code(exit_code);
        off.status = exit_code ? exit_code : STATUS_ABORTED;
    }
    relay_last_guest_files(vm);
    if (int r = record_final_result(off, vm)) {
        d = unrecorded(vm, r);
        return true;
    }
    vm.cleanup();
    if (premature) {
        log_msg("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
    } else {
        log_msg("Virtual machine exited.");
        vm.dump_hypervisor_logs(false);
    }
    d = finish(off);
    return true;
}

// 8. The guest ran out of memory.
bool guest_out_of_memory(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (!vm.log_shows_guest_out_of_memory()) return false;
    log_msg("ERROR: VM reports there is not enough memory to finish the task.");
    vm.reset_vm_process_priority();
    vm.dump_hypervisor_logs(true);
    vm.poweroff();
    d = finish(STATUS_GUEST_OUT_OF_MEMORY);
    return true;
}

// 9. Suspended by the client: keep the VM paused.
bool keep_paused(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (vm.suspended) return false;
    own_state_change(state);
    return unmanageable(vm.pause(), vm,
                        "ERROR: VM task failed to pause, rescheduling task for a later time.", d);
}

// 10. Resumed by the client.
bool resume_with_client(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (!vm.suspended) return false;
    own_state_change(state);
    return unmanageable(vm.resume(), vm,
                        "ERROR: VM task failed to resume, rescheduling task for a later time.", d);
}

// 11. CPU time and the guest's trickle and upload files.
void update_cpu_time_and_relay(DRIVER_STATE& state) {
    if (!state.cpu_update_due) return;
    VBOX_BASE& vm = *state.vm;
    state.cpu_time = vm.get_vm_cpu_time() + state.starting_cpu_time;
    relay_trickle_files(vm);
    relay_intermediate_uploads(vm);
}

// 13. Status for the client. A detailed report still pending goes instead: it carries the same
// fields, and sent after the plain one it would find the channel full every time.
void report_status(DRIVER_STATE& state) {
    if (state.status_report_pending) {
        send_detailed_status(state);
    } else {
        velor_report_app_status(state.cpu_time, state.checkpoint_cpu_time, state.fraction_done);
    }
}

// 14. Status report in the log.
void log_status_report(DRIVER_STATE& state) {
    if (state.elapsed_time - state.last_status_report_time < STATUS_REPORT_PERIOD) return;
    VBOX_BASE& vm = *state.vm;
    state.last_status_report_time = state.elapsed_time;
    if (vm.job_duration != 0) {
        log_msg("Status Report: Job Duration: '%f'", vm.job_duration);
    }
    if (state.elapsed_time != 0) {
        log_msg("Status Report: Elapsed Time: '%f'", state.elapsed_time);
    }
    log_msg("Status Report: CPU Time: '%f'", state.cpu_time);
    if (state.aid.global_prefs.daily_xfer_limit_mb != 0) {
        log_msg("Status Report: Network Bytes Sent (Total): '%f'", state.bytes_sent);
        log_msg("Status Report: Network Bytes Received (Total): '%f'", state.bytes_received);
    }
    vm.report_hypervisor_status();
}

// 15. Checkpoint through a snapshot.
bool checkpoint_if_due(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (!velor_time_to_checkpoint() || state.elapsed_time < vm.minimum_checkpoint_interval +
                                                                state.last_checkpoint_elapsed_time +
                                                                state.checkpoint_interval_offset) {
        return false;
    }
    if (state.checkpoint_interval_offset > 0) state.checkpoint_interval_offset = 0;
    own_state_change(state);
    int r = vm.create_snapshot(state.elapsed_time);
    if (r == 0) {
        int w = state.checkpoint.update(state.elapsed_time, state.cpu_time);
        if (w) {
            // The snapshot and the state file go together: a restart restores the current
            // snapshot and counts on from the file's times. Without the file (a full disk, say)
            // the new snapshot goes and the previous checkpoint stays whole; tried again after
            // an interval, and not reported as kept.
            r = vm.discard_snapshot();
            log_msg("ERROR: Checkpoint state could not be written (%d).", w);
            state.last_checkpoint_elapsed_time = state.elapsed_time;
            if (r == 0) return false;
        } else {
            // The older snapshot goes only now that the file matches the new one.
            r = vm.cleanup_snapshots(false);
            if (r == 0) {
                log_msg("Checkpoint completed.");
                state.last_checkpoint_elapsed_time = state.elapsed_time;
                state.checkpoint_cpu_time = state.cpu_time;
                velor_checkpoint_completed();
                return false;
            }
        }
    }
    if (r == VM_STOPPED_BEFORE_START) {
        // Cut short by a quit, an abort or a lost client: the next pass ends the job as they
        // ask and powers the VM off there; the state file keeps its checkpoint.
        d = LOOP_DECISION();
        return true;
    }
    if (!vm.online) {
        // The VM went off under the snapshot; the next pass sees why (step 8).
        d.next = LOOP_NEXT::LOOK_AGAIN;
        return true;
    }
    log_msg("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", r);
    vm.poweroff();
    d = temporary_exit(TEMPORARY_EXIT_DELAY, UNMANAGEABLE_REASON, false);
    return true;
}

// 16. Periodic trickle-up.
void send_periodic_trickle_if_due(DRIVER_STATE& state) {
    if (state.trickle_interval == 0) return;
    send_periodic_trickle(state.elapsed_time, state.trickle_interval, state.last_trickle_time);
}

// 17. Preference change.
void apply_preference_change(DRIVER_STATE& state) {
    if (!velor_status.reread_app_info) return;
    velor_status.reread_app_info = 0;
    log_msg("Preference change detected");
    velor_parse_init_data_file();
    velor_get_init_data(state.aid);
    apply_throttles(state.aid, *state.vm);
    log_msg("Checkpoint Interval is now %d seconds.", truncate_to_int(state.aid.checkpoint_period));
}

// 18. The job's duration is reached.
bool duration_reached(DRIVER_STATE& state, LOOP_DECISION& d) {
    VBOX_BASE& vm = *state.vm;
    if (vm.job_duration == 0 || state.elapsed_time <= vm.job_duration) return false;
    FINAL_RESULT done;
    done.output_file = vm.enable_murv_dataformat;
    d = clean_up_and_finish(vm, done);
    return true;
}

// 10 to 19: the part of the pass that waits while the client has the job suspended.
bool run_while_not_suspended(DRIVER_STATE& state, LOOP_DECISION& d) {
    if (resume_with_client(state, d)) return true;
    update_cpu_time_and_relay(state);
    update_progress(state);
    report_status(state);
    log_status_report(state);
    if (checkpoint_if_due(state, d)) return true;
    send_periodic_trickle_if_due(state);
    apply_preference_change(state);
    return duration_reached(state, d);
}

// 20. Network suspension mirrored to the VM's cable.
void mirror_network_suspension(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    if (!vm.enable_network) return;
    if (velor_status.network_suspended && !vm.network_suspended) {
        own_state_change(state);
        vm.set_network_access(false);
    } else if (!velor_status.network_suspended && vm.network_suspended) {
        own_state_change(state);
        vm.set_network_access(true);
    }
}

// 21. Network counters.
void update_network_counters(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    if (state.aid.global_prefs.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) {
        return;
    }
    if (!cadence_due(state.network_poll_countdown, NETWORK_POLL_PERIOD, state.pass_seconds)) {
        return;
    }
    double sent = 0, received = 0;
    if (vm.get_vm_network_bytes_sent(sent) == 0 && sent != state.bytes_sent) {
        state.bytes_sent = sent;
        state.status_report_pending = true;
    }
    if (vm.get_vm_network_bytes_received(received) == 0 && received != state.bytes_received) {
        state.bytes_received = received;
        state.status_report_pending = true;
    }
}

}  // namespace

LOOP_DECISION monitor_pass(DRIVER_STATE& state) {
    VBOX_BASE& vm = *state.vm;
    LOOP_DECISION d;

    start_pass(state);
    poll_vm(state);

    // 3. Graphics status for a viewer.
    if (vm.enable_graphics_support) {
        velor_write_graphics_status(state.cpu_time, state.elapsed_time, state.fraction_done);
    }

    // 4 to 8: the ways a pass can end the run before anything else is done.
    if (quit_or_lost_client(state, d) || aborted(state, d) || guest_completed(state, d) ||
        guest_asked_for_temporary_exit(state, d) || vm_went_offline(state, d) ||
        guest_out_of_memory(state, d)) {
        return d;
    }

    // 9 to 19: steps 10 to 19 wait while the client has the job suspended.
    if (velor_status.suspended ? keep_paused(state, d) : run_while_not_suspended(state, d)) {
        return d;
    }

    mirror_network_suspension(state);
    update_network_counters(state);

    // 22. Detailed status with the network counters.
    if (state.status_report_pending) send_detailed_status(state);
    return d;
}

void pace_pass(DRIVER_STATE& state, double pass_start) {
    // 23. Pacing to one second.
    double t = dtime_monotonic() - pass_start;
    if (t < 0 || t > LONGEST_PASS) t = 0;
    double s = 1 - t;
    if (s > 0) sleep_seconds(s);

    // 24. Elapsed time.
    if (!velor_status.suspended && !state.vm->suspended) {
        state.elapsed_time += s > 0 ? 1 : t;
    }
}

void act_on(const LOOP_DECISION& d) {
    if (d.next == LOOP_NEXT::FINISH) finish_with(d.result);
    if (d.next == LOOP_NEXT::TEMPORARY_EXIT) {
        velor_temporary_exit(d.delay, d.has_reason ? d.reason.c_str() : nullptr, d.notice);
    }
}

void monitor_loop(DRIVER_STATE& state) {
    for (;;) {
        double pass_start = dtime_monotonic();
        LOOP_DECISION d = monitor_pass(state);
        if (d.next == LOOP_NEXT::LOOK_AGAIN) continue;
        act_on(d);
        pace_pass(state, pass_start);
    }
}
