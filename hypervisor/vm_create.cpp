// VM creation: turns the job options into a registered, configured VM in the
// slot directory. The steps run in a fixed order; most failures end creation
// and leave the VM as far as it got, for the caller to decide.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/net.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/app_init_data.h"

namespace vboxmanage {

// "modifyvm "{vm_name}" " with the options appended by the caller.
static std::string modifyvm(const std::string& vm_name, const char* options) {
    // The options go in unquoted, so one fragment can carry several switches. A fragment that
    // expects a value must end in a space because callers append the value directly: "--memory "
    // followed by "2048 ".
    std::string command = "modifyvm ";
    append_quoted(command, vm_name);
    command += " ";
    command += options;
    return command;
}

// "storageattach "{vm_name}" --storagectl "{controller}" " + the port, device
// and type options + "--medium "{medium}" ".
static std::string storageattach(const std::string& vm_name, const char* controller,
                                 const char* options, const std::string& medium) {
    // The options must end in a space, since "--medium " is joined on without a separator. The
    // controller name has to match one given to an earlier storagectl command.
    std::string command = "storageattach ";
    append_quoted(command, vm_name);
    command += " --storagectl ";
    append_quoted(command, controller);
    command += " ";
    command += options;
    command += "--medium ";
    append_quoted(command, medium);
    command += " ";
    return command;
}

// Whole megabytes, held to the int range (a job file may ask for any double).
static int memory_megabytes(double mb) {
    // Non-finite values are settled first: an infinity goes to the int limit of its sign, and NaN,
    // which is neither above nor below zero, gives 0.
    if (!is_finite(mb)) return mb > 0 ? INT_MAX : mb < 0 ? INT_MIN : 0;
    // Both limits are tested before the cast because converting a double outside the int range is
    // undefined behaviour in C++. A request of 3e9 therefore gives INT_MAX.
    if (mb >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (mb <= static_cast<double>(INT_MIN)) return INT_MIN;
    // The cast drops the fraction, so 2048.9 becomes 2048.
    return static_cast<int>(mb);
}

// The match is exact and case-sensitive, which is why callers list both spellings: with "sata" and
// "SATA" given, "Sata" is still not found.
static bool is_one_of(const std::string& value, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (value == n) return true;
    }
    return false;
}

// The first differing part decides and the later ones are not looked at: 7.3.0 is newer than
// 7.2.16 although 0 is less than 16. Equal versions give false.
static bool version_newer(int major, int minor, int release, int than_major, int than_minor,
                          int than_release) {
    if (major != than_major) return major > than_major;
    if (minor != than_minor) return minor > than_minor;
    return release > than_release;
}

// VirtualBox refuses an empty medium name (0x80BB0001), so a host without a Guest
// Additions image gets an empty drive in the same place.
static std::string guest_additions_medium(const std::string& path) {
    return path.empty() ? "emptydrive" : path;
}

// Steps 1 and 2: the VM registered under its name in the slot directory, with its description.
int VBOX_VM::create_registered_vm(const std::string& slot_directory) {
    std::string command, output;
    command = "createvm --name ";
    append_quoted(command, vm_name);
    command += " --basefolder ";
    append_quoted(command, slot_directory);
    command += " --ostype ";
    append_quoted(command, os_name);
    command += " --register";
    int retval = vbm_popen(command, output, "create", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    command = modifyvm(vm_name, "--description ");
    append_quoted(command, vm_master_description);
    command += " ";
    vbm_popen(command, output, "modifydescription", VBM_BEST_EFFORT);
    return 0;
}

// Steps 3 to 6: memory, CPUs, chipset and boot order.
int VBOX_VM::set_machine_options() {
    std::string command, output;
    int memory = memory_megabytes(memory_size_mb);
    log_msg("Setting Memory Size for VM. (%dMB)", memory);
    command = modifyvm(vm_name, "--memory ");
    command += std::to_string(memory) + " ";
    int retval = vbm_popen(command, output, "modifymem", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    log_msg("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
    command = modifyvm(vm_name, "--cpus ");
    command += vm_cpu_count + " ";
    retval = vbm_popen(command, output, "modifycpu", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    log_msg("Setting Chipset Options for VM.");
    command = modifyvm(vm_name, "--acpi on --ioapic on ");
    retval = vbm_popen(command, output, "modifychipset", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    log_msg("Setting Boot Options for VM.");
    command = modifyvm(vm_name, "--boot1 disk --boot2 dvd --boot3 none --boot4 none ");
    return vbm_popen(command, output, "modifyboot", VBM_CONFIGURE);
}

// Steps 7 to 11: the first network adapter (bridged or NAT) and its cable.
int VBOX_VM::set_network_options() {
    std::string command, output, default_interface;
    int retval;
    if (network_bridged_mode) {
        log_msg("Setting Network Configuration for Bridged Mode.");
        command = modifyvm(vm_name, "--nic1 bridged --cableconnected1 off ");
        retval = vbm_popen(command, output, "set bridged mode", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;

        get_default_network_interface(default_interface);
        log_msg("Setting Bridged Interface. (%s)", default_interface.c_str());
        command = modifyvm(vm_name, "--bridgeadapter1 ");
        append_quoted(command, default_interface);
        command += " ";
        retval = vbm_popen(command, output, "set bridged interface", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;
    } else {
        log_msg("Setting Network Configuration for NAT.");
        command = modifyvm(vm_name, "--nic1 nat --natdnsproxy1 on --cableconnected1 off ");
        retval = vbm_popen(command, output, "set nat mode", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;
    }

    if (enable_network) {
        log_msg("Enabling VM Network Access.");
        command = modifyvm(vm_name, "--cableconnected1 on ");
        return vbm_popen(command, output, "enable network", VBM_CONFIGURE);
    }
    log_msg("Disabling VM Network Access.");
    command = modifyvm(vm_name, "--cableconnected1 off ");
    return vbm_popen(command, output, "disable network", VBM_CONFIGURE);
}

// Steps 12 to 17: devices the job never needs; a failure here is harmless.
int VBOX_VM::disable_unused_devices() {
    static const struct {
        const char* message;
        const char* options;
        const char* item;
    } optional_steps[] = {
        {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
        {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
        {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
        {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
        {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
        {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
    };
    std::string command, output;
    for (const auto& step : optional_steps) {
        log_msg("%s", step.message);
        command = modifyvm(vm_name, step.options);
        vbm_popen(command, output, step.item, VBM_BEST_EFFORT);
        if (int retval = checked_step(0)) return retval;
    }
    return 0;
}

// The acceleration decision and step 18.
int VBOX_VM::set_hardware_acceleration(const APP_INIT_DATA& aid) {
    bool disable_acceleration = false;
    const char* features = aid.host_info.p_features;
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        log_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disable_acceleration = true;
    }
    if (strstr(features, "hypervisor")) {
        log_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
        disable_acceleration = true;
    }
    if (version_newer(aid.major_version, aid.minor_version, aid.release, 7, 2, 16)) {
        if (aid.vm_extensions_disabled) {
            log_msg(
                "Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.");
            disable_acceleration = true;
        }
    } else {
        if (vm_cpu_count == "1") {
            log_msg(
                "Legacy fallback configuration detected. Disabling VirtualBox hardware "
                "acceleration support.");
            log_msg(
                "NOTE: Upgrading to VELOR 7.2.16 or better may re-enable hardware "
                "acceleration.");
            disable_acceleration = true;
        }
    }
    if (os_name.find("_64") == std::string::npos) {
        if (!disable_acceleration) return 0;
        log_msg("Disabling hardware acceleration support for virtualization.");
        std::string command = modifyvm(vm_name, "--hwvirtex off "), output;
        return vbm_popen(command, output, "VT-x/AMD-V support", VBM_CONFIGURE);
    }
    if (disable_acceleration) {
        // A 64-bit guest cannot run without hardware virtualisation.
        log_msg(
            "ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.");
        return ERR_INVALID_PARAM;
    }
    return 0;
}

// Steps 19 and 20: the disk controller and the floppy controller.
int VBOX_VM::add_storage_controllers() {
    std::string command, output;
    log_msg("Adding storage controller(s) to VM.");
    command = "storagectl ";
    append_quoted(command, vm_name);
    command += " --name \"Hard Disk Controller\" --add ";
    append_quoted(command, vm_disk_controller_type);
    command += " --controller ";
    append_quoted(command, vm_disk_controller_model);
    command += " ";
    if (is_one_of(vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
        command += "--hostiocache off ";
    }
    if (is_one_of(vm_disk_controller_type, {"sata", "SATA"})) {
        // VirtualBox 4.3 renamed the option.
        command += is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3";
    }
    int retval = vbm_popen(command, output, "add storage controller (fixed disk)", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    if (!enable_floppyio) return 0;
    command = "storagectl ";
    append_quoted(command, vm_name);
    command += " --name \"Floppy Controller\" --add floppy ";
    return vbm_popen(command, output, "add storage controller (floppy)", VBM_CONFIGURE);
}

// Steps 21 and 22: the job's disk (or ISO and cache disk) and the Guest Additions image.
int VBOX_VM::attach_disks(const std::string& slot_directory) {
    std::string command, output;
    int retval;
    const char* hd = "Hard Disk Controller";
    if (enable_isocontextualization) {
        log_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
        command = storageattach(vm_name, hd, "--port 0 --device 0 --type dvddrive ",
                                slot_directory + "/" + iso_image_filename);
        retval = vbm_popen(command, output, "storage attach (ISO 9660 image)", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;

        log_msg("Adding VirtualBox Guest Additions to VM.");
        command = storageattach(vm_name, hd, "--port 2 --device 0 --type dvddrive ",
                                guest_additions_medium(virtualbox_guest_additions));
        retval =
            vbm_popen(command, output, "storage attach (guest additions image)", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;

        if (!enable_cache_disk) return 0;
        log_msg("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
        command = storageattach(vm_name, hd, "--port 1 --device 0 --type hdd --setuuid \"\" ",
                                slot_directory + "/" + cache_disk_filename);
        return vbm_popen(command, output, "storage attach (cached disk)", VBM_CONFIGURE);
    }

    log_msg("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
    command = storageattach(vm_name, hd, "--port 0 --device 0 --type hdd --setuuid \"\" ",
                            slot_directory + "/" + image_filename);
    retval = vbm_popen(command, output, "storage attach (fixed disk)", VBM_CONFIGURE);
    if ((retval = checked_step(retval))) return retval;

    log_msg("Adding VirtualBox Guest Additions to VM.");
    command = storageattach(vm_name, hd, "--port 1 --device 0 --type dvddrive ",
                            guest_additions_medium(virtualbox_guest_additions));
    return vbm_popen(command, output, "storage attach (guest additions image)", VBM_CONFIGURE);
}

// Step 23: the floppy channel's image, created first, then attached.
int VBOX_VM::attach_floppy(const std::string& slot_directory) {
    if (!enable_floppyio) return 0;
    int retval = open_floppy(false);
    if ((retval = checked_step(retval))) return retval;

    log_msg("Adding virtual floppy disk drive to VM.");
    std::string output;
    std::string command = storageattach(vm_name, "Floppy Controller", "--port 0 --device 0 ",
                                        slot_directory + "/" + floppy_image_filename);
    return vbm_popen(command, output, "storage attach (floppy disk)", VBM_CONFIGURE);
}

// Step 24: bandwidth groups exist from VirtualBox 4.2 on; the throttle later adjusts this one.
int VBOX_VM::add_bandwidth_group() {
    if (!is_virtualbox_version_newer(4, 2, 0)) return 0;
    log_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    std::string command = "bandwidthctl ", output;
    append_quoted(command, vm_name);
    command += " add ";
    append_quoted(command, vm_name + "_net");
    command += " --type network --limit 1024G ";
    return vbm_popen(command, output, "network throttle group (add)", VBM_CONFIGURE);
}

// Step 25: the web application's port and the job's forwarding rules.
int VBOX_VM::add_port_forwards() {
    if (!enable_network) return 0;
    int retval;
    if (pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.host_port = pf_host_port;
        pf.is_remote = false;
        // A port restored from the checkpoint keeps the client's links valid.
        if (!pf_host_port) {
            int port = 0;
            retval = get_free_port(false, port);
            if ((retval = checked_step(retval))) return retval;
            pf_host_port = port;
            pf.host_port = port;
        }
        port_forwards.push_back(pf);
    }
    std::string command, output;
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        log_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        char rule[256];
        snprintf(rule, sizeof(rule), ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1",
                 pf.host_port, pf.guest_port);
        command = modifyvm(vm_name, "--natpf1 ");
        append_quoted(command, rule);
        command += " ";
        retval = vbm_popen(command, output, "add updated port forwarding rule", VBM_CONFIGURE);
        if ((retval = checked_step(retval))) return retval;
    }
    return 0;
}

// Step 26: the remote desktop server, where VirtualBox has one.
int VBOX_VM::enable_remote_desktop_server() {
    if (!enable_remotedesktop) return 0;
    log_msg("Enabling remote desktop for VM.");
    if (!is_remote_desktop_available()) {
        log_msg("Required extension pack not installed, remote desktop not enabled.");
        return 0;
    }
    int port = 0;
    int retval = get_free_port(false, port);
    if ((retval = checked_step(retval))) return retval;
    rd_host_port = port;
    std::string command = modifyvm(vm_name,
                                   "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                                   "--vrdeauthtype null --vrdeport "),
                output;
    // Without authentication the server must not listen beyond this host; the
    // port was also only checked free on the loopback.
    command += std::to_string(rd_host_port) + " --vrdeaddress \"127.0.0.1\" ";
    return vbm_popen(command, output, "remote desktop", VBM_CONFIGURE);
}

// Step 27: the slot's "shared" directory as the guest's shared folder.
int VBOX_VM::add_shared_folder(const std::string& slot_directory) {
    if (!enable_shared_directory) return 0;
    log_msg("Enabling shared directory for VM.");
    std::string command = "sharedfolder add ", output;
    append_quoted(command, vm_name);
    command += " --name \"shared\" --hostpath ";
    append_quoted(command, slot_directory + "/shared");
    return vbm_popen(command, output, "enable shared dir", VBM_CONFIGURE);
}

// Last: only now is the VM complete. Without the mark a restart would build it again.
int VBOX_VM::mark_created() {
    // A VM that counts as created must have its ports on record: a restart finds it
    // registered and knows them only from what was saved here.
    if (on_vm_created && on_vm_created(*this)) {
        log_msg("Could not save what creation chose for the VM.");
        return ERR_FWRITE;
    }
    if (write_file_atomic(VM_CREATED_FILENAME, vm_master_name + "\n")) {
        log_msg("Could not write %s.", VM_CREATED_FILENAME);
        return ERR_FWRITE;
    }
    return 0;
}

// Between steps: a stop leaves the VM without its creation mark, so the next run removes it and
// builds it again.
int VBOX_VM::checked_step(int retval) {
    return retval ? retval : stop_requested() ? VM_STOPPED_BEFORE_START : 0;
}

int VBOX_VM::create_vm() {
    std::string slot_directory;
    APP_INIT_DATA aid;

    velor_get_init_data(aid);
    get_slot_directory(slot_directory);

    log_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
    vm_name = vm_master_name;
    // Whatever the mark said belonged to a VM now being replaced.
    unlink(VM_CREATED_FILENAME);

    // The contextualisation layout uses port 2, more ports than an IDE controller has.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        log_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    // Each step stops at its first failure; between steps a quit, an abort or a lost client
    // stops the creation.
    int retval;
    if ((retval = checked_step(create_registered_vm(slot_directory)))) return retval;
    if ((retval = checked_step(set_machine_options()))) return retval;
    if ((retval = checked_step(set_network_options()))) return retval;
    if ((retval = checked_step(disable_unused_devices()))) return retval;
    if ((retval = checked_step(set_hardware_acceleration(aid)))) return retval;
    if ((retval = checked_step(add_storage_controllers()))) return retval;
    if ((retval = checked_step(attach_disks(slot_directory)))) return retval;
    if ((retval = checked_step(attach_floppy(slot_directory)))) return retval;
    if ((retval = checked_step(add_bandwidth_group()))) return retval;
    if ((retval = checked_step(add_port_forwards()))) return retval;
    if ((retval = checked_step(enable_remote_desktop_server()))) return retval;
    if ((retval = checked_step(add_shared_folder(slot_directory)))) return retval;
    return mark_created();
}

}  // namespace vboxmanage
