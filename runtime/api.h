// The job's side of the client runtime, the velor_ entry points: initialisation and exit, the
// status record the timer thread maintains, status reports, checkpoint timing, critical
// sections and the small accessors. Implemented by init.cpp (initialisation, the markers),
// exit.cpp (velor_exit), status_report.cpp, runtime_state.cpp (checkpoint timing, accessors)
// and timer.cpp (critical sections); the runtime's own state is in runtime_state.h.
//
// Threads: the job's main thread calls the entry points; the timer thread
// (0.1-second tick) reads the client's channels and updates velor_status; a
// SIGALRM handler on the main thread samples CPU usage. The driver reads
// velor_status field by field without a lock, so its fields are atomics.
#ifndef KELVANE_RUNTIME_API_H
#define KELVANE_RUNTIME_API_H

#include <atomic>

// Options of velor_init_with_options (integers used as booleans).
struct VELOR_OPTIONS {
    int is_main_process = 0;          // take/release velor_lockfile, write velor_finish_called
    int watch_heartbeat = 0;          // read heartbeats, detect a dead client
    int handle_control_messages = 0;  // read control messages
    int send_status_messages = 0;     // timer thread sends its own status reports
    int act_on_control_messages = 0;  // runtime itself blocks/quits/aborts the job
    int control_descendants = 0;      // suspend/resume/kill descendant processes
};

// Plain copy of the status record (velor_get_status, graphics status file).
struct VELOR_STATUS {
    int no_heartbeat = 0;
    int suspended = 0;
    int quit_request = 0;
    int reread_app_info = 0;
    int abort_request = 0;
    double wss = 0;
    double max_wss = 0;
    int network_suspended = 0;
};

// The live record: written by the timer thread, read by the driver.
struct VELOR_SHARED_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_app_info{0};
    std::atomic<int> abort_request{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int> network_suspended{0};
};

extern VELOR_SHARED_STATUS velor_status;

// ---- Initialisation and exit ----

// Takes the lock, reads init_data.xml, attaches shared memory (or goes
// standalone), starts the timer thread and the SIGALRM timer. 0 on success.
int velor_init_with_options(VELOR_OPTIONS* opts);
inline int velor_init_with_options(const VELOR_OPTIONS& opts) {
    VELOR_OPTIONS o = opts;
    return velor_init_with_options(&o);
}

// Diagnostics with 551 if not yet done, then init with every option on except
// control_descendants.
int velor_init();

// True when there is no client to talk to.
bool velor_is_standalone();

// Ends the job with a final status; never returns.
[[noreturn]] int velor_finish(int status);

// Ends the job with a final status and an optional message for the user
// ("notice" when is_notice); never returns.
[[noreturn]] int velor_finish_message(int status, const char* msg, bool is_notice);

// Asks to be restarted after delay seconds; never returns. When the marker
// file still cannot be written after a few tries (full disk), the process ends
// with status ERR_FOPEN and no marker: carrying on would clean up or finish a
// job the client is meant to restart.
int velor_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);

// Common exit path: releases the lock, stops descendants if asked, exits.
// Main thread only.
[[noreturn]] void velor_exit(int status);
// The status of a job the client aborted.
constexpr int EXIT_ABORTED = 194;

// Writes "HH:MM:SS (pid):" into buf (always terminated); returns buf.
char* velor_msg_prefix(char* buf, int len);

// ---- Status reports (main thread) ----

// Sends CPU times, fraction done and optional pid / byte counts on app_status.
// 0, or ERR_WRITE when the previous report is still waiting (dropped).
int velor_report_app_status_detailed(double cpu_time, double checkpoint_cpu_time,
                                     double fraction_done, int other_pid, double bytes_sent,
                                     double bytes_received);

// The detailed report with no pid and no byte counts.
int velor_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// ---- Checkpoint timing and critical sections (main thread) ----

// 1 (and enters a critical section) when a checkpoint is due, else 0.
int velor_time_to_checkpoint();

// Records the checkpoint's CPU time, restarts the countdown, leaves the
// critical section. Returns 0.
int velor_checkpoint_completed();

// Raises the checkpoint interval to at least secs. Returns 0.
int velor_set_min_checkpoint_period(int secs);

int velor_begin_critical_section();

// Leaves a critical section; at depth 0 carries out a deferred quit, abort or
// suspend when the runtime acts on control messages.
int velor_end_critical_section();

// ---- Accessors ----

// Copies velor_status field by field. Returns 0.
int velor_get_status(VELOR_STATUS* s);
inline int velor_get_status(VELOR_STATUS& s) {
    return velor_get_status(&s);
}

// Fraction done used by the timer thread's own reports. Returns 0.
int velor_set_fraction_done(double f);
double velor_get_fraction_done();

// Seconds counted while not suspended.
double velor_running_time();

// CPU time of the last report. Returns 0.
int velor_last_cpu_time(double& cpu);

int velor_request_network();
// 0 when the network is available, 1 otherwise.
int velor_poll_network();
int velor_release_network();
int velor_set_network_usage(double sent, double received);
int velor_register_timer_callback(void (*fn)());

#endif
