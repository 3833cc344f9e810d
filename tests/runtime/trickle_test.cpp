/*
 * Drives the job side of trickle-up, upload and trickle-down messaging inside one process. On the
 * way out, a test makes an API call, checks the file it leaves behind, then calls
 * send_trickle_notices() and reads the channel. On the way in, it hands a client message to
 * handle_trickle_down_msg() and asks the API what became known. Raised notices outlive a test, so
 * the fixture flushes them before each one.
 */
#include "runtime/trickle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/support/in_process_slot.h"
#include "runtime/support/job_process.h"

// The timer thread's side is called directly.
class Trickle : public InProcessSlot {
  protected:
    void SetUp() override {
        InProcessSlot::SetUp();
        // A notice left raised by one test would otherwise turn up in the channel text that the
        // next test compares exactly.
        drain();
    }
    // Sends whatever notice is pending from earlier tests and empties the channel.
    void drain() {
        // The order matters: sending turns a raised notice into a message that take() can remove.
        // Taking first would leave that message in the channel.
        send_trickle_notices();
        take(shm.trickle_up);
    }
};

TEST_F(Trickle, EmptyMessageWritesOnlyTheVarietyLine) {
    ASSERT_EQ(velor_send_trickle_up("cpu_time", ""), 0);
    EXPECT_EQ(jobproc::read_file("trickle_up.xml"), "<variety>cpu_time</variety>\n");
    send_trickle_notices();
    EXPECT_EQ(take(shm.trickle_up), "<have_new_trickle_up/>\n");
}

TEST_F(Trickle, MessageTextIsWrittenUnchanged) {
    // Markup characters and a control byte show that nothing is escaped. The space after \x01 ends
    // the escape; without it the b of "binary" would be read as a third hex digit.
    const char* text = "<a>1 & 2</a>\n\x01 binary\n";
    ASSERT_EQ(velor_send_trickle_up("guest", text), 0);
    EXPECT_EQ(jobproc::read_file("trickle_up.xml"),
              std::string("<variety>guest</variety>\n") + text);
}

// The second call replaces the file and raises a notice that is already raised. One send therefore
// covers both calls, and the next send finds nothing to report.
TEST_F(Trickle, TwoTricklesInOneSecondGiveOneNoticeAndTheLatestFile) {
    ASSERT_EQ(velor_send_trickle_up("v1", "first"), 0);
    ASSERT_EQ(velor_send_trickle_up("v2", "second"), 0);
    EXPECT_EQ(jobproc::read_file("trickle_up.xml"), "<variety>v2</variety>\nsecond");
    send_trickle_notices();
    EXPECT_EQ(take(shm.trickle_up), "<have_new_trickle_up/>\n");
    send_trickle_notices();
    EXPECT_EQ(take(shm.trickle_up), "");
}

// The upload is requested first, yet the trickle line comes out first, so the order in the message
// doesn't follow the order of the calls.
TEST_F(Trickle, TrickleAndUploadShareOneNoticeTrickleFirst) {
    ASSERT_EQ(velor_upload_file("result.zip"), 0);
    ASSERT_EQ(velor_send_trickle_up("v", "t"), 0);
    EXPECT_TRUE(jobproc::exists("velor_ufr_result.zip"));
    // The request file is an empty marker; the file to upload is given by its name alone.
    EXPECT_EQ(jobproc::read_file("velor_ufr_result.zip"), "");
    send_trickle_notices();
    EXPECT_EQ(take(shm.trickle_up), "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

TEST_F(Trickle, FullChannelIsRetriedUntilDelivered) {
    overwrite_msg(&shm.trickle_up, "not yet collected");
    ASSERT_EQ(velor_send_trickle_up("v", "t"), 0);
    // Each send finds the channel occupied and must neither overwrite the text nor drop the
    // notice. The text is compared from buf + 1, where it starts.
    for (int second = 0; second < 3; second++) {
        send_trickle_notices();
        EXPECT_STREQ(shm.trickle_up.buf + 1, "not yet collected");
    }
    take(shm.trickle_up);
    send_trickle_notices();
    EXPECT_EQ(take(shm.trickle_up), "<have_new_trickle_up/>\n");
}

TEST_F(Trickle, StandaloneWritesFilesButSendsNoNotice) {
    velor_rt.standalone = true;
    ASSERT_EQ(velor_send_trickle_up("v", "t"), 0);
    ASSERT_EQ(velor_upload_file("out"), 0);
    send_trickle_notices();
    EXPECT_FALSE(channel_full(&shm.trickle_up));
    EXPECT_TRUE(jobproc::exists("trickle_up.xml"));
    EXPECT_TRUE(jobproc::exists("velor_ufr_out"));
    // Nobody will take the file, so it holds no later trickle-up back.
    EXPECT_FALSE(velor_trickle_up_pending());
}

TEST_F(Trickle, CreationFailuresRaiseNoFlag) {
    EXPECT_EQ(velor_upload_file("missing_dir/x"), -108);
    ASSERT_EQ(mkdir("trickle_up.xml.tmp", 0755), 0);  // blocks the file being written
    EXPECT_EQ(velor_send_trickle_up("v", "t"), -108);
    // A failed call must not announce a file that was never created, so the channel stays empty.
    send_trickle_notices();
    EXPECT_FALSE(channel_full(&shm.trickle_up));
}

TEST_F(Trickle, UploadStatusArrivesWithTheNotice) {
    // -161 is the answer as long as no status is known for the name.
    EXPECT_EQ(velor_upload_status("file_a"), -161);
    jobproc::write_file("velor_ufs_file_a", "<status>-127</status>\n");
    EXPECT_EQ(velor_upload_status("file_a"), -161);  // not scanned before a notice
    handle_trickle_down_msg("<upload_file_status/>");
    EXPECT_EQ(velor_upload_status("file_a"), -127);
    // A prefix of the name is another name.
    EXPECT_EQ(velor_upload_status("file_"), -161);
}

// Only the first line counts: "no_tag" has a valid status on its second line and still can't be
// parsed. Numbers follow C prefixes, so 0x1A gives 26 and 010 gives 8.
TEST_F(Trickle, StatusLineForms) {
    struct {
        const char* name;
        const char* contents;
        int status;  // INT_MIN: can't parse
    } cases[] = {
        {"ok", "<file_upload_status><status>0</status>\n", 0},
        {"hex", "<status>0x1A</status>\n", 26},
        {"octal", "<status>010</status>", 8},
        {"negative", "  <status>-128</status>\n", -128},
        {"no_tag", "<file_upload_status>\n<status>0</status>\n", INT_MIN},
        {"not_a_number", "<status>abc</status>\n", INT_MIN},
        {"empty", "", INT_MIN},
    };
    for (auto& c : cases) jobproc::write_file(std::string("velor_ufs_") + c.name, c.contents);
    testing::internal::CaptureStderr();
    handle_upload_file_status();
    std::string err = testing::internal::GetCapturedStderr();
    for (auto& c : cases) {
        std::string line =
            std::string(" handle_upload_file_status: can't parse velor_ufs_") + c.name + "\n";
        if (c.status == INT_MIN) {
            // An unparsable file stores no status, so the query answers as if the file weren't
            // there.
            EXPECT_EQ(velor_upload_status(c.name), -161) << c.name;
            EXPECT_NE(err.find(line), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(velor_upload_status(c.name), c.status) << c.name;
            EXPECT_EQ(err.find(line), std::string::npos) << c.name;
        }
    }
}

// Every notice scans the files again, and a file that failed before is tried and reported anew,
// once per scan.
TEST_F(Trickle, UnparsableStatusIsReportedOncePerNotice) {
    jobproc::write_file("velor_ufs_bad", "no status here\n");
    for (int notice = 1; notice <= 3; notice++) {
        testing::internal::CaptureStderr();
        handle_trickle_down_msg("<upload_file_status/>");
        std::string err = testing::internal::GetCapturedStderr();
        size_t count = 0;
        for (size_t p = err.find("can't parse velor_ufs_bad"); p != std::string::npos;
             p = err.find("can't parse velor_ufs_bad", p + 1)) {
            count++;
        }
        EXPECT_EQ(count, 1u) << "notice " << notice;
    }
}

TEST_F(Trickle, RetriedUploadReportsItsLatestStatus) {
    jobproc::write_file("velor_ufs_twice", "<status>-127</status>\n");
    handle_upload_file_status();
    EXPECT_EQ(velor_upload_status("twice"), -127);
    handle_upload_file_status();  // the same file again changes nothing
    EXPECT_EQ(velor_upload_status("twice"), -127);
    jobproc::write_file("velor_ufs_twice", "<status>0</status>\n");
    handle_upload_file_status();
    EXPECT_EQ(velor_upload_status("twice"), 0);
    // A status file the client has removed keeps the status last read.
    unlink("velor_ufs_twice");
    handle_upload_file_status();
    EXPECT_EQ(velor_upload_status("twice"), 0);
}

// The notice raises a flag, and a receive that finds no file lowers it. A file that appears
// afterwards stays invisible until the next notice, while a successful receive leaves the flag up,
// so the same name can be fetched twice.
TEST_F(Trickle, TrickleDownFollowsTheClientsNotices) {
    char buf[256];
    handle_trickle_down_msg("<have_trickle_down/>");
    EXPECT_FALSE(velor_receive_trickle_down(buf, sizeof(buf)));  // nothing there: flag drops
    jobproc::write_file("msg_trickle_down_1", "<trickle_down/>");
    EXPECT_FALSE(velor_receive_trickle_down(buf, sizeof(buf)));  // not announced yet
    EXPECT_TRUE(trickle_down_is_enabled());
    handle_trickle_down_msg("<have_trickle_down/>");
    ASSERT_TRUE(velor_receive_trickle_down(buf, sizeof(buf)));
    EXPECT_STREQ(buf, "msg_trickle_down_1");
    // The name is cut to the buffer.
    ASSERT_TRUE(velor_receive_trickle_down(buf, 5));
    // Five bytes hold four characters and the terminator.
    EXPECT_STREQ(buf, "msg_");
}
