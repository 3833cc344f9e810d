// Shared declarations of the VirtualBox simulator: the machine model, its storage under the
// per-user home, the clock, fault rules, the command handlers and the VM process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vsim {

// ---- clock (scaled by KELVANE_TIME_SCALE around KELVANE_TIME_ORIGIN) ----

// Scaled seconds since the epoch.
double now();
// Sleeps for x scaled seconds.
void sleep_for(double x);
// Sleeps for x real seconds (polling loops that must stay fast whatever the scale).
void sleep_real(double x);
// The clock scale in effect (1 when unset or invalid).
double time_scale();
// Real seconds since the epoch, for time-outs that must not scale.
double launch_clock();

// ---- small helpers ----

std::string escape_field(const std::string& s);
std::string unescape_field(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
std::string json_string(const std::string& s);
std::string new_uuid();
// A UUID derived from a text, stable across runs (for media never registered).
std::string hashed_uuid(const std::string& text);
bool read_file(const std::string& path, std::string& out);
// Writes through a temporary file in the same directory and a rename; false on failure.
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
bool make_dirs(const std::string& path);
void remove_tree(const std::string& path);
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
// Folder and file name VirtualBox derives from a machine name.
std::string sanitize_name(const std::string& name);
bool starts_with(const std::string& s, const std::string& p);
std::string lower(std::string s);
std::string iso_time(double t, bool zulu);
std::string trim(const std::string& s);
bool parse_long(const std::string& s, long long& v);
bool parse_double(const std::string& s, double& v);
// Glob match with '*' and '?'.
bool glob_match(const std::string& pat, const std::string& s);

// Process start time (clock ticks since boot) or 0 when the process is gone or a zombie.
unsigned long long process_start_time(long pid);
bool process_alive(long pid, unsigned long long start_time);

// ---- per-user home and its lock ----

// VBOX_USER_HOME, else HOME + "/.VirtualBox"; empty when neither is set.
std::string user_home();

// Exclusive lock on the whole simulated service state (flock on a file in the home).
class HomeLock {
  public:
    explicit HomeLock(const std::string& home);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// ---- machine model ----

struct Controller {
    std::string name;
    std::string bus;   // ide, sata, scsi, sas, floppy, usb, pcie, virtio
    std::string type;  // PIIX4, IntelAhci, I82078, ...
    int portcount = 0;
    bool hostiocache = true;
    bool bootable = true;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // medium UUID, or empty for an empty drive
};

struct NatRule {
    std::string name, proto, host_ip;
    int host_port = 0;
    std::string guest_ip;
    int guest_port = 0;
};

struct BandwidthGroup {
    std::string name, type;
    long long limit = 0;  // bytes per second
};

struct SharedFolder {
    std::string name, host_path;
    bool writable = true, automount = false;
};

struct Config {
    std::string name, description, ostype = "Other";
    long long memory = 1024;
    int cpus = 1;
    int cpucap = 100;
    std::string chipset = "piix3";
    bool acpi = true, ioapic = true, hwvirtex = true;
    std::string boot[4] = {"floppy", "dvd", "disk", "none"};
    std::string nic1 = "nat";
    bool cable1 = true;
    bool natdnsproxy1 = false;
    std::string bridge1;
    long long nicspeed1 = 0;
    bool usb = false;
    std::string uart1 = "off", uart2 = "off", lpt1 = "off", lpt2 = "off";
    std::string audio = "default";
    std::string clipboard = "disabled", draganddrop = "disabled";
    bool vrde = false;
    std::string vrdeport = "3389", vrdeextpack, vrdeauthlibrary, vrdeauthtype = "null";
    std::string vrdeaddress;  // empty: every interface
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<NatRule> natrules;
    std::vector<BandwidthGroup> bwgroups;
    std::vector<SharedFolder> sharedfolders;
};

// Where the guest is in its script: the step index and the scaled seconds of that step done.
struct GuestPos {
    long long pc = 0;
    double done = 0;
};

struct Snapshot {
    std::string uuid, name, description, parent;
    double time = 0;
    bool online = false;  // taken from a running machine: restoring it gives a saved machine
    GuestPos pos;
    Config cfg;
};

struct Machine {
    std::string uuid;
    std::string settings_file;  // absolute path of NAME.vbox
    Config cfg;
    std::string state = "poweroff";
    double state_time = 0;
    std::string state_file;  // .sav path while saved
    GuestPos saved_pos;
    std::vector<Snapshot> snapshots;  // parents before children
    std::string current_snapshot;
    // Session of a VM process (empty token: none).
    std::string token;
    long pid = 0;
    unsigned long long pid_start = 0;
    double launch_time = 0;
    GuestPos pos;
    double step_t0 = 0;  // scaled time the current step's clock started; 0 while frozen
    long long tx = 0, rx = 0;
    bool restoring_from_saved = false;
    bool hold_starting = false, hold_restoring = false, hold_saving = false, no_pid_line = false;
    std::string start_failure;  // text the VM process writes into its log before failing
    std::string start_error;    // set by a VM process that failed to start, for startvm
    std::string save_error;     // set by a VM process whose save failed, for controlvm savestate
    std::string powered_on;     // token of the last session that got past starting, for startvm
    std::string folder() const;
    std::string log_dir() const { return folder() + "/Logs"; }
    bool online() const;
    // A machine whose settings file has gone (its folder removed) is inaccessible: VirtualBox
    // lists it as "<inaccessible>", finds it by UUID only and can do little more than
    // unregister it.
    bool accessible() const;
    Snapshot* find_snapshot(const std::string& name_or_uuid);
};

struct Medium {
    std::string uuid, path, type;  // type: hdd, dvd, floppy
    std::string parent;            // differencing image: the image it is based on
};

struct Registry {
    std::vector<Machine> machines;
    std::vector<Medium> media;
    // By UUID, or by name among the accessible machines (also the inaccessible ones with
    // inaccessible_by_name, as older releases found them).
    Machine* find_machine(const std::string& name_or_uuid);
    Medium* find_medium(const std::string& path_or_uuid);
    Medium* find_medium_uuid(const std::string& uuid);
    // The base image at the end of a medium's chain of differencing images (null when unknown).
    Medium* base_of(const std::string& uuid);
    // Media the machine's states use, with the images they are based on.
    std::vector<std::string> media_of(const Machine& m);
};

// A new differencing image on parent for the machine's current state; returns its UUID.
std::string new_diff_image(Registry& reg, const Machine& m, const std::string& parent);
// Replaces every use of medium from by to (all states of the machine) and drops from.
void merge_image(Registry& reg, Machine& m, const std::string& from, const std::string& to);

// Loads the registry of home (empty when there is none yet). Caller holds the lock.
Registry load_registry(const std::string& home);
// Writes the registry and the settings file of every machine that changed. Caller holds the lock.
bool save_registry(const std::string& home, const Registry& reg);
// Settings file text of one machine with the media it uses.
std::string machine_settings_text(const Machine& m, const Registry& reg);
// Parses a settings file; false when it is not one of ours.
bool parse_settings(const std::string& text, Machine& m, std::vector<Medium>& media);
// Marks machines whose VM process died without a clean transition as aborted; true when any
// changed.
bool reap_dead_sessions(Registry& reg);
void set_state(Machine& m, const std::string& state);
// Clears the session fields after the VM process has gone.
void end_session(Machine& m);
// Freezes the step clock of a running guest (pause, save, snapshot).
GuestPos live_pos(const Machine& m);

// ---- fault rules ----

struct CommandFault {
    bool hit = false;
    double hang = 0;
    bool silent = false;
    int exit_status = 1;
    std::string fail;  // lock, noservice, svcdown, svcstopped, svckilled, rpc, or a hex code
    std::string text;
    int signal = 0;            // end the call by this signal (after hang=), doing nothing
    bool kill_caller = false;  // SIGKILL the calling program once the command has run
    double hang_after = 0;     // once the command has run: wait this long before ending
    int signal_after = 0;      // once the command has run (after hang_after): end by this signal
    std::string mark;          // file in the home that gets a line as the call begins
};

// Finds and consumes the first command rule matching args (after the global options).
CommandFault take_command_fault(const std::string& home, const std::vector<std::string>& args);
// Value of a setting rule ("version", "hostinfo", "extpacks", "guest-additions"), or empty.
std::string fault_setting(const std::string& home, const std::string& key);
// Whether the host lacks VirtualBox's kernel driver ("driver missing", or the start-up
// script's "wrapper no-device"): no VM can start. What the VM process then says.
bool driver_missing(const std::string& home);
// "inaccessible by-name": a name still finds an inaccessible machine; set for each call.
extern bool inaccessible_by_name;

extern const char* const kDriverMissingText;

struct VmFault {
    bool hold_starting = false, hold_restoring = false, hold_saving = false, no_pid_line = false;
    std::string start_failure;
};
// Consumes the machine rules that apply to event ("start" or "savestate"). Caller holds the lock.
VmFault take_vm_faults(const std::string& home, const Machine& m, const std::string& event);

// ---- the tool and the VM process ----

int run_command(const std::string& home, std::vector<std::string> args);
int vm_process_main(const std::string& home, const std::string& uuid, const std::string& token);
// Appends a line to the VM log with the relative time stamp of a process started at t0.
void vm_log_line(const std::string& log_path, double t0, const std::string& text);
void service_log(const std::string& home, const std::string& text);

extern const char* const kVersion;
extern const char* const kGuestScriptMarker;

}  // namespace vsim
