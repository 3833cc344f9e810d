// The VM process: started detached by startvm, it writes the VM log, moves the machine through its
// states, follows controlvm requests (which arrive as state changes in the registry) and runs the
// guest script found on the machine's first hard disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "qemu_engine.h"
#include "sim.h"

namespace vsim {

namespace {

const double kTick = 0.005;  // real seconds between looks at the registry

// ---- guest script ----

struct Step {
    // One parsed line of the guest script. seconds is the length of a sleep or cpu step; count is
    // the number of burning processes for cpu and the byte count for send and recv. line is the
    // 1-based line in the script file, kept for error messages.
    std::string op;
    std::vector<std::string> args;  // op-specific words; text is the last one
    double seconds = 0;
    long long count = 0;
    int line = 0;
};

std::string unescape_text(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            r += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
            r += s[i];
        }
    }
    return r;
}

// First word and the rest of the line.
void cut(const std::string& s, std::string& word, std::string& rest) {
    std::string t = trim(s);
    size_t p = t.find_first_of(" \t");
    if (p == std::string::npos) {
        word = t;
        rest.clear();
    } else {
        word = t.substr(0, p);
        rest = trim(t.substr(p + 1));
    }
}

// Parses the whole script up front, without reporting mistakes here. A bad line becomes a step of
// its own, so the error shows up in the VM log only if the guest reaches it. Without the marker on
// the first line, is_script is false and the list is empty.
std::vector<Step> parse_script(const std::string& text, bool& is_script) {
    std::vector<Step> steps;
    std::vector<std::string> lines = split(text, '\n');
    is_script = !lines.empty() && trim(lines[0]) == kGuestScriptMarker;
    if (!is_script) return steps;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string l = trim(lines[i]);
        // Blank lines and comments yield no step, so a guest position counts steps and not file
        // lines.
        if (l.empty() || l[0] == '#') continue;
        Step s;
        s.line = static_cast<int>(i + 1);
        std::string rest;
        cut(l, s.op, rest);
        bool ok = true;
        if (s.op == "log" || s.op == "vmlog" || s.op == "floppy-write") {
            s.args.push_back(unescape_text(rest));
        } else if (s.op == "sleep" || s.op == "cpu") {
            std::string w, more;
            cut(rest, w, more);
            ok = parse_double(w, s.seconds) && s.seconds >= 0;
            // One process burns unless the script asks for more: "cpu 2.5 4" gives seconds 2.5 and
            // count 4, while "cpu 2.5" leaves count at 1. The accepted range is 1 to 64.
            s.count = 1;
            if (s.op == "cpu" && !more.empty())
                ok = ok && parse_long(more, s.count) && s.count >= 1 && s.count <= 64;
        } else if (s.op == "write" || s.op == "append") {
            std::string name, text2;
            cut(rest, name, text2);
            ok = !name.empty();
            s.args = {name, unescape_text(text2)};
        } else if (s.op == "remove" || s.op == "floppy-read") {
            s.args.push_back(rest);
            // A floppy-read without a file name is valid: the data is taken and its size logged,
            // but it is stored nowhere.
            ok = s.op == "floppy-read" || !rest.empty();
        } else if (s.op == "send" || s.op == "recv") {
            ok = parse_long(rest, s.count) && s.count >= 0;
        } else if (s.op == "label" || s.op == "goto") {
            s.args.push_back(rest);
            ok = !rest.empty();
        } else if (s.op == "oom" || s.op == "crash" || s.op == "guru" || s.op == "poweroff" ||
                   s.op == "idle") {
            ok = rest.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            // The raw line replaces whatever arguments were parsed so far, because the error step
            // prints args[0].
            s.args = {l};
            s.op = "error";
        }
        steps.push_back(s);
    }
    return steps;
}

// ---- CPU burning helpers shared with child processes ----

struct BurnControl {
    std::atomic<int> run;
    std::atomic<int> cap;
    std::atomic<int> quit;
};

void burn_slice(int cap) {
    // One 10 ms slice: busy for cap percent of it, asleep for the rest.
    double busy = 0.010 * cap / 100.0;
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // volatile keeps the compiler from dropping a loop whose result nobody reads.
    volatile double x = 1.0;
    for (;;) {
        for (int i = 0; i < 2000; i++) x = x * 1.0000001 + 0.0000001;
        clock_gettime(CLOCK_MONOTONIC, &b);
        double el = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
        if (el >= busy) break;
    }
    // With cap 40 the loop above is busy for 4 ms and this sleeps 6 ms; with cap 100 nothing is
    // left to sleep.
    sleep_real(0.010 - busy);
}

// One run of one machine. The registry file is the meeting point with the controlling commands, so
// every change to it here follows one pattern: take the HomeLock, load the registry afresh, check
// with mine() that the session is still ours, change the machine, save. view_ is a copy for
// reading between those moments and may be slightly old. After setup, run() either hands over to
// run_qemu() for a real disk image or loops over the script steps itself.
class VmProcess {
  public:
    VmProcess(std::string home, std::string uuid, std::string token)
        : home_(std::move(home)), uuid_(std::move(uuid)), token_(std::move(token)) {}
    int run();

  private:
    void log(const std::string& text) { vm_log_line(log_path_, t0_, text); }
    void state_line(const char* from, const char* to) {
        log(std::string("Changing the VM state from '") + from + "' to '" + to + "'");
    }
    // A pause and a resume go through VirtualBox's intermediate states, one line each.
    void paused_lines() {
        state_line("RUNNING", "SUSPENDING");
        state_line("SUSPENDING", "SUSPENDED");
    }
    void resumed_lines() {
        state_line("SUSPENDED", "RESUMING");
        state_line("RESUMING", "RUNNING");
    }
    // Reloads the machine view when the registry file changed; false when our session is over.
    bool refresh(bool force);
    bool mine(const Registry& reg, Machine*& m);
    void finish(const std::string& state, const char* from, const char* to, bool saved,
                const std::string& memory = "");
    bool go_running();
    int run_qemu(const std::string& disk, const std::string& format);
    void pump_serial();
    void update_counters();
    void end_qemu(bool kill_it);
    void run_step(const Step& s);
    bool advance(const std::function<bool(Machine&)>& action);
    std::string shared_path(const std::string& name);
    void start_burners(long long n);
    void stop_burners();
    std::string floppy_path() const;

    // The token identifies this session: a machine in the registry with the same uuid but another
    // token belongs to someone else, and this process must leave it alone.
    std::string home_, uuid_, token_;
    std::string log_path_;
    // Start time of this run; the log stamps count from here.
    double t0_ = 0;
    // The machine as last loaded or saved by this process, and below it the whole registry it came
    // from, which floppy_path() needs to look up media.
    Machine view_;
    Registry reg_view_;
    // The registry file's stat data as of the last load, or of a save that also updated view_.
    // refresh() compares against it to avoid reloading an unchanged file.
    struct stat last_ {};
    std::vector<Step> steps_;
    BurnControl* burn_ = nullptr;
    std::vector<pid_t> burners_;
    // Script position the running burners were started for, or -1 when there are none. It tells a
    // cpu step that is going on from one that has just begun.
    long long burn_pc_ = -1;
    // State seen in the previous round of the main loop; the pause and resume lines are written
    // when it differs from the current one.
    std::string last_state_;
    // QEMU engine
    pid_t qemu_ = -1;
    Qmp qmp_;
    QemuSetup q_;
    QemuUser qemu_user_;
    std::vector<std::pair<std::string, std::string>> granted_;  // shares and their old lists
    // How far serial.txt has been read, and below it the tail of a line whose newline has not
    // arrived yet.
    unsigned long long serial_off_ = 0;
    std::string serial_part_;
    PcapCounter tx_count_, rx_count_;
    // Bases are the packet dump totals at which the machine's counters stood at 0; the written
    // values are what this process last put into the registry, so a different value found there
    // means someone else changed it.
    long long tx_base_ = 0, rx_base_ = 0, tx_written_ = 0, rx_written_ = 0;
};

// The pointer leads into reg, so it is valid only as long as that registry object is. It is set
// even when the token differs, so callers must test the result and not just the pointer.
bool VmProcess::mine(const Registry& reg, Machine*& m) {
    m = const_cast<Registry&>(reg).find_machine(uuid_);
    return m && m->token == token_;
}

bool VmProcess::refresh(bool force) {
    struct stat st;
    // This first look takes no lock, as it happens on nearly every round of the loops. A missing
    // registry file counts as the end of the session.
    if (stat((home_ + "/sim-state.txt").c_str(), &st) != 0) return false;
    if (!force && st.st_ino == last_.st_ino && st.st_mtim.tv_sec == last_.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == last_.st_mtim.tv_nsec && st.st_size == last_.st_size)
        return true;
    // The second stat is made under the lock, so that last_ describes the very file that is loaded
    // next. With the data of the first stat, a change in between could be noted wrongly.
    HomeLock lock(home_);
    stat((home_ + "/sim-state.txt").c_str(), &last_);
    reg_view_ = load_registry(home_);
    Machine* m;
    if (!mine(reg_view_, m)) return false;
    view_ = *m;
    return true;
}

// Runs action on the machine under the lock while our session is still running; advances the
// guest to the next step when the action returns true.
bool VmProcess::advance(const std::function<bool(Machine&)>& action) {
    HomeLock lock(home_);
    Registry reg = load_registry(home_);
    Machine* m;
    if (!mine(reg, m) || m->state != "running") return false;
    if (!action(*m)) return false;
    // The next step starts with no time used and its clock set to now.
    m->pos.pc++;
    m->pos.done = 0;
    m->step_t0 = now();
    save_registry(home_, reg);
    // Our own save changed the file; noting its new stat data and taking over the copy spares
    // refresh() a needless reload.
    stat((home_ + "/sim-state.txt").c_str(), &last_);
    reg_view_ = reg;
    view_ = *m;
    return true;
}

// Maps a guest file name to a host path, or returns an empty string after logging why not. The
// folder named "shared" is preferred; otherwise the first one configured is used.
std::string VmProcess::shared_path(const std::string& name) {
    const SharedFolder* sf = nullptr;
    for (const SharedFolder& s : view_.cfg.sharedfolders)
        if (s.name == "shared") sf = &s;
    if (!sf && !view_.cfg.sharedfolders.empty()) sf = &view_.cfg.sharedfolders[0];
    if (!sf) {
        log("Guest Log: no shared folder for '" + name + "'");
        return "";
    }
    // The guest may only reach files below the shared folder.
    if (name.empty() || name[0] == '/') {
        log("Guest Log: refused path '" + name + "'");
        return "";
    }
    // The check goes part by part, so "a/../b" and "a//b" are refused, while a name such as "a..b"
    // passes.
    for (const std::string& part : split(name, '/'))
        if (part == ".." || part.empty()) {
            log("Guest Log: refused path '" + name + "'");
            return "";
        }
    return sf->host_path + "/" + name;
}

// Path of the medium in the first floppy drive that holds a known one; empty when there is none,
// which callers treat as having no floppy.
std::string VmProcess::floppy_path() const {
    for (const Attachment& a : view_.cfg.attachments)
        if (a.type == "fdd" && !a.medium.empty())
            if (const Medium* md = const_cast<Registry&>(reg_view_).find_medium_uuid(a.medium))
                return md->path;
    return "";
}

// Prepares n processes' worth of load. The VM process is one of them, burning its own slices in
// run_step(), so the loop starts at 1: a count of 4 forks three children.
void VmProcess::start_burners(long long n) {
    if (!burn_) {
        void* p = mmap(nullptr, sizeof(BurnControl), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Without shared memory there are no helpers, and burn_ stays null; the step still runs
        // with this process burning alone.
        if (p == MAP_FAILED) return;
        burn_ = new (p) BurnControl();
    }
    // The mapping is kept for the whole run and reused, so quit, left at 1 by an earlier stop,
    // must be cleared before the next children are forked.
    burn_->run = 1;
    burn_->quit = 0;
    burn_->cap = view_.cfg.cpucap;
    pid_t parent = getpid();
    for (long long i = 1; i < n; i++) {
        pid_t c = fork();
        if (c == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that dies after prctl. If it was gone before
            // that, the child already has another parent and leaves here.
            if (getppid() != parent) _exit(0);
            while (!burn_->quit.load()) {
                if (burn_->run.load())
                    burn_slice(burn_->cap.load());
                else
                    sleep_real(kTick);
            }
            _exit(0);
        }
        if (c > 0) burners_.push_back(c);
    }
}

// Each child is waited for, so no zombies pile up when a script loops over cpu steps. SIGKILL ends
// a child at once, even in the middle of a slice.
void VmProcess::stop_burners() {
    if (burn_) burn_->quit = 1;
    for (pid_t c : burners_) {
        kill(c, SIGKILL);
        while (waitpid(c, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    burners_.clear();
    burn_pc_ = -1;
}

// Common end of a run: stops the load, ends the session in the registry and writes the closing log
// lines. With saved set, memory may name a file with the guest's memory, which is moved to become
// the state file. If the session has been taken over, the registry stays untouched and only the
// log lines are written.
void VmProcess::finish(const std::string& state, const char* from, const char* to, bool saved,
                       const std::string& memory) {
    stop_burners();
    HomeLock lock(home_);
    Registry reg = load_registry(home_);
    Machine* m;
    if (mine(reg, m)) {
        if (saved) {
            m->saved_pos = m->pos;
            std::string t = iso_time(now(), true);
            // The time stamp becomes a file name, so its colons are replaced by dashes.
            for (char& c : t)
                if (c == ':') c = '-';
            m->state_file = m->folder() + "/Snapshots/" + t + ".sav";
            make_dirs(dir_name(m->state_file));
            // For a script guest saved_pos carries the whole state, so the file needs no more than
            // this one line. run_qemu() recognises such a file as holding no guest memory.
            if (memory.empty() || rename(memory.c_str(), m->state_file.c_str()) != 0)
                write_file_atomic(m->state_file, "kelvane-vbox-sim-saved-state\n");
        }
        end_session(*m);
        set_state(*m, state);
        save_registry(home_, reg);
    }
    state_line(from, to);
    log("Power off/saved state done, VM process exits");
}

// Does one look at the current step and returns soon, so that the main loop can notice a pause or
// power-off in between. Steps that take time or wait for something return without advancing and
// are called again with the same step; the rest complete in a single advance().
void VmProcess::run_step(const Step& s) {
    const std::string& op = s.op;
    if (op == "sleep" || op == "cpu") {
        // Time used so far is what was gathered in earlier stretches plus the current one, if its
        // clock runs. With done = 2 and a clock started 1.5 seconds ago, el is 3.5, so a "sleep 5"
        // has 1.5 left.
        double el = view_.pos.done + (view_.step_t0 > 0 ? now() - view_.step_t0 : 0);
        if (el >= s.seconds) {
            if (op == "cpu") stop_burners();
            advance([](Machine&) { return true; });
            return;
        }
        if (op == "cpu") {
            // A different position means this cpu step has just begun here, also after a resume
            // from a saved state, and needs its own set of burners.
            if (burn_pc_ != view_.pos.pc) {
                stop_burners();
                start_burners(s.count);
                burn_pc_ = view_.pos.pc;
            }
            if (burn_) {
                // The cap is copied on each slice, so a new limit set while the step runs also
                // reaches the children.
                burn_->run = 1;
                burn_->cap = view_.cfg.cpucap;
            }
            burn_slice(view_.cfg.cpucap);
        } else {
            // The remaining script time is divided by the time scale to get real seconds, and cut
            // to one tick so that state changes are still seen.
            double left = (s.seconds - el) / time_scale();
            sleep_real(left < kTick ? left : kTick);
        }
        return;
    }
    if (op == "log") {
        advance([&](Machine&) {
            log("Guest Log: " + s.args[0]);
            return true;
        });
    } else if (op == "vmlog") {
        advance([&](Machine&) {
            log(s.args[0]);
            return true;
        });
    } else if (op == "write" || op == "append") {
        advance([&](Machine&) {
            std::string p = shared_path(s.args[0]);
            if (!p.empty()) {
                // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link;
                // the failure is logged and the script goes on.
                int fd = open(p.c_str(),
                              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC |
                                  (op == "write" ? O_TRUNC : O_APPEND),
                              0644);
                if (fd >= 0) {
                    ssize_t n = ::write(fd, s.args[1].data(), s.args[1].size());
                    (void)n;
                    close(fd);
                } else {
                    log("Guest Log: cannot write '" + s.args[0] + "'");
                }
            }
            return true;
        });
    } else if (op == "remove") {
        advance([&](Machine&) {
            std::string p = shared_path(s.args[0]);
            if (!p.empty()) unlink(p.c_str());
            return true;
        });
    } else if (op == "floppy-read") {
        std::string path = floppy_path();
        std::string img;
        // The image is used as two mailboxes of 14335 bytes with a flag byte for each. Bytes 0 to
        // 14334 carry data to the guest and byte 28670 is 1 when they are ready; bytes 14335 to
        // 28669 carry data from the guest, with the flag at 28671.
        const size_t kSize = 28672, kRegion = 14335;
        if (path.empty()) {
            advance([&](Machine&) {
                log("Guest Log: floppy: no floppy drive");
                return true;
            });
            return;
        }
        if (!read_file(path, img) || img.size() < kSize || img[28670] != 1) {
            sleep_real(kTick);  // wait for the host's data
            return;
        }
        advance([&](Machine&) {
            std::string text = img.substr(0, kRegion);
            // The text ends at the first zero byte, or fills the whole region if there is none.
            size_t z = text.find('\0');
            if (z != std::string::npos) text.resize(z);
            int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                char zero = 0;
                // Clearing the flag marks the data as taken, so a later floppy-read waits for the
                // next delivery instead of reading the same one again.
                ssize_t n = pwrite(fd, &zero, 1, 28670);
                (void)n;
                close(fd);
            }
            log("Guest Log: floppy: received " + std::to_string(text.size()) + " bytes");
            if (!s.args[0].empty()) {
                std::string p = shared_path(s.args[0]);
                if (!p.empty()) {
                    int out = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                   0644);
                    if (out >= 0) {
                        ssize_t n = ::write(out, text.data(), text.size());
                        (void)n;
                        close(out);
                    }
                }
            }
            return true;
        });
    } else if (op == "floppy-write") {
        advance([&](Machine&) {
            std::string path = floppy_path();
            const size_t kRegion = 14335;
            std::string region(kRegion, '\0');
            // One byte less than the region, so at least one zero follows the text. The whole
            // region is written, which also wipes the rest of a longer earlier message.
            std::string t = s.args[0].substr(0, kRegion - 1);
            region.replace(0, t.size(), t);
            int fd = path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t n = pwrite(fd, region.data(), region.size(), 14335);
                char one = 1;
                // The flag goes last: a reader that waits for it must not find the old data still
                // in place.
                n = pwrite(fd, &one, 1, 28671);
                (void)n;
                close(fd);
            } else {
                log("Guest Log: no floppy to write");
            }
            return true;
        });
    } else if (op == "send" || op == "recv") {
        if (!view_.cfg.cable1 || view_.cfg.nic1 == "none" || view_.cfg.nic1 == "null") {
            sleep_real(kTick);  // no link: the bytes wait
            return;
        }
        advance([&](Machine& m) {
            // The cable is checked again under the lock, since view_ may be older than an
            // unplugging. Returning false leaves the step to wait for the link.
            if (!m.cfg.cable1) return false;
            (op == "send" ? m.tx : m.rx) += s.count;
            return true;
        });
    } else if (op == "label") {
        advance([](Machine&) { return true; });
    } else if (op == "goto") {
        // The whole list is searched, so a label may stand before or after the goto, and the last
        // of several equal labels wins.
        long long target = -1;
        for (size_t i = 0; i < steps_.size(); i++)
            if (steps_[i].op == "label" && steps_[i].args[0] == s.args[0])
                target = static_cast<long long>(i);
        advance([&](Machine& m) {
            if (target < 0) {
                log("Guest Log: script error at line " + std::to_string(s.line) + ": no label '" +
                    s.args[0] + "'");
                m.pos.pc = static_cast<long long>(steps_.size());  // the guest halts
                return false;
            }
            m.pos.pc = target - 1;  // advance() moves on to the label
            return true;
        });
    } else if (op == "oom") {
        advance([&](Machine&) {
            log("Guest Log: Out of memory: Killed process 1 (init) EXIT_OUT_OF_MEMORY");
            return true;
        });
    } else if (op == "crash") {
        stop_burners();
        log("Guest Log: crashing");
        // SIGKILL allows no cleanup: finish() is not run and the registry is not updated by this
        // process, just as when a real VM process dies.
        kill(getpid(), SIGKILL);
    } else if (op == "guru") {
        HomeLock lock(home_);
        Registry reg = load_registry(home_);
        Machine* m;
        if (mine(reg, m) && m->state == "running") {
            // live_pos() supplies the position to store; then the counter moves past the guru
            // step, so a guest that runs again would not meet it a second time. The zero step_t0
            // stops the step clock. The process itself stays alive and keeps following the
            // registry.
            m->pos = live_pos(*m);
            m->pos.pc++;
            m->pos.done = 0;
            m->step_t0 = 0;
            set_state(*m, "gurumeditation");
            save_registry(home_, reg);
            log("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"
                "!!!!!!!!!!!!!!!!!!!!!");
            log("!!");
            log("!!         VCPU0: Guru Meditation -2701 (VERR_PAGE_NOT_PRESENT)");
            log("!!");
            state_line("RUNNING", "GURU_MEDITATION");
        }
    } else if (op == "poweroff") {
        finish("poweroff", "RUNNING", "POWERING_OFF", false);
        exit(0);
    } else if (op == "idle") {
        sleep_real(kTick);
    } else {
        advance([&](Machine& m) {
            log("Guest Log: script error at line " + std::to_string(s.line) + ": " + s.args[0]);
            m.pos.pc = static_cast<long long>(steps_.size()) + 1;  // halt after the error
            return false;
        });
        sleep_real(kTick);
    }
}

// Moves the machine from starting or restoring to running; false when our session is over.
bool VmProcess::go_running() {
    HomeLock lock(home_);
    Registry reg = load_registry(home_);
    Machine* m;
    if (!mine(reg, m)) return false;
    if (m->state != "starting" && m->state != "restoring") {
        // A request such as a power-off may have changed the state during the start. That is no
        // failure: the result is still true and the caller's loop acts on the state it finds.
        log("Power-on overtaken: machine already in state '" + m->state + "'");
    } else {
        bool restored = m->restoring_from_saved;
        if (!m->state_file.empty()) unlink(m->state_file.c_str());
        m->state_file.clear();
        m->restoring_from_saved = false;
        m->step_t0 = now();
        m->powered_on = token_;
        set_state(*m, "running");
        save_registry(home_, reg);
        state_line(restored ? "RESTORING" : "POWERING_ON", "RUNNING");
    }
    return true;
}

// ---- QEMU engine ----

void VmProcess::pump_serial() {
    int fd = open((q_.dir + "/serial.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char b[8192];
    ssize_t n;
    while ((n = pread(fd, b, sizeof b, static_cast<off_t>(serial_off_))) > 0) {
        serial_off_ += static_cast<unsigned long long>(n);
        serial_part_.append(b, static_cast<size_t>(n));
    }
    close(fd);
    size_t nl;
    while ((nl = serial_part_.find('\n')) != std::string::npos) {
        std::string line = serial_part_.substr(0, nl);
        serial_part_.erase(0, nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::string clean;
        for (char c : line)
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') clean += c;
        if (!clean.empty()) log("Guest Log: " + clean);
    }
}

// The guest's real bytes, from QEMU's packet dumps, as the machine's counters.
void VmProcess::update_counters() {
    if (!q_.nat) return;
    long long tx = tx_count_.update(q_.dir + "/tx.pcap"),
              rx = rx_count_.update(q_.dir + "/rx.pcap");
    // Nothing moved and nobody touched the counters, so the lock and a rewrite of the registry are
    // spared.
    if (view_.tx == tx_written_ && view_.rx == rx_written_ && tx - tx_base_ == tx_written_ &&
        rx - rx_base_ == rx_written_)
        return;
    HomeLock lock(home_);
    Registry reg = load_registry(home_);
    Machine* m;
    if (!mine(reg, m)) return;
    // A reset of the statistics set the counters to 0: count on from there.
    if (m->tx != tx_written_) tx_base_ = tx - m->tx;
    // Example: 5000 bytes were written, then a reset stored 0, and the dump now stands at 5600.
    // The values differ, so the base becomes 5600 and the counter 0; at 6000 it shows 400.
    if (m->rx != rx_written_) rx_base_ = rx - m->rx;
    m->tx = tx_written_ = tx - tx_base_;
    m->rx = rx_written_ = rx - rx_base_;
    save_registry(home_, reg);
    stat((home_ + "/sim-state.txt").c_str(), &last_);
    reg_view_ = reg;
    view_ = *m;
}

// Gets rid of QEMU and undoes what was set up for it. With kill_it false it waits for a QEMU
// already told to quit, and kills it after 10 seconds. With qemu_ at -1 only the cleanup is done.
void VmProcess::end_qemu(bool kill_it) {
    if (qemu_ > 0) {
        // The CPU cap or anything else may have left it stopped, and a stopped process could not
        // act on a quit.
        kill(qemu_, SIGCONT);
        if (kill_it) kill(qemu_, SIGKILL);
        double end = launch_clock() + 10;
        while (waitpid(qemu_, nullptr, WNOHANG) == 0) {
            if (launch_clock() > end) kill(qemu_, SIGKILL);
            sleep_real(0.01);
        }
        qemu_ = -1;
    }
    remove_tree(q_.sockets);
    for (const auto& g : granted_) restore_access_list(g.first, g.second);
    granted_.clear();
}

// The 9p security model for the shares: the guest's owners and modes (set-uid bits included)
// kept as metadata, never applied to host files. In extended attributes where every writable
// share's file system takes them, else in files of QEMU's own inside the share.
static std::string share_model(const std::vector<SharedFolder>& shares) {
    for (const SharedFolder& f : shares) {
        if (!f.writable) continue;
        const char* probe = "user.kelvane-vsim-probe";
        if (setxattr(f.host_path.c_str(), probe, "1", 1, 0) != 0) return "mapped-file";
        removexattr(f.host_path.c_str(), probe);
    }
    return "mapped-xattr";
}

// Runs a real disk image. Preparation goes through a chain of steps guarded by failure.empty(), so
// the first problem is the one reported, and all of them meet in one place that undoes the setup
// and stores the error. After that a loop carries registry changes over to QEMU until one side
// ends.
int VmProcess::run_qemu(const std::string& disk, const std::string& format) {
    refresh(true);
    const Machine& m = view_;
    q_.name = m.cfg.name;
    q_.dir = qemu_dir(m);
    q_.sockets = qemu_socket_dir(m);
    q_.memory_mb = m.cfg.memory;
    q_.cpus = m.cfg.cpus;
    std::string floppy = floppy_path();
    q_.floppy = !floppy.empty();
    q_.shares = m.cfg.sharedfolders;
    q_.nat = m.cfg.nic1 == "nat";
    q_.rules = m.cfg.natrules;
    make_dirs(q_.dir);
    // The readers start at offset 0 and must not see the output of an earlier run; the exclusive
    // create further down also relies on these files being gone.
    for (const char* f : {"/serial.txt", "/tx.pcap", "/rx.pcap"}) unlink((q_.dir + f).c_str());
    std::string failure;
    q_.share_model = share_model(q_.shares);
    qemu_user(qemu_user_, failure);
    remove_tree(q_.sockets);  // a folder of an earlier run, owned by QEMU's user
    if (failure.empty()) make_socket_dir(q_.sockets, failure);
    // QEMU follows a qcow2 image's references to other files, which could name any host file
    // and hand it to the guest as its disk.
    std::string external = format == "qcow2" ? qcow2_external_files(disk) : "";
    if (failure.empty() && !external.empty())
        failure = "The disk image '" + disk + "' refers to " + external +
                  ": images that depend on other files are not supported";
    // The job's image is never written: the machine's disk is an overlay on it. A VDI base is
    // converted once, since QEMU cannot save a running guest whose disk chain holds a VDI.
    std::string base = disk, base_format = format;
    q_.disk = q_.dir + "/live.qcow2";
    if (failure.empty() && format == "vdi") {
        base = q_.dir + "/base.qcow2";
        base_format = "qcow2";
        struct stat a, b;
        // The converted copy is reused as long as it is not older than the image. Conversion goes
        // to a temporary name first, so a broken-off run never leaves a half-written base.qcow2
        // that looks finished.
        if (stat(base.c_str(), &b) != 0 || stat(disk.c_str(), &a) != 0 || b.st_mtime < a.st_mtime) {
            log("Converting the disk image for QEMU");
            std::string tmp = base + ".tmp";
            if (run_program({"qemu-img", "convert", "-O", "qcow2", disk, tmp}) != 0 ||
                rename(tmp.c_str(), base.c_str()) != 0)
                failure = "Could not convert the disk image '" + disk + "' (qemu-img failed)";
            // The overlay holds only the blocks that differ from its base, so it makes no sense on
            // top of a newly converted one.
            unlink(q_.disk.c_str());
        }
    }
    // An existing overlay is kept: the guest's changes to its disk survive from one start to the
    // next.
    if (failure.empty() && !file_exists(q_.disk) &&
        run_program({"qemu-img", "create", "-q", "-f", "qcow2", "-F", base_format, "-b", base,
                     q_.disk}) != 0)
        failure = "Could not create the disk overlay '" + q_.disk + "' (qemu-img failed)";
    bool restoring = m.restoring_from_saved;
    std::string incoming;
    if (restoring && !m.state_file.empty()) {
        if (is_qemu_state_file(m.state_file))
            incoming = m.state_file;
        else
            log("The saved state holds no QEMU memory: the guest boots afresh");
    }
    q_.incoming = !incoming.empty();
    // QEMU opens the images and the shares by name as its user; the floppy and the saved state
    // are opened here and handed over.
    int floppy_rw = -1, floppy_ro = -1, state_fd = -1;
    if (failure.empty() && q_.floppy) {
        floppy_rw = open(floppy.c_str(), O_RDWR | O_CLOEXEC);
        floppy_ro = open(floppy.c_str(), O_RDONLY | O_CLOEXEC);
        if (floppy_rw < 0 || floppy_ro < 0)
            failure = "Could not open the floppy image '" + floppy + "' (" + strerror(errno) + ")";
    }
    if (failure.empty() && q_.incoming &&
        (state_fd = open(incoming.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        failure = "Could not open the saved state '" + incoming + "' (" + strerror(errno) + ")";
    if (failure.empty() && qemu_user_.drop) {
        const QemuUser& u = qemu_user_;
        std::vector<std::pair<std::string, int>> needs = {
            {q_.disk, R_OK | W_OK}, {base, R_OK}, {q_.sockets, W_OK | X_OK}};
        for (const char* f : {"/serial.txt", "/tx.pcap", "/rx.pcap"}) {
            // QEMU writes these by name; made here so they can be its user's.
            std::string path = q_.dir + f;
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // A failed change of owner is not handled here; the path goes into needs, and the
                // check below covers it.
                if (fchown(fd, u.uid, u.gid)) {
                }
                close(fd);
            }
            needs.push_back({path, W_OK});
        }
        if (base != disk) chmod(base.c_str(), 0644);  // our conversion of the job's image
        if (chown(q_.disk.c_str(), u.uid, u.gid) != 0 ||
            chown(q_.sockets.c_str(), u.uid, u.gid) != 0)
            failure = "Could not hand QEMU's files to the user '" + u.name + "'";
        for (const SharedFolder& f : q_.shares) {
            if (!failure.empty() || !f.writable) continue;
            std::string old;
            // The old access list is remembered so that end_qemu() can put it back after the run.
            if (grant_directory_access(f.host_path, u.uid, old, failure))
                granted_.push_back({f.host_path, old});
            needs.push_back({f.host_path, W_OK | X_OK});
        }
        std::string bad = failure.empty() ? unreachable_for(u, needs) : "";
        if (!bad.empty())
            failure = "QEMU runs as the user '" + u.name + "', who cannot reach '" + bad + "'";
    }
    if (failure.empty()) {
        std::vector<std::string> argv = qemu_command(q_);
        std::string line = "QEMU:";
        for (const std::string& x : argv) line += " " + x;
        log(line);
        pid_t parent = getpid();
        qemu_ = fork();
        if (qemu_ == 0) {
            // Never root: what the guest does in a share, QEMU does with its own rights.
            if (!become(qemu_user_)) _exit(126);
            // QEMU goes with the VM process, whatever ends it (set after the change of user,
            // which clears it).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            const int from[] = {floppy_rw, floppy_ro, state_fd};
            const int to[] = {kFloppyRwFd, kFloppyRoFd, kIncomingFd};
            int high[3];
            // The sources are first copied to numbers from 20 up, because one of them may sit on a
            // target number and would be overwritten by an earlier dup2. The copies made by dup2
            // carry no close-on-exec flag, so they stay open across execvp.
            for (int i = 0; i < 3; i++) high[i] = from[i] < 0 ? -1 : fcntl(from[i], F_DUPFD, 20);
            for (int i = 0; i < 3; i++)
                if (high[i] >= 0 && dup2(high[i], to[i]) != to[i]) _exit(1);
            // The control sockets are named relative to their folder: its path may be too long
            // for a socket name.
            if (chdir(q_.sockets.c_str()) != 0) _exit(1);
            // What QEMU prints on standard output goes to the same place as its errors.
            dup2(2, 1);
            std::vector<char*> v;
            for (const std::string& x : argv) v.push_back(const_cast<char*>(x.c_str()));
            v.push_back(nullptr);
            execvp(v[0], v.data());
            _exit(127);
        }
        for (int fd : {floppy_rw, floppy_ro, state_fd})
            if (fd >= 0) close(fd);
        floppy_rw = floppy_ro = state_fd = -1;
        if (qemu_ < 0 || !qmp_.connect_to(q_.sockets + "/vm.qmp", 60)) {
            failure = "QEMU did not start (see VBoxHardening.log)";
        } else if (q_.incoming) {
            double end = launch_clock() + 120;
            // While the saved memory is being read the status is "inmigrate". Afterwards the guest
            // must be standing still; it is set going by "cont" further down, once the registry
            // says running.
            std::string st;
            while ((st = qmp_.status()) == "inmigrate" && launch_clock() < end) sleep_real(0.02);
            if (st != "paused" && st != "prelaunch")
                failure = "QEMU could not restore the saved state (" + st + ")";
        }
    }
    // After a launch these are already -1. This closes them when an earlier failure kept QEMU from
    // being started.
    for (int fd : {floppy_rw, floppy_ro, state_fd})
        if (fd >= 0) close(fd);
    if (!failure.empty()) {
        end_qemu(true);
        HomeLock lock(home_);
        Registry reg = load_registry(home_);
        Machine* mm;
        if (mine(reg, mm)) {
            log(failure);
            log("Power up failed (vrc=VERR_GENERAL_FAILURE, rc=NS_ERROR_FAILURE (0X80004005))");
            mm->start_error = failure;
            end_session(*mm);
            set_state(*mm, "poweroff");
            save_registry(home_, reg);
        }
        return 1;
    }
    std::string err;
    bool cable = m.cfg.cable1;
    // Done before the guest runs, so that an unplugged cable is already down when it first looks.
    if (q_.nat && !cable)
        qmp_.call("{\"execute\":\"set_link\",\"arguments\":{\"name\":\"net0\",\"up\":false}}", err);
    // The session ended during the start, so QEMU is killed and the registry left alone.
    if (!go_running()) {
        end_qemu(true);
        return 0;
    }
    qmp_.run("cont", err);
    last_state_ = "running";
    std::string before_saving;
    double next_counters = 0;
    for (;;) {
        int cap = view_.cfg.cpucap;
        // With a cap of 40 the process runs 20 ms and stands still for 30 ms. It is continued
        // before the rest of the round, since a stopped QEMU could not answer the calls below.
        if (last_state_ == "running" && cap < 100) {
            // QEMU has no cap of its own: the process runs for cap percent of every 50 ms.
            sleep_real(0.05 * cap / 100.0);
            kill(qemu_, SIGSTOP);
            sleep_real(0.05 * (100 - cap) / 100.0);
            kill(qemu_, SIGCONT);
        } else {
            sleep_real(0.02);
        }
        pump_serial();
        int status = 0;
        if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
            // The process has been reaped and its number may be reused, so end_qemu() must not
            // signal it.
            qemu_ = -1;
            // Picks up what the guest printed between the last look and its end.
            pump_serial();
            end_qemu(false);
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                // The guest powered the machine off.
                refresh(true);
                if (view_.state == "stopping")
                    finish("poweroff", "POWERING_OFF", "OFF", false);
                else
                    finish("poweroff", "RUNNING", "POWERING_OFF", false);
                return 0;
            }
            log("QEMU ended unexpectedly (" +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                     : "status " + std::to_string(WEXITSTATUS(status))) +
                ")");
            // An unexpected end of QEMU is passed on as a crash of the VM process itself, without
            // finish() and thus without marking the machine as powered off.
            kill(getpid(), SIGKILL);
        }
        if (!refresh(false) || !is_dir(view_.folder())) {
            end_qemu(true);
            return 0;
        }
        const std::string s = view_.state;
        if (s != last_state_) {
            // A guest may be saved while running or paused, and a failed save must bring back the
            // right one of the two.
            if (s == "saving") before_saving = last_state_;
            if (last_state_ == "running" && s == "paused") {
                qmp_.run("stop", err);
                paused_lines();
            }
            if (last_state_ == "paused" && s == "running") {
                qmp_.run("cont", err);
                resumed_lines();
            }
            last_state_ = s;
        }
        if (q_.nat && view_.cfg.cable1 != cable) {
            cable = view_.cfg.cable1;
            // Reached only when the setting differs from the last one sent, so plugging and
            // unplugging each cause one command.
            qmp_.call(
                std::string("{\"execute\":\"set_link\",\"arguments\":{\"name\":\"net0\",\"up\":") +
                    (cable ? "true" : "false") + "}}",
                err);
        }
        if (launch_clock() >= next_counters) {
            update_counters();
            next_counters = launch_clock() + 0.25;
        }
        // While hold_saving is set the loop just goes round with the machine in "saving".
        if (s == "saving" && !view_.hold_saving) {
            state_line("RUNNING", "SAVING");
            std::string mem = q_.dir + "/saving.state";
            bool saved = save_memory(qmp_, mem, err);
            if (!saved) {
                // The machine goes on as it was, and savestate reports the failure: a saved
                // state without the guest's memory would quietly boot it afresh.
                log("Saving the guest's memory failed: " + err);
                unlink(mem.c_str());
                std::string e2;
                if (before_saving == "running") qmp_.run("cont", e2);
                HomeLock lock(home_);
                Registry reg = load_registry(home_);
                Machine* mm;
                // The session is no longer ours; the next refresh() finds that out and ends the
                // loop.
                if (!mine(reg, mm)) continue;
                mm->save_error = err.empty() ? "QEMU could not save the guest" : err;
                mm->hold_saving = false;
                set_state(*mm, before_saving.empty() ? "running" : before_saving);
                save_registry(home_, reg);
                stat((home_ + "/sim-state.txt").c_str(), &last_);
                reg_view_ = reg;
                view_ = *mm;
                // Taking over the restored state here keeps the next round from treating it as a
                // change and writing pause or resume lines as well.
                last_state_ = view_.state;
                state_line("SAVING", last_state_ == "paused" ? "SUSPENDED" : "RUNNING");
                continue;
            }
            qmp_.run("quit", err);
            // Waits until QEMU is gone before finish() moves the memory file into the machine's
            // folder.
            end_qemu(false);
            finish("saved", "SAVING", "TERMINATED", true, mem);
            return 0;
        }
        if (s == "stopping") {
            qmp_.run("quit", err);
            end_qemu(false);
            finish("poweroff", "POWERING_OFF", "OFF", false);
            return 0;
        }
    }
}

// Sets up the log and the machine under one lock, then picks the engine. The block's end releases
// the lock, which matters because go_running(), run_qemu() and finish() each take it again.
int VmProcess::run() {
    t0_ = now();
    std::string failure, disk, qemu_format;
    bool hold = false;
    {
        HomeLock lock(home_);
        Registry reg = load_registry(home_);
        Machine* m;
        if (!mine(reg, m)) return 1;
        make_dirs(m->log_dir());
        log_path_ = m->log_dir() + "/VBox.log";
        // Older logs are kept as VBox.log.1 to .3, as VirtualBox does.
        for (int i = 3; i >= 1; i--) {
            std::string from = log_path_ + (i == 1 ? "" : "." + std::to_string(i - 1));
            rename(from.c_str(), (log_path_ + "." + std::to_string(i)).c_str());
        }
        struct utsname u;
        uname(&u);
        std::string v = kVersion;
        size_t r = v.find('r');
        // Puts a space before the revision: "1.2r3" is shown as "1.2 r3".
        std::string ver = r == std::string::npos ? v : v.substr(0, r) + " r" + v.substr(r + 1);
        log("VirtualBox VM " + ver + " linux.amd64 release log");
        log("Log opened " + iso_time(now(), true));
        log("Build Type: release");
        log("OS Product: Linux");
        log(std::string("OS Release: ") + u.release);
        log("Executable: /usr/lib/virtualbox/VBoxHeadless");
        if (!m->no_pid_line) log("Process ID: " + std::to_string(getpid()));
        log("Package type: LINUX_64BITS_GENERIC");
        log("VM name: " + m->cfg.name);
        log("VM UUID: " + m->uuid);
        m->pid = getpid();
        // The start time is stored with the pid, since the number alone could later belong to
        // another process.
        m->pid_start = process_start_time(getpid());
        // A failure text set on the machine makes this power-on fail: it is logged, stored as the
        // start error and the session ended, before any disk is looked at.
        failure = m->start_failure;
        if (!failure.empty()) {
            state_line("CREATED", "POWERING_ON");
            log(failure);
            log("Power up failed (vrc=VERR_GENERAL_FAILURE, rc=NS_ERROR_FAILURE (0X80004005))");
            m->start_error = failure;
            end_session(*m);
            set_state(*m, "poweroff");
            save_registry(home_, reg);
            return 1;
        }
        for (const Attachment& a : m->cfg.attachments)
            if (a.type == "hdd" && !a.medium.empty() && disk.empty())
                if (const Medium* md = reg.base_of(a.medium)) disk = md->path;
        std::string text;
        bool is_script = false;
        // An empty format means the disk is not a known image, and its content is then tried as a
        // guest script.
        qemu_format = disk.empty() ? "" : disk_format(disk);
        if (!qemu_format.empty()) {
            log("Guest: " + qemu_format + " disk image, run by QEMU");
        } else {
            if (!disk.empty() && read_file(disk, text)) steps_ = parse_script(text, is_script);
            if (!is_script) log("Guest has no script on its first hard disk: it idles");
        }
        // A restored guest takes up the script at the saved step, including the time already used
        // in it; a fresh one starts from the beginning.
        if (m->restoring_from_saved) {
            m->pos = m->saved_pos;
            state_line("CREATED", "RESTORING");
            hold = m->hold_restoring;
        } else {
            m->pos = GuestPos();
            state_line("CREATED", "POWERING_ON");
            hold = m->hold_starting;
        }
        // The step clock stands still until go_running() starts it, so time spent starting does
        // not count for the guest.
        m->step_t0 = 0;
        m->tx = m->rx = 0;
        save_registry(home_, reg);
    }
    if (hold) log("Held by a fault rule; the machine stays in this state");
    // A held machine goes to the loop below even with a disk image: it stays in its state there
    // but still reacts to a power-off or a removed folder.
    if (!hold && !qemu_format.empty()) return run_qemu(disk, qemu_format);
    if (!hold) {
        sleep_real(0.002);
        if (!go_running()) return 0;
    }
    // Empty, so the first state seen is not taken for a pause or a resume.
    last_state_ = "";
    for (;;) {
        // A removed home or machine folder ends the process, so VM processes never outlive a test's
        // temporary directories.
        if (!refresh(false) || !is_dir(view_.folder())) {
            stop_burners();
            return 0;
        }
        const std::string& s = view_.state;
        if (s != last_state_) {
            if (last_state_ == "running" && s == "paused") paused_lines();
            if (last_state_ == "paused" && s == "running") resumed_lines();
            last_state_ = s;
        }
        // The burners follow the machine's state: in any other state than running they sleep until
        // it runs again.
        if (burn_) burn_->run = s == "running" ? 1 : 0;
        if (s == "running") {
            if (view_.pos.pc >= static_cast<long long>(steps_.size())) {
                // Standing exactly behind the last step of a real script means it is done. An
                // empty list, as with a disk without a script, also has position 0 equal to its
                // size, but there the guest idles instead of powering off.
                if (view_.pos.pc == static_cast<long long>(steps_.size()) && !steps_.empty()) {
                    // The script ran to its end: the guest shuts down.
                    log("Guest Log: script finished, powering off");
                    finish("poweroff", "RUNNING", "POWERING_OFF", false);
                    return 0;
                }
                sleep_real(kTick);
                continue;
            }
            run_step(steps_[static_cast<size_t>(view_.pos.pc)]);
            continue;
        }
        if (s == "saving" && !view_.hold_saving) {
            state_line("RUNNING", "SAVING");
            finish("saved", "SAVING", "TERMINATED", true);
            return 0;
        }
        if (s == "stopping") {
            finish("poweroff", "POWERING_OFF", "OFF", false);
            return 0;
        }
        sleep_real(kTick);
    }
}

}  // namespace

// Appends text to the VM log with the time since t0 in front. The last stamp is kept per process:
// if the clock gives 5 after a stamp of 7, 8 is used.
void vm_log_line(const std::string& log_path, double t0, const std::string& text) {
    static long long last_us = -1;
    long long us = static_cast<long long>((now() - t0) * 1e6);
    // Guest lines are told apart by their stamps, so stamps never repeat.
    if (us <= last_us) us = last_us + 1;
    last_us = us;
    char stamp[40];
    // Hours are not wrapped at 24. For example 3661000042 microseconds print as 01:01:01.000042.
    snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%06lld ", us / 3600000000LL,
             (us / 60000000LL) % 60, (us / 1000000LL) % 60, us % 1000000LL);
    std::string out;
    // A text of several lines gets the stamp in front of each, so that no line in the log stands
    // without one.
    for (const std::string& l : split(text, '\n')) out += stamp + l + "\n";
    append_file(log_path, out);
}

int vm_process_main(const std::string& home, const std::string& uuid, const std::string& token) {
    // Writing to a socket whose other end has closed, such as QEMU's after it died, then returns
    // an error instead of ending this process.
    signal(SIGPIPE, SIG_IGN);
    VmProcess p(home, uuid, token);
    return p.run();
}

}  // namespace vsim
