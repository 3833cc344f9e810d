// A host without a Guest Additions image: VirtualBox refuses an empty medium name, so
// creation attaches an empty drive in its place and goes on.
#include <gtest/gtest.h>

#include <string>

#include "hypervisor/support/hv_sim.h"

namespace {

struct Layout {
    const char* name;
    bool iso;
    const char* drive;  // where the Guest Additions drive sits
};

class NoGuestAdditions : public ::testing::TestWithParam<Layout> {};

TEST_P(NoGuestAdditions, EmptyDriveInItsPlace) {
    hvtest::SimSlot s;
    s.fault("guest-additions none");
    s.initialize();
    ASSERT_TRUE(s.vm.virtualbox_guest_additions.empty());
    s.vm.enable_isocontextualization = GetParam().iso;
    s.write_image("vm_isocontext.iso", "iso");
    s.reset_records();

    ASSERT_EQ(s.vm.create_vm(), 0);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "poweroff");
    std::string info = hvtest::sim("showvminfo velor_test --machinereadable");
    EXPECT_NE(
        info.find(std::string("\"Hard Disk Controller-") + GetParam().drive + "\"=\"emptydrive\""),
        std::string::npos)
        << info;
    bool attached = false;
    for (const std::string& line : hvtest::replay_lines())
        if (line.find("--type dvddrive --medium \"emptydrive\" ") != std::string::npos)
            attached = true;
    EXPECT_TRUE(attached);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NoGuestAdditions,
                         ::testing::Values(Layout{"disk", false, "1-0"},
                                           Layout{"iso", true, "2-0"}),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
