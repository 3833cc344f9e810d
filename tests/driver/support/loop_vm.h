// For tests that drive the monitoring loop pass by pass: a VM object whose
// every loop operation is recorded in order and answers as the test sets it,
// and a clock that moves only when something sleeps or the test moves it.
#ifndef KELVANE_TESTS_DRIVER_LOOP_VM_H
#define KELVANE_TESTS_DRIVER_LOOP_VM_H

#include <unistd.h>

#include <string>
#include <vector>

#include "driver/final_result.h"
#include "driver/support/driver_fixture.h"
#include "foundation/clock.h"

namespace drvtest {

// dtime() and sleep_seconds() once installed: sleeping moves the time on.
struct FakeClock {
    static double now;
    static std::vector<double> sleeps;
    static double read() { return now; }
    static void sleep(double seconds) {
        sleeps.push_back(seconds);
        if (seconds > 0) now += seconds;
    }
    static const CLOCK* clock() {
        static const CLOCK c = {read, sleep};
        return &c;
    }
};
inline double FakeClock::now = 1767225600;
inline std::vector<double> FakeClock::sleeps;

class LoopVM : public RecordingVM {
  public:
    std::vector<std::string> calls;  // the operations, in the order they came
    // Answers the operations give.
    bool host_out_of_memory = false;
    bool guest_out_of_memory = false;
    int32_t exit_code = 0;
    int pause_result = 0;
    int resume_result = 0;
    int snapshot_result = 0;
    int prune_result = 0;
    int discard_result = 0;
    std::vector<bool> changes;     // what state_may_have_changed answers, in turn
    bool off_at_snapshot = false;  // the VM goes off as the snapshot is asked for
    double cpu_time = 0;
    double bytes_sent = 0, bytes_received = 0;
    double poll_seconds = 0;      // how long each poll takes on the fake clock
    double snapshot_seconds = 0;  // and each snapshot

    LoopVM() {
        online = true;
        vm_pid = 4242;
    }

    void poll(bool) override {
        calls.push_back("poll");
        FakeClock::now += poll_seconds;
    }
    void reset_vm_process_priority() override { calls.push_back("reset_priority"); }
    void lower_vm_process_priority() override { calls.push_back("lower_priority"); }
    int poweroff() override {
        calls.push_back("poweroff");
        return 0;
    }
    int stop() override {
        calls.push_back("stop");
        return 0;
    }
    // Says whether the final result was already in the slot: it must be, so a
    // run killed during the clean-up is ended alike by the next one.
    void cleanup() override {
        calls.push_back(access(FINAL_RESULT_FILENAME, F_OK) == 0 ? "cleanup(recorded)" : "cleanup");
    }
    void dump_hypervisor_logs(bool include_logs) override {
        calls.push_back(include_logs ? "dump_logs(full)" : "dump_logs(exit code)");
    }
    int get_vm_exit_code(int32_t& code) override {
        calls.push_back("exit_code");
        code = exit_code;
        return 0;
    }
    bool log_shows_host_out_of_memory() override { return host_out_of_memory; }
    bool log_shows_guest_out_of_memory() override { return guest_out_of_memory; }
    int pause() override {
        calls.push_back("pause");
        if (pause_result == 0) suspended = true;
        return pause_result;
    }
    int resume() override {
        calls.push_back("resume");
        if (resume_result == 0) suspended = false;
        return resume_result;
    }
    double get_vm_cpu_time() override {
        calls.push_back("cpu_time");
        return cpu_time;
    }
    void report_hypervisor_status() override { calls.push_back("hypervisor_status"); }
    int create_snapshot(double) override {
        calls.push_back("snapshot");
        FakeClock::now += snapshot_seconds;
        if (off_at_snapshot) online = false;
        return snapshot_result;
    }
    int cleanup_snapshots(bool delete_active) override {
        calls.push_back(delete_active ? "delete_snapshots" : "prune_snapshots");
        return prune_result;
    }
    int discard_snapshot() override {
        calls.push_back("discard_snapshot");
        return discard_result;
    }
    // The relay itself, from the log text get_vm_log reads; not recorded.
    void dump_guest_log_entries() override { VBOX_BASE::dump_guest_log_entries(); }
    // Each call takes the next answer; past the end, nothing changed.
    bool state_may_have_changed() override {
        calls.push_back("changed?");
        if (changes.empty()) return false;
        bool c = changes.front();
        changes.erase(changes.begin());
        return c;
    }
    int set_network_access(bool enabled) override {
        calls.push_back(enabled ? "network on" : "network off");
        network_suspended = !enabled;
        return 0;
    }
    int get_vm_network_bytes_sent(double& sent) override {
        calls.push_back("bytes_sent");
        sent = bytes_sent;
        return 0;
    }
    int get_vm_network_bytes_received(double& received) override {
        calls.push_back("bytes_received");
        received = bytes_received;
        return 0;
    }

    // How many times op was called.
    size_t count(const std::string& op) const {
        size_t n = 0;
        for (const std::string& c : calls) n += c == op;
        return n;
    }
};

}  // namespace drvtest

#endif
