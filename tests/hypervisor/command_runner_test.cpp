// The command runner against a scripted stand-in tool (hv_fake_vboxmanage).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

// Every delay below is 5 times shorter in real time. Each measured gap also holds one start of
// the stand-in tool (tens of milliseconds under the sanitizers), which the scale magnifies.
const double kScale = 5.0;
// How much a gap may exceed its sleep: the tool's start, in scaled seconds, with room for load.
const double kRunSlack = 2.0;
// The comma expression runs scale_clock_for_process during static initialization, before main and
// the tests, and yields true whatever that call returns. kScale is a constant, so its value is
// already there at that point.
const bool kClockScaled = (hvtest::scale_clock_for_process(kScale), true);

// These codes do not fit a positive int, so they are compared in the signed form the runner
// returns and prints. 0x80BB0007 is -2135228409 here.
const int kLocked = static_cast<int>(0x80BB0007u);
const int kNoService = static_cast<int>(0x80080005u);

struct Call {
    double time;
    std::vector<std::string> args;
};

class RunnerTest : public ::testing::Test {
  protected:
    // HV_FAKE_DIR has to name the same directory that script() writes to and calls() reads from.
    // The assertion on kClockScaled guards the timing tests, whose bounds are in scaled seconds.
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        slot_.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
        slot_.set_env("HV_FAKE_DIR", slot_.root());
    }

    // Replaces the whole script. A line starting with "@@" opens an answer and holds its options
    // (exit status, signal, stream and so on), and the lines after it are the text to print.
    // Successive runs take successive answers and the last one repeats, so a single failing answer
    // fails every retry.
    void script(const std::string& responses) {
        hvtest::write_text(slot_.root() + "/responses", responses);
    }

    std::vector<Call> calls() {
        std::vector<Call> out;
        std::string text = hvtest::read_text(slot_.root() + "/calls");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t eol = text.find('\n', pos);
            std::istringstream head(text.substr(pos, eol - pos));
            pos = eol + 1;
            std::string word;
            Call c;
            int argc = 0;
            head >> word >> c.time >> argc;
            for (int i = 0; i < argc; i++) {
                size_t colon = text.find(':', pos);
                // The length decides where an argument ends, not a search for the separator, so
                // arguments with newlines or colons come back intact. For "3:a b" the text starts
                // after the colon and three bytes are taken.
                size_t len = std::stoul(text.substr(pos, colon - pos));
                c.args.push_back(text.substr(colon + 1, len));
                // Steps over the colon, the argument's bytes and the separator, to the next length
                // or the next run's header.
                pos = colon + 1 + len + 1;
            }
            out.push_back(c);
        }
        return out;
    }

    // Real gaps between runs, in the system's (scaled) seconds.
    std::vector<double> delays() {
        // n runs give n - 1 gaps, and fewer than two runs give none. A real gap of 0.2 s is
        // returned as 1.0.
        std::vector<Call> c = calls();
        std::vector<double> d;
        for (size_t i = 1; i < c.size(); i++) d.push_back((c[i].time - c[i - 1].time) * kScale);
        return d;
    }

    // vbm_popen with what it logs captured into err.
    int popen_logged(std::string& command, std::string& output, const char* item, bool log_error,
                     bool retry_failures, bool log_trace, std::string& err) {
        // The result is held in rc because the capture has to be ended before returning:
        // googletest allows one stderr capture at a time. The command is passed by reference and
        // comes back with the "VBoxManage -q " prefix.
        testing::internal::CaptureStderr();
        int rc = vm_.vbm_popen(command, output, item, log_error, retry_failures, log_trace);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }

    // Declared before vm_, so the slot is set up before the VM object is constructed and outlives
    // it.
    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

// The text with every "YYYY-MM-DD HH:MM:SS (<our pid>): " replaced by "<stamp>".
std::string without_stamps(const std::string& text) {
    // In the shape a 'd' stands for any digit and every other character must match itself. The
    // shape is 21 characters long; with pid 1234 the tail "1234): " adds 7, so a match skips 28.
    const std::string shape = "dddd-dd-dd dd:dd:dd (";
    const std::string tail = std::to_string(getpid()) + "): ";
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        // The length test has to come first, since compare throws when its start lies beyond the
        // end of the text. A stamp with another process's pid does not match and stays in the
        // output, where it fails the comparison.
        bool stamp = pos + shape.size() + tail.size() <= text.size() &&
                     text.compare(pos + shape.size(), tail.size(), tail) == 0;
        for (size_t i = 0; stamp && i < shape.size(); i++) {
            char c = text[pos + i];
            stamp = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == shape[i];
        }
        if (stamp) {
            out += "<stamp>";
            pos += shape.size() + tail.size();
        } else {
            out += text[pos++];
        }
    }
    return out;
}

// Ends in a newline because the tests expect the notes to follow this text directly.
const char kLockedOutput[] =
    "VBoxManage: error: The machine 'velor_x' is already locked for a session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports\n";

// Fixes how one run becomes one number. The text of an unreachable RPC server wins, then the first
// "(0x" code in the output, on either stream and even if the tool crashed afterwards. Without a
// code, a non-zero exit or a signal gives VBOX_CODE_TOOL_FAILED and a clean exit gives 0.
TEST_F(RunnerTest, ResultCodeIsReadFromTheOutput) {
    struct Case {
        const char* name;
        const char* response;
        int expected;
    } cases[] = {
        {"code in parentheses",
         "@@ exit=1\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component X\n",
         static_cast<int>(0x80004005u)},
        {"capital X is not a code",
         "@@ exit=1\nPower up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))\n",
         vboxmanage::VBOX_CODE_TOOL_FAILED},
        {"no closing parenthesis", "@@ exit=1 nonl\nerror (0x80bb0001",
         static_cast<int>(0x80bb0001u)},
        {"non-zero exit without a code", "@@ exit=1\nVBoxManage: error: something went wrong\n",
         vboxmanage::VBOX_CODE_TOOL_FAILED},
        {"usage error", "@@ exit=2 stderr\nVBoxManage: error: Unknown option: --bogus\n",
         vboxmanage::VBOX_CODE_TOOL_FAILED},
        {"killed by a signal", "@@ exit=0 signal=9\n0%...10%...\n",
         vboxmanage::VBOX_CODE_TOOL_FAILED},
        {"crashed after printing a code", "@@ exit=0 signal=11\nerror (0x80bb0003)\n",
         static_cast<int>(0x80bb0003u)},
        {"success status without a code", "@@ exit=0\nVBoxManage: warning: only a warning\n", 0},
        {"service gone overrides the code",
         "@@ exit=1\nRPC_S_SERVER_UNAVAILABLE\ncode (0x80bb0007)\n", static_cast<int>(0x800706BAu)},
        {"code on standard error", "@@ exit=1 stderr\nDetails: code (0x80bb0004), component\n",
         static_cast<int>(0x80bb0004u)},
        {"first code counts", "@@ exit=1\n(0x80bb0002) then (0x80bb0003)\n",
         static_cast<int>(0x80bb0002u)},
        {"plain success", "@@ exit=0\n7.1.4r165100\n", 0},
    };
    for (const Case& c : cases) {
        // The run count is not reset between cases. That works because a script with one answer
        // gives that answer to every run.
        script(c.response);
        std::string command = "VBoxManage -q list vms";
        // Starts with old text to show that the runner replaces the caller's string and does not
        // append to it.
        std::string output = "stale";
        EXPECT_EQ(c.expected, vboxmanage::VBOX_VM::vbm_popen_raw(command, output)) << c.name;
        EXPECT_EQ(std::string::npos, output.find("stale")) << c.name;
    }
}

TEST_F(RunnerTest, MissingOrUnrunnableToolIsACommandThatCannotStart) {
    // No VBoxManage on the search path: the shell says "not found" and exits 127.
    std::string command = "VBoxManage -q --version";
    std::string output;
    // Replaces the whole search path, so a VBoxManage installed on the test machine cannot be
    // found either.
    slot_.set_env("PATH", slot_.root() + "/nothing-here");
    EXPECT_EQ(-108, vboxmanage::VBOX_VM::vbm_popen_raw(command, output));
    EXPECT_NE(std::string::npos, output.find("not found")) << output;

    // A tool that is there but cannot be executed (126).
    std::string bin = slot_.root() + "/noexec";
    mkdir(bin.c_str(), 0755);
    hvtest::write_text(bin + "/VBoxManage", "not a program\n");
    // With no execute bit set at all, even root is refused, so the case holds when the tests run
    // as root.
    chmod((bin + "/VBoxManage").c_str(), 0644);
    slot_.set_env("PATH", bin);
    EXPECT_EQ(-108, vboxmanage::VBOX_VM::vbm_popen_raw(command, output));
}

// The listing is 10,690 bytes long (10 lines of 25, 90 of 26 and 300 of 27), so a runner that
// stopped after one 4 KiB read would lose most of it.
TEST_F(RunnerTest, OutputIsCapturedWholeAndCommandGetsThePrefix) {
    std::string big;
    for (int i = 0; i < 400; i++) big += "line " + std::to_string(i) + " of a long listing\n";
    script("@@ exit=0\n" + big);
    std::string command = "list vms ";
    std::string output;
    EXPECT_EQ(0, vm_.vbm_popen(command, output, "list", true, true, true));
    EXPECT_EQ(big, output);
    // The prefix is written into the caller's string. The trailing blank stays in the text but
    // must not turn into an empty fourth argument.
    EXPECT_EQ("VBoxManage -q list vms ", command);
    std::vector<Call> c = calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ((std::vector<std::string>{"-q", "list", "vms"}), c[0].args);
}

TEST_F(RunnerTest, InterruptedReadsStillCaptureEverything) {
    // The runtime samples CPU time with a SIGALRM timer; a handler installed
    // without SA_RESTART interrupts the read of the pipe many times.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old;
    // The handler goes in before the timer starts, because the default action of SIGALRM ends the
    // process.
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    // Fires every 2 ms, and the slow answer below gives it time to hit many reads. Each one then
    // fails with EINTR and has to be repeated, not taken as the end of the output.
    struct itimerval it = {{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &it, nullptr);

    // The code stands on the last line, so a read given up early shows twice: in the missing text
    // and in a result without the code.
    script("@@ exit=0 slow\nfirst\nsecond\nthird\nfourth\nfifth (0x80bb0001)\n");
    std::string command = "VBoxManage -q showvminfo x";
    std::string output;
    int rc = vboxmanage::VBOX_VM::vbm_popen_raw(command, output);

    // Undone in the reverse order: a tick arriving after the old handler is back could end the
    // test process. Both steps come before the checks.
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ("first\nsecond\nthird\nfourth\nfifth (0x80bb0001)\n", output);
    EXPECT_EQ(static_cast<int>(0x80bb0001u), rc);
}

// The second answer would succeed, so a retry would show as a result of 0 and a second call. The
// report prints the code as a signed decimal: 0x80004005 becomes -2147467259.
TEST_F(RunnerTest, OtherFailureIsNotRetriedWithoutRetryFailures) {
    script("@@ exit=1\nDetails: code NS_ERROR_FAILURE (0x80004005)\n@@ exit=0\nok\n");
    std::string command = "startvm \"x\"";
    std::string output;
    std::string err;
    int rc = popen_logged(command, output, "start VM", true, false, true, err);
    EXPECT_EQ(static_cast<int>(0x80004005u), rc);
    EXPECT_EQ(1u, calls().size());
    EXPECT_NE(std::string::npos, err.find("Error in start VM for VM: -2147467259\nCommand:\n"
                                          "VBoxManage -q startvm \"x\"\nOutput:\n"
                                          "Details: code NS_ERROR_FAILURE (0x80004005)\n"));
}

// A transient code is retried even though retry_failures is false here. The waits are 1, 2, 4, 8
// and 16 scaled seconds, 31 in all, which is about 6 real seconds for each case.
TEST_F(RunnerTest, TransientCodesRetryWithDoublingDelaysAndNotes) {
    struct Case {
        int code;
        const char* output;
        const char* notes;
    } cases[] = {
        {kLocked, kLockedOutput,
         "\nNotes:\n\n"
         "Another VirtualBox management application has locked the session for\n"
         "this VM. VELOR cannot properly monitor this VM\n"
         "and so this job will be aborted.\n\n"},
        {kNoService, "VBoxManage: error: Code Unknown Status 0x80080005 (0x80080005)\n",
         "\nNotes:\n\n"
         "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
         "be reinstalled.\n\n"},
    };
    for (const Case& c : cases) {
        // An empty call record keeps the previous case's runs out of delays(), and the zero count
        // starts the script again from its first answer.
        hvtest::write_text(slot_.root() + "/calls", "");
        hvtest::write_text(slot_.root() + "/count", "0");
        script(std::string("@@ exit=1\n") + c.output);
        std::string command = "controlvm \"x\" savestate";
        std::string output;
        std::string err;
        int rc = popen_logged(command, output, "stop VM", true, false, true, err);

        EXPECT_EQ(c.code, rc);
        std::vector<double> d = delays();
        // Has to be an assertion that stops the test, because the loop below indexes five
        // elements.
        ASSERT_EQ(5u, d.size()) << "six runs in all";
        const double expected[] = {1, 2, 4, 8, 16};
        // For the third gap the upper bound is 4 * 1.5 + 2 = 8, so waits that tripled (1, 3, 9)
        // would already fail there.
        for (int i = 0; i < 5; i++) {
            EXPECT_GT(d[i], expected[i] - 0.1) << "delay " << i;
            // Each gap also holds a start of the tool, which a loaded machine makes slow: the
            // bound only tells a doubling from a steeper growth.
            EXPECT_LT(d[i], expected[i] * 1.5 + kRunSlack) << "delay " << i;
        }
        // The notes appear once, after the last run's text, and only in the report.
        EXPECT_EQ(std::string(c.output) + c.notes, output);
        // The search for the notes starts at the report's position, so notes logged before it
        // would not count.
        size_t at = err.find("Error in stop VM for VM: " + std::to_string(c.code));
        ASSERT_NE(std::string::npos, at);
        EXPECT_NE(std::string::npos, err.find(c.notes, at));
        EXPECT_EQ(err.find("Error in"), err.rfind("Error in")) << "one report only";
    }
}

// An ordinary failure is retried because retry_failures is true, again six runs in all, but at a
// steady pace. The upper bound is 3 scaled seconds, so doubling waits would fail at the third gap,
// which would be 4.
TEST_F(RunnerTest, RetriedOtherFailureWaitsOneSecondWithoutNotes) {
    script("@@ exit=1\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
    std::string command = "modifyvm \"x\" --memory 512 ";
    std::string output;
    std::string err;
    int rc = popen_logged(command, output, "modifymem", true, true, true, err);
    EXPECT_EQ(static_cast<int>(0x80bb0004u), rc);
    std::vector<double> d = delays();
    ASSERT_EQ(5u, d.size());
    for (double x : d) {
        EXPECT_GT(x, 0.9);
        EXPECT_LT(x, 1.0 + kRunSlack);
    }
    EXPECT_EQ(std::string::npos, output.find("Notes:"));
    EXPECT_NE(std::string::npos, err.find("Error in modifymem for VM: -2135228412"));
}

// VBOX_CODE_TOOL_FAILED is -1001, a value of the runner's own, and it appears in both the report
// and the trace. It is not transient, so the second answer, a success, must stay unused.
TEST_F(RunnerTest, FailureWithoutACodeIsReportedAndNotRetriedAsTransient) {
    script(
        "@@ exit=1 stderr\nVBoxManage: error: Machine 'x' is not currently running.\n@@ "
        "exit=0\nok\n");
    std::string command = "controlvm \"x\" pause";
    std::string output;
    std::string err;
    int rc = popen_logged(command, output, "pause VM", true, false, true, err);
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED, rc);
    EXPECT_FALSE(vboxmanage::VBOX_VM::is_transient(rc, output));
    EXPECT_EQ(1u, calls().size());
    EXPECT_NE(
        std::string::npos,
        err.find("Error in pause VM for VM: -1001\nCommand:\nVBoxManage -q controlvm \"x\" pause\n"
                 "Output:\nVBoxManage: error: Machine 'x' is not currently running.\n"))
        << err;
    EXPECT_NE(std::string::npos, hvtest::read_text("vbox_trace.txt").find("Exit Code: -1001\n"));
}

// The last argument is a text that marks a failure as a normal answer. It overrides both log_error
// and retry_failures, which are true here, yet the caller still gets the failure code and the
// untouched output. The capture is done by hand because popen_logged has no such parameter.
TEST_F(RunnerTest, ExpectedAnswerIsLeftToTheCallerWithoutRetryOrReport) {
    script("@@ exit=1\nThis machine does not have any snapshots\n@@ exit=0\nok\n");
    std::string command = "snapshot \"x\" list ";
    std::string output;
    std::string err;
    testing::internal::CaptureStderr();
    int rc = vm_.vbm_popen(command, output, "enumerate snapshot(s)", true, true, true,
                           "does not have any snapshots");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_FAILED, rc);
    EXPECT_EQ("This machine does not have any snapshots\n", output);
    EXPECT_EQ(1u, calls().size());
    EXPECT_EQ("", err);
}

// What a Linux host prints (the real tool, 7.2) when its service cannot be reached or goes away.
TEST_F(RunnerTest, LinuxFormsOfAnUnreachableServiceAreRetriedAsTransient) {
    const char* const notes =
        "\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need to\nbe "
        "reinstalled.\n\n";
    struct Case {
        const char* name;
        const char* output;
        int code;
    } cases[] = {
        {"no service to connect to",
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error "
         "(extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         static_cast<int>(0xC1F30200u)},
        {"service stopped during the call",
         "VBoxManage: error: Code NS_ERROR_CALL_FAILED (0x800706BE) - Call to remote object failed "
         "(extended info not available)\n"
         "VBoxManage: error: Context: \"GetState(&machineState)\" at line 520 of file "
         "VBoxManageInfo.cpp\n",
         vboxmanage::VBOX_CODE_CALL_FAILED},
        {"service killed during the call",
         "VBoxManage: error: Code NS_ERROR_ABORT (0x80004004) - Operation aborted (extended info "
         "not "
         "available)\n",
         vboxmanage::VBOX_CODE_ABORTED},
    };
    // Two failures followed by a success: the waits of 1 and 2 scaled seconds show that the text
    // was taken as transient, since retry_failures is false and an ordinary failure would have
    // stopped after one run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::write_text(slot_.root() + "/calls", "");
        hvtest::write_text(slot_.root() + "/count", "0");
        script(std::string("@@ exit=1 stderr\n") + c.output + "@@ exit=1 stderr\n" + c.output +
               "@@ exit=0\nVMState=\"running\"\n");
        std::string command = "showvminfo \"x\" --machinereadable ";
        std::string output;
        std::string err;
        EXPECT_EQ(0, popen_logged(command, output, "VM state", true, false, true, err));
        std::vector<double> d = delays();
        ASSERT_EQ(2u, d.size());
        EXPECT_GT(d[0], 0.9);
        EXPECT_GT(d[1], 1.9) << "growing delays";
    }
    // When it never comes back, the report carries the notes of a missing service.
    hvtest::write_text(slot_.root() + "/count", "0");
    // One answer repeats through all the retries, so the call ends in failure. log_error is true,
    // which is what adds the notes to the output.
    script(std::string("@@ exit=1 stderr\n") + cases[0].output);
    std::string command = "list hostinfo ";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cases[0].code, vm_.vbm_popen(command, output, "host info", true, false, false));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(cases[0].output) + notes, output);

    // The generic code alone, with error details, is an ordinary failure.
    EXPECT_FALSE(vboxmanage::VBOX_VM::is_transient(
        vboxmanage::VBOX_CODE_ABORTED, "Details: code NS_ERROR_ABORT (0x80004004), component X\n"));
}

// Output holds the last run's text alone: the two locked answers before it leave nothing behind,
// neither in the output nor in the log.
TEST_F(RunnerTest, TransientFailureThatPassesIsSilent) {
    script(std::string("@@ exit=1\n") + kLockedOutput + "@@ exit=1\n" + kLockedOutput +
           "@@ exit=0\nVM has been successfully started.\n");
    std::string command = "startvm \"x\" --type headless";
    std::string output;
    std::string err;
    int rc = popen_logged(command, output, "start VM", true, false, true, err);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("VM has been successfully started.\n", output);
    EXPECT_EQ(3u, calls().size());
    EXPECT_EQ("", err);
}

// The same locked answer gets notes elsewhere in these tests, where log_error is true. With it
// false the caller sees the code and exactly what the tool printed, which suits a probe whose
// failure is a normal outcome.
TEST_F(RunnerTest, WithoutLogErrorTheFailureIsSilentAndOutputHasNoNotes) {
    script(std::string("@@ exit=1\n") + kLockedOutput);
    std::string command = "list extpacks";
    std::string output;
    std::string err;
    int rc = popen_logged(command, output, "extpack detection", false, false, true, err);
    EXPECT_EQ(kLocked, rc);
    EXPECT_EQ(kLockedOutput, output);
    EXPECT_EQ("", err);
}

// Retries are recorded as runs of their own: two failures and a success leave three records and
// three replay lines, while the caller sees just the final 0.
TEST_F(RunnerTest, EveryRunLeavesOneTraceRecordAndOneReplayLine) {
    script(
        "@@ exit=1\nfirst failure (0x80bb0004)\n@@ exit=1\nsecond failure (0x80bb0004)\n@@ "
        "exit=0\ndone\n");
    std::string command = "storagectl \"x\" --name \"Hard Disk Controller\" --remove ";
    std::string output;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, vm_.vbm_popen(command, output, "storage", true, true, true));
    testing::internal::GetCapturedStderr();

    const std::string line =
        "VBoxManage -q storagectl \"x\" --name \"Hard Disk Controller\" --remove ";
    // The replay file holds bare commands, one to a line, with no stamps or results. The trailing
    // blank is part of the command text and is kept.
    EXPECT_EQ(line + "\n" + line + "\n" + line + "\n", hvtest::read_text("vbox_replay.txt"));

    std::string trace = hvtest::read_text("vbox_trace.txt");
    // Date, time and pid differ from run to run, so they are replaced before the whole trace is
    // compared. A record ends in an empty line: the output's own newline and one more.
    std::string stamp_free = without_stamps(trace);
    EXPECT_EQ("<stamp>\nCommand: " + line +
                  "\nExit Code: -2135228412\nOutput:\nfirst failure (0x80bb0004)\n\n"
                  "<stamp>\nCommand: " +
                  line +
                  "\nExit Code: -2135228412\nOutput:\nsecond failure (0x80bb0004)\n\n"
                  "<stamp>\nCommand: " +
                  line + "\nExit Code: 0\nOutput:\ndone\n\n",
              stamp_free);
}

// The paths are relative to the working directory, so a trace file left there by an earlier test
// would fail this one.
TEST_F(RunnerTest, NoTraceWhenNotAsked) {
    script("@@ exit=0\nVMState=\"running\"\n");
    std::string command = "showvminfo \"x\" --machinereadable ";
    std::string output;
    EXPECT_EQ(0, vm_.vbm_popen(command, output, "VM state", false, false, false));
    EXPECT_FALSE(access("vbox_trace.txt", F_OK) == 0);
    EXPECT_FALSE(access("vbox_replay.txt", F_OK) == 0);
}

// Sends all the values in one command, so a quoting mistake in one would also shift or split the
// arguments after it.
TEST_F(RunnerTest, HostileValuesReachTheToolAsOneArgument) {
    const std::string hostile[] = {
        "name with \"double quotes\"",
        "back\\slash\\\\ and trailing\\",
        "$HOME and ${PATH} and $(touch pwned_dollar)",
        "`touch pwned_backquote`",
        "  blanks   inside  ",
        "new\nline; touch pwned_newline",
        "'single' & | ; < > * ? ~ # !",
        "",
    };
    script("@@ exit=0\nok\n");
    std::string command = "modifyvm ";
    for (const std::string& v : hostile) {
        // append_quoted adds the surrounding quotes itself; the loop supplies just the blank
        // between arguments.
        vboxmanage::append_quoted(command, v);
        command += " ";
    }
    std::string output;
    EXPECT_EQ(0, vm_.vbm_popen(command, output, "quoting", true, true, true));
    std::vector<Call> c = calls();
    ASSERT_EQ(1u, c.size());
    std::vector<std::string> expected = {"-q", "modifyvm"};
    for (const std::string& v : hostile) expected.push_back(v);
    EXPECT_EQ(expected, c[0].args);
    // These files would appear in the working directory if a shell had run the text instead of
    // handing it over as an argument.
    for (const char* f : {"pwned_dollar", "pwned_backquote", "pwned_newline"}) {
        EXPECT_NE(0, access(f, F_OK)) << f;
    }
}

// Covers the splitting itself, without append_quoted. Blanks and tabs in a row count as one
// separator, quoted and bare pieces that touch form one word, and neither the * in double quotes
// nor the $x in single quotes is expanded. In double quotes a backslash is dropped only before a
// quote, a backslash, a dollar sign or a backquote.
TEST_F(RunnerTest, CommandTextBecomesTheArgumentsTheShellWouldHaveMade) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
    } cases[] = {
        {"VBoxManage -q list vms ", {"-q", "list", "vms"}},
        {"VBoxManage  -q\tshowvminfo \"a b\"  --machinereadable ",
         {"-q", "showvminfo", "a b", "--machinereadable"}},
        {"VBoxManage -q x \"\" \"\\\"\\\\\\$\\`\"", {"-q", "x", "", "\"\\$`"}},
        // Inside double quotes a backslash before any other character stays.
        {"VBoxManage -q x \"C:\\dir\\n\"", {"-q", "x", "C:\\dir\\n"}},
        {"VBoxManage -q debugvm \"v\" statistics --pattern \"/Devices/*/TransmitBytes\" ",
         {"-q", "debugvm", "v", "statistics", "--pattern", "/Devices/*/TransmitBytes"}},
        {"VBoxManage -q x pre\"quoted part\"post", {"-q", "x", "prequoted partpost"}},
        {"VBoxManage -q x a\\ b 'single $x'", {"-q", "x", "a b", "single $x"}},
        {"VBoxManage -q x \"line one\nline two\"", {"-q", "x", "line one\nline two"}},
    };
    script("@@ exit=0\nok\n");
    for (const Case& c : cases) {
        hvtest::write_text(slot_.root() + "/calls", "");
        std::string command = c.command;
        std::string output;
        EXPECT_EQ(0, vboxmanage::VBOX_VM::vbm_popen_raw(command, output)) << c.command;
        std::vector<Call> got = calls();
        ASSERT_EQ(1u, got.size()) << c.command;
        EXPECT_EQ(c.args, got[0].args) << c.command;
    }
}

// The same -108 as for a missing tool, but here the command text itself is rejected: no run is
// recorded.
TEST_F(RunnerTest, UnterminatedQuoteIsACommandThatCannotStart) {
    std::string command = "VBoxManage -q x \"open";
    std::string output;
    EXPECT_EQ(-108, vboxmanage::VBOX_VM::vbm_popen_raw(command, output));
    EXPECT_TRUE(calls().empty());
}

// The callers match English text such as "does not have any snapshots", so the tool must not
// translate its messages. LC_ALL overrides LANG and the other locale variables, so setting that
// one is enough.
TEST_F(RunnerTest, ToolRunsWithUntranslatedMessagesOnly) {
    slot_.set_env("LC_ALL", "de_DE.UTF-8");
    slot_.set_env("LANG", "de_DE.UTF-8");
    script("@@ exit=0 printenv=LC_ALL\n");
    std::string command = "VBoxManage -q list hostinfo ";
    std::string output;
    EXPECT_EQ(0, vboxmanage::VBOX_VM::vbm_popen_raw(command, output));
    EXPECT_EQ("LC_ALL=C\n", output);
    EXPECT_STREQ("de_DE.UTF-8", getenv("LC_ALL")) << "only the tool's environment changes";

    // Removed from the test's own environment so that LANG is the locale setting left to pass on.
    slot_.unset_env("LC_ALL");
    script("@@ exit=0 printenv=LANG\n");
    EXPECT_EQ(0, vboxmanage::VBOX_VM::vbm_popen_raw(command, output));
    EXPECT_EQ("LANG=de_DE.UTF-8\n", output) << "the rest of the environment is passed on";
}

// The limit counts in scaled seconds, as dtime() does, so 3.0 lasts about 0.6 s of real time. What
// the tool printed before it hung is kept, and a line naming the limit follows it.
TEST_F(RunnerTest, HungToolIsKilledWithItsGroupAtItsTimeLimit) {
    script("@@ exit=0 hang\npartial answer\n");
    std::string command = "VBoxManage -q showvminfo \"x\" --machinereadable ";
    std::string output;
    double start = dtime();
    int rc = vboxmanage::VBOX_VM::vbm_popen_raw(command, output, 3.0);
    double took = dtime() - start;
    EXPECT_EQ(vboxmanage::VBOX_CODE_TOOL_TIMED_OUT, rc);
    EXPECT_GT(took, 2.9);
    EXPECT_LT(took, 3.0 + kRunSlack);
    EXPECT_EQ("partial answer\nThe command did not finish within 3 seconds and was killed.\n",
              output);
    // The child it left holding the pipe went with it.
    int child = atoi(hvtest::read_text(slot_.root() + "/hang_child").c_str());
    ASSERT_GT(child, 0);
    // Gone, or a zombie left for whoever inherited it.
    auto alive = [child] {
        // The process name stands in parentheses and may itself contain one, so the last ')' is
        // the one to search for. The state letter comes two characters later: in "123 (sh) Z 1" it
        // is the Z. An empty text, as when the process is gone, counts as not alive.
        std::string stat = hvtest::read_text("/proc/" + std::to_string(child) + "/stat");
        size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    // The kill and the clean-up by the new parent need not be finished when the runner returns, so
    // this polls up to 100 times, 10 ms apart.
    for (int i = 0; i < 100 && alive(); i++) usleep(10000);
    EXPECT_FALSE(alive());
    // Being transient, a timeout is retried by vbm_popen like a service that cannot be reached.
    EXPECT_TRUE(vboxmanage::VBOX_VM::is_transient(rc, output));
}

// Commands that save, start, snapshot or restore a VM move its memory or disk state and get the
// long limit. The machine named "savestate" shows that the choice follows the subcommand and not a
// word found anywhere in the text.
TEST_F(RunnerTest, TimeLimitFollowsWhatTheCommandMoves) {
    struct Case {
        const char* command;
        double limit;
    } cases[] = {
        {"VBoxManage -q showvminfo \"x\" --machinereadable ", vboxmanage::TOOL_TIME_LIMIT},
        {"VBoxManage -q list hostinfo ", vboxmanage::TOOL_TIME_LIMIT},
        {"VBoxManage -q controlvm \"x\" pause", vboxmanage::TOOL_TIME_LIMIT},
        {"VBoxManage -q controlvm \"savestate\" poweroff", vboxmanage::TOOL_TIME_LIMIT},
        {"VBoxManage -q controlvm \"x\" savestate", vboxmanage::LONG_TOOL_TIME_LIMIT},
        {"VBoxManage -q startvm \"x\" --type headless", vboxmanage::LONG_TOOL_TIME_LIMIT},
        {"VBoxManage -q snapshot \"x\" take velor_10", vboxmanage::LONG_TOOL_TIME_LIMIT},
        {"VBoxManage -q snapshot \"x\" restorecurrent ", vboxmanage::LONG_TOOL_TIME_LIMIT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.limit, vboxmanage::VBOX_VM::command_time_limit(c.command)) << c.command;
    }
    // Bounds on the constants themselves: a hung query is given up within five minutes, and the
    // long limit is at least ten times the short one.
    EXPECT_LE(vboxmanage::TOOL_TIME_LIMIT, 300);
    EXPECT_GE(vboxmanage::LONG_TOOL_TIME_LIMIT, 10 * vboxmanage::TOOL_TIME_LIMIT);
}

// Works on a double-quoted string: a quote, backslash, dollar sign and backquote each get a
// backslash, and other text passes unchanged.
TEST_F(RunnerTest, QuotedEscapesOnlyTheShellCharacters) {
    EXPECT_EQ("\"plain name\"", vboxmanage::quoted("plain name"));
    EXPECT_EQ("\"a\\\"b\\\\c\\$d\\`e\"", vboxmanage::quoted("a\"b\\c$d`e"));
}

TEST(LogMsgTest, WritesStampPidAndMessage) {
    testing::internal::CaptureStderr();
    // The result counts the message alone, 34 characters here, without the stamp or the newline. A
    // null format returns 0 and writes nothing, not even a stamp, which the single line in err
    // confirms.
    int n = log_msg("Setting CPU throttle for VM. (%d%%)", 50);
    int none = log_msg(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<int>(strlen("Setting CPU throttle for VM. (50%)")), n);
    EXPECT_EQ(0, none);
    EXPECT_EQ("<stamp>Setting CPU throttle for VM. (50%)\n", without_stamps(err));
}

}  // namespace
