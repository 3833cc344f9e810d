// Timer thread, control messages, critical sections and the worker timer.
#include "runtime/timer.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/str_util.h"
#include "foundation/xml_parser.h"
#include "runtime/alarm_block.h"
#include "runtime/api.h"
#include "runtime/diagnostics.h"
#include "runtime/exit.h"
#include "runtime/graphics.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/status_report.h"
#include "runtime/trickle.h"

// Guards control-message handling and the deferred suspend.
static std::mutex control_mutex;

// Held by the timer thread for the length of one tick, so the exit path can
// wait for a tick in progress before global state is torn down. Never
// destroyed: the thread may still be sleeping when exit handlers run.
static std::mutex& timer_tick_mutex = *new std::mutex;
static thread_local bool on_timer_thread = false;

static const int TIMER_STACK_SIZE = 32768;
static const int HEARTBEAT_TIMEOUT_TICKS = 300;

bool in_timer_thread() {
    return on_timer_thread;
}

void set_runtime_options(const VELOR_OPTIONS& o) {
    // The timer thread reads the options only inside a tick.
    if (velor_rt.timer_thread_started && !on_timer_thread) {
        std::lock_guard<std::mutex> lk(timer_tick_mutex);
        velor_rt.options = o;
    } else {
        velor_rt.options = o;
    }
}

void quiesce_timer_thread() {
    velor_rt.timer_stopped = true;
    if (on_timer_thread || !velor_rt.timer_thread_started) return;
    // Bounded, so a timer callback that never returns cannot hold up exit.
    for (int i = 0; i < 200; i++) {
        if (timer_tick_mutex.try_lock()) {
            timer_tick_mutex.unlock();
            return;
        }
        sleep_seconds(0.01);
    }
}

// Written past stdio: the main thread may be held (suspended, or stopped by
// the exit) while it owns the standard error lock.
static void prefix_msg(const char* text) {
    char buf[256], line[512];
    int n = snprintf(line, sizeof(line), "%s%s", velor_msg_prefix(buf, sizeof(buf)), text);
    if (n <= 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof(line) - 1);
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
}

// ---- Incoming messages ----

// Stores the number right after tag into *out when it converts cleanly.
static void take_double_after(const char* msg, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double x = strtod(p, &end);
    if (errno || end == p || !std::isfinite(x)) return;
    out = x;
}

void handle_heartbeat_msg(const char* msg) {
    if (strstr(msg, "<heartbeat/>")) {
        velor_rt.heartbeat_deadline = velor_rt.tick_count + HEARTBEAT_TIMEOUT_TICKS;
    }
    take_double_after(msg, "<wss>", velor_status.wss);
    take_double_after(msg, "<max_wss>", velor_status.max_wss);
    // One store: the main thread must never see the flag drop between two heartbeats that both
    // ask for the network to stay suspended.
    bool b;
    velor_status.network_suspended = extract_bool(msg, "suspend_network", b) && b ? 1 : 0;
}

// Stops the job's descendants; with wait, blocks while suspended.
static void suspend_worker(bool wait) {
    if (velor_rt.options.control_descendants) suspend_or_resume_descendants(false);
    if (wait) {
        while (velor_status.suspended == 1) sleep_seconds(1.0);
    }
}

// Ends the process from the timer thread. The worker timer used to do this
// inside its SIGALRM handler, where exit handlers could deadlock on a lock the
// interrupted main thread holds (malloc, stdio), and where a main thread held
// by a suspension never got to the exit at all.
static void request_exit(int status) {
    velor_rt.exit_status = status;
    // Lets a main thread held in the worker timer's suspend loop run on, so
    // it cannot sit on a lock the exit path below needs.
    velor_rt.exit_requested = true;
    if (velor_rt.options.control_descendants) {
        end_descendants();
        velor_rt.descendants_killed = true;
    }
    velor_exit_from_timer_thread(status);
}

// Handles one control message with the mutex held by the caller. Returns
// false when an exit was requested (the timer thread must then end).
static bool control_msg_locked(const char* msg, std::unique_lock<std::mutex>& lk) {
    bool act = velor_rt.options.act_on_control_messages != 0;
    if (strstr(msg, "<suspend/>")) {
        if (!act) {
            velor_status.suspended = 1;
        } else if (velor_rt.in_critical_section) {
            velor_rt.suspend_deferred = true;
        } else {
            velor_status.suspended = 1;
            velor_rt.suspend_deferred = false;
            suspend_worker(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (act) {
            if (velor_status.suspended == 1) {
                if (velor_rt.options.control_descendants) suspend_or_resume_descendants(true);
            } else {
                velor_rt.suspend_deferred = false;
            }
        }
        velor_status.suspended = 0;
    }
    if (velor_status.quit_request == 1 || strstr(msg, "<quit/>")) {
        velor_status.quit_request = 1;
        if (act && velor_rt.in_critical_section == 0) {
            request_exit(0);
            return false;
        }
    }
    if (velor_status.abort_request == 1 || strstr(msg, "<abort/>")) {
        velor_status.abort_request = 1;
        if (act && velor_rt.in_critical_section == 0) {
            velor_set_aborted(true);
            lk.unlock();
            request_exit(EXIT_ABORTED);
            return false;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) velor_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) velor_rt.network_available = true;
    return true;
}

static bool control_msg(const char* msg) {
    std::unique_lock<std::mutex> lk(control_mutex);
    return control_msg_locked(msg, lk);
}

void handle_control_msg(const char* msg) {
    control_msg(msg);
}

// ---- Client liveness ----

static bool client_dead(int tick) {
    int pid = velor_rt.client_pid;
    if (pid) {
        if (tick % 100 != 0) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        prefix_msg(" VELOR client no longer exists - exiting\n");
        return true;
    }
    if (tick > velor_rt.heartbeat_deadline) {
        prefix_msg(" No heartbeat from client for 30 sec - exiting\n");
        return true;
    }
    return false;
}

// ---- The timer thread ----

// One 0.1-second tick after the stop checks. Returns false when the thread
// must end because it requested exit.
static bool timer_tick() {
    int tick = ++velor_rt.tick_count;
    if (!velor_status.suspended) ++velor_rt.running_ticks;
    const VELOR_OPTIONS& o = velor_rt.options;

    if (app_client_shm) {
        SHARED_MEM* shm = app_client_shm->shm;
        char buf[MSG_CHANNEL_SIZE];
        if (o.watch_heartbeat && get_msg(&shm->heartbeat, buf)) handle_heartbeat_msg(buf);
        if (trickle_down_is_enabled() && get_msg(&shm->trickle_down, buf)) {
            handle_trickle_down_msg(buf);
        }
        if (o.handle_control_messages && get_msg(&shm->control_request, buf)) {
            if (!control_msg(buf)) return false;
        }
    }

    // The runtime holds the main thread only when it acts on suspends itself;
    // otherwise no lock localtime_r takes can be kept for ever, and the offset
    // follows a change to or from summer time.
    if (tick % 600 == 0 && !o.act_on_control_messages) refresh_local_utc_offset();

    if (tick % 10 == 0) {
        if (!velor_rt.ready_to_checkpoint) {
            if (--velor_rt.checkpoint_countdown < 1) velor_rt.ready_to_checkpoint = true;
        }
        if (o.watch_heartbeat && client_dead(tick)) {
            prefix_msg(" timer handler: client dead, exiting\n");
            if (o.act_on_control_messages && velor_rt.in_critical_section == 0) {
                request_exit(0);
                return false;
            }
            velor_status.no_heartbeat = 1;
        }
        if (o.send_status_messages && !velor_status.suspended) {
            double cpu = velor_process_cpu_time() + velor_rt.initial_cpu_time;
            velor_rt.last_reported_cpu_time = cpu;
            timer_status_report(cpu, velor_rt.last_checkpoint_cpu_time);
        }
        send_trickle_notices();
        void (*cb)() = velor_rt.timer_callback;
        if (cb) cb();
        send_graphics_addresses();
    }
    return true;
}

static void* timer_thread(void*) {
    on_timer_thread = true;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        sleep_seconds(0.1);
        std::lock_guard<std::mutex> lk(timer_tick_mutex);
        if (velor_rt.timer_stopped) continue;
        if (velor_rt.finishing) {
            if (velor_rt.options.send_status_messages) {
                double cpu = velor_process_cpu_time() + velor_rt.initial_cpu_time;
                velor_rt.last_reported_cpu_time = cpu;
                timer_status_report(cpu, velor_rt.last_checkpoint_cpu_time);
            }
            velor_rt.timer_stopped = true;
            continue;
        }
        if (!timer_tick()) return nullptr;
    }
}

int start_timer_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = TIMER_STACK_SIZE;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers enlarge frames far beyond what the tick needs natively.
    stack = 1 << 20;
#endif
    pthread_attr_setstacksize(&attr, stack);
    // The thread starts with SIGALRM blocked, so the worker timer can only
    // ever interrupt the main thread.
    sigset_t mask, old;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    pthread_t tid;
    int e = pthread_create(&tid, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (e) {
        char buf[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                velor_msg_prefix(buf, sizeof(buf)), e);
        return e;
    }
    pthread_detach(tid);
    velor_rt.timer_thread_started = true;
    return 0;
}

// ---- Worker timer ----

void worker_timer_handler(int) {
    int saved_errno = errno;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        velor_rt.process_cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1000000.0 +
                               ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1000000.0;
    }
    // An exit request is carried out by the timer thread itself, outside
    // signal context; here it only ends the suspend wait.
    if (velor_rt.options.act_on_control_messages) {
        while (velor_status.suspended == 1 && velor_rt.in_critical_section == 0 &&
               !velor_rt.exit_requested) {
            sleep_seconds(1.0);
        }
    }
    errno = saved_errno;
}

// ---- Critical sections ----

int velor_begin_critical_section() {
    ++velor_rt.in_critical_section;
    return 0;
}

int velor_end_critical_section() {
    int v = --velor_rt.in_critical_section;
    if (v < 0) {
        velor_rt.in_critical_section = 0;
        v = 0;
    }
    if (v != 0 || !velor_rt.options.act_on_control_messages) return 0;
    if (velor_status.no_heartbeat || velor_status.quit_request) velor_exit(0);
    if (velor_status.abort_request) velor_exit(EXIT_ABORTED);
    bool suspend = false;
    {
        SIGALRM_BLOCKED no_alarm;
        std::lock_guard<std::mutex> lk(control_mutex);
        if (velor_rt.suspend_deferred) {
            velor_rt.suspend_deferred = false;
            velor_status.suspended = 1;
            suspend = true;
        }
    }
    if (suspend) suspend_worker(true);
    return 0;
}
