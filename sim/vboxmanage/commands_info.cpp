// Query commands: --version, list, showvminfo; and the helpers the handlers share.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "cmd.h"
#include "ostypes.inc"

namespace vsim {

// Callers pass the context, line and file to be reported with the error, because those differ at
// each place a lookup fails. Handlers can return the result directly, as cmd_showvminfo does.
int machine_not_found(const std::string& name, const std::string& context, int line,
                      const char* file) {
    return api_error("Could not find a registered machine named '" + name + "'", kObjectNotFound,
                     "VirtualBoxWrap", "IVirtualBox", context, line, file);
}

// Unlike machine_not_found, the context string is fixed here, and it names a write lock. A caller
// that failed to get a shared lock would need different wording. The name comes from m.cfg, so the
// machine's settings must have been loaded.
int machine_locked(const Machine& m, int line, const char* file) {
    return api_error(
        "The machine '" + m.cfg.name + "' is already locked for a session (or being unlocked)",
        kInvalidObjState, "MachineWrap", "IMachine", "LockMachine(a->session, LockType_Write)",
        line, file);
}

// This goes through error_lines with a bare sentence, so no result code, component or interface
// accompanies it. The constant 1 lets a handler report and fail in one return statement.
int not_running(const std::string& name) {
    error_lines("Machine '" + name + "' is not currently running.");
    return 1;
}

// Maps the lowercase state stored for a machine to the spelling of the API enumeration, so
// "poweroff" becomes "PoweredOff". The comparison is exact and case-sensitive.
std::string api_state_name(const std::string& s) {
    static const struct {
        const char* state;
        const char* api;
    } names[] = {{"poweroff", "PoweredOff"},
                 {"saved", "Saved"},
                 {"aborted", "Aborted"},
                 {"running", "Running"},
                 {"paused", "Paused"},
                 {"gurumeditation", "GuruMeditation"},
                 {"livesnapshotting", "LiveSnapshotting"},
                 {"starting", "Starting"},
                 {"stopping", "Stopping"},
                 {"saving", "Saving"},
                 {"restoring", "Restoring"}};
    for (const auto& n : names)
        if (s == n.state) return n.api;
    // A state without a table entry is passed through unchanged, so a newly added state still
    // shows up in messages, but in its stored spelling.
    return s;
}

// Splits at the first "=" only: "--opt=a=b" gives opt "--opt" and value "a=b". False means that no
// value was attached, and opt then holds the whole argument. "--opt=" returns true with an empty
// value, so callers must use the result, not value.empty(), to tell the two apart. A single-dash
// argument is not split.
bool split_option(const std::string& arg, std::string& opt, std::string& value) {
    size_t eq = arg.find('=');
    if (starts_with(arg, "--") && eq != std::string::npos) {
        // opt is assigned before value is cut from arg, so opt must not be the same string as arg;
        // otherwise eq + 1 would point past the shortened text.
        opt = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        return true;
    }
    opt = arg;
    value.clear();
    return false;
}

// Accepts exactly "on" and "off" in lower case. On other input it returns false and leaves out as
// it was, so a caller's default survives a rejected value.
bool parse_on_off(const std::string& v, bool& out) {
    if (v == "on")
        out = true;
    else if (v == "off")
        out = false;
    else
        return false;
    return true;
}

// Three outcomes: the setting "none" gives an empty string, another non-empty setting is returned
// as the path, and no setting leads to a path computed from the running executable. The file's
// existence is not checked here.
std::string guest_additions_path(const std::string& home) {
    std::string f = fault_setting(home, "guest-additions");
    if (f == "none") return "";
    if (!f.empty()) return f;
    char exe[4096];
    // readlink does not write a terminating zero, so one byte of the buffer is held back and the
    // terminator is stored at index n. A failed or empty read yields an empty path, the same
    // answer as for "none".
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    // bin/VBoxManage -> share/VBoxGuestAdditions.iso beside bin.
    return dir_name(dir_name(exe)) + "/share/VBoxGuestAdditions.iso";
}

// Records a call twice: in full as one JSON array per line in sim-calls.log, and in short form in
// the service log. The arguments "list" and "vms" add one array of two elements to the first file
// and "VBoxManage request: list vms" to the second.
void log_call(const std::string& home, const Args& args) {
    std::string rec = "[";
    for (size_t i = 0; i < args.size(); i++) rec += (i ? "," : "") + json_string(args[i]);
    rec += "]\n";
    append_file(home + "/sim-calls.log", rec);
    std::string what;
    // Two words are enough to show the command and its first operand; the remaining arguments
    // appear only in sim-calls.log.
    for (size_t i = 0; i < args.size() && i < 2; i++) what += (i ? " " : "") + args[i];
    service_log(home, "VBoxManage request: " + what);
}

// Appends one time-stamped line to VBoxSVC.log. If the file does not exist yet, two header lines
// go in front of it within the same append.
void service_log(const std::string& home, const std::string& text) {
    std::string path = home + "/VBoxSVC.log";
    // The clock is read once, so the stamp on the line and the date in a new log's header describe
    // the same instant. The stamp is in UTC because gmtime_r does the conversion.
    double t = now();
    time_t secs = static_cast<time_t>(t);
    struct tm tmv;
    gmtime_r(&secs, &tmv);
    char stamp[64];
    // The microseconds are what remains after the whole seconds are taken off: for t = 5.25 the
    // difference is 0.25, printed as 250000. The conversion to int truncates, so the field does
    // not round up to a seventh digit.
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             static_cast<int>((t - secs) * 1e6));
    std::string out;
    // The existence test must come before append_file, which would otherwise already have created
    // the file and the header would be lost.
    if (!file_exists(path))
        out += std::string(stamp) + " main     VirtualBox XPCOM Server " + kVersion +
               " linux.amd64 release log\n" + stamp + " main     Log opened " + iso_time(t, true) +
               "\n";
    out += std::string(stamp) + " main     " + text + "\n";
    append_file(path, out);
}

// A "version" setting in the home directory replaces the built-in kVersion in this output. The
// extension pack listing still derives its version from kVersion.
int cmd_version(const std::string& home) {
    std::string v = fault_setting(home, "version");
    printf("%s\n", v.empty() ? kVersion : v.c_str());
    return 0;
}

namespace {

// Counts the processors configured in the system. sysconf returns -1 when it cannot tell, and the
// fallback of 1 keeps the listing with at least one processor.
int cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Finds key in /proc/meminfo and converts the number after it from kB to MB: 16384000 becomes
// 16000. The key must include its colon, because parsing starts right behind it; strtoll skips the
// padding and stops at the unit. An unreadable file or a missing key gives 4096.
long long mem_mb(const char* key) {
    std::string t;
    if (!read_file("/proc/meminfo", t)) return 4096;
    size_t p = t.find(key);
    if (p == std::string::npos) return 4096;
    return strtoll(t.c_str() + p + strlen(key), nullptr, 10) / 1024;
}

// The "hostinfo" setting selects a variant of the output. "vboxdrv-warning" adds text on standard
// error but does not stop the listing, which follows in full on standard output;
// "no-processor-count" drops a single line.
void list_hostinfo(const std::string& home) {
    std::string mode = fault_setting(home, "hostinfo");
    if (mode == "vboxdrv-warning") {
        struct utsname u;
        uname(&u);
        fprintf(stderr,
                "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                "         available for the current kernel (%s) or it failed to\n"
                "         load. Please recompile the kernel module and install it by\n\n"
                "           sudo /sbin/vboxconfig\n\n"
                "         You will not be able to start VMs until this problem is fixed.\n",
                u.release);
        fflush(stderr);
    }
    // One value feeds all four count lines and the loop below, so the totals match the number of
    // processors described.
    int n = cpu_count();
    struct utsname u;
    uname(&u);
    std::string out = "Host Information:\n\nHost time: " + iso_time(now(), true) + "\n";
    out += "Processor online count: " + std::to_string(n) + "\n";
    // Leaves out just this row. The similar "Processor online count" row remains, so a reader
    // matching on part of the label would still find something.
    if (mode != "no-processor-count") out += "Processor count: " + std::to_string(n) + "\n";
    out += "Processor online core count: " + std::to_string(n) + "\n";
    out += "Processor core count: " + std::to_string(n) + "\n";
    out +=
        "Processor supports HW virtualization: yes\nProcessor supports PAE: yes\n"
        "Processor supports long mode: yes\nProcessor supports nested paging: yes\n"
        "Processor supports unrestricted guest: yes\nProcessor supports nested HW virtualization: "
        "no\n"
        "Processor supports virt. vmsave/vmload: no\n";
    // Processors are numbered from 0, so a count of 4 lists Processor#0 to Processor#3, with two
    // lines for each.
    for (int i = 0; i < n; i++) {
        out += "Processor#" + std::to_string(i) + " speed: 2400 MHz\n";
        out += "Processor#" + std::to_string(i) + " description: Simulated CPU\n";
    }
    out += "Memory size: " + std::to_string(mem_mb("MemTotal:")) + " MByte\n";
    out += "Memory available: " + std::to_string(mem_mb("MemAvailable:")) + " MByte\n";
    out += "Operating system: Linux\nOperating system version: " + std::string(u.release) + "\n";
    fputs(out.c_str(), stdout);
}

// Most rows are constants. The ones that depend on the surroundings are the machine folder, taken
// from HOME, and the extension pack and Guest Additions rows, taken from the settings under home.
void list_systemproperties(const std::string& home) {
    const char* h = getenv("HOME");
    std::string machine_folder = std::string(h ? h : "/") + "/VirtualBox VMs";
    // Pads the label to 33 columns. A label of 33 characters or more would run straight into its
    // value, since the format has no separating space.
    auto row = [](const char* label, const std::string& v) {
        printf("%-33s%s\n", label, v.c_str());
    };
    row("API version:", "7_1");
    row("Minimum guest RAM size:", "4 Megabytes");
    row("Maximum guest RAM size:", "2097152 Megabytes");
    row("Minimum video RAM size:", "0 Megabytes");
    row("Maximum video RAM size:", "256 Megabytes");
    row("Maximum guest monitor count:", "64");
    row("Minimum guest CPU count:", "1");
    row("Maximum guest CPU count:", "64");
    row("Virtual disk limit (info):", "2199022206976 Bytes");
    row("Default machine folder:", machine_folder);
    row("Raw-mode Supported:", "no");
    row("Exclusive HW virtualization use:", "on");
    row("Default hard disk format:", "VDI");
    row("VRDE auth library:", "VBoxAuth");
    row("Webservice auth. library:", "VBoxAuth");
    // Reads the same setting as list_extpacks, so "none" empties this row and also makes that
    // listing report zero packs.
    row("Remote desktop ExtPack:",
        fault_setting(home, "extpacks") == "none" ? "" : "Oracle VirtualBox Extension Pack");
    row("VM encryption ExtPack:", "");
    row("Log history count:", "3");
    row("Default frontend:", "");
    row("Default audio driver:", "ALSA");
    row("Autostart database path:", "");
    // guest_additions_path can return an empty string, in which case the row shows its label with
    // no value.
    row("Default Guest Additions ISO:", guest_additions_path(home));
    row("Logging Level:", "all");
    row("Proxy Mode:", "System");
    row("Proxy URL:", "");
    row("User language:", "C");
    // The platform limits as VirtualBox 7.2 lists them, once for the host and once for x86.
    const char* limits = R"PLATFORM(Maximum Serial Port count:              4
Maximum Parallel Port count:            2
Maximum Boot Position:                  4
Maximum Floppy Port count:              1
Maximum Floppy Devices per Port:        2
Maximum virtio-scsi Port count:         256
Maximum virtio-scsi Devices per Port:   1
Maximum IDE Port count:                 2
Maximum IDE Devices per port:           2
Maximum SATA Port count:                30
Maximum SATA Device per port:          1
Maximum SCSI Port count:                16
Maximum SCSI Devices per port:          1
Maximum SAS Port count:                 255
Maximum SAS Devices per Port:           1
Maximum NVMe Port count:                255
Maximum NVMe Devices per Port:          1
Supported chipsets:                     PIIX3, ICH9
PIIX3 chipset properties:
Maximum PIIX3 Network Adapter count:   8
Maximum PIIX3 IDE Controllers:   1
Maximum PIIX3 SATA Controllers:  1
Maximum PIIX3 SCSI Controllers:  1
Maximum PIIX3 SAS Controllers:   1
Maximum PIIX3 NVMe Controllers:  1
Maximum PIIX3 virtio-scsi Controllers:  1
Maximum PIIX3 Floppy Controllers:1

ICH9 chipset properties:
Maximum ICH9 Network Adapter count:   36
Maximum ICH9 IDE Controllers:   1
Maximum ICH9 SATA Controllers:  8
Maximum ICH9 SCSI Controllers:  8
Maximum ICH9 SAS Controllers:   8
Maximum ICH9 NVMe Controllers:  8
Maximum ICH9 virtio-scsi Controllers:  8
Maximum ICH9 Floppy Controllers:1
)PLATFORM";
    // The limits text is passed as an argument, not as part of the format, so a percent sign added
    // to it later would print literally. Both sections receive the same block, so an edit to it
    // changes both.
    printf(
        "Host platform properties:\n%s\nSupported platform architectures: x86\n\nx86 platform "
        "properties:\n%s",
        limits, limits);
}

// The "extpacks" setting "none" reports zero packs, "old" changes the pack's name to the earlier
// product name, and other values give the current name. Version and revision do not depend on the
// setting.
void list_extpacks(const std::string& home) {
    std::string mode = fault_setting(home, "extpacks");
    if (mode == "none") {
        printf("Extension Packs: 0\n");
        return;
    }
    std::string name =
        mode == "old" ? "Oracle VM VirtualBox Extension Pack" : "Oracle VirtualBox Extension Pack";
    std::string v = kVersion;
    // kVersion is split at its first "r": a value such as "1.2.3r45" gives version "1.2.3" and
    // revision "45". Without an "r", find returns npos, so substr keeps the whole string as the
    // version and the revision becomes "0".
    std::string ver = v.substr(0, v.find('r'));
    std::string rev = v.find('r') == std::string::npos ? "0" : v.substr(v.find('r') + 1);
    printf(
        "Extension Packs: 1\n"
        "Pack no. 0:   %s\n"
        "Version:        %s\n"
        "Revision:       %s\n"
        "Edition:        \n"
        "Description:    Oracle Cloud Infrastructure integration, Host Webcam, VirtualBox RDP, PXE "
        "ROM, Disk Encryption, NVMe, full VM encryption.\n"
        "VRDE Module:    VBoxVRDP\n"
        "Crypto Module:  VBoxPuelCrypto\n"
        "Usable:         true\n"
        "Why unusable:   \n",
        name.c_str(), ver.c_str(), rev.c_str());
}

// Lists the host's network interfaces from /sys/class/net, leaving out the loopback device. If the
// directory cannot be opened, the list stays empty and nothing is printed.
void list_bridgedifs() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/sys/class/net")) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && n != "lo") names.push_back(n);
        }
        closedir(d);
    }
    // readdir returns entries in no defined order, so sorting makes the output repeatable between
    // calls.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& n = names[i];
        std::string mac;
        read_file("/sys/class/net/" + n + "/address", mac);
        // Files in sysfs end their value with a newline. Without the trim, the address row would
        // be followed by a stray blank line, and a blank line is what separates interfaces here.
        mac = trim(mac);
        std::string oper;
        read_file("/sys/class/net/" + n + "/operstate", oper);
        // The GUID is derived from the interface name with an "if:" prefix, so nothing has to be
        // stored for it. Only an operstate of exactly "up" counts as Up; other values, such as
        // "unknown" or "down", are shown as Down.
        printf(
            "Name:            %s\n"
            "GUID:            %s\n"
            "DHCP:            Disabled\n"
            "IPAddress:       0.0.0.0\n"
            "NetworkMask:     0.0.0.0\n"
            "IPV6Address:     \n"
            "IPV6NetworkMaskPrefixLength: 0\n"
            "HardwareAddress: %s\n"
            "MediumType:      Ethernet\n"
            "Wireless:        No\n"
            "Status:          %s\n"
            "VBoxNetworkName: HostInterfaceNetworking-%s\n\n",
            n.c_str(), hashed_uuid("if:" + n).c_str(), mac.c_str(),
            trim(oper) == "up" ? "Up" : "Down", n.c_str());
    }
}

// type is "hdd", "dvd" or "floppy", as chosen by cmd_list, and is compared with the type stored
// for each medium. It also selects the rows that differ between hard disks and raw images.
void list_media(Registry& reg, const std::string& type) {
    bool first = true;
    for (const Medium& md : reg.media) {
        if (md.type != type) continue;
        // The blank line goes before every entry but the first. The flag is tested once more after
        // the loop, so the final blank line appears only if something was listed.
        if (!first) printf("\n");
        first = false;
        printf("UUID:           %s\n", md.uuid.c_str());
        if (type == "hdd") printf("Parent UUID:    base\n");
        // The state is worked out from the disk at listing time, so a registered medium whose file
        // has been removed shows as inaccessible.
        printf("State:          %s\n", file_exists(md.path) ? "created" : "inaccessible");
        if (type == "hdd")
            printf("Type:           normal (base)\n");
        else
            printf("Type:           %s\n", type == "floppy" ? "writethrough" : "readonly");
        printf("Location:       %s\n", md.path.c_str());
        printf("Storage format: %s\n", type == "hdd" ? "VDI" : "RAW");
        // Raw images count whole megabytes, so a small ISO has 0. The listing names no users.
        struct stat sb;
        // Integer division drops the remainder: 5242880 bytes give 5, while 1000000 give 0. A file
        // that cannot be examined also gives 0. Hard disks ignore this figure and ask
        // medium_capacity_mb instead.
        long long raw_mb = stat(md.path.c_str(), &sb) == 0
                               ? static_cast<long long>(sb.st_size) / (1024 * 1024)
                               : 0;
        printf("Capacity:       %lld MBytes\n",
               type == "hdd" ? medium_capacity_mb(md.path, nullptr) : raw_mb);
        printf("Encryption:     disabled\n");
    }
    if (!first) printf("\n");
}

}  // namespace

// One machine of "list vms --long": the first lines of its human-readable information; for an
// inaccessible one its short block, the access error on standard error.
static void list_vm_long(const Machine& m) {
    if (!m.accessible()) {
        // Standard output is buffered, so it is flushed before the error is written. Otherwise the
        // error could appear ahead of machines already listed when both streams go to the same
        // place.
        fflush(stdout);
        error_lines("Runtime error opening '" + m.settings_file +
                    "' for reading VERR_FILE_NOT_FOUND (File not found.).\n"
                    "/build/virtualbox/src/VBox/Main/src-server/MachineImpl.cpp[999] "
                    "(nsresult Machine::i_registeredInit())\n"
                    "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
                    "interface IMachine");
        printf(
            "Name:            <inaccessible!>\nUUID:            %s\nConfig file:     %s\n"
            "Encryption:     disabled\nAccess error details:\n\n",
            m.uuid.c_str(), m.settings_file.c_str());
        // Leaves before the rows that read m.cfg, so an inaccessible machine is described by its
        // UUID and settings path alone.
        return;
    }
    // Pads to 28 columns plus one space, which starts values in the same column as the 29 columns
    // of human_readable.
    auto row = [](const char* label, const std::string& value) {
        printf("%-28s %s\n", label, value.c_str());
    };
    row("Name:", m.cfg.name);
    row("Encryption:", "disabled");
    row("Groups:", "/");
    row("UUID:", m.uuid);
    row("Config file:", m.settings_file);
    row("Snapshot folder:", m.folder() + "/Snapshots");
    row("Log folder:", m.log_dir());
    printf("\n");
}

// Picks a listing by name. Options are skipped while searching for that name, so "vms --long" and
// "--long vms" mean the same.
int cmd_list(const std::string& home, const Args& a) {
    const char* usage = "View system information and VM configuration details:";
    if (a.empty()) return syntax_error("Missing subcommand for \"list\" command.", usage);
    std::string what;
    // The last word without a leading dash wins. If only options were given, what stays empty,
    // matches no listing and ends in the unknown-subcommand error.
    for (const std::string& x : a)
        if (!starts_with(x, "-")) what = x;
    if (what == "hostinfo")
        list_hostinfo(home);
    else if (what == "systemproperties")
        list_systemproperties(home);
    else if (what == "extpacks")
        list_extpacks(home);
    else if (what == "bridgedifs")
        list_bridgedifs();
    else if (what == "vms" || what == "runningvms") {
        bool long_form = false;
        for (const std::string& x : a) long_form = long_form || x == "--long" || x == "-l";
        // The loop reads machines through st.reg, so st has to stay in scope until the loop is
        // done. The host and system listings above do not use the registry and do without it.
        Locked st(home);
        for (const Machine& m : st.reg.machines) {
            // "runningvms" shares this branch and differs only in this filter: machines that are
            // not online are skipped.
            if (what != "vms" && !m.online()) continue;
            if (long_form) {
                list_vm_long(m);
            } else {
                // Inaccessible machines are still listed, so their UUID can be found. The
                // placeholder stands in for a name that would have to come from the settings.
                printf("\"%s\" {%s}\n", m.accessible() ? m.cfg.name.c_str() : "<inaccessible>",
                       m.uuid.c_str());
            }
        }
    } else if (what == "hdds" || what == "dvds" || what == "floppies") {
        Locked st(home);
        list_media(st.reg, what == "hdds" ? "hdd" : what == "dvds" ? "dvd" : "floppy");
    } else if (what == "ostypes") {
        printf("Supported guest OS types:\n\n");
        // Every type createvm accepts, so a job checked against this list can be created.
        for (const auto& o : kOsTypes)
            printf("ID / Description: %s -- %s\n\n", o.id, o.description);
    } else {
        return syntax_error("Unknown subcommand \"" + what + "\".", usage);
    }
    return 0;
}

namespace {

// Wraps a value in double quotes and puts a backslash before each quote or backslash inside it.
// Line breaks pass through unchanged, so a multi-line description spans several output lines.
std::string q(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') r += '\\';
        r += c;
    }
    return r + "\"";
}

// The quotes are already part of the result, so it goes to kv directly; passing it through q as
// well would escape them.
std::string onoff(bool b) {
    return b ? "\"on\"" : "\"off\"";
}

// Builds a stable MAC address from the machine's UUID: the prefix 080027 followed by the first six
// hex digits of a hash, in upper case. A hash starting "3fa9c2d1-" gives 0800273FA9C2. Both
// showvminfo views call this, so they agree.
std::string mac_of(const std::string& uuid) {
    std::string h = hashed_uuid("mac:" + uuid);
    std::string r = "080027";
    // Dashes in the hash are skipped, and the size test stops at 12 characters. The cast matters
    // because isxdigit is undefined for negative char values.
    for (char c : h)
        if (isxdigit(static_cast<unsigned char>(c)) && r.size() < 12)
            r += static_cast<char>(toupper(c));
    return r;
}

// Collects key=value lines in o and writes them in one go at the end. The order of the calls is
// the order of the output, so a new key belongs where readers expect to find it.
void machine_readable(Machine& m, Registry& reg) {
    const Config& c = m.cfg;
    std::string f = m.folder();
    std::string o;
    // kv adds no quotes of its own. Strings must come through q or carry literal quotes, while
    // plain numbers such as memory are passed bare.
    auto kv = [&](const std::string& k, const std::string& v) { o += k + "=" + v + "\n"; };
    kv("name", q(c.name));
    kv("encryption", "\"disabled\"");
    kv("groups", "\"/\"");
    kv("platformArchitecture", "\"x86\"");
    kv("ostype", q(ostype_description(c.ostype)));
    kv("UUID", q(m.uuid));
    kv("CfgFile", q(m.settings_file));
    kv("SnapFldr", q(f + "/Snapshots"));
    kv("LogFldr", q(f + "/Logs"));
    kv("hardwareuuid", q(m.uuid));
    kv("memory", std::to_string(c.memory));
    kv("pagefusion", "\"off\"");
    kv("vram", "8");
    kv("cpuexecutioncap", std::to_string(c.cpucap));
    kv("cpu-profile", "\"host\"");
    kv("chipset", q(c.chipset));
    kv("firmware", "\"BIOS\"");
    kv("cpus", std::to_string(c.cpus));
    kv("hpet", "\"off\"");
    kv("pae", "\"on\"");
    // Derived from the guest type's identifier: one containing "_64", such as "Ubuntu_64", reports
    // long mode as on.
    kv("longmode", c.ostype.find("_64") != std::string::npos ? "\"on\"" : "\"off\"");
    kv("triplefaultreset", "\"off\"");
    kv("apic", "\"on\"");
    kv("x2apic", "\"on\"");
    kv("nested-hw-virt", "\"off\"");
    kv("hwvirtex", onoff(c.hwvirtex));
    kv("nestedpaging", "\"on\"");
    kv("largepages", "\"off\"");
    kv("vtxvpid", "\"on\"");
    kv("vtxux", "\"on\"");
    kv("virtvmsavevmload", "\"on\"");
    kv("cpuid-portability-level", "0");
    kv("bootmenu", "\"messageandmenu\"");
    // The array counts from 0 but the keys run from boot1 to boot4, so c.boot[0] is printed as
    // boot1.
    for (int i = 0; i < 4; i++) kv("boot" + std::to_string(i + 1), q(c.boot[i]));
    kv("acpi", onoff(c.acpi));
    kv("ioapic", onoff(c.ioapic));
    kv("biosapic", "\"apic\"");
    kv("biossystemtimeoffset", "0");
    kv("NvramFile", q(f + "/" + sanitize_name(c.name) + ".nvram"));
    kv("rtcuseutc", "\"on\"");
    kv("iommu", "\"none\"");
    kv("paravirtprovider", "\"default\"");
    kv("effparavirtprovider", "\"kvm\"");
    kv("VMState", q(m.state));
    kv("VMStateChangeTime", q(iso_time(m.state_time, false)));
    // The key appears only for a saved machine with a known state file; readers have to treat its
    // absence as normal.
    if (m.state == "saved" && !m.state_file.empty()) kv("VMStateFile", q(m.state_file));
    kv("graphicscontroller", "\"vboxvga\"");
    kv("monitorcount", "1");
    kv("accelerate3d", "\"off\"");
    kv("teleporterenabled", "\"off\"");
    kv("teleporterport", "0");
    kv("teleporteraddress", "\"\"");
    kv("teleporterpassword", "\"\"");
    kv("tracing-enabled", "\"off\"");
    kv("tracing-allow-vm-access", "\"off\"");
    kv("tracing-config", "\"\"");
    kv("autostart-enabled", "\"off\"");
    kv("autostart-delay", "0");
    kv("defaultfrontend", "\"\"");
    kv("vmprocpriority", "\"default\"");
    for (size_t i = 0; i < c.controllers.size(); i++) {
        const Controller& x = c.controllers[i];
        std::string n = std::to_string(i);
        // The limit depends on the bus alone. A bus not named here falls through to 255.
        int maxp = x.bus == "ide"      ? 2
                   : x.bus == "sata"   ? 30
                   : x.bus == "floppy" ? 1
                   : x.bus == "scsi"   ? 16
                                       : 255;
        kv("storagecontrollername" + n, q(x.name));
        kv("storagecontrollertype" + n, q(x.type));
        kv("storagecontrollerinstance" + n, "\"0\"");
        kv("storagecontrollermaxportcount" + n, q(std::to_string(maxp)));
        kv("storagecontrollerportcount" + n, q(std::to_string(x.portcount)));
        kv("storagecontrollerbootable" + n, onoff(x.bootable));
    }
    // A second pass, so that the descriptions of all controllers come before the first slot line.
    // Every device position below portcount gets a line, whether used or not: a one-device
    // controller "SATA" with two ports yields "SATA-0-0" and "SATA-1-0".
    for (const Controller& x : c.controllers) {
        // IDE and floppy ports take two devices, the other buses one, so an IDE controller with
        // two ports yields four slots.
        int devs = x.bus == "ide" || x.bus == "floppy" ? 2 : 1;
        for (int p = 0; p < x.portcount; p++)
            for (int d = 0; d < devs; d++) {
                std::string slot = "-" + std::to_string(p) + "-" + std::to_string(d);
                const Attachment* at = nullptr;
                // Attachments refer to their controller by name, so names must be unique within a
                // machine. The search does not stop at a match; with duplicates for a slot, the
                // last one is shown.
                for (const Attachment& y : c.attachments)
                    if (y.controller == x.name && y.port == p && y.device == d) at = &y;
                if (!at) {
                    kv(q(x.name + slot), "\"none\"");
                    continue;
                }
                // A slot with no attachment prints "none", whereas an attachment without a medium
                // is a drive that exists but holds nothing, and prints "emptydrive".
                if (at->medium.empty()) {
                    kv(q(x.name + slot), "\"emptydrive\"");
                    kv(q(x.name + "-IsEjected" + slot), "\"off\"");
                    continue;
                }
                // If the registry does not know the medium, its UUID is printed in place of the
                // path, so the slot still reads as occupied.
                const Medium* md = reg.find_medium_uuid(at->medium);
                kv(q(x.name + slot), q(md ? md->path : at->medium));
                kv(q(x.name + "-ImageUUID" + slot), q(at->medium));
                if (at->type == "dvddrive")
                    kv(q(x.name + "-IsEjected" + slot), "\"off\"");
                else {
                    if (x.bus == "sata") kv(q(x.name + "-hot-pluggable" + slot), "\"off\"");
                    kv(q(x.name + "-nonrotational" + slot), "\"off\"");
                    kv(q(x.name + "-discard" + slot), "\"off\"");
                }
            }
    }
    if (c.nic1 == "nat") kv("natnet1", "\"nat\"");
    kv("macaddress1", q(mac_of(m.uuid)));
    kv("cableconnected1", onoff(c.cable1));
    kv("nic1", q(c.nic1));
    if (c.nic1 == "bridged") kv("bridgeadapter1", q(c.bridge1));
    kv("nictype1", "\"82540EM\"");
    kv("nicspeed1", q(std::to_string(c.nicspeed1)));
    if (c.nic1 == "nat") {
        kv("mtu", "\"0\"");
        kv("sockSnd", "\"64\"");
        kv("sockRcv", "\"64\"");
        kv("tcpWndSnd", "\"64\"");
        kv("tcpWndRcv", "\"64\"");
        kv("localhostReachable", "\"1\"");
        kv("forwardBroadcast", "\"0\"");
        kv("enableTFTP", "\"0\"");
        // Rules are numbered from 0 and joined with commas, with empty addresses kept as empty
        // fields. A rule "ssh" over tcp from host port 2222 to guest port 22 becomes
        // Forwarding(0)="ssh,tcp,,2222,,22".
        for (size_t i = 0; i < c.natrules.size(); i++) {
            const NatRule& r = c.natrules[i];
            kv("Forwarding(" + std::to_string(i) + ")",
               q(r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) +
                 "," + r.guest_ip + "," + std::to_string(r.guest_port)));
        }
    }
    // The configuration read here describes one network adapter, so adapters 2 to 8 are reported
    // as absent.
    for (int i = 2; i <= 8; i++) kv("nic" + std::to_string(i), "\"none\"");
    kv("hidpointing", "\"ps2mouse\"");
    kv("hidkeyboard", "\"ps2kbd\"");
    kv("uart1", q(c.uart1));
    kv("uart2", q(c.uart2));
    kv("uart3", "\"off\"");
    kv("uart4", "\"off\"");
    kv("lpt1", q(c.lpt1));
    kv("lpt2", q(c.lpt2));
    kv("audio", q(c.audio));
    kv("audio_out", "\"off\"");
    kv("audio_in", "\"off\"");
    kv("clipboard", q(c.clipboard));
    kv("clipboard_file_transfers", "\"off\"");
    kv("draganddrop", q(c.draganddrop));
    if (m.online()) {
        kv("SessionName", "\"headless\"");
        // This value continues after its closing quote, so it is written out literally; q would
        // enclose the whole text.
        kv("VideoMode", "\"720,400,0\"@0,0 1");
    }
    kv("vrde", onoff(c.vrde));
    if (c.vrde) {
        // The port in use is printed without quotes and is -1 while the machine is not online. The
        // configured setting follows under vrdeports in either case.
        kv("vrdeport", m.online() ? c.vrdeport : "-1");
        kv("vrdeports", q(c.vrdeport));
        kv("vrdeaddress", q(c.vrdeaddress));
        kv("vrdeauthtype", q(c.vrdeauthtype));
        kv("vrdemulticon", "\"off\"");
        kv("vrdereusecon", "\"off\"");
        kv("vrdevideochannel", "\"off\"");
        kv("vrdeproperty[TCP/Ports]", q(c.vrdeport));
        kv("vrdeproperty[TCP/Address]", c.vrdeaddress.empty() ? "<not set>" : q(c.vrdeaddress));
    }
    kv("usb", onoff(c.usb));
    kv("ehci", "\"off\"");
    kv("xhci", "\"off\"");
    // The value mixes a quoted name with a bare type and limit, for example
    // BandwidthGroup0="lim",disk,100. These keys count from 0, while the shared folder keys below
    // count from 1.
    for (size_t i = 0; i < c.bwgroups.size(); i++)
        o += "BandwidthGroup" + std::to_string(i) + "=" + q(c.bwgroups[i].name) + "," +
             c.bwgroups[i].type + "," + std::to_string(c.bwgroups[i].limit) + "\n";
    for (size_t i = 0; i < c.sharedfolders.size(); i++) {
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, q(c.sharedfolders[i].name));
        kv("SharedFolderPathMachineMapping" + n, q(c.sharedfolders[i].host_path));
    }
    kv("recording_started", "\"off\"");
    kv("recording_enabled", "\"off\"");
    if (!c.description.empty()) kv("description", q(c.description));
    // The snapshot tree, depth first, with the 1-based child path in the key.
    // The snapshot tree, depth first; a child's key suffix adds "-" and its 1-based index.
    std::function<void(const std::string&, const std::string&)> walk =
        [&](const std::string& parent, const std::string& suffix) {
            // idx counts siblings under the current parent and starts afresh in each call, so the
            // numbering follows the stored order of the snapshots.
            int idx = 0;
            for (const Snapshot& s : m.snapshots) {
                // Each call scans the whole list for children of one parent, and roots are those
                // with an empty parent. Every snapshot therefore needs a non-empty uuid: an empty
                // one would select the roots again and the recursion would not end.
                if (s.parent != parent) continue;
                idx++;
                // The first root has no suffix and a second root would get "-2". Below the first
                // root, the first child becomes "-1" and that child's second child "-1-2".
                std::string sfx = parent.empty() ? (idx == 1 ? "" : "-" + std::to_string(idx))
                                                 : suffix + "-" + std::to_string(idx);
                o += "SnapshotName" + sfx + "=" + q(s.name) + "\n";
                o += "SnapshotUUID" + sfx + "=" + q(s.uuid) + "\n";
                if (!s.description.empty())
                    o += "SnapshotDescription" + sfx + "=" + q(s.description) + "\n";
                // The current snapshot is marked right after its own lines. CurrentSnapshotNode
                // holds the key to look up, such as "SnapshotName-1", not the snapshot's name.
                if (s.uuid == m.current_snapshot) {
                    o += "CurrentSnapshotName=" + q(s.name) + "\n";
                    o += "CurrentSnapshotUUID=" + q(s.uuid) + "\n";
                    o += "CurrentSnapshotNode=" + q("SnapshotName" + sfx) + "\n";
                }
                walk(s.uuid, sfx);
            }
        };
    walk("", "");
    kv("GuestMemoryBalloon", "0");
    fputs(o.c_str(), stdout);
}

// Prints rows directly as it goes, and shows a smaller selection than machine_readable. Empty
// controller ports, snapshots and remote display settings do not appear.
void human_readable(Machine& m, Registry& reg) {
    const Config& c = m.cfg;
    auto row = [](const char* label, const std::string& v) {
        printf("%-29s%s\n", label, v.c_str());
    };
    row("Name:", c.name);
    row("Encryption:", "disabled");
    row("Groups:", "/");
    row("Guest OS:", ostype_description(c.ostype));
    row("UUID:", m.uuid);
    row("Config file:", m.settings_file);
    row("Snapshot folder:", m.folder() + "/Snapshots");
    row("Log folder:", m.log_dir());
    row("Memory size:", std::to_string(c.memory) + "MB");
    row("Number of CPUs:", std::to_string(c.cpus));
    row("CPU exec cap:", std::to_string(c.cpucap) + "%");
    static const struct {
        const char* s;
        const char* h;
    } human[] = {{"poweroff", "powered off"},
                 {"gurumeditation", "guru meditation"},
                 {"livesnapshotting", "live snapshotting"}};
    // Starts from the stored state and replaces it only for the three states whose readable form
    // differs, so "running" is shown as it is.
    std::string hs = m.state;
    for (const auto& h : human)
        if (m.state == h.s) hs = h.h;
    row("State:", hs + " (since " + iso_time(m.state_time, false) + ")");
    for (const Controller& x : c.controllers) {
        for (const Attachment& at : c.attachments) {
            if (at.controller != x.name) continue;
            // The lookup also runs for an empty drive, but its result is used only when at.medium
            // is set. A medium that the registry does not know prints "?" with its UUID.
            const Medium* md = reg.find_medium_uuid(at.medium);
            std::string label =
                x.name + " (" + std::to_string(at.port) + ", " + std::to_string(at.device) + "):";
            // The c_str() pointer belongs to a temporary string that lives until the end of this
            // statement, so the expression must stay inside the printf call.
            printf(
                "%-29s%s\n", label.c_str(),
                at.medium.empty()
                    ? "Empty"
                    : ((md ? md->path : std::string("?")) + " (UUID: " + at.medium + ")").c_str());
        }
    }
    // Only "nat" is given a display form; other attachment kinds appear as stored, and "none"
    // hides the MAC address and cable state as well.
    row("NIC 1:", c.nic1 == "none" ? "disabled"
                                   : "MAC: " + mac_of(m.uuid) +
                                         ", Attachment: " + (c.nic1 == "nat" ? "NAT" : c.nic1) +
                                         ", Cable connected: " + (c.cable1 ? "on" : "off"));
    for (const SharedFolder& s : c.sharedfolders)
        printf("Name: '%s', Host path: '%s' (machine mapping), %s\n", s.name.c_str(),
               s.host_path.c_str(), s.writable ? "writable" : "readonly");
    if (!c.description.empty()) printf("Description:\n%s\n", c.description.c_str());
}

}  // namespace

// Parses the arguments before opening the registry, so usage errors are reported without it. The
// first argument that is not one of the listed options is taken as the machine's name or UUID, and
// a second one is refused. --details is accepted but changes nothing.
int cmd_showvminfo(const std::string& home, const Args& a) {
    if (a.empty())
        return syntax_error(
            "VM name or UUID required",
            "Show configuration information or log file contents for a virtual machine:");
    bool mr = false, log = false;
    long long logn = 0;
    std::string name;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == "--machinereadable" || a[i] == "-machinereadable")
            mr = true;
        else if (a[i] == "--details" || a[i] == "-details") {
        } else if (a[i] == "--log") {
            log = true;
            // The argument after --log is consumed here, so it is not mistaken for the machine
            // name. With --log as the last argument, logn stays 0.
            if (i + 1 < a.size()) parse_long(a[++i], logn);
        } else if (name.empty())
            name = a[i];
        else
            return syntax_error(
                "Invalid parameter '" + a[i] + "'",
                "Show configuration information or log file contents for a virtual machine:");
    }
    // Checked after the loop so that the order of the two options does not matter.
    if (log && mr)
        return syntax_error(
            "Option --log is exclusive",
            "Show configuration information or log file contents for a virtual machine:");
    // m points into st.reg, so st must stay in scope until the output has been written.
    Locked st(home);
    Machine* m = st.reg.find_machine(name);
    if (!m)
        return machine_not_found(name,
                                 "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())",
                                 3248, "VBoxManageInfo.cpp");
    // Has to come before the output functions, which read the machine's settings.
    if (!m->accessible())
        return inaccessible_error("LockMachine(a->session, LockType_Shared)", 3328,
                                  "VBoxManageInfo.cpp");
    if (log) {
        // Number 0 selects the current VBox.log, and a positive number selects a rotated one, so 2
        // reads VBox.log.2.
        std::string path =
            m->log_dir() + "/VBox.log" + (logn > 0 ? "." + std::to_string(logn) : "");
        std::string text;
        if (!read_file(path, text)) {
            error_lines("Could not open log file '" + path + "' (VERR_FILE_NOT_FOUND)");
            return 1;
        }
        fputs(text.c_str(), stdout);
        return 0;
    }
    if (mr)
        machine_readable(*m, st.reg);
    else
        human_readable(*m, st.reg);
    return 0;
}

}  // namespace vsim
