// Configuration and media commands: createvm, modifyvm, storagectl, storageattach, sharedfolder,
// bandwidthctl, registervm, unregistervm, closemedium, showhdinfo.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cmd.h"

namespace vsim {

#include "ostypes.inc"

namespace {

// Changes and reports the simulator's registry of machines and media. A handler takes its
// arguments, constructs a Locked, which holds the home lock and the loaded registry until the
// handler returns, and looks up its machine or medium there. Several commands edit a copy of the
// machine's Config and assign it back at the end, so a refused argument leaves the stored machine
// as it was. The Locked destructor writes the registry when dirty is set, so a handler that
// changes something has to set it. Images are found or added through open_medium, and medium_users
// tells whether one is still in use.
const char* const kModifyUsage = "modifyvm";
const char* const kStoragectlUsage = "storagectl";
const char* const kStorageattachUsage = "storageattach";

// Bandwidth limit text: a number with an optional unit (k, m, g decimal; K, M, G binary; default
// M).
bool parse_limit(const std::string& text, long long& bytes) {
    // back() on an empty string is undefined, so empty text is turned away before the last
    // character is looked at.
    if (text.empty()) return false;
    std::string n = text;
    // The last character picks the multiplier: a digit means no unit and keeps this default, a
    // letter is cut off and looked up. "10" gives 10 * 1048576 = 10485760, "500k" gives 500 * 1000
    // = 500000 and "2G" gives 2 * 1073741824 = 2147483648.
    long long mult = 1024 * 1024;
    char u = n.back();
    // isdigit is undefined for negative values, which a plain char can hold for non-ASCII input,
    // hence the cast.
    if (!isdigit(static_cast<unsigned char>(u))) {
        n.pop_back();
        switch (u) {
            case 'k':
                mult = 1000;
                break;
            case 'K':
                mult = 1024;
                break;
            case 'm':
                mult = 1000000;
                break;
            case 'M':
                mult = 1024 * 1024;
                break;
            case 'g':
                mult = 1000000000;
                break;
            case 'G':
                mult = 1024LL * 1024 * 1024;
                break;
            default:
                return false;
        }
    }
    long long v;
    // The number is parsed after the unit is gone. bytes is written on success alone, so a refused
    // limit leaves the caller's value as it was.
    if (!parse_long(n, v) || v < 0) return false;
    bytes = v * mult;
    return true;
}

// Chip given to a controller that storagectl has just added; a --controller option in the same
// call replaces it afterwards. The eight buses that --add accepts each have an entry, and the
// empty result is left for other text.
std::string default_controller_type(const std::string& bus) {
    if (bus == "ide") return "PIIX4";
    if (bus == "sata") return "IntelAhci";
    if (bus == "scsi") return "LsiLogic";
    if (bus == "sas") return "LsiLogicSas";
    if (bus == "floppy") return "I82078";
    if (bus == "usb") return "USB";
    if (bus == "pcie") return "NVMe";
    if (bus == "virtio") return "VirtioSCSI";
    return "";
}

// Ports a newly added controller starts with, until --portcount changes them. The buses not named
// here (usb, pcie, virtio) get a single port.
int default_port_count(const std::string& bus) {
    if (bus == "ide") return 2;
    if (bus == "sata") return 30;
    if (bus == "scsi") return 16;
    if (bus == "sas") return 8;
    if (bus == "floppy") return 1;
    return 1;
}

// Upper bound for --device in storageattach, fixed by the bus and not stored in the controller.
// With the default port counts, IDE offers 2 ports * 2 devices = 4 slots, while SATA offers 30
// ports with device 0 alone.
int devices_per_port(const std::string& bus) {
    if (bus == "ide" || bus == "floppy") return 2;
    return 1;
}

// Canonical spelling of a controller chip name, or empty when unknown.
std::string controller_chip(const std::string& name) {
    // Names in the spelling that is stored in Controller::type. The match ignores case, so "piix4"
    // comes back as "PIIX4"; storagectl relies on the empty result to refuse an unknown chip.
    static const char* const chips[] = {"BusLogic", "I82078",      "ICH6",      "IntelAhci",
                                        "LsiLogic", "LsiLogicSas", "NVMe",      "PIIX3",
                                        "PIIX4",    "USB",         "VirtioSCSI"};
    std::string l = lower(name);
    if (l == "lsilogicsas") return "LsiLogicSas";
    if (l == "virtio") return "VirtioSCSI";
    for (const char* c : chips)
        if (lower(c) == l) return c;
    return "";
}

// Translates the --type of an attachment into the type kept for a medium: "dvddrive" becomes "dvd"
// and "fdd" becomes "floppy". Other text counts as a hard disk, so storageattach checks the type
// against its three valid values before it calls this.
std::string medium_type_for(const std::string& attach_type) {
    if (attach_type == "dvddrive") return "dvd";
    if (attach_type == "fdd") return "floppy";
    return "hdd";
}

const char* device_type_label(const std::string& t) {
    if (t == "dvd") return "DVD";
    if (t == "floppy") return "floppy";
    return "HDD";
}

// Refusal for an image file that is not there; what is the status name shown in brackets.
// open_medium drops the returned code, because it reports failure to its caller as null.
int open_medium_error(const std::string& path, const std::string& what) {
    return api_error("Could not find file for the medium '" + path + "' (" + what + ")", kFileError,
                     "MediumWrap", "IMedium",
                     "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                     "fForceNewUuidOnOpen, pMedium.asOutParam())",
                     197, "VBoxManageDisk.cpp");
}

// Finds or opens a medium for a command; prints the tool's refusal and returns null on failure.
Medium* open_medium(Registry& reg, const std::string& key, const std::string& type,
                    bool register_it, Medium& scratch) {
    // An empty key would otherwise reach absolute_path and be treated as a file name, so it gets a
    // refusal of its own.
    if (key.empty()) {
        error_lines(
            "Code VBOX_E_OBJECT_NOT_FOUND (0x80BB0001) - Object corresponding to the supplied "
            "arguments does not exist (extended info not available)\n"
            "Context: \"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
            "fForceNewUuidOnOpen, pMedium.asOutParam())\" at line 197 of file VBoxManageDisk.cpp");
        return nullptr;
    }
    // A registered medium is returned without looking at the disk here, so one whose file has
    // vanished can still be shown or closed. Its recorded type must match the requested one: a DVD
    // image asked for as "hdd" is refused.
    if (Medium* m = reg.find_medium(key)) {
        if (m->type != type) {
            api_error("The medium '" + m->path + "' can't be used as the requested device type (" +
                          device_type_label(type) + ", detected " + device_type_label(m->type) +
                          ")",
                      kFailure, "MediumWrap", "IMedium",
                      "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                      "fForceNewUuidOnOpen, pMedium.asOutParam())",
                      197, "VBoxManageDisk.cpp");
            return nullptr;
        }
        return m;
    }
    // The key names no registered medium, so from here on it is a file name. It is made absolute
    // because the path is stored in the registry, where a relative one would depend on the
    // directory of each later call.
    std::string path = absolute_path(key);
    struct stat st;
    // Two cases share this refusal: with the parent directory present the status is
    // VERR_FILE_NOT_FOUND, without it VERR_PATH_NOT_FOUND.
    if (stat(path.c_str(), &st) != 0) {
        open_medium_error(path,
                          is_dir(dir_name(path)) ? "VERR_FILE_NOT_FOUND" : "VERR_PATH_NOT_FOUND");
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        api_error(
            "Could not get the storage format of the medium '" + path + "' (VERR_NOT_SUPPORTED)",
            kIprtError, "MediumWrap", "IMedium",
            "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
            "fForceNewUuidOnOpen, pMedium.asOutParam())",
            197, "VBoxManageDisk.cpp");
        return nullptr;
    }
    // A medium that will be registered gets a new UUID. One that is only looked at gets its UUID
    // from a hash of the path, as nothing is stored for it.
    scratch.uuid = register_it ? new_uuid() : hashed_uuid(path);
    scratch.path = path;
    scratch.type = type;
    // Without registration the result points at the caller's scratch, which therefore has to
    // outlive it. Callers compare the pointer with &scratch to tell such an image from a
    // registered one.
    if (!register_it) return &scratch;
    reg.media.push_back(scratch);
    // Points into the registry's vector, so a later insertion or removal in reg.media can
    // invalidate it. The caller has to set dirty for the new entry to be written.
    return &reg.media.back();
}

// The match is exact, case included. The pointer goes into c.controllers and is no longer usable
// once a controller is added or erased, which is why storagectl takes it again after push_back.
Controller* find_controller(Config& c, const std::string& name) {
    for (Controller& x : c.controllers)
        if (x.name == name) return &x;
    return nullptr;
}

// Takes the value of an option given as "--opt value" or "--opt=value".
bool option_value(const Args& a, size_t& i, const std::string& inline_value, bool has_inline,
                  std::string& v) {
    // An inline value is used as it stands, even when it is empty, and leaves i alone.
    if (has_inline) {
        v = inline_value;
        return true;
    }
    // Stepping i past the value keeps the caller's loop from reading it as an option. The
    // following argument is taken whatever it looks like, so "--name --register" yields the value
    // "--register". An option at the end of the list has no value and fails.
    if (i + 1 >= a.size()) return false;
    v = a[++i];
    return true;
}

}  // namespace

// Ids are compared without regard to case, so "linux26" is known if the table holds "Linux26".
// createvm afterwards replaces the typed text with the table's spelling.
bool known_ostype(const std::string& id) {
    for (const auto& o : kOsTypes)
        if (lower(o.id) == lower(id)) return true;
    return false;
}

// An id that is not in the table is returned unchanged, so a caller has something to print for it.
std::string ostype_description(const std::string& id) {
    for (const auto& o : kOsTypes)
        if (lower(o.id) == lower(id)) return o.description;
    return id;
}

// Builds one entry per machine, with the snapshots that use the medium listed behind the name, and
// counts machines, not attachments. A machine whose current state and two snapshots use the disk
// adds 1 to the count. count may be null. Callers use the number to decide whether a medium may be
// closed or deleted, so a use found in a snapshot alone counts too.
std::string medium_users(Registry& reg, const Medium& md, int* count) {
    std::string out;
    int n = 0;
    for (Machine& m : reg.machines) {
        bool in_current = false;
        for (const Attachment& a : m.cfg.attachments)
            in_current = in_current || a.medium == md.uuid;
        std::string snaps;
        for (const Snapshot& s : m.snapshots)
            for (const Attachment& a : s.cfg.attachments)
                if (a.medium == md.uuid) {
                    // One mention per snapshot is enough, so the inner loop stops at the first
                    // attachment that matches.
                    snaps += " [" + s.name + " (UUID: " + s.uuid + ")]";
                    break;
                }
        if (!in_current && snaps.empty()) continue;
        // Further machines go on lines of their own, indented by 16 spaces to line up under the
        // text after "In use by VMs:  " in cmd_showmediuminfo.
        out += (n ? "\n                " : "") + m.cfg.name + " (UUID: " + m.uuid + ")" + snaps;
        n++;
    }
    if (count) *count = n;
    return out;
}

// Removes the known files and folders one by one and ignores failures, so a file that is already
// gone does no harm. Disk images outside the removed folders are not touched; cmd_unregistervm
// handles those through the media list.
void delete_machine_files(const Machine& m) {
    std::string f = m.folder();
    unlink(m.settings_file.c_str());
    unlink((m.settings_file + "-prev").c_str());
    std::string nvram = f + "/" + base_name(m.settings_file);
    // Cuts the five characters of ".vbox" and adds the new ending, so "/vms/web/web.vbox" leads to
    // "/vms/web/web.nvram". The size test keeps the subtraction from wrapping around.
    if (nvram.size() > 5) unlink((nvram.substr(0, nvram.size() - 5) + ".nvram").c_str());
    remove_tree(m.log_dir());
    remove_tree(f + "/Snapshots");
    remove_tree(f + "/QEMU");  // the QEMU engine's disk overlay and console
    // rmdir removes an empty directory and nothing else, so the machine folder stays when it still
    // holds something not named above.
    rmdir(f.c_str());
}

// Writes the settings file of a new machine, and enters the machine in the registry when
// --register is given. Without that option the file is all that remains, and registervm can load
// it later.
int cmd_createvm(const std::string& home, const Args& a) {
    std::string name, base, ostype = "Other", uuid;
    bool reg = false;
    for (size_t i = 0; i < a.size(); i++) {
        std::string opt, val;
        bool inl = split_option(a[i], opt, val);
        if (opt == "--register") {
            reg = true;
            continue;
        }
        // Accepted without effect. It takes no value, so it has to be handled before option_value
        // could swallow the next argument.
        if (opt == "--default") continue;
        std::string v;
        if (opt == "--name" || opt == "--basefolder" || opt == "--ostype" || opt == "--uuid" ||
            opt == "--groups" || opt == "--platform-architecture" || opt == "--cipher" ||
            opt == "--password-id" || opt == "--password") {
            // The whole group takes a value, also the options whose value is not kept, such as
            // --groups and --cipher. Their value must still be consumed, or the loop would refuse
            // it as an unknown option.
            if (!option_value(a, i, val, inl, v))
                return syntax_error("Missing argument to '" + opt + "'",
                                    "Create a new virtual machine:");
            if (opt == "--name")
                name = v;
            else if (opt == "--basefolder")
                base = v;
            else if (opt == "--ostype")
                ostype = v;
            else if (opt == "--uuid")
                uuid = v;
            continue;
        }
        return syntax_error("Unknown option: " + a[i], "Create a new virtual machine:");
    }
    if (name.empty())
        return syntax_error("Parameter --name is required", "Create a new virtual machine:");
    if (!known_ostype(ostype)) {
        error_lines("Unknown or invalid guest OS type given.");
        return 1;
    }
    // Replaces the typed id by the spelling in the table, so that the settings hold one form
    // whatever case was typed.
    for (const auto& o : kOsTypes)
        if (lower(o.id) == lower(ostype)) ostype = o.id;
    if (base.empty()) {
        const char* h = getenv("HOME");
        base = std::string(h ? h : "/") + "/VirtualBox VMs";
    }
    // The cleaned name is used for both the folder and the file: base "/vms" and name "web" give
    // "/vms/web/web.vbox". The machine itself keeps the name as typed in cfg.name.
    std::string folder = absolute_path(base) + "/" + sanitize_name(name);
    std::string file = folder + "/" + sanitize_name(name) + ".vbox";
    // The lock is taken before the test for an existing file and held until the file is written,
    // so two createvm calls on the same home cannot both pass the test.
    Locked st(home);
    if (file_exists(file))
        return api_error("Machine settings file '" + file + "' already exists", kFileError,
                         "MachineWrap", "IMachine",
                         "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), platformArch, "
                         "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), "
                         "bstrCipher.raw(), bstrPasswordId.raw(), Bstr(strPassword).raw(), "
                         "machine.asOutParam())",
                         429, "VBoxManageMisc.cpp");
    // Accepts a UUID in braces and drops them. The empty test comes first because front() and
    // back() need at least one character.
    if (!uuid.empty() && uuid.front() == '{' && uuid.back() == '}')
        uuid = uuid.substr(1, uuid.size() - 2);
    // Checked even without --register, so a UUID that a registered machine already has is refused
    // in both cases.
    if (!uuid.empty() && st.reg.find_machine(uuid))
        return api_error("A machine with UUID {" + uuid + "} already exists", kObjectInUse,
                         "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)", 445,
                         "VBoxManageMisc.cpp");
    Machine m;
    m.uuid = uuid.empty() ? new_uuid() : uuid;
    m.settings_file = file;
    m.cfg.name = name;
    m.cfg.ostype = ostype;
    m.state_time = now();
    // The folder has to exist before the settings file can be written. Nothing has been added to
    // the registry at this point, so a failure leaves no entry for a machine without a file.
    if (!make_dirs(folder)) {
        error_lines("Could not create the directory '" + folder + "' (VERR_ACCESS_DENIED)");
        return 1;
    }
    // A new machine has no attachments, so its settings text needs no media and an empty registry
    // is enough to build it.
    Registry empty;
    write_file_atomic(file, machine_settings_text(m, empty));
    if (reg) {
        st.reg.machines.push_back(m);
        st.dirty = true;
    }
    printf("Virtual machine '%s' is created%s.\nUUID: %s\nSettings file: '%s'\n", name.c_str(),
           reg ? " and registered" : "", m.uuid.c_str(), file.c_str());
    return 0;
}

// Applies the options from left to right to a copy of the configuration and stores the copy once
// the last one has been accepted. In "--memory 2048 --cpus 99" the CPU count is refused, and the
// memory size keeps its old value too. When an option is repeated, the later value wins, except
// for --natpf1, where each use adds or deletes a rule.
int cmd_modifyvm(const std::string& home, const Args& a) {
    if (a.empty()) return syntax_error("Not enough parameters", kModifyUsage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                                 893, "VBoxManageModifyVM.cpp");
    // The configuration of a machine that is online is not changed; the check comes before the
    // options are read, so they are not even looked at.
    if (m->online()) return machine_locked(*m, 652, "VBoxManageModifyVM.cpp");
    // Working copy: the error returns in the loop may leave it half changed, because it is dropped
    // with them.
    Config c = m->cfg;
    for (size_t i = 1; i < a.size(); i++) {
        std::string opt, inl_val, v;
        bool inl = split_option(a[i], opt, inl_val);
        // Newer spellings with dashes map onto the classic ones.
        static const struct {
            const char* from;
            const char* to;
        } aliases[] = {{"--cable-connected1", "--cableconnected1"},
                       {"--nat-pf1", "--natpf1"},
                       {"--nic-speed1", "--nicspeed1"},
                       {"--bridge-adapter1", "--bridgeadapter1"},
                       {"--drag-and-drop", "--draganddrop"},
                       {"--clipboard-mode", "--clipboard"},
                       {"--cpu-execution-cap", "--cpuexecutioncap"},
                       {"--audio-driver", "--audio"},
                       {"--vrde-port", "--vrdeport"},
                       {"--vrde-extpack", "--vrdeextpack"},
                       {"--vrde-auth-library", "--vrdeauthlibrary"},
                       {"--vrde-auth-type", "--vrdeauthtype"},
                       {"--vrde-address", "--vrdeaddress"},
                       {"--nat-dns-proxy1", "--natdnsproxy1"},
                       {"--os-type", "--ostype"}};
        // Rewriting opt here means the tests below need just the classic name. Messages built from
        // opt therefore show the classic spelling, while the one for an unknown option uses a[i]
        // and shows what was typed.
        for (const auto& al : aliases)
            if (opt == al.from) opt = al.to;
        // Fills v with the option's value. It moves i forward when the value is a separate
        // argument, so it must run once per option; a second call would take the next option as a
        // value.
        auto need = [&]() { return option_value(a, i, inl_val, inl, v); };
        // Shared by the plain on/off options. It returns 0 or the exit status of a refusal, which
        // goes through rc to the check at the end of the loop body; ignoring rc would let a bad
        // value pass.
        auto on_off = [&](bool& out) -> int {
            if (!need()) return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
            if (!parse_on_off(v, out)) return syntax_error("Unknown option: " + v, kModifyUsage, 1);
            return 0;
        };
        int rc = 0;
        long long n = 0;
        if (opt == "--description") {
            if (!need())
                return syntax_error("Missing argument to '--description'", kModifyUsage, 1);
            c.description = v;
        } else if (opt == "--name") {
            if (!need()) return syntax_error("Missing argument to '--name'", kModifyUsage, 1);
            c.name = v;
        } else if (opt == "--ostype") {
            if (!need()) return syntax_error("Missing argument to '--ostype'", kModifyUsage, 1);
            if (!known_ostype(v)) {
                error_lines("Guest OS type '" + v + "' is invalid");
                return 1;
            }
            c.ostype = v;
        } else if (opt == "--memory") {
            // need() runs first, so v is set before it is parsed. A missing value and one that is
            // not a number end the same way, with an empty error text and status 1.
            if (!need() || !parse_long(v, n)) {
                error_lines("");
                return 1;
            }
            // Both ends are allowed: 4 and 2097152 pass, 3 and 2097153 are refused. The value is
            // in megabytes, so the upper end is 2 TB.
            if (n < 4 || n > 2097152)
                return api_error(
                    "Invalid RAM size: " + v + " MB (must be in range [4, 2097152] MB)",
                    kInvalidArg, "SessionMachine", "IMachine",
                    "COMSETTER(MemorySize)(ValueUnion.u32)", 1062, "VBoxManageModifyVM.cpp");
            c.memory = n;
        } else if (opt == "--cpus") {
            if (!need() || !parse_long(v, n)) {
                error_lines("");
                return 1;
            }
            if (n < 1 || n > 64)
                return api_error("Invalid virtual CPU count: " + v + " (must be in range [1, 64])",
                                 kInvalidArg, "SessionMachine", "IMachine",
                                 "COMSETTER(CPUCount)(ValueUnion.u32)", 1083,
                                 "VBoxManageModifyVM.cpp");
            c.cpus = static_cast<int>(n);
        } else if (opt == "--cpuexecutioncap") {
            if (!need() || !parse_long(v, n)) {
                error_lines("");
                return 1;
            }
            if (n < 1 || n > 100)
                return api_error(
                    "Invalid CPU execution cap value: " + v + " (must be in range [1, 100])",
                    kInvalidArg, "SessionMachine", "IMachine",
                    "COMSETTER(CPUExecutionCap)(ValueUnion.u32)", 1105, "VBoxManageModifyVM.cpp");
            c.cpucap = static_cast<int>(n);
        } else if (opt == "--acpi") {
            rc = on_off(c.acpi);
        } else if (opt == "--ioapic") {
            rc = on_off(c.ioapic);
        } else if (opt == "--hwvirtex") {
            rc = on_off(c.hwvirtex);
        } else if (opt == "--usb" || opt == "--usbohci") {
            rc = on_off(c.usb);
        } else if (opt == "--natdnsproxy1") {
            rc = on_off(c.natdnsproxy1);
        } else if (opt == "--cableconnected1") {
            rc = on_off(c.cable1);
        } else if (opt == "--vrde") {
            rc = on_off(c.vrde);
        } else if (opt == "--chipset") {
            // Compared and stored in lower case, so "ICH9" is accepted and kept as "ich9".
            if (!need() || (lower(v) != "piix3" && lower(v) != "ich9"))
                return syntax_error("Invalid --chipset argument '" + v + "'", kModifyUsage, 1);
            c.chipset = lower(v);
        } else if (opt.size() == 7 && starts_with(opt, "--boot") && opt[6] >= '1' &&
                   opt[6] <= '4') {
            if (!need()) return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
            std::string l = lower(v);
            if (l != "none" && l != "floppy" && l != "dvd" && l != "disk" && l != "net") {
                error_lines("Invalid boot device '" + v + "'");
                return 1;
            }
            // The digit in the option picks the entry: "--boot1" goes to index 0 and "--boot4" to
            // index 3. The condition above admits the digits 1 to 4 alone, which keeps the index
            // within those four.
            c.boot[opt[6] - '1'] = l;
        } else if (opt == "--nic1") {
            if (!need()) return syntax_error("Missing argument to '--nic1'", kModifyUsage, 1);
            // These names are matched with case, unlike the boot devices and audio drivers, so
            // "NAT" is refused.
            static const char* const kinds[] = {"none",       "null",     "nat",         "bridged",
                                                "intnet",     "hostonly", "hostonlynet", "generic",
                                                "natnetwork", "cloud"};
            bool ok = false;
            for (const char* k : kinds) ok = ok || v == k;
            if (!ok) {
                error_lines("Invalid type '" + v + "' specfied for NIC 1");
                return 1;
            }
            c.nic1 = v;
        } else if (opt == "--bridgeadapter1") {
            if (!need())
                return syntax_error("Missing argument to '--bridgeadapter1'", kModifyUsage, 1);
            // "none" is stored as an empty string, the form that stands for no adapter.
            c.bridge1 = v == "none" ? "" : v;
        } else if (opt == "--nicspeed1") {
            // Zero is allowed; a negative number is refused like text that is not a number.
            if (!need() || !parse_long(v, n) || n < 0) {
                error_lines("");
                return 1;
            }
            c.nicspeed1 = n;
        } else if (opt == "--natpf1") {
            if (!need()) return syntax_error("Missing argument to '--natpf1'", kModifyUsage, 1);
            // Call text for the two duplicate refusals below, which report the same call.
            const char* ctx =
                "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                "RTStrToUInt16(strHostPort), Bstr(strGuestIp).raw(), "
                "RTStrToUInt16(strGuestPort))";
            // The word "delete" takes one more argument, the rule name, as in "--natpf1 delete
            // ssh". That name is always a separate argument, also after "--natpf1=delete".
            if (v == "delete") {
                if (i + 1 >= a.size())
                    return syntax_error("Missing argument to '--natpf1'", kModifyUsage, 1);
                std::string rule = a[++i];
                bool found = false;
                for (size_t k = 0; k < c.natrules.size(); k++)
                    if (c.natrules[k].name == rule) {
                        // The loop ends right after the erase, since k would then refer to the
                        // next rule. Rule names are kept unique when rules are added, so one hit
                        // is enough.
                        c.natrules.erase(c.natrules.begin() + static_cast<long>(k));
                        found = true;
                        break;
                    }
                if (!found) {
                    error_lines(
                        "Code NS_ERROR_INVALID_ARG (0x80070057) - Invalid argument value (extended "
                        "info not available)\nContext: "
                        "\"RemoveRedirect(Bstr(ValueUnion.psz).raw())\" "
                        "at line 2264 of file VBoxManageModifyVM.cpp");
                    return 1;
                }
                // The deletion is complete; what follows parses v as a new rule, which the word
                // "delete" is not.
                continue;
            }
            // Six fields: name, protocol, host IP, host port, guest IP, guest port, as in
            // "ssh,tcp,,2222,,22". The field count is tested first, because the later tests index
            // into the vector.
            std::vector<std::string> f = split(v, ',');
            long long hp, gp;
            if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || !parse_long(f[3], hp) ||
                !parse_long(f[5], gp) || hp < 0 || hp > 65535 || gp < 0 || gp > 65535) {
                error_lines("Invalid NAT port-forwarding rule '" + v + "'");
                return 1;
            }
            NatRule r;
            // A rule without a name gets one from its protocol and ports: ",tcp,,2222,,22" is
            // stored as "tcp_2222_22". The port text is used as typed.
            r.name = f[0].empty() ? f[1] + "_" + f[3] + "_" + f[5] : f[0];
            r.proto = f[1];
            r.host_ip = f[2];
            r.host_port = static_cast<int>(hp);
            r.guest_ip = f[4];
            r.guest_port = static_cast<int>(gp);
            // The search covers the working copy, so a rule added earlier in the same command
            // counts as well. Names must be unique, and so must the combination of protocol, host
            // port and host IP: tcp and udp may share port 2222. The host IP is compared as text.
            for (const NatRule& x : c.natrules) {
                if (x.name == r.name)
                    return api_error("A NAT rule of this name already exists", kInvalidArg,
                                     "NATEngineWrap", "INATEngine", ctx, 2251,
                                     "VBoxManageModifyVM.cpp");
                if (x.proto == r.proto && x.host_port == r.host_port && x.host_ip == r.host_ip)
                    return api_error(
                        "A NAT rule for this host port and this host IP already exists",
                        kInvalidArg, "NATEngineWrap", "INATEngine", ctx, 2251,
                        "VBoxManageModifyVM.cpp");
            }
            c.natrules.push_back(r);
        } else if (opt == "--uart1" || opt == "--uart2" || opt == "--lpt1" || opt == "--lpt2") {
            if (!need()) return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
            std::string val = v;
            // A port that is not "off" takes the I/O base and the IRQ.
            if (lower(v) != "off") {
                if (i + 1 >= a.size())
                    return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
                // The two arguments are stored as one text: "--uart1 0x3F8 4" gives "0x3F8 4".
                // Stepping i over the second keeps it from being read as an option.
                val = v + " " + a[++i];
            } else {
                // Stored in lower case, so "OFF" and "off" lead to the same setting.
                val = "off";
            }
            if (opt == "--uart1")
                c.uart1 = val;
            else if (opt == "--uart2")
                c.uart2 = val;
            else if (opt == "--lpt1")
                c.lpt1 = val;
            else
                c.lpt2 = val;
        } else if (opt == "--audio") {
            if (!need()) return syntax_error("Missing argument to '--audio'", kModifyUsage, 1);
            // Drivers are matched without case and stored in lower case. The list is not tied to
            // the host system, so a driver of another platform is accepted too.
            static const char* const drivers[] = {"none", "null", "default", "dsound",   "was",
                                                  "oss",  "alsa", "pulse",   "coreaudio"};
            bool ok = false;
            for (const char* d : drivers) ok = ok || lower(v) == d;
            if (!ok) {
                error_lines("Invalid --audio argument '" + v + "'");
                return 1;
            }
            if (opt == "--audio")
                fprintf(stderr,
                        "Warning: --audio is deprecated and will be removed soon. Use "
                        "--audio-driver instead!\n");
            c.audio = lower(v);
        } else if (opt == "--clipboard" || opt == "--draganddrop") {
            if (!need()) return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
            std::string l = lower(v);
            if (l != "disabled" && l != "hosttoguest" && l != "guesttohost" &&
                l != "bidirectional") {
                error_lines("Invalid " + opt + " argument '" + v + "'");
                return 1;
            }
            (opt == "--clipboard" ? c.clipboard : c.draganddrop) = l;
        } else if (opt == "--vrdeport") {
            if (!need()) return syntax_error("Missing argument to '--vrdeport'", kModifyUsage, 1);
            // The word "default" is turned into the port number here, while other text is stored
            // unchecked.
            c.vrdeport = v == "default" ? "3389" : v;
        } else if (opt == "--vrdeaddress") {
            // Taken as given, as the real tool does; the server reads it when it starts.
            if (!need())
                return syntax_error("--vrdeaddress: RTGetOpt: Command line option needs argument.",
                                    kModifyUsage, 1);
            c.vrdeaddress = v;
        } else if (opt == "--vrdeextpack") {
            if (!need())
                return syntax_error("Missing argument to '--vrdeextpack'", kModifyUsage, 1);
            // "default" is stored as an empty string, and so is the default authentication library
            // further down.
            c.vrdeextpack = v == "default" ? "" : v;
        } else if (opt == "--vrdeauthlibrary") {
            if (!need())
                return syntax_error("Missing argument to '--vrdeauthlibrary'", kModifyUsage, 1);
            c.vrdeauthlibrary = v == "default" ? "" : v;
        } else if (opt == "--vrdeauthtype") {
            if (!need())
                return syntax_error("Missing argument to '--vrdeauthtype'", kModifyUsage, 1);
            if (v != "null" && v != "external" && v != "guest") {
                error_lines("Invalid --vrdeauthtype argument '" + v + "'");
                return 1;
            }
            c.vrdeauthtype = v;
        } else if (opt == "--vram" || opt == "--pae" || opt == "--nestedpaging" ||
                   opt == "--largepages" || opt == "--rtcuseutc" || opt == "--graphicscontroller" ||
                   opt == "--mouse" || opt == "--keyboard" || opt == "--nictype1" ||
                   opt == "--macaddress1" || opt == "--longmode" || opt == "--paravirtprovider" ||
                   opt == "--firmware") {
            // Accepted and kept nowhere: nothing in the simulated machine depends on them.
            if (!need()) return syntax_error("Missing argument to '" + opt + "'", kModifyUsage, 1);
        } else {
            // need() has not run for an unknown option, so a[i] is still the option itself and not
            // its value.
            return syntax_error("Unknown option: " + a[i], kModifyUsage, 1);
        }
        if (rc) return rc;
    }
    // Reached when the whole option list was accepted; this is the one place where the stored
    // machine changes.
    m->cfg = c;
    st.dirty = true;
    return 0;
}

// Adds, changes or removes one controller of a machine. The options are collected first and
// applied in a fixed order afterwards, so their order on the command line does not matter:
// --portcount may stand before --add. --remove wins over the other options, which are then
// ignored.
int cmd_storagectl(const std::string& home, const Args& a) {
    if (a.empty()) return syntax_error("Too few parameters", kStoragectlUsage);
    std::string name, add, chip, hostio, portcount, bootable;
    bool remove = false;
    for (size_t i = 1; i < a.size(); i++) {
        std::string opt, val, v;
        bool inl = split_option(a[i], opt, val);
        // Takes no value, so it is handled before option_value is called.
        if (opt == "--remove") {
            remove = true;
            continue;
        }
        if (opt != "--name" && opt != "--add" && opt != "--controller" && opt != "--hostiocache" &&
            opt != "--portcount" && opt != "--sataportcount" && opt != "--bootable")
            return syntax_error("Unknown option: " + a[i], kStoragectlUsage);
        if (!option_value(a, i, val, inl, v))
            return syntax_error("Missing argument to '" + opt + "'", kStoragectlUsage);
        if (opt == "--name")
            name = v;
        else if (opt == "--add")
            add = lower(v);
        else if (opt == "--controller")
            chip = v;
        else if (opt == "--hostiocache")
            hostio = v;
        else if (opt == "--bootable")
            bootable = v;
        else
            portcount = v;
    }
    if (name.empty())
        return syntax_error("Storage controller name not specified", kStoragectlUsage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                                 1048, "VBoxManageStorageController.cpp");
    if (m->online()) return machine_locked(*m, 1054, "VBoxManageStorageController.cpp");
    // Changes go to a copy, so a new controller whose chip or port count is refused below is not
    // left behind in the machine.
    Config c = m->cfg;
    if (remove) {
        Controller* x = find_controller(c, name);
        if (!x)
            return api_error("Could not find a storage controller named '" + name + "'",
                             kObjectNotFound, "SessionMachine", "IMachine",
                             "RemoveStorageController(Bstr(pszCtl).raw())", 1072,
                             "VBoxManageStorageController.cpp");
        // The attachments of the controller go with it; otherwise they would name a controller
        // that no longer exists.
        std::vector<Attachment> keep;
        for (const Attachment& at : c.attachments)
            if (at.controller != name) keep.push_back(at);
        c.attachments = keep;
        // x points into the vector, so its distance from data() is the index to erase. With three
        // controllers and x at the second, the distance is 1.
        c.controllers.erase(c.controllers.begin() + (x - c.controllers.data()));
        m->cfg = c;
        st.dirty = true;
        return 0;
    }
    Controller* x = find_controller(c, name);
    if (!add.empty()) {
        static const char* const buses[] = {"floppy", "ide",  "pcie", "sas",
                                            "sata",   "scsi", "usb",  "virtio"};
        bool ok = false;
        for (const char* b : buses) ok = ok || add == b;
        if (!ok) {
            error_lines("Invalid --add argument '" + add + "'");
            return 1;
        }
        // --add with a name already in use is refused, even when the bus is the same. To change an
        // existing controller, the command is given without --add.
        if (x) {
            std::string bus = add == "sata"     ? "SATA"
                              : add == "ide"    ? "IDE"
                              : add == "floppy" ? "Floppy"
                              : add == "scsi"   ? "SCSI"
                              : add == "sas"    ? "SAS"
                              : add == "usb"    ? "USB"
                              : add == "pcie"   ? "PCIe"
                                                : "VirtioSCSI";
            return api_error("Storage controller named '" + name + "' already exists", kObjectInUse,
                             "SessionMachine", "IMachine",
                             "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + bus +
                                 ", ctl.asOutParam())",
                             1088, "VBoxManageStorageController.cpp");
        }
        Controller n;
        n.name = name;
        n.bus = add;
        n.type = default_controller_type(add);
        n.portcount = default_port_count(add);
        // Host I/O caching starts off for sata, sas and pcie and on for the other five buses;
        // --hostiocache below can change it.
        n.hostiocache = add != "sata" && add != "sas" && add != "pcie";
        c.controllers.push_back(n);
        // From here on x is the controller to change, whether it was just added or found, so the
        // options below serve both cases. It is taken after push_back because the insertion may
        // move the elements.
        x = &c.controllers.back();
    }
    // Reached with null when --add is absent and no controller has this name.
    if (!x)
        return api_error("Could not find a storage controller named '" + name + "'",
                         kObjectNotFound, "SessionMachine", "IMachine",
                         "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())", 1150,
                         "VBoxManageStorageController.cpp");
    if (!chip.empty()) {
        std::string canon = controller_chip(chip);
        if (canon.empty()) {
            error_lines("Invalid --type argument '" + chip + "'");
            return 1;
        }
        x->type = canon;
    }
    // The parsed value goes straight into the controller of the working copy, which is discarded
    // when the parse fails.
    if (!hostio.empty() && !parse_on_off(hostio, x->hostiocache)) {
        error_lines("Invalid --hostiocache argument '" + hostio + "'");
        return 1;
    }
    if (!bootable.empty() && !parse_on_off(bootable, x->bootable)) {
        error_lines("Invalid --bootable argument '" + bootable + "'");
        return 1;
    }
    if (!portcount.empty()) {
        long long n;
        // The same limits, 1 to 30, apply on every bus. Attachments on ports above a lowered count
        // are not looked at here.
        if (!parse_long(portcount, n) || n < 1 || n > 30) {
            error_lines("Invalid port count '" + portcount + "'");
            return 1;
        }
        x->portcount = static_cast<int>(n);
    }
    // Stores the new controller and its settings in one step.
    m->cfg = c;
    st.dirty = true;
    return 0;
}

// Fills, replaces or empties one slot, named by controller, port and device. Steps depend on each
// other in this order: the slot must be in range, its old content is set aside, the device type is
// settled, and then the medium is opened as that type. The machine changes last, so a refusal
// leaves its old attachment in place.
int cmd_storageattach(const std::string& home, const Args& a) {
    if (a.empty()) return syntax_error("Too few parameters", kStorageattachUsage, 1);
    std::string ctl, port_s, dev_s, type, medium;
    bool have_medium = false;
    for (size_t i = 1; i < a.size(); i++) {
        std::string opt, val, v;
        bool inl = split_option(a[i], opt, val);
        static const char* const known[] = {
            "--storagectl",    "--port",    "--device",        "--type",
            "--medium",        "--setuuid", "--setparentuuid", "--mtype",
            "--nonrotational", "--discard", "--hotpluggable",  "--passthrough",
            "--tempeject",     "--comment", "--forceunmount",  "--bandwidthgroup"};
        bool ok = false;
        for (const char* k : known) ok = ok || opt == k;
        if (!ok) return syntax_error("Unknown option: " + a[i], kStorageattachUsage, 1);
        // The one option in the list without a value; the others consume theirs, even where it is
        // not used afterwards.
        if (opt == "--forceunmount") continue;
        if (!option_value(a, i, val, inl, v))
            return syntax_error("Missing argument to '" + opt + "'", kStorageattachUsage, 1);
        if (opt == "--storagectl")
            ctl = v;
        else if (opt == "--port")
            port_s = v;
        else if (opt == "--device")
            dev_s = v;
        else if (opt == "--type")
            type = v;
        else if (opt == "--medium") {
            medium = v;
            // Recorded separately from the text, so that a missing --medium can be told from an
            // empty one, which open_medium refuses with a different message.
            have_medium = true;
        }
    }
    if (ctl.empty())
        return syntax_error("Storage controller name not specified", kStorageattachUsage, 1);
    // Both default to 0, so leaving out --port and --device addresses the first slot.
    long long port = 0, dev = 0;
    if ((!port_s.empty() && !parse_long(port_s, port)) ||
        (!dev_s.empty() && !parse_long(dev_s, dev)))
        return syntax_error("Invalid port or device number", kStorageattachUsage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                                 312, "VBoxManageStorageController.cpp");
    if (m->online()) return machine_locked(*m, 326, "VBoxManageStorageController.cpp");
    Config c = m->cfg;
    Controller* x = find_controller(c, ctl);
    if (!x) {
        error_lines("Could not find a controller named '" + ctl + "'");
        return 1;
    }
    if (!have_medium) return syntax_error("Missing --medium argument", kStorageattachUsage, 1);
    // Ports are bounded by the controller's own setting and devices by its bus. On an IDE
    // controller with 2 ports, port 1 device 1 is the last slot, and port 2 is refused with the
    // range [0, 1].
    int maxdev = devices_per_port(x->bus);
    if (port < 0 || port >= x->portcount || dev < 0 || dev >= maxdev) {
        char msg[200];
        snprintf(msg, sizeof msg,
                 "The port and/or device parameter are out of range: port=%lld (must be in range "
                 "[0, %d]), "
                 "device=%lld (must be in range [0, %d])",
                 port, x->portcount - 1, dev, maxdev - 1);
        return api_error(msg, kInvalidArg, "StorageControllerWrap", "IStorageController",
                         "AttachDeviceWithoutMedium(Bstr(pszCtl).raw(), port, device, deviceType)",
                         481, "VBoxManageStorageController.cpp");
    }
    // Drop whatever sits in that slot; "none" leaves it empty.
    std::vector<Attachment> keep;
    Attachment old;
    bool had_old = false;
    // Splits the attachments in two: the one in the addressed slot goes to old, the others to
    // keep. keep then becomes the new list, with or without an addition.
    for (const Attachment& at : c.attachments) {
        if (at.controller == ctl && at.port == port && at.device == dev) {
            old = at;
            had_old = true;
        } else {
            keep.push_back(at);
        }
    }
    // Detaching needs no type or medium lookup. It also succeeds when the slot was empty already.
    if (medium == "none") {
        c.attachments = keep;
        m->cfg = c;
        st.dirty = true;
        return 0;
    }
    // Without --type, the type comes from the first source that has one: the previous attachment
    // in this slot, then the floppy bus, then the registered medium, and last "hdd". So putting a
    // new image into a slot that held a DVD drive needs no --type.
    if (type.empty()) type = had_old ? old.type : x->bus == "floppy" ? "fdd" : "";
    if (type.empty()) {
        // The reverse of medium_type_for, for a medium the registry knows. A plain file that is
        // not registered falls to "hdd", so a DVD image new to the registry needs --type dvddrive
        // in an unused slot.
        if (Medium* md = st.reg.find_medium(medium))
            type = md->type == "dvd" ? "dvddrive" : md->type == "floppy" ? "fdd" : "hdd";
        else
            type = "hdd";
    }
    if (type != "hdd" && type != "dvddrive" && type != "fdd") {
        error_lines("Invalid --type argument '" + type + "'");
        return 1;
    }
    Attachment at;
    at.controller = ctl;
    at.port = static_cast<int>(port);
    at.device = static_cast<int>(dev);
    at.type = type;
    // A removable drive may stay without a medium. For a hard disk the word has no special meaning
    // and is looked up as a medium like other text.
    if (medium == "emptydrive" && type != "hdd") {
        at.medium.clear();
    } else {
        std::string key = medium == "additions" ? guest_additions_path(home) : medium;
        Medium scratch;
        // Opened with registration, so an image file seen for the first time becomes part of the
        // registry. This can grow st.reg.media but not st.reg.machines, so m stays valid.
        Medium* md = open_medium(st.reg, key, medium_type_for(type), true, scratch);
        if (!md) {
            error_lines("Invalid UUID or filename \"" + medium + "\"");
            st.dirty = true;
            return 1;
        }
        // A hard disk may belong to one machine at a time, so the media of the other machines are
        // searched. DVD and floppy images skip this and can be shared.
        if (type == "hdd") {
            for (Machine& other : st.reg.machines) {
                // The machine itself is left out, so attaching a disk again or moving it to
                // another slot is not refused because of its own use.
                if (other.uuid == m->uuid) continue;
                for (const std::string& used : st.reg.media_of(other))
                    if (used == md->uuid)
                        return api_error(
                            "Cannot attach medium '" + md->path + "' {" + md->uuid +
                                "}: medium is already associated with the current state of "
                                "machine uuid {" +
                                other.uuid + "}!",
                            kObjectInUse, "SessionMachine", "IMachine",
                            "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, "
                            "pMedium2Mount)",
                            889, "VBoxManageStorageController.cpp");
            }
        }
        at.medium = md->uuid;
    }
    // The new attachment goes to the end of the list, even when it replaces one that stood
    // earlier.
    keep.push_back(at);
    c.attachments = keep;
    m->cfg = c;
    st.dirty = true;
    return 0;
}

// Here the action comes first and the machine second, as in "add web --name data --hostpath
// /srv/data"; bandwidthctl has them the other way round.
int cmd_sharedfolder(const std::string& home, const Args& a) {
    const char* usage = "Add and remove shared folders:";
    if (a.size() < 2) return syntax_error("Not enough parameters", usage);
    const std::string& action = a[0];
    if (action != "add" && action != "remove")
        return syntax_error("Invalid parameter '" + action + "'", usage);
    std::string name, hostpath;
    bool readonly = false, automount = false, transient = false;
    for (size_t i = 2; i < a.size(); i++) {
        std::string opt, val, v;
        bool inl = split_option(a[i], opt, val);
        if (opt == "--readonly")
            readonly = true;
        else if (opt == "--automount")
            automount = true;
        else if (opt == "--transient")
            transient = true;
        else if (opt == "--name" || opt == "--hostpath" || opt == "--auto-mount-point") {
            if (!option_value(a, i, val, inl, v))
                return syntax_error("Missing argument to '" + opt + "'", usage);
            if (opt == "--name")
                name = v;
            else if (opt == "--hostpath")
                hostpath = v;
        } else {
            return syntax_error("Unknown option: " + a[i], usage);
        }
    }
    if (name.empty()) return syntax_error("Shared folder name (--name) required", usage, 1);
    // Removal works by name alone, so the host path is required for "add" only.
    if (action == "add" && hostpath.empty())
        return syntax_error("Shared folder path (--hostpath) required", usage, 1);
    Locked st(home);
    Machine* m = st.reg.find_machine(a[1]);
    if (!m)
        return machine_not_found(a[1],
                                 "FindMachine(Bstr(pszMachineName).raw(), machine.asOutParam())",
                                 1700, "VBoxManageMisc.cpp");
    // --transient lifts the refusal for a machine that is online. It has no other effect here: the
    // folder goes into the same list as the others.
    if (m->online() && !transient) return machine_locked(*m, 1721, "VBoxManageMisc.cpp");
    Config c = m->cfg;
    if (action == "remove") {
        for (size_t k = 0; k < c.sharedfolders.size(); k++)
            if (c.sharedfolders[k].name == name) {
                // Returns at once after the erase, so the shortened vector is not walked further.
                // Folder names are unique because "add" refuses a second one.
                c.sharedfolders.erase(c.sharedfolders.begin() + static_cast<long>(k));
                m->cfg = c;
                st.dirty = true;
                return 0;
            }
        return api_error("Could not find a shared folder named '" + name + "'", kObjectNotFound,
                         "SessionMachine", "IMachine", "RemoveSharedFolder(Bstr(pszName).raw())",
                         1836, "VBoxManageMisc.cpp");
    }
    const char* ctx =
        "CreateSharedFolder(Bstr(pszName).raw(), Bstr(szAbsHostPath).raw(), fWritable, "
        "fAutoMount, Bstr(pszAutoMountPoint).raw())";
    // Stored as an absolute path, so the folder does not depend on the directory the command was
    // run from.
    std::string abs = absolute_path(hostpath);
    for (const SharedFolder& s : c.sharedfolders)
        if (s.name == name)
            return api_error("Shared folder named '" + name + "' already exists", kObjectInUse,
                             "SessionMachine", "IMachine", ctx, 1732, "VBoxManageMisc.cpp");
    // The host path has to exist when the folder is added; the name is checked before it, so a
    // duplicate name is reported first.
    if (!file_exists(abs))
        return api_error(
            "RTPathQueryInfo failed on shared folder path '" + abs + "': VERR_FILE_NOT_FOUND",
            kInvalidArg, "SharedFolderWrap", "ISharedFolder", ctx, 1732, "VBoxManageMisc.cpp");
    SharedFolder s;
    s.name = name;
    s.host_path = abs;
    // The option states the opposite of the field: a folder is writable unless --readonly is
    // given.
    s.writable = !readonly;
    s.automount = automount;
    c.sharedfolders.push_back(s);
    m->cfg = c;
    st.dirty = true;
    return 0;
}

// Takes the machine first, then the action, then the group name for the actions other than "list".
// There is no online check, so groups can be changed while the machine runs.
int cmd_bandwidthctl(const std::string& home, const Args& a) {
    const char* usage = "Manage bandwidth groups:";
    if (a.size() < 2) return syntax_error("Not enough parameters", usage);
    const std::string& action = a[1];
    if (action != "add" && action != "set" && action != "remove" && action != "list")
        return syntax_error("Invalid parameter '" + action + "'", usage);
    std::string group, type, limit;
    size_t start = 2;
    // "list" has no group name, so its options start one position earlier, at index 2 instead of
    // 3.
    if (action != "list") {
        if (a.size() < 3) return syntax_error("Not enough parameters", usage);
        group = a[2];
        start = 3;
    }
    for (size_t i = start; i < a.size(); i++) {
        std::string opt, val, v;
        bool inl = split_option(a[i], opt, val);
        if (opt == "--type" || opt == "--limit") {
            if (!option_value(a, i, val, inl, v))
                return syntax_error("Missing argument to '" + opt + "'", usage);
            (opt == "--type" ? type : limit) = v;
        } else if (opt == "--machinereadable") {
        } else {
            return syntax_error("Unknown option: " + a[i], usage);
        }
    }
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())",
                                 322, "VBoxManageBandwidthControl.cpp");
    // A reference to the stored configuration, not a copy, so changes take effect at once. The
    // checks of each action therefore come before its first change.
    Config& c = m->cfg;
    auto find = [&](const std::string& n) -> BandwidthGroup* {
        for (BandwidthGroup& g : c.bwgroups)
            if (g.name == n) return &g;
        return nullptr;
    };
    if (action == "list") {
        for (const BandwidthGroup& g : c.bwgroups)
            printf("Name: '%s', Type: %s, Limit: %lld bytes/sec\n", g.name.c_str(), g.type.c_str(),
                   g.limit);
        // Returns before dirty is set, because listing changes nothing.
        return 0;
    }
    // The limit is parsed before the action is looked at, so an invalid one is refused for
    // "remove" as well. With "add", leaving out --limit stores 0.
    long long bytes = 0;
    if (!limit.empty() && !parse_limit(limit, bytes)) {
        error_lines("Limit '" + limit + "' is invalid");
        return 1;
    }
    if (action == "add") {
        if (type.empty()) return syntax_error("Missing argument to '--type'", usage, 1);
        std::string t = lower(type);
        if (t != "network" && t != "disk") {
            error_lines("Invalid bandwidth group type '" + type + "'");
            return 1;
        }
        if (find(group))
            return api_error("Bandwidth group named '" + group + "' already exists", kObjectInUse,
                             "BandwidthControlWrap", "IBandwidthControl",
                             "CreateBandwidthGroup(name.raw(), enmType, (PRInt64)cMaxBytesPerSec)",
                             188, "VBoxManageBandwidthControl.cpp");
        BandwidthGroup g;
        g.name = group;
        // Input is accepted in any case and stored in one spelling, the one "list" prints.
        g.type = t == "network" ? "Network" : "Disk";
        g.limit = bytes;
        c.bwgroups.push_back(g);
    } else if (action == "set") {
        BandwidthGroup* g = find(group);
        if (!g)
            return api_error("Could not find a bandwidth group named '" + group + "'",
                             kObjectNotFound, "BandwidthControlWrap", "IBandwidthControl",
                             "GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 252,
                             "VBoxManageBandwidthControl.cpp");
        // Without --limit the group keeps its value; writing bytes regardless would reset it to 0.
        // A --type given with "set" is ignored.
        if (!limit.empty()) g->limit = bytes;
    } else {
        BandwidthGroup* g = find(group);
        if (!g)
            return api_error("Could not find a bandwidth group named '" + group + "'",
                             kObjectNotFound, "BandwidthControlWrap", "IBandwidthControl",
                             "DeleteBandwidthGroup(name.raw())", 273,
                             "VBoxManageBandwidthControl.cpp");
        // The index is the distance of g from the start of the vector that find searched.
        c.bwgroups.erase(c.bwgroups.begin() + (g - c.bwgroups.data()));
    }
    st.dirty = true;
    return 0;
}

// Loads a settings file, merges the media it lists into the registry and adds the machine. It is
// the counterpart of unregistervm without --delete, which writes the file that is read here. All
// refusals come before the first change to the registry.
int cmd_registervm(const std::string& home, const Args& a) {
    if (a.empty()) return syntax_error("Not enough parameters", "Register a virtual machine:");
    std::string path = absolute_path(a[0]);
    const char* ctx =
        "OpenMachine(Bstr(a->argv[0]).raw(), Bstr(strPassword).raw(), machine.asOutParam()))";
    Locked st(home);
    std::string text;
    if (!read_file(path, text)) {
        error_lines("Runtime error opening '" + path +
                    "' for reading VERR_FILE_NOT_FOUND (File not found.).");
        return api_error(
            "/build/reproducible-path/virtualbox-7.2.22-dfsg/src/VBox/Main/src-server/"
            "MachineImpl.cpp[706] (nsresult "
            "Machine::initFromSettings(VirtualBox*, const com::Utf8Str&, const com::Guid*, "
            "const com::Utf8Str&))",
            kFailure, "MachineWrap", "IMachine", ctx, 159, "VBoxManageMisc.cpp");
    }
    Machine m;
    std::vector<Medium> media;
    if (!parse_settings(text, m, media))
        return api_error(
            "Failed to load the settings file '" + path + "' (not a machine settings file)",
            kFailure, "MachineWrap", "IMachine", ctx, 159, "VBoxManageMisc.cpp");
    // The UUID must be unused, since the other commands find machines through it. Registering the
    // same file twice ends here.
    if (st.reg.find_machine(m.uuid))
        return api_error("Trying to open a VM config '" + path +
                             "' which has the same UUID as an existing virtual machine",
                         kFailure, "MachineWrap", "IMachine", ctx, 159, "VBoxManageMisc.cpp");
    // The path given now is the one recorded, so a settings file that was moved is registered at
    // its new place.
    m.settings_file = path;
    if (m.online()) {
        // Settings written while a VM process held the machine: that process is gone now.
        end_session(m);
        // Leaves the machine offline; otherwise the online checks of modifyvm and the other
        // commands would refuse it.
        set_state(m, "aborted");
    }
    // Three cases for a medium from the file: its UUID is registered and nothing is needed, its
    // path is registered under another UUID, or it is new and is added. Testing the UUID first
    // leaves the registry's own entry untouched.
    for (const Medium& md : media) {
        if (st.reg.find_medium_uuid(md.uuid)) continue;
        Medium* by_path = nullptr;
        for (Medium& x : st.reg.media)
            if (x.path == md.path) by_path = &x;
        if (by_path) {
            // Keep the registered UUID and point the machine at it.
            auto fix = [&](Config& c) {
                // If the file calls a disk U2 and the registry has the same path as U1,
                // attachments that name U2 are changed to U1. U2 is not added, as the path would
                // then be registered twice.
                for (Attachment& at : c.attachments)
                    if (at.medium == md.uuid) at.medium = by_path->uuid;
            };
            // Snapshots carry a configuration of their own, so they need the same correction, or
            // they would refer to a UUID that is not in the registry.
            fix(m.cfg);
            for (Snapshot& s : m.snapshots) fix(s.cfg);
            continue;
        }
        st.reg.media.push_back(md);
    }
    st.reg.machines.push_back(m);
    st.dirty = true;
    return 0;
}

// Takes a machine out of the registry, and with --delete removes its files and the hard disks that
// no other machine uses. The entry is erased before the media are examined, so that medium_users
// counts the remaining machines alone.
int cmd_unregistervm(const std::string& home, const Args& a) {
    if (a.empty()) {
        printf(
            "Usage - Unregister a virtual machine:\n\n  VBoxManage unregistervm <uuid | vmname> "
            "[--delete] [--delete-all]\n");
        return 1;
    }
    bool del = false, del_all = false;
    for (size_t i = 1; i < a.size(); i++) {
        if (a[i] == "--delete")
            del = true;
        else if (a[i] == "--delete-all")
            del = del_all = true;
        else
            return syntax_error("Invalid parameter '" + a[i] + "'",
                                "Unregister a virtual machine:");
    }
    Locked st(home);
    Machine* m = st.reg.find_machine(a[0]);
    if (!m)
        return machine_not_found(a[0], "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 228,
                                 "VBoxManageMisc.cpp");
    if (m->online())
        return api_error(
            "Cannot unregister the machine '" + m->cfg.name + "' while it is locked",
            kInvalidObjState, "MachineWrap", "IMachine",
            "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
            263, "VBoxManageMisc.cpp");
    // A copy, because erasing the entry leaves m pointing at another machine or past the end,
    // while the steps below still need the settings.
    Machine gone = *m;
    st.reg.machines.erase(st.reg.machines.begin() + (m - st.reg.machines.data()));
    // Set before the early returns, so the removal is written also for an inaccessible machine,
    // even when --delete then ends with an error.
    st.dirty = true;
    if (!gone.accessible()) {
        // Unregistered; with --delete the deletion then finds no settings to work from.
        if (!del) return 0;
        return api_error("The object is not ready", kAccessDenied, "MachineWrap", "IMachine",
                         "DeleteConfig(ComSafeArrayAsInParam(aMedia), pProgress.asOutParam())", 239,
                         "VBoxManageMisc.cpp");
    }
    if (!del) {
        // The settings file keeps everything for a later registervm.
        write_file_atomic(gone.settings_file, machine_settings_text(gone, st.reg));
        return 0;
    }
    // Hard disks of the machine and its snapshots go with it (removable media only with
    // --delete-all).
    std::vector<std::string> used = st.reg.media_of(gone);
    // Rebuilds the media list without the entries that go. A medium stays if the machine did not
    // use it or another machine still does.
    std::vector<Medium> keep;
    for (const Medium& md : st.reg.media) {
        bool mine = false;
        for (const std::string& u : used) mine = mine || u == md.uuid;
        int others = 0;
        // Run for this machine's media alone. others counts the remaining machines that use the
        // medium, in their current state or in a snapshot.
        if (mine) medium_users(st.reg, md, &others);
        if (mine && others == 0 && md.type == "hdd") {
            // A hard disk loses both its file and its entry. For an unshared DVD image, --delete
            // keeps the entry and --delete-all drops it; the image file stays in both cases.
            unlink(md.path.c_str());
            continue;
        }
        if (mine && others == 0 && del_all) continue;
        keep.push_back(md);
    }
    st.reg.media = keep;
    // The path is empty when there is no saved state. The file is removed on its own because it is
    // named by the machine and need not lie in a folder that delete_machine_files removes.
    if (!gone.state_file.empty()) unlink(gone.state_file.c_str());
    delete_machine_files(gone);
    progress();
    return 0;
}

// Forgets a medium and, with --delete, removes its file. The words disk, dvd and floppy set the
// type wherever they stand, and the first other word is the key, so an image file with just such a
// name has to be given with a path.
int cmd_closemedium(const std::string& home, const Args& a) {
    const char* usage = "Remove a medium from the media registry:";
    std::string type = "hdd", key;
    bool del = false;
    for (const std::string& x : a) {
        if (x == "disk")
            type = "hdd";
        else if (x == "dvd")
            type = "dvd";
        else if (x == "floppy")
            type = "floppy";
        else if (x == "--delete")
            del = true;
        else if (starts_with(x, "--"))
            return syntax_error("Invalid parameter '" + x + "'", usage);
        else if (key.empty())
            key = x;
        else
            return syntax_error("Invalid parameter '" + x + "'", usage);
    }
    if (key.empty()) return syntax_error("Disk name or UUID required", usage);
    Locked st(home);
    Medium scratch;
    // Opened without registration, so a file the registry does not know comes back in scratch. It
    // can be deleted this way without ever getting an entry.
    Medium* md = open_medium(st.reg, key, type, false, scratch);
    if (!md) return 1;
    int users = 0;
    // A medium in scratch has no registered UUID, so no machine can refer to it and users stays 0.
    if (md != &scratch) medium_users(st.reg, *md, &users);
    if (users > 0)
        return api_error(
            "Medium '" + md->path + "' cannot be closed because it is still attached to " +
                std::to_string(users) + " virtual machines",
            kObjectInUse, "MediumWrap", "IMedium", "Close()", 1877, "VBoxManageDisk.cpp");
    // Copied before the erase, after which md refers to the next medium or to the end of the list.
    std::string path = md->path;
    if (md != &scratch) {
        st.reg.media.erase(st.reg.media.begin() + (md - st.reg.media.data()));
        st.dirty = true;
    }
    if (del) {
        // The entry is gone by now. Without --delete the file stays on disk and can be opened
        // again later.
        unlink(path.c_str());
        progress();
    }
    return 0;
}

// Starts from the file size, rounded down to whole megabytes, and replaces it when the file has a
// VDI header. A file of 300 KB gives 0 and is raised to 1, and a file that cannot be read gives 1
// as well. block_size may be null.
long long medium_capacity_mb(const std::string& path, long long* block_size) {
    struct stat sb;
    long long mb =
        stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) / (1024 * 1024) : 0;
    long long capacity = mb > 0 ? mb : 1;
    if (block_size) *block_size = 0;
    // A real VDI image names its virtual size and block size in its header.
    std::string head(0x180, '\0');
    int hfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open and a short read both give a count other than 384, so a file smaller than
    // 0x180 bytes keeps the size-based result and the tests below look at bytes that were really
    // read.
    ssize_t got = hfd >= 0 ? pread(hfd, &head[0], head.size(), 0) : -1;
    if (hfd >= 0) close(hfd);
    if (got == static_cast<ssize_t>(head.size()) &&
        static_cast<unsigned char>(head[0x40]) == 0x7f &&
        static_cast<unsigned char>(head[0x41]) == 0x10 &&
        static_cast<unsigned char>(head[0x42]) == 0xda &&
        static_cast<unsigned char>(head[0x43]) == 0xbe) {
        // The fields are stored with the lowest byte first, so both loops start at the highest.
        // The bytes 00 00 00 80 02 00 00 00 at 0x170 give 0x280000000, which is 10240 MB. For the
        // block size, 00 00 10 00 at 0x178 gives 1048576. Building the numbers byte by byte works
        // on a host of either byte order.
        unsigned long long disk = 0;
        unsigned int bs = 0;
        for (int i = 7; i >= 0; i--)
            disk = (disk << 8) | static_cast<unsigned char>(head[0x170 + i]);
        for (int i = 3; i >= 0; i--) bs = (bs << 8) | static_cast<unsigned char>(head[0x178 + i]);
        capacity = static_cast<long long>(disk / (1024 * 1024));
        if (block_size) *block_size = bs;
    }
    return capacity;
}

// Prints what is known about a medium, partly from the registry and partly from the file itself.
// Unknown options are skipped and not refused, and words after the key have no effect.
int cmd_showmediuminfo(const std::string& home, const Args& a) {
    std::string type = "hdd", key;
    for (const std::string& x : a) {
        if (x == "disk")
            type = "hdd";
        else if (x == "dvd")
            type = "dvd";
        else if (x == "floppy")
            type = "floppy";
        else if (starts_with(x, "--"))
            continue;
        else if (key.empty())
            key = x;
    }
    if (key.empty())
        return syntax_error("Medium name or UUID required", "Show information about a medium:");
    Locked st(home);
    Medium scratch;
    // Showing an image VirtualBox does not know yet opens it, and it stays known until closed.
    bool known = st.reg.find_medium(key) != nullptr;
    // This may add an entry, which is why the lookup for known has to come before it.
    Medium* md = open_medium(st.reg, key, type, true, scratch);
    if (!md) return 1;
    // An image that was registered already leaves the registry as it was, so nothing needs to be
    // written for it.
    if (!known) st.dirty = true;
    struct stat sb;
    // A missing file counts as size 0, so a registered medium can still be shown after its image
    // is gone; its state is then "inaccessible".
    long long size = stat(md->path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : 0;
    long long mb = size / (1024 * 1024);
    // A path without a dot yields an empty extension, since substr at the full length returns an
    // empty string, and leads to "RAW". "/vms/disk.VDI" yields "vdi". The format line follows the
    // name alone, while the capacity below looks at the header.
    std::string ext = lower(md->path.substr(md->path.find_last_of('.') == std::string::npos
                                                ? md->path.size()
                                                : md->path.find_last_of('.') + 1));
    std::string format = ext == "vdi"    ? "VDI"
                         : ext == "vmdk" ? "VMDK"
                         : ext == "vhd"  ? "VHD"
                                         : "RAW";
    printf("UUID:           %s\n", md->uuid.c_str());
    if (md->type == "hdd")
        printf("Parent UUID:    %s\n", md->parent.empty() ? "base" : md->parent.c_str());
    printf("State:          %s\n", file_exists(md->path) ? "created" : "inaccessible");
    // DVD and floppy images are shown as read-only. A hard disk with a parent is a differencing
    // image, one without is a base.
    if (md->type != "hdd")
        printf("Type:           readonly\n");
    else if (md->parent.empty())
        printf("Type:           normal (base)\n");
    else
        printf("Type:           normal (differencing)\nAuto-Reset:     off\n");
    printf("Location:       %s\n", md->path.c_str());
    printf("Storage format: %s\n", format.c_str());
    if (md->type == "hdd") printf("Format variant: dynamic default\n");
    long long block = 0;
    // Capacity is the size the guest would see and mb the space the file takes. For a VDI they can
    // be far apart: an image of 10240 MB may occupy a few megabytes.
    long long capacity = medium_capacity_mb(md->path, &block);
    printf("Capacity:       %lld MBytes\n", capacity);
    printf("Size on disk:   %lld MBytes\n", mb);
    printf("Encryption:     disabled\n");
    // block is 0 for an image without a VDI header, and the line is then left out.
    if (block > 0) printf("Property:       AllocationBlockSize=%lld\n", block);
    int n = 0;
    std::string users = md == &scratch ? "" : medium_users(st.reg, *md, &n);
    if (n > 0) printf("In use by VMs:  %s\n", users.c_str());
    if (md != &scratch) {
        std::string kids;
        // Children are found by searching the registry for media that name this one as parent; the
        // link is kept on the child's side. Further ones are indented by 16 spaces to stand under
        // the first.
        for (const Medium& c : st.reg.media)
            if (c.parent == md->uuid) kids += (kids.empty() ? "" : "\n                ") + c.uuid;
        if (!kids.empty()) printf("Child UUIDs:    %s\n", kids.c_str());
    }
    return 0;
}

}  // namespace vsim
