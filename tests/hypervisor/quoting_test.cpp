// Values with the characters the shell acts on between double quotes reach
// the VirtualBox simulator as one unchanged argument each, through the
// operations that insert them, and nothing else runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hypervisor/support/hv_sim.h"

namespace {

// Retried failures sleep; 50 times faster here.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using hvtest::Call;

// Double quotes, backslashes, dollars, backquotes, blanks and a line feed.
const std::string kHostile = "we \"ird\" \\ $HOME `touch pwned` $(touch pwned2)\nline";

// The argument after option in call, or "<missing>".
std::string after(const Call& call, const std::string& option) {
    for (size_t i = 0; i + 1 < call.size(); i++) {
        if (call[i] == option) return call[i + 1];
    }
    return "<missing>";
}

void expect_nothing_else_ran(const std::vector<std::string>& dirs) {
    for (const std::string& d : dirs) {
        for (const char* f : {"/pwned", "/pwned2"})
            EXPECT_NE(0, access((d + f).c_str(), F_OK)) << d + f;
    }
}

class QuotingTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(kClockScaled); }

    // Moves the slot into a subfolder whose name is hostile, with the disk image in it.
    void hostile_slot() {
        dir_ = s_.dir() + "/slot " + kHostile;
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0755));
        ASSERT_EQ(0, chdir(dir_.c_str()));
        hvtest::write_text(dir_ + "/vm_image.vdi",
                           "#kelvane-guest-script\nsend 1000\nrecv 2500\nidle\n");
    }

    int run(std::string command) {
        std::string out;
        return s_.vm.vbm_popen(command, out, "test", false, false, false);
    }

    hvtest::SimSlot s_;
    std::string dir_;
};

TEST_F(QuotingTest, OsTypeIsOneArgument) {
    s_.initialize();
    s_.reset_records();
    s_.vm.os_name = "Linux26 " + kHostile;
    testing::internal::CaptureStderr();
    int rc = s_.vm.create_vm();
    testing::internal::GetCapturedStderr();
    // Not a type the tool knows: the machine is never made, so creation fails.
    EXPECT_NE(0, rc);
    std::vector<Call> calls = hvtest::simulator_calls(s_.slot.vbox_home(), "createvm");
    ASSERT_FALSE(calls.empty());
    for (const Call& c : calls) {
        EXPECT_EQ((Call{"-q", "createvm", "--name", "velor_test", "--basefolder", s_.dir(),
                        "--ostype", s_.vm.os_name, "--register"}),
                  c);
    }
    expect_nothing_else_ran({s_.dir()});
}

TEST_F(QuotingTest, SlotNameDescriptionAndBridgedInterfaceAreOneArgumentEach) {
    // The host's interface names come from the tool's listing; a wrapper puts
    // a hostile one there (a listing is line by line, so it has no line feed).
    const std::string iface = "en \"p\" \\ $HOME `touch pwned` $(touch pwned2) 0";
    std::string wrapper = s_.slot.root() + "/wrapper.sh";
    hvtest::write_text(wrapper,
                       "#!/bin/sh\n"
                       "if [ \"$2\" = list ] && [ \"$3\" = bridgedifs ]; then\n"
                       "  printf 'Name:            %s\\nGUID:            1\\n\\n' \"$HV_IFACE\"\n"
                       "  exit 0\n"
                       "fi\n"
                       "exec '" +
                           hvtest::simulator_bin_dir() + "/VBoxManage' \"$@\"\n");
    ASSERT_EQ(0, chmod(wrapper.c_str(), 0755));
    s_.slot.set_env("HV_IFACE", iface);
    s_.slot.use_tool(wrapper);

    hostile_slot();
    s_.initialize();
    s_.reset_records();
    s_.vm.vm_master_name = "velor " + kHostile;
    s_.vm.vm_master_description = "desc " + kHostile;
    s_.vm.enable_network = true;
    s_.vm.network_bridged_mode = true;
    testing::internal::CaptureStderr();
    int rc = s_.vm.create_vm();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, rc) << log;

    const std::string name = s_.vm.vm_master_name;
    std::vector<Call> calls = s_.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ((Call{"-q", "createvm", "--name", name, "--basefolder", dir_, "--ostype", "Linux26",
                    "--register"}),
              calls[0]);
    bool bridged = false, described = false;
    for (const Call& c : calls) {
        if (c[1] == "modifyvm") {
            EXPECT_EQ(name, c[2]);
            if (after(c, "--bridgeadapter1") == iface) bridged = true;
            if (after(c, "--description") == "desc " + kHostile) described = true;
        }
    }
    EXPECT_TRUE(bridged);
    EXPECT_TRUE(described);
    EXPECT_NE(std::string::npos, log.find("Setting Bridged Interface. (" + iface + ")"));
    expect_nothing_else_ran({dir_, s_.dir()});
}

TEST_F(QuotingTest, VmNameInThrottlesAndCounters) {
    hostile_slot();
    const std::string name = "velor " + kHostile;
    const std::string q = vboxmanage::quoted(name);
    s_.vm.vm_name = s_.vm.vm_master_name = name;
    ASSERT_EQ(0, run("createvm --name " + q + " --basefolder " + vboxmanage::quoted(dir_) +
                     " --ostype \"Linux26\" --register"));
    ASSERT_EQ(0, run("storagectl " + q + " --name \"Hard Disk Controller\" --add \"sata\" "));
    ASSERT_EQ(0, run("storageattach " + q +
                     " --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                     "--type hdd --medium " +
                     vboxmanage::quoted(dir_ + "/vm_image.vdi") + " "));
    ASSERT_EQ(0, run("bandwidthctl " + q + " add " + vboxmanage::quoted(name + "_net") +
                     " --type network --limit 1024G "));
    s_.reset_records();

    // Each operation succeeding shows that the tool found the machine (and its
    // bandwidth group) under exactly that name.
    testing::internal::CaptureStderr();
    s_.vm.virtualbox_version = "VirtualBox VboxManage Interface (Version: 4.2.0)";
    EXPECT_EQ(0, s_.vm.set_network_usage(256));
    s_.vm.virtualbox_version = "VirtualBox VboxManage Interface (Version: 7.1.4r165100)";
    EXPECT_EQ(0, s_.vm.set_network_usage(512));
    EXPECT_EQ(0, s_.vm.set_network_access(false));
    ASSERT_EQ(0, run("startvm " + q + " --type headless"));
    s_.vm.online = true;
    EXPECT_EQ(0, s_.vm.set_cpu_usage(40));
    EXPECT_EQ(0, s_.vm.set_network_access(true));
    double bytes = -1;
    EXPECT_EQ(0, s_.vm.get_vm_network_bytes_sent(bytes));
    EXPECT_EQ(0, s_.vm.get_vm_network_bytes_received(bytes));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, log.find("Error in")) << log;

    std::vector<Call> expected = {
        {"-q", "modifyvm", name, "--nicspeed1", "256"},
        {"-q", "bandwidthctl", name, "set", name + "_net", "--limit", "512K"},
        {"-q", "modifyvm", name, "--cableconnected1", "off"},
        {"-q", "startvm", name, "--type", "headless"},
        {"-q", "controlvm", name, "cpuexecutioncap", "40"},
        {"-q", "controlvm", name, "setlinkstate1", "on"},
        {"-q", "debugvm", name, "statistics", "--pattern", "/Devices/*/TransmitBytes"},
        {"-q", "debugvm", name, "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
    };
    EXPECT_EQ(expected, s_.calls());
    expect_nothing_else_ran({dir_, s_.dir()});
}

}  // namespace
