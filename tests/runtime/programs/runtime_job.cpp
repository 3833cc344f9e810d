// A job driven line by line on standard input, so tests can play the client
// against the real runtime in a real process. Every command answers with one
// line on standard output (watch answers with several, then "end").
//
//   init driver|full|act|act_desc|plain   initialise with that option set
//   status                          velor_status fields
//   report cpu ckpt frac pid sent recv   detailed status report, prints result
//   timerreport frac                set fraction done for the timer's reports
//   finish status [message [notice]]     does not answer: the process ends
//   temp delay [reason [notice]]    temporary exit (answers only on failure)
//   ttc | completed | minperiod n | begin | end    checkpoint timing, sections
//   watch secs                      prints "t=<since init> r=<running time> <status>" on
//                                   every change
//   (ttc and watch give the running time too: the runtime counts its seconds in
//   ticks, which fall behind a fast scaled clock on a loaded machine)
//   spin secs                       busy main thread; prints how many 0.1 s steps ran
//   trickle variety text | upload name | upstatus name | down
//   web url | rd addr | gstatus cpu elapsed frac
//   network request|poll|release | usage sent recv
//   spawn                           starts a child "sleep 1000", prints its pid
//   burn secs                       uses that much CPU time
//   running | lastcpu | standalone | sleep secs
//   print text                      writes text to stdout without flushing; no answer
//   churn secs                      busy in malloc and stdio; prints "churned"
//   tzhold                          enters localtime_r and stays there, holding its
//                                   lock, until a suspend has come and gone; prints
//                                   "tzhold held" once inside, "tzhold" when out
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "foundation/clock.h"
#include "runtime/api.h"
#include "runtime/graphics.h"
#include "runtime/trickle.h"

static double t0 = 0;

// Every localtime_r of the process, the runtime's included, goes through this
// stand-in for the C library's time-zone lock, so a test can have the main
// thread stopped by a suspension while it holds that lock.
using localtime_r_fn = struct tm* (*)(const time_t*, struct tm*);
static localtime_r_fn real_localtime_r = nullptr;
static pthread_mutex_t tz_lock = PTHREAD_MUTEX_INITIALIZER;
static std::atomic<bool> hold_in_localtime{false};

static int suspended_now() {
    VELOR_STATUS s;
    velor_get_status(&s);
    return s.suspended;
}

extern "C" struct tm* localtime_r(const time_t* t, struct tm* out) {
    if (!real_localtime_r) {
        real_localtime_r = reinterpret_cast<localtime_r_fn>(dlsym(RTLD_NEXT, "localtime_r"));
    }
    pthread_mutex_lock(&tz_lock);
    struct tm* r = real_localtime_r(t, out);
    if (hold_in_localtime.exchange(false)) {
        printf("tzhold held\n");
        fflush(stdout);
        // The worker timer lands here and holds the thread while suspended.
        while (!suspended_now()) usleep(1000);
        while (suspended_now()) usleep(1000);
    }
    pthread_mutex_unlock(&tz_lock);
    return r;
}

static std::string status_text() {
    VELOR_STATUS s;
    velor_get_status(&s);
    char buf[512];
    snprintf(buf, sizeof(buf),
             "no_heartbeat=%d suspended=%d quit=%d reread=%d abort=%d wss=%g max_wss=%g "
             "network_suspended=%d",
             s.no_heartbeat, s.suspended, s.quit_request, s.reread_app_info, s.abort_request, s.wss,
             s.max_wss, s.network_suspended);
    return buf;
}

static void answer(const std::string& s) {
    printf("%s\n", s.c_str());
    fflush(stdout);
}

static int init(const std::string& mode) {
    if (mode == "full") return velor_init();
    VELOR_OPTIONS o;
    o.is_main_process = 1;
    o.watch_heartbeat = 1;
    o.handle_control_messages = 1;
    if (mode == "act" || mode == "act_desc") o.act_on_control_messages = 1;
    if (mode == "act_desc") o.control_descendants = 1;
    if (mode == "plain") o.watch_heartbeat = 0;
    return velor_init_with_options(&o);
}

// Reads a line from standard input by short polls rather than one blocking
// read, so a sanitizer that delivers signals only between library calls still
// runs the worker timer while the job waits for its next command.
static bool next_line(std::string& line) {
    static std::string pending;
    for (;;) {
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        struct pollfd pfd = {0, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, n);
    }
}

int main() {
    std::string line;
    while (next_line(line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "init") {
            std::string mode;
            in >> mode;
            int r = init(mode);
            t0 = dtime();
            answer("init " + std::to_string(r));
        } else if (cmd == "status") {
            answer(status_text());
        } else if (cmd == "report") {
            double cpu, ckpt, frac, sent, recv;
            int pid;
            in >> cpu >> ckpt >> frac >> pid >> sent >> recv;
            answer("report " + std::to_string(velor_report_app_status_detailed(cpu, ckpt, frac, pid,
                                                                               sent, recv)));
        } else if (cmd == "timerreport") {
            double f;
            in >> f;
            answer("timerreport " + std::to_string(velor_set_fraction_done(f)));
        } else if (cmd == "finish" || cmd == "temp") {
            int n;
            in >> n;
            std::string msg, flag;
            in >> msg >> flag;
            const char* m = msg.empty() ? nullptr : msg.c_str();
            if (cmd == "finish") velor_finish_message(n, m, flag == "notice");
            answer("temp " + std::to_string(velor_temporary_exit(n, m, flag == "notice")));
        } else if (cmd == "ttc") {
            int r = velor_time_to_checkpoint();
            char buf[64];
            snprintf(buf, sizeof(buf), "ttc %d t=%.1f r=%.1f", r, dtime() - t0,
                     velor_running_time());
            answer(buf);
        } else if (cmd == "completed") {
            answer("completed " + std::to_string(velor_checkpoint_completed()));
        } else if (cmd == "minperiod") {
            int n;
            in >> n;
            answer("minperiod " + std::to_string(velor_set_min_checkpoint_period(n)));
        } else if (cmd == "begin") {
            answer("begin " + std::to_string(velor_begin_critical_section()));
        } else if (cmd == "end") {
            answer("end " + std::to_string(velor_end_critical_section()));
        } else if (cmd == "watch") {
            double secs;
            in >> secs;
            std::string last;
            double end = dtime() + secs;
            while (dtime() < end) {
                std::string s = status_text();
                if (s != last) {
                    char buf[64];
                    snprintf(buf, sizeof(buf), "t=%.2f r=%.1f ", dtime() - t0,
                             velor_running_time());
                    answer(buf + s);
                    last = s;
                }
                sleep_seconds(0.02);
            }
            answer("end");
        } else if (cmd == "spin") {
            double secs;
            in >> secs;
            double end = dtime() + secs;
            int steps = 0;
            while (dtime() < end) {
                sleep_seconds(0.1);
                steps++;
            }
            answer("spin " + std::to_string(steps));
        } else if (cmd == "spawn") {
            // A descendant for control_descendants; best done before init so
            // no thread exists at fork.
            pid_t pid = fork();
            if (pid == 0) {
                execl("/bin/sleep", "sleep", "1000", (char*)nullptr);
                _exit(127);
            }
            answer("spawn " + std::to_string(pid));
        } else if (cmd == "burn") {
            double secs;
            in >> secs;
            clock_t end = clock() + (clock_t)(secs * CLOCKS_PER_SEC);
            volatile double x = 0;
            while (clock() < end) x = x + 1;
            answer("burned");
        } else if (cmd == "trickle") {
            std::string v, t;
            in >> v;
            std::getline(in, t);
            if (!t.empty() && t[0] == ' ') t.erase(0, 1);
            answer("trickle " + std::to_string(velor_send_trickle_up(v.c_str(), t.c_str())));
        } else if (cmd == "upload") {
            std::string n;
            in >> n;
            answer("upload " + std::to_string(velor_upload_file(n.c_str())));
        } else if (cmd == "upstatus") {
            std::string n;
            in >> n;
            answer("upstatus " + std::to_string(velor_upload_status(n.c_str())));
        } else if (cmd == "down") {
            char buf[256];
            bool got = velor_receive_trickle_down(buf, sizeof(buf));
            answer(std::string("down ") + (got ? buf : "-"));
        } else if (cmd == "web" || cmd == "rd") {
            std::string a;
            in >> a;
            if (cmd == "web")
                velor_web_graphics_url(a.c_str());
            else
                velor_remote_desktop_addr(a.c_str());
            answer(cmd + " queued");
        } else if (cmd == "gstatus") {
            double c, e, f;
            in >> c >> e >> f;
            answer("gstatus " + std::to_string(velor_write_graphics_status(c, e, f)));
        } else if (cmd == "network") {
            std::string what;
            in >> what;
            int r = 0;
            if (what == "request") r = velor_request_network();
            if (what == "poll") r = velor_poll_network();
            if (what == "release") r = velor_release_network();
            answer("network " + std::to_string(r));
        } else if (cmd == "usage") {
            double s, r;
            in >> s >> r;
            answer("usage " + std::to_string(velor_set_network_usage(s, r)));
        } else if (cmd == "running") {
            char buf[64];
            snprintf(buf, sizeof(buf), "running %.1f", velor_running_time());
            answer(buf);
        } else if (cmd == "lastcpu") {
            double c = 0;
            velor_last_cpu_time(c);
            char buf[64];
            snprintf(buf, sizeof(buf), "lastcpu %f", c);
            answer(buf);
        } else if (cmd == "standalone") {
            answer(std::string("standalone ") + (velor_is_standalone() ? "1" : "0"));
        } else if (cmd == "sleep") {
            double s;
            in >> s;
            sleep_seconds(s);
            answer("slept");
        } else if (cmd == "print") {
            std::string t;
            std::getline(in, t);
            printf("%s\n", t.c_str() + (t.empty() ? 0 : 1));
        } else if (cmd == "fgets") {
            // Blocks in stdio on standard input, owning its lock.
            char buf[256];
            answer(fgets(buf, sizeof(buf), stdin) ? "fgets line" : "fgets end");
        } else if (cmd == "tzhold") {
            hold_in_localtime = true;
            time_t now = time(nullptr);
            struct tm tm;
            localtime_r(&now, &tm);
            answer("tzhold");
        } else if (cmd == "stderrlock") {
            // Keeps taking the standard error lock, where a suspend then holds it.
            double secs;
            in >> secs;
            double end = dtime() + secs;
            while (dtime() < end) {
                for (int i = 0; i < 1000; i++) fprintf(stderr, "%.0s", "");
            }
            answer("stderrlock");
        } else if (cmd == "sections") {
            // Enters and leaves critical sections for a while: the main thread
            // keeps taking the control mutex where the worker timer can land.
            double secs;
            in >> secs;
            double end = dtime() + secs;
            long n = 0;
            while (dtime() < end) {
                velor_begin_critical_section();
                velor_end_critical_section();
                n++;
            }
            answer("sections " + std::to_string(n));
        } else if (cmd == "churn") {
            // Keeps the main thread inside the allocator and stdio locks, where
            // the worker timer's signal mostly lands.
            double secs;
            in >> secs;
            double end = dtime() + secs;
            char text[64];
            while (dtime() < end) {
                for (int i = 0; i < 100; i++) {
                    char* p = static_cast<char*>(malloc(64 + i));
                    snprintf(p, 64, "%d", i);
                    snprintf(text, sizeof(text), "%s", p);
                    free(p);
                }
            }
            answer("churned");
        } else if (cmd == "exit") {
            velor_exit(atoi(line.c_str() + 5));
        } else {
            answer("unknown " + cmd);
        }
    }
    return 0;
}
