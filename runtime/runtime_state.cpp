// The runtime's globals, the checkpoint countdown and the thin accessors.
#include "runtime/runtime_state.h"

#include <climits>
#include <cmath>

#include "runtime/api.h"
#include "runtime/app_init_data.h"

VELOR_SHARED_STATUS velor_status;
VELOR_RUNTIME_STATE velor_rt;
FILE_LOCK velor_file_lock;
const char VELOR_LOCKFILE[] = "velor_lockfile";

int checkpoint_interval() {
    double p = velor_aid.checkpoint_period;
    // An absurd period from the client must not overflow the conversion.
    int x;
    if (std::isnan(p)) {
        x = 0;
    } else if (p >= (double)INT_MAX) {
        x = INT_MAX;
    } else if (p <= (double)INT_MIN) {
        x = INT_MIN;
    } else {
        x = (int)p;
    }
    int min = velor_rt.min_checkpoint_period;
    if (x < min) x = min;
    if (x == 0) x = 300;
    return x;
}

double velor_process_cpu_time() {
    return velor_rt.process_cpu;
}

// ---- Checkpoint timing ----

// Set while the critical section of a due checkpoint is open, so asking again
// before the checkpoint completes does not nest it deeper. Main thread only.
static bool checkpoint_section_open = false;

int velor_time_to_checkpoint() {
    if (velor_rt.ready_to_checkpoint) {
        if (!checkpoint_section_open) {
            velor_begin_critical_section();
            checkpoint_section_open = true;
        }
        return 1;
    }
    return 0;
}

int velor_checkpoint_completed() {
    double cpu = velor_process_cpu_time() + velor_aid.wu_cpu_time;
    velor_rt.last_reported_cpu_time = cpu;
    velor_rt.last_checkpoint_cpu_time = cpu;
    velor_rt.checkpoint_countdown = checkpoint_interval();
    velor_rt.ready_to_checkpoint = false;
    if (checkpoint_section_open) {
        checkpoint_section_open = false;
        velor_end_critical_section();
    }
    return 0;
}

int velor_set_min_checkpoint_period(int secs) {
    velor_rt.min_checkpoint_period = secs;
    if (secs > velor_rt.checkpoint_countdown) velor_rt.checkpoint_countdown = secs;
    return 0;
}

// ---- Accessors ----

int velor_get_status(VELOR_STATUS* s) {
    s->no_heartbeat = velor_status.no_heartbeat;
    s->suspended = velor_status.suspended;
    s->quit_request = velor_status.quit_request;
    s->reread_app_info = velor_status.reread_app_info;
    s->abort_request = velor_status.abort_request;
    s->wss = velor_status.wss;
    s->max_wss = velor_status.max_wss;
    s->network_suspended = velor_status.network_suspended;
    return 0;
}

int velor_set_fraction_done(double f) {
    // The job calls this on its main thread, where rereads of the init data
    // happen too, so the scale is picked up here for the timer thread.
    velor_rt.fraction_done_start = velor_aid.fraction_done_start;
    velor_rt.fraction_done_end = velor_aid.fraction_done_end;
    velor_rt.fraction_done = f;
    return 0;
}

double velor_get_fraction_done() {
    return velor_rt.fraction_done;
}

double velor_running_time() {
    return velor_rt.running_ticks * 0.1;
}

int velor_last_cpu_time(double& cpu) {
    cpu = velor_rt.last_reported_cpu_time;
    return 0;
}

int velor_request_network() {
    velor_rt.want_network = true;
    velor_rt.network_available = false;
    return 0;
}

int velor_poll_network() {
    return velor_rt.network_available ? 0 : 1;
}

int velor_release_network() {
    velor_rt.want_network = false;
    return 0;
}

int velor_set_network_usage(double sent, double received) {
    velor_rt.bytes_sent = sent;
    velor_rt.bytes_received = received;
    return 0;
}

int velor_register_timer_callback(void (*fn)()) {
    velor_rt.timer_callback = fn;
    return 0;
}
