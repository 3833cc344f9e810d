// Snapshots against the VirtualBox simulator: checkpoints that keep exactly
// one snapshot, the bottom-up deletion of a two-level tree, and restore.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "hypervisor/support/hv_sim.h"

namespace {

// The comma expression sets the clock variables during static initialization, before a test body
// runs, and then yields true. SetUp asserts the constant, so it stays tied to the tests that
// depend on the scaled clock.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using hvtest::replay_lines;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// UUID of the snapshot called name, from the tool's listing.
std::string snapshot_uuid(const std::string& name) {
    // The offset 14 is the length of "Name: " (6) plus " (UUID: " (8), so for velor_59 the
    // position moves 6 + 8 + 8 = 22 characters to the first UUID digit, and the UUID ends before
    // the next ")". Matching the text after the name keeps velor_1 from also finding velor_10. An
    // empty result means the snapshot is not listed, and the tests use it as proof of absence.
    std::string out = hvtest::sim("snapshot velor_test list");
    size_t p = out.find("Name: " + name + " (UUID: ");
    if (p == std::string::npos) return "";
    p += name.size() + 14;
    return out.substr(p, out.find(')', p) - p);
}

// The trailing space belongs to the traced command line. The comparisons are exact, so dropping it
// would fail them.
const std::string kList = "VBoxManage -q snapshot \"velor_test\" list ";

std::string delete_line(const std::string& uuid) {
    return "VBoxManage -q snapshot \"velor_test\" delete \"" + uuid + "\" ";
}

// Picks the delete commands out of the replay lines in the order they were issued, which lets a
// test check both the targets and the child-first sequence. The quotes around the word tie the
// match to the command position between two quoted arguments.
std::vector<std::string> deletions() {
    std::vector<std::string> out;
    for (const std::string& l : replay_lines()) {
        if (contains(l, "\" delete \"")) out.push_back(l);
    }
    return out;
}

class SnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        s_.initialize();
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
    }
    void start() {
        testing::internal::CaptureStderr();
        int rc = s_.vm.start();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        s_.vm.poll(false);
        ASSERT_TRUE(s_.vm.online);
    }
    // A checkpoint as the driver makes it once the state file is written: the take, then the
    // prune of the older snapshot.
    int checkpoint(double elapsed) {
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_snapshot(elapsed);
        if (rc == 0) rc = s_.vm.cleanup_snapshots(false);
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    int take(double elapsed) {
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_snapshot(elapsed);
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    int discard() {
        testing::internal::CaptureStderr();
        int rc = s_.vm.discard_snapshot();
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }
    int cleanup(bool delete_active) {
        testing::internal::CaptureStderr();
        int rc = s_.vm.cleanup_snapshots(delete_active);
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }

    hvtest::SimSlot s_;
    std::string log_;
};

TEST_F(SnapshotTest, CheckpointsKeepOnlyTheNewestSnapshot) {
    start();
    s_.reset_records();
    ASSERT_EQ(checkpoint(59.99), 0) << log_;
    EXPECT_EQ(replay_lines(), (std::vector<std::string>{
                                  "VBoxManage -q controlvm \"velor_test\" pause",
                                  "VBoxManage -q snapshot \"velor_test\" take velor_59",
                                  "VBoxManage -q controlvm \"velor_test\" resume",
                                  kList,
                              }));
    // The tool saw the traced commands and nothing else: the loop's next pass asks for the
    // state anyway.
    EXPECT_EQ(s_.calls(), hvtest::replay_calls());
    EXPECT_TRUE(contains(log_, "Creating new snapshot for VM."));
    EXPECT_FALSE(s_.vm.suspended);
    EXPECT_TRUE(s_.vm.online);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
    std::string first = snapshot_uuid("velor_59");
    ASSERT_FALSE(first.empty());

    // The second checkpoint removes the first, now the parent of the current one, by the UUID
    // the first take printed: no listing.
    s_.reset_records();
    ASSERT_EQ(checkpoint(120), 0) << log_;
    EXPECT_EQ(replay_lines(), (std::vector<std::string>{
                                  "VBoxManage -q controlvm \"velor_test\" pause",
                                  "VBoxManage -q snapshot \"velor_test\" take velor_120",
                                  "VBoxManage -q controlvm \"velor_test\" resume",
                                  delete_line(first),
                              }));
    EXPECT_TRUE(contains(log_, "Deleting stale snapshot."));
    EXPECT_EQ(snapshot_uuid("velor_59"), "");
    EXPECT_NE(snapshot_uuid("velor_120"), "");
}

// A stale snapshot deleted from outside since the take: the prune falls back to the listing,
// silently, and keeps the current one.
TEST_F(SnapshotTest, PruneListsWhenTheKnownStaleSnapshotIsGone) {
    start();
    ASSERT_EQ(checkpoint(10), 0) << log_;
    std::string stale = snapshot_uuid("velor_10");
    ASSERT_EQ(take(20), 0) << log_;
    hvtest::sim("snapshot velor_test delete velor_10");
    s_.reset_records();
    EXPECT_EQ(cleanup(false), 0) << log_;
    EXPECT_EQ(replay_lines(), (std::vector<std::string>{delete_line(stale), kList}));
    EXPECT_NE(snapshot_uuid("velor_20"), "");
    EXPECT_FALSE(contains(log_, "Error in")) << log_;
}

// A take whose state file could not be written goes again; the one before is current again.
TEST_F(SnapshotTest, DiscardDropsTheNewSnapshotOnly) {
    start();
    ASSERT_EQ(checkpoint(10), 0) << log_;
    std::string kept = snapshot_uuid("velor_10");
    ASSERT_EQ(take(20), 0) << log_;
    std::string dropped = snapshot_uuid("velor_20");
    s_.reset_records();
    EXPECT_EQ(discard(), 0) << log_;
    EXPECT_EQ(replay_lines(), std::vector<std::string>{delete_line(dropped)});
    EXPECT_EQ(snapshot_uuid("velor_20"), "");
    EXPECT_EQ(snapshot_uuid("velor_10"), kept);
    EXPECT_TRUE(contains(hvtest::sim("snapshot velor_test list"), kept + ") *"));
    EXPECT_EQ(hvtest::sim_state("velor_test"), "running");

    // The next checkpoint prunes the snapshot that is current again, without a listing.
    s_.reset_records();
    ASSERT_EQ(checkpoint(30), 0) << log_;
    EXPECT_EQ(deletions(), std::vector<std::string>{delete_line(kept)});
    EXPECT_EQ(snapshot_uuid("velor_10"), "");
    EXPECT_NE(snapshot_uuid("velor_30"), "");

    // Without the UUID of the take, the listing's current snapshot is the one dropped.
    ASSERT_EQ(take(40), 0) << log_;
    std::string taken = snapshot_uuid("velor_40");
    s_.vm.current_snapshot_uuid.clear();
    s_.reset_records();
    EXPECT_EQ(discard(), 0) << log_;
    EXPECT_EQ(deletions(), std::vector<std::string>{delete_line(taken)});
    EXPECT_NE(snapshot_uuid("velor_30"), "");
}

TEST_F(SnapshotTest, TwoLevelsAreDeletedChildFirst) {
    hvtest::sim("snapshot velor_test take velor_1");
    hvtest::sim("snapshot velor_test take velor_2");
    // The UUIDs are read while both snapshots exist. Once one is deleted its UUID can no longer be
    // looked up, and the expected delete lines are built from them.
    std::string parent = snapshot_uuid("velor_1");
    std::string child = snapshot_uuid("velor_2");
    ASSERT_FALSE(parent.empty());
    ASSERT_FALSE(child.empty());

    // Keeping the current (child) snapshot deletes only the parent.
    s_.reset_records();
    EXPECT_EQ(cleanup(false), 0);
    EXPECT_EQ(deletions(), std::vector<std::string>{delete_line(parent)});
    EXPECT_NE(snapshot_uuid("velor_2"), "");

    hvtest::sim("snapshot velor_test take velor_3");
    std::string grandchild = snapshot_uuid("velor_3");
    s_.reset_records();
    // After the first clean-up velor_2 is the root, and velor_3 makes the tree two levels deep
    // again. With true the current snapshot goes too, so velor_3 is deleted first and then its
    // parent velor_2.
    EXPECT_EQ(cleanup(true), 0);
    EXPECT_EQ(deletions(), (std::vector<std::string>{delete_line(grandchild), delete_line(child)}));
    // Full equality is used here, unlike the in_order check for a checkpoint, because a clean-up
    // makes no tool call that is absent from the replay lines.
    EXPECT_EQ(s_.calls(), hvtest::replay_calls());
    EXPECT_TRUE(contains(hvtest::sim("snapshot velor_test list"), "does not have any snapshots"));
}

TEST_F(SnapshotTest, NoSnapshotsDeletesNothing) {
    s_.reset_records();
    // An empty tree counts as success even when the current snapshot is to be deleted: the listing
    // is the only command and the result is 0.
    EXPECT_EQ(cleanup(true), 0);
    EXPECT_EQ(replay_lines(), std::vector<std::string>{kList});
}

TEST_F(SnapshotTest, FailuresAreReportedOnlyWhenTheCurrentSnapshotStays) {
    hvtest::sim("snapshot velor_test take velor_1");
    hvtest::sim("snapshot velor_test take velor_2");
    s_.fault("command snapshot match=delete fail=0x80004005");

    // The fault makes each deletion fail, so both rounds start from the same two snapshots. The
    // first round aims at velor_1 alone. The second would delete velor_2 and then velor_1, but
    // stops at the first error, so one delete line is expected either way.
    for (bool delete_active : {false, true}) {
        SCOPED_TRACE(delete_active ? "deregistration" : "checkpoint");
        s_.reset_records();
        EXPECT_EQ(cleanup(delete_active), static_cast<int>(0x80004005u));
        // The first failing deletion ends the clean-up, without retries.
        EXPECT_EQ(deletions().size(), 1u);
        // The code 0x80004005 read as a signed 32-bit int is 2147500037 - 4294967296 =
        // -2147467259, which is the form the log prints. When the current snapshot is to go as
        // well, the same code is returned but this message must be missing.
        EXPECT_EQ(contains(log_, "Error in delete stale snapshot for VM: -2147467259"),
                  !delete_active)
            << log_;
    }

    // A failed listing leaves nothing to choose deletions from, so its code is returned and no
    // delete command is sent.
    s_.fault("command snapshot match=list fail=0x80004005");
    s_.reset_records();
    EXPECT_EQ(cleanup(false), static_cast<int>(0x80004005u));
    EXPECT_TRUE(contains(log_, "Error in enumerate snapshot(s) for VM: -2147467259")) << log_;
    EXPECT_TRUE(deletions().empty());
}

TEST_F(SnapshotTest, FailedTakeLeavesTheVmPaused) {
    start();
    hvtest::sim("snapshot velor_test take velor_1");
    s_.fault("command snapshot match=take fail=0x80004005");
    s_.reset_records();
    // The failure ends the checkpoint before both the resume and the clean-up. That is why the VM
    // stays paused and velor_1 survives as the last usable checkpoint.
    EXPECT_EQ(checkpoint(300), static_cast<int>(0x80004005u));
    std::vector<std::string> lines = replay_lines();
    ASSERT_EQ(lines.size(), 7u);  // the pause, then six attempts
    EXPECT_EQ(lines.back(), "VBoxManage -q snapshot \"velor_test\" take velor_300");
    EXPECT_TRUE(deletions().empty());
    EXPECT_TRUE(s_.vm.suspended);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "paused");
    EXPECT_NE(snapshot_uuid("velor_1"), "");
    EXPECT_FALSE(contains(log_, "Checkpoint completed."));
}

// A VM whose process died since the last poll is not snapshotted: the pause is refused, and a
// snapshot of the dead machine would hold no guest to go on from. The older snapshot stays.
TEST_F(SnapshotTest, VmThatDiedIsNotSnapshotted) {
    start();
    hvtest::sim("snapshot velor_test take velor_1");
    ASSERT_EQ(kill(s_.vm.vm_pid, SIGKILL), 0);
    ASSERT_TRUE(s_.vm.online);  // not polled since
    s_.reset_records();
    EXPECT_NE(checkpoint(300), 0);
    EXPECT_FALSE(s_.vm.online);
    EXPECT_EQ(
        hvtest::find_line(replay_lines(), "VBoxManage -q snapshot \"velor_test\" take velor_300"),
        -1);
    EXPECT_TRUE(deletions().empty());
    EXPECT_NE(snapshot_uuid("velor_1"), "");
}

TEST_F(SnapshotTest, RestoreCurrent) {
    hvtest::sim("snapshot velor_test take velor_1");
    s_.reset_records();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_.vm.restore_snapshot(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replay_lines(),
              std::vector<std::string>{"VBoxManage -q snapshot \"velor_test\" restorecurrent "});
    EXPECT_TRUE(contains(log, "Restore from previously saved snapshot."));
    EXPECT_TRUE(contains(log, "Restore completed."));

    // Other failures are not repeated.
    s_.fault("command snapshot match=restorecurrent fail=0x80004005");
    s_.reset_records();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_.vm.restore_snapshot(), static_cast<int>(0x80004005u));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replay_lines().size(), 1u);
    EXPECT_FALSE(contains(log, "Restore completed."));
}

// The tool says so but prints no result code; the VM would otherwise start
// without the checkpoint as if it had been restored.
TEST_F(SnapshotTest, RestoreWithoutSnapshotFails) {
    s_.reset_records();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_.vm.restore_snapshot(), -161);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(replay_lines(),
              std::vector<std::string>{"VBoxManage -q snapshot \"velor_test\" restorecurrent "});
    // The expected text pins the whole layout: the code, then the exact command with its trailing
    // space, then the start of the tool output.
    EXPECT_TRUE(
        contains(log,
                 "Error in restore current snapshot for VM: -161\nCommand:\nVBoxManage -q snapshot "
                 "\"velor_test\" restorecurrent \nOutput:\n"))
        << log;
    EXPECT_FALSE(contains(log, "Restore completed."));

    // run passes it on and does not start the VM.
    s_.reset_records();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_.vm.run(true), -161);
    log = testing::internal::GetCapturedStderr();
    // The loop also passes when no line was traced, so the state check after it confirms
    // separately that the VM was not started.
    for (const std::string& l : replay_lines())
        EXPECT_EQ(l.find("startvm"), std::string::npos) << l;
    EXPECT_EQ(hvtest::sim_state("velor_test"), "poweroff");
}

}  // namespace
