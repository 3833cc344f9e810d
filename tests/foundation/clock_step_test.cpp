// Waits are measured on a monotonic clock: a wall clock stepped back during a
// sleep neither stretches it (the job would sit for the size of the step) nor
// hides the step from the wall-clock time stamps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

const std::string kProgram =
    std::string(KELVANE_BUILD_DIR) + "/test-programs/foundation_clock_step";

struct Result {
    bool ran = false;
    double took = 0, before = 0, after = 0;
};

Result run(const std::string& env, const char* seconds, const char* step_after) {
    // The time-out makes an hour-long sleep fail the test instead of holding it.
    std::string cmd = "env " + env + " timeout 30 '" + kProgram + "' " + seconds + " " + step_after;
    Result r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        r.ran = fscanf(p, "%lf %lf %lf", &r.took, &r.before, &r.after) == 3;
        pclose(p);
    }
    return r;
}

TEST(ClockStep, SleepIgnoresAWallClockSteppedBack) {
    struct Case {
        const char* env;
        const char* seconds;
        double real;  // seconds the sleep should take
    } cases[] = {
        {"KELVANE_TIME_SCALE=1", "1.5", 1.5},
        // Scaled: 20 job seconds are 2 real ones, step or no step.
        {"KELVANE_TIME_SCALE=10", "20", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        Result r = run(c.env, c.seconds, "0.3");
        ASSERT_TRUE(r.ran) << "the sleep did not end";
        EXPECT_GE(r.took, c.real - 0.05);
        EXPECT_LT(r.took, c.real + 10);
        // The wall clock itself did step back.
        EXPECT_LT(r.after, r.before);
    }
}

}  // namespace
