// Whole runs of the kelvane program: the client simulator starts it in a fresh
// slot with the VirtualBox simulator first on PATH, and each case checks the
// exit status, the marker files and the log lines of one behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

// ---- The table of cases ----

enum Marker { FINISH, TEMPORARY, NO_MARKER };

struct Case {
    const char* name;
    const char* job;    // children of <vbox_job>
    const char* guest;  // guest script
    const char* faults;
    std::vector<std::string> client_args;
    std::vector<std::string> kelvane_args;
    int exit_status;    // the job's exit status as the client saw it
    Marker marker;
    const char* marker_text;  // exact contents of the marker, null: not compared
    std::vector<const char*> log_has = {};
    std::vector<const char*> log_lacks = {};
    double timeout = 2000;  // client seconds
    double scale = 40;
    void (*setup)(Scenario&) = nullptr;
    void (*check)(Scenario&) = nullptr;
    void (*during)(Scenario&) = nullptr;  // runs while the job runs
};

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kJob =
    JOB_BASE
    "<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n"
    "<temporary_exit_trigger_file>job_later</temporary_exit_trigger_file>\n";

const char* const kDurationJob =
    JOB_BASE
    "<enable_shared_directory/>\n<job_duration>60</job_duration>\n";

const char* const kIdle = "log up\nidle\n";
const char* const kQuickDone = "log working\nsleep 5\nwrite job_done 0\\n0\\n\nidle\n";

// Preference rereads every 50 client seconds.
const std::string kRereads = [] {
    std::string t;
    for (int i = 50; i <= 3000; i += 50) t += (t.empty() ? "" : ",") + std::to_string(i) + ":reread";
    return t;
}();

std::vector<std::string> base_client_args(const Case& c) {
    std::vector<std::string> a = {"--result-name", std::string("scn_") + c.name, "--no-host-info"};
    for (const std::string& x : c.client_args) a.push_back(x);
    return a;
}

// Guests that end the VM themselves wait long enough to be seen online first:
// a VM that ends during the online wait is an online time-out instead.
const Case kCases[] = {
    // ---- Start-up and the start sequence ----
    {"HypervisorNotDetected", kJob, kIdle, "command --version fail=noservice\n", {}, {}, 0,
     TEMPORARY, "86400\nDetection of VM Hypervisor failed.\n",
     {"Could not detect VM Hypervisor. Rescheduling execution for a later date."},
     {"Create VM."}},
    // Without the tool at all the shell cannot start it: the version query fails.
    {"HypervisorMissing", kJob, kIdle, "", {}, {}, 0, TEMPORARY,
     "86400\nDetection of VM Hypervisor failed.\n",
     {"Could not detect VM Hypervisor. Rescheduling execution for a later date."},
     {"Create VM.", "Detected: VirtualBox"}, 2000, 40, [](Scenario& s) { s.hide_hypervisor = true; }},
    // An empty answer logs both warnings; the later one is the reason given.
    {"NotAnsweringSilent", kJob, kIdle, "command list match=hostinfo silent\n", {}, {}, 0,
     TEMPORARY, "86400\nCommunication with VM Hypervisor failed.\n",
     {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).",
      "Could not communicate with VM Hypervisor. Rescheduling execution for a later date."}},
    {"NotAnsweringNoProcessors", kJob, kIdle, "hostinfo no-processor-count\n", {}, {}, 0,
     TEMPORARY, "86400\nCommunication with VM Hypervisor failed.\n",
     {"WARNING: Communication with VM Hypervisor failed."}},
    {"NotAnsweringNoDriver", kJob, kIdle, "hostinfo vboxdrv-warning\n", {}, {}, 0, TEMPORARY,
     "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
     {"WARNING: The vboxdrv kernel module is not loaded."}},
    {"JobFileBroken", kJob, kIdle, "", {}, {}, exit_code(-112), FINISH, "-112\n",
     {"ERROR: Cannot parse job file: -112"}, {"Create VM."}, 2000, 40,
     [](Scenario& s) { write_text(s.slot + "/vbox_job.xml", "<job>\n</job>\n"); }},
    {"SandboxWithWindow", kJob, kIdle, "", {"--init", "using_sandbox=1", "--init", "vbox_window=1"},
     {}, 0, TEMPORARY, "86400\nIncompatible configuration detected.\n",
     {"Detected: Sandbox Configuration Enabled", "Detected: Headless Mode Disabled",
      "Invalid configuration detected."},
     // Refused before the job file is read.
     {"Detected: Minimum checkpoint interval"}},
    {"BadVersion430", kJob, kIdle, "version 4.3.0r91027\n", {}, {}, 0, TEMPORARY,
     "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
     {"Detected: VirtualBox VboxManage Interface (Version: 4.3.0r91027)",
      "Incompatible version of VirtualBox detected. Please upgrade to a later version."}},
    {"BadVersion4218", kJob, kIdle, "version 4.2.18r88780\n", {}, {}, 0, TEMPORARY,
     "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
     {"Incompatible version of VirtualBox detected. Please upgrade to a later version."},
     {"Create VM."}},
    {"BadVersion426", kJob, kIdle, "version 4.2.6r82870\n", {}, {}, 0, TEMPORARY,
     "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
     {"Incompatible version of VirtualBox detected. Please upgrade to a later version."},
     {"Create VM."}},
    {"Version4310Passes", kJob, kQuickDone, "version 4.3.10r93012\n", {}, {}, 0, FINISH, "0\n",
     {"Detected: VirtualBox VboxManage Interface (Version: 4.3.10r93012)",
      "VM Completion File Detected."},
     {"Incompatible version"}},
    {"VmLeftRunning", kJob, kIdle, "", {}, {}, 0, TEMPORARY,
     "86400\nVM environment needed to be cleaned up.\n", {"   NOTE: VM was already running."}, {},
     2000, 40,
     [](Scenario& s) {
         // A VM of this job still running from an earlier process, that will not power off.
         std::string name = s.vm_name("scn_VmLeftRunning");
         s.vboxmanage_output("createvm --name " + name + " --basefolder " + s.slot + " --register");
         s.vboxmanage_output("startvm " + name + " --type headless");
         s.faults = "command controlvm match=poweroff fail=0x80004005\n";
     }},
    {"SessionLock", kJob, kIdle, "command startvm fail=lock\n", {}, {}, 0, TEMPORARY,
     "86400\nVM environment needed to be cleaned up.\n",
     {"   NOTE: VM session lock error encountered."}},
    {"SixtyFourBitWithoutAcceleration",
     "<os_name>Linux26_64</os_name>\n<memory_size_mb>64</memory_size_mb>\n", kIdle, "", {}, {}, 0,
     TEMPORARY, "86400\nPlease upgrade VELOR to the latest version.\n",
     {"ERROR: Invalid configuration.  VM type requires acceleration"}},
    {"ServiceCrashDuringRestore", kJob, kIdle, "command snapshot match=restorecurrent fail=rpc\n",
     {}, {}, exit_code(-148), FINISH, "-148\n",
     {"    VboxSvc crashed while attempting to restore the current snapshot."},
     // No clean-up: the VM is left registered.
     {"Deregistering VM."}, 2000, 40, [](Scenario& s) { write_checkpoint(s, 100, 10); }},
    {"ExtensionsDisabled", kJob, kIdle, "vm * start-failure=VERR_VMX_MSR_LOCKED_OR_DISABLED\n", {},
     {}, exit_code(-148), FINISH, "-148\n",
     {"   NOTE: VELOR has detected that your computer's processor supports hardware acceleration",
      "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED", "Deregistering VM."},
     {"Hypervisor System Log:"}},
    {"ExtensionsUnsupported", kJob, kIdle, "vm * start-failure=VERR_SVM_NO_SVM\n", {}, {},
     exit_code(static_cast<int>(0x80004005u)), FINISH, nullptr,
     {"   NOTE: VirtualBox has reported an improperly configured virtual machine."}, {}, 2000, 40,
     nullptr,
     [](Scenario& s) {
         std::string m;
         ASSERT_TRUE(s.marker("velor_finish_called", m));
         EXPECT_EQ(atoi(m.c_str()), static_cast<int>(0x80004005u)) << m;
     }},
    {"ExtensionsInUse", kJob, kIdle, "vm * start-failure=VERR_VMX_IN_VMX_ROOT_MODE\n", {}, {}, 0,
     TEMPORARY, "86400\nForign VM Hypervisor locked hardware acceleration features.\n",
     {"another hypervisor has locked the hardware acceleration"}},
    {"HostOutOfMemoryAtStart", kJob, kIdle, "vm * start-failure=VERR_NO_MEMORY\n", {}, {}, 0,
     TEMPORARY, "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n",
     {"   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
      "machine."}},
    {"OtherStartFailure", kJob, kIdle, "command startvm fail=0x80004005 text=\"no luck\"\n", {}, {},
     exit_code(static_cast<int>(0x80004005u)), FINISH, nullptr,
     {"Hypervisor System Log:", "VM Execution Log:", "VM Trace Log:", "Deregistering VM."}},
    // A VM saved by an earlier run is held restoring, then falls off before it ever ran.
    {"OnlineTimeout", kJob, "sleep 5\nwrite job_later 60\\n0\\n\nidle\n", "", {}, {}, 0,
     TEMPORARY, "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n",
     {"NOTE: VM failed to enter an online state within the timeout period.",
      "Hypervisor System Log:"},
     {}, 2000, 100,
     [](Scenario& s) {
         s.start({"--result-name", "scn_OnlineTimeout", "--no-host-info"}, {}, 2000);
         ASSERT_TRUE(s.wait());
         ASSERT_TRUE(contains(s.log(), "VM Temporary Exit File Detected.")) << s.log();
         s.faults = "vm * hold=restoring\n";
     },
     nullptr,
     [](Scenario& s) {
         ASSERT_TRUE(s.wait_for(
             [&] { return count_of(s.log(), "Reporting VM Process ID to VELOR.") >= 2; }));
         // Killed rather than powered off: a power-off passes through "stopping",
         // which counts as online and would end the wait early on a slow machine.
         std::string log = s.log();
         size_t p = log.rfind("(PID = '");
         ASSERT_NE(p, std::string::npos);
         pid_t vm_pid = atoi(log.c_str() + p + 8);
         ASSERT_GT(vm_pid, 0);
         kill(vm_pid, SIGKILL);
     }},
    {"AlreadyPastDuration", kDurationJob, kIdle, "", {}, {}, 197, NO_MARKER, nullptr, {},
     {"Starting VM."}, 2000, 40, [](Scenario& s) { write_checkpoint(s, 500, 20); }},
    {"StatusReportAfterRestart", kJob, "sleep 300\nwrite job_done 0\\n0\\n\nidle\n", "",
     {"--pref", "daily_xfer_limit_mb=100"}, {}, 0, FINISH, "0\n",
     {"Status Report: Elapsed Time: '10000.000000'", "Status Report: CPU Time: '0.000000'",
      "Status Report: Network Bytes Sent (Total): '0.000000'",
      "Status Report: Network Bytes Received (Total): '0.000000'"},
     {"Status Report: Job Duration"}, 2000, 40,
     [](Scenario& s) { write_checkpoint(s, 10000, 0); }},
    {"RegisterOnly", kJob, kIdle, "", {}, {"--register_only"}, exit_code(-108), FINISH, "-108\n",
     {"Create VM.", "Deregistering VM."}, {"Starting VM."}},

    // ---- Exits of the monitoring loop ----
    {"NoHeartbeat", kJob, kIdle, "", {"--client-pid", "0", "--timeline", "300:stop_heartbeat"}, {},
     0, TEMPORARY, "86400\n", {"Powering off VM."}},
    {"Quit", kJob, kIdle, "", {"--at", "300:quit"}, {}, 0, TEMPORARY, "86400\n",
     {"Powering off VM."}, {"Deregistering VM."}},
    {"Abort", kJob, kIdle, "", {"--at", "300:abort"}, {}, 194, FINISH, "194\n",
     {"Deregistering VM.", "Hypervisor System Log:"}},
    {"CompletionFile", kJob, kQuickDone, "", {}, {}, 0, FINISH, "0\n",
     {"VM Completion File Detected.", "Deregistering VM."}, {"VM Completion Message"}},
    {"CompletionFileWithNotice", kJob,
     "sleep 5\nwrite job_done 7\\n1\\nThe result is in.\\n\nidle\n", "", {}, {}, 1, FINISH,
     "1\nThe result is in.\n\nnotice\n", {"VM Completion Message: The result is in.\n."}},
    {"TemporaryExitFile", kJob, "sleep 5\nwrite job_later 1800\\n1\\nBack soon.\\n\nidle\n", "", {},
     {}, 0, TEMPORARY, "1800\nBack soon.\n\nnotice\n",
     {"VM Temporary Exit File Detected.", "VM Temporary Exit Message: Back soon.\n.",
      "Stopping VM."},
     {}, 2000, 40,
     nullptr,
     [](Scenario& s) {
         EXPECT_NE(access((s.slot + "/shared/job_later").c_str(), F_OK), 0);
         EXPECT_FALSE(s.calls("savestate").empty());
     }},
    {"TemporaryExitFileQuiet", kJob, "sleep 5\nwrite job_later 900\\n0\\nnot shown\\n\nidle\n", "",
     {}, {}, 0, TEMPORARY, "900\n", {"VM Temporary Exit File Detected."}},
    {"HostOutOfMemory", kJob, "sleep 100\nvmlog VERR_NO_MEMORY while growing\ncrash\n", "", {}, {},
     0, TEMPORARY, "86400\nVM Hypervisor was unable to allocate enough memory.\n",
     {"NOTE: VirtualBox has failed to allocate enough memory to continue."},
     {"VM Premature Shutdown Detected."}},
    {"Crash", kJob, "sleep 100\ncrash\n", "", {}, {}, 194, FINISH, "194\n",
     {"VM Premature Shutdown Detected.", "Hypervisor System Log:"}},
    {"PrematureShutdown",
     JOB_BASE "<job_duration>3600</job_duration>\n", "sleep 100\npoweroff\n", "",
     {}, {}, 194, FINISH, "194\n", {"VM Premature Shutdown Detected."},
     {"Virtual machine exited."}},
    // Without a completion file to wait for, a VM that powers itself off is done.
    {"NormalShutdown", JOB_BASE, "sleep 100\npoweroff\n", "", {}, {}, 0, FINISH, "0\n",
     {"Virtual machine exited.", "Deregistering VM."}, {"VM Premature Shutdown Detected."}},
    {"GuestOutOfMemory", kJob, "sleep 5\noom\nidle\n", "", {}, {}, 205, FINISH, "205\n",
     {"ERROR: VM reports there is not enough memory to finish the task."}},
    {"DurationReached", kDurationJob, kIdle, "", {}, {}, 0, FINISH, "0\n", {"Deregistering VM."},
     {}, 2000, 40,
     nullptr,
     [](Scenario& s) {
         // Progress from the duration: rising to the end, never past 1. A loaded
         // machine stretches passes (each counts its real length), so fewer come.
         auto f = s.fractions();
         ASSERT_GE(f.size(), 3u);
         for (size_t i = 1; i < f.size(); i++) EXPECT_GE(f[i].second, f[i - 1].second);
         EXPECT_GT(f.back().second, 0.9);
         EXPECT_LE(f.back().second, 1.0);
         EXPECT_NE(access((s.slot + "/output").c_str(), F_OK), 0);
     }},
    {"DurationReachedWithOutputFile",
     JOB_BASE "<job_duration>30</job_duration>\n<enable_murv_dataformat/>\n",
     kIdle, "", {}, {}, 0, FINISH, "0\n", {}, {}, 2000, 40, nullptr,
     [](Scenario& s) { EXPECT_EQ(read_text(s.slot + "/output"), "Work Unit completed!\n"); }},
    {"PauseFailure", kJob, kIdle, "command controlvm match=pause fail=lock\n",
     {"--at", "300:suspend"}, {}, 0, TEMPORARY, "86400\nVM job unmanageable, restarting later.\n",
     {"ERROR: VM task failed to pause, rescheduling task for a later time."}},
    {"ResumeFailure", kJob, kIdle, "command controlvm match=resume fail=lock\n",
     {"--timeline", "300:suspend,400:resume"}, {}, 0, TEMPORARY,
     "86400\nVM job unmanageable, restarting later.\n",
     {"ERROR: VM task failed to resume, rescheduling task for a later time."}},
    {"SnapshotFailure",
     JOB_BASE "<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n",
     kIdle, "command snapshot match=take fail=lock\n", {"--checkpoint-period", "1"}, {}, 0,
     TEMPORARY, "86400\nVM job unmanageable, restarting later.\n",
     {"ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2135228409)"},
     {}, 3000, 60},

    // ---- Behaviours while the job runs ----
    {"SuspendAndResume", JOB_BASE "<job_duration>400</job_duration>\n", kIdle, "",
     {"--timeline", "300:suspend,500:resume"}, {}, 0,
     FINISH, "0\n", {}, {}, 2000, 40, nullptr,
     [](Scenario& s) {
         EXPECT_EQ(s.calls("controlvm").size() >= 2, true);
         EXPECT_FALSE(s.calls(" pause").empty());
         EXPECT_FALSE(s.calls(" resume").empty());
         // No progress reports while suspended, and elapsed time stood still.
         // Passes under way when the suspension arrives may still report; on a
         // loaded machine one pass can take tens of seconds.
         auto f = s.fractions();
         double before = -1, after = -1;
         for (auto& p : f) {
             EXPECT_FALSE(p.first > 360 && p.first < 499) << "report at " << p.first;
             if (p.first <= 300) before = p.second;
             if (p.first >= 500 && after < 0) after = p.second;
         }
         ASSERT_GE(before, 0);
         ASSERT_GE(after, 0);
         // 200 s suspended would be half the duration.
         EXPECT_LT(after - before, 0.2) << before << " -> " << after;
     }},
    {"NetworkSuspension",
     JOB_BASE "<enable_network/>\n<enable_shared_directory/>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "sleep 600\nwrite job_done 0\\n0\\n\nidle\n", "",
     {"--timeline", "300:suspend_network,400:resume_network"}, {}, 0, FINISH, "0\n", {}, {}, 2000,
     40, nullptr,
     [](Scenario& s) {
         // Connected once the VM runs, cut once the client suspends the network
         // and reconnected at the end. (A heavily loaded sanitizer run once showed
         // the runtime's flag drop for a moment, which the driver then mirrors
         // faithfully, so the count of cuts is not pinned to one.)
         auto off = s.calls("setlinkstate1 off");
         auto on = s.calls("setlinkstate1 on");
         auto link = s.calls("setlinkstate1");
         EXPECT_GE(off.size(), 1u);
         EXPECT_EQ(on.size(), off.size() + 1);
         ASSERT_FALSE(link.empty());
         EXPECT_TRUE(contains(link.front(), "setlinkstate1 on")) << link.front();
         EXPECT_TRUE(contains(link.back(), "setlinkstate1 on")) << link.back();
     }},
    {"ThrottlesFromPreferences", kJob, kIdle, "",
     {"--pref", "cpu_usage_limit=50", "--pref", "max_bytes_sec_up=204800", "--pref",
      "max_bytes_sec_down=409600", "--timeline", kRereads},
     {}, 0, FINISH, "0\n", {"Preference change detected", "Setting CPU throttle for VM. (50%)"},
     {}, 2000, 40, nullptr,
     [](Scenario& s) {
         EXPECT_FALSE(s.calls("cpuexecutioncap 50").empty());
         EXPECT_FALSE(s.calls("--limit 200").empty()) << joined(s.calls("bandwidthctl"));
         EXPECT_FALSE(s.calls("cpuexecutioncap 25").empty());
     },
     [](Scenario& s) {
         // Once the first preferences are applied, the user lowers the CPU limit.
         ASSERT_TRUE(s.wait_for([&] { return contains(s.log(), "Checkpoint Interval is now"); }));
         std::string init = read_text(s.slot + "/init_data.xml");
         size_t p = init.find("<cpu_usage_limit>");
         ASSERT_NE(p, std::string::npos) << init;
         size_t e = init.find("</cpu_usage_limit>", p);
         init.replace(p, e - p, "<cpu_usage_limit>25");
         write_text(s.slot + "/init_data.xml.new", init);
         rename((s.slot + "/init_data.xml.new").c_str(), (s.slot + "/init_data.xml").c_str());
         ASSERT_TRUE(s.wait_for(
             [&] { return contains(s.log(), "Setting CPU throttle for VM. (25%)"); }));
         // Acting as the guest: the job is done.
         write_text(s.slot + "/shared/job_done", "0\n0\n");
     }},
    // Counters are asked every 600 passes and reported once they change.
    {"NetworkCounters",
     JOB_BASE "<enable_network/>\n<enable_shared_directory/>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "send 4096\nrecv 8192\nidle\n", "", {"--pref", "daily_xfer_limit_mb=100"}, {}, 0, FINISH,
     "0\n", {}, {}, 20000, 100, nullptr,
     [](Scenario& s) {
         bool reported = false;
         for (auto& f : s.records("recv")) {
             if (f.size() < 4 || f[2] != "app_status") continue;
             reported |= contains(f[3], "<bytes_sent>4096.000000</bytes_sent>") &&
                         contains(f[3], "<bytes_received>8192.000000</bytes_received>");
         }
         EXPECT_TRUE(reported) << s.record_text;
     },
     [](Scenario& s) {
         // Passes take longer under sanitizers, so wait for the query itself.
         ASSERT_TRUE(s.wait_for([&] { return !s.calls("statistics").empty(); }, 150));
         usleep(300000);
         write_text(s.slot + "/shared/job_done", "0\n0\n");
     }},
    {"ProgressFromFile",
     JOB_BASE "<enable_shared_directory/>\n"
     "<fraction_done_filename>progress</fraction_done_filename>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "write progress 0.25\\n\nsleep 100\nappend progress 0.5\\n\nsleep 100\n"
     "write job_done 0\\n0\\n\nidle\n",
     "", {}, {}, 0, FINISH, "0\n", {}, {}, 2000, 40, nullptr,
     [](Scenario& s) {
         bool quarter = false, half = false;
         for (auto& p : s.fractions()) {
             quarter |= p.second == 0.25;
             half |= p.second == 0.5;
         }
         EXPECT_TRUE(quarter);
         EXPECT_TRUE(half);
     }},
    {"TricklesToTheClient",
     JOB_BASE "<enable_shared_directory/>\n"
     "<trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "sleep 5\nwrite trickle_progress <progress>0.5</progress>\\n\nidle\n",
     "", {}, {"--trickle", "60"}, 0, FINISH, "0\n",
     {"Feature: Enabling trickle-ups (Interval: 60.000000)",
      "Reporting a trickle. (trickle_progress)", "Status Report: Trickle-Up Event."},
     {}, 2000, 40, nullptr,
     [](Scenario& s) {
         bool guest = false, periodic = false;
         for (auto& f : s.records("trickle")) {
             std::string t = f.back();
             guest |= contains(t, "<variety>trickle_progress</variety>\n<progress>0.5</progress>");
             periodic |= contains(t, "<variety>cpu_time</variety>\n<cpu_time>");
         }
         EXPECT_TRUE(guest) << s.record_text;
         EXPECT_TRUE(periodic);
         EXPECT_NE(access((s.slot + "/shared/trickle_progress").c_str(), F_OK), 0);
     },
     [](Scenario& s) {
         ASSERT_TRUE(s.wait_for(
             [&] { return contains(s.log(), "Reporting a trickle. (trickle_progress)"); }, 150));
         finish_after(s, "Status Report: Trickle-Up Event.");
     }},
    {"IntermediateUploads",
     JOB_BASE "<enable_shared_directory/>\n"
     "<intermediate_upload_file>partial.dat</intermediate_upload_file>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "sleep 5\nwrite partial.dat half of it\\n\nidle\n", "",
     {"--upload-status", "0"}, {}, 0, FINISH, "0\n",
     {"Reporting an intermediate file. (partial.dat)", "Intermediate file uploaded. (partial.dat)"},
     {}, 2000, 40, nullptr,
     [](Scenario& s) {
         auto up = s.records("upload");
         ASSERT_EQ(up.size(), 1u) << s.record_text;
         EXPECT_EQ(up[0][2], "partial.dat");
         EXPECT_EQ(up[0][3], "0");
     },
     [](Scenario& s) { finish_after(s, "Intermediate file uploaded. (partial.dat)"); }},
    {"AddressesReachTheClient",
     JOB_BASE "<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
     "<enable_remotedesktop/>\n<enable_shared_directory/>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "sleep 60\nwrite job_done 0\\n0\\n\nidle\n", "", {}, {}, 0, FINISH, "0\n",
     {"Detected: Web Application Enabled (http://localhost:", "Detected: Remote Desktop Enabled "
                                                              "(localhost:"},
     {}, 2000, 40, nullptr,
     [](Scenario& s) {
         bool web = false, rd = false;
         for (auto& f : s.records("recv")) {
             if (f.size() < 4 || f[2] != "graphics_reply") continue;
             web |= contains(f[3], "<web_graphics_url>http://localhost:");
             rd |= contains(f[3], "<remote_desktop_addr>localhost:");
         }
         EXPECT_TRUE(web) << s.record_text;
         EXPECT_TRUE(rd);
         std::string cp = read_text(s.slot + "/vbox_webapi.xml");
         EXPECT_TRUE(contains(cp, "<host_port>")) << cp;
         EXPECT_FALSE(contains(cp, "<host_port>0<"));
     }},
    {"FloppyHoldsInitData",
     JOB_BASE "<enable_floppyio/>\n<enable_shared_directory/>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     "floppy-read init.txt\nwrite job_done 0\\n0\\n\nidle\n", "", {}, {}, 0, FINISH, "0\n", {}, {},
     2000, 40, nullptr,
     [](Scenario& s) {
         std::string init = read_text(s.slot + "/init_data.xml");
         ASSERT_FALSE(init.empty());
         EXPECT_EQ(read_text(s.slot + "/shared/init.txt"), init);
     }},
    {"FloppyHoldsSixLines",
     JOB_BASE "<enable_floppyio/>\n<enable_murv_dataformat/>\n"
     "<enable_shared_directory/>\n<completion_trigger_file>job_done</completion_trigger_file>\n",
     "floppy-read init.txt\nwrite job_done 0\\n0\\n\nidle\n", "",
     {"--user-name", "carol", "--init", "userid=17", "--init", "hostid=23", "--init",
      "authenticator=tok", "--init", "user_total_credit=1234.5", "--init", "host_total_credit=0.1"},
     {}, 0, FINISH, "0\n", {}, {}, 2000, 40, nullptr,
     [](Scenario& s) {
         EXPECT_EQ(read_text(s.slot + "/shared/init.txt"),
                   "VELOR_USERNAME=carol\nVELOR_AUTHENTICATOR=tok\nVELOR_USERID=17\n"
                   "VELOR_HOSTID=23\nVELOR_USER_TOTAL_CREDIT=1234.5\n"
                   "VELOR_HOST_TOTAL_CREDIT=0.10000000000000001\n");
     }},
    {"GraphicsStatusFile", JOB_BASE "<enable_graphics_support/>\n<job_duration>30</job_duration>\n",
     kIdle, "", {}, {}, 0, FINISH, "0\n", {}, {}, 2000, 40, nullptr,
     [](Scenario& s) {
         std::string g = read_text(s.slot + "/graphics_status.xml");
         EXPECT_TRUE(contains(g, "<elapsed_time>")) << g;
         EXPECT_TRUE(contains(g, "<fraction_done>")) << g;
     }},
    {"Standalone", kJob, kQuickDone, "", {"--no-init-data"}, {}, 0, FINISH, "0\n",
     {"Detected: Headless Mode Disabled", "VM Completion File Detected."}, {}, 2000, 40, nullptr,
     [](Scenario& s) {
         EXPECT_FALSE(s.calls("createvm --name velor_standalone").empty());
         EXPECT_FALSE(s.calls("startvm velor_standalone").empty());
         for (const std::string& c : s.calls("startvm")) EXPECT_FALSE(contains(c, "headless"));
     }},
    {"GuestLinkNotFollowed",
     JOB_BASE "<enable_shared_directory/>\n"
     "<trickle_trigger_file>trickle_progress</trickle_trigger_file>\n"
     "<completion_trigger_file>job_done</completion_trigger_file>\n",
     kIdle, "", {}, {}, 0, FINISH, "0\n",
     {"Reporting a trickle. (trickle_progress)",
      "ERROR: can't read trickle trigger file trickle_progress"},
     {}, 2000, 40,
     [](Scenario& s) {
         mkdir((s.slot + "/shared").c_str(), 0755);
         ASSERT_EQ(symlink(s.secret.c_str(), (s.slot + "/shared/trickle_progress").c_str()), 0);
     },
     [](Scenario& s) {
         EXPECT_TRUE(s.records("trickle").empty()) << s.record_text;
         EXPECT_FALSE(contains(s.record_text, "host secret text"));
         struct stat st;
         EXPECT_NE(lstat((s.slot + "/shared/trickle_progress").c_str(), &st), 0);
         EXPECT_EQ(read_text(s.secret), "host secret text\n");
     },
     [](Scenario& s) { finish_after(s, "ERROR: can't read trickle trigger file"); }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class KelvaneRun : public testing::TestWithParam<Case> {};

TEST_P(KelvaneRun, EndsAsExpected) {
    const Case& c = GetParam();
    for (const std::string& p : {kKelvane, kClient, kSimBin + "/VBoxManage"}) {
        ASSERT_EQ(access(p.c_str(), X_OK), 0) << p << " is not built";
    }
    Scenario s;
    s.scale = c.scale;
    s.faults = c.faults;
    s.set_job(c.job);
    s.set_guest(c.guest);
    if (c.setup) c.setup(s);
    if (HasFatalFailure()) return;
    s.start(base_client_args(c), c.kelvane_args, c.timeout);
    if (c.during) c.during(s);
    ASSERT_TRUE(s.wait()) << "the run did not end\n" << s.log();

    std::string log = s.log();
    SCOPED_TRACE("stderr.txt:\n" + log);
    EXPECT_EQ(s.client_status, c.exit_status) << s.record_text;

    std::string finish, temporary;
    bool has_finish = s.marker("velor_finish_called", finish);
    bool has_temporary = s.marker("velor_temporary_exit", temporary);
    EXPECT_EQ(has_finish, c.marker == FINISH) << finish;
    EXPECT_EQ(has_temporary, c.marker == TEMPORARY) << temporary;
    if (c.marker_text) {
        EXPECT_EQ(c.marker == FINISH ? finish : temporary, c.marker_text);
    }

    for (const char* line : c.log_has) EXPECT_TRUE(contains(log, line)) << "missing: " << line;
    for (const char* line : c.log_lacks) EXPECT_FALSE(contains(log, line)) << "present: " << line;
    if (c.check) c.check(s);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KelvaneRun, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Children of pid, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/task/" +
                                    std::to_string(pid) + "/children"));
    pid_t c;
    while (in >> c) out.push_back(c);
    return out;
}

double xml_number(const std::string& text, const std::string& tag) {
    size_t p = text.find("<" + tag + ">");
    return p == std::string::npos ? -1 : atof(text.c_str() + p + tag.size() + 2);
}

// A job that checkpoints, is killed with SIGKILL together with its client, and
// is started again in the same slot continues from its last checkpoint.
TEST(KelvaneRestart, ContinuesFromTheCheckpointAfterAKill) {
    Scenario s;
    s.scale = 60;
    s.set_job(JOB_BASE
              "<enable_shared_directory/>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n"
              "<enable_remotedesktop/>\n<minimum_checkpoint_interval>1</minimum_checkpoint_interval>\n"
              "<job_duration>700</job_duration>\n");
    s.set_guest("append trace start\\n\ncpu 20\nlabel again\nsleep 10\nappend trace tick\\n\n"
                "goto again\n");
    const std::vector<std::string> args = {"--result-name", "scn_restart", "--no-host-info",
                                           "--checkpoint-period", "1"};
    const std::string checkpoint = s.slot + "/vbox_checkpoint.xml";

    // First run: wait for a snapshot that recorded CPU time, then kill both.
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait_for(
        [&] {
            std::string cp = read_text(checkpoint);
            return xml_number(cp, "cpu_time") > 0 && contains(s.log(), "Creating new snapshot");
        },
        90))
        << s.log();
    std::vector<pid_t> jobs = children_of(s.client_pid);
    ASSERT_FALSE(jobs.empty());
    for (pid_t j : jobs) kill(j, SIGKILL);
    kill(s.client_pid, SIGKILL);
    s.wait();
    for (pid_t j : jobs) {
        // Not our child: wait for it to be gone.
        EXPECT_TRUE(s.wait_for([&] { return kill(j, 0) != 0; }, 10));
    }

    std::string cp = read_text(checkpoint);
    double elapsed = xml_number(cp, "elapsed_time");
    double cpu = xml_number(cp, "cpu_time");
    int web_port = static_cast<int>(xml_number(cp, "webapi_port"));
    int rd_port = static_cast<int>(xml_number(cp, "remote_desktop_port"));
    ASSERT_GT(elapsed, 0) << cp;
    ASSERT_GT(cpu, 0) << cp;
    ASSERT_GT(web_port, 0) << cp;
    ASSERT_GT(rd_port, 0) << cp;
    size_t first_log = s.log().size();

    // Second run in the same slot.
    s.start(args, {}, 5000);
    ASSERT_TRUE(s.wait()) << s.log();
    std::string log = s.log().substr(first_log);
    SCOPED_TRACE("second run:\n" + log);
    EXPECT_EQ(s.client_status, 0);
    std::string finish;
    ASSERT_TRUE(s.marker("velor_finish_called", finish));
    EXPECT_EQ(finish, "0\n");

    // The snapshot was restored and the guest went on from there, not from its start.
    EXPECT_FALSE(s.calls("restorecurrent").empty());
    std::string trace = read_text(s.slot + "/shared/trace");
    EXPECT_EQ(count_of(trace, "start"), 1u) << trace;
    EXPECT_GE(count_of(trace, "tick"), 1u);

    // Times and ports continue from the checkpoint file.
    auto reports = s.records("recv");
    bool first = true;
    for (auto& f : reports) {
        if (f.size() < 4 || f[2] != "app_status") continue;
        double reported_cpu = xml_number(f[3], "current_cpu_time");
        double fraction = xml_number(f[3], "fraction_done");
        EXPECT_GE(reported_cpu, cpu * 0.999) << f[3];
        if (first) {
            // The process id report comes before any progress is computed.
            EXPECT_NEAR(reported_cpu, cpu, cpu * 0.001 + 1e-6) << f[3];
        } else {
            EXPECT_GE(fraction, elapsed / 700 - 0.002) << f[3];
        }
        first = false;
    }
    EXPECT_FALSE(first) << "no status reports in the second run";
    EXPECT_TRUE(contains(log, "Detected: Web Application Enabled (http://localhost:" +
                                  std::to_string(web_port) + ")"));
    EXPECT_TRUE(contains(log, "Detected: Remote Desktop Enabled (localhost:" +
                                  std::to_string(rd_port) + ")"));
    EXPECT_FALSE(contains(log, "Create VM."));
    std::string last = read_text(checkpoint);
    EXPECT_GE(xml_number(last, "elapsed_time"), elapsed);
    EXPECT_EQ(static_cast<int>(xml_number(last, "webapi_port")), web_port);
}

}  // namespace
