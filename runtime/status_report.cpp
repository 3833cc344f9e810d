/*
 * Builds the job's progress messages as short tagged lines and posts them to the client through
 * the app_status channel. The job's report takes its values as arguments, while the timer thread's
 * report reads the network request, fraction and byte counts from velor_rt. Both end in
 * post_app_status, which never waits for the client: if the previous message is still in the
 * channel, the new one is dropped and the caller is told.
 */
#include "runtime/status_report.h"

#include <cstdio>
#include <mutex>

#include "foundation/error_numbers.h"
#include "foundation/str_util.h"
#include "runtime/alarm_block.h"
#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

namespace {

// The job's own report and the timer thread's report both write app_status;
// the channel has no lock of its own, so the two writers take turns here.
std::mutex app_status_mutex;

// Appends the byte-count lines of a status report; a count of 0 is left out.
void append_byte_counts(char* msg, size_t size, double sent, double received) {
    char buf[256];
    if (sent) {
        snprintf(buf, sizeof(buf), "<bytes_sent>%f</bytes_sent>\n", sent);
        // strlcat takes the full size of msg, not the room left, and cuts the text rather than
        // overrun it.
        strlcat(msg, buf, size);
    }
    if (received) {
        snprintf(buf, sizeof(buf), "<bytes_received>%f</bytes_received>\n", received);
        strlcat(msg, buf, size);
    }
}

bool post_app_status(const char* msg) {
    // Declared before the lock and so destroyed after it, covering the whole time the mutex is
    // held.
    SIGALRM_BLOCKED no_alarm;
    std::lock_guard<std::mutex> lk(app_status_mutex);
    return send_msg(&app_client_shm->shm->app_status, msg);
}

}  // namespace

// Sends fraction_done as given, without the scaling of the timer's report. ERR_WRITE means the
// channel was still full.
int velor_report_app_status_detailed(double cpu_time, double checkpoint_cpu_time,
                                     double fraction_done, int other_pid, double bytes_sent,
                                     double bytes_received) {
    if (velor_rt.standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    char buf[256];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    if (other_pid) {
        snprintf(buf, sizeof(buf), "<other_pid>%d</other_pid>\n", other_pid);
        strlcat(msg, buf, sizeof(msg));
    }
    append_byte_counts(msg, sizeof(msg), bytes_sent, bytes_received);
    if (!post_app_status(msg)) return ERR_WRITE;
    return 0;
}

int velor_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return velor_report_app_status_detailed(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

// The timer thread's own report; true in standalone mode without sending.
bool timer_status_report(double cpu_time, double checkpoint_cpu_time) {
    if (velor_rt.standalone || !app_client_shm) return true;
    char msg[MSG_CHANNEL_SIZE];
    char buf[256];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu_time, checkpoint_cpu_time);
    if (velor_rt.want_network) strlcat(msg, "<want_network>1</want_network>\n", sizeof(msg));
    double fd = velor_rt.fraction_done;
    // The fraction starts at -1, so no line is sent until the job has set one.
    if (!(fd < 0)) {
        double start = velor_rt.fraction_done_start;
        double range = velor_rt.fraction_done_end - start;
        // Maps the job's 0 to 1 onto its share of the whole: with start 0.5 and end 0.75, a
        // fraction of 0.4 is sent as 0.6.
        snprintf(buf, sizeof(buf), "<fraction_done>%e</fraction_done>\n", start + fd * range);
        strlcat(msg, buf, sizeof(msg));
    }
    append_byte_counts(msg, sizeof(msg), velor_rt.bytes_sent, velor_rt.bytes_received);
    return post_app_status(msg);
}
