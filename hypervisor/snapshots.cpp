// Snapshots: checkpoints taken, pruned and restored through VBoxManage.
#include <string>
#include <vector>

#include "foundation/error_numbers.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"

namespace vboxmanage {

namespace {

const char* const NO_SNAPSHOTS = "does not have any snapshots";

// One line of the tool's snapshot listing that names a snapshot.
struct LISTED_SNAPSHOT {
    std::string uuid;
    bool current;  // the line carries the current snapshot's "*"
};

// The listing's snapshots from its last line back to its first, so that children come before
// their parents; empty when it says there are none.
std::vector<LISTED_SNAPSHOT> listed_bottom_up(std::string output) {
    std::vector<LISTED_SNAPSHOT> out;
    // Every line then sits between two line feeds, the first one included.
    output = " \n" + output;
    size_t line_end = output.rfind('\n');
    while (line_end != std::string::npos && line_end > 0) {
        size_t line_start = output.rfind('\n', line_end - 1);
        if (line_start == std::string::npos) break;
        std::string line = output.substr(line_start + 1, line_end - line_start - 1);
        line_end = line_start;

        if (line.find(NO_SNAPSHOTS) != std::string::npos) return {};
        size_t uuid_pos = line.find("(UUID: ");
        if (uuid_pos == std::string::npos) continue;
        uuid_pos += 7;
        size_t uuid_end = line.find(')', uuid_pos);
        out.push_back({line.substr(uuid_pos, uuid_end == std::string::npos ? std::string::npos
                                                                           : uuid_end - uuid_pos),
                       line.find('*') != std::string::npos});
    }
    return out;
}

// The UUID the take printed ("Snapshot taken. UUID: ..."), or empty.
std::string taken_uuid(const std::string& output) {
    const std::string mark = "Snapshot taken. UUID: ";
    size_t p = output.find(mark);
    if (p == std::string::npos) return "";
    p += mark.size();
    size_t end = output.find_first_of(" \t\r\n", p);
    return output.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

}  // namespace

int VBOX_VM::create_snapshot(double elapsed_time) {
    std::string command, output;

    log_msg("Creating new snapshot for VM.");

    // A consistent image needs the guest stopped while the snapshot is taken.
    int paused = pause();
    if (paused) {
        // Refused because the VM went off since the last poll: a snapshot of it now would hold
        // no running guest, and a restart from it would boot the guest afresh.
        poll(false);
        if (!online) return paused;
    }

    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " take velor_" + std::to_string(static_cast<int>(elapsed_time));
    int retval = vbm_popen(command, output, "create new snapshot", VBM_CONFIGURE);
    if (retval) return retval;

    // What this take replaced is known only when this run took that one too.
    previous_snapshot_uuid = current_snapshot_uuid;
    current_snapshot_uuid = taken_uuid(output);
    if (current_snapshot_uuid.empty()) previous_snapshot_uuid.clear();

    // resume leaves suspended as it is when it fails; the driver's next state query shows the
    // VM as it is.
    resume();

    // The checkpoint is complete only once the driver has kept its state file and pruned the
    // older snapshot, so the driver writes "Checkpoint completed.".
    return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string command, output;

    // During deregistration the listing may fail for a half-gone VM; stay quiet then.
    const VBM_POLICY& policy = delete_active ? VBM_BEST_EFFORT : VBM_CONTROL;

    // Since this run's take only the snapshot it replaced can be stale: every earlier prune of
    // the run left one snapshot alone. Deleted by its UUID; a listing follows only when that
    // fails (deleted from outside, say).
    if (!delete_active && !current_snapshot_uuid.empty() && !previous_snapshot_uuid.empty()) {
        log_msg("Deleting stale snapshot.");
        command = "snapshot ";
        append_quoted(command, vm_name);
        command += " delete ";
        append_quoted(command, previous_snapshot_uuid);
        command += " ";
        int r = vbm_popen(command, output, "delete stale snapshot", VBM_PROBE);
        previous_snapshot_uuid.clear();
        if (r == 0) return 0;
    }

    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " list ";
    // The listing of a machine without snapshots ends with a failure status: nothing to prune.
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", policy, NO_SNAPSHOTS);
    if (retval && output.find(NO_SNAPSHOTS) != std::string::npos) retval = 0;
    if (retval) return retval;

    previous_snapshot_uuid.clear();
    if (delete_active) current_snapshot_uuid.clear();
    for (const LISTED_SNAPSHOT& s : listed_bottom_up(output)) {
        if (!delete_active && s.current) continue;  // the current snapshot stays
        log_msg("Deleting stale snapshot.");
        command = "snapshot ";
        append_quoted(command, vm_name);
        command += " delete ";
        append_quoted(command, s.uuid);
        command += " ";
        std::string delete_output;
        retval = vbm_popen(command, delete_output, "delete stale snapshot", policy);
        if (retval) return retval;
    }
    return 0;
}

int VBOX_VM::has_snapshot(bool& found) {
    std::string command, output;

    found = false;
    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " list ";
    const char* none = "does not have any snapshots";
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", VBM_CONTROL, none);
    if (retval && output.find(none) != std::string::npos) return 0;
    if (retval) return retval;
    found = output.find("(UUID: ") != std::string::npos;
    return 0;
}

int VBOX_VM::discard_snapshot() {
    std::string command, output;

    std::string uuid = current_snapshot_uuid;
    if (uuid.empty()) {
        // The take printed no UUID: the current snapshot is the one marked in the listing.
        command = "snapshot ";
        append_quoted(command, vm_name);
        command += " list ";
        int retval = vbm_popen(command, output, "enumerate snapshot(s)", VBM_CONTROL);
        if (retval) return retval;
        for (const LISTED_SNAPSHOT& s : listed_bottom_up(output)) {
            if (s.current) uuid = s.uuid;
        }
        if (uuid.empty()) return ERR_NOT_FOUND;
    }

    log_msg("Deleting the new snapshot; the previous checkpoint stays current.");
    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " delete ";
    append_quoted(command, uuid);
    command += " ";
    int retval = vbm_popen(command, output, "delete new snapshot", VBM_CONTROL);
    if (retval) return retval;
    // Its parent, the snapshot taken before it, is current again.
    current_snapshot_uuid = previous_snapshot_uuid;
    previous_snapshot_uuid.clear();
    return 0;
}

int VBOX_VM::restore_snapshot() {
    std::string command, output;

    log_msg("Restore from previously saved snapshot.");
    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " restorecurrent ";
    int retval = vbm_popen(command, output, "restore current snapshot", VBM_CONTROL, NO_SNAPSHOTS);
    // Nothing to restore: the VM would start without its checkpoint.
    if (output.find(NO_SNAPSHOTS) != std::string::npos) {
        retval = ERR_NOT_FOUND;
        log_msg("Error in restore current snapshot for VM: %d\nCommand:\n%s\nOutput:\n%s", retval,
                command.c_str(), output.c_str());
    }
    if (retval == 0) log_msg("Restore completed.");
    return retval;
}

}  // namespace vboxmanage
