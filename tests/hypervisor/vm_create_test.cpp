// VM creation against the VirtualBox simulator: the command lines and their
// order for the job options that change them, and the failures of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/floppy_io.h"
#include "hypervisor/support/hv_sim.h"
#include "runtime/app_init_data.h"

namespace {

// The comma operator calls scale_clock_for_process and then yields true, so the scaling happens
// during static initialisation, before main and before a test reads the clock. The constant exists
// for that side effect, and SetUp asserts it so that it is also used.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using hvtest::Call;
using hvtest::in_order;
using hvtest::replay_lines;

// Ends with a space because options are appended directly. The expected lines are compared as
// whole strings, so the spaces at both ends of an option matter.
const char* const kVm = "VBoxManage -q modifyvm \"velor_test\" ";

// Holds one initialised slot for tests that need a single VM. Tests that walk a table build a new
// SimSlot for each case instead, so settings made on one VM do not reach the next.
class CreateTest : public ::testing::Test {
  protected:
    // Records are cleared after initialize(), so what the tests compare starts with the first
    // command of create_vm(). The guest additions path must not be empty, since it becomes the
    // medium of the DVD drive in the expected lines.
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        s_.initialize();
        s_.reset_records();
        ga_ = s_.vm.virtualbox_guest_additions;
        ASSERT_FALSE(ga_.empty());
    }

    // Replaces {slot} and {ga} in an expected line.
    std::string x(std::string line, const std::string& slot = "") const {
        // An empty slot stands for the fixture's own directory; table tests pass the directory of
        // their local slot. {ga} is filled from the fixture in both cases, so a local slot has to
        // find the same guest additions image.
        const std::string dir = slot.empty() ? s_.dir() : slot;
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"{slot}", dir}, {"{ga}", ga_}}) {
            // The search starts again at the front after each replacement, so a value must not
            // contain its own placeholder or the loop would not end.
            size_t p;
            while ((p = line.find(key)) != std::string::npos) line.replace(p, key.size(), value);
        }
        return line;
    }
    std::vector<std::string> x(const std::vector<std::string>& lines,
                               const std::string& slot = "") const {
        std::vector<std::string> out;
        for (const std::string& l : lines) out.push_back(x(l, slot));
        return out;
    }
    // replay_lines() takes no slot, so this also serves tests that create their VM in a local
    // SimSlot rather than in s_.
    bool ran_containing(const std::string& text) const {
        for (const std::string& l : replay_lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Runs create_vm with standard error captured into log_.
    int create() {
        // Google Test allows one capture of standard error at a time, so a test must not call this
        // inside a capture of its own. log_ holds the output of the latest call alone.
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_vm();
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }

    hvtest::SimSlot s_;
    std::string ga_;
    std::string log_;
};

TEST_F(CreateTest, DefaultJobRunsTheBaseStepsInOrder) {
    // The fraction is cut off, not rounded: 2047.9 must give --memory 2047 and the same number in
    // the log.
    s_.vm.memory_size_mb = 2047.9;
    // A name set beforehand is not kept. Creation replaces it with velor_test, which the commands
    // and the check of vm_name below both show.
    s_.vm.vm_name = "something else";
    ASSERT_EQ(create(), 0) << log_;

    std::string m = kVm;
    // Eighteen commands: createvm, thirteen modifyvm steps, the controller, two attachments and
    // the bandwidth group. BestEffortStepsDoNotStopCreation relies on this count, so a new base
    // step changes both tests.
    std::vector<std::string> expected = x({
        "VBoxManage -q createvm --name \"velor_test\" --basefolder \"{slot}\" --ostype \"Linux26\" "
        "--register",
        m + "--description \"result_0\" ",
        m + "--memory 2047 ",
        m + "--cpus 2 ",
        m + "--acpi on --ioapic on ",
        m + "--boot1 disk --boot2 dvd --boot3 none --boot4 none ",
        m + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        m + "--cableconnected1 off ",
        m + "--usb off ",
        m + "--uart1 off --uart2 off ",
        m + "--lpt1 off --lpt2 off ",
        m + "--audio none ",
        m + "--clipboard disabled ",
        m + "--draganddrop disabled ",
        "VBoxManage -q storagectl \"velor_test\" --name \"Hard Disk Controller\" --add \"ide\" "
        "--controller \"PIIX4\" ",
        "VBoxManage -q storageattach \"velor_test\" --storagectl \"Hard Disk Controller\" --port 0 "
        "--device 0 "
        "--type hdd --setuuid \"\" --medium \"{slot}/vm_image.vdi\" ",
        "VBoxManage -q storageattach \"velor_test\" --storagectl \"Hard Disk Controller\" --port 1 "
        "--device 0 "
        "--type dvddrive --medium \"{ga}\" ",
        "VBoxManage -q bandwidthctl \"velor_test\" add \"velor_test_net\" --type network --limit "
        "1024G ",
    });
    // Comparing the whole vectors makes a missing, additional or reordered step fail, which the
    // in_order checks of the other tests do not attempt.
    EXPECT_EQ(replay_lines(), expected);

    // The simulator received exactly these commands, each value as one argument.
    std::vector<Call> calls = s_.calls();
    // Compares the argument lists the simulator received with those recovered from the traced
    // lines. A quoting mistake that leaves the traced text looking right still shows up here.
    EXPECT_EQ(calls, hvtest::replay_calls());
    ASSERT_EQ(calls.size(), expected.size());
    EXPECT_EQ(calls[0], (Call{"-q", "createvm", "--name", "velor_test", "--basefolder", s_.dir(),
                              "--ostype", "Linux26", "--register"}));
    // Index 15 is the sixteenth step, the hard disk. The empty value after --setuuid must arrive
    // as an argument of its own; if it were dropped, --medium would be taken as the UUID.
    EXPECT_EQ(calls[15], (Call{"-q", "storageattach", "velor_test", "--storagectl",
                               "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
                               "hdd", "--setuuid", "", "--medium", s_.dir() + "/vm_image.vdi"}));

    EXPECT_EQ(s_.vm.vm_name, "velor_test");
    EXPECT_TRUE(s_.vm.is_vm_configuration_available());
    EXPECT_EQ(hvtest::sim_state("velor_test"), "poweroff");
    EXPECT_NE(log_.find("Create VM. (velor_test, slot#3)"), std::string::npos);
    EXPECT_NE(log_.find("Setting Memory Size for VM. (2047MB)"), std::string::npos);
    EXPECT_NE(log_.find("Setting CPU Count for VM. (2)"), std::string::npos);
    EXPECT_EQ(s_.vm.floppy, nullptr);
}

// One job option and its effect. setup runs on an initialised slot before the records are cleared,
// in_order lists just the commands that matter to the case, and check looks at state the command
// lines do not show.
struct OptionCase {
    const char* name;
    std::function<void(vboxmanage::VBOX_VM&, hvtest::SimSlot&)> setup;
    std::vector<std::string> in_order;  // {slot} and {ga} are replaced
    std::vector<std::string> never;     // substrings no command may contain
    // Null by default, so a case without further checks can leave it out; the loop tests it before
    // calling.
    std::function<void(hvtest::SimSlot&)> check = nullptr;
};

TEST_F(CreateTest, OptionsChangeTheSteps) {
    const std::string hd =
        "VBoxManage -q storagectl \"velor_test\" --name \"Hard Disk Controller\" --add ";
    const std::string attach =
        "VBoxManage -q storageattach \"velor_test\" --storagectl \"Hard Disk Controller\" ";
    const std::string bw =
        "VBoxManage -q bandwidthctl \"velor_test\" add \"velor_test_net\" --type network --limit "
        "1024G ";
    const std::string m = kVm;
    // Takes the first interface the simulator lists: cut after the five characters of "Name:",
    // skip the padding, stop at the line end. A line "Name:   eth0" gives "eth0". The bridged case
    // expects creation to choose this same interface.
    std::string iface = hvtest::sim("list bridgedifs");
    iface = iface.substr(iface.find("Name:") + 5);
    iface = iface.substr(iface.find_first_not_of(' '));
    iface = iface.substr(0, iface.find('\n'));

    const OptionCase cases[] = {
        {"iso contextualisation with cache disk switches PIIX4 to sata",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot& s) {
             // The three SATA ports are 0 for the context ISO, 1 for the cache disk and 2 for the
             // guest additions, hence --portcount 3. The commands do not follow the port numbers:
             // the cache disk is attached last. vm_image.vdi must not appear at all.
             vm.enable_isocontextualization = true;
             vm.enable_cache_disk = true;
             s.write_image("vm_isocontext.iso", "iso");
             s.write_image("vm_cache.vdi", "cache");
         },
         {hd + "\"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3",
          attach + "--port 0 --device 0 --type dvddrive --medium \"{slot}/vm_isocontext.iso\" ",
          attach + "--port 2 --device 0 --type dvddrive --medium \"{ga}\" ",
          attach +
              "--port 1 --device 0 --type hdd --setuuid \"\" --medium \"{slot}/vm_cache.vdi\" ",
          bw},
         {"vm_image.vdi", "Floppy Controller"},
         [](hvtest::SimSlot& s) {
             // The switch is written back to the VM object, so later users of these two fields see
             // the controller that was really created.
             EXPECT_EQ(s.vm.vm_disk_controller_type, "sata");
             EXPECT_EQ(s.vm.vm_disk_controller_model, "IntelAHCI");
         }},
        {"iso contextualisation without cache disk attaches no cache",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot& s) {
             // Without the cache disk port 1 stays empty; the guest additions remain on port 2
             // instead of moving up.
             vm.enable_isocontextualization = true;
             s.write_image("vm_isocontext.iso", "iso");
         },
         {attach + "--port 0 --device 0 --type dvddrive --medium \"{slot}/vm_isocontext.iso\" ",
          attach + "--port 2 --device 0 --type dvddrive --medium \"{ga}\" ", bw},
         {"vm_cache.vdi", "vm_image.vdi"}},
        {"iso contextualisation keeps a controller the job names",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot& s) {
             // The job's own type and model win over the switch to SATA. The SCSI controller still
             // gets --hostiocache off but no --portcount.
             vm.enable_isocontextualization = true;
             vm.vm_disk_controller_type = "scsi";
             vm.vm_disk_controller_model = "LsiLogic";
             s.write_image("vm_isocontext.iso", "iso");
         },
         {hd + "\"scsi\" --controller \"LsiLogic\" --hostiocache off ",
          attach + "--port 0 --device 0 --type dvddrive --medium \"{slot}/vm_isocontext.iso\" "},
         {"portcount", "IntelAHCI"},
         [](hvtest::SimSlot& s) {
             EXPECT_EQ(s.vm.vm_disk_controller_type, "scsi");
             EXPECT_EQ(s.vm.vm_disk_controller_model, "LsiLogic");
         }},
        {"floppy adds its controller and drive",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot&) { vm.enable_floppyio = true; },
         {hd + "\"ide\" --controller \"PIIX4\" ",
          "VBoxManage -q storagectl \"velor_test\" --name \"Floppy Controller\" --add floppy ",
          attach +
              "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"{slot}/vm_image.vdi\" ",
          attach + "--port 1 --device 0 --type dvddrive --medium \"{ga}\" ",
          "VBoxManage -q storageattach \"velor_test\" --storagectl \"Floppy Controller\" --port 0 "
          "--device 0 "
          "--medium \"{slot}/vm_floppy.img\" ",
          bw},
         {},
         [](hvtest::SimSlot& s) {
             // A fatal assertion leaves just this lambda, not the test. It still protects the next
             // line from a null pointer, and the loop then goes on with the following case.
             ASSERT_NE(s.vm.floppy, nullptr);
             EXPECT_TRUE(s.vm.floppy->ready());
             struct stat st;
             ASSERT_EQ(stat((s.dir() + "/vm_floppy.img").c_str(), &st), 0);
             EXPECT_EQ(st.st_size, 28672);
         }},
        {"network on connects the cable after NAT",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot&) { vm.enable_network = true; },
         {m + "--nic1 nat --natdnsproxy1 on --cableconnected1 off ", m + "--cableconnected1 on ",
          m + "--usb off "},
         {"natpf"},
         [m](hvtest::SimSlot&) {
             // The --nic1 command also contains "--cableconnected1 off", so the bare option would
             // be no use as an entry in never. Searching with the full modifyvm prefix finds the
             // separate cable step alone.
             EXPECT_EQ(hvtest::find_line(replay_lines(), m + "--cableconnected1 off "), -1);
         }},
        {"bridged mode names the host interface",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot&) { vm.network_bridged_mode = true; },
         {m + "--nic1 bridged --cableconnected1 off ", m + "--bridgeadapter1 \"" + iface + "\" ",
          m + "--cableconnected1 off "},
         {"--nic1 nat"}},
        {"shared directory is the last step",
         [](vboxmanage::VBOX_VM& vm, hvtest::SimSlot& s) {
             vm.enable_shared_directory = true;
             mkdir((s.dir() + "/shared").c_str(), 0755);
         },
         {bw,
          "VBoxManage -q sharedfolder add \"velor_test\" --name \"shared\" --hostpath "
          "\"{slot}/shared\""},
         {},
         [](hvtest::SimSlot& s) {
             // in_order shows that the share follows the bandwidth group; comparing the last line
             // also shows that nothing comes after it. Unlike the modifyvm lines, this command
             // ends without a space.
             EXPECT_EQ(replay_lines().back(),
                       "VBoxManage -q sharedfolder add \"velor_test\" --name \"shared\" "
                       "--hostpath \"" +
                           s.dir() + "/shared\"");
         }},
    };

    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        c.setup(s.vm, s);
        // Cleared after setup, so the lists below hold nothing but the commands of create_vm().
        s.reset_records();
        testing::internal::CaptureStderr();
        int rc = s.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << log;
        std::vector<std::string> lines = replay_lines();
        EXPECT_TRUE(in_order(lines, x(c.in_order, s.dir()))) << testing::PrintToString(lines);
        // Each entry is searched for as a substring of each command. The newline added to the
        // command lets an entry that ends in a newline match the end of a line only.
        for (const std::string& n : c.never) {
            for (const std::string& l : lines)
                EXPECT_EQ((l + "\n").find(n), std::string::npos) << l;
        }
        EXPECT_EQ(s.calls(), hvtest::replay_calls());
        if (c.check) c.check(s);
    }
}

// Rules from the job file with nports, a remote rule, and the web application
// port chosen from the free ports and appended last.
TEST_F(CreateTest, PortForwardingRules) {
    // The first rule spans three ports and parse() expands it at once: 7000 to 22, 7001 to 23 and
    // 7002 to 24. With the remote rule that makes four entries before creation starts.
    hvtest::write_text("vbox_job.xml",
                       "<vbox_job>\n"
                       "  <enable_network/>\n"
                       "  <pf_guest_port>80</pf_guest_port>\n"
                       "  <port_forward><host_port>7000</host_port><guest_port>22</guest_port>"
                       "<nports>3</nports></port_forward>\n"
                       "  <port_forward><host_port>8443</host_port><guest_port>443</guest_port>"
                       "<is_remote/></port_forward>\n"
                       "</vbox_job>\n");
    ASSERT_EQ(s_.vm.parse(), 0);
    ASSERT_EQ(s_.vm.port_forwards.size(), 4u);

    ASSERT_EQ(create(), 0) << log_;
    // pf_guest_port alone asks for a forwarded web port. Creation picks the host port, stores it
    // in pf_host_port and appends a fifth rule, which is why the count is checked again.
    int port = s_.vm.pf_host_port;
    ASSERT_GT(port, 0);
    ASSERT_EQ(s_.vm.port_forwards.size(), 5u);
    EXPECT_EQ(s_.vm.port_forwards.back().host_port, port);
    EXPECT_EQ(s_.vm.port_forwards.back().guest_port, 80);
    EXPECT_FALSE(s_.vm.port_forwards.back().is_remote);

    std::string m = std::string(kVm) + "--natpf1 ";
    std::vector<std::string> natpf;
    for (const std::string& l : replay_lines()) {
        if (l.find("--natpf1") != std::string::npos) natpf.push_back(l);
    }
    EXPECT_EQ(natpf, (std::vector<std::string>{
                         m + "\",tcp,127.0.0.1,7000,,22\" ",
                         m + "\",tcp,127.0.0.1,7001,,23\" ",
                         m + "\",tcp,127.0.0.1,7002,,24\" ",
                         m + "\",tcp,,8443,,443\" ",
                         m + "\",tcp,127.0.0.1," + std::to_string(port) + ",,80\" ",
                     }));
    EXPECT_NE(log_.find("forwarding host port 7001 to guest port 23"), std::string::npos);
    EXPECT_NE(log_.find("forwarding host port " + std::to_string(port) + " to guest port 80"),
              std::string::npos);
    // Forwarding comes after the bandwidth group.
    EXPECT_TRUE(in_order(replay_lines(),
                         {"VBoxManage -q bandwidthctl \"velor_test\" add \"velor_test_net\" --type "
                          "network --limit 1024G ",
                          natpf.front()}));
}

TEST_F(CreateTest, RestoredWebPortIsReusedAndNetworkOffAddsNoRule) {
    {
        // A host port that is already set is kept and used for the rule instead of a newly chosen
        // one. The block ends this slot's life before the fixture's slot is used.
        hvtest::SimSlot s;
        s.initialize();
        s.vm.enable_network = true;
        s.vm.pf_guest_port = 80;
        s.vm.pf_host_port = 34567;
        ASSERT_EQ(s.vm.create_vm(), 0);
        EXPECT_EQ(s.vm.pf_host_port, 34567);
        EXPECT_TRUE(in_order(replay_lines(),
                             {std::string(kVm) + "--natpf1 \",tcp,127.0.0.1,34567,,80\" "}));
    }
    // A guest port without the network must leave no trace: no host port chosen, no rule stored
    // and no natpf command.
    s_.vm.enable_network = false;
    s_.vm.pf_guest_port = 80;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(s_.vm.pf_host_port, 0);
    EXPECT_TRUE(s_.vm.port_forwards.empty());
    EXPECT_FALSE(ran_containing("natpf"));
}

TEST_F(CreateTest, RemoteDesktopNeedsTheExtensionPack) {
    // With no extension pack reported, remote desktop is skipped and creation still succeeds. The
    // shared directory is enabled to prove that the steps after the skipped one run.
    s_.fault("extpacks none");
    s_.vm.enable_remotedesktop = true;
    s_.vm.enable_shared_directory = true;
    s_.vm.rd_host_port = 1234;
    mkdir("shared", 0755);
    ASSERT_EQ(create(), 0) << log_;
    EXPECT_NE(log_.find("Enabling remote desktop for VM."), std::string::npos);
    EXPECT_NE(log_.find("Required extension pack not installed, remote desktop not enabled."),
              std::string::npos);
    EXPECT_FALSE(ran_containing("--vrde"));
    // The port is left as it was, because no new one is chosen when the server is not enabled.
    EXPECT_EQ(s_.vm.rd_host_port, 1234);
    EXPECT_NE(replay_lines().back().find("sharedfolder add"), std::string::npos);

    hvtest::SimSlot s;
    s.initialize();
    s.vm.enable_remotedesktop = true;
    // In contrast to the web port, a remote desktop port set beforehand is not reused: creation
    // must replace 1234 with another positive port and pass that one to --vrdeport.
    s.vm.rd_host_port = 1234;
    ASSERT_EQ(s.vm.create_vm(), 0);
    int port = s.vm.rd_host_port;
    EXPECT_NE(port, 1234);
    EXPECT_GT(port, 0);
    EXPECT_EQ(replay_lines().back(),
              std::string(kVm) +
                  "--vrde on --vrdeextpack default --vrdeauthlibrary default "
                  "--vrdeauthtype null --vrdeport " +
                  std::to_string(port) + " --vrdeaddress \"127.0.0.1\" ");
    // The server listens on the loopback only.
    std::string info = hvtest::sim("showvminfo velor_test --machinereadable");
    EXPECT_NE(info.find("vrdeaddress=\"127.0.0.1\""), std::string::npos) << info;
}

// From VirtualBox 7.2.6 on the remote desktop server is part of the base package: the list of
// extension packs may not name it, or there may be no pack at all.
TEST_F(CreateTest, RemoteDesktopWithoutThePackFromVirtualBox726) {
    // Versions have to be compared number by number: 7.2.22 is later than 7.2.6, although "22"
    // sorts before "6" as text. The suffix after the numbers, such as _Debianr175245, must not
    // disturb this. Before 7.2.6 the pack decides, as the two 7.1.14 rows show.
    const struct {
        const char* version;
        const char* packs;
        bool enabled;
    } cases[] = {
        {"7.2.6r172322", "none", true},   {"7.2.22_Debianr175245", "none", true},
        {"8.0.0r180000", "none", true},   {"7.2.4r170995", "none", false},
        {"7.1.14r167938", "none", false}, {"7.1.14r167938", "current", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " packs " + c.packs);
        hvtest::SimSlot s;
        // Both settings are made before initialize(), so the whole life of the VM object sees the
        // same version and packs.
        s.fault(std::string("version ") + c.version);
        s.fault(std::string("extpacks ") + c.packs);
        s.initialize();
        s.vm.enable_remotedesktop = true;
        testing::internal::CaptureStderr();
        ASSERT_EQ(s.vm.create_vm(), 0);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ran_containing("--vrde on --vrdeextpack default"), c.enabled) << log;
        // Two truth values are compared: the refusal must be absent from the log when the server
        // is enabled and present when it is not.
        EXPECT_EQ(log.find("remote desktop not enabled") == std::string::npos, c.enabled) << log;
        EXPECT_EQ(s.vm.rd_host_port > 0, c.enabled);
    }
}

// A memory size beyond the int range is held to it, as every other number is.
TEST_F(CreateTest, MemoryOutsideTheIntRangeIsHeldToIt) {
    // Converting a double that does not fit into an int is undefined in C++, so the value must be
    // limited before the cast. 2147483647.5 gives 2147483647. NaN compares false with every limit
    // and needs its own treatment, which yields 0.
    const struct {
        double mb;
        const char* value;
    } cases[] = {
        {1e12, "2147483647"},
        {-1e12, "-2147483648"},
        {2147483647.5, "2147483647"},
        {std::numeric_limits<double>::infinity(), "2147483647"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        hvtest::SimSlot s;
        s.initialize();
        s.reset_records();
        s.vm.memory_size_mb = c.mb;
        // The result is ignored because just the --memory argument matters here. The space after
        // the value in the search keeps a longer number from matching.
        s.vm.create_vm();
        EXPECT_TRUE(ran_containing(std::string("--memory ") + c.value + " "));
    }
}

TEST_F(CreateTest, AccelerationDecision) {
    // Inputs of the decision to switch off hardware acceleration, followed by the expected
    // outcome. The client counts as legacy up to 7.2.16: there one CPU switches acceleration off
    // and an earlier failure is ignored. From 7.2.17 on it is the other way round. A guest that
    // needs 64 bits cannot fall back and fails with -178.
    struct Case {
        const char* name;
        const char* features;
        int major, minor, release;
        const char* cpus;
        bool extensions_disabled;
        const char* os;
        int result;
        bool hwvirtex_off;
        // Null means that no particular message is expected; the log is then not searched.
        const char* log_line;
    } cases[] = {
        {"no vmx or svm, 32-bit", "fpu sse2", 7, 2, 17, "2", false, "Linux26", 0, true,
         "Hardware acceleration CPU extensions not detected."},
        {"no vmx or svm, 64-bit", "fpu sse2", 7, 2, 17, "2", false, "Linux26_64", -178, false,
         "ERROR: Invalid configuration.  VM type requires acceleration but the current "
         "configuration cannot "
         "support it."},
        {"svm is enough", "fpu svm", 7, 2, 17, "2", false, "Linux26_64", 0, false, nullptr},
        {"running under a hypervisor", "vmx hypervisor", 7, 2, 17, "2", false, "Linux26", 0, true,
         "Running under Hypervisor. Disabling VirtualBox hardware acceleration support."},
        {"legacy client with one cpu", "vmx", 7, 2, 16, "1", false, "Linux26", 0, true,
         "NOTE: Upgrading to VELOR 7.2.16 or better may re-enable hardware acceleration."},
        {"legacy client with two cpus", "vmx", 7, 2, 16, "2", false, "Linux26", 0, false, nullptr},
        {"newer client ignores one cpu", "vmx", 7, 2, 17, "1", false, "Linux26", 0, false, nullptr},
        {"newer client after an acceleration failure", "vmx", 7, 3, 0, "2", true, "Linux26", 0,
         true, "Hardware acceleration failed with previous execution."},
        {"legacy client ignores an earlier failure", "vmx", 6, 9, 99, "2", true, "Linux26", 0,
         false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        // velor_aid is shared by the whole process, so each case sets all of these fields anew,
        // after initialize(). A new field used by the decision must be set for every row, or it
        // would carry over from the row before.
        strcpy(velor_aid.host_info.p_features, c.features);
        velor_aid.major_version = c.major;
        velor_aid.minor_version = c.minor;
        velor_aid.release = c.release;
        velor_aid.vm_extensions_disabled = c.extensions_disabled;
        s.vm.vm_cpu_count = c.cpus;
        s.vm.os_name = c.os;
        s.reset_records();
        testing::internal::CaptureStderr();
        int rc = s.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result) << log;
        std::vector<std::string> lines = replay_lines();
        // find_line gives an index or -1, so the comparison checks both directions: the command
        // must be there when expected and absent otherwise.
        EXPECT_EQ(hvtest::find_line(lines, std::string(kVm) + "--hwvirtex off ") >= 0,
                  c.hwvirtex_off);
        if (c.log_line) {
            EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        }
        if (c.result) {
            // Creation stops before any storage is configured.
            for (const std::string& l : lines) EXPECT_EQ(l.find("storage"), std::string::npos) << l;
            // --draganddrop is the last of the base modifyvm steps. Seeing it last shows that the
            // acceleration check comes after them and before the storage controller.
            EXPECT_NE(lines.back().find("--draganddrop disabled"), std::string::npos);
        } else {
            EXPECT_NE(lines.back().find("bandwidthctl"), std::string::npos);
        }
    }
}

// The parent directory does not exist, so the image cannot be written. The floppy object reports
// -3 in the log, while create_vm() returns -105 to its caller.
TEST_F(CreateTest, FloppyImageThatCannotBeCreatedFailsWithFwrite) {
    s_.vm.enable_floppyio = true;
    s_.vm.floppy_image_filename = "no/such/dir/vm_floppy.img";
    EXPECT_EQ(create(), -105);
    EXPECT_NE(log_.find("Creating virtual floppy image failed."), std::string::npos);
    EXPECT_NE(log_.find("Error Code '-3' Error Message '"), std::string::npos) << log_;
    ASSERT_NE(s_.vm.floppy, nullptr);  // freed by the VM object
    // The text runs on to --port so that it matches the attachment and not the storagectl command,
    // where --add follows the controller name.
    EXPECT_FALSE(ran_containing("Floppy Controller\" --port"));
}

// What creation chose is handed over before the creation mark exists, and a
// failure to keep it leaves the VM unmarked, as a mark that cannot be written does.
bool mark_seen_by_callback = false;
// The result saw_ports returns. The callback receives nothing but the VM, so the test talks to it
// through this variable and mark_seen_by_callback.
int callback_result = 0;
// Notes whether the creation mark exists at the moment of the call, then returns the result the
// test has chosen.
int saw_ports(VBOX_BASE&) {
    mark_seen_by_callback = access(VM_CREATED_FILENAME, F_OK) == 0;
    return callback_result;
}

TEST_F(CreateTest, CreationIsHandedOverBeforeTheMark) {
    for (int result : {0, -1}) {
        SCOPED_TRACE(result);
        // Removes the mark the previous pass may have left; otherwise the callback could see an
        // old one.
        unlink(VM_CREATED_FILENAME);
        callback_result = result;
        // Starts as true, so the check below also fails when the callback is not called at all.
        mark_seen_by_callback = true;
        s_.vm.on_vm_created = saw_ports;
        int rc = create();
        // The same VM object is created again in the next pass, so its registration has to go
        // first. The mark is expected to survive this call, since it is looked for afterwards.
        s_.vm.deregister_vm(false);
        EXPECT_FALSE(mark_seen_by_callback);
        EXPECT_EQ(rc, result ? -105 : 0) << log_;
        EXPECT_EQ(access(VM_CREATED_FILENAME, F_OK) == 0, result == 0);
    }
}

TEST_F(CreateTest, FailingMandatoryStepStopsCreation) {
    s_.fault("command modifyvm match=--cpus fail=0x80004005");
    // The unsigned code does not fit into an int: 0x80004005 is 2147500037, and less 2^32 that is
    // -2147467259, the number the log line shows.
    EXPECT_EQ(create(), static_cast<int>(0x80004005u));
    std::vector<std::string> lines = replay_lines();
    // Retried as every configuration step is, then nothing more.
    EXPECT_EQ(std::string(kVm) + "--cpus 2 ", lines.back());
    EXPECT_EQ(hvtest::find_line(lines, std::string(kVm) + "--acpi on --ioapic on "), -1);
    EXPECT_NE(log_.find("Error in modifycpu for VM: -2147467259"), std::string::npos) << log_;
}

// The USB and description steps may fail without ending creation or logging an error. The count
// equals the eighteen commands of the default job, so the failures neither drop later steps nor
// add lines.
TEST_F(CreateTest, BestEffortStepsDoNotStopCreation) {
    s_.fault("command modifyvm match=--usb fail=0x80004005");
    s_.fault("command modifyvm match=--description fail=0x80004005");
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(log_.find("Error in"), std::string::npos) << log_;
    EXPECT_EQ(replay_lines().size(), 18u);
}

// Values with characters the shell would act on reach VBoxManage unchanged,
// and nothing else runs.
TEST_F(CreateTest, HostileValuesStayOneArgumentEach) {
    // Quotes, a backslash, a variable, both forms of command substitution and a newline all keep a
    // meaning inside double quotes in a shell or could end them. A substitution that ran would
    // leave a file behind. The text has no slash, so it can serve as a single directory name.
    const std::string hostile = "we \"ird\" \\ $HOME `touch pwned` $(touch pwned2)\nline";
    hvtest::SimSlot s;
    std::string dir = s.dir() + "/slot " + hostile;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The slot is the working directory, so the change comes before initialize(). The expected
    // --basefolder is this path.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // write_image takes a name relative to the slot; the substr drops the slot path and the slash
    // after it.
    s.write_image(dir.substr(s.dir().size() + 1) + "/vm_image.vdi",
                  "#kelvane-guest-script\nidle\n");
    ASSERT_EQ(mkdir((dir + "/shared").c_str(), 0755), 0);
    s.initialize();
    s.vm.vm_master_name = "velor " + hostile;
    s.vm.vm_master_description = "desc " + hostile;
    s.vm.enable_shared_directory = true;
    s.reset_records();
    // The simulator's own log goes too, so that calls[0] is the createvm of this run.
    unlink((s.slot.vbox_home() + "/sim-calls.log").c_str());
    testing::internal::CaptureStderr();
    int rc = s.vm.create_vm();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << log;

    // Nineteen steps ran, and the simulator saw each as it was traced.
    std::vector<Call> calls = s.calls();
    EXPECT_EQ(calls, hvtest::replay_calls());
    // The eighteen steps of the default job and the shared folder.
    ASSERT_EQ(calls.size(), 19u);
    const std::string name = "velor " + hostile;
    EXPECT_EQ(calls[0], (Call{"-q", "createvm", "--name", name, "--basefolder", dir, "--ostype",
                              "Linux26", "--register"}));
    EXPECT_EQ(calls[1], (Call{"-q", "modifyvm", name, "--description", "desc " + hostile}));
    EXPECT_EQ(calls.back(), (Call{"-q", "sharedfolder", "add", name, "--name", "shared",
                                  "--hostpath", dir + "/shared"}));
    for (const Call& c : calls) {
        ASSERT_GE(c.size(), 3u);
        // The VM name is the third argument except for sharedfolder, where "add" comes first.
        // createvm passes it after --name and was compared in full above.
        if (c[1] != "createvm") {
            EXPECT_EQ(c[c[1] == "sharedfolder" ? 3 : 2], name);
        }
    }
    // The relative names cover the slot itself, where a substitution would most likely have run,
    // and the last check covers the directory above it.
    EXPECT_NE(access("pwned", F_OK), 0);
    EXPECT_NE(access("pwned2", F_OK), 0);
    EXPECT_NE(access((s.dir() + "/pwned").c_str(), F_OK), 0);
}

}  // namespace
