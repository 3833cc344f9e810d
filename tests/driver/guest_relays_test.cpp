// The guest's files in "shared": completion and temporary-exit files,
// progress, trickle triggers, intermediate uploads, the periodic trickle-up,
// the address reports, and links the guest plants being refused.
#include "driver/guest_relays.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/guest_files.h"
#include "driver/support/driver_fixture.h"
#include "runtime/trickle.h"

using drvtest::read_text;
using drvtest::write_text;

namespace {

// A slot with "shared" and a host file the guest should never reach.
struct Slot {
    // Relative paths such as "shared" and "trickle_up.xml" resolve inside this directory, so it
    // has to be the first member: it must exist before the constructor body makes "shared".
    drvtest::TempDir dir;
    drvtest::FakeVM vm;
    // Kept as an absolute path, because a relative link target would be resolved from inside
    // "shared", where the link lives.
    std::string secret;
    Slot() {
        mkdir("shared", 0755);
        secret = dir.path() + "/host_secret";
        // Laid out like a valid completion file, so a read that followed a link would show up as
        // status 1, a set notice and the host's text.
        write_text(secret, "42\n1\nhost secret text\n");
    }
    // The ASSERT only leaves this helper when it fails; the calling test carries on.
    void link_to_secret(const std::string& name) {
        ASSERT_EQ(symlink(secret.c_str(), ("shared/" + name).c_str()), 0);
    }
};

// Takes a plain function pointer, so the lambdas passed in cannot capture and get the slot as an
// argument instead. Google Test allows one stderr capture at a time, so fn must not start its own.
std::string captured(void (*fn)(Slot&), Slot& s) {
    testing::internal::CaptureStderr();
    fn(s);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

// The first line is reduced to success or failure, the second to a flag, and the rest is kept as
// the message with its line breaks. Thus "3\n1\nall done\n" gives status 1, notice true and "all
// done\n", while "-5\n2\n" gives status 1 and notice true because both numbers are nonzero.
TEST(CompletionFile, StatusNoticeAndMessage) {
    struct Case {
        const char* text;
        // Expected exit status, which is 0 or 1 and not the guest's own number: " 7 " is expected
        // as 1.
        int status;
        bool notice;
        const char* message;
    } cases[] = {
        {"3\n1\nall done\n", 1, true, "all done\n"},
        {"0\n", 0, false, ""},
        {"0\n0\nline one\nline two", 0, false, "line one\nline two"},
        {"-5\n2\n", 1, true, ""},
        {"", 0, false, ""},
        // A first line with text but no number is a failure; an empty one is a success.
        {"abc\nxyz\nmsg\n", 1, false, "msg\n"},
        {"failed\n", 1, false, ""},
        {"+\n", 1, false, ""},
        {"  ok 0\n", 1, false, ""},
        {"\n0\nmsg\n", 0, false, "msg\n"},
        {"  \r\n1\n", 0, true, ""},
        {"0 ok\n", 0, false, ""},
        {" 7 \n", 1, false, ""},
    };
    for (const Case& c : cases) {
        Slot s;
        s.vm.completion_trigger_file = "done";
        EXPECT_FALSE(completion_file_present(s.vm));
        write_text("shared/done", c.text);
        EXPECT_TRUE(completion_file_present(s.vm));
        // Neither 99 nor "stale" is an expected result, so each row, the empty file included, also
        // proves that the read overwrites status and message.
        int status = 99;
        bool notice = false;
        std::string message = "stale";
        read_completion_file(s.vm, status, notice, message);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(notice, c.notice);
        EXPECT_EQ(message, c.message);
    }
}

// Neither trigger name is set here. A file lying in "shared" counts only when the job has named
// it.
TEST(CompletionFile, NoNameMeansNoFile) {
    Slot s;
    write_text("shared/done", "1\n");
    EXPECT_FALSE(completion_file_present(s.vm));
    EXPECT_FALSE(temporary_exit_file_present(s.vm));
}

// Unlike a completion status, the number on the first line is passed on by value: 1800 stays 1800
// seconds of delay.
TEST(TemporaryExitFile, DelayNoticeMessageAndDelete) {
    Slot s;
    s.vm.temporary_exit_trigger_file = "later";
    write_text("shared/later", "1800\n0\nsee you\n");
    ASSERT_TRUE(temporary_exit_file_present(s.vm));
    int delay = 0;
    bool notice = false;
    std::string message;
    read_temporary_exit_file(s.vm, delay, notice, message);
    EXPECT_EQ(delay, 1800);
    EXPECT_FALSE(notice);
    EXPECT_EQ(message, "see you\n");
    delete_temporary_exit_file(s.vm);
    EXPECT_FALSE(temporary_exit_file_present(s.vm));

    // Vanished between the test and the read: delay 0, nothing else.
    delay = 5;
    notice = true;
    // The message still holds "see you\n" from the first read, so the empty string expected below
    // proves that it is cleared even when there is no file. Since notice is left alone, a caller
    // has to set it to false beforehand.
    read_temporary_exit_file(s.vm, delay, notice, message);
    EXPECT_EQ(delay, 0);
    EXPECT_TRUE(notice);  // the notice flag is never reset by the read
    EXPECT_EQ(message, "");
}

// Negative delays become 0 and large ones GUEST_DELAY_MAX. 99999999999 does not fit a 32-bit int,
// so the limit has to be applied before the value is narrowed; otherwise it could wrap to an
// arbitrary delay.
TEST(GuestFiles, TemporaryExitDelayIsHeldToItsRange) {
    struct Case {
        const char* first_line;
        int delay;
    } cases[] = {
        {"600", 600},
        {"-5", 0},
        {"99999999999", static_cast<int>(GUEST_DELAY_MAX)},
        {"-99999999999", 0},
        {"2592001", static_cast<int>(GUEST_DELAY_MAX)},
    };
    Slot s;
    s.vm.temporary_exit_trigger_file = "later";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_line);
        write_text("shared/later", std::string(c.first_line) + "\n0\n");
        // -1 lies outside the permitted range, so a read that left delay untouched would fail
        // every row.
        int delay = -1;
        bool notice = false;
        std::string message;
        read_temporary_exit_file(s.vm, delay, notice, message);
        EXPECT_EQ(delay, c.delay);
    }
}

// An overlong message is cut to GUEST_MESSAGE_MAX, not rejected: the status is still read, and the
// two leading lines do not count towards the limit.
TEST(GuestFiles, MessageIsBounded) {
    Slot s;
    s.vm.completion_trigger_file = "done";
    write_text("shared/done", "1\n1\n" + std::string(3 * GUEST_MESSAGE_MAX, 'x'));
    int status = 0;
    bool notice = false;
    std::string message;
    read_completion_file(s.vm, status, notice, message);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(message.size(), GUEST_MESSAGE_MAX);
}

// The last usable number wins and is held between 0 and 1: "0.1\n1.5\n" gives 1, and "nan" is
// passed over in favour of the 0.3 before it. A file without a usable number gives 0, whereas a
// missing file leaves the caller's value as it was.
TEST(FractionDone, LastNumberOfTheTailClamped) {
    struct Case {
        const char* text;  // null: no file
        double expected;
    } cases[] = {
        {"0.1\n0.5\n0.75\n", 0.75},
        {"0.1\n1.5\n", 1},
        {"no numbers here\n", 0},
        {"-0.5\n", 0},
        {"  0.25\n", 0.25},
        {"0.3\nnan\n", 0.3},
        {nullptr, 0.6},  // unchanged
        // Only the last 32 bytes are read: the leading 0.9 is out of reach.
        {"0.9\n                                        \n", 0},
        {"0.2\n0.4", 0.4},
    };
    for (const Case& c : cases) {
        Slot s;
        s.vm.fraction_done_filename = "progress";
        if (c.text) write_text("shared/progress", c.text);
        // No row with text expects 0.6, so only the missing file may leave this value standing.
        double f = 0.6;
        read_fraction_done_file(s.vm, f);
        EXPECT_DOUBLE_EQ(f, c.expected) << (c.text ? c.text : "(missing)");
    }
}

// A trickle-up is due once elapsed time is at least one interval past `last`. `last` then moves to
// the elapsed time itself, not to a multiple of the interval: after sending at 7201 the next is
// due at 10801.
TEST(PeriodicTrickle, EveryIntervalOfElapsedTime) {
    drvtest::TempDir dir;
    double last = 0;
    testing::internal::CaptureStderr();
    send_periodic_trickle(3599, 3600, last);
    EXPECT_EQ(last, 0);
    EXPECT_NE(access("trickle_up.xml", F_OK), 0);
    send_periodic_trickle(3600, 3600, last);
    EXPECT_EQ(last, 3600);
    EXPECT_EQ(read_text("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>3600.000000</cpu_time>");
    unlink("trickle_up.xml");  // taken by the client
    // 7199 - 3600 is 3599, one second short of the interval.
    send_periodic_trickle(7199, 3600, last);
    EXPECT_EQ(last, 3600);
    send_periodic_trickle(7201, 3600, last);
    EXPECT_EQ(last, 7201);
    // Not yet taken: the next one waits instead of replacing it.
    send_periodic_trickle(10801, 3600, last);
    // `last` must not advance while the earlier file is still there. That keeps the trickle-up
    // due, so the call at 10802 sends it as soon as the file is gone.
    EXPECT_EQ(last, 7201);
    EXPECT_EQ(read_text("trickle_up.xml"),
              "<variety>cpu_time</variety>\n<cpu_time>7201.000000</cpu_time>");
    unlink("trickle_up.xml");
    send_periodic_trickle(10802, 3600, last);
    EXPECT_EQ(last, 10802);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Status Report: Trickle-Up Event."), std::string::npos);
}

// The trigger's name becomes the variety and its text follows unchanged. A trigger that does not
// exist, here t1, is passed over without a log line.
TEST(TrickleFiles, SentThenDeleted) {
    Slot s;
    s.vm.trickle_trigger_files = {"t1", "t2"};
    write_text("shared/t2", "<progress>0.5</progress>\n");
    std::string log = captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
    EXPECT_NE(log.find("Reporting a trickle. (t2)"), std::string::npos);
    EXPECT_EQ(log.find("(t1)"), std::string::npos);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>t2</variety>\n<progress>0.5</progress>\n");
    EXPECT_NE(access("shared/t2", F_OK), 0);
}

// Each trickle-up waits for the client to take the one before; none is merged.
TEST(TrickleFiles, OneAtATime) {
    Slot s;
    s.vm.trickle_trigger_files = {"t1", "t2"};
    write_text("shared/t1", "one");
    write_text("shared/t2", "two");
    captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>t1</variety>\none");
    // The waiting trigger file is itself the queue: it must stay in "shared" until its text has
    // been sent, or the guest's message would be lost.
    EXPECT_EQ(read_text("shared/t2"), "two");
    // With trickle_up.xml still in place this pass must change nothing; replacing or appending
    // would both alter the text checked next.
    captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>t1</variety>\none");
    unlink("trickle_up.xml");  // taken by the client
    captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
    EXPECT_EQ(read_text("trickle_up.xml"), "<variety>t2</variety>\ntwo");
    EXPECT_NE(access("shared/t2", F_OK), 0);
}

// A trigger that cannot be sent is still removed, so that it is not reported again on every later
// pass.
TEST(TrickleFiles, UnreadableOrLinkedFileIsDeletedUnsent) {
    struct Case {
        const char* what;
        // Creates the bad trigger "t". The fifo has no writer, so a plain blocking open for
        // reading would hang the test; the last row is one byte over the size limit.
        void (*plant)(Slot&);
    } cases[] = {
        {"link to a host file", [](Slot& s) { s.link_to_secret("t"); }},
        {"fifo", [](Slot&) { mkfifo("shared/t", 0644); }},
        {"too big", [](Slot&) { write_text("shared/t", std::string(GUEST_TRICKLE_MAX + 1, 'a')); }},
    };
    for (const Case& c : cases) {
        Slot s;
        s.vm.trickle_trigger_files = {"t"};
        c.plant(s);
        std::string log = captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
        SCOPED_TRACE(c.what);
        EXPECT_NE(log.find("ERROR: can't read trickle trigger file t"), std::string::npos) << log;
        EXPECT_NE(access("trickle_up.xml", F_OK), 0) << "a trickle-up was sent";
        struct stat st;
        // lstat looks at the entry itself, where access would follow a link and judge its target.
        EXPECT_NE(lstat("shared/t", &st), 0) << "trigger not removed";
        // Removing the trigger must remove the link only and leave the host file behind it intact.
        EXPECT_EQ(read_text(s.secret), "42\n1\nhost secret text\n");
    }
}

TEST(GuestLinks, NeverFollowed) {
    // Completion and temporary-exit files behind a link are neither present nor read.
    {
        Slot s;
        s.vm.completion_trigger_file = "done";
        s.vm.temporary_exit_trigger_file = "later";
        s.link_to_secret("done");
        s.link_to_secret("later");
        EXPECT_FALSE(completion_file_present(s.vm));
        EXPECT_FALSE(temporary_exit_file_present(s.vm));
        int status = 7;
        bool notice = false;
        std::string message;
        // Following the link would give status 1, notice true and the host's text. A refused file
        // reads as status 0, the same as success, so a caller must ask completion_file_present
        // first.
        read_completion_file(s.vm, status, notice, message);
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(notice);
        EXPECT_EQ(message, "");
    }
    // Progress behind a link is not read.
    {
        Slot s;
        s.vm.fraction_done_filename = "progress";
        // Replaces the secret with a number that would be visible in the result: 0.9 if the link
        // were followed, 0.1 if not.
        write_text(s.secret, "0.9\n");
        s.link_to_secret("progress");
        double f = 0.1;
        read_fraction_done_file(s.vm, f);
        EXPECT_DOUBLE_EQ(f, 0.1);
    }
    // A directory on the way that is a link is refused too.
    {
        Slot s;
        ASSERT_EQ(mkdir("elsewhere", 0755), 0);
        write_text("elsewhere/progress", "0.8\n");
        ASSERT_EQ(symlink((s.dir.path() + "/elsewhere").c_str(), "shared/sub"), 0);
        EXPECT_LT(open_guest_file("sub/progress"), 0);
        // The same layout with a real directory opens, which shows that the refusal above comes
        // from the link and not from the subdirectory.
        ASSERT_EQ(mkdir("shared/real", 0755), 0);
        write_text("shared/real/progress", "0.8\n");
        int fd = open_guest_file("real/progress");
        EXPECT_GE(fd, 0);
        // The descriptor belongs to the caller, who has to close it.
        if (fd >= 0) close(fd);

        // Trigger files behind it are neither relayed nor deleted on the host.
        write_text("elsewhere/later", "60\n0\n");
        write_text("elsewhere/t", "host text\n");
        s.vm.temporary_exit_trigger_file = "sub/later";
        s.vm.trickle_trigger_files = {"sub/t"};
        delete_temporary_exit_file(s.vm);
        std::string log = captured([](Slot& x) { relay_trickle_files(x.vm); }, s);
        // A trigger behind a linked directory is passed over silently, unlike one that is itself a
        // link, which is logged as an error and deleted.
        EXPECT_EQ(log, "");
        EXPECT_EQ(read_text("elsewhere/later"), "60\n0\n");
        EXPECT_EQ(read_text("elsewhere/t"), "host text\n");
    }
    // An upload behind a link is never offered to the client.
    {
        Slot s;
        s.vm.intermediate_upload_files.resize(1);
        s.vm.intermediate_upload_files[0].file_name = "result.dat";
        s.link_to_secret("result.dat");
        relay_intermediate_uploads(s.vm);
        EXPECT_FALSE(s.vm.intermediate_upload_files[0].requested);
        EXPECT_NE(access("velor_ufr_result.dat", F_OK), 0);
    }
}

// An upload goes from requested to done over several passes. The request is the velor_ufr_ file,
// and the answer comes back in a velor_ufs_ file.
TEST(IntermediateUploads, RequestedThenDone) {
    Slot s;
    s.vm.intermediate_upload_files.resize(2);
    s.vm.intermediate_upload_files[0].file_name = "a.dat";
    s.vm.intermediate_upload_files[1].file_name = "absent.dat";
    write_text("shared/a.dat", "payload");

    std::string log = captured([](Slot& x) { relay_intermediate_uploads(x.vm); }, s);
    EXPECT_NE(log.find("Reporting an intermediate file. (a.dat)"), std::string::npos);
    EXPECT_TRUE(s.vm.intermediate_upload_files[0].requested);
    EXPECT_FALSE(s.vm.intermediate_upload_files[0].done);
    EXPECT_FALSE(s.vm.intermediate_upload_files[1].requested);
    EXPECT_EQ(access("velor_ufr_a.dat", F_OK), 0);

    // No status yet: asked again next time, nothing changes.
    relay_intermediate_uploads(s.vm);
    EXPECT_FALSE(s.vm.intermediate_upload_files[0].done);

    write_text("velor_ufs_a.dat", "<status>0</status>\n");
    // Has to run between the arrival of the status file and the next relay pass, which learns the
    // outcome from what this call has read.
    handle_upload_file_status();
    log = captured([](Slot& x) { relay_intermediate_uploads(x.vm); }, s);
    EXPECT_NE(log.find("Intermediate file uploaded. (a.dat)"), std::string::npos);
    EXPECT_TRUE(s.vm.intermediate_upload_files[0].done);
    EXPECT_EQ(read_text("shared/a.dat"), "payload") << "the guest's file is kept";
}

// A directory under the request file's name makes its creation fail, whatever the user's
// permissions.
TEST(IntermediateUploads, FailedRequestIsGivenUp) {
    Slot s;
    s.vm.intermediate_upload_files.resize(1);
    s.vm.intermediate_upload_files[0].file_name = "b.dat";
    write_text("shared/b.dat", "x");
    ASSERT_EQ(mkdir("velor_ufr_b.dat", 0755), 0);  // the request file cannot be created
    std::string log = captured([](Slot& x) { relay_intermediate_uploads(x.vm); }, s);
    EXPECT_NE(log.find("velor_upload_file() failed:"), std::string::npos);
    // `done` means that no more work is left for this entry, not that the upload succeeded; it is
    // what keeps the next pass silent.
    EXPECT_TRUE(s.vm.intermediate_upload_files[0].done);
    log = captured([](Slot& x) { relay_intermediate_uploads(x.vm); }, s);
    EXPECT_EQ(log, "") << "a failed request must not be retried";
}

// A port of 0 produces no report, and a graphics_app file in the slot suppresses the web address
// even when its port is set.
TEST(AddressReports, WebApplicationAndRemoteDesktop) {
    struct Case {
        int pf_host_port, rd_host_port;
        bool graphics_app;
        const char* expected_web;  // null: not reported
        const char* expected_rd;
    } cases[] = {
        {8080, 0, false, "Detected: Web Application Enabled (http://localhost:8080)", nullptr},
        {8080, 0, true, nullptr, nullptr},
        {0, 5901, false, nullptr, "Detected: Remote Desktop Enabled (localhost:5901)"},
    };
    for (const Case& c : cases) {
        Slot s;
        s.vm.pf_host_port = c.pf_host_port;
        s.vm.rd_host_port = c.rd_host_port;
        if (c.graphics_app) write_text("graphics_app", "viewer");
        // Both reports run in one capture, so each row also checks that the other one stays
        // silent.
        std::string log = captured(
            [](Slot& x) {
                report_web_application_port(x.vm);
                report_remote_desktop_port(x.vm);
            },
            s);
        if (c.expected_web) {
            EXPECT_NE(log.find(c.expected_web), std::string::npos) << log;
        } else {
            // Searches for the bare phrase instead of a full address, so a report with any port
            // number would fail here.
            EXPECT_EQ(log.find("Web Application"), std::string::npos) << log;
        }
        if (c.expected_rd) {
            EXPECT_NE(log.find(c.expected_rd), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Remote Desktop"), std::string::npos) << log;
        }
    }
}
