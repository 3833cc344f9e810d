// The VM object: the base VBOX_BASE with the whole virtual interface the job
// driver uses, and the never-instantiated VBOX_VM. The driver sees only this
// interface and VM_FAILURE; hypervisor/vm_factory.h makes the object. The
// operations that drive VirtualBox live in vboxmanage::VBOX_VM (vboxmanage.h).
// What the base implements itself is hypervisor-independent except where its
// comment begins "VirtualBox:" (they read VirtualBox's log texts or version):
// another backend overrides the virtual ones, which the driver calls; the others
// are called only by the VirtualBox class.
#ifndef KELVANE_HYPERVISOR_VBOX_BASE_H
#define KELVANE_HYPERVISOR_VBOX_BASE_H

#include <cstdint>
#include <string>
#include <vector>

#include "hypervisor/vbox_job.h"

namespace FloppyIONS {
class FloppyIO;
}

// Time stamp of a VM log line, read as "%d:%d:%d.%d".
struct VBOX_TIMESTAMP {
    int32_t hours;
    int32_t minutes;
    int32_t seconds;
    int32_t fraction;
};

// Identity and state of a file as stat shows it, to tell whether it changed.
struct VBOX_FILE_ID {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    bool operator==(const VBOX_FILE_ID& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns;
    }
};

// What the slot's copy of a log was brought up to date from, so that a read
// appends only the bytes that are new, and what tail was last read from it.
struct VBOX_LOG_COPY {
    bool valid = false;  // false: the next read copies the whole log
    std::string source;
    VBOX_FILE_ID source_id;      // size is what it was when last looked at
    int64_t source_seen_ns = 0;  // when source_id was taken
    int64_t copied = 0;          // bytes of the source now in the copy
    VBOX_FILE_ID copy_id;        // the copy as we left it
    // First and last bytes copied: a log rewritten in place no longer has them.
    std::string head, end;
    // Raw last bytes of the copy, read when it was as tail_id says.
    bool tail_valid = false;
    VBOX_FILE_ID tail_id;
    unsigned int tail_len = 0;
    std::string tail;
    // Set when the copy was renewed (another log, so another VM process) or new bytes hold a
    // state change line; cleared by state_may_have_changed.
    bool state_change_seen = false;
};

// A VBoxManage command whose failure the runner reported, kept to say why a start failed.
struct VBOX_FAILED_COMMAND {
    int code = 0;            // the runner's result; 0: none failed yet
    std::string item;        // the runner's name for the command ("start VM", "modifymem")
    std::string subcommand;  // VBoxManage's ("startvm", "modifyvm")
    std::string first_line;  // the tool's first error line, without its "VBoxManage: error: "
    std::string output;
};

// VirtualBox: the first line of a VBoxManage output that says what went wrong: the text after the
// first "error: " prefix, else the first line that is not a warning, a progress bar or a wait
// notice; carriage returns removed, at most 512 characters. Empty when there is none.
std::string first_error_line(const std::string& output);

// Characters of the VM log's end kept in vm_log, where the failure signatures are searched.
constexpr unsigned int VM_LOG_TAIL = 8192;
// Characters of the VM log's end searched for new guest lines.
constexpr unsigned int GUEST_LOG_TAIL = 16384;
// The slot's record of the last guest log line relayed: the log's identity, then its stamp.
constexpr const char* GUEST_LOG_MARK_FILENAME = "vbox_guest_log_mark";

// What run returns when the job was asked to stop (quit, or a client gone) before the VM
// started, or when VirtualBox could not tell whether the VM is registered: the driver asks
// the client to clean up and try again later.
constexpr int VM_STOPPED_BEFORE_START = -1000;

// What a failed operation's result means to the driver, whatever the hypervisor's own codes
// are: the VM object sorts its codes into these (failure_kind), and the driver decides on them.
enum class VM_FAILURE {
    NONE,                 // the result 0: no failure
    SESSION_LOCKED,       // another process holds the VM's session; it cannot be controlled
    SERVICE_CRASHED,      // the hypervisor's service went away and is not there to clean up
    SERVICE_UNREACHABLE,  // the service could not be reached, or stopped during the call
    TOOL_TIMED_OUT,       // the hypervisor's tool did not finish in time and was killed
    TOOL_FAILED,          // the tool ended by a signal, or failed without saying why
    JOB_REFUSED,          // the job's settings, guest type or files refused: every try meets it
    OTHER,                // any other result, the driver's own codes among them
};

// Slot file naming the VM whose creation ran to its end; written last by create_vm, so a VM
// registered without it was left half-built by a kill or an early exit.
constexpr const char* VM_CREATED_FILENAME = "vbox_vm_created";

// The VM's state, as the flags show it after the last poll (pause and resume set suspended
// at once). VirtualBox names many more states; poll's table in vm_control.cpp maps each of
// them to one of these rows.
//
//   state       online suspended saving restoring crashed saved
//   OFF           -       -        -       -        -      -     powered off, or never started
//   RESTORING     x       -        -       x        -      -
//   RUNNING       x       -        -       -        -      -
//   PAUSED        x       x        -       -        -      -
//   SAVING        x       -        x       -        -      -
//   SAVED         -       -        -       -        -      x     off, its state kept
//   CRASHED       -       -        -       -        x      -     aborted, gurumeditation
//
// Transitions and the function behind each:
//   OFF       -> RESTORING -> RUNNING  [start]         VirtualBox restores a saved state
//   OFF       -> RUNNING               [start]         run: register_vm or create_vm, and
//                                                      restore_snapshot first when asked
//   RUNNING   -> PAUSED                [pause]         also create_snapshot, around the take
//   PAUSED    -> RUNNING               [resume]
//   RUNNING   -> SAVING -> SAVED       [stop]          savestate; killed past 300 s
//   RUNNING   -> OFF                   [poweroff]      killed past 300 s
//   RUNNING   -> CRASHED               [poll]          VirtualBox, or a VM process gone
//   RUNNING   -> SAVED                 [poll]          saved from outside the job
//   any       -> (not registered)      [cleanup]       poll, poweroff, deregister_vm
class VBOX_BASE : public VBOX_JOB {
  public:
    // Set by initialize (host_discovery.cpp); constant afterwards.

    // VirtualBox's per-user home, where VBoxSVC.log lives; read by get_system_log. Taken
    // from the init data when the client runs in a sandbox.
    std::string virtualbox_home_directory;
    // Empty on this platform (VBoxManage is found through the search path).
    std::string virtualbox_install_directory;
    // Full path of the default Guest Additions ISO; read by create_vm.
    std::string virtualbox_guest_additions;
    // "VirtualBox VboxManage Interface (Version: " + version + ")"; the driver logs it and
    // checks it for known bad versions.
    std::string virtualbox_version;

    // Set by create_vm (vm_create.cpp); used by read_floppy / write_floppy (vm_logs.cpp).

    // Owned; created when enable_floppyio is set, deleted by the destructor.
    FloppyIONS::FloppyIO* floppy;
    // Opens the channel on floppy_image_filename: a fresh zero-filled image when creating the
    // VM; with keep_image, the image an earlier run attached, as it is (a missing or unusable
    // one is made afresh). 0, or ERR_FWRITE when no image can be written.
    int open_floppy(bool keep_image);

    // Kept by poll and the log readers (vm_control.cpp, vm_logs.cpp).

    // Last tail (at most VM_LOG_TAIL characters) of the VM's execution log, refreshed by
    // refresh_vm_log: by poll while the VM is online, and by the driver before it searches
    // the failure signatures of a VM that went off or did not start.
    std::string vm_log;
    // Stamp of the last guest log line already relayed; kept by dump_guest_log_entries.
    VBOX_TIMESTAMP vm_log_timestamp;
    // Which VM process's log that stamp belongs to (its "Log opened" line): each VM process
    // writes a new log whose time starts again at 0. Kept with the stamp in
    // GUEST_LOG_MARK_FILENAME, so a restarted kelvane relays each guest line once.
    std::string vm_log_identity;
    bool guest_log_mark_read = false;
    // The slot's copy of the VM log, kept up to date by get_vm_log.
    VBOX_LOG_COPY vm_log_copy;

    // Set by the runner whenever it reports a failed command (command_runner.cpp).
    VBOX_FAILED_COMMAND failed_command;
    // VirtualBox: keeps what failed_command describes from VBoxManage's output
    // (failed_command.cpp).
    void note_failed_command(int code, const char* item, const std::string& command,
                             const std::string& output);

    // Set by the driver before run (job_setup.cpp).

    // The VM's name as derived from the job.
    std::string vm_master_name;
    // The result name, or "standalone".
    std::string vm_master_description;

    // Set by run, register_vm and create_vm (registration.cpp, vm_create.cpp).

    // Name used in every command addressing the VM: vm_master_name, or a UUID while
    // deregister_stale_vm removes a stale VM.
    std::string vm_name;

    // Set by the driver before run (job_setup.cpp).

    // Virtual CPUs as decimal text; "1" also marks the legacy fall-back configuration.
    std::string vm_cpu_count;
    // File names relative to the slot directory.
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;

    // Kept by the snapshot operations (snapshots.cpp): the UUID of the current snapshot when
    // this run took it, and of the one that was current before that take while it still
    // exists; empty when not known (the next prune then lists the snapshots).
    std::string current_snapshot_uuid;
    std::string previous_snapshot_uuid;

    // Kept by get_vm_cpu_time (vm_control.cpp).

    // Highest CPU time of the VM process tree seen so far; never decreases.
    double current_cpu_time;

    // The state flags drawn above: kept by poll (vm_control.cpp); suspended also by pause and
    // resume, network_suspended only by set_network_access (throttles.cpp). The driver reads
    // them, never writes them.

    bool suspended;
    // The network cable is disconnected.
    bool network_suspended;
    bool online;  // false whenever crashed is true
    bool saving;
    bool restoring;
    bool crashed;
    // Off with its state kept for a later run: saved from outside while the job
    // ran, or stopped while an outside operation holds it.
    bool saved;

    // Set by the driver before initialize and run (job_setup.cpp, start_sequence.cpp).

    // "--register_only": run stops after registration.
    bool register_only;
    // Host port of the remote desktop server: restored from the checkpoint state, replaced
    // by create_vm when it picks one, written back by the driver.
    int32_t rd_host_port;
    // Start without a window; cleared for a windowed client or a standalone run.
    bool headless;
    // The checkpoint state records run or CPU time: the job has done work in this slot.
    bool checkpoint_recorded = false;

    // Set by start through get_vm_process_id, or by launch_vm_process (vm_control.cpp).

    // Process id of the VM's hypervisor process; 0 while unknown.
    int32_t vm_pid;
    // Called by create_vm once the VM is configured and before the creation mark is
    // written, so the caller keeps what creation chose (the host ports) before the VM
    // counts as created. Non-zero fails the creation as an unwritten mark does. May be null.
    int (*on_vm_created)(VBOX_BASE& vm) = nullptr;

    VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // 0 and 1 (vbox_base.cpp). Frees the floppy channel; never touches the VM itself.
    virtual ~VBOX_BASE();

    // Each slot's comment names the file that implements it. The slots the base implements are
    // not pure; the others are vboxmanage::VBOX_VM's. Reading the runtime's
    // globals: initialize, register_vm, deregister_vm, create_vm and start take a copy of the
    // init data (velor_get_init_data: the slot, the sandbox, the host's CPU features); run reads
    // velor_status (quit_request, no_heartbeat, abort_request) through stop_requested between
    // its steps, as create_vm does between its commands. No other slot reads them.

    // 2 (host_discovery.cpp): finds VirtualBox's home, reads the version and Guest Additions path.
    virtual int initialize() = 0;
    // 3 (vm_create.cpp): creates, registers and configures the VM from the job options.
    virtual int create_vm() = 0;
    // 4 (registration.cpp): registers the VM configuration file found in the slot directory.
    virtual int register_vm() = 0;
    // 5 (registration.cpp): removes snapshots, controllers, the VM and its media registrations.
    virtual int deregister_vm(bool delete_media) = 0;
    // 6 (registration.cpp): removes a registration left behind by an earlier run of this slot.
    virtual int deregister_stale_vm() = 0;
    // 7 (vm_control.cpp): reads the VM state into the flags, refreshes vm_log, relays guest lines.
    virtual void poll(bool log_state) = 0;
    // 8 (vm_control.cpp): starts the VM and waits for its process id.
    virtual int start() = 0;
    // 9 (vm_control.cpp): saves the VM's state and waits until it is no longer online.
    virtual int stop() = 0;
    // 10 (vm_control.cpp): powers the VM off and waits until it is no longer online.
    virtual int poweroff() = 0;
    // 11 (vm_control.cpp)
    virtual int pause() = 0;
    // 12 (vm_control.cpp)
    virtual int resume() = 0;
    // 13 (snapshots.cpp): takes a snapshot named after the elapsed time (the guest paused
    // around the take). Older snapshots stay until cleanup_snapshots(false) prunes them, so a
    // checkpoint whose state file cannot be written can still go back with discard_snapshot.
    virtual int create_snapshot(double elapsed_time) = 0;
    // 14 (snapshots.cpp): deletes stale snapshots (the current one too when asked). Keeping
    // the current one after a take of this run, only the snapshot it replaced is deleted,
    // without a listing.
    virtual int cleanup_snapshots(bool delete_active) = 0;
    // 15 (snapshots.cpp): restores the current snapshot.
    virtual int restore_snapshot() = 0;
    // 16 (registration.cpp): registers or creates the VM as needed, then starts it. 0, a code
    // of the step that failed, ERR_NOT_EXITED when a VM left running would not power off,
    // ERR_FOPEN after registration with register_only, or VM_STOPPED_BEFORE_START.
    virtual int run(bool do_restore_snapshot);
    // 17 (registration.cpp): powers off, deregisters with media deletion, waits 5 seconds.
    virtual void cleanup();
    // 18 (vm_logs.cpp): writes the service, VM and trace logs and the VM exit code to stderr.
    virtual void dump_hypervisor_logs(bool include_logs) = 0;
    // 19 (vm_control.cpp): status report hook.
    virtual void report_hypervisor_status() = 0;
    // VirtualBox: 20 (vm_logs.cpp): relays new "Guest Log:" lines of the VM log to the job's log.
    virtual void dump_guest_log_entries();
    // VirtualBox: logs the "Guest Log:" lines of log stamped later than last, moving last on.
    void relay_guest_lines(const std::string& log, VBOX_TIMESTAMP& last);
    // 21 (registration.cpp): 0 when a VM named vm_master_name is registered, ERR_NOT_FOUND
    // when not.
    virtual int is_registered() = 0;
    // 22 (host_discovery.cpp): whether VirtualBox answers and its kernel driver is loaded.
    virtual bool is_system_ready(std::string& message) = 0;
    // 23 (registration.cpp): whether the VM configuration file exists in the slot directory.
    virtual bool is_vm_configuration_available() = 0;
    // Whether VM_CREATED_FILENAME names vm_master_name (not virtual: no slot of its own).
    bool is_vm_creation_complete();
    // For a registered VM without the creation mark (registration.cpp; not virtual): 1 when it
    // holds the job's work (a snapshot, or checkpoint_recorded) and is kept, marked as
    // created; 0 when it holds none and may be built again; VM_STOPPED_BEFORE_START when
    // VirtualBox cannot list its snapshots.
    int holds_job_work();
    // Whether the client asked to quit or abort, or stopped answering (registration.cpp; not
    // virtual). Start-up steps may each take minutes, so they stop between them and return
    // VM_STOPPED_BEFORE_START; a VM left half-built has no creation mark and is built again.
    bool stop_requested();
    // 24 (registration.cpp): whether the disk image (or the cache disk) is known to VirtualBox.
    virtual bool is_disk_image_registered() = 0;
    // 25 (host_discovery.cpp): whether the extension pack with the remote desktop server is
    // installed.
    virtual bool is_extpack_installed() = 0;
    // VirtualBox: whether it can serve the remote desktop (host_discovery.cpp; not virtual): from
    // 7.2.6 on it always can, before only with the extension pack.
    bool is_remote_desktop_available();
    // VirtualBox: 26-31 (vm_logs.cpp): its failure signatures searched in vm_log; they run no
    // command.
    virtual bool log_shows_vm_extensions_disabled();
    virtual bool log_shows_vm_extensions_in_use();
    virtual bool log_shows_vm_extensions_unsupported();
    virtual bool log_shows_power_up_failure();
    virtual bool log_shows_host_out_of_memory();
    virtual bool log_shows_guest_out_of_memory();
    // VirtualBox: 32 (host_discovery.cpp): whether the installed VirtualBox is strictly newer
    // than the given version.
    virtual bool is_virtualbox_version_newer(int maj, int min, int rel);
    // 33 (host_discovery.cpp): path of the default Guest Additions ISO; ERR_NOT_FOUND when
    // none is listed.
    virtual int get_guest_additions(std::string& dir) = 0;
    // 34 (host_discovery.cpp): the current working directory; false when it cannot be determined.
    virtual bool get_slot_directory(std::string& dir);
    // 35 (host_discovery.cpp): first host interface usable for bridging; ERR_NOT_FOUND when
    // none is listed.
    virtual int get_default_network_interface(std::string& iface) = 0;
    // 36 (throttles.cpp): sum of the VM's network transmit counters.
    virtual int get_vm_network_bytes_sent(double& sent) = 0;
    // 37 (throttles.cpp): sum of the VM's network receive counters.
    virtual int get_vm_network_bytes_received(double& received) = 0;
    // 38 (vm_control.cpp): finds the VM process id in the VM log and stores it in vm_pid.
    virtual int get_vm_process_id() = 0;
    // 39 (vm_control.cpp): wait status of the VM process if it has ended, else 0.
    virtual int get_vm_exit_code(int32_t& exit_code) = 0;
    // 40 (vm_control.cpp): CPU time of the VM process tree in seconds (current_cpu_time).
    virtual double get_vm_cpu_time() = 0;
    // 41 (vm_logs.cpp): reads the VirtualBox service log (through its copy in the slot).
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    // 42 (vm_logs.cpp): reads the VM's execution log (through its copy in the slot); the one
    // reader of it.
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    // Rereads vm_log, the last VM_LOG_TAIL characters, through get_vm_log (no slot of its own).
    void refresh_vm_log();
    // 43 (vm_logs.cpp): reads vbox_trace.txt in place; ERR_NOT_FOUND when it does not exist.
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) = 0;
    // 44 (throttles.cpp): connects or disconnects the VM's network cable.
    virtual int set_network_access(bool enabled) = 0;
    // 45 (throttles.cpp): sets the VM's CPU execution cap.
    virtual int set_cpu_usage(int percentage) = 0;
    // 46 (throttles.cpp): sets the VM's network bandwidth limit in KB/s, 0 for unlimited.
    virtual int set_network_usage(int kilobytes) = 0;
    // 47 (vm_logs.cpp): the guest's message from the floppy channel; 1 when it is not in use.
    virtual int read_floppy(std::string& data);
    // 48 (vm_logs.cpp): writes data to the floppy channel; 1 when it is not in use.
    virtual int write_floppy(const std::string& data);
    // 49 (vm_control.cpp): VM process nice value 10.
    virtual void lower_vm_process_priority() = 0;
    // 50 (vm_control.cpp): VM process nice value 0.
    virtual void reset_vm_process_priority() = 0;
    // 51 (vm_control.cpp): ERR_EXEC; running the VM as a service is not available here.
    virtual int launch_vm_service();
    // 52 (vm_control.cpp): forks and executes the VM front end directly.
    virtual int launch_vm_process() = 0;
    // 53 (snapshots.cpp): whether the VM holds any snapshot; 0 or the listing's failure.
    virtual int has_snapshot(bool& found) = 0;
    // 54 (snapshots.cpp): deletes the snapshot the last create_snapshot took, so the one
    // before it is current again (the VM's running state is untouched).
    virtual int discard_snapshot() = 0;
    // 55 (vm_logs.cpp): whether the VM's state may have changed since the last call: the VM
    // process is gone or unknown, or the VM log was replaced (a new VM process) or shows a
    // state change. Brings the slot's copy of the VM log up to date.
    virtual bool state_may_have_changed() = 0;
    // 56 (failed_command.cpp): what the result code of one of these operations means (with
    // failed_command when it reported that code); runs nothing.
    virtual VM_FAILURE failure_kind(int code) const = 0;
    // 57 (host_discovery.cpp): the ids of the guest types the hypervisor can create, as it
    // spells them. 0; ERR_FOPEN when its tool cannot be started; else the listing's failure
    // (ids then holds what could be read).
    virtual int list_guest_types(std::vector<std::string>& ids) = 0;
    // VirtualBox: 58 (failed_command.cpp): one line for the client and the log when run's
    // result r is the last reported failure's: "ITEM (VBoxManage SUBCOMMAND): FIRST ERROR
    // LINE". Empty otherwise.
    virtual std::string failed_command_summary(int r) const;
    // VirtualBox: 59 (vm_logs.cpp): whether the VM log or the output of the failed start r says
    // that its kernel driver is not installed or not loaded.
    virtual bool start_shows_driver_not_installed(int r);
    // What poll does besides the state query (not virtual): refreshes vm_log while the VM
    // is online and relays new guest lines.
    void follow_vm_log();
};

// Leaves the same operations abstract; never instantiated.
class VBOX_VM : public VBOX_BASE {
  public:
    VBOX_VM();
    ~VBOX_VM() override;
};

#endif
