// Counts kept in the slot across runs: what a file holds reads back, anything
// else reads as 0, names do not share a count, and a failed write is reported.
#include "driver/slot_counters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/support/driver_fixture.h"

using drvtest::read_text;
using drvtest::write_text;

// Checks the slot's counters through the files behind them. A count's name is also its file's
// path, so write_text can plant contents and read_text can look at what was written. An increment
// returns the new count, while write and reset return 0 on success, and a missing file counts as
// 0.
TEST(SlotCount, CountsUpAndResets) {
    drvtest::TempDir dir;
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 0) << "never written";
    EXPECT_EQ(increment_slot_count(START_FAILURES_COUNT), 1);
    EXPECT_EQ(increment_slot_count(START_FAILURES_COUNT), 2);
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 2);
    EXPECT_EQ(read_text(START_FAILURES_COUNT), "2\n");
    // The temporary file must be gone once a write has succeeded.
    EXPECT_NE(access((std::string(START_FAILURES_COUNT) + ".tmp").c_str(), F_OK), 0);

    EXPECT_EQ(reset_slot_count(START_FAILURES_COUNT), 0);
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 0);
    EXPECT_EQ(reset_slot_count(START_FAILURES_COUNT), 0) << "resetting nothing is no error";
    EXPECT_EQ(increment_slot_count(START_FAILURES_COUNT), 1);
}

TEST(SlotCount, EachNameHasItsOwnCount) {
    drvtest::TempDir dir;
    EXPECT_EQ(write_slot_count("count_a", 4), 0);
    EXPECT_EQ(increment_slot_count("count_b"), 1);
    EXPECT_EQ(read_slot_count("count_a"), 4);
    reset_slot_count("count_b");
    EXPECT_EQ(read_slot_count("count_a"), 4);
}

// A valid count is plain digits with at most one line end. "3\n4\n" holds two lines and the long
// row of nines does not fit an int, so both read as 0 and the next increment gives 1.
TEST(SlotCount, ContentsThatAreNoCountReadAsZero) {
    struct {
        const char* text;
        int count;
    } cases[] = {
        {"3\n", 3},    {"3", 3},    {"0\n", 0},
        {"", 0},       {"\n", 0},   {"three\n", 0},
        {"3x\n", 0},   {"-2\n", 0}, {"99999999999999999999\n", 0},
        {"3\n4\n", 0},
    };
    for (const auto& c : cases) {
        drvtest::TempDir dir;
        write_text(START_FAILURES_COUNT, c.text);
        EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), c.count) << '"' << c.text << '"';
        // Counting goes on from what was read.
        EXPECT_EQ(increment_slot_count(START_FAILURES_COUNT), c.count + 1) << '"' << c.text << '"';
    }
}

TEST(SlotCount, LeftoverTemporaryOfAKilledWriteIsIgnored) {
    drvtest::TempDir dir;
    write_slot_count(START_FAILURES_COUNT, 2);
    write_text(std::string(START_FAILURES_COUNT) + ".tmp", "7");
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 2);
    EXPECT_EQ(increment_slot_count(START_FAILURES_COUNT), 3);
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 3);
}

TEST(SlotCount, AWriteThatFailsIsReportedAndStillCounts) {
    drvtest::TempDir dir;
    int error = 0;
    // With the directory missing nothing can be stored, yet the caller still gets 0 + 1 = 1, and
    // the error arrives through the optional pointer.
    EXPECT_EQ(increment_slot_count("no_such_directory/count", &error), 1);
    EXPECT_NE(error, 0);
    EXPECT_NE(write_slot_count("no_such_directory/count", 1), 0);
}
