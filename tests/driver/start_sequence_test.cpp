// The start sequence driven in-process with a fake VM and a fake clock: the
// hypervisor checks, every row of the start-rule table, the count of failed
// starts kept in the slot, and the wait for the online state. Each step returns
// its decision; nothing here ends the process.
#include "driver/start_sequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "driver/final_result.h"
#include "driver/slot_counters.h"
#include "driver/support/loop_vm.h"
#include "runtime/api.h"
#include "runtime/runtime_state.h"

using namespace drvtest;

namespace {

// Tests how a failed or successful VM start is turned into a decision. classify_start_failure maps
// a result code, the VM's reading of that code, the VM log and the quit and abort flags to one row
// of the rule table; start_vm carries that row out on the VM, the slot's failure count and the
// recorded result. The larger tests are tables whose rows hold both the setup and the expected
// outcome. A fake VM records its calls as one string, so the order of actions is checked as well.
// Runtime flags and the clock are global and must be put back between cases.
const int E_FAIL = static_cast<int>(0x80004005u);
// The codes with the top bit set do not fit a signed int, so they are written as unsigned and
// cast. They come out negative, as 0x80004005 becomes -2147467259, which is the form the int
// parameter of the classifier takes.
const int RPC_UNAVAILABLE = static_cast<int>(0x800706BAu);
const int CALL_FAILED = static_cast<int>(0x800706BEu);
const int SESSION_LOCKED = static_cast<int>(0x80BB0007u);
const int FILE_ERROR = static_cast<int>(0x80BB0004u);
const int INVALID_ARG = static_cast<int>(0x80070057u);
const int TOOL_FAILED = -1001;
const int TOOL_TIMED_OUT = -1002;

// What the VM object says the codes above mean; the driver decides on the meaning alone.
void know_codes(FakeVM& vm) {
    // E_FAIL is left out of this list on purpose of the tables below: rows with that code are told
    // apart by the text in the VM log. A row that needs another meaning calls kind_of again after
    // this function.
    vm.kind_of(RPC_UNAVAILABLE, VM_FAILURE::SERVICE_CRASHED);
    vm.kind_of(CALL_FAILED, VM_FAILURE::SERVICE_UNREACHABLE);
    vm.kind_of(SESSION_LOCKED, VM_FAILURE::SESSION_LOCKED);
    vm.kind_of(FILE_ERROR, VM_FAILURE::JOB_REFUSED);
    vm.kind_of(INVALID_ARG, VM_FAILURE::JOB_REFUSED);
    vm.kind_of(TOOL_FAILED, VM_FAILURE::TOOL_FAILED);
    vm.kind_of(TOOL_TIMED_OUT, VM_FAILURE::TOOL_TIMED_OUT);
}

const char* const CLEANUP_REASON = "VM environment needed to be cleaned up.";

// These flags are globals shared by all tests in the program. An abort or quit request left set by
// one case would change which rule matches in the next, so the table tests call this before each
// case and once more after the loop.
void clear_runtime_status() {
    velor_status.no_heartbeat = 0;
    velor_status.quit_request = 0;
    velor_status.abort_request = 0;
    velor_status.network_suspended = 0;
    velor_rt.standalone = false;
}

// Gives each test an empty slot, a fake VM and a driver state joined to it, all under the fake
// clock. The state only points at the VM, so vm is declared before state and outlives it. Tests
// that loop over a table make their own dir, vm and state inside the loop, which hide these
// members, and use the fixture mainly for its clock.
class StartSequence : public testing::Test {
  protected:
    TempDir dir;
    FakeVM vm;
    DRIVER_STATE state;

    void SetUp() override {
        clear_runtime_status();
        // The list of sleeps is static and would otherwise still hold those of an earlier test,
        // which slept() would then find.
        FakeClock::sleeps.clear();
        set_clock(FakeClock::clock());
        state.vm = &vm;
    }
    void TearDown() override {
        // The clock is global too, so the fake one is withdrawn before a test outside this fixture
        // runs.
        set_clock(nullptr);
        clear_runtime_status();
    }
};

// Tells whether a sleep of exactly this length was asked for at any point, whatever other sleeps
// the wait for the VM added. Comparing doubles with == is fine here because a whole number such as
// 5 is represented exactly.
bool slept(double seconds) {
    for (double s : FakeClock::sleeps) {
        if (s == seconds) return true;
    }
    return false;
}

// ---- Classification: which row matches, and what it says.

struct Rule {
    // One row of the classification table. The first group of fields is what the classifier is
    // given, the second what it must answer. Each setter returns the row itself, so a case reads
    // as one chained sentence and mentions only what differs from the defaults.
    const char* name;
    int r = 0;
    bool own_kind = false;  // r means kind, whatever know_codes says
    VM_FAILURE kind = VM_FAILURE::OTHER;
    std::string log;
    bool abort = false, quit = false, register_only = false;
    // What the row says.
    int rule = 0;
    START_END end = START_END::FINISH;
    int status = 0;
    int delay = 0;
    const char* reason = "";
    bool skip_cleanup = false, dump_logs = false, power_off = false;

    explicit Rule(const char* n) : name(n) {}
    Rule& result(int v) {
        r = v;
        return *this;
    }
    Rule& vm_log(const std::string& text) {
        log = text;
        return *this;
    }
    Rule& meaning(VM_FAILURE k) {
        // Marks the kind as set by the row, so that the loop registers it over the one from
        // know_codes. Without the flag, a row asking for OTHER could not be told from a row that
        // asks for nothing.
        own_kind = true;
        kind = k;
        return *this;
    }
    Rule& aborted() {
        abort = true;
        return *this;
    }
    Rule& quit_asked() {
        quit = true;
        return *this;
    }
    Rule& registering_only() {
        register_only = true;
        return *this;
    }
    Rule& is_rule(int n) {
        rule = n;
        return *this;
    }
    Rule& finishes(int s) {
        end = START_END::FINISH;
        status = s;
        return *this;
    }
    Rule& exits_temporarily(const char* why) {
        end = START_END::TEMPORARY;
        reason = why;
        return *this;
    }
    // Temporary while the count allows, then a finish with run's result.
    Rule& counted(const char* why, int fixed_delay = 0) {
        // The status is copied from r at this moment, so result() has to come earlier in the
        // chain; called later, it would leave the expected status at 0. A fixed_delay of 0 means
        // the row sets no delay of its own, and start_vm then uses the doubling one that begins at
        // 600 seconds.
        end = START_END::COUNTED;
        reason = why;
        status = r;
        delay = fixed_delay;
        return *this;
    }
    Rule& skipping_cleanup() {
        skip_cleanup = true;
        return *this;
    }
    Rule& dumping_logs() {
        dump_logs = true;
        return *this;
    }
    Rule& powering_off() {
        power_off = true;
        return *this;
    }
};

// Each case changes the code, its meaning, the log or the flags, and names the row that must win.
// The numbers are names, not the order of matching: -1000 alone gives rule 1, but with an abort it
// gives rule 14, even if a quit was asked for as well. Likewise a crashed service stays rule 4
// although the log holds VERR_SVM_DISABLED. The code -108 shows a choice by mode: rule 17 when
// only registering, otherwise the counted rule 10.
TEST(StartRules, FirstMatchingRowWins) {
    // The expected reason is compared whole, spelling included, so a change to the driver's
    // wording has to be made here as well.
    const char* const forign = "Forign VM Hypervisor locked hardware acceleration features.";
    const Rule rules[] = {
        Rule("stopped before the start").result(-1000).is_rule(1).exits_temporarily(CLEANUP_REASON),
        // A quit cut the start short, whatever the tool said when it was stopped.
        Rule("quit during a tool run")
            .result(TOOL_FAILED)
            .quit_asked()
            .is_rule(1)
            .exits_temporarily(CLEANUP_REASON),
        Rule("abort").result(-1000).aborted().is_rule(14).finishes(194).dumping_logs(),
        Rule("abort wins over quit")
            .result(-1000)
            .aborted()
            .quit_asked()
            .is_rule(14)
            .finishes(194)
            .dumping_logs(),
        Rule("running VM would not power off")
            .result(-149)
            .is_rule(2)
            .exits_temporarily(CLEANUP_REASON),
        Rule("-178").result(-178).is_rule(3).exits_temporarily(
            "Please upgrade VELOR to the latest version."),
        Rule("service crash at restore")
            .result(RPC_UNAVAILABLE)
            .vm_log("VERR_SVM_DISABLED")
            .is_rule(4)
            .finishes(-148)
            .skipping_cleanup(),
        Rule("session lock").result(SESSION_LOCKED).is_rule(5).exits_temporarily(CLEANUP_REASON),
        Rule("tool timed out")
            .result(TOOL_TIMED_OUT)
            .is_rule(12)
            .counted("VirtualBox did not answer in time.")
            .dumping_logs()
            .powering_off(),
        Rule("tool killed or crashed")
            .result(TOOL_FAILED)
            .is_rule(15)
            .counted("VBoxManage failed while the VM was being started.")
            .dumping_logs()
            .powering_off(),
        Rule("Linux service gone during the call")
            .result(CALL_FAILED)
            .is_rule(16)
            .counted("VirtualBox service could not be reached.")
            .dumping_logs()
            .powering_off(),
        Rule("BIOS has VT-x off")
            .result(E_FAIL)
            .vm_log("x VERR_VMX_MSR_LOCKED_OR_DISABLED y")
            .is_rule(6)
            .finishes(-148),
        Rule("no VT-x on the processor")
            .result(E_FAIL)
            .vm_log("VERR_VMX_NO_VMX")
            .is_rule(7)
            .finishes(E_FAIL),
        Rule("another hypervisor holds VT-x")
            .result(E_FAIL)
            .vm_log("VERR_SVM_IN_USE")
            .is_rule(8)
            .counted(forign, 86400),
        // VirtualBox's kernel driver missing: no VM starts here until it is back.
        Rule("kernel driver not installed")
            .result(E_FAIL)
            .vm_log("Kernel driver not installed (rc=-1908)")
            .is_rule(13)
            .exits_temporarily("Please update/recompile VirtualBox kernel drivers."),
        Rule("support driver not installed")
            .result(E_FAIL)
            .vm_log(
                "where: suplibOsInit what: 3 VERR_VM_DRIVER_NOT_INSTALLED (-1908) - The support "
                "driver is not installed. On linux, open returned ENOENT.")
            .is_rule(13)
            .exits_temporarily("Please update/recompile VirtualBox kernel drivers."),
        Rule("host out of memory")
            .result(E_FAIL)
            .vm_log("failed: VERR_NO_MEMORY")
            .is_rule(9)
            .exits_temporarily("VM Hypervisor was unable to allocate enough memory to start VM."),
        // The floppy image could not be written: a full disk, for a while.
        Rule("disk full")
            .result(-105)
            .is_rule(11)
            .exits_temporarily("Not enough disk space to start the VM."),
        Rule("register only")
            .result(-108)
            .registering_only()
            .is_rule(17)
            .finishes(-108)
            .dumping_logs(),
        Rule("job settings refused")
            .result(INVALID_ARG)
            .is_rule(17)
            .finishes(INVALID_ARG)
            .dumping_logs(),
        Rule("medium file missing")
            .result(FILE_ERROR)
            .is_rule(17)
            .finishes(FILE_ERROR)
            .dumping_logs(),
        Rule("snapshot to restore gone").result(-161).is_rule(17).finishes(-161).dumping_logs(),
        // The tool could not be run at all outside register-only mode: it may be back later.
        Rule("tool not runnable")
            .result(-108)
            .is_rule(10)
            .counted("VM failed to start; trying again later.")
            .dumping_logs()
            .powering_off(),
        // The rows go by what the VM object says a code means, not by the code.
        Rule("any code the VM calls a session lock")
            .result(12345)
            .meaning(VM_FAILURE::SESSION_LOCKED)
            .is_rule(5)
            .exits_temporarily(CLEANUP_REASON),
        Rule("any code the VM calls a crashed service")
            .result(-3)
            .meaning(VM_FAILURE::SERVICE_CRASHED)
            .is_rule(4)
            .finishes(-148)
            .skipping_cleanup(),
        Rule("any code the VM calls a refused job")
            .result(77)
            .meaning(VM_FAILURE::JOB_REFUSED)
            .is_rule(17)
            .finishes(77)
            .dumping_logs(),
        Rule("the RPC code the VM does not call a crash")
            .result(RPC_UNAVAILABLE)
            .meaning(VM_FAILURE::OTHER)
            .is_rule(10)
            .counted("VM failed to start; trying again later.")
            .dumping_logs()
            .powering_off(),
        Rule("unknown text")
            .result(static_cast<int>(0x80BB0001u))
            .vm_log("nothing known")
            .is_rule(10)
            .counted("VM failed to start; trying again later.")
            .dumping_logs()
            .powering_off(),
    };
    for (const Rule& c : rules) {
        SCOPED_TRACE(c.name);
        clear_runtime_status();
        // The flags are set after the clearing above, since the classifier reads them from the
        // global status and not from an argument.
        velor_status.abort_request = c.abort;
        velor_status.quit_request = c.quit;
        TempDir dir;
        FakeVM vm;
        know_codes(vm);
        // This has to follow know_codes, because it replaces an entry made there. The row that
        // gives RPC_UNAVAILABLE the meaning OTHER depends on it: with the first meaning still in
        // place, rule 4 would match instead of rule 10.
        if (c.own_kind) vm.kind_of(c.r, c.kind);
        vm.register_only = c.register_only;
        // The field vm_log is what an earlier poll would have left, while vm_log_text sets what a
        // fresh read returns. Having the two differ shows which one the classifier used, even for
        // rows whose fresh log is empty.
        vm.vm_log = "stale text from before";
        vm.vm_log_text(c.log);
        START_FAILURE f;
        // The whole call sequence must be the single log read. Classifying only describes what to
        // do: cleanup, log dump and power-off come back as flags, and it is start_vm that acts on
        // them.
        classify_start_failure(c.r, vm, f);
        // The log is read at classification time, not left as poll last saw it.
        EXPECT_EQ(vm.sequence(), "get_vm_log");
        EXPECT_EQ(vm.vm_log, c.log);
        EXPECT_EQ(f.rule, c.rule);
        EXPECT_EQ(static_cast<int>(f.end), static_cast<int>(c.end));
        // A temporary exit ends the run without a job status, so there is none to compare. A
        // counted row does carry one, since it becomes a finish with that status when the failures
        // reach the bound.
        if (c.end != START_END::TEMPORARY) {
            EXPECT_EQ(f.status, c.status);
        }
        // Only counted rows state a delay in this table: 86400 for a hypervisor held by another
        // program, and 0 for those that leave the delay to the count.
        if (c.end == START_END::COUNTED) {
            EXPECT_EQ(f.delay, c.delay);
        }
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(f.skip_cleanup, c.skip_cleanup);
        EXPECT_EQ(f.dump_logs, c.dump_logs);
        EXPECT_EQ(f.power_off, c.power_off);
    }
    clear_runtime_status();
}

TEST(StartRules, ExplanationTexts) {
    TempDir dir;
    FakeVM vm;
    // The same record is passed to every call below, so each call has to overwrite what the last
    // one left. The -178 step proves this for the explanation, which must be empty right after a
    // call that filled it.
    START_FAILURE f;
    vm.vm_log_text("VERR_VMX_MSR_VMXON_DISABLED");
    // The code -1 was given no meaning on this VM, so the log text alone picks the row.
    classify_start_failure(-1, vm, f);
    // A find result of 0 means that the explanation begins with this text; the checks against npos
    // further down accept the text at any position.
    EXPECT_EQ(f.explanation.find("   NOTE: VELOR has detected that your computer's processor"), 0u);
    EXPECT_NE(f.explanation.find("    Intel calls it 'VT-x'\n    AMD calls it 'AMD-V'\n    More "
                                 "information can be found here: "),
              std::string::npos);
    EXPECT_NE(f.explanation.find("    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"),
              std::string::npos);

    // The volunteer learns the likely cause of a hypervisor that never lets go, and its remedy.
    vm.vm_log_text("VERR_VMX_IN_VMX_ROOT_MODE");
    classify_start_failure(-1, vm, f);
    EXPECT_EQ(f.rule, 8);
    EXPECT_EQ(f.explanation.find("   NOTE: VirtualBox hypervisor reports that another hypervisor "
                                 "has locked the hardware acceleration\n"
                                 "    for virtual machines feature in exclusive mode.\n"),
              0u);
    EXPECT_NE(f.explanation.find("KVM"), std::string::npos);
    EXPECT_NE(f.explanation.find("Linux 6.12"), std::string::npos);
    EXPECT_NE(f.explanation.find("modprobe -r kvm_intel"), std::string::npos);
    EXPECT_NE(f.explanation.find("kvm.enable_virt_at_load=0"), std::string::npos);

    // Empties the log so that the marker from the step before cannot play a part in the two calls
    // that follow, which are about codes alone.
    vm.vm_log_text("");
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
TEST(StartRules, DriverMissingFromTheStartOutputOrTheHardeningLog) {
    TempDir dir;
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
        RecordingVM vm;
        vm.vm_master_name = "velor_drv";
        // The output is kept together with the code of the command that produced it. The
        // classifier is called with 0x80004005 in every case, so in the second case the noted
        // -1001 does not belong to the failure at hand: the driver text in that output is passed
        // over and rule 10 is left.
        vm.note_failed_command(c.noted_code, "start VM",
                               "VBoxManage -q startvm \"velor_drv\" --type headless",
                               "Waiting for VM \"velor_drv\" to power on...\n" +
                                   (c.in_output ? "VBoxManage: error: " + driver_text : "") +
                                   "VBoxManage: error: Details: code NS_ERROR_FAILURE "
                                   "(0x80004005), component MachineWrap, interface IMachine\n");
        // One temporary directory serves all four cases, so a hardening log written by one would
        // still be there for the next. The last case expects no driver text anywhere and would
        // otherwise find the file of the third.
        remove_tree("velor_drv");
        if (c.in_hardening) {
            // The log belongs under a directory with the VM's name, which is why this path and
            // vm_master_name have to agree. ASSERT is used because without the directory the write
            // below could not succeed and the case would prove nothing.
            ASSERT_EQ(system("mkdir -p velor_drv/Logs"), 0);
            write_text("velor_drv/Logs/VBoxHardening.log", driver_text);
        }
        START_FAILURE f;
        classify_start_failure(failed, vm, f);
        EXPECT_EQ(f.rule, c.rule);
        // Rule 13 leaves the job waiting without counting the failure, whereas rule 10, the other
        // outcome here, is a counted one and so has a different end.
        EXPECT_EQ(f.end == START_END::TEMPORARY, c.rule == 13);
    }
}

// A refused guest type and a killed tool both come back as -1001; the VM object tells them
// apart by the error line (its own test), and the driver goes by what it says.
TEST(StartRules, RefusedGuestTypeFailsAtOnceAndAKilledCreationIsCounted) {
    // All three cases use the same code, so the code cannot explain the different rules. A refused
    // job finishes at once under rule 17, while a failed tool gets further tries under rule 15.
    struct Case {
        const char* name;
        const char* output;  // what the failed createvm printed
        VM_FAILURE kind;     // what the VM object makes of it
        int rule;
        START_END end;
    } cases[] = {
        {"guest type refused", "VBoxManage: error: Unknown or invalid guest OS type given.\n",
         VM_FAILURE::JOB_REFUSED, 17, START_END::FINISH},
        {"killed without a word", "", VM_FAILURE::TOOL_FAILED, 15, START_END::COUNTED},
        {"another refusal", "VBoxManage: error: Machine settings file exists\n",
         VM_FAILURE::TOOL_FAILED, 15, START_END::COUNTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingVM vm;
        vm.note_failed_command(TOOL_FAILED, "create", "VBoxManage -q createvm --name \"x\"",
                               c.output);
        // The meaning is set by hand instead of being worked out from the output. The case
        // therefore checks only that the classifier follows the VM's verdict, with the output
        // there to show what that verdict stands for.
        vm.kind_of(TOOL_FAILED, c.kind);
        START_FAILURE f;
        classify_start_failure(TOOL_FAILED, vm, f);
        EXPECT_EQ(f.rule, c.rule);
        EXPECT_EQ(f.end, c.end);
    }
}

// ---- start_vm: what each way of ending does to the VM, the count and the decision.

struct Start {
    // One way for start_vm to end, built like Rule by chained setters: first what the VM, the job
    // and the slot look like beforehand, then the decision, the calls and the slot contents
    // expected afterwards. No setter reads a field that another one sets, so here the order in the
    // chain does not matter.
    const char* name;
    int r = 0;
    std::string log;
    double cpu_time = 0;
    double elapsed = 0, duration = 0;
    // The failures already in the slot when the start begins. count_after is what must be there at
    // the end, and its default of 0 means that a row saying nothing about it expects no count to
    // remain.
    int count_before = 0;
    bool abort = false;
    std::function<void(FakeVM&)> on_poll;  // default: online at once
    // What happens.
    START_NEXT next = START_NEXT::GO_ON;
    int status = 0;
    int delay = 0;
    const char* reason = nullptr;
    std::string calls;
    int count_after = 0;
    bool records_result = false;
    bool sleeps_five = false;
    bool unwritable_result = false;

    explicit Start(const char* n) : name(n) {}
    // The slot cannot take the final result (a directory stands in its place).
    Start& result_cannot_be_recorded() {
        unwritable_result = true;
        return *this;
    }
    Start& run_result(int v, const std::string& vm_log = "") {
        r = v;
        log = vm_log;
        return *this;
    }
    // CPU time above 0 means that the job has run before, and start_vm is then expected to call
    // run(restore); with 0 it calls run(fresh).
    Start& restart_with_cpu_time(double t) {
        cpu_time = t;
        return *this;
    }
    // The limit is passed only when elapsed is greater than duration: 3601 of 3600 seconds returns
    // without a single VM call, while 3600 of 3600 still starts. The defaults, 0 and 0, are not
    // past it either.
    Start& past(double elapsed_time, double job_duration) {
        elapsed = elapsed_time;
        duration = job_duration;
        return *this;
    }
    Start& failed_before(int n) {
        count_before = n;
        return *this;
    }
    Start& aborted() {
        abort = true;
        return *this;
    }
    Start& polls(std::function<void(FakeVM&)> fn) {
        on_poll = std::move(fn);
        return *this;
    }
    Start& goes_on() {
        next = START_NEXT::GO_ON;
        return *this;
    }
    Start& returns_past_duration() {
        next = START_NEXT::PAST_DURATION;
        return *this;
    }
    Start& finishes(int s) {
        next = START_NEXT::FINISH;
        status = s;
        return *this;
    }
    // The delay is in seconds. Counted failures double it from 600, so the third in a row waits
    // 600 * 2 * 2 = 2400; exits that are not counted use 86400, one day.
    Start& exits_temporarily(int d, const char* why) {
        next = START_NEXT::TEMPORARY_EXIT;
        delay = d;
        reason = why;
        return *this;
    }
    // The complete list of VM calls in order, separated by spaces. An extra call fails the case
    // just as a missing one does, and an empty string means that the VM must not be touched.
    Start& calling(const std::string& sequence) {
        calls = sequence;
        return *this;
    }
    Start& count(int n) {
        count_after = n;
        return *this;
    }
    Start& recording_result() {
        records_result = true;
        return *this;
    }
    // Says that a sleep of five seconds must be seen. A row without it demands the opposite, as
    // for the result that could not be recorded, which exits temporarily without that pause.
    Start& after_five_seconds() {
        sleeps_five = true;
        return *this;
    }
};

// The calls of a fresh start whose VM is online at the first poll: one poll in the wait, then the
// lowered priority, then the final poll, which is marked (log) and so can be told from those of
// the wait.
const char* const ONLINE = "run(fresh) poll lower_vm_process_priority poll(log)";

// Runs every row through start_vm with its own slot and VM. A counted failure exits temporarily
// until the fifth in a row, which finishes the job, cleans up and sets the count back to 0. The
// finish also dumps the logs for the hypervisor row, whose temporary exit did not. Exits that are
// not counted leave the number as it was, so a session lock after two failures still shows 2.
TEST_F(StartSequence, EveryWayTheStartEnds) {
    const char* const timed_out = "VirtualBox did not answer in time.";
    const char* const killed = "VBoxManage failed while the VM was being started.";
    const char* const unknown = "VM failed to start; trying again later.";
    const Start starts[] = {
        Start("first start").goes_on().calling(ONLINE),
        Start("restart after a checkpoint")
            .restart_with_cpu_time(12.5)
            .goes_on()
            .calling("run(restore) poll lower_vm_process_priority poll(log)"),
        Start("a start that brings the VM online clears the count")
            .failed_before(3)
            .goes_on()
            .calling(ONLINE)
            .count(0),
        Start("past the job's duration").past(3601, 3600).returns_past_duration().calling(""),
        Start("at the job's duration").past(3600, 3600).goes_on().calling(ONLINE),
        Start("stopped before the start")
            .run_result(-1000)
            .exits_temporarily(86400, CLEANUP_REASON)
            .calling("run(fresh) get_vm_log")
            .failed_before(2)
            .count(2)
            .after_five_seconds(),
        Start("aborted during the start")
            .run_result(-1000)
            .aborted()
            .finishes(194)
            .calling("run(fresh) get_vm_log cleanup dump_hypervisor_logs(full)")
            .recording_result(),
        Start("service crash at restore")
            .restart_with_cpu_time(1)
            .run_result(RPC_UNAVAILABLE)
            .finishes(-148)
            .calling("run(restore) get_vm_log"),
        Start("tool timed out: the VM VirtualBox may have launched is powered off")
            .run_result(TOOL_TIMED_OUT)
            .exits_temporarily(600, timed_out)
            .calling("run(fresh) get_vm_log poll poweroff dump_hypervisor_logs(full)")
            .count(1)
            .after_five_seconds(),
        Start("tool killed at restore, third in a row: the delay doubles")
            .restart_with_cpu_time(1)
            .run_result(TOOL_FAILED)
            .failed_before(2)
            .exits_temporarily(2400, killed)
            .calling("run(restore) get_vm_log poll poweroff dump_hypervisor_logs(full)")
            .count(3)
            .after_five_seconds(),
        Start("unknown text, fifth in a row: the job ends as a failed start")
            .run_result(E_FAIL, "nothing known")
            .failed_before(4)
            .finishes(E_FAIL)
            .calling("run(fresh) get_vm_log cleanup dump_hypervisor_logs(full)")
            .count(0)
            .recording_result(),
        Start("unknown text, first")
            .run_result(E_FAIL, "nothing known")
            .exits_temporarily(600, unknown)
            .calling("run(fresh) get_vm_log poll poweroff dump_hypervisor_logs(full)")
            .count(1)
            .after_five_seconds(),
        Start("another hypervisor, first")
            .run_result(E_FAIL, "VERR_VMX_IN_VMX_ROOT_MODE")
            .exits_temporarily(86400, "Forign VM Hypervisor locked hardware acceleration features.")
            .calling("run(fresh) get_vm_log")
            .count(1)
            .after_five_seconds(),
        Start("another hypervisor, fifth in a row")
            .run_result(E_FAIL, "VERR_SVM_IN_USE")
            .failed_before(4)
            .finishes(E_FAIL)
            .calling("run(fresh) get_vm_log cleanup dump_hypervisor_logs(full)")
            .count(0)
            .recording_result(),
        // The classic temporary exits neither count nor clear the count.
        Start("session lock")
            .run_result(SESSION_LOCKED)
            .failed_before(2)
            .exits_temporarily(86400, CLEANUP_REASON)
            .calling("run(fresh) get_vm_log")
            .count(2)
            .after_five_seconds(),
        Start("host out of memory")
            .run_result(E_FAIL, "VERR_NO_MEMORY")
            .exits_temporarily(86400,
                               "VM Hypervisor was unable to allocate enough memory to start VM.")
            .calling("run(fresh) get_vm_log")
            .after_five_seconds(),
        Start("medium file missing ends at once")
            .run_result(FILE_ERROR)
            .failed_before(1)
            .finishes(FILE_ERROR)
            .calling("run(fresh) get_vm_log cleanup dump_hypervisor_logs(full)")
            .count(0)
            .recording_result(),
        // Removed unrecorded, the job's disk would go with its result.
        Start("a result that cannot be recorded removes nothing")
            .run_result(FILE_ERROR)
            .result_cannot_be_recorded()
            .exits_temporarily(86400, "The job's result could not be recorded.")
            .calling("run(fresh) get_vm_log"),
        Start("no VT-x on the processor")
            .run_result(E_FAIL, "VERR_VMX_NO_VMX")
            .finishes(E_FAIL)
            .calling("run(fresh) get_vm_log cleanup")
            .recording_result(),
    };
    for (const Start& c : starts) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        clear_runtime_status();
        FakeClock::sleeps.clear();
        velor_status.abort_request = c.abort;
        state.cpu_time = c.cpu_time;
        state.elapsed_time = c.elapsed;
        vm.job_duration = c.duration;
        // With 0 no file is written at all, so these rows also cover a slot in which no start has
        // failed yet.
        if (c.count_before) write_slot_count(START_FAILURES_COUNT, c.count_before);
        // A directory standing at the result's path cannot be replaced by a file, so recording
        // fails without any need for special permissions. The row then expects neither cleanup nor
        // log dump, because the VM must outlive a result that was not stored.
        if (c.unwritable_result) mkdir(FINAL_RESULT_FILENAME, 0755);
        know_codes(vm);
        vm.answer("run", c.r);
        vm.vm_log_text(c.log);
        vm.allow({"poll", "poweroff", "cleanup", "dump_hypervisor_logs",
                  "lower_vm_process_priority", "reset_vm_process_priority"});
        // Unless a row brings its own handler, the VM is online from the first poll on. This
        // applies to the failure rows too, where a poll comes before the power-off.
        vm.on_poll = c.on_poll ? c.on_poll : [](FakeVM& v) { v.online = true; };

        START_DECISION d = start_vm(state);
        EXPECT_EQ(static_cast<int>(d.next), static_cast<int>(c.next));
        EXPECT_EQ(vm.sequence(), c.calls);
        // Only a finish carries a job status, and only a temporary exit a delay and a reason, so
        // each is compared just for its own kind of ending.
        if (c.next == START_NEXT::FINISH) {
            EXPECT_EQ(d.result.status, c.status);
        }
        if (c.next == START_NEXT::TEMPORARY_EXIT) {
            EXPECT_EQ(d.delay, c.delay);
            EXPECT_EQ(d.reason, c.reason);
            EXPECT_FALSE(d.notice);
        }
        EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), c.count_after);
        FINAL_RESULT recorded;
        // The return value says whether a result is in the slot, and it must be false for rows
        // that expect none. In this table recording goes together with cleanup: the service crash
        // at restore finishes with -148 but does neither.
        EXPECT_EQ(read_final_result(recorded, vm), c.records_result);
        if (c.records_result) {
            EXPECT_EQ(recorded.status, c.status);
        }
        EXPECT_EQ(slept(5), c.sleeps_five);
    }
    clear_runtime_status();
}

// Five failed starts in a row, one run each, end the job; the VM and its disk stay until then.
TEST_F(StartSequence, FailedStartsInARowEndTheJobOnlyAtTheBound) {
    std::vector<int> delays;
    for (int i = 1; i <= START_FAILURES_BEFORE_FINISH; i++) {
        // A new VM object stands for each run of the driver, so nothing can be carried over in it.
        // What links the failures is the count in the slot, which lies in the fixture's directory
        // and lasts through the whole loop.
        FakeVM run;
        state.vm = &run;
        know_codes(run);
        run.answer("run", TOOL_FAILED);
        run.vm_log_text("");
        run.allow({"poll", "poweroff", "cleanup", "dump_hypervisor_logs"});
        START_DECISION d = start_vm(state);
        if (i < START_FAILURES_BEFORE_FINISH) {
            // A wrong decision here would make the later rounds meaningless, so ASSERT ends the
            // test at once and the round number is printed with it.
            ASSERT_EQ(static_cast<int>(d.next), static_cast<int>(START_NEXT::TEMPORARY_EXIT)) << i;
            // The VM must still be there for the next try, so cleanup may not be called before the
            // round that ends the job.
            EXPECT_EQ(run.count("cleanup"), 0u) << i;
            delays.push_back(d.delay);
        } else {
            ASSERT_EQ(static_cast<int>(d.next), static_cast<int>(START_NEXT::FINISH));
            EXPECT_EQ(d.result.status, TOOL_FAILED);
            EXPECT_EQ(run.count("cleanup"), 1u);
        }
    }
    // Four temporary exits come before the finish, each waiting twice as long as the one before:
    // 600 * 2 = 1200, then 2400, then 4800. The list also fixes the bound at five, since one more
    // allowed failure would add a fifth delay.
    EXPECT_EQ(delays, (std::vector<int>{600, 1200, 2400, 4800}));
    EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 0) << "a later job in the slot starts afresh";
}

// A start between failures clears the count: failures that are not in a row never end the job.
TEST_F(StartSequence, AStartInBetweenClearsTheCount) {
    for (int round = 0; round < 3; round++) {
        // Each round stops one failure short of the bound. Three rounds make 3 * 4 = 12 failures,
        // well over five in total, so if the start below did not clear the count, the first
        // failure of the second round would already finish the job.
        for (int i = 1; i < START_FAILURES_BEFORE_FINISH; i++) {
            FakeVM failing;
            state.vm = &failing;
            know_codes(failing);
            failing.answer("run", TOOL_TIMED_OUT);
            failing.vm_log_text("");
            failing.allow({"poll", "poweroff", "dump_hypervisor_logs"});
            EXPECT_EQ(static_cast<int>(start_vm(state).next),
                      static_cast<int>(START_NEXT::TEMPORARY_EXIT));
        }
        FakeVM starting;
        state.vm = &starting;
        starting.allow({"run", "poll", "lower_vm_process_priority"});
        starting.on_poll = [](FakeVM& v) { v.online = true; };
        EXPECT_EQ(static_cast<int>(start_vm(state).next), static_cast<int>(START_NEXT::GO_ON));
        EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), 0);
    }
}

// Covers the time between a successful run call and the VM being online. Each row has a poll
// handler that plays the VM's behaviour, along with the flags the client has set. The slot starts
// with two failures, so both clearing the count and leaving it alone can be seen.
TEST_F(StartSequence, OnlineWait) {
    struct Wait {
        const char* name;
        std::function<void(FakeVM&)> on_poll;
        bool quit, abort;
        START_NEXT next;
        const char* reason;
        // Only the end of the sequence is given, because the number of polls before it depends on
        // how long the wait lasts and how often it looks.
        const char* calls_end;  // the calls after run and the polls of the wait
    } waits[] = {
        {"restoring keeps the driver waiting",
         [](FakeVM& v) {
             // The handler runs after its own call has been recorded, so the count includes the
             // current poll. The VM says online from the second poll but also restoring up to the
             // fourth, and the fifth is the first at which it is online and no longer restoring.
             v.online = v.count("poll") >= 2;
             v.restoring = v.count("poll") < 5;
         },
         false, false, START_NEXT::GO_ON, nullptr, "lower_vm_process_priority poll(log)"},
        {"never online: powered off before the temporary exit", [](FakeVM&) {}, false, false,
         START_NEXT::TEMPORARY_EXIT,
         "VM Hypervisor failed to enter an online state in a timely fashion.",
         "lower_vm_process_priority poll(log) reset_vm_process_priority poweroff "
         "dump_hypervisor_logs(full)"},
        // Online only at the final poll, after the deadline: accepted.
        {"online at the final poll", [](FakeVM& v) { v.online = v.calls.back() == "poll(log)"; },
         false, false, START_NEXT::GO_ON, nullptr, "lower_vm_process_priority poll(log)"},
        {"quit while waiting", [](FakeVM&) {}, true, false, START_NEXT::TEMPORARY_EXIT, nullptr,
         "poweroff"},
        {"abort while waiting", [](FakeVM&) {}, false, true, START_NEXT::FINISH, nullptr,
         "cleanup dump_hypervisor_logs(full)"},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        FakeVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        clear_runtime_status();
        velor_status.quit_request = w.quit;
        velor_status.abort_request = w.abort;
        // A number other than 0 is needed here: starting from an empty slot, a start that clears
        // the count and one that leaves it alone would look the same.
        write_slot_count(START_FAILURES_COUNT, 2);
        vm.allow({"run", "poll", "poweroff", "cleanup", "dump_hypervisor_logs",
                  "lower_vm_process_priority", "reset_vm_process_priority"});
        vm.on_poll = w.on_poll;
        // Reads the clock that the fixture replaced, so the wait for the full timeout passes in
        // fake time and the test need not really sleep.
        double start = dtime_monotonic();

        START_DECISION d = start_vm(state);
        EXPECT_EQ(static_cast<int>(d.next), static_cast<int>(w.next));
        std::string calls = vm.sequence();
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the sequence begins with a fresh run followed by a poll.
        EXPECT_EQ(calls.rfind("run(fresh) poll", 0), 0u) << calls;
        std::string end = w.calls_end;
        // Compares the tail of the sequence. The min keeps the start position from wrapping below
        // zero when the sequence is shorter than the expected end; substr would then throw,
        // whereas now the shorter text is compared and printed as a plain mismatch.
        EXPECT_EQ(calls.substr(calls.size() - std::min(calls.size(), end.size())), end) << calls;
        if (w.next == START_NEXT::TEMPORARY_EXIT) {
            // A quit during the wait exits temporarily without giving a reason, so its absence is
            // checked through has_reason, and the text is compared only where the row has one.
            EXPECT_EQ(d.has_reason, w.reason != nullptr);
            if (w.reason) {
                EXPECT_EQ(d.reason, w.reason);
            }
            EXPECT_EQ(d.delay, 86400);
        }
        if (w.next == START_NEXT::FINISH) {
            // An abort during the wait finishes with 194, the status that an abort during the run
            // call also gives, and the same status must be found in the recorded result.
            EXPECT_EQ(d.result.status, 194);
            FINAL_RESULT recorded;
            EXPECT_TRUE(read_final_result(recorded, vm));
            EXPECT_EQ(recorded.status, 194);
        }
        // Only a start that came online clears the count.
        EXPECT_EQ(read_slot_count(START_FAILURES_COUNT), w.next == START_NEXT::GO_ON ? 0 : 2);
        // The row is picked by its name, so this text and the one in the table must be changed
        // together; otherwise the check on the elapsed time would no longer run.
        if (std::string(w.name) == "never online: powered off before the temporary exit") {
            // The driver may give up only after the whole timeout. Without this check, a wait that
            // ended too early would still produce the same calls and the same reason.
            EXPECT_GE(dtime_monotonic() - start, ONLINE_TIMEOUT);
        }
    }
    clear_runtime_status();
}

// A VM that went off between the wait and the final poll, before the deadline, is the loop's
// to handle.
TEST_F(StartSequence, OfflineAtTheFinalPollBeforeTheDeadlineGoesOn) {
    vm.allow({"run", "poll", "lower_vm_process_priority"});
    // Online at every plain poll, off at the one marked (log). The wait therefore ends at once and
    // the deadline is still far away at the final poll, unlike the row that is never online, which
    // gets there after the deadline and is powered off.
    vm.on_poll = [](FakeVM& v) { v.online = v.calls.back() == "poll"; };
    EXPECT_EQ(static_cast<int>(start_vm(state).next), static_cast<int>(START_NEXT::GO_ON));
    EXPECT_EQ(vm.sequence(), ONLINE);
}

// The network cable follows the client's network suspension at the start.
TEST_F(StartSequence, NetworkCableFollowsTheClient) {
    vm.enable_network = true;
    // Set after SetUp has cleared the flags, and cleared again by TearDown. With networking
    // enabled for the VM and suspended by the client, the cable has to be switched off, and the
    // expected call comes after the final poll, once the VM is online.
    velor_status.network_suspended = 1;
    vm.allow({"run", "poll", "lower_vm_process_priority", "set_network_access"});
    vm.on_poll = [](FakeVM& v) { v.online = true; };
    EXPECT_EQ(static_cast<int>(start_vm(state).next), static_cast<int>(START_NEXT::GO_ON));
    EXPECT_EQ(vm.sequence(), std::string(ONLINE) + " set_network_access(off)");
}

// ---- check_hypervisor.

TEST_F(StartSequence, HypervisorChecks) {
    struct Check {
        const char* name;
        int initialize;
        // The version is looked for inside longer text. 4.3.10 begins with the same characters as
        // the refused 4.3.0 but must pass, so a comparison of the beginning alone would not do.
        const char* version;
        bool sandbox, window, standalone, ready;
        START_NEXT next;
        const char* reason;
        // Expected only for the two refused versions, which ask the user to upgrade; the other
        // temporary exits must leave it unset.
        bool notice;
        // False in just those rows that ask for a window or run standalone. The row with both
        // sandbox and window expects it as well, so headless is cleared even though the check then
        // refuses the configuration.
        bool headless_after;
        const char* calls;
    } checks[] = {
        {"a usable VirtualBox", 0, "VirtualBox VboxManage Interface (Version: 7.2.22)", false,
         false, false, true, START_NEXT::GO_ON, nullptr, false, true, "initialize is_system_ready"},
        {"no VirtualBox", -1, "", false, false, false, true, START_NEXT::TEMPORARY_EXIT,
         "Detection of VM Hypervisor failed.", false, true, "initialize"},
        {"a bad version, with the notice", 0, "(Version: 4.3.0)", false, false, false, true,
         START_NEXT::TEMPORARY_EXIT, "Incompatible version of VirtualBox detected; please upgrade.",
         true, true, "initialize"},
        {"4.3.10 is not 4.3.0", 0, "(Version: 4.3.10)", false, false, false, true,
         START_NEXT::GO_ON, nullptr, false, true, "initialize is_system_ready"},
        {"4.2.18", 0, "(Version: 4.2.18)", false, false, false, true, START_NEXT::TEMPORARY_EXIT,
         "Incompatible version of VirtualBox detected; please upgrade.", true, true, "initialize"},
        {"sandbox with a window", 0, "(Version: 7.0.0)", true, true, false, true,
         START_NEXT::TEMPORARY_EXIT, "Incompatible configuration detected.", false, false,
         "initialize"},
        {"a window clears headless", 0, "(Version: 7.0.0)", false, true, false, true,
         START_NEXT::GO_ON, nullptr, false, false, "initialize is_system_ready"},
        {"standalone clears headless", 0, "(Version: 7.0.0)", false, false, true, true,
         START_NEXT::GO_ON, nullptr, false, false, "initialize is_system_ready"},
        {"VirtualBox not answering", 0, "(Version: 7.0.0)", false, false, false, false,
         START_NEXT::TEMPORARY_EXIT, "the service said no", false, true,
         "initialize is_system_ready"},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.name);
        FakeVM vm;
        DRIVER_STATE state;
        state.vm = &vm;
        clear_runtime_status();
        velor_rt.standalone = c.standalone;
        state.aid.using_sandbox = c.sandbox;
        state.aid.vbox_window = c.window;
        // A result other than 0 ends the check with the detection message, before the version text
        // or the ready state matters.
        vm.answer("initialize", c.initialize);
        vm.allow({"is_system_ready"});
        vm.virtualbox_version = c.version;
        vm.system_ready = c.ready;
        // The driver passes the VM's own words on as the reason, so a made-up sentence shows that
        // it was not replaced by a fixed one. It is set in all cases but may appear only where the
        // VM is not ready.
        vm.system_not_ready_reason = "the service said no";

        START_DECISION d = check_hypervisor(state);
        EXPECT_EQ(static_cast<int>(d.next), static_cast<int>(c.next));
        EXPECT_EQ(vm.sequence(), c.calls);
        EXPECT_EQ(vm.headless, c.headless_after);
        if (c.next == START_NEXT::TEMPORARY_EXIT) {
            EXPECT_EQ(d.delay, 86400);
            EXPECT_EQ(d.reason, c.reason);
            EXPECT_EQ(d.notice, c.notice);
        }
    }
    clear_runtime_status();
}

// act_on only ends the process; GO_ON and the job-duration return come back.
TEST(StartDecision, GoOnAndPastDurationReturn) {
    START_DECISION d;
    // A decision that nothing has been written to stands for going on, and act_on answers it with
    // 0.
    EXPECT_EQ(act_on(d), 0);
    d.next = START_NEXT::PAST_DURATION;
    // The caller tells this return from going on by its value, so it must be the named status. The
    // finish and the temporary exit are not tried here, since acting on them would end the test
    // program; the tests above check those decisions before they are acted on.
    EXPECT_EQ(act_on(d), STATUS_PAST_DURATION);
}

}  // namespace
