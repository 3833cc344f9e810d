// The QEMU engine of the VirtualBox simulator (see qemu_engine.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "sim.h"

namespace vsim {

// "vdi", "qcow2" or "raw" for a real disk image, empty for anything else (guest scripts).
std::string disk_format(const std::string& path);
// Path of the base image of the machine's first hard disk (empty when none).
std::string base_disk_path(const Registry& reg, const Machine& m);
bool qemu_machine(const Registry& reg, const Machine& m);
// The engine's own files: the machine's current disk (an overlay), the serial console, counters.
std::string qemu_dir(const Machine& m);
// Control sockets, in a folder of the machine's own that only its owner can enter.
std::string qemu_socket_dir(const Machine& m);
// Makes the socket folder, or checks the one there (a real directory, ours, mode 0700); false
// with error otherwise, since whoever can reach the sockets controls QEMU.
bool make_socket_dir(const std::string& dir, std::string& error);
// Empty when QEMU may open the qcow2 image as it is; otherwise what else it would open: a
// backing file or an external data file, which could be any host file.
std::string qcow2_external_files(const std::string& path);
// Disk and memory of a snapshot, kept beside the simulator's differencing images.
std::string snapshot_disk(const Machine& m, const std::string& snap_uuid);
std::string snapshot_memory(const Machine& m, const std::string& snap_uuid);
// A saved state QEMU can restore (the simulator's own placeholder is not).
bool is_qemu_state_file(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);
// Runs a program and waits; its exit status, -1 when it could not run or died of a signal.
int run_program(const std::vector<std::string>& argv);
std::string shell_quote(const std::string& s);

// Descriptors the VM process hands to QEMU (fixed numbers in QEMU's command line): the floppy
// image read-write and read-only (QEMU picks the one whose mode it needs) and a saved state.
constexpr int kFloppyRwFd = 7, kFloppyRoFd = 8, kIncomingFd = 9;

struct QemuSetup {
    std::string name, dir, sockets, disk;
    bool floppy = false;    // a floppy drive, its image passed as kFloppyRwFd and kFloppyRoFd
    bool incoming = false;  // restore the saved state passed as kIncomingFd
    long long memory_mb = 256;
    int cpus = 1;
    std::vector<SharedFolder> shares;
    // 9p security model: "mapped-xattr" or "mapped-file", so the guest's owners and modes
    // (set-uid bits included) are kept as metadata and never applied to host files.
    std::string share_model = "mapped-xattr";
    bool nat = false;
    std::vector<NatRule> rules;
};
std::vector<std::string> qemu_command(const QemuSetup& q);

// The unprivileged user QEMU runs as when the simulator runs as root: "nobody". QEMU applies
// what the guest does in a share with its own rights, so as root it could touch any host file.
struct QemuUser {
    bool drop = false;  // false when not root: QEMU runs as the caller, as VirtualBox does
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};
// false with error when root and there is no such user.
bool qemu_user(QemuUser& u, std::string& error);
// Drops the calling process to the user (no-op without drop); false when that failed.
bool become(const QemuUser& u);
// The first path the user cannot use as asked (access() mode bits), or empty; checked in a child
// process that has become the user.
std::string unreachable_for(const QemuUser& u,
                            const std::vector<std::pair<std::string, int>>& paths);

// Lets uid write into a directory through an entry in its access list, keeping the old list for
// restore_access_list; false with error when the file system takes no access lists.
bool grant_directory_access(const std::string& dir, uid_t uid, std::string& old_list,
                            std::string& error);
void restore_access_list(const std::string& dir, const std::string& old_list);

// Byte count of the packets in a pcap file that QEMU appends to, read incrementally.
class PcapCounter {
  public:
    long long update(const std::string& path);

  private:
    unsigned long long offset_ = 0;
    long long total_ = 0;
};

// One QMP connection (one command at a time; events are skipped).
class Qmp {
  public:
    Qmp() = default;
    ~Qmp();
    Qmp(const Qmp&) = delete;
    Qmp& operator=(const Qmp&) = delete;
    bool connect_to(const std::string& path, double wait_seconds);
    bool connected() const { return fd_ >= 0; }
    // The reply line, or empty with error set.
    std::string call(const std::string& json, std::string& error);
    bool run(const std::string& command, std::string& error);
    // Hands fd to QEMU under name (QMP getfd).
    bool send_fd(const std::string& name, int fd, std::string& error);
    // "running", "paused", "inmigrate", "postmigrate", ... or empty when QEMU does not answer.
    std::string status();

  private:
    bool read_line(std::string& line);
    // The answer to the command just sent: the return line (" " when empty), or "" with error
    // set when QEMU refused it or the connection went.
    std::string read_reply(std::string& error);
    void close_socket();
    int fd_ = -1;
    std::string buf_;
};

// Stops the guest and writes its memory and device state to path; the guest stays stopped. The
// file is opened here and handed to QEMU, so any path works (QMP's JSON takes only UTF-8).
bool save_memory(Qmp& qmp, const std::string& path, std::string& error);
// The engine's side of snapshots: disk (and, from a running or saved machine, memory) kept at take,
// put back at restore (the memory as the machine's saved state), dropped at delete.
bool qemu_take_snapshot(const Machine& m, const std::string& snap_uuid, std::string& error);
void qemu_restore_snapshot(const Machine& m, const std::string& snap_uuid, bool online);
void qemu_delete_snapshot(const Machine& m, const std::string& snap_uuid);

}  // namespace vsim
