// Tool runs that fail without printing a result code (killed, refused, a VM that is not running),
// at the call sites that act on them, against the VirtualBox simulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/error_numbers.h"
#include "hypervisor/support/hv_sim.h"

namespace {

// Retries sleep a second each; 100 times faster here.
const bool kClockScaled = (hvtest::scale_clock_for_process(100), true);

using hvtest::replay_lines;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

class FailedRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        s_.initialize();
    }
    void create() {
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        s_.reset_records();
    }
    // Runs f with standard error captured into log_.
    template <class F>
    int logged(F f) {
        testing::internal::CaptureStderr();
        int rc = f();
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }

    hvtest::SimSlot s_;
    std::string log_;
};

TEST_F(FailedRunTest, ControlOfAStoppedVmFailsAndChangesNothing) {
    create();
    struct Case {
        const char* name;
        bool suspended_before;
        int (*op)(vboxmanage::VBOX_VM&);
    } cases[] = {
        {"pause", false, [](vboxmanage::VBOX_VM& vm) { return vm.pause(); }},
        {"resume", true, [](vboxmanage::VBOX_VM& vm) { return vm.resume(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_.vm.suspended = c.suspended_before;
        int rc = logged([&] { return c.op(s_.vm); });
        EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED, rc);
        EXPECT_EQ(c.suspended_before, s_.vm.suspended);
        EXPECT_TRUE(contains(log_, "Error in " + std::string(c.name) + " VM for VM: -1001"))
            << log_;
        EXPECT_TRUE(contains(log_, "Machine 'velor_test' is not currently running.")) << log_;
    }
}

TEST_F(FailedRunTest, NetworkCountersOfAStoppedVmAreNotRead) {
    create();
    double sent = 1234, received = 5678;
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED,
              logged([&] { return s_.vm.get_vm_network_bytes_sent(sent); }));
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED,
              logged([&] { return s_.vm.get_vm_network_bytes_received(received); }));
    EXPECT_EQ(1234, sent);
    EXPECT_EQ(5678, received);
}

// The VM went off after the last poll: stopping it finds it stopped, kills nothing and is done.
TEST_F(FailedRunTest, StoppingAVmThatStoppedMeanwhileSucceeds) {
    create();
    struct Case {
        const char* name;
        int (*op)(vboxmanage::VBOX_VM&);
        const char* request;
    } cases[] = {
        {"stop", [](vboxmanage::VBOX_VM& vm) { return vm.stop(); }, "savestate"},
        {"poweroff", [](vboxmanage::VBOX_VM& vm) { return vm.poweroff(); }, "poweroff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_.reset_records();
        s_.vm.online = true;
        s_.vm.vm_pid = 0;
        int rc = logged([&] { return c.op(s_.vm); });
        EXPECT_EQ(0, rc) << log_;
        EXPECT_FALSE(s_.vm.online);
        EXPECT_TRUE(contains(log_, "VM is not running any more.")) << log_;
        EXPECT_TRUE(contains(log_, "Successfully stopped VM.")) << log_;
        EXPECT_FALSE(contains(log_, "Error in")) << log_;
        EXPECT_FALSE(contains(log_, "terminated")) << log_;
        EXPECT_EQ(replay_lines(),
                  (std::vector<std::string>{"VBoxManage -q controlvm \"velor_test\" " +
                                            std::string(c.request)}));
    }
}

TEST_F(FailedRunTest, MachineWithoutSnapshots) {
    create();
    // Nothing to prune is no failure, and says nothing.
    EXPECT_EQ(0, logged([&] { return s_.vm.cleanup_snapshots(false); }));
    EXPECT_EQ("", log_);
    EXPECT_EQ(0, logged([&] { return s_.vm.cleanup_snapshots(true); }));
    // Nothing to restore is: the VM would start without its checkpoint. One report.
    EXPECT_EQ(ERR_NOT_FOUND, logged([&] { return s_.vm.restore_snapshot(); }));
    EXPECT_EQ(1u, count_of(log_, "Error in restore current snapshot for VM:")) << log_;
    EXPECT_FALSE(contains(log_, "Restore completed.")) << log_;
}

TEST_F(FailedRunTest, UnknownOsTypeFailsAtCreation) {
    s_.vm.os_name = "NoSuchSystem";
    int rc = logged([&] { return s_.vm.create_vm(); });
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED, rc);
    EXPECT_TRUE(contains(log_, "Error in create for VM: -1001")) << log_;
    EXPECT_TRUE(contains(log_, "Unknown or invalid guest OS type given.")) << log_;
    // Nothing after the refused creation was tried.
    EXPECT_FALSE(contains(log_, "Could not find a registered machine")) << log_;
    for (const std::string& line : replay_lines()) EXPECT_FALSE(contains(line, "modifyvm")) << line;
}

TEST_F(FailedRunTest, KilledSnapshotTakeIsNoCheckpoint) {
    create();
    // Only a running VM is snapshotted.
    ASSERT_EQ(logged([&] { return s_.vm.start(); }), 0) << log_;
    s_.vm.poll(false);
    ASSERT_TRUE(s_.vm.online);
    // Retried like every configuration command; it dies every time.
    s_.fault("command snapshot match=take signal=9");
    int rc = logged([&] { return s_.vm.create_snapshot(100); });
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED, rc);
    EXPECT_FALSE(contains(log_, "Checkpoint completed.")) << log_;
    EXPECT_TRUE(contains(log_, "Error in create new snapshot for VM: -1001")) << log_;
}

}  // namespace
