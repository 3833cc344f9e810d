// CPU and network limits taken from the preferences.
#include "driver/monitor_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/support/driver_fixture.h"

// Network limits are bytes per second divided by 1024 and cut: 4096 gives 4. A limit of 0 means
// none, so the other one counts; with both set the smaller wins, and 512 gives 0. With neither, no
// network call is made. CPU 0 means 100, and 0.5 is raised to 1.
TEST(Throttles, CpuCapAndSmallerNetworkLimit) {
    struct Case {
        double cpu, up, down;
        int expected_cpu;
        std::vector<int> expected_network;
    } cases[] = {
        {0, 0, 0, 100, {}},
        {0.5, 0, 0, 1, {}},
        {50.9, 0, 0, 50, {}},
        {100, 0, 1024, 100, {1}},
        {100, 1024, 512, 100, {0}},
        {100, 4096, 0, 100, {4}},
        {100, 2048, 8192, 100, {2}},
        // Beyond the int range: held at its end rather than overflowing.
        {1e12, 1e15, 0, 2147483647, {2147483647}},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA aid;
        aid.global_prefs.cpu_usage_limit = c.cpu;
        aid.global_prefs.max_bytes_sec_up = c.up;
        aid.global_prefs.max_bytes_sec_down = c.down;
        drvtest::RecordingVM vm;
        apply_throttles(aid, vm);
        SCOPED_TRACE(testing::Message() << c.cpu << " " << c.up << " " << c.down);
        EXPECT_EQ(vm.cpu_usage_calls, std::vector<int>{c.expected_cpu});
        EXPECT_EQ(vm.network_usage_calls, c.expected_network);
    }
}
