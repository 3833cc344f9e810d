// Snapshots: checkpoints taken, pruned and restored through VBoxManage.
#include <string>

#include "foundation/error_numbers.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"

namespace vboxmanage {

int VBOX_VM::create_snapshot(double elapsed_time) {
    std::string command, output;

    log_msg("Creating new snapshot for VM.");

    // A consistent image needs the guest stopped while the snapshot is taken.
    pause();

    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " take velor_" + std::to_string(static_cast<int>(elapsed_time));
    int retval = vbm_popen(command, output, "create new snapshot", VBM_CONFIGURE);
    if (retval) return retval;

    resume();
    poll(false);

    // The checkpoint is complete only once the driver has kept its state file too, so the
    // driver writes "Checkpoint completed.".
    return cleanup_snapshots(false);
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string command, output;

    // During deregistration the listing may fail for a half-gone VM; stay quiet then.
    const VBM_POLICY& policy = delete_active ? VBM_BEST_EFFORT : VBM_CONTROL;

    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " list ";
    // The listing of a machine without snapshots ends with a failure status: nothing to prune.
    const char* none = "does not have any snapshots";
    int retval = vbm_popen(command, output, "enumerate snapshot(s)", policy, none);
    if (retval && output.find(none) != std::string::npos) return 0;
    if (retval) return retval;

    // Every line then sits between two line feeds, the first one included.
    output = " \n" + output;

    // Walk the listing bottom-up so that children go before their parents.
    size_t line_end = output.rfind('\n');
    while (line_end != std::string::npos && line_end > 0) {
        size_t line_start = output.rfind('\n', line_end - 1);
        if (line_start == std::string::npos) break;
        std::string line = output.substr(line_start + 1, line_end - line_start - 1);
        line_end = line_start;

        if (line.find("does not have any snapshots") != std::string::npos) return 0;
        if (!delete_active && line.find('*') != std::string::npos) continue;

        size_t uuid_pos = line.find("(UUID: ");
        if (uuid_pos == std::string::npos) continue;
        uuid_pos += 7;
        size_t uuid_end = line.find(')', uuid_pos);
        std::string uuid = line.substr(
            uuid_pos, uuid_end == std::string::npos ? std::string::npos : uuid_end - uuid_pos);

        log_msg("Deleting stale snapshot.");
        command = "snapshot ";
        append_quoted(command, vm_name);
        command += " delete ";
        append_quoted(command, uuid);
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

int VBOX_VM::restore_snapshot() {
    std::string command, output;

    log_msg("Restore from previously saved snapshot.");
    command = "snapshot ";
    append_quoted(command, vm_name);
    command += " restorecurrent ";
    const char* none = "does not have any snapshots";
    int retval = vbm_popen(command, output, "restore current snapshot", VBM_CONTROL, none);
    // Nothing to restore: the VM would start without its checkpoint.
    if (output.find(none) != std::string::npos) {
        retval = ERR_NOT_FOUND;
        log_msg("Error in restore current snapshot for VM: %d\nCommand:\n%s\nOutput:\n%s", retval,
                command.c_str(), output.c_str());
    }
    if (retval == 0) log_msg("Restore completed.");
    return retval;
}

}  // namespace vboxmanage
