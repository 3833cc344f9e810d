// The VM object that drives VirtualBox by running VBoxManage through one
// command runner. The job driver creates exactly one, and uses it through
// VBOX_BASE.
#ifndef KELVANE_HYPERVISOR_VBOXMANAGE_H
#define KELVANE_HYPERVISOR_VBOXMANAGE_H

#include <cstdint>
#include <string>

#include "hypervisor/vbox_base.h"

namespace vboxmanage {

// Result codes printed by VBoxManage that the system acts on.
constexpr int VBOX_CODE_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
constexpr int VBOX_CODE_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);
constexpr int VBOX_CODE_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// Appends the argument text of a VBoxManage command with the value put between
// double quotes, so the shell passes it as one unchanged argument (", \, $
// and ` get a backslash). Only the quotes are added; callers add the space.
void append_quoted(std::string& command, const std::string& value);
// The quoted form of value, as append_quoted would append it.
std::string quoted(const std::string& value);

class VBOX_VM : public VBOX_BASE {
public:
    VBOX_VM();
    ~VBOX_VM() override;

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    void poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void report_hypervisor_status() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& dir) override;
    int get_default_network_interface(std::string& iface) override;
    int get_vm_network_bytes_sent(double& sent) override;
    int get_vm_network_bytes_received(double& received) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(int32_t& exit_code) override;
    double get_vm_cpu_time() override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percentage) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // Runs "VBoxManage -q " + command (command is rewritten to that full line),
    // retrying the two transient codes (and every failure with retry_failures)
    // up to six runs in all. output gets the last run's text. Returns 0 or the
    // last run's result code; the error report names item.
    int vbm_popen(std::string& command, std::string& output, const char* item, bool log_error = true,
                  bool retry_failures = true, bool log_trace = true);
    // Runs one composed command line once through the shell, stderr merged.
    // 0, the code printed after "(0x", 0x800706BA for RPC_S_SERVER_UNAVAILABLE,
    // or -108 when the shell cannot be started.
    static int vbm_popen_raw(std::string& command, std::string& output);
    // Appends one line to vbox_replay.txt and one record to vbox_trace.txt in
    // the current directory; failures to write are ignored.
    static void write_trace_log(const std::string& command, const std::string& output, int retval);
    // Sets version to the display text of "--version"; unchanged on failure.
    int get_version_information(std::string& version);
    // Always 0; dir is emptied (VBoxManage is found through the search path).
    int get_install_directory(std::string& dir);
};

}  // namespace vboxmanage

#endif
