// Registration and clean-up: find, re-register or create the slot's VM, start
// it, and remove it with its media at the end of the job.
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/floppy_io.h"
#include "foundation/read_file.h"
#include "foundation/str_util.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"
#include "runtime/app_init_data.h"

int VBOX_BASE::run(bool do_restore_snapshot) {
    if (stop_requested()) return VM_STOPPED_BEFORE_START;
    // A VM made here has no snapshot: asked to restore one, it would fail the job.
    bool created = false;
    int retval = is_registered();
    if (retval == ERR_NOT_FOUND) {
        if (is_vm_configuration_available()) {
            retval = register_vm();
            if (retval) return retval;
            if (stop_requested()) return VM_STOPPED_BEFORE_START;
        } else {
            if (is_disk_image_registered()) {
                // An earlier run of this slot left the disk attached to a VM we no longer know.
                retval = deregister_stale_vm();
                if (retval) return retval;
                if (stop_requested()) return VM_STOPPED_BEFORE_START;
            }
            retval = create_vm();
            if (retval) return retval;
            created = true;
        }
    } else if (retval) {
        // The runner has already retried what may pass. Whether the VM exists is unknown:
        // creating it could duplicate it and starting it could fail for good, so come back later.
        log_msg("Could not determine whether the VM is registered. (%d)", retval);
        return VM_STOPPED_BEFORE_START;
    }

    if (!created && !is_vm_creation_complete()) {
        vm_name = vm_master_name;
        retval = holds_job_work();
        if (retval < 0) return retval;
        if (retval == 0) {
            // Started as it is, a VM without its disk, floppy or shared folder would never do
            // the job: remove it as a stale one and build it again. It holds no snapshot, so
            // the removal deletes none.
            log_msg("VM was not completely created; removing it to create it again.");
            // Running (started from outside) it cannot be removed; as at step 5 below.
            poll(false);
            if (online && poweroff()) return ERR_NOT_EXITED;
            deregister_vm(false);
            if (stop_requested()) return VM_STOPPED_BEFORE_START;
            retval = create_vm();
            if (retval) return retval;
            created = true;
        }
    }

    // A registered VM may boot afresh (powered off, not saved, by an earlier run) and then
    // waits for its init data: hand it over in every run, not only in the one that created it.
    if (enable_floppyio && !floppy) {
        retval = open_floppy(true);
        if (retval) return retval;
    }

    if (register_only) return ERR_FOPEN;

    vm_name = vm_master_name;

    poll(false);
    if (online) {
        // Left running by an earlier instance of this job.
        if (poweroff()) return ERR_NOT_EXITED;
    }

    if (stop_requested()) return VM_STOPPED_BEFORE_START;
    if (do_restore_snapshot && created) {
        log_msg(
            "VM was created afresh: it has no snapshot to restore, so it starts from its disk.");
    } else if (do_restore_snapshot) {
        // Also drops a state saved from outside: the job's times are the checkpoint's.
        retval = restore_snapshot();
        if (retval) return retval;
    }

    if (stop_requested()) return VM_STOPPED_BEFORE_START;

    return start();
}

void VBOX_BASE::cleanup() {
    // The job's ending: a quit or an abort arriving meanwhile must not cut it short.
    vboxmanage::TOOL_RUNS_WHOLE whole;
    // The flags may not know the VM is running (a start that timed out waiting for its process
    // id never saw it online), and a running VM cannot be removed: ask VirtualBox first.
    poll(false);
    poweroff();
    deregister_vm(true);
    // Give VirtualBox time to let go of the files before the slot is removed.
    sleep_seconds(5.0);
}

// The channel's image; one of another size (cut short by a crash, say) is not reused.
static const double FLOPPY_IMAGE_SIZE = 28672;

int VBOX_BASE::open_floppy(bool keep_image) {
    delete floppy;
    floppy = nullptr;
    if (keep_image) {
        const char* path = floppy_image_filename.c_str();
        double size = 0;
        if (file_exists(path) && file_size(path, size) == 0 && size == FLOPPY_IMAGE_SIZE) {
            floppy = new FloppyIONS::FloppyIO(path, FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT);
            if (floppy->ready()) return 0;
            delete floppy;
            floppy = nullptr;
        }
        log_msg("Virtual floppy image missing or unusable; creating it again.");
    }
    floppy = new FloppyIONS::FloppyIO(floppy_image_filename.c_str());
    if (!floppy->ready()) {
        log_msg("Creating virtual floppy image failed.");
        log_msg("Error Code '%d' Error Message '%s'", floppy->error_code,
                floppy->error_text.c_str());
        return ERR_FWRITE;
    }
    return 0;
}

bool VBOX_BASE::is_vm_creation_complete() {
    std::string text;
    if (read_file_string(VM_CREATED_FILENAME, text)) return false;
    return text == vm_master_name + "\n";
}

int VBOX_BASE::holds_job_work() {
    // Made by an older kelvane, or its mark lost: a VM that has done the job's work is the
    // job's VM, whatever else it lacks, and building it again would throw the work away.
    if (checkpoint_recorded) {
        log_msg("VM has no creation mark, but the checkpoint records the job's time; keeping it.");
    } else {
        bool found = false;
        int retval = has_snapshot(found);
        if (retval) {
            log_msg("Could not determine whether the VM holds snapshots. (%d)", retval);
            return VM_STOPPED_BEFORE_START;
        }
        if (!found) return 0;
        log_msg("VM has no creation mark, but holds snapshots of the job; keeping it.");
    }
    // Kept from now on without asking again.
    if (write_file_atomic(VM_CREATED_FILENAME, vm_master_name + "\n")) {
        log_msg("Could not write %s.", VM_CREATED_FILENAME);
    }
    return 1;
}

bool VBOX_BASE::stop_requested() {
    if (!velor_status.quit_request && !velor_status.no_heartbeat && !velor_status.abort_request) {
        return false;
    }
    log_msg("Start-up stopped: the client asked to quit or abort, or stopped answering.");
    return true;
}

bool vboxmanage::VBOX_VM::is_vm_configuration_available() {
    std::string slot_directory;
    get_slot_directory(slot_directory);
    std::string path = slot_directory + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
    return file_exists(path.c_str());
}

namespace vboxmanage {

// A showhdinfo answer that names a disk VirtualBox knows about.
static bool hd_known(int retval, const std::string& output) {
    return retval == 0 && output.find("VBOX_E_FILE_ERROR") == std::string::npos &&
           output.find("VBOX_E_OBJECT_NOT_FOUND") == std::string::npos &&
           output.find("does not match the value") == std::string::npos;
}

static std::string showhdinfo_command(const std::string& path) {
    std::string command = "showhdinfo ";
    append_quoted(command, path);
    command += " ";
    return command;
}

// "closemedium {kind} "{path}" ", with "--delete " when the file goes too.
static std::string closemedium_command(const char* kind, const std::string& path,
                                       bool delete_file) {
    std::string command = "closemedium ";
    command += kind;
    command += " ";
    append_quoted(command, path);
    command += delete_file ? " --delete " : " ";
    return command;
}

// The UUID after the first "(UUID: " of a showhdinfo answer, or empty.
static std::string user_vm_uuid(const std::string& output) {
    size_t pos = output.find("(UUID: ");
    if (pos == std::string::npos) return "";
    pos += 7;
    size_t end = output.find(')', pos);
    return output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

int VBOX_VM::is_registered() {
    std::string command, output;

    command = "showvminfo ";
    append_quoted(command, vm_master_name);
    command += " --machinereadable ";
    int retval = vbm_popen(command, output, "registration detection", VBM_PROBE);

    if (output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos) {
        // VirtualBox 7.2 no longer finds a VM whose folder has gone by its name: its registration
        // would stay beside the VM about to be created in the same place.
        if (!is_vm_configuration_available()) remove_inaccessible_vm();
        return ERR_NOT_FOUND;
    }
    if (retval == 0 && output.find("name=\"" + vm_master_name + "\"") != std::string::npos)
        return 0;
    // A VM whose folder has gone is found but cannot be read, now and at every later start.
    // Its registration is all that is left of it: removed, the VM is built again.
    if ((output.find("name=\"<inaccessible>\"") != std::string::npos ||
         output.find("E_ACCESSDENIED (0x80070005)") != std::string::npos) &&
        remove_inaccessible_vm()) {
        return ERR_NOT_FOUND;
    }

    log_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", retval,
            command.c_str(), output.c_str());
    // An answer that names neither the VM nor its absence is no answer.
    return retval ? retval : VBOX_CODE_TOOL_FAILED;
}

bool VBOX_VM::remove_inaccessible_vm() {
    std::string command = "list vms --long", output, slot_directory;
    get_slot_directory(slot_directory);
    const std::string settings =
        slot_directory + "/" + vm_master_name + "/" + vm_master_name + ".vbox";
    // The access errors of inaccessible VMs come with a result code: the listing is read anyway.
    vbm_popen(command, output, "inaccessible VM detection", VBM_PROBE);

    // One block per VM, each starting with its "Name:" line; an inaccessible one is named
    // "<inaccessible!>" and still shows its UUID and settings file.
    std::vector<std::string> uuids;
    bool inaccessible = false;
    std::string uuid;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        std::string value;
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            value = line.substr(colon + 1);
            strip_whitespace(value);
        }
        if (line.compare(0, 5, "Name:") == 0) {
            inaccessible = value == "<inaccessible!>";
            uuid.clear();
        } else if (inaccessible && line.compare(0, 5, "UUID:") == 0) {
            uuid = value;
        } else if (inaccessible && line.compare(0, 12, "Config file:") == 0 && value == settings &&
                   !uuid.empty()) {
            uuids.push_back(uuid);
        }
    }

    bool removed = false;
    for (const std::string& id : uuids) {
        log_msg(
            "VM %s (%s) is registered but inaccessible: its folder has gone. Removing the "
            "registration to create the VM again.",
            vm_master_name.c_str(), id.c_str());
        // Without --delete: nothing of the slot goes, and there are no VM files left to delete.
        command = "unregistervm " + quoted(id) + " ";
        if (vbm_popen(command, output, "remove inaccessible VM", VBM_BEST_EFFORT) == 0)
            removed = true;
    }
    return removed;
}

bool VBOX_VM::is_disk_image_registered() {
    std::string command, output, slot_directory;

    get_slot_directory(slot_directory);

    command = showhdinfo_command(slot_directory + "/" + image_filename);
    int retval = vbm_popen(command, output, "hdd registration", VBM_PROBE);
    if (hd_known(retval, output)) return true;

    if (enable_isocontextualization && enable_cache_disk) {
        command = showhdinfo_command(slot_directory + "/" + cache_disk_filename);
        retval = vbm_popen(command, output, "hdd registration", VBM_PROBE);
        return hd_known(retval, output);
    }
    return false;
}

int VBOX_VM::register_vm() {
    std::string command, output, slot_directory;
    APP_INIT_DATA aid;

    velor_get_init_data(aid);
    get_slot_directory(slot_directory);

    log_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
    vm_name = vm_master_name;

    command = "registervm ";
    append_quoted(command, slot_directory + "/" + vm_name + "/" + vm_name + ".vbox");
    command += " ";
    return vbm_popen(command, output, "register", VBM_CONFIGURE);
}

int VBOX_VM::deregister_stale_vm() {
    std::string command, output, slot_directory;

    get_slot_directory(slot_directory);

    const bool iso_with_cache = enable_isocontextualization && enable_cache_disk;
    const std::string image_path = slot_directory + "/" + image_filename;
    // An ISO job need not ship the disk image; its cache disk alone can be the stale one.
    if (!iso_with_cache || file_exists(image_path.c_str())) {
        command = showhdinfo_command(image_path);
        int retval = vbm_popen(command, output, "get HDD info", VBM_CONFIGURE);
        if (retval) return retval;
        if (output.find("(UUID: ") != std::string::npos) {
            // Addressed by UUID: the stale VM's name may be the one we are about to create.
            vm_name = user_vm_uuid(output);
            return deregister_vm(false);
        }
    }

    if (iso_with_cache) {
        command = showhdinfo_command(slot_directory + "/" + cache_disk_filename);
        int retval = vbm_popen(command, output, "get HDD info", VBM_CONFIGURE);
        if (retval) return retval;
        if (output.find("(UUID: ") != std::string::npos) {
            vm_name = user_vm_uuid(output);
            return deregister_vm(false);
        }
        // Orphaned as well. VirtualBox opens an image it is shown, so the queries above left
        // the cache disk open: close it, or it would be attached again under a second UUID.
        command = closemedium_command("disk", slot_directory + "/" + cache_disk_filename, false);
        vbm_popen(command, output, "remove virtual cache disk", VBM_BEST_EFFORT);
    }

    // Media registered without any VM: close them, keeping the files.
    command = closemedium_command("disk", slot_directory + "/" + image_filename, false);
    vbm_popen(command, output, "remove virtual disk", VBM_BEST_EFFORT);
    if (enable_floppyio) {
        command =
            closemedium_command("floppy", slot_directory + "/" + floppy_image_filename, false);
        vbm_popen(command, output, "remove virtual floppy disk", VBM_BEST_EFFORT);
    }
    if (enable_isocontextualization) {
        command = closemedium_command("dvd", slot_directory + "/" + iso_image_filename, false);
        vbm_popen(command, output, "remove virtual ISO 9660 disk", VBM_BEST_EFFORT_RETRIED);
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    std::string command, output, slot_directory;
    APP_INIT_DATA aid;

    velor_get_init_data(aid);
    get_slot_directory(slot_directory);

    // Every step is best effort: a half-removed VM must not stop the rest.
    log_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), aid.slot);
    int snapshots_left = cleanup_snapshots(true);

    if (is_virtualbox_version_newer(4, 2, 0)) {
        log_msg("Removing network bandwidth throttle group from VM.");
        command = "bandwidthctl ";
        append_quoted(command, vm_name);
        command += " remove ";
        append_quoted(command, vm_name + "_net");
        command += " ";
        vbm_popen(command, output, "network throttle group (remove)", VBM_BEST_EFFORT);
    }

    // Detach the disks first: unregistervm --delete would delete attached images too.
    log_msg("Removing storage controller(s) from VM.");
    command = "storagectl ";
    append_quoted(command, vm_name);
    command += " --name \"Hard Disk Controller\" --remove ";
    int disks_attached =
        vbm_popen(command, output, "deregister storage controller (fixed disk)", VBM_BEST_EFFORT);
    // A VM left half-built may never have had the controller, so no disk either.
    if (disks_attached == VBOX_CODE_OBJECT_NOT_FOUND) disks_attached = 0;

    if (enable_floppyio) {
        command = "storagectl ";
        append_quoted(command, vm_name);
        command += " --name \"Floppy Controller\" --remove ";
        vbm_popen(command, output, "deregister storage controller (floppy disk)", VBM_BEST_EFFORT);
    }

    log_msg("Removing VM from VirtualBox.");
    command = "unregistervm ";
    append_quoted(command, vm_name);
    // A disk still held by a snapshot or the controller would be deleted with
    // the VM; when the media must stay, the VM's own files stay with them.
    command += (delete_media || (!snapshots_left && !disks_attached)) ? " --delete " : " ";
    vbm_popen(command, output, "delete VM", VBM_BEST_EFFORT);

    if (enable_isocontextualization) {
        log_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        command =
            closemedium_command("dvd", slot_directory + "/" + iso_image_filename, delete_media);
        vbm_popen(command, output, "remove virtual ISO 9660 disk", VBM_BEST_EFFORT);
        if (enable_cache_disk) {
            log_msg("Removing virtual cache disk from VirtualBox.");
            command = closemedium_command("disk", slot_directory + "/" + cache_disk_filename,
                                          delete_media);
            vbm_popen(command, output, "remove virtual cache disk", VBM_BEST_EFFORT);
        }
    } else {
        log_msg("Removing virtual disk drive from VirtualBox.");
        command = closemedium_command("disk", slot_directory + "/" + image_filename, delete_media);
        vbm_popen(command, output, "remove virtual disk", VBM_BEST_EFFORT);
    }

    if (enable_floppyio) {
        log_msg("Removing virtual floppy disk from VirtualBox.");
        command = closemedium_command("floppy", slot_directory + "/" + floppy_image_filename,
                                      delete_media);
        vbm_popen(command, output, "remove virtual floppy disk", VBM_BEST_EFFORT);
    }

    // The Guest Additions image would otherwise stay in the media registry after every job.
    // VirtualBox refuses while another VM uses it, and the file is VirtualBox's own: never deleted.
    if (delete_media && !virtualbox_guest_additions.empty()) {
        command = closemedium_command("dvd", virtualbox_guest_additions, false);
        vbm_popen(command, output, "remove guest additions image", VBM_BEST_EFFORT);
    }

    return 0;
}

}  // namespace vboxmanage
