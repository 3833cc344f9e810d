// A small job for end-to-end tests: sets up the runtime as the job driver does, then runs the
// steps on its command line and logs what it sees to probe.log in the slot.
//
//   runtime_probe [--act] [--send-status] [--descendants] [--no-diag] STEP...
//
// Log lines are "TIME<TAB>KIND<TAB>FIELDS..." with TIME the runtime's clock (dtime); newlines
// and backslashes in fields are escaped. Steps:
//   sleep=S  watch=S  until=FIELD,S  status=CPU,CKPT,FRAC  detailed=CPU,CKPT,FRAC,PID,SENT,RECV
//   fraction=F  trickle=VARIETY,TEXT  file=NAME,TEXT  upload=NAME  upload_status=NAME
//   wait_upload=NAME,S  web=URL  rdp=ADDR  trickle_down=S  begin_cs  end_cs  request_network
//   init_data  finish=N  finish_msg=N,notice|plain,MSG  temp_exit=D[,notice|plain,REASON]
//   segv  exit=N
// watch/until log every change of a velor_status field (and of velor_poll_network) and an
// "alive" line every half second.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "runtime/api.h"
#include "runtime/app_init_data.h"
#include "runtime/diagnostics.h"
#include "runtime/graphics.h"
#include "runtime/trickle.h"

namespace {

// Stays -1 until main opens probe.log, and logf writes to it without a check, so no log call may
// come before that open.
int log_fd = -1;

// One write per line, so a line is never torn even when the runtime ends the process.
void logf(const char* kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void logf(const char* kind, const char* fmt, ...) {
    // Details longer than 2047 characters are cut here, before escaping, so the finished line can
    // still be longer than this buffer.
    char detail[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof(detail), fmt, ap);
    va_end(ap);
    std::string line;
    char t[64];
    snprintf(t, sizeof(t), "%.3f", dtime());
    line = std::string(t) + "\t" + kind + "\t";
    for (const char* p = detail; *p; p++) {
        // Tabs separate the fields of a detail; newlines and backslashes are escaped.
        if (*p == '\n')
            line += "\\n";
        else if (*p == '\\')
            line += "\\\\";
        else
            line += *p;
    }
    line += "\n";
    ssize_t n = write(log_fd, line.data(), line.size());
    (void)n;
}

// Splits "a,b,c" into at most max pieces; the last piece keeps any further commas.
std::vector<std::string> args_of(const std::string& s, size_t max) {
    // With max 3, "1,notice,a,b" gives "1", "notice" and "a,b". An input without a comma, even an
    // empty one, still gives one piece, so callers may read element 0 unchecked but must test the
    // size for the others.
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max) {
        size_t c = s.find(',', start);
        if (c == std::string::npos) break;
        out.push_back(s.substr(start, c - start));
        start = c + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

// Entry i of v belongs to name i of kFields. A new flag needs the array size, the names,
// take_snapshot and the loop bounds of 7 changed together.
struct Snapshot {
    int v[7];
    double wss, max_wss;
};

const char* const kFields[] = {"no_heartbeat",       "suspended",     "quit_request",
                               "reread_app_info",    "abort_request", "network_suspended",
                               "network_unavailable"};

Snapshot take_snapshot() {
    VELOR_STATUS s;
    velor_get_status(s);
    Snapshot n;
    n.v[0] = s.no_heartbeat;
    n.v[1] = s.suspended;
    n.v[2] = s.quit_request;
    n.v[3] = s.reread_app_info;
    n.v[4] = s.abort_request;
    n.v[5] = s.network_suspended;
    // This entry comes from a call and not from the status struct; storing it beside the flags
    // lets watch and until treat it like them.
    n.v[6] = velor_poll_network();
    n.wss = s.wss;
    n.max_wss = s.max_wss;
    return n;
}

// Gives -1 for an unknown name, which the until step turns into exit status 2. The two wss values
// are not in the table, so they are logged on change but cannot be waited for.
int field_index(const std::string& name) {
    for (int i = 0; i < 7; i++)
        if (name == kFields[i]) return i;
    return -1;
}

// Logs changes for up to secs; returns early when stop_field becomes non-zero.
bool watch(double secs, int stop_field) {
    // The last snapshot outlives the call: the first watch logs every field, and a later one logs
    // only what differs from the end of the previous watch, including changes made by the steps in
    // between.
    static bool have_last = false;
    static Snapshot last;
    double end = dtime() + secs;
    double next_alive = 0;
    while (true) {
        Snapshot s = take_snapshot();
        for (int i = 0; i < 7; i++)
            if (!have_last || s.v[i] != last.v[i]) logf("status", "%s\t%d", kFields[i], s.v[i]);
        if (!have_last || s.wss != last.wss) logf("status", "wss\t%g", s.wss);
        if (!have_last || s.max_wss != last.max_wss) logf("status", "max_wss\t%g", s.max_wss);
        last = s;
        have_last = true;
        double now = dtime();
        if (now >= next_alive) {
            logf("alive", "%s", "");
            next_alive = now + 0.5;
        }
        // Tested before the deadline, so a field that is already set counts as reached even when
        // secs is 0. A stop_field of -1 turns the test off.
        if (stop_field >= 0 && s.v[stop_field]) return true;
        if (now >= end) return false;
        // Sampling leaves gaps: a flag that is set and cleared again between two passes is not
        // logged.
        sleep_seconds(0.05);
    }
}

void fault() {
    // The page is mapped without any access rights, so the store below raises SIGSEGV; volatile
    // keeps the compiler from dropping that store.
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(p) = 1;
}

// Returns 0 to go on, or the exit status for the process: 2 for a malformed step, 3 when a file
// cannot be opened, 4 when a temporary exit returns. The step is logged before it runs, so the log
// shows where the process ended.
int run_step(const std::string& step) {
    // Only the first equals sign splits, so "file=a,b=c" keeps "a,b=c" as its argument. Without
    // one, substr takes the whole step as the name.
    size_t eq = step.find('=');
    std::string name = step.substr(0, eq);
    std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
    logf("step", "%s", step.c_str());
    if (name == "sleep") {
        sleep_seconds(atof(arg.c_str()));
    } else if (name == "watch") {
        watch(atof(arg.c_str()), -1);
    } else if (name == "until") {
        auto a = args_of(arg, 2);
        int f = field_index(a[0]);
        if (f < 0 || a.size() < 2) return 2;
        bool got = watch(atof(a[1].c_str()), f);
        // Running out of time is only logged, and the remaining steps still run.
        logf(got ? "reached" : "timeout", "%s", a[0].c_str());
    } else if (name == "status") {
        auto a = args_of(arg, 3);
        if (a.size() < 3) return 2;
        int r = velor_report_app_status(atof(a[0].c_str()), atof(a[1].c_str()), atof(a[2].c_str()));
        logf("report", "%d", r);
    } else if (name == "detailed") {
        auto a = args_of(arg, 6);
        if (a.size() < 6) return 2;
        int r = velor_report_app_status_detailed(atof(a[0].c_str()), atof(a[1].c_str()),
                                                 atof(a[2].c_str()), atoi(a[3].c_str()),
                                                 atof(a[4].c_str()), atof(a[5].c_str()));
        logf("report", "%d", r);
    } else if (name == "fraction") {
        velor_set_fraction_done(atof(arg.c_str()));
    } else if (name == "trickle") {
        auto a = args_of(arg, 2);
        int r = velor_send_trickle_up(a[0].c_str(), a.size() > 1 ? a[1].c_str() : "");
        logf("trickle", "%d", r);
    } else if (name == "file") {
        auto a = args_of(arg, 2);
        // An existing file is emptied first, and a step without a comma leaves an empty file. The
        // text itself may hold commas, because args_of stops at two pieces.
        FILE* f = fopen(a[0].c_str(), "w");
        if (!f) return 3;
        if (a.size() > 1) fputs(a[1].c_str(), f);
        fclose(f);
    } else if (name == "upload") {
        logf("upload", "%s\t%d", arg.c_str(), velor_upload_file(arg.c_str()));
    } else if (name == "upload_status") {
        logf("upload_status", "%s\t%d", arg.c_str(), velor_upload_status(arg.c_str()));
    } else if (name == "wait_upload") {
        auto a = args_of(arg, 2);
        double end = dtime() + (a.size() > 1 ? atof(a[1].c_str()) : 10);
        int r;
        // Code -161 means keep waiting; any other code ends the loop. The status is read before
        // the clock, so there is at least one query, and the last code is logged even on timeout.
        while ((r = velor_upload_status(a[0].c_str())) == -161 && dtime() < end)
            sleep_seconds(0.05);
        logf("upload_status", "%s\t%d", a[0].c_str(), r);
    } else if (name == "web") {
        velor_web_graphics_url(arg.c_str());
    } else if (name == "rdp") {
        velor_remote_desktop_addr(arg.c_str());
    } else if (name == "trickle_down") {
        double end = dtime() + atof(arg.c_str());
        while (dtime() < end) {
            char buf[256];
            if (velor_receive_trickle_down(buf, sizeof(buf))) {
                logf("trickle_down", "%s", buf);
                // The text received is used as a file name, and that file is removed once its name
                // is in the log.
                unlink(buf);
            }
            sleep_seconds(0.05);
        }
    } else if (name == "begin_cs") {
        velor_begin_critical_section();
    } else if (name == "end_cs") {
        velor_end_critical_section();
    } else if (name == "request_network") {
        velor_request_network();
    } else if (name == "init_data") {
        APP_INIT_DATA aid;
        velor_get_init_data(aid);
        logf("init_data", "result_name\t%s", aid.result_name);
        logf("init_data", "user_name\t%s", aid.user_name);
        logf("init_data", "team_name\t%s", aid.team_name);
        logf("init_data", "ncpus\t%g", aid.ncpus);
        logf("init_data", "checkpoint_period\t%g", aid.checkpoint_period);
        logf("init_data", "client_pid\t%d", aid.client_pid);
        logf("init_data", "shm_key\t%d", aid.shm_key);
        logf("init_data", "cpu_usage_limit\t%g", aid.global_prefs.cpu_usage_limit);
        // The pointer can be null, which %s must not be given; "(absent)" also keeps that case
        // apart from an empty value.
        logf("init_data", "project_preferences\t%s",
             aid.project_preferences ? aid.project_preferences : "(absent)");
    } else if (name == "finish") {
        // Logged before the call, since a finish that ends the process leaves no later chance.
        logf("finishing", "%s", arg.c_str());
        velor_finish(atoi(arg.c_str()));
    } else if (name == "finish_msg") {
        auto a = args_of(arg, 3);
        if (a.size() < 3) return 2;
        logf("finishing", "%s", arg.c_str());
        // Only the exact word "notice" gives true; "plain" or any other word gives false.
        velor_finish_message(atoi(a[0].c_str()), a[2].c_str(), a[1] == "notice");
    } else if (name == "temp_exit") {
        auto a = args_of(arg, 3);
        logf("finishing", "%s", arg.c_str());
        // A missing reason is passed as null, not as an empty string. The lines after this call
        // run only if it returns, which counts as a failure.
        int r = velor_temporary_exit(atoi(a[0].c_str()), a.size() > 2 ? a[2].c_str() : nullptr,
                                     a.size() > 1 && a[1] == "notice");
        logf("temp_exit_failed", "%d", r);
        return 4;
    } else if (name == "segv") {
        fault();
    } else if (name == "exit") {
        // Ends the process at once, without exit handlers or stdio flushing, so the runtime gets
        // no finish call.
        _exit(atoi(arg.c_str()));
    } else {
        logf("bad_step", "%s", step.c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    VELOR_OPTIONS opts;
    opts.is_main_process = 1;
    opts.watch_heartbeat = 1;
    opts.handle_control_messages = 1;
    bool diag = true;
    int i = 1;
    // Options must come before the steps: the first argument without "--" ends this loop, and i
    // carries on from there in the step loop. An unknown option exits before the log is opened.
    for (; i < argc && !strncmp(argv[i], "--", 2); i++) {
        if (!strcmp(argv[i], "--act"))
            opts.act_on_control_messages = 1;
        else if (!strcmp(argv[i], "--send-status"))
            opts.send_status_messages = 1;
        else if (!strcmp(argv[i], "--descendants"))
            opts.control_descendants = 1;
        else if (!strcmp(argv[i], "--no-diag"))
            diag = false;
        else
            return 2;
    }
    // Opened ahead of the runtime so that the results of its setup are logged too. Appending keeps
    // the lines of an earlier run in the same slot.
    log_fd = open("probe.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return 2;
    if (diag) logf("diagnostics", "%d", velor_init_diagnostics(551));
    int r = velor_init_with_options(opts);
    logf("init", "%d\t%d", r, velor_is_standalone() ? 1 : 0);
    if (r) return 1;
    for (; i < argc; i++) {
        int s = run_step(argv[i]);
        if (s) return s;
    }
    // Reached only when each step returned 0, so this line tells a full run from one that stopped
    // early.
    logf("steps_done", "%s", "");
    velor_finish(0);
}
