/*
 * Runs a VBoxManage program through the shell and turns what it prints into values that tests can
 * compare. Tool::run is the centre: the registry listings, the clean-up and the probe for the real
 * tool go through it, and its Result carries the exit status, both output streams and the result
 * code read from them. Tests share one home directory under the work root, while each test gets a
 * work directory of its own there. fresh_real_home belongs before a test's first call, since it
 * deletes that home once the VirtualBox service has ended. The remaining helpers write small disk,
 * CD and floppy images and reduce output to a form in which two tools can be compared.
 */
#include "conformance/support/conformance.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "hypervisor/vboxmanage.h"

namespace conformance {

namespace {

// Single-quoted for the shell (paths of the test's own files).
std::string sq(const std::string& s) {
    // A quote inside the text closes the string, adds an escaped quote and opens it again: a'b
    // becomes 'a'\''b'.
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would not end.
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that contains the search text is
        // not replaced again.
        pos += to.size();
    }
}

// Together with the process id this keeps work directory names apart within one run.
std::atomic<int> run_counter{0};

}  // namespace

// Only the exact value "true" counts; "1" or "TRUE" does not.
bool in_ci() {
    const char* ci = getenv("CI");
    return ci && std::string(ci) == "true";
}

// On failure the reason is in why. The path is filled in before the probe, so it can be set even
// when the result is false.
bool find_real_tool(std::string& path, std::string& why) {
    const char* p = getenv("KELVANE_REAL_VBOXMANAGE");
    if (!p || !*p) {
        why =
            "KELVANE_REAL_VBOXMANAGE is not set: the real VBoxManage is not available "
            "(scripts/real-vbox-tests.sh sets it up)";
        return false;
    }
    path = p;
    std::string dir = make_work_dir("probe");
    Tool t{"real", path, real_home(), dir};
    Result r = t.run("--version ");
    std::string cmd = "rm -rf " + sq(dir);
    if (system(cmd.c_str()) != 0) {
    }
    // A version answer starts with a digit; an error text or a wrapper's message does not, even
    // with exit status 0. The cast keeps isdigit defined for bytes above 127.
    if (r.status != 0 || r.out.empty() || !isdigit(static_cast<unsigned char>(r.out[0]))) {
        why = "the real VBoxManage at " + path + " does not answer --version (status " +
              std::to_string(r.status) + "): " + r.merged();
        return false;
    }
    return true;
}

std::string sim_tool() {
    return std::string(KELVANE_BUILD_DIR) + "/sim/vboxmanage/bin/VBoxManage";
}

// mkdir creates just the last level, so the parent of a configured root must exist. Its result is
// ignored because the directory is usually there already.
static std::string work_root() {
    const char* root = getenv("KELVANE_REAL_WORK");
    std::string base = root && *root ? root : "/var/tmp/kelvane-real-work";
    mkdir(base.c_str(), 0755);
    return base;
}

std::string real_home() {
    std::string home = work_root() + "/c-home";
    mkdir(home.c_str(), 0755);
    return home;
}

bool fresh_real_home() {
    // The service keeps its registry in this home, so the directory is deleted only after the
    // service has gone.
    if (!wait_for_service_exit(45)) {
        // Still serving someone: keep its home and only drop what earlier tests left behind.
        fprintf(stderr, "NOTE: the VirtualBox service is still running; reusing its home\n");
        Tool t{"real", getenv("KELVANE_REAL_VBOXMANAGE"), real_home(), work_root()};
        // The "/c-" prefix covers the directories of make_work_dir as well as c-home, and leaves
        // VMs and media elsewhere registered.
        remove_registrations(t, "velor_", work_root() + "/c-");
        return true;
    }
    std::string cmd = "rm -rf " + sq(work_root() + "/c-home");
    if (system(cmd.c_str()) != 0) return false;
    real_home();
    return true;
}

// Tag "svc" in process 4711 gives c-svc-4711-0, then c-svc-4711-1. Process ids come round again,
// so a directory of the same name is emptied first.
std::string make_work_dir(const std::string& tag) {
    std::string base = work_root();
    std::string dir =
        base + "/c-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(run_counter++);
    std::string cmd = "rm -rf " + sq(dir) + " && mkdir -p " + sq(dir);
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot create " << dir;
    return dir;
}

void remove_work_dir(const std::string& dir) {
    // After a failure the directory stays, with the logs and traces that explain it.
    if (dir.empty() || ::testing::Test::HasFailure()) return;
    std::string cmd = "rm -rf " + sq(dir);
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
}

// The arguments go to the shell as they are, so callers must quote values with q(). The home is
// passed for this one command and the test's own environment stays unchanged.
Result Tool::run(const std::string& args) const {
    static std::atomic<int> n{0};
    std::string base = cwd + "/.run-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    std::string out = base + ".out", err = base + ".err";
    mkdir(home.c_str(), 0755);
    // cwd must be absolute: the shell opens the output files after the cd, but they are read back
    // from this process's own directory.
    std::string cmd = "cd " + sq(cwd) + " && VBOX_USER_HOME=" + sq(home) + " " + sq(program) +
                      " -q " + args + " >" + sq(out) + " 2>" + sq(err);
    Result r;
    int st = system(cmd.c_str());
    // An end by signal is reported the way shells do it: signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = read_text(out);
    r.err = read_text(err);
    // The code exactly as the system reads it from the merged output.
    std::string reader = "cat " + sq(out) + " " + sq(err), merged;
    // Standard output comes before standard error here, whatever order the tool wrote them in.
    r.code = vboxmanage::VBOX_VM::vbm_popen_raw(reader, merged);
    // Without a code in the text, the tool's own failure status decides, as in the runner.
    if (r.code == 0 && r.status != 0) r.code = vboxmanage::VBOX_CODE_TOOL_FAILED;
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

std::string q(const std::string& value) {
    return vboxmanage::quoted(value);
}

void make_vdi(const std::string& path) {
    // Header of a dynamic VDI of 1 MB: one block, not allocated.
    static const char* header_hex =
        "3c3c3c204f7261636c65205669727475616c426f78204469736b20496d616765203e3e3e0a";
    // The block map starts at 1 MB and the data at 2 MB, which is the end of the file: with its
    // one block unallocated, the image needs no data area.
    std::string data(2 * 1024 * 1024, '\0');
    std::string head;
    for (const char* p = header_hex; p[0] && p[1]; p += 2)
        head += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    data.replace(0, head.size(), head);
    // Numbers are stored lowest byte first: 0x190 becomes 90 01 00 00.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto put64 = [&](size_t at, uint64_t v) {
        for (int i = 0; i < 8; i++) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(0x40, 0xbeda107f);  // signature
    put32(0x44, 0x00010001);  // version 1.1
    put32(0x48, 0x190);       // header size
    put32(0x4c, 1);           // dynamic
    put32(0x154, 0x100000);   // block map offset
    put32(0x158, 0x200000);   // data offset
    put32(0x168, 0x200);      // sector size
    put64(0x170, 0x100000);   // disk size
    put32(0x178, 0x100000);   // block size
    put32(0x180, 1);          // blocks
    std::random_device rd;
    std::mt19937_64 gen(rd());
    // Two random UUIDs, new for each image, because VirtualBox refuses a second disk with a UUID
    // it already knows. The masks set the version 4 and variant bits: byte 7 goes from 0xab to
    // 0x4b, byte 8 from 0xf3 to 0xb3. The version is in byte 7, not 6, because that field is
    // stored lowest byte first.
    for (size_t at : {size_t(0x188), size_t(0x198)}) {
        put64(at, gen());
        put64(at + 8, gen());
        data[at + 7] = static_cast<char>((data[at + 7] & 0x0f) | 0x40);
        data[at + 8] = static_cast<char>((data[at + 8] & 0x3f) | 0x80);
    }
    put32(0x1d4, 0x200);          // sectors per track... as the tool writes it
    put32(0x100000, 0xffffffff);  // the one block is not allocated
    write_text(path, data);
}

void make_iso(const std::string& path) {
    // Sectors 0 to 15 are the unused system area, 16 and 17 hold the two descriptors: 18 sectors
    // of 2048 bytes, with no files.
    std::string data(2048 * 18, '\0');
    const std::string id = "CD001";
    data[16 * 2048] = 1;  // primary volume descriptor
    data.replace(16 * 2048 + 1, 5, id);
    data[16 * 2048 + 6] = 1;
    data[17 * 2048] = static_cast<char>(255);  // set terminator
    data.replace(17 * 2048 + 1, 5, id);
    data[17 * 2048 + 6] = 1;
    write_text(path, data);
}

void make_floppy(const std::string& path) {
    // The size of a 1.44 MB floppy: 80 tracks, 2 sides, 18 sectors of 512 bytes.
    write_text(path, std::string(1474560, '\0'));
}

std::string normalise(std::string text,
                      const std::vector<std::pair<std::string, std::string>>& paths) {
    // Pairs apply in the order given, so a longer path must come before one that is its prefix.
    // They run ahead of the patterns, which could otherwise change digits inside a path.
    for (const auto& p : paths) replace_all(text, p.first, p.second);
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    static const std::regex time(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z?");
    static const std::regex version("[0-9]+\\.[0-9]+\\.[0-9]+(_[A-Za-z0-9]+)?r[0-9]+");
    static const std::regex logo_version(
        "Interface Version [0-9]+\\.[0-9]+\\.[0-9]+(_[A-Za-z0-9]+)?");
    // Matches a whole progress line such as 0%...10%...20%. The line breaks around it are captured
    // and put back, so the line count stays the same.
    static const std::regex progress("(^|\n)0%(\\.\\.\\.[0-9]+%)*(\n|$)");
    static const std::regex context_line("at line [0-9]+ of file");
    static const std::regex copyright("Copyright \\(C\\) [0-9]{4}-[0-9]{4}");
    text = std::regex_replace(text, uuid, "<UUID>");
    text = std::regex_replace(text, time, "<TIME>");
    text = std::regex_replace(text, version, "<VERSION>");
    text = std::regex_replace(text, logo_version, "Interface Version <VERSION>");
    text = std::regex_replace(text, progress, "$1<PROGRESS>$3");
    text = std::regex_replace(text, context_line, "at line N of file");
    text = std::regex_replace(text, copyright, "Copyright (C) <YEARS>");
    return text;
}

std::vector<std::string> labels(const std::string& text) {
    static const std::regex numbered("#[0-9]+");
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        std::string label = colon == std::string::npos ? line : line.substr(0, colon + 1);
        label = std::regex_replace(label, numbered, "#N");
        // Neighbouring numbered labels count once: "Disk #0: a" and "Disk #1: b" give a single
        // "Disk #N:". Repeated labels without a number are kept.
        if (!result.empty() && label == result.back() && label.find("#N") != std::string::npos)
            continue;
        result.push_back(label);
    }
    return result;
}

// The first list is reported as the real tool's and the second as the simulator's, so the argument
// order matters. An empty result means they are equal; if one list is a prefix of the other, the
// shorter side shows "(end)".
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    if (i == a.size() && i == b.size()) return "";
    std::ostringstream s;
    s << "first difference at line " << i + 1 << ":\n";
    if (i > 0) s << "  both: " << a[i - 1] << "\n";
    s << "  real: " << (i < a.size() ? a[i] : "(end)") << "\n";
    s << "  sim:  " << (i < b.size() ? b[i] : "(end)") << "\n";
    return s.str();
}

std::string first_difference(const std::string& a, const std::string& b) {
    auto split = [](const std::string& t) {
        std::vector<std::string> lines;
        std::istringstream in(t);
        std::string l;
        while (std::getline(in, l)) lines.push_back(l);
        // getline drops the final line break, so "a" and "a\n" would look equal without this mark.
        // An empty text has no last line to mark.
        if (!t.empty() && t.back() != '\n') lines.back() += "(no newline)";
        return lines;
    };
    return first_difference(split(a), split(b));
}

std::string mr_value(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Comparing the "=" too keeps "nic1" from matching "nic10=". Keys that the tool prints in
        // quotes must be passed with them. A missing key and an empty value both give "".
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = line.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

std::vector<std::string> vm_names(const Tool& tool) {
    std::vector<std::string> names;
    Result r = tool.run("list vms");
    // The greedy group runs to the last quote before the UUID, so a name containing quotes comes
    // out whole. Other lines are skipped, and a failed call simply yields no names.
    static const std::regex line("^\"(.*)\" \\{[0-9a-fA-F-]+\\}$");
    std::istringstream in(r.out);
    std::string l;
    std::smatch m;
    while (std::getline(in, l))
        if (std::regex_match(l, m, line)) names.push_back(m[1]);
    return names;
}

std::vector<std::string> media(const Tool& tool, const std::string& kind) {
    std::vector<std::string> where;
    Result r = tool.run("list " + kind);
    std::istringstream in(r.out);
    std::string l;
    while (std::getline(in, l)) {
        if (l.compare(0, 9, "Location:") != 0) continue;
        // Skips only the padding after the label, so spaces within the path survive.
        size_t start = l.find_first_not_of(' ', 9);
        if (start != std::string::npos) where.push_back(l.substr(start));
    }
    return where;
}

void remove_registrations(const Tool& tool, const std::string& prefix, const std::string& dir) {
    for (const std::string& vm : vm_names(tool)) {
        if (vm.compare(0, prefix.size(), prefix) != 0) continue;
        // Only VMs that live in our folders: others may be using the same service.
        std::string cfg =
            mr_value(tool.run("showvminfo " + q(vm) + " --machinereadable ").out, "CfgFile");
        // A VM whose settings cannot be read has an empty path here and is left alone.
        if (cfg.compare(0, dir.size(), dir) != 0) continue;
        // A running VM cannot be unregistered, so it is powered off first; for a stopped one this
        // call fails without effect.
        tool.run("controlvm " + q(vm) + " poweroff");
        tool.run("unregistervm " + q(vm) + " --delete");
    }
    // By UUID: after "--setuuid" the real tool may find another object for the same path.
    static const char* kinds[][2] = {{"hdds", "disk"}, {"dvds", "dvd"}, {"floppies", "floppy"}};
    // Media come after the VMs, since a medium still attached to a VM cannot be closed.
    for (auto& k : kinds) {
        std::istringstream in(tool.run(std::string("list ") + k[0]).out);
        std::string l, uuid;
        while (std::getline(in, l)) {
            // Remembers the UUID until the Location line of the same record follows. A "Parent
            // UUID:" line does not match, as the comparison starts at the first character.
            if (l.compare(0, 5, "UUID:") == 0) uuid = l.substr(l.find_first_not_of(' ', 5));
            if (l.compare(0, 9, "Location:") != 0) continue;
            std::string m = l.substr(l.find_first_not_of(' ', 9));
            if (m.compare(0, dir.size(), dir) == 0 && !uuid.empty())
                tool.run(std::string("closemedium ") + k[1] + " " + q(uuid));
        }
    }
}

// Looks through the process list every 250 ms. The deadline is checked after a scan, so even 0
// seconds gives one full look.
bool wait_for_service_exit(double seconds) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        bool alive = false;
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
                std::string comm = read_text(std::string("/proc/") + e->d_name + "/comm");
                // The kernel ends the name with a line break, so the comparison needs it.
                if (comm == "VBoxSVC\n") alive = true;
            }
            closedir(d);
        }
        if (!alive) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace conformance
