/*
 * Runs one job in a prepared slot and plays the client towards it until the job ends, times out or
 * is interrupted. run_session builds a Run, whose execute prepares the slot and segment, forks the
 * job and then polls: due steps change state or queue messages, the queues are flushed into the
 * channels, and waiting messages are taken out. What happens is recorded twice, as record lines
 * through add and as facts for the readable summary, and write_summary prints one of the two.
 * check_action has to accept an action before do_event sees it, because do_event does not test
 * names again.
 */
#include "session.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "clock.h"
#include "init_data.h"
#include "segment.h"

namespace sim {

namespace {

// The pause handed to sleep_for between passes of the loop in execute. A due step, a waiting
// message or the job's end can be noticed about this much late.
constexpr double kTick = 0.1;
const char* const kFinishMarker = "velor_finish_called";
const char* const kTempExitMarker = "velor_temporary_exit";
const char* const kRequestPrefix = "velor_ufr_";
const char* const kStatusPrefix = "velor_ufs_";

// The handler does nothing but set this flag, since little else is allowed in a signal handler;
// the loop in execute looks at it once per pass and does the killing there.
volatile sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int) {
    g_interrupted = 1;
}

struct ControlTag {
    const char* name;
    const char* tag;
};
// The left side is what a timeline step says, the right side what goes into the control_request
// channel. A new pair here is at once accepted by check_action and sent by do_event, as both look
// names up through control_tag.
const ControlTag kControlTags[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

const char* control_tag(const std::string& name) {
    for (const auto& c : kControlTags)
        if (name == c.name) return c.tag;
    return nullptr;
}

// Keeps empty pieces: "a++b" gives "a", "" and "b", and an empty string gives one empty piece.
// check_action depends on this to refuse "suspend+" and an empty action.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return out;
}

bool parse_number(const std::string& s, double& v) {
    return parse_double(s.c_str(), v);
}

// Takes a name with or without "SIG", or a whole number from 1 to 64: "SIGKILL", "KILL" and "9"
// all give 9. Names must be in capitals. 0 means unknown, so "signal=0" is refused as well.
int signal_by_name(const std::string& s) {
    static const std::map<std::string, int> names = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ILL", SIGILL},
        {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"KILL", SIGKILL},
        {"USR1", SIGUSR1}, {"SEGV", SIGSEGV}, {"USR2", SIGUSR2}, {"PIPE", SIGPIPE},
        {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"CONT", SIGCONT}, {"STOP", SIGSTOP},
        {"SYS", SIGSYS},
    };
    std::string n = s.compare(0, 3, "SIG") == 0 ? s.substr(3) : s;
    auto it = names.find(n);
    if (it != names.end()) return it->second;
    double v;
    if (parse_number(s, v) && v >= 1 && v <= 64 && v == std::floor(v)) return static_cast<int>(v);
    return 0;
}

// These are the channels the job writes and we empty, the same three that take_messages goes
// through. Only they can be held or released.
bool readable_channel(const std::string& name) {
    return name == "app_status" || name == "trickle_up" || name == "graphics_reply";
}

bool writable_channel(const std::string& name) {
    return name == "control_request" || name == "heartbeat" || name == "trickle_down";
}

// ok tells whether the file could be opened, so callers can tell an empty file (ok, empty text)
// from a missing one.
std::string read_file(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream ss;
    if (ok) ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string signal_text(int sig) {
    const char* d = strsignal(sig);
    return std::to_string(sig) + " (" + (d ? d : "?") + ")";
}

// Keeps the lines of the record and the facts the readable summary is made of.
class Run {
  public:
    explicit Run(const Config& cfg) : cfg_(cfg) {}
    int execute();

  private:
    // set-up and the job
    bool prepare_slot();
    bool start_job();
    // the loop's pieces
    void do_event(const TimelineEvent& ev);
    void send_heartbeat();
    void flush_control();
    void flush_trickle_down();
    void take_messages();
    void on_trickle_up_notice(const std::string& text);
    void collect_trickle();
    void collect_uploads();
    void write_trickle_down(const std::string& name);
    void read_markers();
    // output
    void add(const std::string& kind, const std::vector<std::string>& fields, bool timed = true);
    double rel() const { return now() - t0_; }
    void write_summary();
    std::string text_summary() const;

    // A reference, not a copy: the Config must outlive the Run, which run_session ensures by
    // finishing the run before it returns.
    const Config& cfg_;
    Segment seg_;
    std::string slot_;
    // Clock reading taken just before the fork. It is 0 until then, so rel() means nothing during
    // set-up and entries made there are untimed.
    double t0_ = 0;
    // Process id of the job, which is also its process group id. It is -1 when no job was started,
    // and then must not reach kill, where -1 addresses every process we may signal.
    pid_t job_ = -1;
    int client_pid_ = 0;

    bool heartbeats_ = true;
    bool network_suspended_ = false;
    // Negative means no value was given, and send_heartbeat then leaves the element out.
    double wss_ = -1, max_wss_ = -1;
    // Indexed by channel number; take_messages skips a channel while its entry is true.
    bool held_[CH_COUNT] = {};
    // Control messages waiting for the channel to be free, oldest first. Each entry is a full
    // message, possibly of several tags.
    std::vector<std::string> control_queue_;
    bool pending_trickle_down_ = false;
    bool pending_upload_status_ = false;
    int trickle_down_count_ = 0;

    std::vector<std::string> lines_;
    // summary facts
    std::string end_text_;
    std::string shm_text_;
    int heartbeats_sent_ = 0;
    std::vector<std::pair<double, std::string>> control_sent_;
    int status_count_ = 0;
    std::string last_status_;
    double last_status_time_ = 0;
    std::vector<std::pair<double, std::string>> trickles_;
    std::vector<std::pair<std::string, int>> uploads_;
    std::vector<std::string> trickle_downs_;
    std::vector<std::string> graphics_;
    std::vector<std::pair<std::string, std::string>> markers_;
    double end_time_ = 0;
};

// Builds one tab-separated line: kind, then the time if timed, then the fields, such as "sent",
// "1.002", "heartbeat", "<heartbeat/>". Fields are escaped so that a tab or newline in a message
// cannot split an entry.
void Run::add(const std::string& kind, const std::vector<std::string>& fields, bool timed) {
    std::string line = kind;
    if (timed) {
        char t[32];
        snprintf(t, sizeof(t), "%.3f", rel());
        line += "\t";
        line += t;
    }
    for (const auto& f : fields) {
        line += "\t";
        line += record_escape(f);
    }
    lines_.push_back(line);
    if (cfg_.verbose) fprintf(stderr, "[client-sim] %s\n", line.c_str());
}

bool Run::prepare_slot() {
    // An existing slot is fine and is reused with its contents. mkdir makes only the last
    // directory of the path, so a missing parent is an error.
    if (mkdir(cfg_.slot.c_str(), 0775) != 0 && errno != EEXIST) {
        fprintf(stderr, "velor-client-sim: cannot create slot %s: %s\n", cfg_.slot.c_str(),
                strerror(errno));
        return false;
    }
    char* real = realpath(cfg_.slot.c_str(), nullptr);
    if (!real) {
        fprintf(stderr, "velor-client-sim: bad slot %s: %s\n", cfg_.slot.c_str(), strerror(errno));
        return false;
    }
    // From here on paths are built from the absolute slot, while the sources of copies are still
    // relative to our working directory.
    slot_ = real;
    free(real);
    for (const auto& src : cfg_.copies) {
        bool ok;
        std::string data = read_file(src, ok);
        if (!ok) {
            fprintf(stderr, "velor-client-sim: cannot read %s\n", src.c_str());
            return false;
        }
        size_t slash = src.rfind('/');
        std::string base = slash == std::string::npos ? src : src.substr(slash + 1);
        std::string err = write_file_atomic(slot_ + "/" + base, data);
        if (!err.empty()) {
            fprintf(stderr, "velor-client-sim: %s\n", err.c_str());
            return false;
        }
        // Keep the execute bit of copied programs and scripts.
        struct stat st;
        if (stat(src.c_str(), &st) == 0) chmod((slot_ + "/" + base).c_str(), st.st_mode & 07777);
    }
    // Markers of an earlier run would be taken for this run's.
    unlink((slot_ + "/" + kFinishMarker).c_str());
    unlink((slot_ + "/" + kTempExitMarker).c_str());

    client_pid_ = cfg_.client_pid_mode == ClientPid::kSelf   ? static_cast<int>(getpid())
                  : cfg_.client_pid_mode == ClientPid::kZero ? 0
                                                             : cfg_.client_pid;
    add("slot", {slot_}, false);
    if (!cfg_.write_init_data) {
        // An init_data.xml from an earlier run would make the job look for a client. No segment is
        // created on this path, so attached() stays false and the loop sends no heartbeats and
        // takes no messages.
        unlink((slot_ + "/init_data.xml").c_str());
        shm_text_ = "none (no init_data.xml: the job runs standalone)";
        add("shm", {"none"}, false);
        return true;
    }
    std::string err;
    if (cfg_.shm == ShmMode::kSysv) {
        // The segment has to exist before init_data.xml is written, because the file carries the
        // key, which for key 0 is known only after creation.
        err = seg_.create_sysv(cfg_.shm_key);
        if (err.empty()) {
            char buf[64];
            snprintf(buf, sizeof(buf), "System V, key %d", seg_.key());
            shm_text_ = buf;
            add("shm", {"sysv", std::to_string(seg_.key())}, false);
        }
    } else {
        err = seg_.create_mmap(slot_ + "/velor_mmap_file");
        if (err.empty()) {
            shm_text_ = "mapped file velor_mmap_file";
            add("shm", {"mmap", slot_ + "/velor_mmap_file"}, false);
        }
    }
    if (!err.empty()) {
        fprintf(stderr, "velor-client-sim: shared memory: %s\n", err.c_str());
        return false;
    }
    err =
        write_file_atomic(slot_ + "/init_data.xml", init_data_text(cfg_, seg_.key(), client_pid_));
    if (!err.empty()) {
        fprintf(stderr, "velor-client-sim: %s\n", err.c_str());
        return false;
    }
    add("client_pid", {std::to_string(client_pid_)}, false);
    return true;
}

bool Run::start_job() {
    std::vector<std::string> argv = cfg_.program;
    // A relative program path means relative to where we were started, not to the slot.
    if (argv[0].find('/') != std::string::npos && argv[0][0] != '/') {
        char* real = realpath(argv[0].c_str(), nullptr);
        // If the path does not resolve from here it is kept as given. After the chdir it is then
        // looked up in the slot, so "./job" can still name a program put there by --copy. A name
        // without '/' goes through PATH in execvp.
        if (real) {
            argv[0] = real;
            free(real);
        }
    }
    int pipefd[2];
    // This pipe reports whether exec worked. With O_CLOEXEC a successful exec closes the child's
    // write end, and the parent reads end of file; on failure the child writes its errno first.
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        perror("velor-client-sim: pipe");
        return false;
    }
    // Puts out our buffered text before the job can write to the same streams, which it does with
    // --job-output inherit.
    fflush(nullptr);
    t0_ = now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("velor-client-sim: fork");
        close(pipefd[0]);
        close(pipefd[1]);
        return false;
    }
    if (pid == 0) {
        // The job gets its own process group, so kill(-job_, ...) also reaches the processes it
        // starts, and a Ctrl-C at the terminal goes to us and not straight to the job.
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int err = 0;
        if (chdir(slot_.c_str()) != 0) err = errno;
        if (!err) {
            int in = open("/dev/null", O_RDONLY);
            if (in >= 0) {
                dup2(in, 0);
                close(in);
            }
            if (!cfg_.inherit_output) {
                // The relative name lands in the slot because of the chdir before. Appending keeps
                // the output of earlier runs, and standard output and standard error share the
                // file.
                int out = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (out >= 0) {
                    dup2(out, 1);
                    dup2(out, 2);
                    close(out);
                }
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            err = errno;
        }
        ssize_t w = write(pipefd[1], &err, sizeof(err));
        (void)w;
        // _exit and not exit: the child is a copy of the simulator and must not run its exit
        // handlers or destructors.
        _exit(127);
    }
    // The parent has to close its copy of the write end, or the read below would never see end of
    // file. The read also waits until the child has passed setpgid, so the group exists once
    // start_job returns.
    close(pipefd[1]);
    int child_err = 0;
    ssize_t n;
    // The handlers are installed without SA_RESTART, so a signal can break off this read. It is
    // repeated, and the interrupt is acted on later in the loop.
    do {
        n = read(pipefd[0], &child_err, sizeof(child_err));
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    job_ = pid;
    // A full int means the child could not enter the slot or run the program. The child is reaped
    // here, and job_ goes back to -1 because its id may be used again.
    if (n == static_cast<ssize_t>(sizeof(child_err))) {
        int status;
        waitpid(pid, &status, 0);
        job_ = -1;
        fprintf(stderr, "velor-client-sim: cannot start %s: %s\n", argv[0].c_str(),
                strerror(child_err));
        add("start_failed", {argv[0], strerror(child_err)}, false);
        end_text_ = "could not start " + argv[0] + ": " + strerror(child_err);
        return false;
    }
    char t0[64];
    snprintf(t0, sizeof(t0), "%.6f", t0_);
    add("start", {std::to_string(pid), t0}, false);
    return true;
}

// Carries out one step at once, except for messages that need a free channel: control tags,
// trickle-down notices and upload_status are only queued here and sent by the flush calls later in
// the same pass.
void Run::do_event(const TimelineEvent& ev) {
    const std::string& a = ev.action;
    add("event", {ev.text});
    std::string key = a, value;
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
        key = a.substr(0, eq);
        value = a.substr(eq + 1);
    }
    if (key == "stop_heartbeat") {
        heartbeats_ = false;
    } else if (key == "start_heartbeat") {
        heartbeats_ = true;
    } else if (key == "suspend_network") {
        network_suspended_ = true;
    } else if (key == "resume_network") {
        network_suspended_ = false;
    } else if (key == "wss") {
        parse_number(value, wss_);
    } else if (key == "max_wss") {
        parse_number(value, max_wss_);
    } else if (key == "hold") {
        held_[channel_by_name(value)] = true;
    } else if (key == "release") {
        held_[channel_by_name(value)] = false;
    } else if (key == "trickle_down") {
        write_trickle_down(value);
    } else if (key == "upload_status") {
        pending_upload_status_ = true;
    } else if (key == "signal") {
        // Sends the signal to the job's main process alone, while "kill" below goes to its whole
        // group.
        if (job_ > 0) kill(job_, signal_by_name(value));
    } else if (key == "kill") {
        if (job_ > 0) kill(-job_, SIGKILL);
    } else if (key == "send") {
        size_t colon = value.find(':');
        int ch = channel_by_name(value.substr(0, colon));
        std::string text = value.substr(colon + 1);
        // Tried once and not queued: when the channel is full the text is dropped and recorded as
        // send_failed.
        if (seg_.send(ch, text))
            add("sent", {channel_name(ch), text});
        else
            add("send_failed", {channel_name(ch), text});
    } else if (key == "vanish") {
        // Leave without telling the job: it must find out by itself that we are gone.
        end_time_ = rel();
        add("exit", {"vanished"});
        end_text_ = "the client vanished (job " + std::to_string(job_) + " left running)";
        seg_.remove();
        // The summary must be written and flushed before _exit, which runs no destructors and
        // flushes no streams. For the same reason the segment is removed by hand above.
        write_summary();
        _exit(0);
    } else {
        std::string msg;
        // "suspend+resume" becomes the single message "<suspend/><resume/>", so the job gets both
        // in one read. check_action has made sure that control_tag finds each part.
        for (const auto& part : split(a, '+')) msg += control_tag(part);
        control_queue_.push_back(msg);
    }
}

// A heartbeat that finds the channel full is dropped without an entry; the next one is due a
// second later. With wss=1000 the message is "<heartbeat/><wss>1000.000000</wss>".
void Run::send_heartbeat() {
    std::string msg = "<heartbeat/>";
    char buf[64];
    if (wss_ >= 0) {
        snprintf(buf, sizeof(buf), "<wss>%f</wss>", wss_);
        msg += buf;
    }
    if (max_wss_ >= 0) {
        snprintf(buf, sizeof(buf), "<max_wss>%f</max_wss>", max_wss_);
        msg += buf;
    }
    if (network_suspended_) msg += "<suspend_network/>";
    if (seg_.send(CH_HEARTBEAT, msg)) {
        heartbeats_sent_++;
        add("sent", {"heartbeat", msg});
    }
}

void Run::flush_control() {
    if (control_queue_.empty() || !seg_.attached()) return;
    // The front message leaves the queue only after the channel took it, so none is lost and the
    // order holds. At most one goes out per pass, since a channel holds a single message.
    if (seg_.send(CH_CONTROL_REQUEST, control_queue_.front())) {
        add("sent", {"control_request", control_queue_.front()});
        control_sent_.emplace_back(rel(), control_queue_.front());
        control_queue_.erase(control_queue_.begin());
    }
}

void Run::flush_trickle_down() {
    if (!(pending_trickle_down_ || pending_upload_status_) || !seg_.attached()) return;
    std::string msg;
    // Both notices share one message, and several trickle-downs written while the channel is full
    // are announced once. The flags are cleared only after a successful send, so a full channel
    // just delays the notice.
    if (pending_trickle_down_) msg += "<have_trickle_down/>";
    if (pending_upload_status_) msg += "<upload_file_status/>";
    if (seg_.send(CH_TRICKLE_DOWN, msg)) {
        add("sent", {"trickle_down", msg});
        pending_trickle_down_ = pending_upload_status_ = false;
    }
}

void Run::take_messages() {
    if (!seg_.attached()) return;
    const int chans[] = {CH_APP_STATUS, CH_TRICKLE_UP, CH_GRAPHICS_REPLY};
    for (int ch : chans) {
        // A held channel keeps its message, so the job goes on finding it full. This also applies
        // to the last call after the job has ended.
        if (held_[ch]) continue;
        std::string text;
        if (!seg_.receive(ch, text)) continue;
        add("recv", {channel_name(ch), text});
        if (ch == CH_APP_STATUS) {
            status_count_++;
            last_status_ = text;
            last_status_time_ = rel();
        } else if (ch == CH_TRICKLE_UP) {
            on_trickle_up_notice(text);
        } else {
            graphics_.push_back(text);
        }
    }
}

// One message may carry both tags, so they are tested separately.
void Run::on_trickle_up_notice(const std::string& text) {
    if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle();
    if (text.find("<have_new_upload_file/>") != std::string::npos) collect_uploads();
}

void Run::collect_trickle() {
    std::string path = slot_ + "/trickle_up.xml";
    bool ok;
    std::string content = read_file(path, ok);
    if (!ok) {
        // A notice without a file is recorded but not counted as a trickle-up.
        add("trickle_missing", {});
        return;
    }
    // Taking the file is what tells the job's next message apart from this one.
    if (!cfg_.keep_trickle_file) unlink(path.c_str());
    trickles_.emplace_back(rel(), content);
    add("trickle", {content});
}

// Answers each request file with a status file: "velor_ufr_out_1" asks for "out_1" and is answered
// by "velor_ufs_out_1". The job is told through pending_upload_status_, which the next pass of the
// loop turns into a message, because take_messages runs after the flush.
void Run::collect_uploads() {
    std::vector<std::pair<time_t, std::string>> requests;
    DIR* d = opendir(slot_.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, kRequestPrefix, strlen(kRequestPrefix)) != 0) continue;
        struct stat st;
        std::string p = slot_ + "/" + e->d_name;
        // A request that cannot be examined gets time 0 and so sorts first. Times are whole
        // seconds, which makes ties likely and the name the second key.
        time_t mtime = stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
        requests.emplace_back(mtime, e->d_name);
    }
    closedir(d);
    // Oldest request first, then by name: directory order says nothing.
    std::sort(requests.begin(), requests.end());
    bool any = false;
    for (const auto& r : requests) {
        std::string name = r.second.substr(strlen(kRequestPrefix));
        // Names come from a directory listing, so they hold no '/': they stay in the slot.
        // The job's guest leaves its intermediate uploads in "shared".
        bool found = !name.empty() && name != "." && name != ".." &&
                     (exists(slot_ + "/" + name) || exists(slot_ + "/shared/" + name));
        // A status from the command line wins whether or not the file exists.
        int status = cfg_.upload_status_given ? cfg_.upload_status : found ? 0 : -163;
        std::string err = write_file_atomic(slot_ + "/" + kStatusPrefix + name,
                                            "<status>" + std::to_string(status) + "</status>\n");
        if (!err.empty()) {
            add("upload_error", {name, err});
            continue;
        }
        // The request is deleted only after its answer has been written. If that write fails, the
        // request stays and is tried again at the next upload notice.
        unlink((slot_ + "/" + r.second).c_str());
        uploads_.emplace_back(name, status);
        add("upload", {name, std::to_string(status)});
        any = true;
    }
    if (any) pending_upload_status_ = true;
}

void Run::write_trickle_down(const std::string& given) {
    std::string name = given;
    // The final name always holds "trickle_down": an empty one becomes "trickle_down_1", then
    // "trickle_down_2", "news" becomes "trickle_down_news", and "my_trickle_down" stays as it is.
    if (name.empty()) name = "trickle_down_" + std::to_string(++trickle_down_count_);
    if (name.find("trickle_down") == std::string::npos) name = "trickle_down_" + name;
    if (name.find('/') != std::string::npos) {
        add("trickle_down_error", {name, "name holds '/'"});
        return;
    }
    std::string err =
        write_file_atomic(slot_ + "/" + name, "<trickle_down>\n<name>" + xml_escape(name) +
                                                  "</name>\n</trickle_down>\n");
    if (!err.empty()) {
        add("trickle_down_error", {name, err});
        return;
    }
    trickle_downs_.push_back(name);
    add("trickle_down", {name});
    pending_trickle_down_ = true;
}

// Called after the job is gone, so the markers are final. A marker that exists but is empty is
// still listed, with empty text.
void Run::read_markers() {
    const char* names[] = {kFinishMarker, kTempExitMarker};
    for (const char* n : names) {
        bool ok;
        std::string content = read_file(slot_ + "/" + n, ok);
        if (!ok) continue;
        markers_.emplace_back(n, content);
        add("marker", {n, content}, false);
    }
}

int Run::execute() {
    if (!prepare_slot()) return 125;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Installed before the fork, so an interrupt during start-up is remembered in the flag and
    // handled in the first pass of the loop.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (!start_job()) {
        write_summary();
        return 127;
    }

    std::vector<TimelineEvent> events, file_events;
    for (const TimelineEvent& ev : cfg_.timeline)
        (ev.file.empty() ? events : file_events).push_back(ev);
    // A stable sort keeps steps with equal times in command-line order, so "5:suspend" given
    // before "5:resume" also runs first.
    std::stable_sort(
        events.begin(), events.end(),
        [](const TimelineEvent& a, const TimelineEvent& b) { return a.time < b.time; });
    size_t next_event = 0;
    double next_heartbeat = 0;
    int result = 0;
    heartbeats_ = cfg_.heartbeats;
    while (true) {
        double t = rel();
        // Runs every step that is due, so steps closer together than one pass are not lost, only
        // carried out together.
        while (next_event < events.size() && events[next_event].time <= t)
            do_event(events[next_event++]);
        for (auto ev = file_events.begin(); ev != file_events.end();) {
            // Checked from the simulator's own working directory, not the slot, so a relative path
            // refers to where it was started. Each file step runs once and is then dropped, even
            // if the file is removed and made again.
            if (access(ev->file.c_str(), F_OK) == 0) {
                do_event(*ev);
                ev = file_events.erase(ev);
            } else {
                ++ev;
            }
        }
        // The schedule moves on in whole seconds past t, even while heartbeats are off. If
        // next_heartbeat is 1 and t is 3.4, one beat is sent and the next is due at 4, so there is
        // no burst after a delay or after start_heartbeat.
        if (seg_.attached() && t >= next_heartbeat) {
            if (heartbeats_) send_heartbeat();
            while (next_heartbeat <= t) next_heartbeat += 1;
        }
        // Flushing after the steps lets a message queued in this pass go out in it.
        flush_control();
        flush_trickle_down();
        take_messages();

        int status;
        // Tested before the timeout, so a job that ended in time for this pass is reported with
        // its own result.
        pid_t w = waitpid(job_, &status, WNOHANG);
        if (w == job_) {
            // What the job wrote just before it ended is still in the channels.
            take_messages();
            end_time_ = rel();
            if (WIFEXITED(status)) {
                result = WEXITSTATUS(status);
                add("exit", {"status", std::to_string(result)});
                end_text_ = "exit status " + std::to_string(result);
            } else {
                int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                // Follows the shell's convention: a job killed by signal 9 gives 137.
                result = 128 + sig;
                add("exit", {"signal", std::to_string(sig)});
                end_text_ = "killed by signal " + signal_text(sig);
            }
            break;
        }
        if (g_interrupted || (cfg_.timeout > 0 && t >= cfg_.timeout)) {
            // An interrupt takes precedence when both hold in the same pass.
            bool timeout = !g_interrupted;
            kill(-job_, SIGKILL);
            // Waits without WNOHANG, since SIGKILL cannot be ignored; this reaps the job and makes
            // the end time the real one.
            waitpid(job_, &status, 0);
            end_time_ = rel();
            add("exit", {timeout ? "timeout" : "interrupted"});
            end_text_ =
                timeout ? "killed after the timeout" : "killed: the simulator was interrupted";
            result = timeout ? 124 : 130;
            break;
        }
        sleep_for(kTick);
    }
    read_markers();
    seg_.remove();
    write_summary();
    return result;
}

// Puts the prefix before each line. A final newline does not add an empty line, so "a\nb\n" gives
// two lines, while blank lines in the middle are kept.
std::string indent(const std::string& text, const char* prefix) {
    if (text.empty()) return std::string(prefix) + "(empty)\n";
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        out += prefix + text.substr(start, end - start) + "\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Uses only the collected facts, not lines_, so an event that should show up here needs a member
// of its own besides its add call.
std::string Run::text_summary() const {
    std::ostringstream o;
    char buf[64];
    o << "velor-client-sim summary\n";
    o << "  slot:             " << slot_ << "\n";
    o << "  program:         ";
    for (const auto& a : cfg_.program) o << " " << a;
    o << "\n";
    o << "  shared memory:    " << shm_text_ << "\n";
    o << "  client pid given: " << client_pid_ << "\n";
    snprintf(buf, sizeof(buf), "%.1f", end_time_);
    o << "  job ran for:      " << buf << " s (client time)\n";
    o << "  end:              " << end_text_ << "\n";
    for (const auto& m : markers_) {
        o << "  marker " << m.first << ":\n" << indent(m.second, "      | ");
    }
    if (markers_.empty()) o << "  markers:          none\n";
    o << "  heartbeats sent:  " << heartbeats_sent_ << "\n";
    o << "  control messages: " << control_sent_.size() << "\n";
    for (const auto& c : control_sent_) {
        snprintf(buf, sizeof(buf), "%7.1f s  ", c.first);
        o << "      " << buf << c.second << "\n";
    }
    o << "  status reports:   " << status_count_ << "\n";
    if (status_count_) {
        snprintf(buf, sizeof(buf), "%.1f", last_status_time_);
        o << "    last, at " << buf << " s:\n" << indent(last_status_, "      | ");
    }
    o << "  trickle-ups:      " << trickles_.size() << "\n";
    for (const auto& t : trickles_) {
        snprintf(buf, sizeof(buf), "%.1f", t.first);
        o << "    at " << buf << " s:\n" << indent(t.second, "      | ");
    }
    o << "  uploads:          " << uploads_.size() << "\n";
    for (const auto& u : uploads_) o << "      " << u.first << " (status " << u.second << ")\n";
    o << "  trickle-downs:    " << trickle_downs_.size() << "\n";
    for (const auto& t : trickle_downs_) o << "      " << t << "\n";
    o << "  graphics replies: " << graphics_.size() << "\n";
    for (const auto& g : graphics_) o << "      " << g << "\n";
    return o.str();
}

void Run::write_summary() {
    std::string text;
    if (cfg_.format == Format::kRecord) {
        for (const auto& l : lines_) text += l + "\n";
        // The closing "end" line lets a reader tell a complete record from one cut short.
        text += "end\n";
    } else {
        text = text_summary();
    }
    if (cfg_.output.empty()) {
        fputs(text.c_str(), stdout);
        fflush(stdout);
        return;
    }
    std::string err = write_file_atomic(cfg_.output, text);
    // A summary that cannot be written is only reported; the exit status still tells how the job
    // ended.
    if (!err.empty()) fprintf(stderr, "velor-client-sim: summary: %s\n", err.c_str());
}

}  // namespace

std::string record_escape(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '\\':
                // The backslash is doubled so that the escaping can be undone: a newline becomes
                // \n, while a backslash followed by an n becomes \\n.
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            default:
                r += c;
        }
    }
    return r;
}

// Returns an empty string for an action do_event can carry out, otherwise an error text. It cuts
// at the first '=' just as do_event does, and the two must change together when an action is
// added.
std::string check_action(const std::string& action) {
    std::string key = action, value;
    size_t eq = action.find('=');
    if (eq != std::string::npos) {
        key = action.substr(0, eq);
        value = action.substr(eq + 1);
    }
    static const char* const bare[] = {"stop_heartbeat", "start_heartbeat", "suspend_network",
                                       "resume_network", "upload_status",   "kill",
                                       "vanish"};
    for (const char* b : bare)
        if (key == b) return eq == std::string::npos ? "" : key + " takes no value";
    double v;
    // Negative sizes are refused because a negative value means "not given" in send_heartbeat.
    if (key == "wss" || key == "max_wss")
        return parse_number(value, v) && v >= 0 ? "" : key + " needs a number";
    // do_event uses the channel number as an index into held_ without a check, so an unknown name
    // has to be stopped here.
    if (key == "hold" || key == "release")
        return readable_channel(value) ? ""
                                       : key + " needs app_status, trickle_up or graphics_reply";
    if (key == "trickle_down") return "";
    if (key == "signal") return signal_by_name(value) ? "" : "unknown signal '" + value + "'";
    if (key == "send") {
        size_t colon = value.find(':');
        if (colon == std::string::npos || !writable_channel(value.substr(0, colon)))
            return "send needs control_request:TEXT, heartbeat:TEXT or trickle_down:TEXT";
        return "";
    }
    // What is left can only be control names, which take no value: "suspend=1" ends here, and
    // "suspend+resume" goes on to be checked part by part.
    if (eq != std::string::npos) return "unknown action '" + key + "'";
    for (const auto& part : split(action, '+'))
        if (!control_tag(part)) return "unknown action '" + part + "'";
    return "";
}

int run_session(const Config& cfg) {
    Run run(cfg);
    return run.execute();
}

}  // namespace sim
