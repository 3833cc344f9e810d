// Clock, text, file and process helpers of the simulator (standard library and POSIX only).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "sim.h"

namespace vsim {

namespace {

// Provides the scaled clock, the text and path conversions, the file access and the process checks
// that the VM process is built from. The clock reads its scale from the environment on each call
// and maps real time onto simulated time, so durations must be marked as real or simulated when
// they go to sleep_real or sleep_for. File helpers report failure through their return value
// instead of throwing, and replacement goes through a temporary file. HomeLock guards work on the
// home directory between processes; process_start_time and process_alive tell a recorded process
// from a later one with the same pid.
double env_double(const char* name, double fallback, bool positive) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double d = strtod(v, &end);
    // The whole value must be one finite number: "2x" stops at the x, and strtod would also accept
    // "inf" and "nan", so all of these give the fallback.
    if (end == v || *end != '\0' || !std::isfinite(d)) return fallback;
    if (positive && d <= 0) return fallback;
    return d;
}

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

double time_scale() {
    return env_double("KELVANE_TIME_SCALE", 1.0, true);
}

// Stretches real time around a fixed origin, so separate processes with the same environment agree
// on the simulated time. With scale 60, a real moment 2 s after the origin reads as origin + 120.
double now() {
    double s = time_scale();
    double r = real_now();
    // At scale 1 the origin cancels out, so it is not read at all.
    if (s == 1.0) return r;
    double o = env_double("KELVANE_TIME_ORIGIN", 1767225600.0, false);
    return o + (r - o) * s;
}

// Takes real seconds, whatever the time scale is. Zero and negative values return at once, so
// callers may pass a computed remainder unchecked.
void sleep_real(double x) {
    if (x <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(x);
    ts.tv_nsec = static_cast<long>((x - ts.tv_sec) * 1e9);
    // nanosleep writes the unslept time back into ts, so a signal does not restart the full wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Takes simulated seconds: 30 at scale 60 sleeps for 0.5 real seconds. The division relies on
// time_scale() being above zero, which env_double ensures.
void sleep_for(double x) {
    sleep_real(x / time_scale());
}

// The result holds no raw newline, tab or carriage return. Escaping the backslash itself is what
// lets unescape_field tell an escaped newline from a literal backslash followed by n.
std::string escape_field(const std::string& s) {
    std::string r;
    for (char c : s) {
        switch (c) {
            case '\\':
                r += "\\\\";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\t':
                r += "\\t";
                break;
            case '\r':
                r += "\\r";
                break;
            default:
                r += c;
        }
    }
    return r;
}

// Inverse of escape_field. An unknown escape yields its second character, which also covers the
// doubled backslash, and a lone backslash at the end is kept.
std::string unescape_field(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            r += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,,b" gives "a", "", "b", and an empty
// string gives one empty part. Callers may therefore use element 0 without a check.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Returns the text with its surrounding quotes. Bytes from 0x80 up pass through unchanged, so the
// output is valid UTF-8 only if the input was.
std::string json_string(const std::string& s) {
    std::string r = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // into the control character branch.
    for (unsigned char c : s) {
        if (c == '"')
            r += "\\\"";
        else if (c == '\\')
            r += "\\\\";
        else if (c == '\n')
            r += "\\n";
        else if (c == '\r')
            r += "\\r";
        else if (c == '\t')
            r += "\\t";
        else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            r += b;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r + "\"";
}

namespace {

std::string format_uuid(const unsigned char b[16]) {
    char out[40];
    snprintf(out, sizeof out,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return out;
}

}  // namespace

std::string new_uuid() {
    unsigned char b[16];
    bool ok = false;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ok = read(fd, b, sizeof b) == static_cast<ssize_t>(sizeof b);
        close(fd);
    }
    // A missing device or a short read falls back to a generator seeded from random_device, the
    // clock in microseconds and the pid.
    if (!ok) {
        std::random_device rd;
        std::mt19937_64 g(rd() ^ static_cast<unsigned long long>(real_now() * 1e6) ^ getpid());
        for (auto& c : b) c = static_cast<unsigned char>(g());
    }
    // These two masks set the version 4 and variant bits of a random UUID; the other 122 bits stay
    // as drawn.
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return format_uuid(b);
}

// The same text gives the same UUID in every run, so it can serve as a stable identity without
// being stored. Changing a constant or the byte order changes all derived UUIDs.
std::string hashed_uuid(const std::string& text) {
    // Two FNV-1a passes with different seeds give 128 bits.
    unsigned char b[16];
    uint64_t h1 = 1469598103934665603ULL, h2 = 7809847782465536322ULL;
    for (unsigned char c : text) {
        h1 = (h1 ^ c) * 1099511628211ULL;
        h2 = (h2 ^ c) * 1099511628211ULL + 0x9e3779b97f4a7c15ULL;
    }
    for (int i = 0; i < 8; i++) {
        b[i] = static_cast<unsigned char>(h1 >> (8 * i));
        b[8 + i] = static_cast<unsigned char>(h2 >> (8 * i));
    }
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return format_uuid(b);
}

// Reads until end of file instead of trusting a size, which /proc files need since they report
// none. On a read error out may hold the part read so far, so callers must look at the result
// first.
bool read_file(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Readers of path see either the old or the new content, since rename swaps the file in one step.
// The temporary file lies in the same directory because rename cannot cross file systems, and its
// pid suffix keeps two processes apart.
bool write_file_atomic(const std::string& path, const std::string& data) {
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fflush and fclose come first in each expression so that they run even after an earlier
    // failure; a full disk may show up only here.
    ok = (fflush(f) == 0) && ok;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool append_file(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // One write keeps a record whole when several processes append at once.
    ssize_t n = write(fd, data.data(), data.size());
    close(fd);
    return n == static_cast<ssize_t>(data.size());
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates missing parents first, by recursion. The recursion ends at an existing directory or
// where dir_name returns its own argument, as for "/" and ".".
bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_dir(path)) return true;
    std::string parent = dir_name(path);
    if (parent != path && !parent.empty() && !is_dir(parent)) make_dirs(parent);
    // mkdir also fails when another process made the directory in the meantime, which counts as
    // success here.
    return mkdir(path.c_str(), 0755) == 0 || is_dir(path);
}

void remove_tree(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link is unlinked itself and the tree it points to
    // stays untouched.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        DIR* d = opendir(path.c_str());
        if (d) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Works on the text alone: the path need not exist and links are not resolved. "/a/./b/../c" gives
// "/a/c", and a ".." at the root is dropped.
std::string absolute_path(const std::string& path) {
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
    }
    // Fold "." and ".." lexically, as the tool shows paths.
    std::vector<std::string> parts;
    for (const std::string& c : split(p, '/')) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(c);
    }
    std::string r;
    for (const std::string& c : parts) r += "/" + c;
    return r.empty() ? "/" : r;
}

// A trailing slash counts as a separator: "a/b/" gives "a/b", while base_name of the same path is
// empty. "/x" gives "/" and a bare name gives ".".
std::string dir_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

std::string base_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string sanitize_name(const std::string& name) {
    // The real tool keeps letters, digits, blanks, "()-._" and non-ASCII bytes.
    std::string r;
    for (unsigned char c : name) {
        bool keep = isalnum(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' ||
                    c == '_' || c >= 0x80;
        r += keep ? static_cast<char>(c) : '_';
    }
    // These names would mean a directory or nothing at all, so they become underscores: "" and "."
    // give "_", ".." gives "__".
    if (r.empty() || r == "." || r == "..") r = std::string(r.size() ? r.size() : 1, '_');
    return r;
}

bool starts_with(const std::string& s, const std::string& p) {
    return s.compare(0, p.size(), p) == 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Formats t as UTC with nine decimals, of which the first three carry the milliseconds: 0.25 gives
// "1970-01-01T00:00:00.250000000", plus a "Z" if zulu is set.
std::string iso_time(double t, bool zulu) {
    time_t secs = static_cast<time_t>(t);
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    char buf[64];
    int ms = static_cast<int>((t - secs) * 1000);
    if (ms < 0) ms = 0;
    if (ms > 999) ms = 999;
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000000%s", tmv.tm_year + 1900,
             tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms, zulu ? "Z" : "");
    return buf;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool parse_long(const std::string& s, long long& v) {
    // Needed because strtoll converts nothing in an empty string and leaves end at the terminator,
    // which would pass the test below as 0.
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8. v is written only on
    // success, so a caller's default survives.
    long long r = strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    v = r;
    return true;
}

bool parse_double(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    double r = strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(r)) return false;
    v = r;
    return true;
}

bool glob_match(const std::string& pat, const std::string& s) {
    size_t p = 0, i = 0, star = std::string::npos, mark = 0;
    while (i < s.size()) {
        if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
            p++;
            i++;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = i;
        } else if (star != std::string::npos) {
            // Backtracks to the latest star and lets it take one more character. For "a*c" on
            // "abcc", the first c is matched too early, so the scan resumes with mark at 3 and
            // then ends on the last c.
            p = star + 1;
            i = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') p++;
    return p == pat.size();
}

unsigned long long process_start_time(long pid) {
    if (pid <= 0) return 0;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::vector<std::string> f;
    // Skips the parenthesis and the blank after it.
    size_t i = p + 2;
    while (i < stat.size()) {
        size_t j = stat.find(' ', i);
        if (j == std::string::npos) j = stat.size();
        f.push_back(stat.substr(i, j - i));
        i = j + 1;
    }
    // f[0] is the state, f[19] the start time.
    if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
    return strtoull(f[19].c_str(), nullptr, 10);
}

// Comparing start times guards against a reused pid. A start_time of 0 means it is unknown, and
// then any live process with that pid matches.
bool process_alive(long pid, unsigned long long start_time) {
    if (pid <= 0) return false;
    unsigned long long st = process_start_time(pid);
    if (st == 0) return false;
    return start_time == 0 || st == start_time;
}

std::string user_home() {
    const char* v = getenv("VBOX_USER_HOME");
    if (v && *v) return absolute_path(v);
    const char* h = getenv("HOME");
    if (h && *h) return absolute_path(std::string(h) + "/.VirtualBox");
    return "";
}

// Blocks until the exclusive lock is free. flock ties the lock to this open descriptor, so a
// second HomeLock on the same home in one process would wait for the first forever: never nest
// them. If the file cannot be opened, fd_ stays negative and the destructor does nothing.
HomeLock::HomeLock(const std::string& home) {
    fd_ = open((home + "/.sim-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
        close(fd_);
    }
}

}  // namespace vsim
