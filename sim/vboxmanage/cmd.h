// Helpers shared by the command handlers.
#pragma once

#include <string>
#include <vector>

#include "output.h"
#include "sim.h"

namespace vsim {

using Args = std::vector<std::string>;

// The service state while the home lock is held; changes are written when it goes out of scope.
struct Locked {
    explicit Locked(const std::string& home_dir)
        : home(home_dir), lock(home_dir), reg(load_registry(home_dir)) {
        dirty = reap_dead_sessions(reg);
    }
    ~Locked() {
        if (dirty) save_registry(home, reg);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void save() {
        save_registry(home, reg);
        dirty = false;
    }
    std::string home;
    HomeLock lock;
    Registry reg;
    bool dirty = false;
};

// "Could not find a registered machine named ..." with the context of the calling command.
int machine_not_found(const std::string& name, const std::string& context, int line,
                      const char* file);
// The session-lock refusal of commands that need the machine unlocked.
int machine_locked(const Machine& m, int line, const char* file);
int not_running(const std::string& name);
// State name as the API spells it in error texts ("Running", "PoweredOff", ...).
std::string api_state_name(const std::string& state);
// Splits "--opt=value" into option and value; value_out is empty and false when there is none.
bool split_option(const std::string& arg, std::string& opt, std::string& value);
// Parses on/off.
bool parse_on_off(const std::string& v, bool& out);
// The Guest Additions image the simulator reports.
std::string guest_additions_path(const std::string& home);
// Description of an OS type id ("Linux26" -> "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)").
std::string ostype_description(const std::string& id);
bool known_ostype(const std::string& id);
// Machines (and their snapshots) that use a medium.
std::string medium_users(Registry& reg, const Medium& md, int* count);
// Removes a machine's files as unregistervm --delete does.
void delete_machine_files(const Machine& m);
// Time of day stamp for the service log.
void log_call(const std::string& home, const Args& args);

int cmd_version(const std::string& home);
int cmd_list(const std::string& home, const Args& a);
int cmd_showvminfo(const std::string& home, const Args& a);
int cmd_createvm(const std::string& home, const Args& a);
int cmd_modifyvm(const std::string& home, const Args& a);
int cmd_storagectl(const std::string& home, const Args& a);
int cmd_storageattach(const std::string& home, const Args& a);
int cmd_sharedfolder(const std::string& home, const Args& a);
int cmd_bandwidthctl(const std::string& home, const Args& a);
int cmd_registervm(const std::string& home, const Args& a);
int cmd_unregistervm(const std::string& home, const Args& a);
int cmd_closemedium(const std::string& home, const Args& a);
// Virtual size of an image in MB (from a VDI header, else the file size; at least 1), and the
// VDI block size (0 when not a VDI).
long long medium_capacity_mb(const std::string& path, long long* block_size);
int cmd_showmediuminfo(const std::string& home, const Args& a);
int cmd_startvm(const std::string& home, const Args& a);
int cmd_controlvm(const std::string& home, const Args& a);
int cmd_snapshot(const std::string& home, const Args& a);
int cmd_debugvm(const std::string& home, const Args& a);

}  // namespace vsim
