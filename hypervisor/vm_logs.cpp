// VirtualBox's logs: copies and tails, dumps into the job's log, the guest's
// own log lines, the failure signatures, and the floppy channel accessors.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/floppy_io.h"
#include "foundation/process.h"
#include "foundation/read_file.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vbox_base.h"
#include "hypervisor/vboxmanage.h"

namespace {

// A tail that may have cut its first line starts at the next whole one.
void cut_to_whole_line(std::string& log, unsigned int buffer_size) {
    if (static_cast<long long>(log.size()) >= static_cast<long long>(buffer_size) - 115) {
        size_t eol = log.find('\n');
        if (eol != std::string::npos) log.erase(0, eol + 1);
    }
}

// Reads path into log; with tail_only only its last buffer_size bytes, starting
// at a whole line when the tail may have cut one.
void read_log_copy(const std::string& path, std::string& log, bool tail_only,
                   unsigned int buffer_size) {
    read_file_string(path.c_str(), log, tail_only ? buffer_size : 0, tail_only);
    if (tail_only) cut_to_whole_line(log, buffer_size);
}

// Refreshes the copy in the slot directory from the live log, then reads the copy.
void read_copied_log(const std::string& source, const std::string& copy, std::string& log,
                     bool tail_only, unsigned int buffer_size) {
    if (file_exists(source.c_str())) copy_file(source.c_str(), copy.c_str());
    if (file_exists(copy.c_str())) read_log_copy(copy, log, tail_only, buffer_size);
}

// The longest tail a pass reads (the guest lines); shorter tails are cut from it.
constexpr unsigned int LONGEST_TAIL = GUEST_LOG_TAIL;
static_assert(VM_LOG_TAIL <= LONGEST_TAIL, "poll's tail is cut from the guest lines' tail");
// Bytes kept from the start and the end of what was copied.
constexpr size_t CHECK_BYTES = 512;
// A log seen less than this long after its last change may have changed again
// within the same tick of the file clock, keeping its modification time.
constexpr int64_t MTIME_TRUST_NS = 1000000000;

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

VBOX_FILE_ID file_id(const struct stat& st) {
    VBOX_FILE_ID id;
    id.dev = static_cast<uint64_t>(st.st_dev);
    id.ino = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<int64_t>(st.st_size);
    id.mtime_ns = mtime_ns(st);
    return id;
}

int64_t wall_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool read_at(int fd, int64_t offset, size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, &out[got], n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Whether the bytes copied so far are still where they were, so the log only grew.
bool still_holds_copied(int fd, const VBOX_LOG_COPY& c) {
    std::string head, end;
    return read_at(fd, 0, c.head.size(), head) && head == c.head &&
           read_at(fd, c.copied - static_cast<int64_t>(c.end.size()), c.end.size(), end) &&
           end == c.end;
}

// What the VM process writes on every change of the VM's state, e.g. "Changing the VM state
// from 'RUNNING' to 'SUSPENDING'".
const char* const STATE_CHANGE_TEXT = "Changing the VM state from ";

// Whether bytes appended after before (the end of what was already copied) start or hold a
// state change line.
bool shows_state_change(const std::string& before, const char* bytes, size_t n) {
    size_t keep = strlen(STATE_CHANGE_TEXT) - 1;
    std::string text = before.substr(before.size() > keep ? before.size() - keep : 0);
    text.append(bytes, n);
    return text.find(STATE_CHANGE_TEXT) != std::string::npos;
}

// Replaces the copy with the whole log, as a read always did before it kept track.
void copy_whole_log(const std::string& source, const std::string& copy, const struct stat& ss,
                    int64_t seen, VBOX_LOG_COPY& c) {
    c.valid = false;
    // Another log, or one rewritten: what it says of the VM's state is not known.
    c.state_change_seen = true;
    c.tail_valid = false;  // the copy may keep its size and time through a rewrite
    // A failed copy is ignored: the copy, whatever it holds, is read as it is.
    if (copy_file(source.c_str(), copy.c_str())) return;
    struct stat cs;
    int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool ok = fstat(fd, &cs) == 0;
    int64_t n = ok ? static_cast<int64_t>(cs.st_size) : 0;
    size_t k = static_cast<size_t>(std::min<int64_t>(n, CHECK_BYTES));
    ok = ok && read_at(fd, 0, k, c.head) && read_at(fd, n - static_cast<int64_t>(k), k, c.end);
    close(fd);
    if (!ok) return;
    c.source = source;
    c.source_id = file_id(ss);
    c.source_seen_ns = seen;
    c.copied = n;
    c.copy_id = file_id(cs);
    c.valid = true;
}

// Brings the copy up to date with the log: only the bytes new since the last
// read are appended, and a log that did not change costs two stat calls. A log
// that is not the one copied (rotated, replaced, truncated, rewritten) is
// copied whole again.
void update_log_copy(const std::string& source, const std::string& copy, VBOX_LOG_COPY& c) {
    struct stat ss, cs;
    int64_t seen = wall_ns();
    if (stat(source.c_str(), &ss) != 0) return;  // no log: the copy stays as it is
    bool same_log = c.valid && c.source == source && S_ISREG(ss.st_mode) &&
                    static_cast<uint64_t>(ss.st_dev) == c.source_id.dev &&
                    static_cast<uint64_t>(ss.st_ino) == c.source_id.ino &&
                    static_cast<int64_t>(ss.st_size) >= c.copied && stat(copy.c_str(), &cs) == 0 &&
                    file_id(cs) == c.copy_id;
    if (!same_log) {
        copy_whole_log(source, copy, ss, seen, c);
        return;
    }
    bool same_size = static_cast<int64_t>(ss.st_size) == c.copied;
    // Unchanged for certain only when we last looked well after its last change.
    if (same_size && mtime_ns(ss) == c.source_id.mtime_ns &&
        c.source_seen_ns - c.source_id.mtime_ns > MTIME_TRUST_NS) {
        return;
    }

    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    if (!still_holds_copied(in, c)) {
        close(in);
        copy_whole_log(source, copy, ss, seen, c);
        return;
    }
    if (!same_size) {
        int out = open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0) {
            close(in);
            return;
        }
        c.tail_valid = false;
        char buf[65536];
        for (;;) {
            ssize_t n = pread(in, buf, sizeof(buf), static_cast<off_t>(c.copied));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ssize_t done = 0;
            while (done < n) {
                ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                done += w;
            }
            if (done < n) {
                // The copy now ends part way: the next read copies the whole log.
                c.valid = false;
                break;
            }
            if (shows_state_change(c.end, buf, static_cast<size_t>(n))) c.state_change_seen = true;
            c.copied += n;
            c.end.append(buf, static_cast<size_t>(n));
            if (c.end.size() > CHECK_BYTES) c.end.erase(0, c.end.size() - CHECK_BYTES);
        }
        if (fstat(out, &cs) == 0) c.copy_id = file_id(cs);
        close(out);
    }
    struct stat now;
    // The log may have grown while we read it; its time is kept only for the size copied.
    if (fstat(in, &now) == 0 && static_cast<int64_t>(now.st_size) == c.copied) ss = now;
    close(in);
    c.source_id = file_id(ss);
    c.source_seen_ns = seen;
}

// Reads the copy's last buffer_size bytes as read_file_string does, cut from
// one read of its longest tail while the copy stays as it was.
void read_copy_tail(const std::string& copy, VBOX_LOG_COPY& c, std::string& log,
                    unsigned int buffer_size) {
    struct stat cs;
    if (stat(copy.c_str(), &cs) != 0) return;
    VBOX_FILE_ID id = file_id(cs);
    unsigned int n = std::max(buffer_size, LONGEST_TAIL);
    if (!c.tail_valid || !(c.tail_id == id) || c.tail_len < n) {
        read_file_string(copy.c_str(), c.tail, n, true);
        c.tail_id = id;
        c.tail_len = n;
        c.tail_valid = true;
    }
    if (static_cast<int64_t>(c.tail.size()) == std::min<int64_t>(n, id.size)) {
        log = c.tail.substr(c.tail.size() - std::min<size_t>(buffer_size, c.tail.size()));
    } else {
        // The text stopped short of the bytes read (a zero byte): read this tail itself.
        read_file_string(copy.c_str(), log, buffer_size, true);
    }
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (text.find(n) != std::string::npos) return true;
    }
    return false;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether text names a status code that starts with prefix and whose whole name satisfies
// pred: VirtualBox's names of one kind of failure differ between releases and hosts.
bool names_code(const std::string& text, const char* prefix, bool (*pred)(const std::string&)) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        if (at > 0 && is_name_char(text[at - 1])) continue;
        size_t end = at;
        while (end < text.size() && is_name_char(text[end])) end++;
        if (pred(text.substr(at, end - at))) return true;
    }
    return false;
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = std::char_traits<char>::length(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool later_than(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

int vboxmanage::VBOX_VM::get_system_log(std::string& log, bool tail_only,
                                        unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    read_copied_log(virtualbox_home_directory + "/VBoxSVC.log", slot + "/VBoxSVC.log", log,
                    tail_only, buffer_size);
    return 0;
}

// The one reader of the VM log (poll, the loop, the start checks): the copy is
// brought up to date with the new bytes only, and the tail is read once however
// many callers ask for it while the copy stays unchanged.
int vboxmanage::VBOX_VM::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    std::string copy = slot + "/VBox.log";
    update_log_copy(slot + "/" + vm_master_name + "/Logs/VBox.log", copy, vm_log_copy);
    if (!file_exists(copy.c_str())) return 0;
    if (!tail_only || buffer_size == 0) {
        read_log_copy(copy, log, tail_only, buffer_size);
        return 0;
    }
    read_copy_tail(copy, vm_log_copy, log, buffer_size);
    cut_to_whole_line(log, buffer_size);
    return 0;
}

int vboxmanage::VBOX_VM::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/vbox_trace.txt";
    if (!file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log_copy(path, log, tail_only, buffer_size);
    return 0;
}

// Characters of each log's end shown in a dump.
constexpr unsigned int DUMP_LOG_TAIL = 8192;

void vboxmanage::VBOX_VM::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_log_text, trace_log;
    int32_t exit_code = 0;
    get_system_log(system_log, true, DUMP_LOG_TAIL);
    get_vm_log(vm_log_text, true, DUMP_LOG_TAIL);
    get_trace_log(trace_log, true, DUMP_LOG_TAIL);
    get_vm_exit_code(exit_code);

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
                "Log:\n\n%s",
                system_log.c_str(), vm_log_text.c_str(), trace_log.c_str());
    }
    if (exit_code) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", exit_code,
                static_cast<unsigned int>(exit_code));
    }
    fflush(stderr);
}

namespace {

// What tells one VM process's log from the next: its "Log opened" line (the process's start
// time), else its "Process ID:" line; empty when the head shows neither.
std::string log_identity(const std::string& head) {
    for (const char* key : {"Log opened ", "Process ID: "}) {
        size_t p = head.find(key);
        if (p == std::string::npos) continue;
        size_t end = head.find('\n', p);
        if (end == std::string::npos) continue;  // cut off: not the whole line
        std::string id = head.substr(p, end - p);
        if (!id.empty() && id.back() == '\r') id.pop_back();
        return id;
    }
    return "";
}

// The first bytes of a file, for its identity.
std::string file_head(const std::string& path) {
    std::string head;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return head;
    char buf[2048];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof(buf), 0)) < 0 && errno == EINTR) {
    }
    if (n > 0) head.assign(buf, static_cast<size_t>(n));
    close(fd);
    return head;
}

}  // namespace

void VBOX_BASE::dump_guest_log_entries() {
    std::string log;
    get_vm_log(log, true, GUEST_LOG_TAIL);

    std::string slot;
    get_slot_directory(slot);
    const std::string mark_path = slot + "/" + GUEST_LOG_MARK_FILENAME;
    const std::string logs = slot + "/" + vm_master_name + "/Logs/VBox.log";
    if (!guest_log_mark_read) {
        // What an earlier run of this job relayed already.
        guest_log_mark_read = true;
        std::string mark;
        VBOX_TIMESTAMP ts;
        if (read_file_string(mark_path.c_str(), mark) == 0) {
            size_t nl = mark.find('\n');
            if (nl != std::string::npos && sscanf(mark.c_str() + nl + 1, "%d:%d:%d.%d", &ts.hours,
                                                  &ts.minutes, &ts.seconds, &ts.fraction) == 4) {
                vm_log_identity = mark.substr(0, nl);
                vm_log_timestamp = ts;
            }
        }
    }
    // The copy's head as kept is cheap, but may have been taken before the line was written.
    std::string identity = vm_log_copy.valid ? log_identity(vm_log_copy.head) : "";
    if (identity.empty()) identity = log_identity(file_head(slot + "/VBox.log"));
    VBOX_TIMESTAMP relayed = vm_log_timestamp;
    const VBOX_TIMESTAMP before = relayed;
    std::string earlier;
    if (!identity.empty() && identity != vm_log_identity) {
        // A new VM process: its lines are all new. Those the last one wrote after the last
        // pass are in the log it left behind, if that is the one the stamp belongs to.
        if (!vm_log_identity.empty() && log_identity(file_head(logs + ".1")) == vm_log_identity) {
            read_file_string((logs + ".1").c_str(), earlier, GUEST_LOG_TAIL, true);
            cut_to_whole_line(earlier, GUEST_LOG_TAIL);
        }
        vm_log_identity = identity;
        vm_log_timestamp = VBOX_TIMESTAMP{0, 0, 0, 0};
    }
    relay_guest_lines(earlier, relayed);
    relay_guest_lines(log, vm_log_timestamp);
    if (!vm_log_identity.empty() &&
        (vm_log_timestamp.hours != before.hours || vm_log_timestamp.minutes != before.minutes ||
         vm_log_timestamp.seconds != before.seconds ||
         vm_log_timestamp.fraction != before.fraction)) {
        char stamp[64];
        snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06d\n", vm_log_timestamp.hours,
                 vm_log_timestamp.minutes, vm_log_timestamp.seconds, vm_log_timestamp.fraction);
        // Best effort: without it a restart may show some lines twice, never lose one.
        write_file_atomic(mark_path.c_str(), vm_log_identity + "\n" + stamp);
    }
}

void VBOX_BASE::relay_guest_lines(const std::string& log, VBOX_TIMESTAMP& last) {
    size_t start = 0;
    size_t eol;
    while ((eol = log.find('\n', start)) != std::string::npos) {
        std::string line = log.substr(start, eol - start);
        start = eol + 1;
        // A log written with CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();

        size_t pos = line.find("Guest Log:");
        if (pos == std::string::npos) continue;
        VBOX_TIMESTAMP ts;
        // A line without a readable stamp cannot be ordered; it is skipped.
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &ts.hours, &ts.minutes, &ts.seconds,
                   &ts.fraction) != 4) {
            continue;
        }
        if (!later_than(ts, last)) continue;
        last = ts;
        log_msg("%s", line.c_str() + pos);
    }
}

bool VBOX_BASE::log_shows_vm_extensions_disabled() {
    if (contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                              "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                              "VT-x is disabled in the BIOS", "AMD-V is disabled in the BIOS"})) {
        return true;
    }
    // Each release names the ways the firmware can switch VT-x off differently
    // (VERR_VMX_MSR_ALL_VMX_DISABLED, VERR_VMX_MSR_VMX_DISABLED, ...).
    return names_code(vm_log, "VERR_VMX_MSR_", [](const std::string& name) {
        return name.find("DISABLED") != std::string::npos;
    });
}

bool VBOX_BASE::log_shows_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_BASE::log_shows_vm_extensions_unsupported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_BASE::log_shows_power_up_failure() {
    // E_FAIL is the Windows name of the code; Linux and macOS hosts print NS_ERROR_FAILURE.
    return contains_any(vm_log,
                        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
                         "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))"});
}

bool VBOX_BASE::log_shows_host_out_of_memory() {
    // The host's allocators each have their own name for running out (VERR_NO_MEMORY,
    // VERR_NO_LOW_MEMORY, VERR_NO_PHYS_MEMORY, VERR_EM_NO_MEMORY, ...).
    return names_code(vm_log, "VERR_", [](const std::string& name) {
        return ends_with(name, "_MEMORY") && name.find("_NO_") != std::string::npos;
    });
}

bool VBOX_BASE::log_shows_guest_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

bool VBOX_BASE::start_shows_driver_not_installed(int r) {
    const std::initializer_list<const char*> texts = {"VERR_VM_DRIVER_NOT_INSTALLED",
                                                      "Kernel driver not installed (rc=-1908)"};
    if (contains_any(vm_log, texts)) return true;
    if (r != 0 && failed_command.code == r && contains_any(failed_command.output, texts)) {
        return true;
    }
    // The VM process dies before it opens its log; what it said is in the hardening log.
    std::string slot, hardening;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_master_name + "/Logs/VBoxHardening.log";
    if (!file_exists(path.c_str())) return false;
    read_log_copy(path, hardening, true, VM_LOG_TAIL);
    return contains_any(hardening, texts);
}

int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    data = floppy->receive();
    return 0;
}

int VBOX_BASE::write_floppy(const std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->send(data);
    return 0;
}

void VBOX_BASE::refresh_vm_log() {
    get_vm_log(vm_log, true, VM_LOG_TAIL);
}

void VBOX_BASE::follow_vm_log() {
    if (online) refresh_vm_log();
    dump_guest_log_entries();
}

bool vboxmanage::VBOX_VM::state_may_have_changed() {
    std::string tail;
    get_vm_log(tail, true, VM_LOG_TAIL);
    bool seen = vm_log_copy.state_change_seen;
    vm_log_copy.state_change_seen = false;
    // Without its process id the VM cannot be watched. A VM process that ended is gone even
    // while its parent has not waited for it yet.
    return seen || vm_pid <= 0 || !process_running(vm_pid);
}
