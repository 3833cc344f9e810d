// Process-wide state of the runtime, shared by initialisation, the timer thread, the SIGALRM
// handler and the job's main thread. Not for jobs: the entry points of api.h are the API.
// Every field is atomic (the timer thread reads while the main thread writes); the headings
// say who writes each.
#ifndef KELVANE_RUNTIME_RUNTIME_STATE_H
#define KELVANE_RUNTIME_RUNTIME_STATE_H

#include <atomic>

#include "foundation/filesys.h"
#include "runtime/api.h"

struct VELOR_RUNTIME_STATE {
    // Set by initialisation on the main thread before the timer thread starts, and constant
    // afterwards (options: replaced only through set_runtime_options, between two ticks).
    VELOR_OPTIONS options;
    std::atomic<bool> standalone{false};
    std::atomic<double> initial_cpu_time{0};

    // Written by the main thread (initialisation, velor_set_fraction_done, a checkpoint).
    std::atomic<double> fraction_done{-1};
    std::atomic<double> last_checkpoint_cpu_time{0};
    // Written by the main thread at a checkpoint and by the timer thread's own reports.
    std::atomic<double> last_reported_cpu_time{0};
    // Counted down by the timer thread; reset by the main thread at a checkpoint.
    std::atomic<int> checkpoint_countdown{0};

    // Written by the timer thread's tick (heartbeat_deadline also by initialisation).
    std::atomic<int> tick_count{0};
    std::atomic<int> heartbeat_deadline{0};

    // Written by the main thread as it finishes; timer_stopped also by the timer thread after
    // its last report.
    std::atomic<bool> finishing{false};
    std::atomic<bool> timer_stopped{false};

    // Written by the timer thread as it ends the process itself.
    std::atomic<bool> exit_requested{false};
    std::atomic<int> exit_status{0};

    // Raised by the timer thread; lowered by the main thread at a checkpoint.
    std::atomic<bool> ready_to_checkpoint{false};

    // Written by the main thread.
    std::atomic<int> min_checkpoint_period{0};
    std::atomic<int> in_critical_section{0};

    // Written under the control mutex: by the timer thread (a suspend met in a critical
    // section) and by the main thread (leaving the section).
    std::atomic<bool> suspend_deferred{false};

    // Lowered by the main thread's request; raised by the timer thread's control message.
    std::atomic<bool> network_available{true};
    // Written by the main thread.
    std::atomic<bool> want_network{false};

    // Written by the timer thread's tick.
    std::atomic<int> running_ticks{0};

    // Written by the SIGALRM handler (on the main thread): user + system seconds of the
    // whole process.
    std::atomic<double> process_cpu{0};

    // Written by the main thread.
    std::atomic<double> bytes_sent{0};
    std::atomic<double> bytes_received{0};
    std::atomic<void (*)()> timer_callback{nullptr};
    // Taken from the init data on the main thread so the timer thread never
    // reads the record while the driver rereads it.
    std::atomic<int> client_pid{0};
    std::atomic<double> fraction_done_start{0};
    std::atomic<double> fraction_done_end{1};
    std::atomic<bool> timer_thread_started{false};

    // Written by the timer thread when it already sent SIGTERM to the descendants on its way
    // to ending the process.
    std::atomic<bool> descendants_killed{false};
};

extern VELOR_RUNTIME_STATE velor_rt;

// The slot's lock: taken by initialisation, released by the exit path (main thread, or the
// timer thread when it ends the process).
extern FILE_LOCK velor_file_lock;
extern const char VELOR_LOCKFILE[];

// Checkpoint interval: checkpoint_period of the init data, at least the
// minimum period, 300 when that gives 0.
int checkpoint_interval();

// Process CPU seconds as last sampled by the worker timer.
double velor_process_cpu_time();

#endif
