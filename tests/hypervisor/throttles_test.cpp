// CPU and network throttles, network access and byte counters against the
// VirtualBox simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/clock.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

// Retried failures sleep; 50 times faster here.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using Args = std::vector<std::string>;

class ThrottlesTest : public ::testing::Test {
  protected:
    // Builds one registered VM with a disk and a bandwidth group before each test. The order
    // matters: the VM must exist before the controller, and the controller before the disk is
    // attached to it.
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        slot_.use_simulator();
        vm_.vm_name = vm_.vm_master_name = "velor_thr";
        // These tests do not call initialize(), so the version is written by hand.
        // set_network_usage() chooses its command by this text.
        vm_.virtualbox_version = "VirtualBox VboxManage Interface (Version: 7.1.4r165100)";
        hvtest::write_text("disk.vdi", "#kelvane-guest-script\nsend 1000\nrecv 2500\nidle\n");
        setup("createvm --name \"velor_thr\" --basefolder \"" + slot_.slot() +
              "\" --ostype \"Linux26\" --register");
        setup("storagectl \"velor_thr\" --name \"Hard Disk Controller\" --add \"sata\" ");
        setup(
            "storageattach \"velor_thr\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type hdd --medium \"" +
            slot_.slot() + "/disk.vdi\" ");
        // The group has to exist already, because on newer versions the throttle changes its limit
        // with "bandwidthctl set" and does not add it.
        setup("bandwidthctl \"velor_thr\" add \"velor_thr_net\" --type network --limit 1024G ");
    }

    void setup(std::string command) {
        std::string out;
        // A failed ASSERT returns from this helper only, not from the test that called it. The
        // command and its output are printed to show which step broke.
        ASSERT_EQ(0, vm_.vbm_popen(command, out, "setup", true, false, false)) << command << out;
    }

    void start() {
        setup("startvm \"velor_thr\" --type headless");
        // The flag is set by hand since the VM was started with a plain command. It makes
        // set_network_access() use controlvm; without it the call would try modifyvm, which a
        // running VM refuses.
        vm_.online = true;
    }

    // The machine-readable value of key, e.g. "cableconnected1".
    std::string vm_info(const std::string& key) {
        std::string command = "showvminfo \"velor_thr\" --machinereadable ";
        std::string out;
        vm_.vbm_popen(command, out, "info", false, false, false);
        // The line feed and the equals sign tie the match to a whole key at the start of a line,
        // so a longer key with the same ending or beginning is not taken. A key on the very first
        // line would not be found.
        size_t p = out.find("\n" + key + "=");
        if (p == std::string::npos) return "";
        // The 2 stands for the line feed and the equals sign: for "cpuexecutioncap", 15
        // characters, p moves on by 17. Quotes around a value are kept, hence the "\"off\"" in the
        // tests below.
        p += key.size() + 2;
        return out.substr(p, out.find('\n', p) - p);
    }

    // The last command line as run, from vbox_replay.txt.
    std::string last_line() {
        std::string replay = hvtest::read_text("vbox_replay.txt");
        if (replay.size() < 2) return "";
        // The search starts before the final line feed, which would otherwise be found itself. For
        // "A\nB\n" (size 4) it starts at index 2 and finds index 1, so the result begins at 2 and
        // is 4 - 1 - 2 = 1 character long: "B".
        size_t start = replay.rfind('\n', replay.size() - 2);
        return replay.substr(start == std::string::npos ? 0 : start + 1,
                             replay.size() - 1 - (start == std::string::npos ? 0 : start + 1));
    }

    // vm_info() runs a tool command of its own, so a test has to look at last_call() before it
    // asks for a VM value.
    Args last_call() {
        auto calls = hvtest::simulator_calls(slot_.vbox_home());
        return calls.empty() ? Args() : calls.back();
    }

    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

TEST_F(ThrottlesTest, CpuCapOnARunningVm) {
    start();
    // Only one stderr capture can be open at a time, so each one is closed with
    // GetCapturedStderr() before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.set_cpu_usage(50));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ((Args{"-q", "controlvm", "velor_thr", "cpuexecutioncap", "50"}), last_call());
    EXPECT_EQ("VBoxManage -q controlvm \"velor_thr\" cpuexecutioncap 50 ", last_line());
    EXPECT_NE(std::string::npos, err.find("): Setting CPU throttle for VM. (50%)\n"));
    // Reading the value back shows that the simulator applied the cap, not merely that the command
    // line had the right form.
    EXPECT_EQ("50", vm_info("cpuexecutioncap"));
}

// The same request takes two forms. Version 4.2.0 sets the speed of the network card with
// modifyvm, while 7.1.4 changes the bandwidth group. A limit of 0 kilobytes means unlimited: it is
// passed as 0 to the older form and as 1024G to the newer one, and both log it as 1024GB.
TEST_F(ThrottlesTest, NetworkLimitByVersion) {
    struct Case {
        const char* version;
        int kilobytes;
        Args call;
        const char* line;
        const char* log;
    } cases[] = {
        {"4.2.0r12345",
         0,
         {"-q", "modifyvm", "velor_thr", "--nicspeed1", "0"},
         "VBoxManage -q modifyvm \"velor_thr\" --nicspeed1 0 ",
         "(1024GB)"},
        {"4.2.0r12345",
         512,
         {"-q", "modifyvm", "velor_thr", "--nicspeed1", "512"},
         "VBoxManage -q modifyvm \"velor_thr\" --nicspeed1 512 ",
         "(512KB)"},
        {"7.1.4r165100",
         512,
         {"-q", "bandwidthctl", "velor_thr", "set", "velor_thr_net", "--limit", "512K"},
         "VBoxManage -q bandwidthctl \"velor_thr\" set \"velor_thr_net\" --limit 512K ",
         "(512KB)"},
        {"7.1.4r165100",
         0,
         {"-q", "bandwidthctl", "velor_thr", "set", "velor_thr_net", "--limit", "1024G"},
         "VBoxManage -q bandwidthctl \"velor_thr\" set \"velor_thr_net\" --limit 1024G ",
         "(1024GB)"},
    };
    for (const Case& c : cases) {
        // Only the text in the object changes between cases; the simulator stays the same and
        // accepts both forms. The version number is embedded in a full banner, as in SetUp().
        vm_.virtualbox_version =
            std::string("VirtualBox VboxManage Interface (Version: ") + c.version + ")";
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, vm_.set_network_usage(c.kilobytes)) << c.version << " " << c.kilobytes;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.call, last_call());
        EXPECT_EQ(c.line, last_line());
        EXPECT_NE(std::string::npos,
                  err.find(std::string("Setting network throttle for VM. ") + c.log + "\n"))
            << err;
    }
}

TEST_F(ThrottlesTest, NetworkAccessOfflineUsesTheSettings) {
    // start() was not called, so online is still false and the change goes to the stored settings
    // through modifyvm.
    EXPECT_EQ(0, vm_.set_network_access(false));
    EXPECT_TRUE(vm_.network_suspended);
    EXPECT_EQ((Args{"-q", "modifyvm", "velor_thr", "--cableconnected1", "off"}), last_call());
    EXPECT_EQ("VBoxManage -q modifyvm \"velor_thr\" --cableconnected1 off ", last_line());
    EXPECT_EQ("\"off\"", vm_info("cableconnected1"));

    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.set_network_access(true));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm_.network_suspended);
    EXPECT_EQ((Args{"-q", "modifyvm", "velor_thr", "--cableconnected1", "on"}), last_call());
    EXPECT_NE(std::string::npos, err.find("): Enabling network access for VM.\n"));
}

TEST_F(ThrottlesTest, NetworkAccessOnARunningVmChangesTheLinkState) {
    start();
    // The settings are locked by the VM process; this is why the link is used.
    std::string command = "VBoxManage -q modifyvm \"velor_thr\" --cableconnected1 off ";
    std::string out;
    // The code has its top bit set, so it is negative as an int and the cast is needed for the
    // comparison. Running the command raw first proves that modifyvm would fail here.
    EXPECT_EQ(static_cast<int>(0x80BB0007u), vboxmanage::VBOX_VM::vbm_popen_raw(command, out));

    testing::internal::CaptureStderr();
    int rc = vm_.set_network_access(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(vm_.network_suspended);
    EXPECT_EQ((Args{"-q", "controlvm", "velor_thr", "setlinkstate1", "off"}), last_call());
    EXPECT_EQ("VBoxManage -q controlvm \"velor_thr\" setlinkstate1 off ", last_line());
    EXPECT_NE(std::string::npos, err.find("): Disabling network access for VM.\n"));
    // No error in the log shows that the link command was used directly, not as a second try after
    // a refused modifyvm.
    EXPECT_EQ(std::string::npos, err.find("Error in"));
    EXPECT_EQ("\"off\"", vm_info("cableconnected1"));

    EXPECT_EQ(0, vm_.set_network_access(true));
    EXPECT_FALSE(vm_.network_suspended);
    EXPECT_EQ((Args{"-q", "controlvm", "velor_thr", "setlinkstate1", "on"}), last_call());
    EXPECT_EQ("\"on\"", vm_info("cableconnected1"));
}

TEST_F(ThrottlesTest, NetworkSuspensionIsRecordedEvenWhenTheCommandFails) {
    // SetUp() registered only "velor_thr", so the simulator finds no machine of this name and the
    // command fails.
    vm_.vm_name = "no_such_vm";
    testing::internal::CaptureStderr();
    int rc = vm_.set_network_access(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(0x80bb0001u), rc);
    // The flag follows the request, not the outcome: it is set although the return code is an
    // error.
    EXPECT_TRUE(vm_.network_suspended);
    // The log prints the code as a signed decimal: 0x80bb0001 is 2159738881, and less 4294967296
    // that gives -2135228415.
    EXPECT_NE(std::string::npos, err.find("Error in disable network for VM: -2135228415"));
}

TEST_F(ThrottlesTest, ByteCountersOfARunningVm) {
    start();
    // -1 cannot be a byte count, so a call that returns 0 without storing a value would be
    // noticed.
    double sent = -1, received = -1;
    // The guest sends and receives as soon as it runs.
    double deadline = dtime() + 250;  // 5 real seconds
    // dtime() runs 50 times faster than real time but usleep() does not, so each 20 ms pause uses
    // up about one of the 250 clock seconds.
    while (dtime() < deadline) {
        ASSERT_EQ(0, vm_.get_vm_network_bytes_sent(sent));
        ASSERT_EQ(0, vm_.get_vm_network_bytes_received(received));
        if (sent == 1000 && received == 2500) break;
        usleep(20000);
    }
    EXPECT_EQ(1000, sent);
    EXPECT_EQ(2500, received);
    auto calls = hvtest::simulator_calls(slot_.vbox_home(), "debugvm");
    // Stops the test before calls.size() - 2 can wrap around. Each round asks for sent and then
    // received, so the last two calls are in that order however many rounds were needed.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(
        (Args{"-q", "debugvm", "velor_thr", "statistics", "--pattern", "/Devices/*/TransmitBytes"}),
        calls[calls.size() - 2]);
    EXPECT_EQ(
        (Args{"-q", "debugvm", "velor_thr", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}),
        calls.back());
    EXPECT_EQ(
        "VBoxManage -q debugvm \"velor_thr\" statistics --pattern \"/Devices/*/ReceiveBytes\" ",
        last_line());
}

// Several devices and odd outputs, from the scripted stand-in.
TEST(ByteCounterOutputTest, SumsEveryCounter) {
    hvtest::TempSlot slot;
    slot.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
    // The fake tool's directory is the root, which is where the loop below writes its responses
    // and count files.
    slot.set_env("HV_FAKE_DIR", slot.root());
    vboxmanage::VBOX_VM vm;
    vm.vm_name = "velor_x";
    struct Case {
        const char* output;
        int rc;
        double bytes;
    } cases[] = {
        {"<Statistics>\n<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/TransmitBytes\"/>\n"
         "<Counter c=\"2500\" unit=\"bytes\" "
         "name=\"/Devices/E1k1/TransmitBytes\"/>\n</Statistics>\n",
         0, 3500},
        {"<Statistics>\n</Statistics>\n", 0, 0},
        {"<Counter c=\"12345678901234\" unit=\"bytes\"/>\n", 0, 12345678901234.0},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
         static_cast<int>(0x80bb0001u), 42},
    };
    // The counters of several devices are added up: 1000 + 2500 = 3500. A reply without counters
    // gives 0, and the 14-digit value shows that counts beyond 32 bits survive; a double holds it
    // exactly.
    for (const Case& c : cases) {
        hvtest::write_text(slot.root() + "/responses", std::string("@@ exit=0\n") + c.output);
        hvtest::write_text(slot.root() + "/count", "0");
        // 42 tells "stored 0" from "stored nothing": the empty statistics must overwrite it, and
        // the failing case must leave it alone. That case has exit=0 in its response, so the error
        // code is taken from the output text.
        double bytes = 42;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, vm.get_vm_network_bytes_sent(bytes)) << c.output;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.bytes, bytes) << c.output;
    }
}

}  // namespace
