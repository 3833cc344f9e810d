// Fault rules fire exactly as declared, also when several tool runs overlap, and the call speed
// stays in milliseconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/support/sim_harness.h"

using simtest::has;
using simtest::Result;
using simtest::SimHome;

namespace {

// Uses steady_clock, so a change of the wall clock during the run cannot distort the result. The
// time covers everything f does, including starting and waiting for the tool process.
double seconds_of(const std::function<void()>& f) {
    auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

// Six threads make five calls each, 30 in all, against one rule with times=7. If two overlapping
// runs both took the same count, more than 7 calls would fail; if a decrement were lost, the final
// times=0 would not hold.
TEST(SimFaults, CountedRuleIsConsumedExactlyOnceAcrossOverlappingRuns) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    h.write_faults(
        "# lock errors for a while\ncommand showvminfo match=--machinereadable times=7 "
        "fail=lock\n");
    // Shared by all six threads, so the counters must be atomic. A call that shows neither the
    // lock error nor the powered-off state raises neither counter, and the totals then fall short
    // of 7 + 23 = 30.
    std::atomic<int> failed{0}, ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; i++) {
                Result r = h.vbox({"-q", "showvminfo", "vm", "--machinereadable"});
                if (has(r.all(), "(0x80bb0007)"))
                    failed++;
                else if (has(r.out, "VMState=\"poweroff\""))
                    ok++;
            }
        });
    // The threads hold references to h and the counters, so they must all be joined before
    // anything is read or destroyed.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 7);
    EXPECT_EQ(ok.load(), 23);
    // The remaining count is written back into the rules file itself: times=7 has become times=0.
    // The comment line has to survive these rewrites, which the next check covers.
    EXPECT_TRUE(has(h.faults(), "command showvminfo match=--machinereadable times=0 fail=lock"));
    EXPECT_TRUE(has(h.faults(), "# lock errors for a while"));
    // Every overlapping call left one whole record.
    int records = 0;
    // A whole record is the four arguments -q, showvminfo, vm, --machinereadable. Records torn or
    // mixed by overlapping writers would miss the size or the two fields compared here, and the
    // count would drop below 30.
    for (const auto& rec : simtest::call_records(h.home))
        if (rec.size() == 4 && rec[1] == "showvminfo" && rec[3] == "--machinereadable") records++;
    EXPECT_EQ(records, 30);
}

TEST(SimFaults, CommandRulesMatchSubcommandAndArguments) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    // Without times= the rule has no count to use up, so it fires on all three pause calls below.
    h.write_faults("command controlvm match=pause fail=lock\n");
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(has(h.vbox({"-q", "controlvm", "vm", "pause"}).all(), "(0x80bb0007)"));
    // The machine still runs, which shows that a failing rule replaces the command instead of
    // reporting an error after doing it.
    EXPECT_EQ(h.state("vm"), "running");
    // Same command but other arguments: match=pause does not apply, so the call goes through while
    // the rule is still in force.
    EXPECT_EQ(h.vbox({"-q", "controlvm", "vm", "cpuexecutioncap", "40"}).status, 0);
    // The star stands for any command, and the quoted match spans two neighbouring arguments
    // joined by a space. The text= value becomes the first error line, and the code is given its
    // symbolic name in the details line.
    h.write_faults(
        "command * match=\"cpuexecutioncap 40\" times=1 fail=0x80004005 text=\"Capping failed\"\n");
    Result r = h.vbox({"-q", "controlvm", "vm", "cpuexecutioncap", "40"});
    EXPECT_TRUE(has(r.err,
                    "VBoxManage: error: Capping failed\nVBoxManage: error: Details: code "
                    "NS_ERROR_FAILURE (0x80004005)"))
        << r.all();
    // The identical call succeeds now because the one before it used up times=1.
    EXPECT_EQ(h.vbox({"-q", "controlvm", "vm", "cpuexecutioncap", "40"}).status, 0);
}

TEST(SimFaults, FailureKinds) {
    SimHome h;
    // An empty text is not a missing check: it demands that the call prints nothing at all. A
    // silent rule still exits with 1 unless exit= gives another status.
    struct Case {
        const char* rule;
        int status;
        const char* text;
    } cases[] = {
        {"command list fail=lock", 1, "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"},
        {"command list fail=noservice", 1,
         "Failed to create the VirtualBox object!\nVBoxManage: error: Code "
         "CO_E_SERVER_EXEC_FAILURE (0x80080005)"},
        {"command list fail=rpc", 1, "RPC_S_SERVER_UNAVAILABLE"},
        {"command list fail=0x80bb000a text=\"bad xml\"", 1,
         "bad xml\nVBoxManage: error: Details: code VBOX_E_SIMULATED (0x80bb000a)"},
        {"command list silent", 1, ""},
        {"command list silent exit=0", 0, ""},
    };
    for (const Case& c : cases) {
        // Each write replaces the rules of the previous case, so one home can serve the whole
        // table. These rules carry no trailing newline, so the last line of the file must be
        // accepted without one.
        h.write_faults(c.rule);
        Result r = h.vbox({"-q", "list", "hostinfo"});
        EXPECT_EQ(r.status, c.status) << c.rule;
        // Tests for the empty string, not for null. A search for "" would succeed on any output,
        // so the silent cases need the strict comparison in the other branch.
        if (*c.text)
            EXPECT_TRUE(has(r.err, c.text)) << c.rule << "\n" << r.all();
        else
            EXPECT_EQ(r.all(), "") << c.rule;
    }
}

TEST(SimFaults, HangWaitsScaledTimeThenRunsTheCommand) {
    SimHome h;
    h.write_faults("command --version hang=0.3\n");
    Result r;
    double t = seconds_of([&] { r = h.vbox({"-q", "--version"}); });
    // Only a lower bound, since process start adds to the 0.3 s. The normal version output
    // afterwards shows that the hang delays the command and does not replace it.
    EXPECT_GE(t, 0.3);
    EXPECT_EQ(r.out, "7.1.4r165100\n");
    h.write_faults("command --version hang=4\n");
    t = seconds_of([&] { r = h.vbox({"-q", "--version"}, {"KELVANE_TIME_SCALE=20"}); });
    // The scale divides the wait: 4 s / 20 = 0.2 s. The lower bound proves that the call still
    // waited, the upper one that it did not wait the unscaled 4 s.
    EXPECT_GE(t, 0.2);
    EXPECT_LT(t, 4.0) << "the hang was not scaled";
}

// The command does its work, then the call dies: the caller sees a killed tool although the
// change was made.
TEST(SimFaults, SignalAfterRunsTheCommandThenEndsTheCall) {
    SimHome h;
    h.write_faults("command createvm signal-after=9 times=1\n");
    Result r = h.vbox({"-q", "createvm", "--name", "after", "--basefolder", h.slot, "--register"});
    // 128 plus the signal number is the shell's convention for a process ended by a signal, here
    // 137 for signal 9.
    EXPECT_EQ(r.status, 128 + 9);
    // The machine is registered even though its createvm call was reported as killed, so a caller
    // cannot conclude from the status that nothing happened.
    EXPECT_TRUE(has(h.vbox({"-q", "list", "vms"}).out, "\"after\""));
    EXPECT_EQ(h.vbox({"-q", "--version"}).status, 0) << "the rule is used up";
}

// A mark= rule notes each call it fires on in a file of the home, for a test to wait for that call;
// a name that would leave the home is ignored.
TEST(SimFaults, MarkNotesTheCallsARuleFiresOn) {
    // Every case makes the same two --version calls. What differs is how many of them the rule
    // fires on: both, only the first because of times=1, or none because it names another command.
    struct Case {
        const char* name;
        const char* rule;
        const char* mark_file;  // in the home
        const char* noted;      // its contents after the calls; null: no such file
    } cases[] = {
        {"every call", "command --version mark=calls\n", "calls", "--version\n--version\n"},
        {"a counted rule", "command --version times=1 hang=0.1 mark=calls\n", "calls",
         "--version\n"},
        {"another command", "command list mark=calls\n", "calls", nullptr},
        {"a path", "command --version mark=../calls\n", "../calls", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, because a mark file left by an earlier one would add to the
        // contents or make an absence check fail.
        SimHome h;
        h.write_faults(c.rule);
        for (int i = 0; i < 2; i++) EXPECT_EQ(h.vbox({"-q", "--version"}).status, 0);
        // For the path case this resolves to a file beside the home, which is where the mark would
        // land if the name were followed.
        std::string path = h.home + "/" + c.mark_file;
        // Null means that the file must not exist at all, which is stricter than an empty file.
        if (c.noted) {
            EXPECT_EQ(simtest::read_text(path), c.noted);
        } else {
            EXPECT_FALSE(simtest::exists(path));
        }
    }
}

TEST(SimFaults, HostSettings) {
    SimHome h;
    // The calls before the first write_faults pin down the defaults, so that the later differences
    // can be put down to the rules.
    EXPECT_TRUE(has(h.vbox({"-q", "list", "extpacks"}).out,
                    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"));
    EXPECT_TRUE(has(h.vbox({"-q", "list", "extpacks"}).out, "VRDE Module:    VBoxVRDP\n"));
    Result sp = h.vbox({"-q", "list", "systemproperties"});
    EXPECT_TRUE(has(sp.out, "Default Guest Additions ISO:     /")) << sp.out;
    EXPECT_TRUE(has(h.vbox({"-q", "list", "hostinfo"}).out, "\nProcessor count: "));

    // Four settings in one file, each changing the output of a different query: the version, the
    // processor line, the extension pack's older name, and an ISO path left blank.
    h.write_faults(
        "version 4.2.0r10000\nhostinfo no-processor-count\nextpacks old\nguest-additions none\n");
    EXPECT_EQ(h.vbox({"-q", "--version"}).out, "4.2.0r10000\n");
    EXPECT_FALSE(has(h.vbox({"-q", "list", "hostinfo"}).out, "Processor count:"));
    EXPECT_TRUE(has(h.vbox({"-q", "list", "extpacks"}).out,
                    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"));
    EXPECT_TRUE(
        has(h.vbox({"-q", "list", "systemproperties"}).out, "Default Guest Additions ISO:     \n"));

    // Replacing the file drops the earlier settings, so the processor count is back below although
    // no rule asks for it.
    h.write_faults("hostinfo vboxdrv-warning\nextpacks none\n");
    Result hi = h.vbox({"-q", "list", "hostinfo"});
    EXPECT_TRUE(has(hi.all(), "WARNING: The vboxdrv kernel module is not loaded."));
    EXPECT_TRUE(has(hi.out, "Processor count:"));
    Result ep = h.vbox({"-q", "list", "extpacks"});
    EXPECT_EQ(ep.out, "Extension Packs: 0\n");
}

TEST(SimFaults, EnvironmentRulesApplyToOneRunOnly) {
    SimHome h;
    // The variable holds several rules separated by semicolons. The version rule takes effect
    // while the list rule beside it does not touch a --version call.
    Result r = h.vbox({"-q", "--version"},
                      {"KELVANE_VBOXSIM_FAULTS=version 9.9.9;command list fail=noservice"});
    EXPECT_EQ(r.out, "9.9.9\n");
    EXPECT_TRUE(has(
        h.vbox({"-q", "list", "vms"}, {"KELVANE_VBOXSIM_FAULTS=command list fail=noservice"}).err,
        "(0x80080005)"));
    // Neither call sets the variable, so the defaults return: rules from the environment leave
    // nothing behind in the home.
    EXPECT_EQ(h.vbox({"-q", "--version"}).out, "7.1.4r165100\n");
    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).status, 0);
}

TEST(SimFaults, StartFailureIsLoggedAndFailsThatStart) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    // The first vm is the kind of rule, the second the name of the machine it applies to.
    h.write_faults("vm vm times=1 start-failure=\"VT-x is not available (VERR_VMX_NO_VMX)\"\n");
    Result r = h.vbox({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err,
                    "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
                    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)"))
        << r.all();
    // A failed start must leave the machine powered off, otherwise the second start below could
    // not succeed.
    EXPECT_EQ(h.state("vm"), "poweroff");
    std::string log = h.vm_log("vm");
    EXPECT_TRUE(has(log, "VERR_VMX_NO_VMX"));
    // The log has the process id line as well as the error, so the failure is one of a VM process
    // that had already begun to log.
    EXPECT_TRUE(has(log, "Process ID: "));
    EXPECT_TRUE(has(h.faults(), "times=0"));
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    EXPECT_EQ(h.state("vm"), "running");
}

TEST(SimFaults, HeldStatesAndMissingProcessIdLine) {
    SimHome h;
    h.make_vm("a", "#kelvane-guest-script\nidle\n");
    h.make_vm("b", "#kelvane-guest-script\nidle\n");
    h.make_vm("c", "#kelvane-guest-script\nidle\n");
    // One file with a rule for each machine. The three parts below rely on a rule affecting only
    // the machine it names.
    h.write_faults("vm a hold=starting\nvm b hold=saving\nvm c times=1 no-pid-line\n");

    ASSERT_EQ(h.vbox({"-q", "startvm", "a"}).status, 0);
    // The pause separates a held state from one merely passed through: after 200 ms the machine
    // must still be starting.
    usleep(200 * 1000);
    EXPECT_EQ(h.state("a"), "starting");
    EXPECT_GT(h.vm_pid("a"), 0);
    // A machine stuck in a held state can still be powered off, which is the way out that a caller
    // depends on.
    EXPECT_EQ(h.vbox({"-q", "controlvm", "a", "poweroff"}).status, 0);
    EXPECT_EQ(h.state("a"), "poweroff");

    ASSERT_EQ(h.vbox({"-q", "startvm", "b"}).status, 0);
    EXPECT_EQ(h.state("b"), "running");
    EXPECT_EQ(h.vbox({"-q", "controlvm", "b", "savestate"}).status, 0);
    usleep(200 * 1000);
    EXPECT_EQ(h.state("b"), "saving");
    // Signal 0 delivers nothing and only asks whether the process exists, so the VM process is
    // still alive while the save hangs.
    EXPECT_EQ(kill(static_cast<pid_t>(h.vm_pid("b")), 0), 0);
    EXPECT_EQ(h.vbox({"-q", "controlvm", "b", "poweroff"}).status, 0);
    EXPECT_EQ(h.state("b"), "poweroff");

    ASSERT_EQ(h.vbox({"-q", "startvm", "c"}).status, 0);
    EXPECT_EQ(h.state("c"), "running");
    EXPECT_FALSE(has(h.vm_log("c"), "Process ID:"));
    ASSERT_EQ(h.vbox({"-q", "controlvm", "c", "savestate"}).status, 0);
    EXPECT_EQ(h.state("c"), "saved");
    // This start resumes the state saved above, so it goes through restoring, where the rule holds
    // it. The no-pid-line rule was limited to one start, and the process id line is back in the
    // new log.
    h.write_faults("vm c hold=restoring\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "c"}).status, 0);
    usleep(200 * 1000);
    EXPECT_EQ(h.state("c"), "restoring");
    EXPECT_TRUE(has(h.vm_log("c"), "Process ID:"));
}

TEST(SimSpeed, OneCallTakesMilliseconds) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    // Averaging over 200 calls smooths out single slow ones. At the plain limit of 0.025 s the
    // whole loop may take up to 5 s.
    const int n = 200;
    // ASSERT_EQ returns from the enclosing function, which must be void. Here that is the lambda,
    // so a failed call ends the loop but not the test.
    double t = seconds_of([&] {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(h.vbox({"-q", "showvminfo", "vm", "--machinereadable"}).status, 0);
    });
    // A few milliseconds each in a plain build; sanitizer builds start every process much slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const double limit = 0.25;
#else
    const double limit = 0.025;
#endif
    EXPECT_LT(t / n, limit) << "average " << t / n * 1000 << " ms";
    // Stored in the test report, so the average can be followed even while it stays below the
    // limit.
    RecordProperty("average_ms", std::to_string(t / n * 1000));
}
