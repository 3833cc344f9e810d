#include "driver/driver_main.h"

#include "driver/final_result.h"
#include "driver/job_file.h"
#include "driver/job_setup.h"
#include "driver/monitor_loop.h"
#include "driver/run_state.h"
#include "driver/start_sequence.h"
#include "foundation/error_numbers.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vm_factory.h"
#include "runtime/api.h"
#include "runtime/diagnostics.h"

namespace {

// The run state lives until the process ends; exits leave through the runtime.
DRIVER_STATE* g_state = nullptr;

// Creation has just picked the host ports. They are saved before the VM counts
// as created, since a later run finds the VM registered, skips creation and
// knows its ports only from the checkpoint. 0 or ERR_FWRITE.
int save_created_ports(VBOX_BASE& vm) {
    if (!g_state) return 0;
    g_state->checkpoint.webapi_port = vm.pf_host_port;
    g_state->checkpoint.remote_desktop_port = vm.rd_host_port;
    return g_state->checkpoint.update(g_state->elapsed_time, g_state->cpu_time) ? ERR_FWRITE : 0;
}

// During a long tool run the client hears from the job as it does each second from the loop.
void report_status_during_tool_run() {
    if (!g_state || !g_state->vm) return;
    update_progress(*g_state);
    velor_report_app_status(g_state->cpu_time, g_state->checkpoint_cpu_time,
                            g_state->fraction_done);
}

}  // namespace

int driver_main(int argc, char** argv) {
    velor_init_diagnostics(VELOR_DIAG_JOB_FLAGS);

    // The driver sends its own status reports and acts on control messages itself.
    VELOR_OPTIONS options;
    options.is_main_process = 1;
    options.watch_heartbeat = 1;
    options.handle_control_messages = 1;
    velor_init_with_options(&options);

    log_msg("kelvane (%d.%d.%d): starting", KELVANE_VERSION_MAJOR, KELVANE_VERSION_MINOR,
            KELVANE_VERSION_RELEASE);

    g_state = new DRIVER_STATE;
    DRIVER_STATE& state = *g_state;
    velor_parse_init_data_file();
    velor_get_init_data(state.aid);

    state.vm = make_vm().release();
    VBOX_BASE& vm = *state.vm;

    parse_command_line(argc, argv, state.options);
    vm.register_only = state.options.register_only;
    state.trickle_interval = state.options.trickle_interval;

    state.checkpoint_interval_offset = make_checkpoint_interval_offset();
    log_msg("Feature: Checkpoint interval offset (%d seconds)", state.checkpoint_interval_offset);
    if (state.trickle_interval > 0) {
        log_msg("Feature: Enabling trickle-ups (Interval: %f)", state.trickle_interval);
    }

    // An earlier run ended the job and was stopped during its clean-up or its finish. The
    // record holds what the clean-up needs, so neither a broken VirtualBox nor the job file can
    // hold the finished job back.
    set_vm_names(vm, state.aid, state.options.vmimage, velor_is_standalone());
    FINAL_RESULT ended;
    if (read_final_result(ended, vm)) {
        log_msg("Job already ended (%d); completing its clean-up.", ended.status);
        vm.cleanup();
        finish_with(ended);
    }

    act_on(check_hypervisor(state));

    // A job file the check calls wrong ends the job now, with the check's own words, instead
    // of running without what the author asked for.
    std::string problems;
    int rc = load_job_file(vm, state.options.memory_size_mb, problems);
    if (rc) {
        log_msg("ERROR: Cannot parse job file: %d", rc);
        velor_finish_message(rc, problems.c_str(), false);
    }
    log_msg("Detected: Minimum checkpoint interval (%f seconds)", vm.minimum_checkpoint_interval);

    prepare_shared_directory(vm);
    set_vm_names(vm, state.aid, state.options.vmimage, velor_is_standalone());
    set_vm_cpu_count(vm, state.aid.ncpus, state.options.ncpus);
    set_vm_memory_size(vm, state.options.memory_size_mb);
    restore_checkpoint_state(state);
    update_progress(state);
    // From here the run's times are known; reports sent earlier would carry zeros.
    set_vm_wait_hook(report_status_during_tool_run);
    vm.on_vm_created = save_created_ports;

    if (act_on(start_vm(state)) == STATUS_PAST_DURATION) {
        // The only return to main: nothing else will release these.
        delete state.vm;
        delete g_state;
        g_state = nullptr;
        return STATUS_PAST_DURATION;
    }

    hand_over_to_loop(state);
    monitor_loop(state);
}
