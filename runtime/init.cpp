// Runtime initialisation, the lock file and the marker files.
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "runtime/api.h"
#include "runtime/app_init_data.h"
#include "runtime/diagnostics.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/timer.h"
#include "runtime/trickle.h"

// Names the version of this runtime interface inside the program image.
__attribute__((used)) static const char velor_api_version[] = "API_VERSION_7.5.0";

static const char FINISH_MARKER[] = "velor_finish_called";
static const char TEMPORARY_EXIT_MARKER[] = "velor_temporary_exit";
static const char MMAP_FILE[] = "velor_mmap_file";
static const int LOCK_RETRY_WAIT = 35;
static const int TEMPORARY_EXIT_MARKER_TRIES = 3;

// Seconds east of UTC as localtime_r last gave them. The timer thread formats
// its lines from this instead of calling localtime_r: a main thread held by a
// suspension inside localtime_r keeps the C library's time-zone lock for ever.
static std::atomic<long> local_utc_offset{0};

void refresh_local_utc_offset() {
    time_t x = time(nullptr);
    struct tm tm;
    if (x != (time_t)-1 && localtime_r(&x, &tm)) local_utc_offset = tm.tm_gmtoff;
}

char* velor_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    time_t x = time(nullptr);
    if (x == (time_t)-1) {
        strlcpy(buf, "time() failed", len);
        return buf;
    }
    char tbuf[64];
    if (in_timer_thread()) {
        // Plain arithmetic: no lock of any kind on the way.
        long long s = (static_cast<long long>(x) + local_utc_offset) % 86400;
        if (s < 0) s += 86400;
        snprintf(tbuf, sizeof(tbuf), "%02d:%02d:%02d", static_cast<int>(s / 3600),
                 static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    } else {
        struct tm tm;
        if (!localtime_r(&x, &tm)) {
            strlcpy(buf, "localtime() failed", len);
            return buf;
        }
        local_utc_offset = tm.tm_gmtoff;
        if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm) == 0) {
            strlcpy(buf, "strftime() failed", len);
            return buf;
        }
    }
    if (snprintf(buf, len, "%s (%d):", tbuf, (int)getpid()) < 0) {
        strlcpy(buf, "sprintf() failed", len);
    }
    return buf;
}

// Replaced whole so the client never reads a half-written marker. 0 or ERR_FOPEN.
static int write_marker(const char* path, const std::string& text) {
    return write_file_atomic(path, text) == 0 ? 0 : ERR_FOPEN;
}

// Attaches the client's segment named by the init data; false on failure.
static bool attach_client_shm() {
    if (app_client_shm) return true;  // a repeated initialisation keeps it
    APP_CLIENT_SHM* holder = new APP_CLIENT_SHM{nullptr};
    void* p = nullptr;
    int key = velor_aid.shm_key;
    int r = key != -1 ? attach_shmem(key, &p) : attach_shmem_mmap(MMAP_FILE, &p);
    if (r) {
        delete holder;
        return false;
    }
    holder->shm = static_cast<SHARED_MEM*>(p);
    app_client_shm = holder;
    return true;
}

int velor_init_with_options(VELOR_OPTIONS* opts) {
    char buf[256];
    VELOR_OPTIONS o = *opts;
    set_runtime_options(o);
    refresh_local_utc_offset();  // before the timer thread needs it
    if (!velor_diagnostics_initialised()) {
        int r = velor_init_diagnostics(VELOR_DIAG_JOB_FLAGS);
        if (r) return r;
    }
    velor_status.no_heartbeat = 0;
    velor_status.suspended = 0;
    velor_status.quit_request = 0;
    velor_status.abort_request = 0;

    if (o.is_main_process && !velor_file_lock.locked) {
        int r = velor_file_lock.lock(VELOR_LOCKFILE);
        if (r) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
                    velor_msg_prefix(buf, sizeof(buf)), r, LOCK_RETRY_WAIT);
            sleep_seconds(LOCK_RETRY_WAIT);
            // The holder deletes the file when it leaves; retrying on the old
            // descriptor would lock that deleted file and let a third job in.
            if (velor_file_lock.fd >= 0) {
                close(velor_file_lock.fd);
                velor_file_lock.fd = -1;
            }
            r = velor_file_lock.lock(VELOR_LOCKFILE);
            if (r) {
                fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
                        velor_msg_prefix(buf, sizeof(buf)), r);
                // Never returns: without its marker the process still ends,
                // since running on would share the slot.
                velor_temporary_exit(600, "Waiting to acquire lock", false);
            }
        }
    }

    if (velor_parse_init_data_file()) {
        velor_rt.standalone = true;
    } else if (velor_rt.standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n",
                velor_msg_prefix(buf, sizeof(buf)));
    } else if (!attach_client_shm()) {
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                velor_msg_prefix(buf, sizeof(buf)), -1);
        velor_rt.standalone = true;
    }
    if (!velor_rt.standalone) announce_earlier_trickle_up();

    velor_rt.initial_cpu_time = velor_aid.wu_cpu_time;
    velor_rt.last_checkpoint_cpu_time = velor_aid.wu_cpu_time;
    velor_rt.last_reported_cpu_time = velor_aid.wu_cpu_time;
    velor_rt.fraction_done = -1;
    velor_rt.checkpoint_countdown = checkpoint_interval();
    velor_rt.client_pid = velor_aid.client_pid;
    velor_rt.fraction_done_start = velor_aid.fraction_done_start;
    velor_rt.fraction_done_end = velor_aid.fraction_done_end;

    if (velor_rt.standalone) {
        o.watch_heartbeat = 0;
        set_runtime_options(o);
    }
    velor_rt.heartbeat_deadline = velor_rt.tick_count + 300;

    // The clock reads its settings once; do it here rather than first inside
    // the signal handler.
    dtime();

    if (!velor_rt.timer_thread_started) {
        int r = start_timer_thread();
        if (r) return r;
        // A job that returns from main without finishing must not have ticks
        // running into the destructors of the runtime's globals. Registered
        // after those globals were built, so it runs before them.
        atexit(quiesce_timer_thread);
    }

    struct sigaction sa = {};
    sa.sa_handler = worker_timer_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    int r = sigaction(SIGALRM, &sa, nullptr);
    if (r) {
        perror("velor start_timer_thread() sigaction");
        return r;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    r = setitimer(ITIMER_REAL, &value, nullptr);
    if (r) {
        perror("velor start_timer_thread() setitimer");
        return r;
    }
    return 0;
}

int velor_init() {
    if (!velor_diagnostics_initialised()) velor_init_diagnostics(VELOR_DIAG_JOB_FLAGS);
    VELOR_OPTIONS o;
    o.is_main_process = 1;
    o.watch_heartbeat = 1;
    o.handle_control_messages = 1;
    o.send_status_messages = 1;
    o.act_on_control_messages = 1;
    o.control_descendants = 0;
    return velor_init_with_options(&o);
}

bool velor_is_standalone() {
    return velor_rt.standalone;
}

int velor_finish(int status) {
    velor_finish_message(status, nullptr, false);
}

int velor_finish_message(int status, const char* msg, bool is_notice) {
    char buf[256];
    velor_rt.fraction_done = 1;
    fprintf(stderr, "%s called velor_finish(%d)\n", velor_msg_prefix(buf, sizeof(buf)), status);
    velor_rt.finishing = true;
    sleep_seconds(2.0);
    velor_rt.timer_stopped = true;
    if (velor_rt.options.is_main_process) {
        std::string text = std::to_string(status) + "\n";
        if (msg) {
            text += msg;
            text += "\n";
            text += is_notice ? "notice\n" : "\n";
        }
        write_marker(FINISH_MARKER, text);  // a marker that cannot be written is skipped
    }
    velor_exit(status);
}

int velor_temporary_exit(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += reason;
        text += "\n";
        if (is_notice) text += "notice\n";
    }
    for (int attempt = 1; write_marker(TEMPORARY_EXIT_MARKER, text); attempt++) {
        if (attempt == TEMPORARY_EXIT_MARKER_TRIES) {
            char buf[256];
            fprintf(stderr, "%s Can't write %s - exiting with %d\n",
                    velor_msg_prefix(buf, sizeof(buf)), TEMPORARY_EXIT_MARKER, ERR_FOPEN);
            velor_exit(ERR_FOPEN);
        }
        sleep_seconds(1.0);  // a disk filling up may free space again
    }
    velor_exit(0);
}
