// How often the command runner runs a tool again that never answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"

namespace {

// Fast enough that a 1800 s limit passes in three real seconds.
const bool kClockScaled = (hvtest::scale_clock_for_process(600), true);

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

TEST(RunnerTimeout, HungToolIsRunAgainAtMostOnce) {
    ASSERT_TRUE(kClockScaled);
    struct Case {
        const char* what;
        const char* command;
        vboxmanage::VBM_POLICY policy;
        int quit_request, no_heartbeat;
        int runs;
        const char* logged;
    } cases[] = {
        {"query", "showvminfo \"x\" --machinereadable ", vboxmanage::VBM_CONFIGURE, 0, 0, 2,
         "did not finish within 180 seconds and was killed. (item)"},
        // Silent otherwise, but a blocked state query must leave a trace in the log.
        {"state query", "showvminfo \"x\" --machinereadable ", vboxmanage::VBM_STATE_QUERY, 0, 0, 2,
         "did not finish within 180 seconds and was killed. (item)"},
        // The service may still be starting or saving the VM: never a second one on top.
        {"start", "startvm \"x\" --type headless", vboxmanage::VBM_CONTROL, 0, 0, 1,
         "did not finish within 1800 seconds and was killed. (item)"},
        {"snapshot", "snapshot \"x\" take velor_10", vboxmanage::VBM_CONTROL, 0, 0, 1,
         "did not finish within 1800 seconds and was killed. (item)"},
        // The client is waiting for the job to answer its quit.
        {"quit", "showvminfo \"x\" --machinereadable ", vboxmanage::VBM_CONFIGURE, 1, 0, 1,
         "did not finish within 180 seconds and was killed. (item)"},
        {"heartbeat lost", "showvminfo \"x\" --machinereadable ", vboxmanage::VBM_CONFIGURE, 0, 1,
         1, "did not finish within 180 seconds and was killed. (item)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hvtest::TempSlot slot;
        slot.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
        slot.set_env("HV_FAKE_DIR", slot.root());
        hvtest::write_text(slot.root() + "/responses", "@@ exit=0 hang\n");
        velor_status.quit_request = c.quit_request;
        velor_status.no_heartbeat = c.no_heartbeat;
        vboxmanage::VBOX_VM vm;
        std::string command = c.command, output;
        testing::internal::CaptureStderr();
        int rc = vm.vbm_popen(command, output, "item", c.policy);
        std::string err = testing::internal::GetCapturedStderr();
        velor_status.quit_request = 0;
        velor_status.no_heartbeat = 0;
        EXPECT_EQ(rc, vboxmanage::VBOX_CODE_TOOL_TIMED_OUT);
        EXPECT_EQ(atoi(hvtest::read_text(slot.root() + "/count").c_str()), c.runs);
        EXPECT_EQ(count_of(err, c.logged), static_cast<size_t>(c.runs)) << err;
    }
}

}  // namespace
