// The command sequences that kelvane sends for VM creation, registration, clean-up and
// snapshots, run through the VirtualBox simulator and through the real VBoxManage; their
// outputs must agree once what legitimately differs between installations is normalised.
// Where they disagree the simulator is wrong.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/support/conformance.h"

namespace {

using conformance::Result;
using conformance::Tool;

// Chosen for each step by how much of its output depends on the host. Status and result code are
// compared in every mode, so the mode only decides how stdout and stderr are judged.
enum class Compare {
    exact,    // status, result code, normalised stdout and stderr
    labels,   // status, result code and the labels of every line (host descriptions)
    vminfo,   // status, result code and the machine-readable keys the system configures
    version,  // both print a version beginning with three dot-separated numbers
};

// One command that both tools run. The fields after the command may be left out in the brace lists
// of cases(), which then gives an exact comparison and no capture, so a new field belongs at the
// end, with a default.
struct Step {
    std::string command;  // the arguments after "VBoxManage -q ", with placeholders
    Compare compare = Compare::exact;
    // An empty name means that nothing is captured. The value is stored after this step has run,
    // so only later steps of the same case can use the placeholder.
    std::string capture_var = "";  // stores group 1 of capture_regex (on stdout) as {$var}
    std::string capture_regex = "";
};

// The job options that change what VM creation sends.
struct Options {
    // Selects the branch for the network card: bridged to eth0, or NAT with the DNS proxy.
    bool bridged = false;
    // Decides the final cable state and also whether the forwarding rules are sent at all.
    bool network = true;
    // Boots from {iso} instead of {disk}; {disk} is then neither attached by create_steps nor
    // closed by deregister_steps.
    bool iso = false;
    // Has an effect only together with iso, because the cache disk is attached and closed only in
    // that layout.
    bool cache = false;
    bool floppy = false;
    bool bandwidth = true;  // VirtualBox newer than 4.2.0
    bool remote_desktop = false;
    bool shared = false;
    bool hwvirtex_off = false;
    // Type and model go to storagectl as a pair and must fit each other. With iso set and the
    // model left at PIIX4, create_steps replaces both.
    std::string controller_type = "ide";
    std::string controller_model = "PIIX4";
    std::string ostype = "Linux26";
    std::vector<std::string> rules;  // forwarding rule texts
};

// The keys of showvminfo --machinereadable that the system sets or reads.
const char* const vminfo_keys[] = {
    "name",
    "ostype",
    "CfgFile",
    "SnapFldr",
    "LogFldr",
    "memory",
    "cpus",
    "hwvirtex",
    "boot1",
    "boot2",
    "boot3",
    "boot4",
    "acpi",
    "ioapic",
    "VMState",
    "storagecontrollername0",
    "storagecontrollertype0",
    "storagecontrollerportcount0",
    "storagecontrollername1",
    "storagecontrollertype1",
    "\"Hard Disk Controller-0-0\"",
    "\"Hard Disk Controller-1-0\"",
    "\"Hard Disk Controller-2-0\"",
    "\"Hard Disk Controller-0-1\"",
    "\"Floppy Controller-0-0\"",
    "natnet1",
    "cableconnected1",
    "nic1",
    "bridgeadapter1",
    "Forwarding(0)",
    "Forwarding(1)",
    "Forwarding(2)",
    "uart1",
    "uart2",
    "lpt1",
    "lpt2",
    "audio",
    "clipboard",
    "draganddrop",
    "vrde",
    "vrdeports",
    "vrdeaddress",
    "vrdeproperty[TCP/Address]",
    "vrdeauthtype",
    "usb",
    "BandwidthGroup0",
    "SharedFolderNameMachineMapping1",
    "SharedFolderPathMachineMapping1",
    "description",
    "CurrentSnapshotName",
    "SnapshotName",
    "SnapshotName-1",
};

// Builds the creation sequence in the order it has to run: createvm registers the VM that the
// later commands name, and each controller exists before a medium is attached to it. The closing
// showvminfo compares the resulting configuration, so a setting that one tool accepts but does not
// store shows up there.
std::vector<Step> create_steps(const Options& o) {
    std::vector<Step> s;
    std::string type = o.controller_type, model = o.controller_model;
    // The ISO layout attaches at ports 0, 1 and 2, while an IDE controller has only ports 0 and 1.
    // The default PIIX4 pair is therefore turned into SATA; a model chosen explicitly is kept.
    if (o.iso && model == "PIIX4") {
        type = "sata";
        model = "IntelAHCI";
    }
    s.push_back(
        {"createvm --name {vm} --basefolder {slot} --ostype \"" + o.ostype + "\" --register"});
    // Tests quoting: under the shell's rules for double quotes the escapes leave a "job" for
    // $HOME, followed by a 1 in literal backquotes, with nothing expanded. The description key in
    // vminfo_keys checks what was stored.
    s.push_back({"modifyvm {vm} --description \"a \\\"job\\\" for \\$HOME \\`1\\`\" "});
    s.push_back({"modifyvm {vm} --memory 2047 "});
    s.push_back({"modifyvm {vm} --cpus 2 "});
    s.push_back({"modifyvm {vm} --acpi on --ioapic on "});
    s.push_back({"modifyvm {vm} --boot1 disk --boot2 dvd --boot3 none --boot4 none "});
    // Both branches begin with the cable off; the separate command after them sets the final
    // state. With network false it sends off a second time.
    if (o.bridged) {
        s.push_back({"modifyvm {vm} --nic1 bridged --cableconnected1 off "});
        s.push_back({"modifyvm {vm} --bridgeadapter1 \"eth0\" "});
    } else {
        s.push_back({"modifyvm {vm} --nic1 nat --natdnsproxy1 on --cableconnected1 off "});
    }
    s.push_back({std::string("modifyvm {vm} --cableconnected1 ") + (o.network ? "on " : "off ")});
    // One command per option group, so a disagreement points at a single group instead of at a
    // long combined command.
    for (const char* opt : {"--usb off ", "--uart1 off --uart2 off ", "--lpt1 off --lpt2 off ",
                            "--audio none ", "--clipboard disabled ", "--draganddrop disabled "})
        s.push_back({std::string("modifyvm {vm} ") + opt});
    if (o.hwvirtex_off) s.push_back({"modifyvm {vm} --hwvirtex off "});
    std::string ctl = "storagectl {vm} --name \"Hard Disk Controller\" --add \"" + type +
                      "\" --controller \"" + model + "\" ";
    // The host cache option is left out for IDE. An Options value with type sata ends in
    // --hostiocache off --portcount 3, and one with scsi ends in --hostiocache off alone. Types
    // are matched only in all lower or all upper case.
    if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
        type == "SAS")
        ctl += "--hostiocache off ";
    // Three ports cover the highest port used below, port 2 for {ga} in the ISO layout.
    if (type == "sata" || type == "SATA") ctl += "--portcount 3";
    s.push_back({ctl});
    if (o.floppy) s.push_back({"storagectl {vm} --name \"Floppy Controller\" --add floppy "});
    const std::string attach = "storageattach {vm} --storagectl \"Hard Disk Controller\" ";
    // Port 1 is kept for the cache disk and stays empty when there is none, so {ga} is at port 2
    // in either case. Without iso, {disk} takes port 0 and {ga} port 1. The ports reappear in
    // vminfo_keys as controller name, port and device, such as Hard Disk Controller-2-0.
    if (o.iso) {
        s.push_back({attach + "--port 0 --device 0 --type dvddrive --medium {iso} "});
        s.push_back({attach + "--port 2 --device 0 --type dvddrive --medium {ga} "});
        if (o.cache)
            s.push_back(
                {attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium {cache} "});
    } else {
        // Since --setuuid changes the disk's UUID on attaching, the disk must not be registered at
        // this point. A sequence that has already shown {disk} has to close it first, as the
        // registration case does.
        s.push_back({attach + "--port 0 --device 0 --type hdd --setuuid \"\" --medium {disk} "});
        s.push_back({attach + "--port 1 --device 0 --type dvddrive --medium {ga} "});
    }
    if (o.floppy)
        s.push_back(
            {"storageattach {vm} --storagectl \"Floppy Controller\" --port 0 --device 0 --medium "
             "{floppy} "});
    if (o.bandwidth) s.push_back({"bandwidthctl {vm} add {vm_net} --type network --limit 1024G "});
    if (o.network)
        for (const std::string& rule : o.rules)
            s.push_back({"modifyvm {vm} --natpf1 \"" + rule + "\" "});
    if (o.remote_desktop)
        s.push_back(
            {"modifyvm {vm} --vrde on --vrdeextpack default --vrdeauthlibrary default "
             "--vrdeauthtype null "
             "--vrdeport 35791 --vrdeaddress \"127.0.0.1\" "});
    if (o.shared) s.push_back({"sharedfolder add {vm} --name \"shared\" --hostpath {shared}"});
    s.push_back({"showvminfo {vm} --machinereadable ", Compare::vminfo});
    return s;
}

// deregister_vm: snapshots (listing only; none here), throttle group, controllers, the VM, media.
std::vector<Step> deregister_steps(const Options& o, bool delete_media,
                                   const std::string& vm = "{vm}") {
    // The options must be those given to create_steps, since they decide which group, controllers
    // and media are named here.
    std::vector<Step> s;
    std::string del = delete_media ? "--delete " : "";
    s.push_back({"snapshot " + vm + " list "});
    // Any vm other than the default leads to {$vm_uuid_net}, so a caller that passes another
    // placeholder must have captured a variable called exactly vm_uuid in an earlier step.
    if (o.bandwidth)
        s.push_back({"bandwidthctl " + vm + " remove " +
                     (vm == "{vm}" ? "{vm_net}" : "{$vm_uuid_net}") + " "});
    // Removing the controllers detaches their media. This has to come before unregistervm
    // --delete, which deletes the hard disk images still attached to the VM, and would do so even
    // when delete_media is false.
    s.push_back({"storagectl " + vm + " --name \"Hard Disk Controller\" --remove "});
    if (o.floppy) s.push_back({"storagectl " + vm + " --name \"Floppy Controller\" --remove "});
    s.push_back({"unregistervm " + vm + " --delete "});
    // Media are closed last, because VirtualBox refuses to close a medium that a VM still uses.
    // With delete_media false only the registration goes and the files stay for later steps. The
    // {ga} image is not closed here.
    if (o.iso) s.push_back({"closemedium dvd {iso} " + del});
    if (o.iso && o.cache) s.push_back({"closemedium disk {cache} " + del});
    if (!o.iso) s.push_back({"closemedium disk {disk} " + del});
    if (o.floppy) s.push_back({"closemedium floppy {floppy} " + del});
    return s;
}

// Joins creation, inline steps and deregistration into one sequence, keeping their order, so a
// variable captured in one part can be used in the next.
std::vector<Step> concat(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The name serves as GoogleTest parameter name and as part of the work directory and the VM name.
// It must be unique and consist of letters, digits and underscores.
struct Case {
    std::string name;
    std::vector<Step> steps;
};

// Found by GoogleTest through the namespace of Case; without it a failing test would print the
// parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

Options nat_ide() {
    return Options{};
}

// Attaches {disk} rather than {iso}, to a SATA controller with three ports. Its two rules give two
// --natpf1 commands.
Options bridged_sata_everything() {
    Options o;
    o.bridged = true;
    o.floppy = true;
    o.remote_desktop = true;
    o.shared = true;
    o.controller_type = "sata";
    o.controller_model = "IntelAHCI";
    o.rules = {",tcp,127.0.0.1,18080,,80", ",tcp,,18022,,22"};
    return o;
}

// Leaves the controller at its default, so create_steps switches it to SATA. The rule is there
// although the network is off: no --natpf1 step may result from it.
Options iso_cache() {
    Options o;
    o.iso = true;
    o.cache = true;
    o.floppy = true;
    o.shared = true;
    o.network = false;
    o.rules = {",tcp,127.0.0.1,18080,,80"};
    return o;
}

// With bandwidth off, both the adding and the removal of the group drop out.
Options scsi_offline() {
    Options o;
    o.network = false;
    o.bandwidth = false;
    o.hwvirtex_off = true;
    o.controller_type = "scsi";
    o.controller_model = "LsiLogic";
    return o;
}

// The outer parentheses are group 1, the one that is captured. A prefix put before this text must
// therefore not open a group of its own; the literal parenthesis in the prefixes below is escaped
// for that reason.
const std::string uuid_re = "([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})";

// Every case becomes a test of its own with newly made media, so a case may delete its files but
// cannot build on what another one left behind.
std::vector<Case> cases() {
    std::vector<Case> c;
    // These outputs describe the host and the installation, so values may differ while the labels
    // have to match. No VM is created, hence no deregistration.
    c.push_back({"host_discovery",
                 {{"--version ", Compare::version},
                  {"list systemproperties", Compare::labels},
                  {"list hostinfo ", Compare::labels},
                  {"list extpacks", Compare::labels},
                  {"list bridgedifs", Compare::labels}}});
    // Creation for each option set, then deregistration with the media deleted (cleanup).
    c.push_back({"nat_ide_create_and_cleanup",
                 concat({create_steps(nat_ide()),
                         {{"showhdinfo {disk} ", Compare::exact}},
                         deregister_steps(nat_ide(), true),
                         {{"showhdinfo {disk} "}, {"showvminfo {vm} --machinereadable "}}})});
    // The media lists are compared while the VM exists and again after its removal, which shows
    // whether the same floppy and DVD images remain registered.
    c.push_back({"bridged_sata_floppy_rules_rdp_shared",
                 concat({create_steps(bridged_sata_everything()),
                         {{"list floppies"}, {"list dvds"}},
                         deregister_steps(bridged_sata_everything(), true),
                         {{"list floppies"}, {"list dvds"}}})});
    c.push_back({"iso_cache_offline", concat({create_steps(iso_cache()),
                                              {{"showhdinfo {cache} "}},
                                              deregister_steps(iso_cache(), true)})});
    // Here the media are closed without deletion, so the last showhdinfo meets a disk file that
    // still exists; in the nat_ide case above the same command meets a deleted one.
    c.push_back({"scsi_no_network_no_group", concat({create_steps(scsi_offline()),
                                                     deregister_steps(scsi_offline(), false),
                                                     {{"showhdinfo {disk} "}}})});
    // Registration checks: unknown VM, registered VM, the disk in use, re-registration from the
    // settings file after an unregistration that keeps the files.
    c.push_back(
        {"registration", concat({{{"showvminfo {vm} --machinereadable "},
                                  {"showhdinfo {missing} "},
                                  // A disk file VirtualBox has not seen yet: showing it opens it,
                                  // so it must be closed before it is attached with a new UUID.
                                  {"showhdinfo {disk} "},
                                  {"list hdds"},
                                  {"closemedium disk {disk} "},
                                  {"closemedium floppy {floppy} "},
                                  {"closemedium dvd {iso} "},
                                  {"list hdds"}},
                                 create_steps(nat_ide()),
                                 {{"showhdinfo {disk} ", Compare::exact, "vm_uuid",
                                   "In use by VMs: +\\S+ \\(UUID: " + uuid_re},
                                  {"unregistervm {vm} "},
                                  {"showvminfo {vm} --machinereadable "},
                                  {"showhdinfo {disk} "},
                                  {"registervm {cfg} "},
                                  {"registervm {cfg} "},
                                  {"showvminfo {vm} --machinereadable ", Compare::vminfo},
                                  {"closemedium disk {disk} "}},
                                 deregister_steps(nat_ide(), false),
                                 {{"showhdinfo {disk} "}, {"registervm {cfg} "}}})});
    // A VM of an earlier run still uses the disk: it is removed by the UUID the disk names.
    c.push_back({"stale_vm_by_uuid",
                 concat({create_steps(bridged_sata_everything()),
                         {{"showhdinfo {disk} ", Compare::exact, "vm_uuid",
                           "In use by VMs: +\\S+ \\(UUID: " + uuid_re}},
                         deregister_steps(bridged_sata_everything(), false, "{$vm_uuid}"),
                         {{"showhdinfo {disk} "}, {"showvminfo {vm} --machinereadable "}}})});
    // Media left registered without a VM: closed without deleting the files.
    c.push_back({"orphaned_media", concat({create_steps(iso_cache()),
                                           {{"unregistervm {vm} --delete "},
                                            {"showhdinfo {cache} "},
                                            {"closemedium disk {disk} "},
                                            {"closemedium floppy {floppy} "},
                                            {"closemedium dvd {iso} "},
                                            {"closemedium disk {cache} "},
                                            {"showhdinfo {cache} "}}})});
    // The first restorecurrent runs before there is a snapshot. Later velor_10 is deleted while
    // velor_20, taken after it, remains, and velor_30 is then taken on top of velor_20. The UUIDs
    // differ between the tools, so deletions use captured ones. All three snapshots must be gone
    // before deregister_steps, which only lists snapshots and deletes none; the second deletion of
    // velor_20 asks for one that no longer exists.
    c.push_back(
        {"snapshots_powered_off",
         concat({create_steps(nat_ide()),
                 {{"snapshot {vm} list "},
                  {"snapshot {vm} restorecurrent "},
                  {"snapshot {vm} take velor_10", Compare::exact, "s10", "UUID: " + uuid_re},
                  {"snapshot {vm} take velor_20", Compare::exact, "s20", "UUID: " + uuid_re},
                  {"snapshot {vm} list "},
                  {"showvminfo {vm} --machinereadable ", Compare::vminfo},
                  {"snapshot {vm} restorecurrent "},
                  {"snapshot {vm} delete {$s10} "},
                  {"snapshot {vm} list "},
                  {"snapshot {vm} take velor_30", Compare::exact, "s30", "UUID: " + uuid_re},
                  {"snapshot {vm} list "},
                  {"snapshot {vm} delete {$s30} "},
                  {"snapshot {vm} delete {$s20} "},
                  {"snapshot {vm} list "},
                  {"snapshot {vm} delete {$s20} "}},
                 deregister_steps(nat_ide(), true)})});
    // The first group runs before the VM exists and names an unknown VM, absent files or an
    // unknown system type; it has to stay ahead of create_steps. The second group needs the
    // registered, powered-off VM. The vminfo steps in between check that both tools also hold the
    // same configuration after the refused commands, not just that they print the same messages.
    // The limit is set to 512K and then back to 1024G.
    c.push_back(
        {"refusals",
         concat(
             {{{"modifyvm {vm} --memory 256 "},
               {"storagectl {vm} --name \"Hard Disk Controller\" --remove "},
               {"snapshot {vm} list "},
               {"controlvm {vm} poweroff"},
               {"startvm {vm} --type headless"},
               // No code is printed for these; the exit status tells the failure.
               {"createvm --name {vm} --basefolder {slot} --ostype \"NoSuchSystem\" --register"},
               {"unregistervm {vm} --delete "},
               {"registervm {slot}/none.vbox "},
               {"closemedium disk {missing} "},
               {"closemedium dvd {missing} "},
               {"bandwidthctl {vm} remove {vm_net} "}},
              create_steps(bridged_sata_everything()),
              {{"createvm --name {vm} --basefolder {slot} --ostype \"Linux26\" --register"},
               {"createvm --name {vm} --basefolder {slot}/other --ostype \"Linux26\" --register"},
               {"modifyvm {vm} --nosuchoption on "},
               {"controlvm {vm} pause"},
               {"controlvm {vm} resume"},
               {"controlvm {vm} savestate"},
               {"controlvm {vm} poweroff"},
               {"controlvm {vm} cpuexecutioncap 50 "},
               {"controlvm {vm} setlinkstate1 off "},
               {"snapshot {vm} restorecurrent "},
               {"debugvm {vm} statistics --pattern \"/Devices/*/TransmitBytes\" "},
               {"storagectl {vm} --name \"Hard Disk Controller\" --add \"sata\" --controller "
                "\"IntelAHCI\" "},
               {"storageattach {vm} --storagectl \"No Controller\" --port 0 --device 0 --type hdd "
                "--medium {disk} "},
               {"storageattach {vm} --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                "--type dvddrive --medium \"\" "},
               {"storageattach {vm} --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                "--type dvddrive --medium {missing} "},
               {"bandwidthctl {vm} add {vm_net} --type network --limit 1024G "},
               // The throttles work on a VM that is not running too.
               {"bandwidthctl {vm} set {vm_net} --limit 512K "},
               {"bandwidthctl {vm} set {vm_net} --limit 1024G "},
               {"bandwidthctl {vm} set \"nosuchgroup\" --limit 512K "},
               {"modifyvm {vm} --nicspeed1 0 "},
               {"modifyvm {vm} --cableconnected1 off "},
               {"showvminfo {vm} --machinereadable ", Compare::vminfo},
               // A host without Guest Additions: an empty drive instead.
               {"storageattach {vm} --storagectl \"Hard Disk Controller\" --port 1 --device 0 "
                "--type dvddrive --medium \"emptydrive\" "},
               {"showvminfo {vm} --machinereadable ", Compare::vminfo},
               {"bandwidthctl {vm} remove \"nosuchgroup\" "},
               {"modifyvm {vm} --natpf1 \",tcp,127.0.0.1,18080,,80\" "},
               {"sharedfolder add {vm} --name \"shared\" --hostpath {shared}"},
               {"closemedium disk {disk} "},
               {"snapshot {vm} delete \"00000000-0000-4000-8000-000000000000\" "},
               {"registervm {cfg} "}},
              deregister_steps(bridged_sata_everything(), true)})});
    return c;
}

// Fills the placeholders with the system's quoting.
std::string expand(std::string text, const Tool& t, const std::string& vm,
                   const std::vector<std::pair<std::string, std::string>>& vars) {
    const std::string& slot = t.cwd;
    // Replacement follows the order of this list. The entries that extend {slot} must come before
    // {slot} itself: otherwise {slot}/other would turn into the quoted slot followed by a bare
    // /other, and the longer entry would never match. {vm} and {vm_net} cannot clash, because the
    // closing brace is part of the placeholder.
    std::vector<std::pair<std::string, std::string>> subst = {
        {"{vm_net}", conformance::q(vm + "_net")},
        {"{vm}", conformance::q(vm)},
        {"{slot}/other", conformance::q(slot + "/other")},
        {"{slot}/none.vbox", conformance::q(slot + "/none.vbox")},
        {"{slot}", conformance::q(slot)},
        {"{disk}", conformance::q(slot + "/vm_image.vdi")},
        {"{cache}", conformance::q(slot + "/cache.vdi")},
        {"{iso}", conformance::q(slot + "/context.iso")},
        {"{ga}", conformance::q(slot + "/ga/VBoxGuestAdditions.iso")},
        {"{floppy}", conformance::q(slot + "/floppy.img")},
        {"{shared}", conformance::q(slot + "/shared")},
        {"{missing}", conformance::q(slot + "/missing.vdi")},
        {"{cfg}", conformance::q(slot + "/" + vm + "/" + vm + ".vbox")},
    };
    // Every captured variable yields two placeholders: vm_uuid gives {$vm_uuid} and
    // {$vm_uuid_net}, the latter with _net appended inside the quotes. If a name were captured
    // twice, the first value would win, as it is replaced first.
    for (const auto& v : vars) {
        subst.push_back({"{$" + v.first + "_net}", conformance::q(v.second + "_net")});
        subst.push_back({"{$" + v.first + "}", conformance::q(v.second)});
    }
    // The search restarts at the beginning after each replacement, so a value must not contain its
    // own placeholder, or the loop would not end. A placeholder that matches no entry stays in the
    // command as it is.
    for (const auto& s : subst) {
        size_t pos;
        while ((pos = text.find(s.first)) != std::string::npos)
            text.replace(pos, s.first.size(), s.second);
    }
    return text;
}

// Returns void because ASSERT_EQ needs that. The mkdir comes first, since it also creates the slot
// the media are written to. The path stands in single quotes and so must not contain one. No
// missing.vdi is made, which the steps with {missing} rely on.
void prepare_slot(const std::string& slot) {
    std::string cmd = "mkdir -p '" + slot + "/shared' '" + slot + "/ga'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    conformance::make_vdi(slot + "/vm_image.vdi");
    conformance::make_vdi(slot + "/cache.vdi");
    conformance::make_iso(slot + "/context.iso");
    conformance::make_iso(slot + "/ga/VBoxGuestAdditions.iso");
    conformance::make_floppy(slot + "/floppy.img");
}

// Each tool has its own slot and home, so its outputs must be normalised with its own pairs; both
// then show the same markers where their paths differ.
std::vector<std::pair<std::string, std::string>> paths_of(const Tool& t) {
    return {{t.cwd, "<SLOT>"}, {t.home, "<HOME>"}};
}

std::string describe(const Result& r) {
    std::ostringstream s;
    s << "status " << r.status << ", code " << r.code << "\n--- stdout\n"
      << r.out << "--- stderr\n"
      << r.err;
    return s.str();
}

// Uses EXPECT throughout, so one step can report several differences and the sequence goes on to
// its deregistration steps after a mismatch. The first result is the real tool's, the second the
// simulator's.
void compare(const Step& step, const std::string& cmd, const Tool& real, const Result& a,
             const Tool& sim, const Result& b) {
    using conformance::first_difference;
    using conformance::normalise;
    SCOPED_TRACE("VBoxManage -q " + cmd);
    std::string both = "\n=== real: " + describe(a) + "=== sim: " + describe(b);
    EXPECT_EQ(a.status, b.status) << "exit status" << both;
    EXPECT_EQ(a.code, b.code) << "result code as the system reads it" << both;
    switch (step.compare) {
        case Compare::exact:
            EXPECT_EQ("", first_difference(normalise(a.out, paths_of(real)),
                                           normalise(b.out, paths_of(sim))))
                << "stdout" << both;
            EXPECT_EQ("", first_difference(normalise(a.err, paths_of(real)),
                                           normalise(b.err, paths_of(sim))))
                << "stderr" << both;
            break;
        // Labels are taken from the raw text, without replacing paths, and the failure message
        // leaves out the full outputs.
        case Compare::labels:
            EXPECT_EQ("", first_difference(conformance::labels(a.out), conformance::labels(b.out)))
                << "labels of stdout";
            EXPECT_EQ("", first_difference(conformance::labels(a.err), conformance::labels(b.err)))
                << "labels of stderr";
            break;
        case Compare::vminfo:
            // Only the listed keys of stdout count; a new setting in create_steps goes unchecked
            // here until its key is added to vminfo_keys. Stderr is still compared as a whole.
            for (const char* key : vminfo_keys) {
                EXPECT_EQ(normalise(conformance::mr_value(a.out, key), paths_of(real)),
                          normalise(conformance::mr_value(b.out, key), paths_of(sim)))
                    << "key " << key;
            }
            EXPECT_EQ("", first_difference(normalise(a.err, paths_of(real)),
                                           normalise(b.err, paths_of(sim))))
                << "stderr" << both;
            break;
        case Compare::version: {
            // The match covers all of stdout: a single line that ends in a newline. 1.2.3r4 passes
            // and 1.2 does not, nor does a version preceded by a warning line. The two versions
            // need not be equal.
            std::regex v("^[0-9]+\\.[0-9]+\\.[0-9]+[^\n]*\n$");
            EXPECT_TRUE(std::regex_match(a.out, v)) << a.out;
            EXPECT_TRUE(std::regex_match(b.out, v)) << b.out;
            EXPECT_EQ(a.err, b.err);
            break;
        }
    }
}

class Differential : public ::testing::TestWithParam<Case> {};

// Runs each step through both tools before going on to the next, so their states advance together
// and the first mismatch reported is the earliest one.
TEST_P(Differential, SimulatorAgreesWithRealTool) {
    REQUIRE_REAL_VBOXMANAGE(real_program);
    const Case& c = GetParam();
    // The real tool's home comes from real_home() and not from the work directory of the case,
    // unlike the simulator's, so this check stands before any command is run.
    ASSERT_TRUE(conformance::fresh_real_home())
        << "the VirtualBox service of another run does not end";
    std::string work = conformance::make_work_dir("diff-" + c.name);
    Tool real{"real", real_program, conformance::real_home(), work + "/real/slot"};
    Tool sim{"sim", conformance::sim_tool(), work + "/sim/home", work + "/sim/slot"};
    prepare_slot(real.cwd);
    prepare_slot(sim.cwd);
    // Begins with the same prefix that is passed to the Cleanup objects below; the two have to be
    // changed together.
    const std::string vm = "velor_cdt_" + c.name;
    // Declared before the Cleanup objects, so it is destroyed after them: the work directory with
    // the settings files and media still exists while they are destroyed. This order also holds
    // when an ASSERT ends the test early.
    struct RemoveWork {
        std::string dir;
        ~RemoveWork() { conformance::remove_work_dir(dir); }
    } remove_work{work};
    conformance::Cleanup clean_real(real, "velor_cdt_", work), clean_sim(sim, "velor_cdt_", work);

    // Kept apart because the tools generate different UUIDs; each later command must carry the one
    // its own tool printed.
    std::vector<std::pair<std::string, std::string>> real_vars, sim_vars;
    for (const Step& step : c.steps) {
        std::string ca = expand(step.command, real, vm, real_vars);
        std::string cb = expand(step.command, sim, vm, sim_vars);
        Result a = real.run(ca);
        Result b = sim.run(cb);
        // Prints the expanded commands and both results even where they agree. The failure trace
        // shows the command with its placeholders instead.
        if (getenv("KELVANE_CONFORMANCE_VERBOSE"))
            fprintf(stderr, "$ %s\n=== real: %s=== sim: %s\n", ca.c_str(), describe(a).c_str(),
                    describe(b).c_str());
        compare(step, step.command, real, a, sim, b);
        // Reads the raw stdout, since later commands need the actual UUID and not a normalised
        // one. A failed search ends the case, because the following steps would otherwise send a
        // placeholder such as {$s10} unexpanded.
        if (!step.capture_var.empty()) {
            std::regex re(step.capture_regex);
            std::smatch ma, mb;
            ASSERT_TRUE(std::regex_search(a.out, ma, re))
                << "real: " << step.capture_regex << " in " << a.out;
            ASSERT_TRUE(std::regex_search(b.out, mb, re))
                << "sim: " << step.capture_regex << " in " << b.out;
            real_vars.push_back({step.capture_var, ma[1]});
            sim_vars.push_back({step.capture_var, mb[1]});
        }
    }
}

// The case name replaces the default index, so one sequence can be selected with a filter such as
// Sequences/Differential.SimulatorAgreesWithRealTool/refusals.
INSTANTIATE_TEST_SUITE_P(Sequences, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return info.param.name;
                         });

}  // namespace
