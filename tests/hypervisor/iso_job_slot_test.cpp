// An ISO-contextualised job with a cache disk and no disk image in its slot: VirtualBox opens
// the cache when it is shown, so the fresh slot reads as holding a known disk, and the stale
// clean-up must cope with the missing image and leave nothing open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "hypervisor/support/hv_sim.h"

namespace {

const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

TEST(IsoJobSlot, FreshSlotWithoutImageStartsAndCleansUp) {
    ASSERT_TRUE(kClockScaled);
    hvtest::SimSlot s;
    s.initialize();
    s.vm.enable_isocontextualization = true;
    s.vm.enable_cache_disk = true;
    ASSERT_EQ(unlink((s.dir() + "/vm_image.vdi").c_str()), 0);
    s.write_image("vm_isocontext.iso", "iso");
    s.write_image("vm_cache.vdi", "#kelvane-guest-script\nidle\n");

    testing::internal::CaptureStderr();
    int rc = s.vm.run(false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
    EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
    // Shown once by the registration check, closed again before it is attached anew.
    EXPECT_TRUE(hvtest::in_order(
        hvtest::replay_lines(), {"VBoxManage -q closemedium disk \"" + s.dir() + "/vm_cache.vdi\" ",
                                 "VBoxManage -q createvm --name \"velor_test\" --basefolder \"" +
                                     s.dir() + "\" --ostype \"Linux26\" --register"}));

    s.vm.poll(false);
    ASSERT_TRUE(s.vm.online);
    testing::internal::CaptureStderr();
    s.vm.cleanup();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(hvtest::sim("list hdds"), "");
    EXPECT_EQ(hvtest::sim("list dvds").find("vm_isocontext.iso"), std::string::npos);
}

}  // namespace
