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
    // One hung call, built with named setters: a configuration query, run once more after the
    // first is killed, unless the row says otherwise.
    struct Case {
        const char* what;
        const char* command = "showvminfo \"x\" --machinereadable ";
        vboxmanage::VBM_POLICY policy = vboxmanage::VBM_CONFIGURE;
        int quit_request = 0, no_heartbeat = 0;
        int runs = 2;
        const char* logged = "did not finish within 180 seconds and was killed. (item)";

        explicit Case(const char* w) : what(w) {}
        Case& runs_command(const char* text, vboxmanage::VBM_POLICY p) {
            command = text;
            policy = p;
            return *this;
        }
        Case& with_quit_request() {
            quit_request = 1;
            return *this;
        }
        Case& with_heartbeat_lost() {
            no_heartbeat = 1;
            return *this;
        }
        Case& run_once() {
            runs = 1;
            return *this;
        }
        Case& logs(const char* text) {
            logged = text;
            return *this;
        }
    };
    const char* const kControlLimit = "did not finish within 1800 seconds and was killed. (item)";
    const Case cases[] = {
        Case("query"),
        // Silent otherwise, but a blocked state query must leave a trace in the log.
        Case("state query")
            .runs_command("showvminfo \"x\" --machinereadable ", vboxmanage::VBM_STATE_QUERY),
        // The service may still be starting or saving the VM: never a second one on top.
        Case("start")
            .runs_command("startvm \"x\" --type headless", vboxmanage::VBM_CONTROL)
            .run_once()
            .logs(kControlLimit),
        Case("snapshot")
            .runs_command("snapshot \"x\" take velor_10", vboxmanage::VBM_CONTROL)
            .run_once()
            .logs(kControlLimit),
        // The client is waiting for the job to answer its quit.
        Case("quit").with_quit_request().run_once(),
        Case("heartbeat lost").with_heartbeat_lost().run_once(),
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
