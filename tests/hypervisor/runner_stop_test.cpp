// A quit, an abort or a lost client during a tool run that never answers: the run is cut short
// unless it belongs to the job's own ending, and the client keeps hearing from the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/api.h"

namespace {

// Fast enough that the 1800 s limit of a start passes in three real seconds.
const bool kClockScaled = (hvtest::scale_clock_for_process(600), true);

std::atomic<int> hook_calls{0};
void count_hook_call() {
    hook_calls++;
}

TEST(RunnerStop, RunUnderWayIsCutUnlessPartOfTheEnding) {
    ASSERT_TRUE(kClockScaled);
    struct Case {
        const char* what;
        const char* command;
        std::atomic<int> VELOR_SHARED_STATUS::*flag;
        bool ending;  // a TOOL_RUNS_WHOLE lives during the run
        int result;
    } cases[] = {
        {"quit during a start", "startvm \"x\" --type headless", &VELOR_SHARED_STATUS::quit_request,
         false, VM_STOPPED_BEFORE_START},
        {"abort during a snapshot", "snapshot \"x\" take velor_10",
         &VELOR_SHARED_STATUS::abort_request, false, VM_STOPPED_BEFORE_START},
        {"lost client during a save", "controlvm \"x\" savestate",
         &VELOR_SHARED_STATUS::no_heartbeat, false, VM_STOPPED_BEFORE_START},
        // The power-off of a quit and the clean-up of an abort run to their end.
        {"quit during the ending", "startvm \"x\" --type headless",
         &VELOR_SHARED_STATUS::quit_request, true, vboxmanage::VBOX_CODE_TOOL_TIMED_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hvtest::TempSlot slot;
        slot.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
        slot.set_env("HV_FAKE_DIR", slot.root());
        hvtest::write_text(slot.root() + "/responses", "@@ exit=0 hang\n");
        hook_calls = 0;
        vboxmanage::set_tool_wait_hook(count_hook_call);
        // The client's request arrives once the run is under way.
        std::thread client([&] {
            while (hvtest::read_text(slot.root() + "/hang_child").empty()) usleep(1000);
            usleep(300000);
            (velor_status.*c.flag) = 1;
        });
        vboxmanage::VBOX_VM vm;
        std::string command = c.command, output;
        testing::internal::CaptureStderr();
        int rc;
        if (c.ending) {
            vboxmanage::TOOL_RUNS_WHOLE whole;
            rc = vm.vbm_popen(command, output, "item", vboxmanage::VBM_CONTROL);
        } else {
            rc = vm.vbm_popen(command, output, "item", vboxmanage::VBM_CONTROL);
        }
        std::string err = testing::internal::GetCapturedStderr();
        client.join();
        vboxmanage::set_tool_wait_hook(nullptr);
        (velor_status.*c.flag) = 0;
        EXPECT_EQ(rc, c.result) << err;
        EXPECT_EQ(atoi(hvtest::read_text(slot.root() + "/count").c_str()), 1);
        EXPECT_GT(hook_calls.load(), 0);
        if (!c.ending) {
            EXPECT_NE(err.find("VBoxManage was stopped: the client asked the job to end. (item)"),
                      std::string::npos)
                << err;
            EXPECT_NE(output.find("The command was stopped: the job is ending.\n"),
                      std::string::npos)
                << output;
            EXPECT_EQ(err.find("Error in item"), std::string::npos) << err;
        }
        // What the tool started went with it.
        pid_t child = atoi(hvtest::read_text(slot.root() + "/hang_child").c_str());
        ASSERT_GT(child, 0);
        for (int i = 0; i < 500 && kill(child, 0) == 0; i++) usleep(10000);
        EXPECT_NE(kill(child, 0), 0);
    }
}

}  // namespace
