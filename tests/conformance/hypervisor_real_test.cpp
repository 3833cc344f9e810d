// The VM object's operations against the real VBoxManage (VMs cannot start there): each
// operation runs, and then the real tool is asked what state it left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "conformance/support/conformance.h"
#include "foundation/error_numbers.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/app_init_data.h"

namespace {

using conformance::q;

// Builds a throwaway slot directory with small disk and ISO images, points a VM object at it, and
// lets tests compare what that object returns with what the real tool and the file system show.
// SetUp makes the directory, the search path, the client data in velor_aid and the VM's settings;
// a test then changes some options and calls the VM object. The helpers ask the tool again at each
// call, through the member named real, so a check does not rest on what the VM object remembers.
// Both sides use the same VirtualBox home, which is why a VM created by one is visible to the
// other. The working directory and PATH belong to the whole process, so TearDown puts them back.
class RealVm : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_REAL_VBOXMANAGE(program);
        // The tests assert on whole lists of VMs and media, so a home still held by a service from
        // an earlier run would mix old registrations into the results.
        ASSERT_TRUE(conformance::fresh_real_home())
            << "the VirtualBox service of another run does not end";
        work = conformance::make_work_dir("hv");
        // The slot lies below the work directory, which leaves room beside it for things that must
        // not be in the slot, such as another VM's folder or a replacement start script.
        slot = work + "/slot";
        std::string cmd = "mkdir -p '" + slot + "/shared' '" + slot + "/ga'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conformance::make_vdi(slot + "/vm_image.vdi");
        conformance::make_vdi(slot + "/vm_cache.vdi");
        conformance::make_iso(slot + "/vm_isocontext.iso");
        conformance::make_iso(slot + "/ga/VBoxGuestAdditions.iso");
        real = conformance::Tool{"real", program, conformance::real_home(), slot};
        // Made before the first VM exists, so that TearDown has it even when a later step of SetUp
        // or the test itself stops early.
        clean.reset(new conformance::Cleanup(real, "velor_", work));

        // The VM object runs "VBoxManage" through the search path, in the slot.
        ASSERT_EQ(getcwd(old_cwd, sizeof(old_cwd)) != nullptr, true);
        // File names such as vm_image.vdi and vbox_trace.txt are given without a directory, both
        // to the VM object and in the tests, so they resolve only while the slot is the working
        // directory.
        ASSERT_EQ(chdir(slot.c_str()), 0);
        old_path = getenv("PATH") ? getenv("PATH") : "";
        // Cuts the tool's path at the last slash: "/a/bin/VBoxManage" gives "/a/bin".
        std::string dir = program.substr(0, program.rfind('/'));
        // The directory goes in front of the old PATH, so this tool is found before another
        // VBoxManage installed on the host.
        setenv("PATH", (dir + ":" + old_path).c_str(), 1);
        // The VM object's commands inherit this variable from the process. It must name the home
        // that real uses, or the two would look at different registrations.
        setenv("VBOX_USER_HOME", real.home.c_str(), 1);

        // velor_aid is shared by the whole process and some tests change its release or CPU
        // features, so it is filled anew before each test.
        velor_aid.clear();
        velor_aid.slot = 4;
        velor_aid.major_version = 7;
        velor_aid.minor_version = 2;
        velor_aid.release = 20;
        // The "vmx" entry stands for hardware virtualisation; the 64-bit guest test replaces this
        // list with one that lacks it and expects creation to stop.
        strcpy(velor_aid.host_info.p_features, "fpu vmx sse2");

        vm.vm_master_name = "velor_hv_test";
        vm.vm_master_description = "result_hv";
        vm.vm_name = vm.vm_master_name;
        vm.image_filename = "vm_image.vdi";
        vm.floppy_image_filename = "vm_floppy.img";
        vm.iso_image_filename = "vm_isocontext.iso";
        vm.cache_disk_filename = "vm_cache.vdi";
        vm.vm_cpu_count = "2";
        vm.os_name = "Linux26";
        vm.memory_size_mb = 512;
        // Runs after PATH, home and working directory are set, because it already asks the tool
        // for its version. The Guest Additions path is assigned afterwards so that the test's own
        // image is the one used at creation.
        ASSERT_EQ(vm.initialize(), 0);
        // This host has no Guest Additions image; creation is checked with one where it
        // does not matter (see CreationWithoutGuestAdditions).
        vm.virtualbox_guest_additions = slot + "/ga/VBoxGuestAdditions.iso";
    }

    // Runs even when SetUp failed or skipped. The Cleanup object is destroyed first, while the
    // work directory it was given still exists, and the process leaves the slot before that
    // directory is removed.
    void TearDown() override {
        clean.reset();
        // An empty old_cwd means SetUp ended before it changed the directory or PATH, so there is
        // nothing to put back.
        if (old_cwd[0]) {
            if (chdir(old_cwd) != 0) ADD_FAILURE() << "cannot return to " << old_cwd;
            setenv("PATH", old_path.c_str(), 1);
        }
        conformance::remove_work_dir(work);
    }

    // Looks the VM up by vm_master_name, not vm_name, since removing a stale VM can set vm_name to
    // a UUID. A key that the listing lacks reads as an empty string, which some tests use to check
    // that a setting is absent.
    std::string info(const std::string& key) {
        return conformance::mr_value(
            real.run("showvminfo " + q(vm.vm_master_name) + " --machinereadable ").out, key);
    }
    // Compares whole names, so a VM whose name merely contains the wanted one does not count.
    bool registered(const std::string& name) {
        for (const std::string& n : conformance::vm_names(real))
            if (n == name) return true;
        return false;
    }
    // The tool lists media by full path, so the slot is put in front of the file name before
    // comparing. The kind is the word the tool's list command takes, such as "hdds", "floppies" or
    // "dvds".
    bool medium_registered(const std::string& kind, const std::string& file) {
        for (const std::string& m : conformance::media(real, kind))
            if (m == slot + "/" + file) return true;
        return false;
    }
    // A VM of another name that uses the slot's disk, as an aborted earlier run leaves it.
    void make_foreign_vm(const std::string& name) {
        // The base folder is the work directory, so the VM's own files lie outside the slot and
        // only the disk is shared with it. An ASSERT in a helper ends just the helper; the calling
        // test goes on with the failure recorded.
        ASSERT_EQ(
            real.run("createvm --name " + q(name) + " --basefolder " + q(work) + " --register")
                .status,
            0);
        ASSERT_EQ(real.run("storagectl " + q(name) + " --name \"Hard Disk Controller\" --add ide ")
                      .status,
                  0);
        // Attaching the image also registers it as a medium in use by this VM, which is the link
        // the stale VM clean-up has to follow from disk to VM.
        conformance::Result r =
            real.run("storageattach " + q(name) +
                     " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                     "--medium " +
                     q(slot + "/vm_image.vdi") + " ");
        ASSERT_EQ(r.status, 0) << r.merged();
    }

    std::string work, slot;
    conformance::Tool real;
    // Held by pointer so that TearDown can end it at a chosen moment, before the members' own
    // destruction.
    std::unique_ptr<conformance::Cleanup> clean;
    vboxmanage::VBOX_VM vm;
    // Starts empty, which TearDown reads as "directory not changed yet".
    char old_cwd[4096] = "";
    std::string old_path;
};

TEST_F(RealVm, DiscoveryReadsTheRealAnswers) {
    std::string version = real.run("--version ").out;
    // The tool ends its answer with a line break, which would otherwise land inside the expected
    // text before the closing bracket.
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    EXPECT_EQ(vm.virtualbox_version, "VirtualBox VboxManage Interface (Version: " + version + ")");
    EXPECT_EQ(vm.virtualbox_home_directory, real.home);
    int major = 0, minor = 0, release = 0;
    ASSERT_EQ(sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &release), 3);
    EXPECT_TRUE(vm.is_virtualbox_version_newer(4, 3, 0));
    // The comparison is strict: the installed version is not newer than itself, but is newer than
    // the release before it. With 7.2.22 installed, 7.2.22 gives false and 7.2.21 gives true.
    EXPECT_FALSE(vm.is_virtualbox_version_newer(major, minor, release));
    EXPECT_TRUE(vm.is_virtualbox_version_newer(major, minor, release - 1));

    // Guest Additions: whatever the real "list systemproperties" names (empty here).
    std::string props = real.run("list systemproperties").out;
    size_t at = props.find("Default Guest Additions ISO:");
    ASSERT_NE(at, std::string::npos);
    // The label is 28 characters long, so the value runs from at + 28 to the end of the line. If
    // only blanks follow, the search below finds nothing and the erase empties the string, which
    // is the case where ERR_NOT_FOUND is expected.
    std::string listed = props.substr(at + 28, props.find('\n', at) - at - 28);
    listed.erase(0, listed.find_first_not_of(" \t"));
    std::string ga;
    int r = vm.get_guest_additions(ga);
    EXPECT_EQ(ga, listed);
    EXPECT_EQ(r, listed.empty() ? ERR_NOT_FOUND : 0);

    // A ready host must leave the message alone, so it starts with a text that would show an
    // overwrite.
    std::string message = "untouched";
    EXPECT_TRUE(vm.is_system_ready(message));
    EXPECT_EQ(message, "untouched");

    // The pack installed here is not the one with the remote desktop server.
    std::string packs = real.run("list extpacks").out;
    // The name alone is not enough: the listing must also mention VBoxVRDP, the remote desktop
    // module, for the pack to count as installed.
    bool has_pack = (packs.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                     packs.find("Oracle VirtualBox Extension Pack") != std::string::npos) &&
                    packs.find("VBoxVRDP") != std::string::npos;
    EXPECT_EQ(vm.is_extpack_installed(), has_pack) << packs;

    std::string iface;
    std::string bridged = real.run("list bridgedifs").out;
    size_t name = bridged.find("Name:");
    ASSERT_NE(name, std::string::npos);
    // Takes the first interface in the tool's list, since that is the one the VM object should
    // choose as default. The 5 skips "Name:", and the padding after it is stripped next.
    std::string first = bridged.substr(name + 5, bridged.find('\n', name) - name - 5);
    first.erase(0, first.find_first_not_of(" \t"));
    EXPECT_EQ(vm.get_default_network_interface(iface), 0);
    EXPECT_EQ(iface, first);
}

// The installed front of the tool (/usr/bin/VBoxManage, a start-up script) warns on standard
// output when the kernel driver's device is missing, as here, before the version itself.
TEST_F(RealVm, VersionBehindTheStartScriptsWarning) {
    std::string script = conformance::read_text(real.program);
    const std::string direct = "/usr/lib/virtualbox/VBoxManage";
    size_t at = script.find(direct);
    if (at == std::string::npos) GTEST_SKIP() << "the real tool is not started through " << direct;
    // The configured tool is itself a script that starts the program directly. A copy of it with
    // this one path replaced keeps the rest of its set-up but goes through the installed front.
    script.replace(at, direct.size(), "/usr/bin/VBoxManage");
    std::string front = work + "/front";
    ASSERT_EQ(system(("mkdir -p '" + front + "'").c_str()), 0);
    // The copy must be called VBoxManage and lie in a directory of its own, because the VM object
    // finds the tool by that name through PATH.
    conformance::write_text(front + "/VBoxManage", script);
    ASSERT_EQ(chmod((front + "/VBoxManage").c_str(), 0755), 0);

    // The version is read through the direct tool, whose output has no warning in front, and
    // serves as the reference for the answer through the front.
    std::string version = real.run("--version ").out;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r'))
        version.pop_back();
    conformance::Tool installed{"installed", front + "/VBoxManage", real.home, slot};
    conformance::Result r = installed.run("--version ");
    std::cout << "--version through /usr/bin/VBoxManage, exit status " << r.status << "\nstdout:\n"
              << r.out << "stderr:\n"
              << r.err;
    EXPECT_EQ(r.status, 0);
    // The version is searched for, not compared with the whole output, because the warning may
    // come before it. The line break keeps a version that is only the beginning of a longer one
    // from matching.
    EXPECT_NE(r.out.find(version + "\n"), std::string::npos);

    setenv("PATH", (front + ":" + old_path).c_str(), 1);
    // The fixture's object read its version in SetUp, before PATH changed, so a new one is needed
    // to read it through the front.
    vboxmanage::VBOX_VM other;
    ASSERT_EQ(other.initialize(), 0);
    EXPECT_EQ(other.virtualbox_version,
              "VirtualBox VboxManage Interface (Version: " + version + ")");
}

// The same front before "list hostinfo": the listing is complete and the exit status 0, yet the
// warning says no VM can start, so the host is not ready.
TEST_F(RealVm, ReadinessBehindTheStartScriptsWarning) {
    std::string script = conformance::read_text(real.program);
    const std::string direct = "/usr/lib/virtualbox/VBoxManage";
    size_t at = script.find(direct);
    if (at == std::string::npos) GTEST_SKIP() << "the real tool is not started through " << direct;
    script.replace(at, direct.size(), "/usr/bin/VBoxManage");
    std::string front = work + "/front";
    ASSERT_EQ(system(("mkdir -p '" + front + "'").c_str()), 0);
    conformance::write_text(front + "/VBoxManage", script);
    ASSERT_EQ(chmod((front + "/VBoxManage").c_str(), 0755), 0);

    conformance::Tool installed{"installed", front + "/VBoxManage", real.home, slot};
    conformance::Result r = installed.run("list hostinfo ");
    std::cout << "list hostinfo through /usr/bin/VBoxManage, exit status " << r.status
              << "\nstdout:\n"
              << r.out << "stderr:\n"
              << r.err;
    const std::string warning = "WARNING: The character device /dev/vboxdrv does not exist.\n";
    // The warning depends on the host: with the driver's device present there is nothing to detect
    // and the test is skipped.
    if (r.out.find(warning) == std::string::npos) GTEST_SKIP() << "this host has /dev/vboxdrv";
    EXPECT_EQ(r.out.find(warning), 0u) << "first, on standard output";
    // Neither the exit status nor the listing shows a problem, so the VM object can tell that the
    // host is not ready only from the warning's text.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Processor count:"), std::string::npos);

    // From here the VM object's next command goes through the front. The old PATH is used without
    // the direct tool's directory, and TearDown restores it.
    setenv("PATH", (front + ":" + old_path).c_str(), 1);
    std::string message;
    // The VM object's log goes to standard error. The capture must be ended by the matching Get
    // call before another one can begin.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");
    EXPECT_NE(log.find("WARNING: The character device /dev/vboxdrv does not exist."),
              std::string::npos)
        << log;
}

// Without the kernel driver the VM process ends at once and leaves no log: startvm's own
// error line is what a failed start can tell the client.
TEST_F(RealVm, StartWithoutTheDriverTellsWhy) {
    ASSERT_EQ(vm.create_vm(), 0);
    testing::internal::CaptureStderr();
    int r = vm.start();
    std::string log = testing::internal::GetCapturedStderr();
    std::cout << "startvm without the driver: " << r << "\n" << vm.failed_command.output;
    ASSERT_NE(r, 0) << log;
    // The summary joins the step, the command and the tool's own error text, without the tool's
    // "error:" prefix, so the client sees the cause even with no VM log to read.
    EXPECT_EQ(vm.failed_command_summary(r),
              "start VM (VBoxManage startvm): The virtual machine 'velor_hv_test' has terminated "
              "unexpectedly during startup with exit code 1 (0x1)");
    EXPECT_FALSE(conformance::exists(slot + "/velor_hv_test/Logs/VBox.log"));
}

// A VM whose folder went while the service ran is still accessible from memory; once the service
// has restarted it is listed as "<inaccessible>", and VirtualBox 7.2 no longer finds it by name.
TEST_F(RealVm, InaccessibleVmAfterItsFolderWent) {
    ASSERT_EQ(vm.create_vm(), 0);
    // The UUID has to be read now: once the service has restarted, the VM can no longer be looked
    // up by name.
    std::string uuid = info("UUID");
    ASSERT_FALSE(uuid.empty());
    ASSERT_EQ(system(("rm -rf '" + slot + "/" + vm.vm_master_name + "'").c_str()), 0);
    // The running service holds the VM's settings in memory. Only a newly started one reads the
    // disk and notices that the folder is gone.
    ASSERT_TRUE(conformance::wait_for_service_exit(30)) << "the VirtualBox service stays";

    conformance::Result list = real.run("list vms");
    conformance::Result by_name =
        real.run("showvminfo " + q(vm.vm_master_name) + " --machinereadable ");
    conformance::Result by_uuid = real.run("showvminfo " + q(uuid) + " --machinereadable ");
    conformance::Result listing = real.run("list vms --long");
    std::cout << "list vms:\n"
              << list.out << "showvminfo by name (" << by_name.status << "):\n"
              << by_name.merged() << "showvminfo by UUID (" << by_uuid.status << "):\n"
              << by_uuid.merged() << "list vms --long (" << listing.status << "):\n"
              << listing.out << listing.err;
    EXPECT_NE(list.out.find("\"<inaccessible>\" {" + uuid + "}"), std::string::npos);
    EXPECT_NE(by_name.merged().find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
    EXPECT_NE(by_uuid.merged().find("E_ACCESSDENIED (0x80070005)"), std::string::npos);
    // The long listing still gives the UUID and the settings path of an inaccessible VM. The path
    // ties the entry to this slot, since its name is lost.
    EXPECT_NE(listing.out.find("Name:            <inaccessible!>\nUUID:            " + uuid +
                               "\nConfig file:     " + slot + "/velor_hv_test/velor_hv_test.vbox"),
              std::string::npos);

    // Not found by name, so run creates the VM anew; the old registration is removed first, by
    // UUID, keeping the slot's files.
    testing::internal::CaptureStderr();
    // This query does more than look: when the name is not found it also removes the inaccessible
    // registration. That is why the next call finds none left, and why the log message and the
    // missing UUID are checked after both.
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(vm.remove_inaccessible_vm()) << "none left";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("is registered but inaccessible"), std::string::npos) << log;
    EXPECT_EQ(real.run("list vms").out.find(uuid), std::string::npos);
    EXPECT_TRUE(conformance::exists(slot + "/vm_image.vdi"));
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    EXPECT_TRUE(registered(vm.vm_master_name));
}

// Each option set that changes the steps of creation, checked in the real VM's settings.
struct Creation {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing; they reach the VM through
    // the parameter and velor_aid as a global.
    void (*configure)(vboxmanage::VBOX_VM&);
    std::vector<std::pair<std::string, std::string>>
        expect;  // showvminfo key, value ("<slot>" replaced)
};

// GoogleTest finds this by argument type and prints the case's name in messages; without it the
// struct would be shown as raw bytes.
void PrintTo(const Creation& c, std::ostream* os) {
    *os << c.name;
}

// Each case runs on a fresh fixture, so its settings are changes to what SetUp chose and do not
// carry over. Expected values are written as the tool prints them, including the quotes that are
// part of some keys.
std::vector<Creation> creations() {
    return {
        {"nat_network_rules",
         [](vboxmanage::VBOX_VM& vm) {
             // Two sources of forwarding rules are combined. The rule from port_forwards is
             // remote, so its host address is empty and it listens on all interfaces; the pf_ pair
             // is bound to 127.0.0.1. Rule names are built from protocol, host port and guest
             // port, as in tcp_18022_22.
             vm.enable_network = true;
             vm.pf_guest_port = 80;
             vm.pf_host_port = 18080;
             VBOX_PORT_FORWARD pf;
             pf.host_port = 18022;
             pf.guest_port = 22;
             pf.is_remote = true;
             vm.port_forwards.push_back(pf);
         },
         {{"nic1", "nat"},
          {"cableconnected1", "on"},
          {"memory", "512"},
          {"cpus", "2"},
          {"hwvirtex", "on"},
          {"Forwarding(0)", "tcp_18022_22,tcp,,18022,,22"},
          {"Forwarding(1)", "tcp_18080_80,tcp,127.0.0.1,18080,,80"},
          {"storagecontrollertype0", "PIIX4"},
          {"\"Hard Disk Controller-0-0\"", "<slot>/vm_image.vdi"},
          {"\"Hard Disk Controller-1-0\"", "<slot>/ga/VBoxGuestAdditions.iso"},
          {"BandwidthGroup0", "\"velor_hv_test_net\",Network,1099511627776"},
          {"usb", "off"},
          {"audio", "none"}}},
        {"bridged_offline",
         [](vboxmanage::VBOX_VM& vm) {
             // Forwarding rules exist only for NAT, so the guest port set here must produce none,
             // which the empty Forwarding(0) checks. Disabling the network keeps the adapter but
             // unplugs its cable.
             vm.network_bridged_mode = true;
             vm.enable_network = false;
             vm.pf_guest_port = 80;
         },
         {{"nic1", "bridged"},
          {"bridgeadapter1", "eth0"},
          {"cableconnected1", "off"},
          {"Forwarding(0)", ""}}},
        {"iso_cache_floppy_shared",
         [](vboxmanage::VBOX_VM& vm) {
             // With ISO contextualisation the ISO takes port 0 and the cache disk port 1, which
             // moves the Guest Additions from port 1 to port 2. That makes three ports, and
             // vm_image.vdi is not attached.
             vm.enable_isocontextualization = true;
             vm.enable_cache_disk = true;
             vm.enable_floppyio = true;
             vm.enable_shared_directory = true;
         },
         {{"storagecontrollertype0", "IntelAhci"},
          {"storagecontrollerportcount0", "3"},
          {"\"Hard Disk Controller-0-0\"", "<slot>/vm_isocontext.iso"},
          {"\"Hard Disk Controller-1-0\"", "<slot>/vm_cache.vdi"},
          {"\"Hard Disk Controller-2-0\"", "<slot>/ga/VBoxGuestAdditions.iso"},
          {"storagecontrollername1", "Floppy Controller"},
          {"\"Floppy Controller-0-0\"", "<slot>/vm_floppy.img"},
          {"SharedFolderNameMachineMapping1", "shared"},
          {"SharedFolderPathMachineMapping1", "<slot>/shared"}}},
        {"scsi_legacy_single_cpu_remote_desktop",
         [](vboxmanage::VBOX_VM& vm) {
             // One CPU together with a 32-bit guest lets the older client run without hardware
             // virtualisation, so hwvirtex is expected off although the CPU features list vmx.
             vm.vm_disk_controller_type = "scsi";
             vm.vm_disk_controller_model = "LsiLogic";
             vm.vm_cpu_count = "1";
             velor_aid.release = 16;  // a client of 7.2.16 takes the legacy fall-back
             vm.enable_remotedesktop = true;
         },
         {{"storagecontrollertype0", "LsiLogic"}, {"hwvirtex", "off"}, {"cpus", "1"}}},
    };
}

// Takes SetUp and the helpers from RealVm and adds the parameter, so each option set gets its own
// slot and VM.
class RealCreation : public RealVm, public ::testing::WithParamInterface<Creation> {};

TEST_P(RealCreation, SettingsAsConfigured) {
    const Creation& c = GetParam();
    // Must come before creation, which turns the options into commands, and after SetUp, whose
    // defaults it overrides.
    c.configure(vm);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(vm.is_vm_configuration_available());
    // The queries above have already written to the trace, and asking for a VM that does not exist
    // is answered with an error code. Removing the file leaves a trace of the creation alone.
    unlink("vbox_trace.txt");
    ASSERT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    // Copied before the next queries so that they cannot add to what is checked at the end.
    std::string trace = conformance::read_text("vbox_trace.txt");
    EXPECT_EQ(vm.is_registered(), 0);
    EXPECT_TRUE(vm.is_vm_configuration_available());
    std::string all = real.run("showvminfo " + q(vm.vm_master_name) + " --machinereadable ").out;
    EXPECT_EQ(conformance::mr_value(all, "VMState"), "poweroff");
    EXPECT_EQ(conformance::mr_value(all, "description"), "result_hv");
    for (const auto& e : c.expect) {
        std::string want = e.second;
        size_t p = want.find("<slot>");
        // Expected paths are fixed when the cases are built, but the slot's path is known only
        // now. The 6 is the length of "<slot>"; with slot /w/slot, "<slot>/vm_cache.vdi" becomes
        // "/w/slot/vm_cache.vdi".
        if (p != std::string::npos) want.replace(p, 6, slot);
        EXPECT_EQ(conformance::mr_value(all, e.first), want) << e.first;
    }
    // Building a std::string makes this a comparison of text; two const char pointers would be
    // compared by address.
    if (c.name == std::string("scsi_legacy_single_cpu_remote_desktop")) {
        // From VirtualBox 7.2.6 on the server is part of VirtualBox (7.2.22 here has VBoxVRDP.so
        // beside the tool and only a VNC pack); before, it came with Oracle's extension pack.
        bool server = vm.is_virtualbox_version_newer(7, 2, 5) || vm.is_extpack_installed();
        EXPECT_EQ(conformance::mr_value(all, "vrde"), server ? "on" : "off");
        if (server) {
            // The host port is chosen during creation, so its number is not known beforehand. The
            // test asks that one was chosen and that the VM was given the same one; without a
            // server it must stay 0.
            EXPECT_GT(vm.rd_host_port, 0);
            EXPECT_EQ(conformance::mr_value(all, "vrdeports"), std::to_string(vm.rd_host_port));
            EXPECT_EQ(conformance::mr_value(all, "vrdeaddress"), "127.0.0.1");
        } else {
            EXPECT_EQ(vm.rd_host_port, 0);
        }
    }
    // Every command of the creation was traced and answered without a result code.
    EXPECT_EQ(trace.find("Exit Code: -"), std::string::npos) << trace;
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, RealCreation, ::testing::ValuesIn(creations()),
                         [](const ::testing::TestParamInfo<Creation>& i) {
                             return std::string(i.param.name);
                         });

// A 64-bit guest needs hardware virtualisation, and the CPU list here lacks it. The refusal comes
// after the VM is registered but before a storage controller is added, so a failed creation leaves
// a VM behind that a caller must expect to find.
TEST_F(RealVm, SixtyFourBitGuestWithoutAccelerationStopsBeforeStorage) {
    vm.os_name = "Ubuntu_64";
    strcpy(velor_aid.host_info.p_features, "fpu sse2");
    EXPECT_EQ(vm.create_vm(), ERR_INVALID_PARAM);
    EXPECT_TRUE(registered("velor_hv_test"));
    EXPECT_EQ(info("storagecontrollername0"), "");
}

// On a host without a Guest Additions image (as this one) creation must still succeed.
TEST_F(RealVm, CreationWithoutGuestAdditions) {
    // Cleared after SetUp assigned it, which gives the state of a host where no image was found.
    vm.virtualbox_guest_additions.clear();
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    EXPECT_EQ(info("\"Hard Disk Controller-0-0\""), slot + "/vm_image.vdi");
    // The drive is there, empty, where the image would be.
    EXPECT_EQ(info("\"Hard Disk Controller-1-0\""), "emptydrive");
}

TEST_F(RealVm, RegisterFromSettingsFileAfterUnregistration) {
    ASSERT_EQ(vm.create_vm(), 0);
    // Without --delete the tool forgets the VM but leaves its settings file, the one thing
    // register_vm needs.
    ASSERT_EQ(real.run("unregistervm " + q(vm.vm_master_name) + " ").status, 0);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_TRUE(vm.is_vm_configuration_available());
    EXPECT_EQ(vm.register_vm(), 0);
    EXPECT_EQ(vm.is_registered(), 0);
    EXPECT_EQ(info("\"Hard Disk Controller-0-0\""), slot + "/vm_image.vdi");
    EXPECT_EQ(info("memory"), "512");
}

// The slot situations of a start without a settings file.
TEST_F(RealVm, DiskNeverSeenIsOpenedByTheQueryAndClosedAgain) {
    vm.enable_floppyio = true;
    // Showing a disk file makes the real tool open it, so a fresh disk reads as known.
    EXPECT_TRUE(vm.is_disk_image_registered());
    EXPECT_TRUE(medium_registered("hdds", "vm_image.vdi"));
    // Closing also has to succeed although the floppy option is on and no floppy image has been
    // made yet. As no VM holds the disk, vm_name stays as it was.
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_FALSE(medium_registered("hdds", "vm_image.vdi"));
    EXPECT_TRUE(conformance::exists(slot + "/vm_image.vdi"));
    EXPECT_EQ(vm.vm_name, vm.vm_master_name);
}

TEST_F(RealVm, MissingDiskIsNotRegistered) {
    vm.image_filename = "no_such_image.vdi";
    EXPECT_FALSE(vm.is_disk_image_registered());
    // With ISO contextualisation the cache disk is consulted too, so it is given a missing name as
    // well. The ISO itself exists, which shows that its presence alone does not count as a known
    // disk.
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    vm.cache_disk_filename = "no_such_cache.vdi";
    EXPECT_FALSE(vm.is_disk_image_registered());
}

TEST_F(RealVm, StaleVmUsingTheDiskIsRemovedByItsUuid) {
    make_foreign_vm("velor_earlier_run");
    // Read before the removal, since afterwards the VM cannot be asked for its UUID.
    std::string uuid = conformance::mr_value(
        real.run("showvminfo \"velor_earlier_run\" --machinereadable ").out, "UUID");
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_TRUE(vm.is_disk_image_registered());
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    // The stale VM has a name the VM object does not know, so it is addressed by the UUID found
    // through the disk, and vm_name keeps that value. The creation below still has to work with
    // it.
    EXPECT_EQ(vm.vm_name, uuid);
    EXPECT_FALSE(registered("velor_earlier_run"));
    // The disk is detached before the VM's files go, so the image survives.
    EXPECT_TRUE(conformance::exists(slot + "/vm_image.vdi"));
    EXPECT_FALSE(conformance::exists(work + "/velor_earlier_run"));
    // The slot can be created afresh.
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
}

// The disk and floppy registered without a VM (its settings gone): closed, files kept.
TEST_F(RealVm, OrphanedMediaAreClosedWithoutDeletingFiles) {
    vm.enable_floppyio = true;
    ASSERT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    // Removing the controllers detaches their media. Otherwise unregistervm --delete would delete
    // the attached image files along with the VM, and no orphaned media would remain to test.
    ASSERT_EQ(real.run("storagectl " + q(vm.vm_master_name) +
                       " --name \"Hard Disk Controller\" --remove ")
                  .status,
              0);
    ASSERT_EQ(
        real.run("storagectl " + q(vm.vm_master_name) + " --name \"Floppy Controller\" --remove ")
            .status,
        0);
    ASSERT_EQ(real.run("unregistervm " + q(vm.vm_master_name) + " --delete ").status, 0);
    // Confirms the starting point: the VM is gone while the service still knows its disk.
    ASSERT_TRUE(medium_registered("hdds", "vm_image.vdi"));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(vm.is_vm_configuration_available());
    EXPECT_TRUE(vm.is_disk_image_registered());
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_FALSE(medium_registered("hdds", "vm_image.vdi"));
    EXPECT_FALSE(medium_registered("floppies", "vm_floppy.img"));
    for (const char* f : {"vm_floppy.img", "vm_image.vdi"})
        EXPECT_TRUE(conformance::exists(slot + "/" + f)) << f;
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
}

// With ISO contextualisation and a cache disk: the queries opened the image and the cache;
// both are closed before the VM is created again on them, and VirtualBox still starts after.
TEST_F(RealVm, OrphanedIsoAndCacheMediaAreClosed) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    ASSERT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    // Detaches the ISO and the cache disk first, so that the deletion of the VM on the next step
    // leaves their files in place.
    ASSERT_EQ(real.run("storagectl " + q(vm.vm_master_name) +
                       " --name \"Hard Disk Controller\" --remove ")
                  .status,
              0);
    ASSERT_EQ(real.run("unregistervm " + q(vm.vm_master_name) + " --delete ").status, 0);
    EXPECT_TRUE(vm.is_disk_image_registered());
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_FALSE(medium_registered("hdds", "vm_cache.vdi"));
    EXPECT_FALSE(medium_registered("hdds", "vm_image.vdi"));
    EXPECT_FALSE(medium_registered("dvds", "vm_isocontext.iso"));
    for (const char* f : {"vm_cache.vdi", "vm_isocontext.iso", "vm_image.vdi"})
        EXPECT_TRUE(conformance::exists(slot + "/" + f)) << f;
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    // A new service has to read the registrations from disk, which shows that what was saved can
    // be loaded. If the old service does not end within 45 seconds, this further check is left out
    // and the test does not fail.
    if (conformance::wait_for_service_exit(45)) {
        conformance::Result r = real.run("list vms");
        EXPECT_EQ(r.status, 0) << r.merged();
        EXPECT_TRUE(registered(vm.vm_master_name)) << r.merged();
    }
}

// An ISO job that ships no disk image: showing the cache opened it, so the fresh slot reads as
// holding a known disk; the clean-up must not fail on the missing image.
TEST_F(RealVm, IsoJobWithoutImageCreatesOnAFreshSlot) {
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    // The cache disk and ISO stay, so the disk query can answer true from the cache alone while
    // the clean-up meets a missing image.
    ASSERT_EQ(unlink((slot + "/vm_image.vdi").c_str()), 0);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_TRUE(vm.is_disk_image_registered());
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_FALSE(medium_registered("hdds", "vm_cache.vdi"));
    EXPECT_EQ(vm.create_vm(), 0) << conformance::read_text("vbox_trace.txt");
    EXPECT_EQ(info("\"Hard Disk Controller-1-0\""), slot + "/vm_cache.vdi");
}

// Reduces a snapshot listing to names in listed order, with "*" added to the current one: a line
// "Name: velor_20 (UUID: ...) *" gives "velor_20*". Indentation of child snapshots does not
// matter, since the search finds "Name: " anywhere. A text without it, such as the message that
// there are no snapshots, gives an empty vector.
std::vector<std::string> snapshot_names(const std::string& listing) {
    std::vector<std::string> names;
    size_t p = 0;
    while ((p = listing.find("Name: ", p)) != std::string::npos) {
        p += 6;
        // On a last line without a line break the search returns npos, and substr then takes the
        // rest of the text.
        std::string rest = listing.substr(p, listing.find('\n', p) - p);
        names.push_back(rest.substr(0, rest.find(" (UUID: ")) +
                        (rest.find('*') != std::string::npos ? "*" : ""));
    }
    return names;
}

TEST_F(RealVm, CleanupSnapshotsOfATwoLevelTree) {
    ASSERT_EQ(vm.create_vm(), 0);
    const std::string name = q(vm.vm_master_name);
    ASSERT_EQ(real.run("snapshot " + name + " take velor_10").status, 0);
    ASSERT_EQ(real.run("snapshot " + name + " take velor_20").status, 0);
    EXPECT_EQ(snapshot_names(real.run("snapshot " + name + " list ").out),
              (std::vector<std::string>{"velor_10", "velor_20*"}));
    // With false the current snapshot is kept and the older one goes, so velor_20 remains. With
    // true, used below, the current one is deleted as well.
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(snapshot_names(real.run("snapshot " + name + " list ").out),
              (std::vector<std::string>{"velor_20*"}));
    ASSERT_EQ(real.run("snapshot " + name + " take velor_30").status, 0);
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    conformance::Result after = real.run("snapshot " + name + " list ");
    EXPECT_NE(after.out.find("does not have any snapshots"), std::string::npos) << after.merged();
    // Nothing left to delete.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
}

// The take prints the new snapshot's UUID, which the checkpoint's prune and discard use instead
// of a listing.
TEST_F(RealVm, TakePrintsTheUuidThePruneAndTheDiscardUse) {
    ASSERT_EQ(vm.create_vm(), 0);
    const std::string name = q(vm.vm_master_name);
    // Uses EXPECT because an ASSERT returns without a value, which a lambda returning a string
    // cannot do. On a missing mark it returns an empty string, which the length check below
    // catches for the second snapshot.
    auto take = [&](const std::string& snapshot) {
        conformance::Result r = real.run("snapshot " + name + " take " + snapshot);
        EXPECT_EQ(r.status, 0) << r.merged();
        const std::string mark = "Snapshot taken. UUID: ";
        size_t p = r.out.find(mark);
        EXPECT_NE(p, std::string::npos) << r.merged();
        if (p == std::string::npos) return std::string();
        p += mark.size();
        return r.out.substr(p, r.out.find_first_of(" \r\n", p) - p);
    };
    std::string first = take("velor_10");
    std::string second = take("velor_20");
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters, so a longer or
    // cut-off match fails here.
    ASSERT_EQ(second.size(), 36u) << second;
    std::string listing = real.run("snapshot " + name + " list ").out;
    EXPECT_NE(listing.find("(UUID: " + second + ") *"), std::string::npos) << listing;
    // The prune after a take of this run deletes the replaced snapshot by its UUID.
    vm.previous_snapshot_uuid = first;
    // The snapshots were taken with the tool directly, so both members are set by hand to what a
    // checkpoint would have recorded: velor_10 replaced by velor_20.
    vm.current_snapshot_uuid = second;
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    EXPECT_EQ(snapshot_names(real.run("snapshot " + name + " list ").out),
              (std::vector<std::string>{"velor_20*"}));
    // A discarded take leaves the snapshot before it current.
    vm.previous_snapshot_uuid = second;
    vm.current_snapshot_uuid = take("velor_30");
    // The reverse of the prune: the newest snapshot, velor_30, is deleted and the previous one
    // stays. The current UUID must move back to velor_20, or a later step would name a snapshot
    // that no longer exists.
    EXPECT_EQ(vm.discard_snapshot(), 0);
    EXPECT_EQ(snapshot_names(real.run("snapshot " + name + " list ").out),
              (std::vector<std::string>{"velor_20*"}));
    EXPECT_EQ(vm.current_snapshot_uuid, second);
}

TEST_F(RealVm, RestoreSnapshotBringsBackTheSettings) {
    ASSERT_EQ(vm.create_vm(), 0);
    const std::string name = q(vm.vm_master_name);
    ASSERT_EQ(real.run("snapshot " + name + " take velor_60").status, 0);
    // Changes a setting after the snapshot, from 512 to 300, so that a return to 512 can come only
    // from the restore.
    ASSERT_EQ(real.run("modifyvm " + name + " --memory 300 ").status, 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(info("memory"), "512");
    // The snapshot was taken of a VM that was off, so the restored VM is off too and has no saved
    // state.
    EXPECT_EQ(info("VMState"), "poweroff");
}

TEST_F(RealVm, DeregisterKeepingMedia) {
    vm.enable_floppyio = true;
    ASSERT_EQ(vm.create_vm(), 0);
    // A snapshot puts a differencing image on top of the disk, and a disk with such a child cannot
    // be closed. Deregistration therefore has to deal with the snapshot before it can release
    // vm_image.vdi.
    ASSERT_EQ(real.run("snapshot " + q(vm.vm_master_name) + " take velor_5").status, 0);
    // With false the VM and its folder go and the media are closed, but the slot's image files
    // stay for another creation.
    EXPECT_EQ(vm.deregister_vm(false), 0);
    EXPECT_FALSE(registered(vm.vm_master_name));
    EXPECT_FALSE(conformance::exists(slot + "/" + vm.vm_master_name));
    EXPECT_FALSE(medium_registered("hdds", "vm_image.vdi"));
    EXPECT_FALSE(medium_registered("floppies", "vm_floppy.img"));
    EXPECT_TRUE(conformance::exists(slot + "/vm_image.vdi"));
    EXPECT_TRUE(conformance::exists(slot + "/vm_floppy.img"));
}

TEST_F(RealVm, CleanupDeletesVmAndMedia) {
    vm.enable_floppyio = true;
    vm.enable_isocontextualization = true;
    vm.enable_cache_disk = true;
    ASSERT_EQ(vm.create_vm(), 0);
    // Refreshes the object's view of the VM before clean-up; a VM that was created but not started
    // must read as not online.
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    vm.cleanup();
    EXPECT_FALSE(registered(vm.vm_master_name));
    EXPECT_FALSE(conformance::exists(slot + "/" + vm.vm_master_name));
    // Unlike deregister_vm(false), cleanup deletes the media files as well. vm_image.vdi is not in
    // the list because it is not attached when ISO contextualisation and the cache disk are used.
    for (const char* f : {"vm_cache.vdi", "vm_floppy.img", "vm_isocontext.iso"})
        EXPECT_FALSE(conformance::exists(slot + "/" + std::string(f))) << f;
    EXPECT_EQ(conformance::media(real, "hdds"), std::vector<std::string>{});
    EXPECT_EQ(conformance::media(real, "floppies"), std::vector<std::string>{});
    // Among the DVD images only the slot's own ISO is checked, as the Guest Additions image was
    // attached too and is not part of this expectation.
    EXPECT_FALSE(medium_registered("dvds", "vm_isocontext.iso"));
}

}  // namespace
