// The classification of a failed start, with the VM log read at that moment.
#include "driver/start_sequence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "driver/support/driver_fixture.h"

TEST(StartFailure, FirstMatchingRuleWins) {
    struct Case {
        int r;
        const char* log;
        int rule;
        bool unrecoverable;
        int status;
        bool skip_cleanup, dump_logs;
        const char* reason;
    } cases[] = {
        {-1000, "", 1, false, 0, false, false, "VM environment needed to be cleaned up."},
        {-149, "", 2, false, 0, false, false, "VM environment needed to be cleaned up."},
        {-178, "", 3, false, 0, false, false, "Please upgrade VELOR to the latest version."},
        {static_cast<int>(0x800706BAu), "VERR_SVM_DISABLED", 4, true, -148, true, false, ""},
        {static_cast<int>(0x80BB0007u), "", 5, false, 0, false, false,
         "VM environment needed to be cleaned up."},
        {-1, "x VERR_VMX_MSR_LOCKED_OR_DISABLED y", 6, true, -148, false, false, ""},
        {-1, "VERR_VMX_NO_VMX", 7, true, -1, false, false, ""},
        {-1, "VERR_SVM_IN_USE", 8, false, 0, false, false,
         "Forign VM Hypervisor locked hardware acceleration features."},
        {-1, "failed: VERR_NO_MEMORY", 9, false, 0, false, false,
         "VM Hypervisor was unable to allocate enough memory to start VM."},
        // VirtualBox's kernel driver missing: no VM starts here until it is back.
        {static_cast<int>(0x80004005u), "Kernel driver not installed (rc=-1908)", 13, false, 0,
         false, false, "Please update/recompile VirtualBox kernel drivers."},
        {static_cast<int>(0x80004005u),
         "where: suplibOsInit what: 3 VERR_VM_DRIVER_NOT_INSTALLED (-1908) - The support driver "
         "is not installed. On linux, open returned ENOENT.",
         13, false, 0, false, false, "Please update/recompile VirtualBox kernel drivers."},
        {-108, "", 10, true, -108, false, true, ""},  // register-only
        // The floppy image could not be written: a full disk, for a while.
        {-105, "", 11, false, 0, false, false, "Not enough disk space to start the VM."},
        {-2135228415, "nothing known", 10, true, -2135228415, false, true, ""},
        // A tool that timed out on every try: the service is wedged; come back later.
        {-1002, "", 12, false, 0, false, false, "VirtualBox did not answer in time."},
        {-1001, "", 10, true, -1001, false, true, ""},
    };
    for (const Case& c : cases) {
        drvtest::RecordingVM vm;
        vm.vm_log = "stale text from before";
        vm.log_text = c.log;
        START_FAILURE f;
        classify_start_failure(c.r, vm, f);
        SCOPED_TRACE(testing::Message() << "r=" << c.r << " log=" << c.log);
        // The log is read at classification time, not left as poll last saw it.
        EXPECT_EQ(vm.get_vm_log_calls, 1);
        EXPECT_EQ(vm.vm_log, c.log);
        EXPECT_EQ(f.rule, c.rule);
        EXPECT_EQ(f.unrecoverable, c.unrecoverable);
        if (c.unrecoverable) {
            EXPECT_EQ(f.status, c.status);
        }
        EXPECT_EQ(f.skip_cleanup, c.skip_cleanup);
        EXPECT_EQ(f.dump_logs, c.dump_logs);
        EXPECT_EQ(f.reason, c.reason);
    }
}

TEST(StartFailure, ExplanationTexts) {
    drvtest::RecordingVM vm;
    START_FAILURE f;
    vm.log_text = "VERR_VMX_MSR_VMXON_DISABLED";
    classify_start_failure(-1, vm, f);
    EXPECT_EQ(f.explanation.find("   NOTE: VELOR has detected that your computer's processor"), 0u);
    EXPECT_NE(f.explanation.find("    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n    More "
                                 "information can be found here: "),
              std::string::npos);
    EXPECT_NE(f.explanation.find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"),
              std::string::npos);

    vm.log_text = "";
    classify_start_failure(-178, vm, f);
    EXPECT_EQ(f.explanation, "");
    classify_start_failure(-1000, vm, f);
    EXPECT_EQ(f.explanation,
              "    VELOR will be notified that it needs to clean up the environment.\n"
              "    This is a temporary problem and so this job will be rescheduled for another "
              "time.\n");
}

// The VM process may end before it opens its log: startvm's output, or the hardening log the
// process wrote instead, says why.
TEST(StartFailure, DriverMissingFromTheStartOutputOrTheHardeningLog) {
    drvtest::TempDir dir;
    const int failed = static_cast<int>(0x80004005u);
    const std::string driver_text = "Kernel driver not installed (rc=-1908)\n";
    struct Case {
        const char* name;
        int noted_code;     // what the failed start command returned
        bool in_output;     // the text is in that command's output
        bool in_hardening;  // the text is in the VM's hardening log
        int rule;
    } cases[] = {
        {"start output", failed, true, false, 13},
        {"output of another failure", -1001, true, false, 10},
        {"hardening log", failed, false, true, 13},
        {"nowhere", failed, false, false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drvtest::RecordingVM vm;
        vm.vm_master_name = "velor_drv";
        vm.note_failed_command(c.noted_code, "start VM",
                               "VBoxManage -q startvm \"velor_drv\" --type headless",
                               "Waiting for VM \"velor_drv\" to power on...\n" +
                                   (c.in_output ? "VBoxManage: error: " + driver_text : "") +
                                   "VBoxManage: error: Details: code NS_ERROR_FAILURE "
                                   "(0x80004005), component MachineWrap, interface IMachine\n");
        drvtest::remove_tree("velor_drv");
        if (c.in_hardening) {
            ASSERT_EQ(system("mkdir -p velor_drv/Logs"), 0);
            drvtest::write_text("velor_drv/Logs/VBoxHardening.log", driver_text);
        }
        START_FAILURE f;
        classify_start_failure(failed, vm, f);
        EXPECT_EQ(f.rule, c.rule);
        EXPECT_EQ(f.unrecoverable, c.rule == 10);
    }
}
