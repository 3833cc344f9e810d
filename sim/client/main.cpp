// velor-client-sim: stands in for the volunteer-computing client. It prepares a slot, writes
// init_data.xml, creates the shared segment, runs one job there and talks to it, then prints
// what happened. See README.md beside this file.
#include <errno.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "clock.h"
#include "config.h"
#include "session.h"

namespace {

// The option defaults quoted here are plain text, separate from the values the code sets, so a
// changed default has to be changed here too. --at exists beside --timeline because the latter is
// cut at commas.
const char* const kUsage =
    "usage: velor-client-sim [options] -- PROGRAM [ARGS...]\n"
    "\n"
    "Slot:\n"
    "  --slot DIR                 slot directory, created if missing (default: .)\n"
    "  --copy FILE                copy FILE into the slot first (repeatable)\n"
    "Init data (init_data.xml):\n"
    "  --no-init-data             no init_data.xml (an old one is removed) and no segment:\n"
    "                             the job runs standalone\n"
    "  --result-name NAME         <result_name> (default sim_result_0)\n"
    "  --wu-name NAME             <wu_name> (default sim_wu_0)\n"
    "  --app-name NAME            <app_name>\n"
    "  --user-name NAME           <user_name>\n"
    "  --team-name NAME           <team_name>\n"
    "  --project-dir DIR          <project_dir>\n"
    "  --velor-dir DIR            <velor_dir>\n"
    "  --ncpus N                  <ncpus>\n"
    "  --checkpoint-period S      <checkpoint_period>\n"
    "  --wu-cpu-time S            <wu_cpu_time>\n"
    "  --starting-elapsed-time S  <starting_elapsed_time>\n"
    "  --slot-number N            <slot>\n"
    "  --init TAG=VALUE           any other scalar element, or a new value for one above\n"
    "  --project-prefs XML|@FILE  body of <project_preferences>\n"
    "  --pref TAG=VALUE           element inside <global_preferences>, e.g. cpu_usage_limit=50\n"
    "  --http-proxy HOST:PORT     a <proxy_info> with an HTTP proxy\n"
    "  --no-host-info             leave out the <host_info> taken from this machine\n"
    "  --init-xml XML|@FILE       raw XML put just before </app_init_data>\n"
    "  --client-pid self|0|PID    value of <client_pid> (default self: this process)\n"
    "Shared memory:\n"
    "  --shm sysv|mmap            System V segment (default) or the file velor_mmap_file\n"
    "  --shm-key KEY              System V key (default: any free key)\n"
    "Behaviour:\n"
    "  --timeline LIST            comma-separated TIME:ACTION steps (repeatable)\n"
    "  --at TIME:ACTION           one step; the action may hold commas\n"
    "  --on-file PATH:ACTION      a step taken as soon as PATH exists (PATH without ':')\n"
    "  --no-heartbeat             never send heartbeats\n"
    "  --keep-trickle-file        take each trickle-up but leave trickle_up.xml in the slot\n"
    "                             (a client that cannot remove it)\n"
    "  --upload-status N          status given to every upload (default 0 when the file\n"
    "                             is in the slot or its shared/ folder, else -163,\n"
    "                             file missing)\n"
    "  --timeout S                kill the job after S seconds (default: never)\n"
    "  --job-output slot|inherit  job's stdout/stderr appended to SLOT/stderr.txt (default)\n"
    "                             or left as ours\n"
    "Output:\n"
    "  --format text|record       readable summary (default) or a tab-separated record\n"
    "  --output FILE              write the summary to FILE instead of standard output\n"
    "  --verbose                  print each event on standard error as it happens\n"
    "\n"
    "Times are client seconds after the job's start (KELVANE_TIME_SCALE speeds them up).\n"
    "Actions: suspend, resume, quit, abort, reread, network_available (joined with '+' into\n"
    "one message, e.g. suspend+resume); suspend_network, resume_network; stop_heartbeat,\n"
    "start_heartbeat; wss=BYTES, max_wss=BYTES; hold=CHANNEL, release=CHANNEL (stop or go\n"
    "on taking app_status, trickle_up or graphics_reply); trickle_down=NAME; upload_status;\n"
    "send=CHANNEL:TEXT; signal=SIG; kill; vanish (exit at once, leaving the job running).\n";

// Gives back the exit status for a bad command line, 2, so main can report and leave in one
// statement. Each of these exits comes before run_session, so the slot has not been touched yet.
int usage_error(const std::string& msg) {
    fprintf(stderr, "velor-client-sim: %s\n(try --help)\n", msg.c_str());
    return 2;
}

// Uses the same parser as the session code, so numbers in options and in timeline actions follow
// the same rules.
bool parse_double(const std::string& s, double& v) {
    return sim::parse_double(s.c_str(), v);
}

// Takes the whole string or nothing, and leaves v alone on failure. Base 0 lets strtol accept
// decimal, hex and octal: "0x10" gives 16 and "010" gives 8.
bool parse_int(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end;
    errno = 0;
    long l = strtol(s.c_str(), &end, 0);
    // errno catches values too large for a long, *end catches text left over as in "12x", and the
    // two bounds catch values that fit a 64-bit long but not a 32-bit int.
    if (errno || *end || l < -2147483647L - 1 || l > 2147483647L) return false;
    v = static_cast<int>(l);
    return true;
}

// Element names go into the file unescaped, so only plain names are taken.
bool valid_tag(const std::string& t) {
    // "cpu_usage_limit" passes, while "" and "2nd" fail because of their start. The casts are
    // needed because isalpha and isalnum are undefined for negative char values, which bytes above
    // 127 can be.
    if (t.empty() || !(isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
    for (char c : t)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Returns false only when a file named after '@' cannot be opened, and then leaves out unchanged.
// Callers rely on this when they drop the first character to name the file in their message.
bool text_or_file(const std::string& arg, std::string& out) {
    if (arg.empty() || arg[0] != '@') {
        out = arg;
        return true;
    }
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Replaces the value in place when the tag is already there, so a tag appears once and keeps its
// first position. This lets options override the defaults set at the top of main, and the last of
// two equal options wins.
void set_scalar(sim::Config& cfg, const std::string& tag, const std::string& value) {
    for (auto& kv : cfg.scalars) {
        if (kv.first == tag) {
            kv.second = value;
            return;
        }
    }
    cfg.scalars.emplace_back(tag, value);
}

// Returns an error text, or an empty string once the step is stored. Only the first colon
// separates, so "5:send=heartbeat:hi" gives time 5 and action "send=heartbeat:hi".
std::string add_step(sim::Config& cfg, const std::string& step) {
    size_t colon = step.find(':');
    if (colon == std::string::npos) return "timeline step '" + step + "' needs TIME:ACTION";
    sim::TimelineEvent ev;
    if (!parse_double(step.substr(0, colon), ev.time) || ev.time < 0)
        return "bad time in timeline step '" + step + "'";
    ev.action = step.substr(colon + 1);
    ev.text = step;
    // do_event uses channel, signal and control names without testing them again, so no step may
    // enter the timeline without passing this check.
    std::string err = sim::check_action(ev.action);
    if (!err.empty()) return "timeline step '" + step + "': " + err;
    // Steps are stored in the order given. execute sorts them by time later, so they need not be
    // written in time order.
    cfg.timeline.push_back(ev);
    return "";
}

std::string add_file_step(sim::Config& cfg, const std::string& step) {
    size_t colon = step.find(':');
    // An empty path is refused because execute tells the two kinds of step apart by whether file
    // is empty; such a step would be run by the clock instead.
    if (colon == std::string::npos || colon == 0)
        return "file step '" + step + "' needs PATH:ACTION";
    sim::TimelineEvent ev;
    ev.file = step.substr(0, colon);
    ev.action = step.substr(colon + 1);
    ev.text = step;
    std::string err = sim::check_action(ev.action);
    if (!err.empty()) return "file step '" + step + "': " + err;
    cfg.timeline.push_back(ev);
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    sim::Config cfg;
    // These go in before the options are read, so that --wu-name, --result-name or --init can
    // replace them.
    set_scalar(cfg, "wu_name", "sim_wu_0");
    set_scalar(cfg, "result_name", "sim_result_0");

    int i = 1;
    for (; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "--") {
            i++;
            break;
        }
        if (opt == "-h" || opt == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        // Options end at the first argument that does not start with two dashes. i stays on it,
        // whereas after a "--" it has already moved one further; either way it points at the
        // program.
        if (opt.compare(0, 2, "--") != 0) break;  // the program, without a "--" before it
        std::string value;
        bool has_inline = false;
        // Only the first '=' separates, so "--pref=cpu_usage_limit=50" becomes option "--pref"
        // with value "cpu_usage_limit=50".
        size_t eq = opt.find('=');
        if (eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_inline = true;
        }
        static const char* const flags[] = {"--no-init-data", "--no-host-info", "--no-heartbeat",
                                            "--keep-trickle-file", "--verbose"};
        bool is_flag = false;
        for (const char* f : flags) is_flag = is_flag || opt == f;
        // Flags are dealt with before a value is fetched; otherwise "--verbose" would swallow the
        // argument after it.
        if (is_flag) {
            if (has_inline) return usage_error(opt + " takes no value");
            if (opt == "--no-init-data")
                cfg.write_init_data = false;
            else if (opt == "--no-host-info")
                cfg.host_info = false;
            else if (opt == "--no-heartbeat")
                cfg.heartbeats = false;
            else if (opt == "--keep-trickle-file")
                cfg.keep_trickle_file = true;
            else
                cfg.verbose = true;
            continue;
        }
        if (!has_inline) {
            if (i + 1 >= argc) return usage_error(opt + " needs a value");
            // The next argument is taken whatever it looks like, even if it starts with dashes.
            // Moving i here keeps the loop from reading the value as an option of its own.
            value = argv[++i];
        }
        double d;
        int n;
        if (opt == "--slot") {
            cfg.slot = value;
        } else if (opt == "--copy") {
            cfg.copies.push_back(value);
        } else if (opt == "--result-name" || opt == "--wu-name" || opt == "--app-name" ||
                   opt == "--user-name" || opt == "--team-name" || opt == "--project-dir" ||
                   opt == "--velor-dir") {
            // The element name is derived from the option name: "--wu-name" loses its dashes in
            // front and becomes "wu_name". A new option of this kind therefore needs only its name
            // in the condition above.
            std::string tag = opt.substr(2);
            for (char& c : tag)
                if (c == '-') c = '_';
            set_scalar(cfg, tag, value);
        } else if (opt == "--ncpus" || opt == "--checkpoint-period" || opt == "--wu-cpu-time" ||
                   opt == "--starting-elapsed-time") {
            if (!parse_double(value, d)) return usage_error(opt + " needs a number");
            std::string tag = opt.substr(2);
            for (char& c : tag)
                if (c == '-') c = '_';
            char buf[64];
            // The number is written again in fixed form rather than copied, so "1e3" is stored as
            // "1000.000000".
            snprintf(buf, sizeof(buf), "%f", d);
            set_scalar(cfg, tag, buf);
        } else if (opt == "--slot-number") {
            if (!parse_int(value, n)) return usage_error(opt + " needs an integer");
            // The element name is given by hand here, since "--slot" already means the directory
            // and the option name would yield "slot_number".
            set_scalar(cfg, "slot", std::to_string(n));
        } else if (opt == "--init" || opt == "--pref") {
            size_t e = value.find('=');
            // Without an '=', e is npos and tag is the whole value; the test that follows refuses
            // that case before e + 1 is used.
            std::string tag = value.substr(0, e);
            if (e == std::string::npos || !valid_tag(tag))
                return usage_error(opt + " needs TAG=VALUE with a plain element name");
            // A repeated --init tag replaces the earlier value, while each --pref adds an entry,
            // even for a tag given before.
            if (opt == "--init")
                set_scalar(cfg, tag, value.substr(e + 1));
            else
                cfg.prefs.emplace_back(tag, value.substr(e + 1));
        } else if (opt == "--project-prefs") {
            if (!text_or_file(value, cfg.project_preferences))
                return usage_error("cannot read " + value.substr(1));
            // A separate flag tells an empty body, which is a valid value, from the option not
            // being given.
            cfg.have_project_preferences = true;
        } else if (opt == "--init-xml") {
            std::string x;
            if (!text_or_file(value, x)) return usage_error("cannot read " + value.substr(1));
            cfg.extra_xml += x;
            // Repeated --init-xml texts are joined in order; the added newline keeps the next one
            // from starting on the same line.
            if (!x.empty() && x.back() != '\n') cfg.extra_xml += "\n";
        } else if (opt == "--http-proxy") {
            // The last colon separates, so a host may hold colons itself: "[::1]:3128" gives host
            // "[::1]" and port 3128.
            size_t c = value.rfind(':');
            if (c == std::string::npos || c == 0 || !parse_int(value.substr(c + 1), n))
                return usage_error("--http-proxy needs HOST:PORT");
            cfg.http_proxy_host = value.substr(0, c);
            cfg.http_proxy_port = n;
        } else if (opt == "--client-pid") {
            if (value == "self") {
                cfg.client_pid_mode = sim::ClientPid::kSelf;
            } else if (parse_int(value, n) && n >= 0) {
                // Zero gets a mode of its own: prepare_slot then writes 0 by mode, and uses
                // client_pid only for kGiven.
                cfg.client_pid_mode = n == 0 ? sim::ClientPid::kZero : sim::ClientPid::kGiven;
                cfg.client_pid = n;
            } else {
                return usage_error("--client-pid needs self, 0 or a process id");
            }
        } else if (opt == "--shm") {
            if (value == "sysv")
                cfg.shm = sim::ShmMode::kSysv;
            else if (value == "mmap")
                cfg.shm = sim::ShmMode::kMmap;
            else
                return usage_error("--shm needs sysv or mmap");
        } else if (opt == "--shm-key") {
            // Key 0 asks create_sysv to pick an unused key, so it cannot stand for a particular
            // one.
            if (!parse_int(value, n) || n == 0 || n == -1)
                return usage_error("--shm-key needs a non-zero key other than -1");
            cfg.shm_key = n;
        } else if (opt == "--timeline") {
            // Empty pieces are skipped, so "5:suspend,,9:resume," gives two steps. The bound is <=
            // because a trailing comma leaves start equal to the size, where find and substr are
            // still valid and yield an empty last piece.
            for (size_t start = 0; start <= value.size();) {
                size_t comma = value.find(',', start);
                std::string step = value.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!step.empty()) {
                    std::string err = add_step(cfg, step);
                    if (!err.empty()) return usage_error(err);
                }
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (opt == "--at") {
            std::string err = add_step(cfg, value);
            if (!err.empty()) return usage_error(err);
        } else if (opt == "--on-file") {
            std::string err = add_file_step(cfg, value);
            if (!err.empty()) return usage_error(err);
        } else if (opt == "--upload-status") {
            if (!parse_int(value, n)) return usage_error("--upload-status needs an integer");
            // Any integer, 0 included, is a status that can be asked for, so a flag has to say
            // that one was given.
            cfg.upload_status_given = true;
            cfg.upload_status = n;
        } else if (opt == "--timeout") {
            // Zero is accepted and means no limit, as execute only tests the timeout when it is
            // above 0.
            if (!parse_double(value, d) || d < 0) return usage_error("--timeout needs seconds");
            cfg.timeout = d;
        } else if (opt == "--job-output") {
            if (value == "slot")
                cfg.inherit_output = false;
            else if (value == "inherit")
                cfg.inherit_output = true;
            else
                return usage_error("--job-output needs slot or inherit");
        } else if (opt == "--format") {
            if (value == "text")
                cfg.format = sim::Format::kText;
            else if (value == "record")
                cfg.format = sim::Format::kRecord;
            else
                return usage_error("--format needs text or record");
        } else if (opt == "--output") {
            cfg.output = value;
        } else {
            return usage_error("unknown option " + opt);
        }
    }
    // What is left goes to the job untouched, options included. start_job reads the first entry
    // without a check, so an empty list has to be refused here.
    for (; i < argc; i++) cfg.program.push_back(argv[i]);
    if (cfg.program.empty()) return usage_error("no program to run");

    // The clock is set up before the session takes its start time from it. run_session's result
    // becomes our exit status: the job's own status or 128 plus its signal, 124 after a timeout,
    // 130 when interrupted, 125 when the slot could not be prepared and 127 when the job could not
    // be started.
    sim::clock_init();
    return sim::run_session(cfg);
}
