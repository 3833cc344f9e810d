// vbox_checkpoint.xml and the two port files: format, round trip, the port
// files written once, and a write killed midway never tearing the file.
#include "driver/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "driver/support/driver_fixture.h"

using drvtest::read_text;
using drvtest::write_text;

// The temporary directory has to be created first: the checkpoint and both port files have
// relative names and land in the current directory. The ports were not set, so 0 is expected in
// all three files.
TEST(Checkpoint, UpdateWritesTheSixLines) {
    drvtest::TempDir dir;
    VBOX_CHECKPOINT cp;
    EXPECT_EQ(cp.update(3600.5, 1200.25), 0);
    EXPECT_EQ(read_text("vbox_checkpoint.xml"),
              "<vbox_checkpoint>\n"
              "    <elapsed_time>3600.500000</elapsed_time>\n"
              "    <cpu_time>1200.250000</cpu_time>\n"
              "    <webapi_port>0</webapi_port>\n"
              "    <remote_desktop_port>0</remote_desktop_port>\n"
              "</vbox_checkpoint>\n");
    EXPECT_EQ(read_text("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    EXPECT_EQ(read_text("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    EXPECT_NE(access("vbox_checkpoint.xml.tmp", F_OK), 0) << "temporary file left behind";
}

TEST(Checkpoint, RoundTrip) {
    drvtest::TempDir dir;
    VBOX_CHECKPOINT out;
    out.webapi_port = 34567;
    out.remote_desktop_port = 45678;
    // Times are written with six decimals, so 12345.1234567 comes back as 12345.123457, and
    // 0.000001 is the smallest step that survives.
    out.update(12345.1234567, 0.000001);
    VBOX_CHECKPOINT in;
    ASSERT_EQ(in.parse(), 0);
    EXPECT_NEAR(in.elapsed_time, 12345.123457, 1e-9);
    EXPECT_NEAR(in.cpu_time, 0.000001, 1e-12);
    EXPECT_EQ(in.webapi_port, 34567);
    EXPECT_EQ(in.remote_desktop_port, 45678);

    // Times printed with hundreds of digits still leave a whole file.
    out.update(1e200, 1e200);
    VBOX_CHECKPOINT big;
    ASSERT_EQ(big.parse(), 0);
    // In plain decimal notation 1e200 has 201 digits before the point. Exact equality is expected
    // because none of them may be cut off.
    EXPECT_EQ(big.elapsed_time, 1e200);
    EXPECT_EQ(big.cpu_time, 1e200);
    // The port stands after both long numbers in the file, so reading it back shows that the text
    // behind them was not lost.
    EXPECT_EQ(big.remote_desktop_port, 45678);
}

TEST(Checkpoint, PortFilesWrittenOnlyWhenAbsent) {
    drvtest::TempDir dir;
    VBOX_CHECKPOINT cp;
    cp.update(1, 1);  // ports still 0, as on an early failure
    cp.webapi_port = 8080;
    cp.remote_desktop_port = 3390;
    // Both port files exist since the first update, so the new ports do not reach them.
    cp.update(2, 2);
    EXPECT_EQ(read_text("vbox_webapi.xml"), "<webapi>\n  <host_port>0</host_port>\n</webapi>\n");
    // Deleted while the job runs: the next checkpoint recreates it with the current port.
    ASSERT_EQ(unlink("vbox_webapi.xml"), 0);
    cp.update(3, 3);
    EXPECT_EQ(read_text("vbox_webapi.xml"), "<webapi>\n  <host_port>8080</host_port>\n</webapi>\n");
    // Absence is judged for each file by itself: this one was not deleted and keeps its 0, while
    // the other now holds 8080.
    EXPECT_EQ(read_text("vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
}

TEST(Checkpoint, ParseResults) {
    // The last two members are what the object holds after parse(), also when it fails: a wrong
    // root leaves the zeros, a file cut short keeps the 7 already read.
    struct Case {
        const char* text;  // null: no file
        int result;
        double elapsed;
        int webapi;
    } cases[] = {
        {nullptr, -108, 0, 0},
        {"<vbox_checkpoint>\n<elapsed_time>5</elapsed_time>\n<extra>1</extra>\n"
         "<webapi_port>9</webapi_port>\n</vbox_checkpoint>\n",
         0, 5, 9},
        {"<other>\n<elapsed_time>5</elapsed_time>\n</other>\n", -112, 0, 0},
        // Cut short: what was read before the end is kept.
        {"<vbox_checkpoint>\n<elapsed_time>7</elapsed_time>\n<webapi_port>", -112, 7, 0},
        {"", -112, 0, 0},
    };
    for (const Case& c : cases) {
        // A new directory for each row, or the row without a file would find the file of another
        // one.
        drvtest::TempDir dir;
        if (c.text) write_text("vbox_checkpoint.xml", c.text);
        VBOX_CHECKPOINT cp;
        testing::internal::CaptureStderr();
        int r = cp.parse();
        std::string log = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        EXPECT_EQ(r, c.result);
        EXPECT_DOUBLE_EQ(cp.elapsed_time, c.elapsed);
        EXPECT_EQ(cp.webapi_port, c.webapi);
        if (!c.text) {
            EXPECT_NE(log.find("VBOX_JOB::parse(): can't open checkpoint file vbox_checkpoint.xml"),
                      std::string::npos);
        }
        // The one row that succeeds holds <extra>. It is logged and skipped, and the port after it
        // is still read as 9.
        if (c.result == 0) {
            EXPECT_NE(log.find("VBOX_CHECKPOINT::parse(): unexpected text extra"),
                      std::string::npos)
                << log;
        }
    }
}

// A writer killed at random moments must always leave a complete checkpoint:
// a torn one would reset the job's elapsed and CPU time on the restart.
TEST(Checkpoint, KilledWriterLeavesAReadableFile) {
    drvtest::TempDir dir;
    std::string program =
        std::string(KELVANE_BUILD_DIR) + "/test-programs/driver_checkpoint_writer";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    // All rounds share the directory, so each writer starts over whatever the killed one before it
    // left behind.
    for (int round = 0; round < 25; round++) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child makes the pipe its standard output and inherits the current directory, so it
        // writes its checkpoints where the parent reads them. If exec fails, _exit ends it at
        // once, before it can run on into the test code.
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // With its own write end still open the parent would wait in read() forever if the writer
        // died early. Closed, read() returns 0 and the assertion fails.
        close(out[1]);
        char buf[16];
        ASSERT_GT(read(out[0], buf, sizeof(buf)), 0);  // first file complete
        close(out[0]);
        // The delay varies from 1000 to 20999 microseconds but is the same in each test run: round
        // 0 waits 1000, round 1 waits 2777, and round 12 waits 2324 because 21324 wraps at 20000.
        usleep(1000 + (round * 1777) % 20000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // Ended by a signal, not by itself: a writer that had already finished would prove nothing
        // about interrupted writes.
        ASSERT_TRUE(WIFSIGNALED(status));

        VBOX_CHECKPOINT cp;
        ASSERT_EQ(cp.parse(), 0) << "round " << round << ":\n" << read_text("vbox_checkpoint.xml");
        EXPECT_GE(cp.elapsed_time, 1);
        // The two times are tied together, so a file mixed from two checkpoints would show here
        // even if it parsed.
        EXPECT_DOUBLE_EQ(cp.cpu_time, cp.elapsed_time / 2);
        EXPECT_EQ(cp.webapi_port, 1234);
        EXPECT_EQ(cp.remote_desktop_port, 5678);
    }
}
