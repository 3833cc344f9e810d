// VirtualBox logs: copies and tails, dumps, guest log lines, failure
// signatures, and the floppy accessors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/floppy_io.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

// Runs the log readers, guest line relay, log dump and floppy accessors of a VBOX_VM against files
// in a temporary slot. Two fixtures feed them: one writes the logs by hand, so sizes, stamps and
// line ends are exact, and the other has the simulator's VM process write them. Paths are relative
// to the slot, so a log written under the VM's folder is read back through the copy that
// get_vm_log leaves beside it. Relaying keeps state between calls in vm_log_timestamp, so the
// order of log writes and dump calls matters.
class VmLogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder made below carries this same name, because the VM's log is looked up under
        // its master name.
        vm_.vm_master_name = "velor_test";
        vm_.vm_name = "velor_test";
        vm_.virtualbox_home_directory = slot_.vbox_home();
        mkdir("velor_test", 0755);
        mkdir("velor_test/Logs", 0755);
    }

    void write_vm_log(const std::string& text) {
        hvtest::write_text("velor_test/Logs/VBox.log", text);
    }

    // Declared before vm_, so the VM object is destroyed first, while the slot still exists.
    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

// A log of lines "line NNNNN xxx...\n", each 100 characters long.
std::string numbered_lines(int n) {
    // The numbers need five digits or fewer, or the lines grow past 100 characters and the sizes
    // worked out from them no longer hold.
    std::string s;
    for (int i = 0; i < n; i++) {
        char head[32];
        snprintf(head, sizeof(head), "line %05d ", i);
        // The head is 11 characters ("line ", five digits, a space), so 88 x's and the line feed
        // bring the line to 100.
        s += head + std::string(100 - 11 - 1, 'x') + "\n";
    }
    return s;
}

// The reader drops text up to the first line feed once the bytes read come within 115 of the
// limit. With 8192 that begins at 8077: 8076 + 115 is 8191 and keeps its first line, while 8077 +
// 115 reaches 8192 and loses its leading 77 bytes, leaving 80 whole lines. For the 20000-byte log,
// 8192 is 92 + 81 * 100, so the 92-byte remainder of a line goes and 8100 bytes stay.
TEST_F(VmLogsTest, TailStartsAtAWholeLineOnlyWhenItMayHaveCutOne) {
    struct Case {
        size_t size;  // bytes of the log file
        bool tail_only;
        size_t expected;  // bytes of the text read
    } cases[] = {
        {8076, true, 8076},     // shorter than 8192 - 115: the first line is kept
        {8077, true, 8000},     // long enough: everything up to the first line feed goes
        {20000, true, 8100},    // the last 8192 bytes start 92 bytes into a line
        {20000, false, 20000},  // whole file
    };
    for (const Case& c : cases) {
        std::string log = numbered_lines(300).substr(0, 20000);
        // Cut from the front so the file ends with a whole line.
        std::string text = log.substr(log.size() - c.size);
        write_vm_log(text);
        // Text from an earlier read must be replaced, not added to; eight leftover bytes would
        // break the size check.
        std::string out = "previous";
        EXPECT_EQ(0, vm_.get_vm_log(out, c.tail_only, 8192));
        EXPECT_EQ(c.expected, out.size()) << c.size;
        // The size alone could match with the wrong bytes, so the result must also be the very end
        // of the log.
        EXPECT_EQ(text.substr(text.size() - out.size()), out) << c.size;
    }
}

TEST_F(VmLogsTest, LogsAreReadThroughTheirCopiesInTheSlot) {
    std::string out = "unchanged";
    // A missing log counts as success here, so a caller can't tell it from a read by the result
    // and has to clear the text itself if old contents would mislead it.
    EXPECT_EQ(0, vm_.get_vm_log(out, true, 8192));
    EXPECT_EQ("unchanged", out) << "no log and no copy: text left as it was";

    write_vm_log("00:00:01.000000 first run\n");
    EXPECT_EQ(0, vm_.get_vm_log(out, true, 8192));
    EXPECT_EQ("00:00:01.000000 first run\n", out);
    EXPECT_EQ("00:00:01.000000 first run\n", hvtest::read_text("VBox.log"));

    // The VM's folder is gone (deregistered); the older copy still answers.
    ASSERT_EQ(0, unlink("velor_test/Logs/VBox.log"));
    // Cleared first, because a read that found nothing would leave the same text in place and the
    // check would pass on it.
    out.clear();
    EXPECT_EQ(0, vm_.get_vm_log(out, false, 0));
    EXPECT_EQ("00:00:01.000000 first run\n", out);

    // The service log lives in VirtualBox's home directory, not in the VM's folder, but goes
    // through a slot copy in the same way.
    hvtest::write_text(slot_.vbox_home() + "/VBoxSVC.log", "service log\n");
    EXPECT_EQ(0, vm_.get_system_log(out, true, 8192));
    EXPECT_EQ("service log\n", out);
    EXPECT_EQ("service log\n", hvtest::read_text("VBoxSVC.log"));
}

TEST_F(VmLogsTest, TraceLogIsReadInPlace) {
    std::string out = "unchanged";
    // Unlike the VM log, a missing trace file is reported as an error, though the text is still
    // left alone.
    EXPECT_EQ(-161, vm_.get_trace_log(out, true, 8192));
    EXPECT_EQ("unchanged", out);
    hvtest::write_text("vbox_trace.txt", "record\n");
    EXPECT_EQ(0, vm_.get_trace_log(out, true, 8192));
    EXPECT_EQ("record\n", out);
}

// A line is relayed when it carries the guest tag, ends in a line feed and has a stamp later than
// the last one relayed. Starting from zero, 00:00:01.000100 passes and becomes the mark; the equal
// and the older stamps after it are skipped, and 00:01:00 then moves the mark on.
TEST_F(VmLogsTest, GuestLinesAreRelayedOnceInOrder) {
    // The conversions in the first line must come out as written, which shows that guest text is
    // not used as a format string.
    write_vm_log(
        "00:00:01.000100 VMMDev: Guest Log: boot %s %n started\n"
        "00:00:01.000100 VMMDev: Guest Log: same stamp, skipped\n"
        "00:00:00.999999 VMMDev: Guest Log: older, skipped\n"
        "garbage VMMDev: Guest Log: no stamp\n"
        "00:00:02.000000 NAT: not a guest line\n"
        "00:01:00.000000 VMMDev: Guest Log: a minute in\n"
        "00:02:00.000000 VMMDev: Guest Log: unfinished line");
    testing::internal::CaptureStderr();
    vm_.dump_guest_log_entries();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("): Guest Log: boot %s %n started\n"));
    EXPECT_NE(std::string::npos, err.find("): Guest Log: a minute in\n"));
    for (const char* not_relayed :
         {"same stamp", "older", "no stamp", "not a guest", "unfinished"}) {
        EXPECT_EQ(std::string::npos, err.find(not_relayed)) << not_relayed;
    }
    // The mark stays at the last relayed line, one minute, and not at the unfinished one's two.
    // Had it moved on, the completed line would be skipped at the next poll as having an old
    // stamp.
    EXPECT_EQ(0, vm_.vm_log_timestamp.hours);
    EXPECT_EQ(1, vm_.vm_log_timestamp.minutes);
    EXPECT_EQ(0, vm_.vm_log_timestamp.seconds);

    // The next poll reads the same tail again plus one new line.
    write_vm_log(hvtest::read_text("velor_test/Logs/VBox.log") +
                 "\n00:02:00.000001 VMMDev: Guest Log: later by a microsecond\n");
    testing::internal::CaptureStderr();
    vm_.dump_guest_log_entries();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Guest Log: unfinished line\n"));
    EXPECT_NE(std::string::npos, err.find("Guest Log: later by a microsecond\n"));
    // These lines are still in the tail, and only the saved stamp keeps them from being relayed a
    // second time.
    EXPECT_EQ(std::string::npos, err.find("boot"));
    EXPECT_EQ(std::string::npos, err.find("a minute in"));
}

// A log copied from a host that ends its lines with CR LF.
TEST_F(VmLogsTest, GuestLinesLoseTheCarriageReturnOfCrLfLines) {
    write_vm_log(
        "00:00:01.000100 VMMDev: Guest Log: BIOS: VirtualBox 7.0.14\r\n"
        "00:00:02.000000 VMMDev: Guest Log: \r\n"
        "00:00:03.000000 VMMDev: Guest Log: ends with a lone CR\r\r\n");
    testing::internal::CaptureStderr();
    vm_.dump_guest_log_entries();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("): Guest Log: BIOS: VirtualBox 7.0.14\n")) << err;
    EXPECT_NE(std::string::npos, err.find("): Guest Log: \n")) << err;
    // Only the line end's CR goes; one inside the text stays as the guest wrote it.
    EXPECT_NE(std::string::npos, err.find("): Guest Log: ends with a lone CR\r\n")) << err;
    // The one CR left is the inner one of the third line; its line end, like those of the other
    // two, has lost its own.
    EXPECT_EQ(1u, std::count(err.begin(), err.end(), '\r')) << err;
}

TEST_F(VmLogsTest, DumpWritesTheThreeLogsOnlyWhenAsked) {
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(false);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());

    hvtest::write_text(slot_.vbox_home() + "/VBoxSVC.log", "svc\n");
    write_vm_log("vm\n");
    hvtest::write_text("vbox_trace.txt", "trace\n");
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(true);
    EXPECT_EQ(
        "\n    Hypervisor System Log:\n\nsvc\n\n    VM Execution Log:\n\nvm\n\n    VM Trace "
        "Log:\n\ntrace\n",
        testing::internal::GetCapturedStderr());

    // A VM process that has ended with a status adds the exit code, logs or not.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    if (child == 0) _exit(3);
    siginfo_t info;
    // WNOWAIT waits for the child to end but leaves it waitable, so the dump can still collect its
    // status through vm_pid.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
    vm_.vm_pid = child;
    testing::internal::CaptureStderr();
    vm_.dump_hypervisor_logs(false);
    // The raw wait status is printed, not the exit code alone: 3 sits in the second byte, and 3 *
    // 256 is 768, or 0x300.
    EXPECT_EQ("\n    VM Exit Code: 768 (0x300)\n\n", testing::internal::GetCapturedStderr());
}

// Both the channel object and enable_floppyio are needed. Either accessor returns 1 without the
// object, and a failed read leaves the caller's data untouched.
TEST_F(VmLogsTest, FloppyAccessorsNeedTheChannel) {
    std::string data = "unchanged";
    EXPECT_EQ(1, vm_.write_floppy("init data"));
    EXPECT_EQ(1, vm_.read_floppy(data));
    EXPECT_EQ("unchanged", data);

    vm_.floppy = new FloppyIONS::FloppyIO("floppy.img");
    ASSERT_TRUE(vm_.floppy->ready());
    EXPECT_EQ(1, vm_.write_floppy("init data")) << "enable_floppyio is off";

    vm_.enable_floppyio = true;
    EXPECT_EQ(0, vm_.write_floppy("init data"));
    {
        // A second object on the same image plays the guest's end. Its scope closes before the
        // host reads the reply.
        FloppyIONS::FloppyIO guest(
            "floppy.img", FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT | FloppyIONS::F_CLIENT);
        EXPECT_EQ("init data", guest.receive());
        guest.send("from the guest");
    }
    EXPECT_EQ(0, vm_.read_floppy(data));
    EXPECT_EQ("from the guest", data);
}

// The same checks on logs that the simulator's VM process wrote.
class SimulatorLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        slot_.use_simulator();
        vm_.vm_name = vm_.vm_master_name = "velor_log";
        vm_.virtualbox_home_directory = slot_.vbox_home();
        // The disk's contents are the script the simulated guest follows: its log lines turn up as
        // guest lines in the VM log, and oom leaves the trace of a guest out of memory. The %s and
        // %d are there to be relayed literally.
        hvtest::write_text("disk.vdi",
                           "#kelvane-guest-script\nlog boot %s %d done\noom\nlog after\nidle\n");
        // The order is fixed: the controller needs a registered VM, and the disk needs the
        // controller it is attached to.
        tool("createvm --name \"velor_log\" --basefolder \"" + slot_.slot() +
             "\" --ostype \"Linux26\" --register");
        tool("storagectl \"velor_log\" --name \"Hard Disk Controller\" --add \"sata\" ");
        tool(
            "storageattach \"velor_log\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
            "--type hdd --medium \"" +
            slot_.slot() + "/disk.vdi\" ");
    }

    // Goes through the VM object's own command runner and drops the output, so tests see only the
    // result code.
    int tool(std::string command) {
        std::string out;
        return vm_.vbm_popen(command, out, "test", false, false, false);
    }

    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

// Every text must trigger its own check and none of the other five. An index of -1 equals no i in
// the loop, so all six checks must then stay false.
TEST_F(SimulatorLogTest, FailedStartsShowTheirSignature) {
    struct Case {
        const char* text;
        int check;  // -1: none of the six
    } cases[] = {
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", 0},
        {"VERR_SVM_DISABLED", 0},
        {"VERR_VMX_MSR_VMXON_DISABLED", 0},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", 0},
        // What hosts of VirtualBox 5 to 7 print when the firmware has VT-x or AMD-V off.
        {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED).", 0},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_VMX_DISABLED", 0},
        {"VERR_VMX_MSR_SMX_VMX_DISABLED", 0},
        {"AMD-V is disabled in the BIOS (or by the host OS). (VERR_SVM_DISABLED)", 0},
        {"VERR_VMX_IN_VMX_ROOT_MODE", 1},
        {"VERR_SVM_IN_USE", 1},
        {"VERR_VMX_NO_VMX", 2},
        {"VERR_SVM_NO_SVM", 2},
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))", 3},
        // Linux and macOS hosts name the code differently.
        {"Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE (0X80004005))", 3},
        {"VERR_EM_NO_MEMORY", 4},
        {"VERR_NO_MEMORY", 4},
        // The host's other allocators running out (a VirtualBox 7.0 host).
        {"Failed to allocate the low memory of the VM (VERR_NO_LOW_MEMORY)", 4},
        {"VERR_NO_PHYS_MEMORY", 4},
        {"VERR_NO_CONT_MEMORY", 4},
        {"VERR_NO_MORE_HANDLES", -1},
        {"EXIT_OUT_OF_MEMORY", 5},
        {"VERR_FILE_NOT_FOUND", -1},
        {"verr_no_memory", -1},  // case-sensitive
        {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0x80004005))", -1},
    };
    for (const Case& c : cases) {
        hvtest::write_text(slot_.vbox_home() + "/sim-faults.conf",
                           std::string("vm * times=1 start-failure=\"") + c.text + "\"\n");
        EXPECT_NE(0, tool("startvm \"velor_log\" --type headless")) << c.text;
        // get_vm_log leaves the text alone when it finds no log, so without this the previous
        // case's signature could answer for the present one.
        vm_.vm_log.clear();
        vm_.get_vm_log(vm_.vm_log, true, 8192);
        // Makes sure the text reached the log; otherwise the cases that expect no match would pass
        // on an empty one.
        ASSERT_NE(std::string::npos, vm_.vm_log.find(c.text)) << vm_.vm_log;
        // The order here defines the check numbers used in the table, so a new check belongs at
        // the end or the table has to be renumbered.
        bool got[] = {
            vm_.log_shows_vm_extensions_disabled(),    vm_.log_shows_vm_extensions_in_use(),
            vm_.log_shows_vm_extensions_unsupported(), vm_.log_shows_power_up_failure(),
            vm_.log_shows_host_out_of_memory(),        vm_.log_shows_guest_out_of_memory()};
        for (int i = 0; i < 6; i++) EXPECT_EQ(i == c.check, got[i]) << c.text << " check " << i;
    }
}

TEST_F(SimulatorLogTest, RunningGuestLinesAndGuestOutOfMemory) {
    ASSERT_EQ(0, tool("startvm \"velor_log\" --type headless"));
    std::string log;
    // Polls for up to about five seconds (250 times 20 ms). The script logs "after" behind its oom
    // step, so once that line shows, the out-of-memory trace is in the log too.
    for (int i = 0; i < 250 && log.find("Guest Log: after") == std::string::npos; i++) {
        usleep(20000);
        vm_.get_vm_log(log, true, 8192);
    }
    // The signature checks take no argument and look at vm_log, so the polled text has to be put
    // there first.
    vm_.vm_log = log;
    EXPECT_TRUE(vm_.log_shows_guest_out_of_memory()) << log;
    EXPECT_FALSE(vm_.log_shows_host_out_of_memory());

    testing::internal::CaptureStderr();
    vm_.dump_guest_log_entries();
    // The second call meets the same lines again and must add nothing.
    vm_.dump_guest_log_entries();
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("): Guest Log: boot %s %d done\n");
    EXPECT_NE(std::string::npos, first) << err;
    // The first and the last match are at the same place, so the line appears exactly once.
    EXPECT_EQ(first, err.rfind("): Guest Log: boot")) << "relayed once";
    EXPECT_NE(std::string::npos, err.find("): Guest Log: after\n"));
}

}  // namespace
