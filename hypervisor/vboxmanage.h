// The VM object that drives VirtualBox by running VBoxManage through one
// command runner. The job driver creates exactly one, and uses it through
// VBOX_BASE.
#ifndef KELVANE_HYPERVISOR_VBOXMANAGE_H
#define KELVANE_HYPERVISOR_VBOXMANAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "hypervisor/vbox_base.h"

struct APP_INIT_DATA;

namespace vboxmanage {

// Result codes printed by VBoxManage that the system acts on.
constexpr int VBOX_CODE_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
constexpr int VBOX_CODE_SERVER_EXEC_FAILURE = static_cast<int>(0x80080005u);
constexpr int VBOX_CODE_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);
// VBOX_E_OBJECT_NOT_FOUND: nothing of that name or id is registered.
constexpr int VBOX_CODE_OBJECT_NOT_FOUND = static_cast<int>(0x80BB0001u);
// What a Linux host prints when the service went away during a call (NS_ERROR_CALL_FAILED, or
// NS_ERROR_ABORT without error details); retried like the two codes above.
constexpr int VBOX_CODE_CALL_FAILED = static_cast<int>(0x800706BEu);
constexpr int VBOX_CODE_ABORTED = static_cast<int>(0x80004004u);
// E_INVALIDARG (a setting VirtualBox rejects) and VBOX_E_FILE_ERROR (a medium file missing).
constexpr int VBOX_CODE_INVALID_ARG = static_cast<int>(0x80070057u);
constexpr int VBOX_CODE_FILE_ERROR = static_cast<int>(0x80BB0004u);

// The runner's own codes. A run that ended by a signal, or with a non-zero exit status but no
// result code in its output, failed (not transient).
constexpr int VBOX_CODE_TOOL_FAILED = -1001;
// A run killed after its time limit (transient, but retried only once, and only for a command
// with the short limit while the client still wants the job to run).
constexpr int VBOX_CODE_TOOL_TIMED_OUT = -1002;

// Time limits of one run, in job seconds: queries and configuration, and the commands that
// move the guest's memory or disks (startvm, savestate, snapshots).
constexpr double TOOL_TIME_LIMIT = 180;
constexpr double LONG_TOOL_TIME_LIMIT = 1800;

// What the runner does when a run of one kind of command fails: write the error report
// (log_error), run it again for any failure and not only the transient ones (retry_failures),
// and record every run in vbox_trace.txt / vbox_replay.txt (log_trace). A run's time limit
// follows the command itself (command_time_limit), whatever the policy.
struct VBM_POLICY {
    bool log_error;
    bool retry_failures;
    bool log_trace;
};
// Configuration and control commands whose failure ends the operation.
constexpr VBM_POLICY VBM_CONFIGURE{true, true, true};
// Start, save state, power off, snapshot restore, and a checkpoint's snapshot listing and
// deletion: a failure other than a transient one is not repeated.
constexpr VBM_POLICY VBM_CONTROL{true, false, true};
// Probes whose failure is an expected answer (registration checks, extension packs).
constexpr VBM_POLICY VBM_PROBE{false, false, true};
// Best-effort commands (clean-up, optional settings): a failure is left as it is, silent
// apart from the trace.
constexpr VBM_POLICY VBM_BEST_EFFORT{false, false, true};
// Best-effort commands worth repeating: media removal during the stale clean-up.
constexpr VBM_POLICY VBM_BEST_EFFORT_RETRIED{false, true, true};
// poll's state query, once a second: no trace, no report.
constexpr VBM_POLICY VBM_STATE_QUERY{false, false, false};

// While one lives, a stop request of the client does not cut tool runs short: the runs of the
// job's own ending (power-off, clean-up) go to their end. Main thread only.
class TOOL_RUNS_WHOLE {
  public:
    TOOL_RUNS_WHOLE();
    ~TOOL_RUNS_WHOLE();
    TOOL_RUNS_WHOLE(const TOOL_RUNS_WHOLE&) = delete;
    TOOL_RUNS_WHOLE& operator=(const TOOL_RUNS_WHOLE&) = delete;
};

// Called on the runner's thread about once a job second while a tool run, or the pause before
// its retry, has lasted a few seconds: the driver sends its status report there, as its loop
// does each second. nullptr (the default) calls nothing.
using TOOL_WAIT_HOOK = void (*)();
void set_tool_wait_hook(TOOL_WAIT_HOOK hook);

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
    int has_snapshot(bool& found) override;
    int discard_snapshot() override;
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
    VM_FAILURE failure_kind(int code) const override;
    // VirtualBox's files: its logs, the VM's settings file, its front end.
    void dump_hypervisor_logs(bool include_logs) override;
    bool is_vm_configuration_available() override;
    int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    int launch_vm_process() override;
    bool state_may_have_changed() override;
    int list_guest_types(std::vector<std::string>& ids) override;

    // Runs "VBoxManage -q " + command (command is rewritten to that full line),
    // retrying the two transient codes (and every failure with retry_failures)
    // up to six runs in all; a timed-out run is logged and retried at most once
    // (see VBOX_CODE_TOOL_TIMED_OUT). output gets the last run's text. Returns 0 or the
    // last run's result code; the error report names item. A failed run whose output holds
    // expected_failure is returned at once, without a report: the caller handles that answer.
    // When the client asks to quit or abort, or stops answering, after the call began (and no
    // TOOL_RUNS_WHOLE lives), the run under way is killed within a fraction of a second and no
    // retry follows: VM_STOPPED_BEFORE_START, logged, no error report.
    int vbm_popen(std::string& command, std::string& output, const char* item,
                  bool log_error = true, bool retry_failures = true, bool log_trace = true,
                  const char* expected_failure = nullptr);
    // The same, with the three flags taken from one of the named policies above.
    int vbm_popen(std::string& command, std::string& output, const char* item,
                  const VBM_POLICY& policy, const char* expected_failure = nullptr) {
        return vbm_popen(command, output, item, policy.log_error, policy.retry_failures,
                         policy.log_trace, expected_failure);
    }
    // Runs one composed command line once: the tool is started with the arguments the shell
    // would have made of the text (no shell runs), in its own process group, with LC_ALL=C,
    // stderr merged. 0, the code printed after "(0x", VBOX_CODE_TOOL_FAILED, 0x800706BA for
    // RPC_S_SERVER_UNAVAILABLE, VBOX_CODE_TOOL_TIMED_OUT past time_limit job seconds (the
    // group is killed), or ERR_FOPEN when the tool cannot be started. Without time_limit, the
    // command's own limit applies. The tool is killed when the thread that started it ends,
    // and, as in vbm_popen, when a stop is asked for during the run (VM_STOPPED_BEFORE_START).
    static int vbm_popen_raw(std::string& command, std::string& output);
    static int vbm_popen_raw(std::string& command, std::string& output, double time_limit);
    // TOOL_TIME_LIMIT or LONG_TOOL_TIME_LIMIT for a full command line.
    static double command_time_limit(const std::string& command);
    // The result code of a finished run from its output and wait status (no RPC override).
    static int result_code(const std::string& output, int status);
    // Failures the runner always retries with growing delays.
    static bool is_transient(int retval, const std::string& output);
    // A Linux host's forms of "the VirtualBox service cannot be reached or went away".
    static bool is_service_unreachable(int retval, const std::string& output);
    // Appends one line to vbox_replay.txt and one record to vbox_trace.txt in
    // the current directory; failures to write are ignored.
    static void write_trace_log(const std::string& command, const std::string& output, int retval);
    // Unregisters, keeping every file, each registration VirtualBox lists as inaccessible whose
    // settings file is this slot's VM's (its folder has gone). True when one was removed.
    bool remove_inaccessible_vm();
    // vbm_popen_raw's run; watch_stop: a stop request cuts it short.
    static int run_tool(std::string& command, std::string& output, double time_limit,
                        bool watch_stop);
    // Sets version to the display text of "--version"; unchanged on failure.
    int get_version_information(std::string& version);
    // Always 0; dir is emptied (VBoxManage is found through the search path).
    int get_install_directory(std::string& dir);

  private:
    // The steps of create_vm (vm_create.cpp), in their order. Each returns 0 or the code of
    // its first failing command; checked_step turns a success into VM_STOPPED_BEFORE_START
    // when the client wants the job stopped.
    int create_registered_vm(const std::string& slot_directory);
    int set_machine_options();
    int set_network_options();
    int disable_unused_devices();
    int set_hardware_acceleration(const APP_INIT_DATA& aid);
    int add_storage_controllers();
    int attach_disks(const std::string& slot_directory);
    int attach_floppy(const std::string& slot_directory);
    int add_bandwidth_group();
    int add_port_forwards();
    int enable_remote_desktop_server();
    int add_shared_folder(const std::string& slot_directory);
    int mark_created();
    int checked_step(int retval);
};

}  // namespace vboxmanage

#endif
