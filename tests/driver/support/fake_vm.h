// A VM object for in-process driver tests, built on VBOX_BASE alone: it has no
// way to run VBoxManage. Every operation is recorded in calls and fails the
// test unless the test set it up (allow, answer); the answers are the ones set.
// The failure signatures (log_shows_*) and the version comparison stay the
// base's own: they only read vm_log and virtualbox_version, which the test sets
// directly or through vm_log_text. failure_kind is an answer, not an operation: it
// is not recorded, and a code the test gave no kind (failure_kinds, or kind_of) is
// OTHER, 0 NONE, as for a code no rule names.
#ifndef KELVANE_TESTS_DRIVER_FAKE_VM_H
#define KELVANE_TESTS_DRIVER_FAKE_VM_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "hypervisor/vbox_base.h"

namespace drvtest {

class FakeVM : public VBOX_BASE {
  public:
    // The operations in the order they came, with their argument where it matters:
    // "run(restore)", "run(fresh)", "poll(log)", "poll", ...
    std::vector<std::string> calls;

    // Operations set up, by name without argument, with the int result each returns.
    std::map<std::string, int> results;

    // Answers of the operations that return something else than an int result.
    bool system_ready = true;
    std::string system_not_ready_reason;
    bool configuration_available = false;
    bool disk_image_registered = false;
    bool extpack_installed = false;
    double vm_cpu_time = 0;
    double network_bytes_sent = 0, network_bytes_received = 0;
    int32_t vm_exit_code = 0;
    std::string log_text;  // what get_vm_log reads
    std::string floppy_text;
    bool snapshot_found = false;
    bool state_changed = true;
    std::map<int, VM_FAILURE> failure_kinds;  // what failure_kind answers
    std::vector<std::string> guest_types;     // what list_guest_types lists
    // Called by each poll once set up, to move the VM's state as the test wants.
    std::function<void(FakeVM&)> on_poll;

    FakeVM() = default;

    // Sets up ops with result 0.
    void allow(std::initializer_list<const char*> ops) {
        for (const char* op : ops) results.emplace(op, 0);
    }
    // Sets up op with its result.
    void answer(const char* op, int result) { results[op] = result; }
    // Makes code mean kind.
    void kind_of(int code, VM_FAILURE kind) { failure_kinds[code] = kind; }
    // Sets up get_vm_log with the text it reads.
    void vm_log_text(const std::string& text) {
        allow({"get_vm_log"});
        log_text = text;
    }

    size_t count(const std::string& op) const {
        size_t n = 0;
        for (const std::string& c : calls) n += c == op;
        return n;
    }
    // The calls joined by blanks, for comparisons and messages.
    std::string sequence() const {
        std::string s;
        for (const std::string& c : calls) s += (s.empty() ? "" : " ") + c;
        return s;
    }

    int initialize() override { return call("initialize"); }
    int create_vm() override { return call("create_vm"); }
    int register_vm() override { return call("register_vm"); }
    int deregister_vm(bool delete_media) override {
        return call("deregister_vm", delete_media ? "(delete media)" : "");
    }
    int deregister_stale_vm() override { return call("deregister_stale_vm"); }
    void poll(bool log_state) override {
        call("poll", log_state ? "(log)" : "");
        if (on_poll && set_up("poll")) on_poll(*this);
    }
    int start() override { return call("start"); }
    int stop() override { return call("stop"); }
    int poweroff() override {
        int r = call("poweroff");
        if (r == 0) online = false;
        return r;
    }
    int pause() override { return call("pause"); }
    int resume() override { return call("resume"); }
    int create_snapshot(double) override { return call("create_snapshot"); }
    int cleanup_snapshots(bool delete_active) override {
        return call("cleanup_snapshots", delete_active ? "(active too)" : "");
    }
    int restore_snapshot() override { return call("restore_snapshot"); }
    int run(bool do_restore_snapshot) override {
        return call("run", do_restore_snapshot ? "(restore)" : "(fresh)");
    }
    void cleanup() override { call("cleanup"); }
    void dump_hypervisor_logs(bool include_logs) override {
        call("dump_hypervisor_logs", include_logs ? "(full)" : "(exit code)");
    }
    void report_hypervisor_status() override { call("report_hypervisor_status"); }
    void dump_guest_log_entries() override { call("dump_guest_log_entries"); }
    int is_registered() override { return call("is_registered"); }
    bool is_system_ready(std::string& message) override {
        call("is_system_ready");
        if (!system_ready) message = system_not_ready_reason;
        return system_ready;
    }
    bool is_vm_configuration_available() override {
        call("is_vm_configuration_available");
        return configuration_available;
    }
    bool is_disk_image_registered() override {
        call("is_disk_image_registered");
        return disk_image_registered;
    }
    bool is_extpack_installed() override {
        call("is_extpack_installed");
        return extpack_installed;
    }
    int get_guest_additions(std::string& dir) override {
        dir.clear();
        return call("get_guest_additions");
    }
    int get_default_network_interface(std::string& iface) override {
        iface.clear();
        return call("get_default_network_interface");
    }
    int get_vm_network_bytes_sent(double& sent) override {
        sent = network_bytes_sent;
        return call("get_vm_network_bytes_sent");
    }
    int get_vm_network_bytes_received(double& received) override {
        received = network_bytes_received;
        return call("get_vm_network_bytes_received");
    }
    int get_vm_process_id() override { return call("get_vm_process_id"); }
    int get_vm_exit_code(int32_t& exit_code) override {
        exit_code = vm_exit_code;
        return call("get_vm_exit_code");
    }
    double get_vm_cpu_time() override {
        call("get_vm_cpu_time");
        return vm_cpu_time;
    }
    int get_system_log(std::string& log, bool, unsigned int) override {
        log.clear();
        return call("get_system_log");
    }
    int get_vm_log(std::string& log, bool, unsigned int) override {
        log = log_text;
        return call("get_vm_log");
    }
    int get_trace_log(std::string& log, bool, unsigned int) override {
        log.clear();
        return call("get_trace_log");
    }
    int set_network_access(bool enabled) override {
        int r = call("set_network_access", enabled ? "(on)" : "(off)");
        if (r == 0) network_suspended = !enabled;
        return r;
    }
    int set_cpu_usage(int percentage) override {
        return call("set_cpu_usage", "(" + std::to_string(percentage) + ")");
    }
    int set_network_usage(int kilobytes) override {
        return call("set_network_usage", "(" + std::to_string(kilobytes) + ")");
    }
    int read_floppy(std::string& data) override {
        data = floppy_text;
        return call("read_floppy");
    }
    int write_floppy(const std::string&) override { return call("write_floppy"); }
    void lower_vm_process_priority() override { call("lower_vm_process_priority"); }
    void reset_vm_process_priority() override { call("reset_vm_process_priority"); }
    int launch_vm_service() override { return call("launch_vm_service"); }
    int launch_vm_process() override { return call("launch_vm_process"); }
    int discard_snapshot() override { return call("discard_snapshot"); }
    bool state_may_have_changed() override {
        call("state_may_have_changed");
        return state_changed;
    }
    int has_snapshot(bool& found) override {
        found = snapshot_found;
        return call("has_snapshot");
    }
    VM_FAILURE failure_kind(int code) const override {
        auto it = failure_kinds.find(code);
        if (it != failure_kinds.end()) return it->second;
        return code == 0 ? VM_FAILURE::NONE : VM_FAILURE::OTHER;
    }
    int list_guest_types(std::vector<std::string>& ids) override {
        ids = guest_types;
        return call("list_guest_types");
    }

  protected:
    bool set_up(const std::string& op) const { return results.count(op) != 0; }

    // Records op (with its argument text) and returns its result; an op the test did not set
    // up fails the test and returns -1, so the code under test goes on to its end.
    int call(const std::string& op, const std::string& args = "") {
        calls.push_back(op + args);
        auto it = results.find(op);
        if (it == results.end()) {
            ADD_FAILURE() << "operation not set up by the test: " << op << args
                          << " (after: " << sequence() << ")";
            return -1;
        }
        return it->second;
    }
};

}  // namespace drvtest

#endif
