// The QEMU engine of the VirtualBox simulator (see qemu_engine.cpp).
#pragma once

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
// Control sockets, in a short path (socket names are limited to about 100 bytes).
std::string qemu_socket_dir(const Machine& m);
// Disk and memory of a snapshot, kept beside the simulator's differencing images.
std::string snapshot_disk(const Machine& m, const std::string& snap_uuid);
std::string snapshot_memory(const Machine& m, const std::string& snap_uuid);
// A saved state QEMU can restore (the simulator's own placeholder is not).
bool is_qemu_state_file(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);
// Runs a program and waits; its exit status, -1 when it could not run or died of a signal.
int run_program(const std::vector<std::string>& argv);
std::string shell_quote(const std::string& s);

struct QemuSetup {
    std::string name, dir, sockets, disk, floppy, incoming;
    long long memory_mb = 256;
    int cpus = 1;
    std::vector<SharedFolder> shares;
    bool nat = false;
    std::vector<NatRule> rules;
};
std::vector<std::string> qemu_command(const QemuSetup& q);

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
    // "running", "paused", "inmigrate", "postmigrate", ... or empty when QEMU does not answer.
    std::string status();

  private:
    bool read_line(std::string& line);
    void close_socket();
    int fd_ = -1;
    std::string buf_;
};

// Stops the guest and writes its memory and device state to path; the guest stays stopped.
bool save_memory(Qmp& qmp, const std::string& path, std::string& error);
// The engine's side of snapshots: disk (and, from a running or saved machine, memory) kept at take,
// put back at restore (the memory as the machine's saved state), dropped at delete.
bool qemu_take_snapshot(const Machine& m, const std::string& snap_uuid, std::string& error);
void qemu_restore_snapshot(const Machine& m, const std::string& snap_uuid, bool online);
void qemu_delete_snapshot(const Machine& m, const std::string& snap_uuid);

}  // namespace vsim
