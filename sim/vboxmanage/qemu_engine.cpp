// The QEMU engine: a machine whose first hard disk is a real disk image runs qemu-system-x86_64.
// Here: recognising the image, the engine's files, the QEMU command line, the control socket
// (QMP) and the memory saves behind savestate and online snapshots.
#include "qemu_engine.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vsim {

// Runs a machine's disk image under QEMU: it recognises the image, builds the command line,
// prepares folders and user rights, and controls the running process over QMP. Guest writes are
// kept in the overlay live.qcow2 in the machine's QEMU folder. A snapshot is a copy of that
// overlay plus, for a running or saved machine, a memory file, which save_memory has QEMU write
// through a descriptor passed by Qmp::send_fd. Qmp sends one command and waits for its reply
// before the next, and an empty reply means failure.
std::string disk_format(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char h[512] = {0};
    ssize_t n = pread(fd, h, sizeof h, 0);
    struct stat st;
    // sized stays false when fstat fails, so such a file can still be recognised by its signature
    // but not as a raw disk.
    bool sized = fstat(fd, &st) == 0 && st.st_size >= 1024 * 1024 && st.st_size % 512 == 0;
    close(fd);
    // The formats with their own signature are tested first; the boot sector test is the weakest
    // and comes last. Each test checks n, so a short file is not judged by the zeros that h was
    // filled with.
    if (n >= 68 && h[64] == 0x7f && h[65] == 0x10 && h[66] == 0xda && h[67] == 0xbe) return "vdi";
    if (n >= 4 && memcmp(h, "QFI\xfb", 4) == 0) return "qcow2";
    // A raw disk: whole sectors, at least a megabyte, a boot sector signature.
    if (n == 512 && sized && h[510] == 0x55 && h[511] == 0xaa) return "raw";
    return "";
}

std::string qemu_dir(const Machine& m) {
    return m.folder() + "/QEMU";
}

std::string qemu_socket_dir(const Machine& m) {
    return qemu_dir(m) + "/qmp";
}

bool make_socket_dir(const std::string& dir, std::string& error) {
    // An existing folder is accepted here and has to pass the same checks below as a new one.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "Could not create the folder '" + dir + "' (" + strerror(errno) + ")";
        return false;
    }
    struct stat st;
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test. The mask 077 refuses a folder that gives group or others any right: 0700 passes, 0750
    // does not.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0) {
        error = "The folder '" + dir +
                "' for QEMU's control sockets is not a private folder of "
                "this user";
        return false;
    }
    // Sockets left by an earlier run are removed so that a client cannot mistake them for the new
    // ones. Missing files are no error.
    for (const char* f : {"/vm.qmp", "/ctl.qmp"}) unlink((dir + f).c_str());
    return true;
}

namespace {

// Reads eight bytes, highest first, which is the byte order of qcow2 headers.
unsigned long long be64(const unsigned char* p) {
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

}  // namespace

// Names what the image depends on outside itself, or returns "" if it finds nothing. An image that
// cannot be opened also gives "".
std::string qcow2_external_files(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char h[104] = {0};
    ssize_t n = pread(fd, h, sizeof h, 0);
    std::string found;
    if (n >= 20) {
        unsigned long long offset = be64(h + 8);
        unsigned size = static_cast<unsigned>(h[16]) << 24 | h[17] << 16 | h[18] << 8 | h[19];
        // Either field being set counts as a backing file, even if its name cannot be read; the
        // message then shows an empty name.
        if (offset != 0 || size != 0) {
            // The length comes from the image, so it is capped at 1023 bytes before memory is
            // taken for it. A short read trims the name to what was there.
            std::string name(size > 1023 ? 1023 : size, '\0');
            ssize_t got = size ? pread(fd, &name[0], name.size(), static_cast<off_t>(offset)) : 0;
            name.resize(got > 0 ? static_cast<size_t>(got) : 0);
            found = "the backing file '" + name + "'";
        }
    }
    // Version 3 images: incompatible feature bit 2 is an external data file.
    unsigned version = static_cast<unsigned>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
    // The feature field fills bytes 72 to 79, hence the need for 80 bytes read. The mask 4 is bit
    // 2.
    if (found.empty() && n >= 80 && version >= 3 && (be64(h + 72) & 4)) {
        found = "an external data file";
    }
    close(fd);
    return found;
}

std::string snapshot_disk(const Machine& m, const std::string& snap_uuid) {
    return m.folder() + "/Snapshots/{" + snap_uuid + "}.qemu-disk.qcow2";
}

std::string snapshot_memory(const Machine& m, const std::string& snap_uuid) {
    return m.folder() + "/Snapshots/{" + snap_uuid + "}.qemu-memory";
}

// Returns the path of the base medium of the first hard disk whose base is found; attachments
// without a medium or without a known base are passed over. The const_cast is needed because
// base_of is not a const method.
std::string base_disk_path(const Registry& reg, const Machine& m) {
    for (const Attachment& a : m.cfg.attachments)
        if (a.type == "hdd" && !a.medium.empty())
            if (const Medium* md = const_cast<Registry&>(reg).base_of(a.medium)) return md->path;
    return "";
}

// The file itself decides, not its name: a base disk that is missing or has no recognised format
// gives false.
bool qemu_machine(const Registry& reg, const Machine& m) {
    std::string d = base_disk_path(reg, m);
    return !d.empty() && !disk_format(d).empty();
}

// Tells a QEMU memory save from other saved states by the four bytes that open QEMU's migration
// stream.
bool is_qemu_state_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char h[4] = {0};
    ssize_t n = read(fd, h, 4);
    close(fd);
    return n == 4 && memcmp(h, "QEVM", 4) == 0;
}

// The whole file passes through memory, and the target is written with write_file_atomic.
bool copy_file(const std::string& from, const std::string& to) {
    std::string data;
    if (!read_file(from, data)) return false;
    return write_file_atomic(to, data);
}

// Runs a program found through PATH, without a shell, and waits for it. argv must hold at least
// the program name. The result is its exit status, 127 if it could not be started, or -1 if fork
// failed or a signal ended it. Standard output is discarded while standard error stays visible.
int run_program(const std::vector<std::string>& argv) {
    pid_t c = fork();
    if (c < 0) return -1;
    if (c == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) dup2(null, 1);
        std::vector<char*> v;
        for (const std::string& s : argv) v.push_back(const_cast<char*>(s.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        // _exit skips the parent's exit handlers and does not flush stdio buffers copied by fork,
        // which would print their text twice.
        _exit(127);
    }
    int status = 0;
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& s) {
    std::string r = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

namespace {

// QEMU's option syntax doubles a comma inside a value.
std::string opt_value(const std::string& s) {
    std::string r;
    for (char c : s) r += c == ',' ? std::string(",,") : std::string(1, c);
    return r;
}

}  // namespace

// Builds the argument list only. The caller has to start QEMU inside the socket folder, because
// the two QMP sockets are given as relative names, and with the floppy and incoming descriptors
// open under their fixed numbers. Because of -S the guest stays paused until a cont command
// arrives.
std::vector<std::string> qemu_command(const QemuSetup& q) {
    std::vector<std::string> a = {"qemu-system-x86_64",
                                  "-name",
                                  opt_value(q.name),
                                  "-accel",
                                  "tcg",
                                  "-m",
                                  std::to_string(q.memory_mb),
                                  "-smp",
                                  std::to_string(q.cpus),
                                  "-display",
                                  "none",
                                  "-no-reboot",
                                  "-S",
                                  "-monitor",
                                  "none"};
    a.insert(a.end(),
             {"-drive", "file=" + opt_value(q.disk) + ",format=qcow2,if=ide,index=0,media=disk"});
    // Both descriptors belong to set 1, and QEMU picks the one whose access mode suits each open
    // of /dev/fdset/1.
    if (q.floppy)
        a.insert(a.end(), {"-add-fd", "fd=" + std::to_string(kFloppyRwFd) + ",set=1", "-add-fd",
                           "fd=" + std::to_string(kFloppyRoFd) + ",set=1", "-drive",
                           "file=/dev/fdset/1,if=floppy,format=raw,file.locking=off"});
    for (size_t i = 0; i < q.shares.size(); i++) {
        std::string id = "fs" + std::to_string(i);
        a.insert(
            a.end(),
            {"-fsdev",
             "local,id=" + id + ",path=" + opt_value(q.shares[i].host_path) +
                 ",security_model=" + q.share_model + (q.shares[i].writable ? "" : ",readonly=on"),
             "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + opt_value(q.shares[i].name)});
    }
    if (q.nat) {
        std::string net = "user,id=net0";
        for (const NatRule& r : q.rules)
            net += ",hostfwd=" + opt_value(r.proto == "udp" ? "udp" : "tcp") + ":" +
                   opt_value(r.host_ip) + ":" + std::to_string(r.host_port) + "-" +
                   opt_value(r.guest_ip) + ":" + std::to_string(r.guest_port);
        // QEMU names the queues from the network backend's side: what the backend receives is what
        // the guest sends, so queue=rx goes to tx.pcap. maxlen=64 keeps the files small, and each
        // record still holds the full packet length that PcapCounter adds up.
        a.insert(a.end(), {"-netdev", net, "-device", "e1000,netdev=net0", "-object",
                           "filter-dump,id=dumprx,netdev=net0,queue=rx,maxlen=64,file=" +
                               opt_value(q.dir + "/tx.pcap"),
                           "-object",
                           "filter-dump,id=dumptx,netdev=net0,queue=tx,maxlen=64,file=" +
                               opt_value(q.dir + "/rx.pcap")});
    } else {
        a.insert(a.end(), {"-nic", "none"});
    }
    a.insert(a.end(), {"-chardev", "file,id=ser0,path=" + opt_value(q.dir + "/serial.txt"),
                       "-serial", "chardev:ser0", "-qmp", "unix:vm.qmp,server=on,wait=off", "-qmp",
                       "unix:ctl.qmp,server=on,wait=off"});
    if (q.incoming) a.insert(a.end(), {"-incoming", "fd:" + std::to_string(kIncomingFd)});
    return a;
}

bool qemu_user(QemuUser& u, std::string& error) {
    u = QemuUser();
    // Only root has rights to give up; for other users u keeps its defaults and QEMU runs as the
    // current user.
    if (geteuid() != 0) return true;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r("nobody", &pw, buf, sizeof buf, &found) != 0 || !found || found->pw_uid == 0) {
        error = "There is no unprivileged user 'nobody' to run QEMU as";
        return false;
    }
    u.drop = true;
    u.uid = found->pw_uid;
    u.gid = found->pw_gid;
    u.name = "nobody";
    return true;
}

bool become(const QemuUser& u) {
    if (!u.drop) return true;
    // The order matters: once the user id is changed, the process may no longer change its groups.
    // The last setuid(0) has to fail, which proves that root cannot be regained. The change cannot
    // be undone, so this belongs in a child process.
    return setgroups(0, nullptr) == 0 && setgid(u.gid) == 0 && setuid(u.uid) == 0 && setuid(0) != 0;
}

std::string unreachable_for(const QemuUser& u,
                            const std::vector<std::pair<std::string, int>>& paths) {
    if (!u.drop) return "";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return "(no pipe)";
    // A child does the check because become is permanent. access judges by the real user id, which
    // become has changed as well.
    pid_t c = fork();
    if (c < 0) {
        close(fds[0]);
        close(fds[1]);
        return "(no process)";
    }
    if (c == 0) {
        close(fds[0]);
        std::string bad;
        if (!become(u)) bad = "(cannot become '" + u.name + "')";
        // Only the first path that fails is reported; the rest are skipped once bad is set.
        for (const auto& p : paths)
            if (bad.empty() && access(p.first.c_str(), p.second) != 0) bad = p.first;
        ssize_t n = write(fds[1], bad.data(), bad.size());
        (void)n;
        _exit(0);
    }
    // The parent must close its write end, or the read below would never see the end of the data.
    close(fds[1]);
    std::string bad;
    char b[4096];
    ssize_t n;
    while ((n = read(fds[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) bad.append(b, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(c, &status, 0) < 0 && errno == EINTR) {
    }
    return bad;
}

namespace {

// POSIX access lists as the kernel keeps them in "system.posix_acl_access": a version word,
// then (tag, permissions, id) entries sorted by tag and id.
const char kAclName[] = "system.posix_acl_access";
const uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

struct AclEntry {
    // Entries that name no particular user or group carry the id 0xffffffff.
    uint16_t tag, perm;
    uint32_t id;
};

// The attribute is stored lowest byte first, whatever the host's own order.
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Gives uid full rights on the folder through its access list and leaves in old_list what
// restore_access_list needs to undo it.
bool grant_directory_access(const std::string& dir, uid_t uid, std::string& old_list,
                            std::string& error) {
    old_list.clear();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "The shared folder '" + dir + "' is not a folder";
        return false;
    }
    std::vector<AclEntry> entries;
    char buf[4096];
    ssize_t n = getxattr(dir.c_str(), kAclName, buf, sizeof buf);
    if (n > 4) {
        old_list.assign(buf, static_cast<size_t>(n));
        // Entries of 8 bytes follow the 4-byte version word; a cut-off entry at the end is
        // ignored.
        for (ssize_t i = 4; i + 8 <= n; i += 8) {
            const unsigned char* e = reinterpret_cast<const unsigned char*>(buf + i);
            entries.push_back({static_cast<uint16_t>(e[0] | e[1] << 8),
                               static_cast<uint16_t>(e[2] | e[3] << 8),
                               static_cast<uint32_t>(e[4] | e[5] << 8 | e[6] << 16) |
                                   static_cast<uint32_t>(e[7]) << 24});
        }
    } else {
        // Without a list, the mode bits supply the three basic entries: 0755 gives 7 for the
        // owner, 5 for the group and 5 for others.
        mode_t m = st.st_mode;
        entries = {{kUserObj, static_cast<uint16_t>((m >> 6) & 7), 0xffffffff},
                   {kGroupObj, static_cast<uint16_t>((m >> 3) & 7), 0xffffffff},
                   {kOther, static_cast<uint16_t>(m & 7), 0xffffffff}};
    }
    bool have_user = false, have_mask = false;
    for (AclEntry& e : entries) {
        if (e.tag == kUser && e.id == uid) {
            e.perm = 7;
            have_user = true;
        }
        if (e.tag == kMask) {
            // The kernel limits a named user's rights by the mask, so a narrower mask would take
            // away part of the 7 granted above.
            e.perm = 7;
            have_mask = true;
        }
    }
    if (!have_user) entries.push_back({kUser, 7, static_cast<uint32_t>(uid)});
    // A list that names a user is invalid without a mask entry.
    if (!have_mask) entries.push_back({kMask, 7, 0xffffffff});
    // The kernel rejects a list that is out of order. For a folder that had none, the result is
    // owner, user, group, mask and others: 4 + 5 * 8 = 44 bytes.
    std::sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
    std::string list;
    put32(list, 2);
    for (const AclEntry& e : entries) {
        put16(list, e.tag);
        put16(list, e.perm);
        put32(list, e.id);
    }
    if (setxattr(dir.c_str(), kAclName, list.data(), list.size(), 0) != 0) {
        error = "Could not let the user QEMU runs as write into the shared folder '" + dir + "' (" +
                strerror(errno) + ")";
        return false;
    }
    // None before: ours goes at the end, and the mode's group bits (which showed the mask)
    // come back.
    if (old_list.empty()) old_list = "-" + std::to_string(st.st_mode & 07777);
    return true;
}

void restore_access_list(const std::string& dir, const std::string& old_list) {
    if (old_list.empty()) return;
    if (old_list[0] == '-') {
        // The list goes first: while it exists, chmod would set its mask in place of the group's
        // own rights.
        removexattr(dir.c_str(), kAclName);
        chmod(dir.c_str(), static_cast<mode_t>(atoi(old_list.c_str() + 1)));
        return;
    }
    setxattr(dir.c_str(), kAclName, old_list.data(), old_list.size(), 0);
}

// Adds up the original packet lengths of records not seen before and returns the running total.
// offset_ is kept between calls, so each record counts once; if the file cannot be opened, the old
// total is returned.
long long PcapCounter::update(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return total_;
    if (offset_ == 0) offset_ = 24;  // the file header
    for (;;) {
        unsigned char h[16];
        if (pread(fd, h, 16, static_cast<off_t>(offset_)) != 16) break;
        unsigned incl = h[8] | h[9] << 8 | h[10] << 16 | static_cast<unsigned>(h[11]) << 24;
        unsigned orig = h[12] | h[13] << 8 | h[14] << 16 | static_cast<unsigned>(h[15]) << 24;
        struct stat st;
        // QEMU may still be writing the last record. It is left until a later call finds it
        // complete.
        if (fstat(fd, &st) != 0 || static_cast<long long>(offset_ + 16 + incl) > st.st_size) break;
        total_ += orig;
        // A stored length of 64 with an original length of 1500 adds 1500 to the total and moves
        // the offset by 80, from 24 to 104 for the first record.
        offset_ += 16 + incl;
    }
    close(fd);
    return total_;
}

Qmp::~Qmp() {
    close_socket();
}

void Qmp::close_socket() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be read as a reply on the next one.
    buf_.clear();
}

// Tries until wait_seconds have passed, as QEMU may not have created its socket yet. The clock is
// checked after a failed attempt, so even a wait of 0 makes one try.
bool Qmp::connect_to(const std::string& path, double wait_seconds) {
    close_socket();
    double end = launch_clock() + wait_seconds;
    for (;;) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        struct sockaddr_un sa;
        memset(&sa, 0, sizeof sa);
        sa.sun_family = AF_UNIX;
        // A socket name is limited to about 100 bytes; a longer one is reached through the
        // folder opened here.
        int dir = -1;
        std::string target = path;
        // >= keeps one byte free for the terminating zero, which memset has already supplied. dir
        // must stay open until connect returns, since the /proc path leads through it.
        if (path.size() >= sizeof sa.sun_path) {
            size_t slash = path.rfind('/');
            dir = slash == std::string::npos
                      ? -1
                      : open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            target = dir < 0 ? std::string()
                             : "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
        }
        if (target.empty() || target.size() >= sizeof sa.sun_path) {
            if (dir >= 0) close(dir);
            close_socket();
            return false;
        }
        memcpy(sa.sun_path, target.c_str(), target.size());
        bool ok = connect(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
        if (dir >= 0) close(dir);
        if (ok) break;
        close_socket();
        if (launch_clock() > end) return false;
        sleep_real(0.02);
    }
    // A silent QEMU makes a read fail after 60 seconds instead of blocking for good.
    struct timeval tv = {60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string greeting;
    if (!read_line(greeting) || greeting.find("\"QMP\"") == std::string::npos) {
        close_socket();
        return false;
    }
    std::string err;
    // QMP accepts no other command until the capabilities have been negotiated.
    if (call("{\"execute\":\"qmp_capabilities\"}", err).empty()) {
        close_socket();
        return false;
    }
    return true;
}

// One read may bring several lines or part of one; what follows the newline stays in buf_ for the
// next call. The end of the stream, an error and a timeout all give false.
bool Qmp::read_line(std::string& line) {
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        char b[4096];
        ssize_t n = read(fd_, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
    }
}

std::string Qmp::call(const std::string& json, std::string& error) {
    error.clear();
    if (fd_ < 0) {
        error = "no control connection";
        return "";
    }
    std::string out = json + "\n";
    // A partly sent command cannot be taken back, so a short write ends the connection.
    if (write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        error = "control connection lost";
        close_socket();
        return "";
    }
    return read_reply(error);
}

std::string Qmp::read_reply(std::string& error) {
    std::string line;
    while (read_line(line)) {
        // Events may arrive at any moment between a command and its answer and are skipped. The
        // line is searched as text, not parsed as JSON.
        if (line.find("\"event\"") != std::string::npos &&
            line.find("\"return\"") == std::string::npos)
            continue;
        // QEMU refused the command, but the connection stays usable. The text from "desc" on is
        // kept, and save_memory searches it for the reason.
        if (line.find("\"error\"") != std::string::npos) {
            size_t d = line.find("\"desc\"");
            error = d == std::string::npos ? line : line.substr(d);
            return "";
        }
        // An empty return is still a success.
        return line.empty() ? " " : line;
    }
    error = "control connection lost";
    close_socket();
    return "";
}

bool Qmp::run(const std::string& command, std::string& error) {
    // The name is put into the JSON unescaped, so it must be a plain command word without
    // arguments.
    return !call("{\"execute\":\"" + command + "\"}", error).empty();
}

// Hands QEMU a descriptor and has it stored under name. It travels with the getfd command in the
// same message and arrives as a duplicate, so the caller still owns fd and has to close it.
bool Qmp::send_fd(const std::string& name, int fd, std::string& error) {
    error.clear();
    if (fd_ < 0) {
        error = "no control connection";
        return false;
    }
    std::string out = "{\"execute\":\"getfd\",\"arguments\":{\"fdname\":\"" + name + "\"}}\n";
    struct iovec iov = {const_cast<char*>(out.data()), out.size()};
    char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished QEMU into an error return instead of a SIGPIPE.
        n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(out.size())) {
        error = "control connection lost";
        close_socket();
        return false;
    }
    return !read_reply(error).empty();
}

std::string Qmp::status() {
    std::string err;
    std::string r = call("{\"execute\":\"query-status\"}", err);
    size_t p = r.find("\"status\"");
    if (p == std::string::npos) return "";
    // Takes the first quoted string after the colon: {"return": {"status": "running"}} gives
    // running. A failed call leaves r empty and ends in "".
    size_t a = r.find('"', r.find(':', p) + 1);
    size_t b = a == std::string::npos ? a : r.find('"', a + 1);
    return b == std::string::npos ? "" : r.substr(a + 1, b - a - 1);
}

// Pauses the guest and has QEMU write its memory to path. On success the guest is still stopped,
// and after some failures too, so the caller decides whether to continue it.
bool save_memory(Qmp& qmp, const std::string& path, std::string& error) {
    // A guest with a shared folder mounted cannot be saved; it unmounts between its file
    // operations, so it runs a moment and the save is tried again.
    for (int attempt = 0; attempt < 100; attempt++) {
        qmp.run("stop", error);
        // Each attempt writes a new file. Snapshots and saved states may share one file through
        // hard links, and truncating it in place would destroy the other name's content.
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot create '" + path + "' (" + strerror(errno) + ")";
            return false;
        }
        bool handed = qmp.send_fd("kelvane-save", fd, error);
        close(fd);  // QEMU has its own copy now
        if (!handed) return false;
        std::string r = qmp.call(
            "{\"execute\":\"migrate\",\"arguments\":{\"uri\":\"fd:kelvane-save\"}}", error);
        // A refusal that mentions VirtFS or a mount is worth another try; any other one is final.
        if (r.empty() && error.find("VirtFS") == std::string::npos &&
            error.find("mounted") == std::string::npos)
            return false;
        if (!r.empty()) {
            // migrate returns at once and works in the background, so its outcome has to be
            // polled.
            for (;;) {
                std::string q = qmp.call("{\"execute\":\"query-migrate\"}", error);
                if (q.empty()) return false;
                if (q.find("\"completed\"") != std::string::npos) {
                    error.clear();
                    return true;
                }
                if (q.find("\"failed\"") != std::string::npos ||
                    q.find("\"cancelled\"") != std::string::npos) {
                    error = q;
                    break;
                }
                sleep_real(0.02);
            }
            if (error.find("VirtFS") == std::string::npos &&
                error.find("mounted") == std::string::npos)
                return false;
        }
        // Only a running guest can unmount the folder. With 100 attempts these pauses alone last
        // about 10 seconds before giving up.
        qmp.run("cont", error);
        sleep_real(0.1);
    }
    error = "the guest kept its shared folder mounted";
    return false;
}

bool qemu_take_snapshot(const Machine& m, const std::string& snap_uuid, std::string& error) {
    std::string live = qemu_dir(m) + "/live.qcow2", disk = snapshot_disk(m, snap_uuid);
    std::string mem = snapshot_memory(m, snap_uuid);
    make_dirs(m.folder() + "/Snapshots");
    if (m.online() && m.pid != 0) {
        Qmp q;
        if (!q.connect_to(qemu_socket_dir(m) + "/ctl.qmp", 10)) {
            error = "QEMU's control socket does not answer";
            return false;
        }
        // Asked before save_memory, which stops the guest; a guest that was already paused must
        // stay paused afterwards.
        bool was_running = q.status() == "running";
        bool ok = save_memory(q, mem, error);
        // Stopped, QEMU has flushed the disk, so its overlay can be copied as it stands.
        if (ok && file_exists(live) && !copy_file(live, disk)) {
            error = "cannot copy the disk overlay";
            ok = false;
        }
        std::string e2;
        // The guest goes on only after the overlay is copied, so that disk and memory belong to
        // the same moment. A separate error string keeps the first failure's text.
        if (was_running) q.run("cont", e2);
        if (!ok) unlink(mem.c_str());
        return ok;
    }
    // A hard link is tried first because it needs no copying; a real copy is the fallback, for
    // example across file systems.
    if (m.state == "saved" && is_qemu_state_file(m.state_file) &&
        link(m.state_file.c_str(), mem.c_str()) != 0 && !copy_file(m.state_file, mem)) {
        error = "cannot copy the saved state";
        return false;
    }
    if (file_exists(live) && !copy_file(live, disk)) {
        error = "cannot copy the disk overlay";
        return false;
    }
    return true;
}

void qemu_restore_snapshot(const Machine& m, const std::string& snap_uuid, bool online) {
    std::string live = qemu_dir(m) + "/live.qcow2", disk = snapshot_disk(m, snap_uuid);
    make_dirs(qemu_dir(m));
    // A snapshot without a disk file was taken when no overlay existed, so the present overlay is
    // removed to match.
    if (file_exists(disk))
        copy_file(disk, live);
    else
        unlink(live.c_str());
    std::string mem = snapshot_memory(m, snap_uuid);
    if (online && !m.state_file.empty() && file_exists(mem)) {
        // The old name is removed first because link fails on an existing target.
        unlink(m.state_file.c_str());
        if (link(mem.c_str(), m.state_file.c_str()) != 0) copy_file(mem, m.state_file);
    }
}

// Files that are missing are ignored. A saved state linked to the same memory file keeps its data,
// as only this name goes away.
void qemu_delete_snapshot(const Machine& m, const std::string& snap_uuid) {
    unlink(snapshot_disk(m, snap_uuid).c_str());
    unlink(snapshot_memory(m, snap_uuid).c_str());
}

}  // namespace vsim
