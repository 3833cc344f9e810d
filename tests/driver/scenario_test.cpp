// Whole runs of the kelvane program: the client simulator starts it in a fresh
// slot with the VirtualBox simulator first on PATH, and each case checks the
// exit status, the marker files and the log lines of one behaviour.
#include "driver/support/scenario.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace drvtest;

namespace {

// ---- The table of cases ----

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

// Both trigger files are named here, so a guest script has to write exactly job_done to end the
// job or job_later to ask for a temporary exit. They are looked for in the shared directory, which
// is why it must stay enabled in this job text; tests that act as the guest write to
// shared/job_done in the slot.
const char* const kJob = JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>job_later</temporary_exit_trigger_file>\n";

// This job has no completion file, so its end comes from the 60 second duration alone.
// DurationReached lets it run that long, while AlreadyPastDuration starts it with a checkpoint at
// 500 elapsed seconds, already beyond 60, and expects that the VM is not started.
const char* const kDurationJob =
    JOB_BASE "<enable_shared_directory/>\n<job_duration>60</job_duration>\n";

// This guest writes no trigger file and does not power off, so a row using it needs another way to
// end: a fault, a client event, a job duration, or a test step that writes job_done itself.
// Without one the run would last until its time limit.
const char* const kIdle = "log up\nidle\n";
// The double backslashes matter: the script receives the two characters \n inside the write
// command, and the single \n after them ends that command. The guest therefore writes two lines to
// job_done, "0" and "0", the first for the result and the second for no notice. The sleep of 5
// gives the VM time to be seen online before it finishes.
const char* const kQuickDone = "log working\nsleep 5\nwrite job_done 0\\n0\\n\nidle\n";

// Preference rereads every 50 client seconds.
const std::string kRereads = [] {
    // The text is built once, when the program starts, and kCases below copies it into a row
    // during the same phase. Objects in one source file are initialised in the order they are
    // written, so this constant has to stay above the table; below it, the row would read a string
    // not yet constructed.
    std::string t;
    // The loop yields "50:reread,100:reread" and so on up to "3000:reread", 60 events in all. The
    // comma is put in front of each entry but the first, so the list has no trailing separator. A
    // preference changed during the run is noticed at the next of these events, at most 50 client
    // seconds later while the list lasts.
    for (int i = 50; i <= 3000; i += 50)
        t += (t.empty() ? "" : ",") + std::to_string(i) + ":reread";
    return t;
}();

// Guests that end the VM themselves wait long enough to be seen online first:
// a VM that ends during the online wait is an online time-out instead.
const Row kCases[] = {
    // ---- Start-up and the start sequence ----
    Row("HypervisorNotDetected")
        .job(kJob)
        .guest(kIdle)
        .faults("command --version fail=noservice\n")
        .exits_temporarily("86400\nDetection of VM Hypervisor failed.\n")
        .logs({"Could not detect VM Hypervisor. Rescheduling execution for a later date."})
        .never_logs({"Create VM."}),
    // Without the tool at all the shell cannot start it: the version query fails.
    Row("HypervisorMissing")
        .job(kJob)
        .guest(kIdle)
        .exits_temporarily("86400\nDetection of VM Hypervisor failed.\n")
        .logs({"Could not detect VM Hypervisor. Rescheduling execution for a later date."})
        .never_logs({"Create VM.", "Detected: VirtualBox"})
        .setup([](Scenario& s) { s.hide_hypervisor = true; }),
    // An empty answer logs both warnings; the later one is the reason given.
    Row("NotAnsweringSilent")
        .job(kJob)
        .guest(kIdle)
        .faults("command list match=hostinfo silent\n")
        .exits_temporarily("86400\nCommunication with VM Hypervisor failed.\n")
        .logs(
            {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
             "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."}),
    Row("NotAnsweringNoProcessors")
        .job(kJob)
        .guest(kIdle)
        .faults("hostinfo no-processor-count\n")
        .exits_temporarily("86400\nCommunication with VM Hypervisor failed.\n")
        .logs({"WARNING: Communication with VM Hypervisor failed."}),
    Row("NotAnsweringNoDriver")
        .job(kJob)
        .guest(kIdle)
        .faults("hostinfo vboxdrv-warning\n")
        .exits_temporarily("86400\nPlease update/recompile VirtualBox kernel drivers.\n")
        .logs({"WARNING: The vboxdrv kernel module is not loaded."}),
    // Ubuntu's and Debian's start-up script on a host without the driver's device: every
    // command answers, with the warning first.
    Row("NotAnsweringNoDevice")
        .job(kJob)
        .guest(kIdle)
        .faults("wrapper no-device\n")
        .exits_temporarily("86400\nPlease update/recompile VirtualBox kernel drivers.\n")
        .logs({"WARNING: The character device /dev/vboxdrv does not exist.",
               "WARNING: Please update/recompile VirtualBox kernel drivers."})
        .never_logs({"Create VM."}),
    Row("JobFileBroken")
        .job(kJob)
        .guest(kIdle)
        .finishes(exit_code(-112),
                  "-112\nvbox_job.xml:1: error: the root element is <job>; a job file's is "
                  "<vbox_job>\n\n")
        .logs({"ERROR: Cannot parse job file: -112"})
        .never_logs({"Create VM."})
        .setup([](Scenario& s) { write_text(s.slot + "/vbox_job.xml", "<job>\n</job>\n"); }),
    Row("SandboxWithWindow")
        .job(kJob)
        .guest(kIdle)
        .client({"--init", "using_sandbox=1", "--init", "vbox_window=1"})
        .exits_temporarily("86400\nIncompatible configuration detected.\n")
        .logs({"Detected: Sandbox Configuration Enabled", "Detected: Headless Mode Disabled",
               "Invalid configuration detected."})
        // Refused before the job file is read.
        .never_logs({"Detected: Minimum checkpoint interval"}),
    Row("BadVersion430")
        .job(kJob)
        .guest(kIdle)
        .faults("version 4.3.0r91027\n")
        .exits_temporarily(
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n")
        .logs({"Detected: VirtualBox VboxManage Interface (Version: 4.3.0r91027)",
               "Incompatible version of VirtualBox detected. Please upgrade to a later version."}),
    Row("BadVersion4218")
        .job(kJob)
        .guest(kIdle)
        .faults("version 4.2.18r88780\n")
        .exits_temporarily(
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n")
        .logs({"Incompatible version of VirtualBox detected. Please upgrade to a later version."})
        .never_logs({"Create VM."}),
    Row("BadVersion426")
        .job(kJob)
        .guest(kIdle)
        .faults("version 4.2.6r82870\n")
        .exits_temporarily(
            "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n")
        .logs({"Incompatible version of VirtualBox detected. Please upgrade to a later version."})
        .never_logs({"Create VM."}),
    Row("Version4310Passes")
        .job(kJob)
        .guest(kQuickDone)
        .faults("version 4.3.10r93012\n")
        .finishes(0, "0\n")
        .logs({"Detected: VirtualBox VboxManage Interface (Version: 4.3.10r93012)",
               "VM Completion File Detected."})
        .never_logs({"Incompatible version"}),
    Row("VmLeftRunning")
        .job(kJob)
        .guest(kIdle)
        .exits_temporarily("86400\nVM environment needed to be cleaned up.\n")
        .logs({"   NOTE: VM was already running."})
        .setup([](Scenario& s) {
            // A VM of this job still running from an earlier process, that will not power off.
            std::string name = s.vm_name("scn_VmLeftRunning");
            // The VM must carry the very name that the run will derive for itself, or the run
            // would not find it left over. It is registered with the slot as its base folder, as a
            // VM of an earlier run would be.
            s.vboxmanage_output("createvm --name " + name + " --basefolder " + s.slot +
                                " --register");
            s.vboxmanage_output("startvm " + name + " --type headless");
            // The fault touches just controlvm calls that contain poweroff, so the createvm and
            // startvm calls above are not what it aims at. It makes the clean-up of the running VM
            // fail, which is what turns the left-over VM into a temporary exit.
            s.faults = "command controlvm match=poweroff fail=0x80004005\n";
        }),
    // The job's VM lost its folder and a release that finds it by name answers that it cannot
    // read it: the registration goes, the VM is built again and the job runs.
    Row("InaccessibleVmIsRebuilt")
        .job(kJob)
        .guest(kQuickDone)
        .faults("inaccessible by-name\n")
        .finishes(0, "0\n")
        .logs({"is registered but inaccessible: its folder has gone.", "Create VM.",
               "VM Completion File Detected."})
        .never_logs({"Could not determine whether the VM is registered."})
        .setup([](Scenario& s) {
            // The name repeats the "scn_" prefix that the test passes to run_row, followed by this
            // row's own name. Renaming the row without changing this string would register a VM
            // that the run does not recognise as its own.
            std::string name = s.vm_name("scn_InaccessibleVmIsRebuilt");
            s.vboxmanage_output("createvm --name " + name + " --basefolder " + s.slot +
                                " --register");
            // Deleting the folder behind VirtualBox's back leaves a registration that points at
            // nothing. The deletion has to follow the createvm call, which makes the folder, and
            // its status is checked because a folder left in place would give an ordinary,
            // readable VM.
            ASSERT_EQ(system(("rm -rf '" + s.slot + "/" + name + "'").c_str()), 0);
            // This proves the starting state before the run begins: the list must show the entry
            // as inaccessible. Otherwise the row could pass without having gone through the
            // rebuild at all.
            ASSERT_TRUE(contains(s.vboxmanage_output("list vms"), "\"<inaccessible>\""));
        })
        .check([](Scenario& s) {
            // Both the dead registration and the VM built in its place have to be gone after a
            // normal finish, so the list is compared with empty rather than searched for one name.
            EXPECT_TRUE(s.vboxmanage_output("list vms").empty()) << "nothing left registered";
        }),
    Row("SessionLock")
        .job(kJob)
        .guest(kIdle)
        .faults("command startvm fail=lock\n")
        .exits_temporarily("86400\nVM environment needed to be cleaned up.\n")
        .logs({"   NOTE: VM session lock error encountered."}),
    Row("SixtyFourBitWithoutAcceleration")
        .job("<os_name>Linux26_64</os_name>\n<memory_size_mb>64</memory_size_mb>\n")
        .guest(kIdle)
        .exits_temporarily("86400\nPlease upgrade VELOR to the latest version.\n")
        .logs({"ERROR: Invalid configuration.  VM type requires acceleration"}),
    Row("ServiceCrashDuringRestore")
        .job(kJob)
        .guest(kIdle)
        .faults("command snapshot match=restorecurrent fail=rpc\n")
        .finishes(exit_code(-148),
                  "-148\nrestore current snapshot (VBoxManage snapshot): The RPC server is "
                  "unavailable (RPC_S_SERVER_UNAVAILABLE)\n\n")
        .logs({"    VboxSvc crashed while attempting to restore the current snapshot."})
        // No clean-up: the VM is left registered.
        .never_logs({"Deregistering VM."})
        .setup([](Scenario& s) {
            // The first number is the elapsed time and the second the CPU time. The checkpoint is
            // what makes the run try to restore a snapshot, the call on which the fault is set.
            write_checkpoint(s, 100, 10);
            // The job's VM with the checkpoint's snapshot, as an earlier run left it: a VM
            // created by this run would have no snapshot to restore.
            std::string vm = s.vm_name("scn_ServiceCrashDuringRestore");
            s.vboxmanage_output("createvm --name " + vm + " --basefolder " + s.slot +
                                " --register");
            // The snapshot name ends in the same 100 as the elapsed time of the checkpoint written
            // above. Keep the two in step when changing either, so that the VM and the checkpoint
            // file describe the same moment.
            s.vboxmanage_output("snapshot " + vm + " take velor_100");
            // This file names the VM that the slot already owns. It completes the picture of an
            // earlier run, together with the registered VM and its checkpoint; the name in it must
            // be the one used for createvm.
            write_text(s.slot + "/vbox_vm_created", vm + "\n");
        }),
    Row("ExtensionsDisabled")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=VERR_VMX_MSR_LOCKED_OR_DISABLED\n")
        .finishes(exit_code(-148),
                  "-148\nstart VM (VBoxManage startvm): VERR_VMX_MSR_LOCKED_OR_DISABLED\n\n")
        .logs({"   NOTE: VELOR has detected that your computer's processor supports hardware "
               "acceleration",
               "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", "Deregistering VM."})
        .never_logs({"Hypervisor System Log:"}),
    // The usual Intel wording when the firmware has VT-x off.
    Row("ExtensionsDisabledForAllCpuModes")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=\"VT-x is disabled in the BIOS for all CPU modes "
                "(VERR_VMX_MSR_ALL_VMX_DISABLED).\"\n")
        .finishes(exit_code(-148))
        .logs({"    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", "Deregistering VM."})
        .never_logs({"Hypervisor System Log:"}),
    Row("ExtensionsUnsupported")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=VERR_SVM_NO_SVM\n")
        .finishes(exit_code(static_cast<int>(0x80004005u)))
        .logs({"   NOTE: VirtualBox has reported an improperly configured virtual machine."})
        .check([](Scenario& s) {
            // A process's exit status keeps just the low eight bits of a code, which for
            // 0x80004005 is 5. The whole number is therefore read from the marker file, where it
            // stands on the first line.
            std::string m;
            ASSERT_TRUE(s.marker("velor_finish_called", m));
            // atoi stops at the end of the first line, so reason text after the number does not
            // disturb the comparison. The code is cast to a signed int because it is written as a
            // negative number, -2147467259 for 0x80004005.
            EXPECT_EQ(atoi(m.c_str()), static_cast<int>(0x80004005u)) << m;
        }),
    Row("ExtensionsInUse")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=VERR_VMX_IN_VMX_ROOT_MODE\n")
        .exits_temporarily("86400\nForign VM Hypervisor locked hardware acceleration features.\n")
        .logs({"another hypervisor has locked the hardware acceleration", "Linux 6.12",
               "kvm.enable_virt_at_load=0"})
        .never_logs({"Deregistering VM."})
        .check([](Scenario& s) { EXPECT_EQ(read_text(s.slot + "/vbox_start_failures"), "1\n"); }),
    // A hypervisor that never lets go ends the job after the last failed start in a row.
    Row("ExtensionsInUseFifthInARow")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=VERR_VMX_IN_VMX_ROOT_MODE\n")
        .finishes(exit_code(static_cast<int>(0x80004005u)))
        .logs({"another hypervisor has locked the hardware acceleration",
               "The VM failed to start 5 times in a row; the job ends.", "Deregistering VM."})
        .setup([](Scenario& s) { write_text(s.slot + "/vbox_start_failures", "4\n"); }),
    Row("HostOutOfMemoryAtStart")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=VERR_NO_MEMORY\n")
        .exits_temporarily(
            "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n")
        .logs({"   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
               "virtual "
               "machine."}),
    // A VirtualBox 7.0 host out of memory in other words.
    Row("HostOutOfLowMemoryAtStart")
        .job(kJob)
        .guest(kIdle)
        .faults("vm * start-failure=\"Failed to allocate the low memory of the VM "
                "(VERR_NO_LOW_MEMORY)\"\n")
        .exits_temporarily(
            "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n")
        .never_logs({"Deregistering VM."}),
    // No warning, but the VM process cannot open the driver: the host, not the job.
    Row("KernelDriverNotInstalledAtStart")
        .job(kJob)
        .guest(kIdle)
        .faults("driver missing\n")
        .exits_temporarily("86400\nPlease update/recompile VirtualBox kernel drivers.\n")
        .logs({"   NOTE: VirtualBox's kernel driver is not installed or not loaded"})
        .never_logs({"Deregistering VM."}),
    // VirtualBox's one line of reason reaches the client with the finish, and leads the
    // log's failure block.
    // A CPU count past what VirtualBox takes (the job file's memory size is checked before).
    Row("StartFailureTellsVirtualBoxsReason")
        .job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n")
        .guest(kIdle)
        .kelvane({"--ncpus", "100"})
        .finishes(exit_code(static_cast<int>(0x80070057u)),
                  "-2147024809\nmodifycpu (VBoxManage modifyvm): Invalid virtual CPU count: 100 "
                  "(must be in range [1, 64])\n\n")
        .check([](Scenario& s) {
            // The log is read once and searched by position, since this check is about order: the
            // clean-up first, then the reason, then the long hypervisor log. The expected first
            // line of the finish marker, -2147024809, is 0x80070057 read as a signed 32-bit
            // number.
            std::string log = s.log();
            size_t why = log.find(
                "ERROR: VM start failed: modifycpu (VBoxManage modifyvm): Invalid virtual CPU "
                "count: 100");
            ASSERT_NE(why, std::string::npos);
            // rfind takes the last clean-up line, so a later one after the reason would be caught
            // too. If there is none at all, rfind returns npos, the largest size_t value, and the
            // comparison fails as well.
            EXPECT_LT(log.rfind("Deregistering VM."), why);
            EXPECT_LT(why, log.find("Hypervisor System Log:"));
        }),
    // A failure whose text is not known may pass: the VM and its disk stay for the next try.
    Row("OtherStartFailure")
        .job(kJob)
        .guest(kIdle)
        .faults("command startvm fail=0x80004005 text=\"no luck\"\n")
        .exits_temporarily("600\nVM failed to start; trying again later.\n")
        .logs({"Hypervisor System Log:", "VM Execution Log:", "VM Trace Log:",
               "1 of 5 failed starts in a row"})
        .never_logs({"Deregistering VM."})
        .check([](Scenario& s) {
            // The log lines alone would not show what is left behind, so the check looks at the
            // disk image in the slot and at VirtualBox's own list. The next start needs both to
            // try again with the same VM.
            EXPECT_TRUE(testsupport::exists(s.slot + "/vm_image.vdi"));
            EXPECT_TRUE(
                contains(s.vboxmanage_output("list vms"), s.vm_name("scn_OtherStartFailure")));
        }),
    Row("OtherStartFailureFifthInARow")
        .job(kJob)
        .guest(kIdle)
        .faults("command startvm fail=0x80004005 text=\"no luck\"\n")
        .finishes(exit_code(static_cast<int>(0x80004005u)))
        .logs({"Hypervisor System Log:", "VM Execution Log:", "VM Trace Log:", "Deregistering VM."})
        .setup([](Scenario& s) { write_text(s.slot + "/vbox_start_failures", "4\n"); })
        .check([](Scenario& s) {
            // The setup wrote 4 into this file, so the failure in this run was the fifth and ended
            // the job. The count must go with the job; contrast ExtensionsInUse, where one failed
            // start leaves the file holding 1.
            EXPECT_FALSE(testsupport::exists(s.slot + "/vbox_start_failures"));
        }),
    // A VM saved by an earlier run is held restoring, then falls off before it ever ran.
    Row("OnlineTimeout")
        .job(kJob)
        .guest("sleep 5\nwrite job_later 60\\n0\\n\nidle\n")
        .exits_temporarily(
            "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n")
        .logs({"NOTE: VM failed to enter an online state within the timeout period.",
               "Hypervisor System Log:"})
        .scale(100)
        .setup([](Scenario& s) {
            // This is a complete first run inside the setup. Its guest writes job_later after 5
            // seconds, so the driver saves the VM and exits for now, which leaves a saved state
            // for the run under test to restore. The result name must equal the one the row itself
            // gets, or the second run would look for a different VM.
            s.start({"--result-name", "scn_OnlineTimeout", "--no-host-info"}, {}, 2000);
            ASSERT_TRUE(s.wait());
            // A first run that ended in some other way would leave no saved VM, and the rest of
            // the row would then test something else. The whole log is printed to show how it
            // ended.
            ASSERT_TRUE(contains(s.log(), "VM Temporary Exit File Detected.")) << s.log();
            // The fault is set once the first run is over. Set earlier, it would also apply to
            // that run, which has to get the VM online before the guest can ask for the temporary
            // exit.
            s.faults = "vm * hold=restoring\n";
        })
        .during([](Scenario& s) {
            // The log keeps growing over both runs in the slot. The first run has already written
            // this line once, so the second occurrence is the one that belongs to the VM now being
            // restored.
            ASSERT_TRUE(s.wait_for(
                [&] { return count_of(s.log(), "Reporting VM Process ID to VELOR.") >= 2; }));
            // Killed rather than powered off: a power-off passes through "stopping",
            // which counts as online and would end the wait early on a slow machine.
            std::string log = s.log();
            // rfind picks the newest process id; the older one belongs to the first run's VM,
            // which has ended. The text searched for is 8 characters long, hence the 8 added
            // below, which puts atoi on the first digit. It stops at the first character that is
            // not a digit.
            size_t p = log.rfind("(PID = '");
            ASSERT_NE(p, std::string::npos);
            pid_t vm_pid = atoi(log.c_str() + p + 8);
            // kill gives 0 and negative numbers a special meaning: 0 signals the caller's whole
            // process group, which includes this test, and -1 reaches each process the user may
            // signal. A log line that did not parse gives 0, so it has to be stopped here.
            ASSERT_GT(vm_pid, 0);
            kill(vm_pid, SIGKILL);
        }),
    Row("AlreadyPastDuration")
        .job(kDurationJob)
        .guest(kIdle)
        .returns(197)
        .never_logs({"Starting VM."})
        .setup([](Scenario& s) { write_checkpoint(s, 500, 20); }),
    Row("StatusReportAfterRestart")
        .job(kJob)
        .guest("sleep 300\nwrite job_done 0\\n0\\n\nidle\n")
        .client({"--pref", "daily_xfer_limit_mb=100"})
        .finishes(0, "0\n")
        .logs({"Status Report: Elapsed Time: '10000.000000'", "Status Report: CPU Time: '0.000000'",
               "Status Report: Network Bytes Sent (Total): '0.000000'",
               "Status Report: Network Bytes Received (Total): '0.000000'"})
        .never_logs({"Status Report: Job Duration"})
        .setup([](Scenario& s) { write_checkpoint(s, 10000, 0); }),
    Row("RegisterOnly")
        .job(kJob)
        .guest(kIdle)
        .kelvane({"--register_only"})
        .finishes(exit_code(-108), "-108\n")
        .logs({"Create VM.", "Deregistering VM."})
        .never_logs({"Starting VM."}),
    // ---- Exits of the monitoring loop ----
    Row("NoHeartbeat")
        .job(kJob)
        .guest(kIdle)
        .client({"--client-pid", "0", "--timeline", "300:stop_heartbeat"})
        .exits_temporarily("86400\n")
        .logs({"Powering off VM."}),
    Row("Quit")
        .job(kJob)
        .guest(kIdle)
        .client({"--at", "300:quit"})
        .exits_temporarily("86400\n")
        .logs({"Powering off VM."})
        .never_logs({"Deregistering VM."}),
    Row("Abort")
        .job(kJob)
        .guest(kIdle)
        .client({"--at", "300:abort"})
        .finishes(194, "194\n")
        .logs({"Deregistering VM.", "Hypervisor System Log:"}),
    Row("CompletionFile")
        .job(kJob)
        .guest(kQuickDone)
        .finishes(0, "0\n")
        .logs({"VM Completion File Detected.", "Deregistering VM."})
        .never_logs({"VM Completion Message"}),
    Row("CompletionFileWithNotice")
        .job(kJob)
        .guest("sleep 5\nwrite job_done 7\\n1\\nThe result is in.\\n\nidle\n")
        .finishes(1, "1\nThe result is in.\n\nnotice\n")
        .logs({"VM Completion Message: The result is in.\n."}),
    Row("TemporaryExitFile")
        .job(kJob)
        .guest("sleep 5\nwrite job_later 1800\\n1\\nBack soon.\\n\nidle\n")
        .exits_temporarily("1800\nBack soon.\n\nnotice\n")
        .logs({"VM Temporary Exit File Detected.", "VM Temporary Exit Message: Back soon.\n.",
               "Stopping VM."})
        .check([](Scenario& s) {
            // The driver must remove the trigger file once it has acted on it. The request was for
            // one pause of 1800 seconds, and a file left in the shared directory would still be
            // there at the next start.
            EXPECT_NE(access((s.slot + "/shared/job_later").c_str(), F_OK), 0);
            // A temporary exit saves the VM's state instead of powering it off, so that the guest
            // can go on from the same point later.
            EXPECT_FALSE(s.calls("savestate").empty());
        }),
    Row("TemporaryExitFileQuiet")
        .job(kJob)
        .guest("sleep 5\nwrite job_later 900\\n0\\nnot shown\\n\nidle\n")
        .exits_temporarily("900\n")
        .logs({"VM Temporary Exit File Detected."}),
    Row("HostOutOfMemory")
        .job(kJob)
        .guest("sleep 100\nvmlog VERR_NO_MEMORY while growing\ncrash\n")
        .exits_temporarily("86400\nVM Hypervisor was unable to allocate enough memory.\n")
        .logs({"NOTE: VirtualBox has failed to allocate enough memory to continue."})
        .never_logs({"VM Premature Shutdown Detected."}),
    Row("Crash")
        .job(kJob)
        .guest("sleep 100\ncrash\n")
        .finishes(194, "194\n")
        .logs({"VM Premature Shutdown Detected.", "Hypervisor System Log:"}),
    Row("PrematureShutdown")
        .job(JOB_BASE "<job_duration>3600</job_duration>\n")
        .guest("sleep 100\npoweroff\n")
        .finishes(194, "194\n")
        .logs({"VM Premature Shutdown Detected."})
        .never_logs({"Virtual machine exited."}),
    // Without a completion file to wait for, a VM that powers itself off is done.
    Row("NormalShutdown")
        .job(JOB_BASE)
        .guest("sleep 100\npoweroff\n")
        .finishes(0, "0\n")
        .logs({"Virtual machine exited.", "Deregistering VM."})
        .never_logs({"VM Premature Shutdown Detected."}),
    Row("GuestOutOfMemory")
        .job(kJob)
        .guest("sleep 5\noom\nidle\n")
        .finishes(205, "205\n")
        .logs({"ERROR: VM reports there is not enough memory to finish the task."}),
    Row("DurationReached")
        .job(kDurationJob)
        .guest(kIdle)
        .finishes(0, "0\n")
        .logs({"Deregistering VM."})
        .check([](Scenario& s) {
            // Progress reaches the client; its values pass by pass are shown in
            // MonitorPass.ProgressFromTheDuration.
            auto f = s.fractions();
            // The list has to be known as non-empty before back() is called on it, which is
            // undefined on an empty vector. The second member of each pair is the fraction; the
            // last one must not exceed 1.0 even if the final pass comes a little after the 60
            // seconds.
            ASSERT_FALSE(f.empty());
            EXPECT_LE(f.back().second, 1.0);
            // No output file is expected because this job does not enable the murv data format.
            // The next row enables it and expects the file, so the two rows together pin the
            // option down.
            EXPECT_NE(access((s.slot + "/output").c_str(), F_OK), 0);
        }),
    Row("DurationReachedWithOutputFile")
        .job(JOB_BASE "<job_duration>30</job_duration>\n<enable_murv_dataformat/>\n")
        .guest(kIdle)
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            EXPECT_EQ(read_text(s.slot + "/output"), "Work Unit completed!\n");
        }),
    Row("PauseFailure")
        .job(kJob)
        .guest(kIdle)
        .faults("command controlvm match=pause fail=lock\n")
        .client({"--at", "300:suspend"})
        .exits_temporarily("86400\nVM job unmanageable, restarting later.\n")
        .logs({"ERROR: VM task failed to pause, rescheduling task for a later time."}),
    Row("ResumeFailure")
        .job(kJob)
        .guest(kIdle)
        .faults("command controlvm match=resume fail=lock\n")
        .client({"--timeline", "300:suspend,400:resume"})
        .exits_temporarily("86400\nVM job unmanageable, restarting later.\n")
        .logs({"ERROR: VM task failed to resume, rescheduling task for a later time."}),
    Row("SnapshotFailure")
        .job(JOB_BASE "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n")
        .guest(kIdle)
        .faults("command snapshot match=take fail=lock\n")
        .client({"--checkpoint-period", "1"})
        .exits_temporarily("86400\nVM job unmanageable, restarting later.\n")
        .logs({"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
               "(-2135228409)"})
        .timeout(3000)
        .scale(60),
    // ---- Behaviours while the job runs ----
    Row("SuspendAndResume")
        .job(JOB_BASE "<job_duration>400</job_duration>\n")
        .guest(kIdle)
        .client({"--timeline", "300:suspend,500:resume"})
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // Two controlvm calls are the least that can do the work, one to pause and one to
            // resume. The count is left open upwards because other controlvm calls may occur in
            // the same run.
            EXPECT_EQ(s.calls("controlvm").size() >= 2, true);
            // The leading space ties the match to the start of an argument, so a name that merely
            // contains the word in its middle does not count.
            EXPECT_FALSE(s.calls(" pause").empty());
            EXPECT_FALSE(s.calls(" resume").empty());
            // What a suspended pass does and skips is shown pass by pass in
            // MonitorPass.SuspendedJobStandsStill.
        }),
    Row("NetworkSuspension")
        .job(JOB_BASE "<enable_network/>\n<enable_shared_directory/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("sleep 600\nwrite job_done 0\\n0\\n\nidle\n")
        .client({"--timeline", "300:suspend_network,400:resume_network"})
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // Connected once the VM runs, cut once the client suspends the network
            // and reconnected at the end. (A heavily loaded sanitizer run once showed
            // the runtime's flag drop for a moment, which the driver then mirrors
            // faithfully, so the count of cuts is not pinned to one.)
            auto off = s.calls("setlinkstate1 off");
            // The three lists keep the calls that turn the link on, those that turn it off, and
            // both kinds together; the combined one is used for what came first and last.
            auto on = s.calls("setlinkstate1 on");
            auto link = s.calls("setlinkstate1");
            EXPECT_GE(off.size(), 1u);
            // There is one connection at the start and then one reconnection for each cut. With a
            // single cut that makes 2 calls with on and 1 with off; if the link drops twice, 3 and
            // 2. The relation holds whatever the number of cuts, which is why it is tested instead
            // of fixed counts.
            EXPECT_EQ(on.size(), off.size() + 1);
            ASSERT_FALSE(link.empty());
            // A job with networking must begin and end connected. front() and back() need at least
            // one call, which the assertion before has made sure of.
            EXPECT_TRUE(contains(link.front(), "setlinkstate1 on")) << link.front();
            EXPECT_TRUE(contains(link.back(), "setlinkstate1 on")) << link.back();
        }),
    Row("ThrottlesFromPreferences")
        .job(kJob)
        .guest(kIdle)
        .client({"--pref", "cpu_usage_limit=50", "--pref", "max_bytes_sec_up=204800", "--pref",
                 "max_bytes_sec_down=409600", "--timeline", kRereads})
        .finishes(0, "0\n")
        .logs({"Preference change detected", "Setting CPU throttle for VM. (50%)"})
        .check([](Scenario& s) {
            // This is the limit from the preferences the client started with. The call with 25
            // below can come only after the file has been edited during the run, so the two
            // together show that a change reaches a VM that is already running.
            EXPECT_FALSE(s.calls("cpuexecutioncap 50").empty());
            // The preferences are in bytes per second and the command takes units of 1024 bytes:
            // 204800 / 1024 = 200 for sending and 409600 / 1024 = 400 for receiving. The check
            // asks for the lower of the two, 200.
            EXPECT_FALSE(s.calls("--limit 200").empty()) << joined(s.calls("bandwidthctl"));
            EXPECT_FALSE(s.calls("cpuexecutioncap 25").empty());
        })
        .during([](Scenario& s) {
            // Once the first preferences are applied, the user lowers the CPU limit.
            ASSERT_TRUE(
                s.wait_for([&] { return contains(s.log(), "Checkpoint Interval is now"); }));
            // The edit starts from the file the client wrote, so that the other preferences and
            // the identity of the job stay as they are and the CPU limit is the one difference.
            std::string init = read_text(s.slot + "/init_data.xml");
            size_t p = init.find("<cpu_usage_limit>");
            ASSERT_NE(p, std::string::npos) << init;
            size_t e = init.find("</cpu_usage_limit>", p);
            // The range from p to e covers the opening tag and the old value, however the number
            // was formatted, but not the closing tag. "<cpu_usage_limit>50</cpu_usage_limit>" thus
            // becomes "<cpu_usage_limit>25</cpu_usage_limit>".
            init.replace(p, e - p, "<cpu_usage_limit>25");
            write_text(s.slot + "/init_data.xml.new", init);
            // The new text is written beside the file and then renamed over it. On one file system
            // rename replaces the target in a single step, so a driver that rereads at that moment
            // gets the old file or the new one, but not a half-written mixture.
            rename((s.slot + "/init_data.xml.new").c_str(), (s.slot + "/init_data.xml").c_str());
            ASSERT_TRUE(s.wait_for(
                [&] { return contains(s.log(), "Setting CPU throttle for VM. (25%)"); }));
            // Acting as the guest: the job is done.
            write_text(s.slot + "/shared/job_done", "0\n0\n");
        }),
    // Counters are asked every 600 passes and reported once they change.
    Row("NetworkCounters")
        .job(JOB_BASE "<enable_network/>\n<enable_shared_directory/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("send 4096\nrecv 8192\nidle\n")
        .client({"--pref", "daily_xfer_limit_mb=100"})
        .finishes(0, "0\n")
        .timeout(20000)
        .scale(100)
        .check([](Scenario& s) {
            // Reports sent before the counters were queried do not hold these numbers, so one
            // matching report among them is enough. The values are those the guest script sent and
            // received, 4096 and 8192 bytes, and both have to appear in the same report.
            bool reported = false;
            for (auto& f : s.records("recv")) {
                // Field 2 is the kind of message and field 3 its body. The size is tested first
                // because shorter records also occur in the list, and indexing past their end
                // would be undefined.
                if (f.size() < 4 || f[2] != "app_status") continue;
                reported |= contains(f[3], "<bytes_sent>4096.000000</bytes_sent>") &&
                            contains(f[3], "<bytes_received>8192.000000</bytes_received>");
            }
            EXPECT_TRUE(reported) << s.record_text;
        })
        .during([](Scenario& s) {
            // Passes take longer under sanitizers, so wait for the query itself.
            ASSERT_TRUE(s.wait_for([&] { return !s.calls("statistics").empty(); }, 150));
            // These are 300 milliseconds of real time between the query and the end of the job.
            // The counters are reported after they have been read, so finishing at once could end
            // the run before the report that the check looks for.
            usleep(300000);
            write_text(s.slot + "/shared/job_done", "0\n0\n");
        }),
    Row("ProgressFromFile")
        .job(JOB_BASE "<enable_shared_directory/>\n"
                      "<fraction_done_filename>progress</fraction_done_filename>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("write progress 0.25\\n\nsleep 100\nappend progress 0.5\\n\nsleep 100\n"
               "write job_done 0\\n0\\n\nidle\n")
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // Progress arrives over many reports, so each value gets its own flag. The guest first
            // writes 0.25 and later appends 0.5 to the same file; seeing 0.5 shows that the newest
            // line counts and not the first.
            bool quarter = false, half = false;
            for (auto& p : s.fractions()) {
                // Comparing with == is exact here because 0.25 and 0.5 are powers of two and have
                // exact binary forms. A value such as 0.1 in the guest script would need a
                // tolerance.
                quarter |= p.second == 0.25;
                half |= p.second == 0.5;
            }
            EXPECT_TRUE(quarter);
            EXPECT_TRUE(half);
        }),
    Row("TricklesToTheClient")
        .job(JOB_BASE "<enable_shared_directory/>\n"
                      "<trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("sleep 5\nwrite trickle_progress <progress>0.5</progress>\\n\nidle\n")
        .kelvane({"--trickle", "60"})
        .finishes(0, "0\n")
        .logs({"Feature: Enabling trickle-ups (Interval: 60.000000)",
               "Reporting a trickle. (trickle_progress)", "Status Report: Trickle-Up Event."})
        .check([](Scenario& s) {
            // Two kinds of message are expected. One carries the text the guest wrote, under the
            // name of its trigger file; the other is sent by the driver on its own every 60
            // seconds, because of --trickle, and carries the CPU time.
            bool guest = false, periodic = false;
            for (auto& f : s.records("trickle")) {
                std::string t = f.back();
                guest |=
                    contains(t, "<variety>trickle_progress</variety>\n<progress>0.5</progress>");
                periodic |= contains(t, "<variety>cpu_time</variety>\n<cpu_time>");
            }
            EXPECT_TRUE(guest) << s.record_text;
            EXPECT_TRUE(periodic);
            // The trigger file is gone after it has been sent on, so its text is not reported a
            // second time.
            EXPECT_NE(access((s.slot + "/shared/trickle_progress").c_str(), F_OK), 0);
        })
        .during([](Scenario& s) {
            // The guest's message comes early and the periodic one only after its interval. The
            // job must not end before both have been seen, so the test waits for the first here
            // and for the second before it lets the job finish.
            ASSERT_TRUE(s.wait_for(
                [&] { return contains(s.log(), "Reporting a trickle. (trickle_progress)"); }, 150));
            finish_after(s, "Status Report: Trickle-Up Event.");
        }),
    Row("IntermediateUploads")
        .job(JOB_BASE "<enable_shared_directory/>\n"
                      "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("sleep 5\nwrite partial.dat half of it\\n\nidle\n")
        .client({"--upload-status", "0"})
        .finishes(0, "0\n")
        .logs({"Reporting an intermediate file. (partial.dat)",
               "Intermediate file uploaded. (partial.dat)"})
        .check([](Scenario& s) {
            auto up = s.records("upload");
            // Exactly one upload is expected although partial.dat is not written again and the
            // loop keeps running after it: a file is reported once, not at each pass. The size is
            // asserted before the first record is indexed.
            ASSERT_EQ(up.size(), 1u) << s.record_text;
            EXPECT_EQ(up[0][2], "partial.dat");
            // This is the status that the client was told to answer with through --upload-status
            // 0, and the log line about the uploaded file depends on that answer.
            EXPECT_EQ(up[0][3], "0");
        })
        .during([](Scenario& s) { finish_after(s, "Intermediate file uploaded. (partial.dat)"); }),
    Row("AddressesReachTheClient")
        .job(JOB_BASE "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
                      "<enable_remotedesktop/>\n<enable_shared_directory/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("sleep 60\nwrite job_done 0\\n0\\n\nidle\n")
        .finishes(0, "0\n")
        .logs({"Detected: Web Application Enabled (http://localhost:",
               "Detected: Remote Desktop Enabled "
               "(localhost:"})
        .check([](Scenario& s) {
            // The addresses travel in graphics_reply messages and may be spread over several of
            // them, so each has its own flag and the loop goes through the whole record.
            bool web = false, rd = false;
            for (auto& f : s.records("recv")) {
                if (f.size() < 4 || f[2] != "graphics_reply") continue;
                web |= contains(f[3], "<web_graphics_url>http://localhost:");
                rd |= contains(f[3], "<remote_desktop_addr>localhost:");
            }
            EXPECT_TRUE(web) << s.record_text;
            EXPECT_TRUE(rd);
            // The forwarded port is also kept in a file in the slot. The port on the host is not
            // fixed by the job, which names just guest port 80, so the check accepts any value
            // except 0, which would mean that no port had been chosen.
            std::string cp = read_text(s.slot + "/vbox_webapi.xml");
            EXPECT_TRUE(contains(cp, "<host_port>")) << cp;
            EXPECT_FALSE(contains(cp, "<host_port>0<"));
        }),
    Row("FloppyHoldsInitData")
        .job(JOB_BASE "<enable_floppyio/>\n<enable_shared_directory/>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest("floppy-read init.txt\nwrite job_done 0\\n0\\n\nidle\n")
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // The guest copies the floppy's content into the shared directory, which lets the test
            // compare it with the client's file byte for byte. The original must not be empty,
            // because two missing files could otherwise look equal.
            std::string init = read_text(s.slot + "/init_data.xml");
            ASSERT_FALSE(init.empty());
            EXPECT_EQ(read_text(s.slot + "/shared/init.txt"), init);
        }),
    Row("FloppyHoldsSixLines")
        .job(JOB_BASE "<enable_floppyio/>\n<enable_murv_dataformat/>\n"
                      "<enable_shared_directory/>\n<completion_trigger_file>job_done</"
                      "completion_trigger_file>\n")
        .guest("floppy-read init.txt\nwrite job_done 0\\n0\\n\nidle\n")
        .client({"--user-name", "carol", "--init", "userid=17", "--init", "hostid=23", "--init",
                 "authenticator=tok", "--init", "user_total_credit=1234.5", "--init",
                 "host_total_credit=0.1"})
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // The six lines have a fixed order, and the numbers are printed with up to 17
            // significant digits, enough to give back the same double. 1234.5 has an exact binary
            // form and stays short; 0.1 does not, and appears as 0.10000000000000001.
            EXPECT_EQ(read_text(s.slot + "/shared/init.txt"),
                      "VELOR_USERNAME=carol\nVELOR_AUTHENTICATOR=tok\nVELOR_USERID=17\n"
                      "VELOR_HOSTID=23\nVELOR_USER_TOTAL_CREDIT=1234.5\n"
                      "VELOR_HOST_TOTAL_CREDIT=0.10000000000000001\n");
        }),
    Row("GraphicsStatusFile")
        .job(JOB_BASE "<enable_graphics_support/>\n<job_duration>30</job_duration>\n")
        .guest(kIdle)
        .finishes(0, "0\n")
        .check([](Scenario& s) {
            // The values change with each write, so just the presence of the two elements is
            // tested.
            std::string g = read_text(s.slot + "/graphics_status.xml");
            EXPECT_TRUE(contains(g, "<elapsed_time>")) << g;
            EXPECT_TRUE(contains(g, "<fraction_done>")) << g;
        }),
    Row("Standalone")
        .job(kJob)
        .guest(kQuickDone)
        .client({"--no-init-data"})
        .finishes(0, "0\n")
        .logs({"Detected: Headless Mode Disabled", "VM Completion File Detected."})
        .check([](Scenario& s) {
            // Without the client's start-up data there is no result name to derive a VM name from,
            // so a fixed one is used. Two such runs on one host would therefore share that name.
            EXPECT_FALSE(s.calls("createvm --name velor_standalone").empty());
            EXPECT_FALSE(s.calls("startvm velor_standalone").empty());
            // In this mode the VM is meant to show its window, so no start may ask for headless.
            // The loop would pass on an empty list, but the line above has already required a
            // startvm call.
            for (const std::string& c : s.calls("startvm")) EXPECT_FALSE(contains(c, "headless"));
        }),
    Row("GuestLinkNotFollowed")
        .job(JOB_BASE "<enable_shared_directory/>\n"
                      "<trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
                      "<completion_trigger_file>job_done</completion_trigger_file>\n")
        .guest(kIdle)
        .finishes(0, "0\n")
        .logs({"Reporting a trickle. (trickle_progress)",
               "ERROR: can't read trickle trigger file trickle_progress"})
        .setup([](Scenario& s) {
            // The shared directory is made before the driver starts, so the link is already there
            // at the first pass. The result of mkdir is not looked at; if the directory were
            // missing, the symlink call below would fail and report it.
            mkdir((s.slot + "/shared").c_str(), 0755);
            ASSERT_EQ(symlink(s.secret.c_str(), (s.slot + "/shared/trickle_progress").c_str()), 0);
        })
        .check([](Scenario& s) {
            // The checks cover both directions: nothing of the linked file may reach the client,
            // neither as a message nor anywhere in its record, and the file itself must keep its
            // content.
            EXPECT_TRUE(s.records("trickle").empty()) << s.record_text;
            EXPECT_FALSE(contains(s.record_text, "host secret text"));
            struct stat st;
            // lstat looks at the link and not at what it points to, so this shows that the link
            // was removed. The comparison after it shows that the removal did not touch the
            // target.
            EXPECT_NE(lstat((s.slot + "/shared/trickle_progress").c_str(), &st), 0);
            EXPECT_EQ(read_text(s.secret), "host secret text\n");
        })
        .during([](Scenario& s) { finish_after(s, "ERROR: can't read trickle trigger file"); }),
};

// The fixture adds no state of its own and exists to tie the tests to Row as their parameter. What
// a run needs is kept in the Scenario that the row's steps receive, so rows do not depend on each
// other's order.
class KelvaneRun : public testing::TestWithParam<Row> {};

TEST_P(KelvaneRun, EndsAsExpected) {
    const Row& c = GetParam();
    // The programs are looked for first, so a build that lacks one is reported by its path and not
    // as a puzzling failure of each row. Even HypervisorMissing needs the simulator to exist here,
    // since it hides the tool for its own run only.
    for (const std::string& p : {kKelvane, kClient, kSimBin + "/VBoxManage"}) {
        ASSERT_EQ(access(p.c_str(), X_OK), 0) << p << " is not built";
    }
    // The prefix is joined to the row's name to form the result name. Several setups and checks
    // spell out the joined form, such as scn_OnlineTimeout, so a change of the prefix has to be
    // made there too.
    run_row(c, "scn_");
}

// The row's name becomes the last part of the test's name, as in
// Scenarios/KelvaneRun.EndsAsExpected/Quit. GoogleTest accepts letters, digits and underscores
// there and needs each name to be unique, so these rules apply to the string given to Row.
INSTANTIATE_TEST_SUITE_P(Scenarios, KelvaneRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    // The kernel's list for one thread holds the ids of the children that this thread started,
    // separated by spaces. Reading the entry of the main thread, whose id equals pid, is enough
    // for a program that starts its children from there. An empty list gives an empty vector,
    // which the caller has to check for.
    std::vector<pid_t> out;
    std::istringstream in(
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t c;
    while (in >> c) out.push_back(c);
    return out;
}

// A job that checkpoints, is killed with SIGKILL together with its client, and
// is started again in the same slot continues from its last checkpoint.
TEST(KelvaneRestart, ContinuesFromTheCheckpointAfterAKill) {
    // The test makes two runs in one slot with one Scenario, so the files, the registered VM, the
    // log and the recorded calls of the first run are still there for the second. Checks that
    // concern the second run alone have to cut the earlier part away.
    Scenario s;
    s.scale = 60;
    s.set_job(
        JOB_BASE
        "<enable_shared_directory/>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
        "<enable_remotedesktop/>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
        "<job_duration>700</job_duration>\n");
    // "start" is written before the label and "tick" inside the loop, so a guest that goes on from
    // its snapshot adds ticks, while one that boots afresh would write "start" again. The cpu
    // command comes first to give the checkpoint a CPU time above zero.
    s.set_guest(
        "append trace start\\n\ncpu 20\nlabel again\nsleep 10\nappend trace tick\\n\n"
        "goto again\n");
    // Both runs use these same arguments. The result name in particular must not differ, because
    // the second run finds its VM through it.
    const std::vector<std::string> args = {"--result-name", "scn_restart", "--no-host-info",
                                           "--checkpoint-period", "1"};
    const std::string checkpoint = s.slot + "/vbox_checkpoint.xml";

    // First run: wait for a snapshot that recorded CPU time, then kill both.
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait_for(
        [&] {
            // Both conditions are needed: the file must already hold CPU time, and a snapshot must
            // have been begun in this run. Killing earlier would leave nothing to continue from,
            // or a checkpoint whose CPU time of zero proves nothing.
            std::string cp = read_text(checkpoint);
            return xml_number(cp, "cpu_time") > 0 && contains(s.log(), "Creating new snapshot");
        },
        90))
        << s.log();
    // The children have to be collected while the client is alive. Once it is dead they are handed
    // to another parent and can no longer be found through its id.
    std::vector<pid_t> jobs = children_of(s.client_pid);
    ASSERT_FALSE(jobs.empty());
    // SIGKILL cannot be caught, so neither program gets a chance to save or tidy up, and the
    // second run has just what was on disk. The job goes first, so that it cannot react to the
    // loss of its client.
    for (pid_t j : jobs) kill(j, SIGKILL);
    kill(s.client_pid, SIGKILL);
    s.wait();
    // The second run must not begin while an old process could still write to the slot. Signal 0
    // delivers nothing and merely tests whether the process exists.
    for (pid_t j : jobs) {
        // Not our child: wait for it to be gone.
        EXPECT_TRUE(s.wait_for([&] { return kill(j, 0) != 0; }, 10));
    }

    // The file is read again now that its writers are gone. The copy seen inside the wait may have
    // been replaced since, and these final values are the baseline for the comparisons below.
    std::string cp = read_text(checkpoint);
    double elapsed = xml_number(cp, "elapsed_time");
    double cpu = xml_number(cp, "cpu_time");
    int web_port = static_cast<int>(xml_number(cp, "webapi_port"));
    int rd_port = static_cast<int>(xml_number(cp, "remote_desktop_port"));
    // With a baseline of zero, comparisons such as "at least the old time" would hold for a job
    // that had started from nothing, so each value must be positive.
    ASSERT_GT(elapsed, 0) << cp;
    ASSERT_GT(cpu, 0) << cp;
    ASSERT_GT(web_port, 0) << cp;
    ASSERT_GT(rd_port, 0) << cp;
    // The log is carried on by the second run, so its present length marks where that run's lines
    // begin.
    size_t first_log = s.log().size();

    // Second run in the same slot.
    s.start(args, {}, 5000);
    // Nothing is injected this time: the job runs until its 700 seconds are full, with the time
    // before the kill counted in, and ends with status 0.
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    EXPECT_EQ(s.client_status, 0);
    std::string finish;
    ASSERT_TRUE(s.marker("velor_finish_called", finish));
    EXPECT_EQ(finish, "0\n");

    // The snapshot was restored and the guest went on from there, not from its start.
    EXPECT_FALSE(s.calls("restorecurrent").empty());
    // The trace file lies in the shared directory on the host and so survives the kill, with the
    // lines of both runs in it. One "start" in total means the guest booted once.
    std::string trace = read_text(s.slot + "/shared/trace");
    EXPECT_EQ(count_of(trace, "start"), 1u) << trace;
    EXPECT_GE(count_of(trace, "tick"), 1u);

    // Times and ports continue from the checkpoint file.
    auto reports = s.records("recv");
    // The flag has two uses: it singles out the first status report, which has its own rule, and
    // it still being true after the loop reveals that there was no report at all, in which case
    // the loop would have tested nothing.
    bool first = true;
    for (auto& f : reports) {
        if (f.size() < 4 || f[2] != "app_status") continue;
        double reported_cpu = xml_number(f[3], "current_cpu_time");
        double fraction = xml_number(f[3], "fraction_done");
        // CPU time may not fall below the checkpoint's; the factor 0.999 leaves room for rounding
        // in the printed numbers. For 20 seconds the lowest accepted value is 19.98.
        EXPECT_GE(reported_cpu, cpu * 0.999) << f[3];
        if (first) {
            // The process id report comes before any progress is computed.
            EXPECT_NEAR(reported_cpu, cpu, cpu * 0.001 + 1e-6) << f[3];
        } else {
            // Progress is the elapsed time over the duration of 700 seconds. A checkpoint at 70
            // seconds stands for 0.1, so later reports must show at least 0.098; a job that had
            // begun again would report values near zero.
            EXPECT_GE(fraction, elapsed / 700 - 0.002) << f[3];
        }
        first = false;
    }
    EXPECT_FALSE(first) << "no status reports in the second run";
    // The port must be the very one from the checkpoint file, because the restored VM still has
    // its forwarding set to it and addresses given out earlier stay valid.
    EXPECT_TRUE(contains(log, "Detected: Web Application Enabled (http://localhost:" +
                                  std::to_string(web_port) + ")"));
    EXPECT_TRUE(contains(
        log, "Detected: Remote Desktop Enabled (localhost:" + std::to_string(rd_port) + ")"));
    // This searches the second run's part of the log. The first run did create the VM, so the
    // whole log would contain the line.
    EXPECT_FALSE(contains(log, "Create VM."));
    std::string last = read_text(checkpoint);
    // The checkpoint file at the end must have moved on from the old time, or at least kept it,
    // and must still name the same port for a further start.
    EXPECT_GE(xml_number(last, "elapsed_time"), elapsed);
    EXPECT_EQ(static_cast<int>(xml_number(last, "webapi_port")), web_port);
}

}  // namespace
