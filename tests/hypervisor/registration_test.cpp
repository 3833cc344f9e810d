// Registration and clean-up against the VirtualBox simulator: run for each
// situation a slot can be in, the stale-VM removal that keeps the disk, and
// the clean-up that removes the media the job created.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "foundation/filesys.h"
#include "foundation/floppy_io.h"
#include "hypervisor/support/hv_sim.h"
#include "runtime/api.h"
#include "runtime/app_init_data.h"

namespace {

// Drives VBOX_VM::run, deregister_vm and cleanup against a simulated VirtualBox and checks three
// things: the command lines traced by the program, the calls the simulator received, and the state
// and files left behind. A test brings a slot into some state, resets the records so that its own
// preparation does not count, makes the call and then compares. Process-wide flags in velor_status
// are shared between tests, so the fixture resets them. The constant's initializer scales the
// clock before a test uses it, and the comma operator then yields true.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using hvtest::find_line;
using hvtest::in_order;
using hvtest::replay_lines;

// Reads the id from the machine-readable listing. The search starts with a line feed so that a
// longer key ending in UUID cannot match, and the 7 skipped characters are that line feed, UUID,
// the equals sign and the opening quote. The result is empty when the key is not found, which is
// also what an unknown VM gives if its listing lacks the key.
std::string uuid_of(const std::string& vm) {
    std::string out = hvtest::sim("showvminfo '" + vm + "' --machinereadable");
    size_t p = out.find("\nUUID=\"");
    if (p == std::string::npos) return "";
    p += 7;
    return out.substr(p, out.find('"', p) - p);
}

// F_OK asks only whether the path resolves, so this serves for directories as well as files.
bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Matches at the start of a line only, so a name inside a later argument does not count. The
// prefix "VBoxManage -q " is 14 characters and the last 1 is the blank after the subcommand: for
// createvm 23 characters are compared. That blank keeps a longer subcommand with the same
// beginning from matching.
bool ran_subcommand(const std::vector<std::string>& lines, const std::string& sub) {
    for (const std::string& l : lines) {
        if (l.compare(0, 14 + sub.size() + 1, "VBoxManage -q " + sub + " ") == 0) return true;
    }
    return false;
}

// Holds one simulated slot per test and the log of the latest run. create_vm_named is public
// because the prepare callbacks of SlotCase are called from outside the class's own methods and
// reach the fixture through a reference.
class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        // These flags belong to the process, not to the slot: a quit request left set by an
        // earlier test would make run return -1000 before doing anything.
        velor_status.quit_request = 0;
        velor_status.no_heartbeat = 0;
        s_.initialize();
    }
    // Cleared here as well as in SetUp, because tests outside this fixture, such as
    // RegistrationFloppy, do not go through SetUp.
    void TearDown() override { velor_status.quit_request = 0; }

    // Ends the capture before returning, so that assertion messages are printed normally and the
    // next capture can begin; googletest allows one stderr capture at a time. Callers print log_
    // to explain a failed return code.
    int run(bool restore = false) {
        testing::internal::CaptureStderr();
        int rc = s_.vm.run(restore);
        log_ = testing::internal::GetCapturedStderr();
        return rc;
    }

  public:
    // Creates a VM under another name that uses this slot's disk image.
    void create_vm_named(const std::string& name) {
        // create_vm takes the name from vm_master_name, so the name is swapped for the call and
        // put back afterwards, leaving a later run to look for velor_test. The assertion returns
        // from this function only; callers that must stop have to check HasFatalFailure.
        s_.vm.vm_master_name = name;
        testing::internal::CaptureStderr();
        int rc = s_.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        s_.vm.vm_master_name = "velor_test";
    }

  protected:
    hvtest::SimSlot s_;
    // Overwritten by each call of the fixture's run, so it has to be examined before the next one.
    std::string log_;
};

// One row of the table: prepare brings the slot into the situation, expected lists the command
// lines that must appear in that order, and creates says whether run has to make a new VM or must
// reuse the one it finds.
struct SlotCase {
    const char* name;
    std::function<void(RegistrationTest&, hvtest::SimSlot&)> prepare;
    std::vector<std::string> expected;  // command lines in order; {slot} and {uuid} replaced
    bool creates;
};

TEST_F(RegistrationTest, RunInEachSlotSituation) {
    // Filled by the stale-registration case through a reference capture, and therefore known only
    // after prepare has run. That is why the expected lines carry the placeholder {uuid} instead
    // of the value.
    std::string uuid;
    const std::string disk = "{slot}/vm_image.vdi";
    const std::string is_registered = "VBoxManage -q showvminfo \"velor_test\" --machinereadable ";
    const std::string hd_query = "VBoxManage -q showhdinfo \"" + disk + "\" ";
    const std::string createvm =
        "VBoxManage -q createvm --name \"velor_test\" --basefolder \"{slot}\" --ostype "
        "\"Linux26\" --register";
    const std::string startvm = "VBoxManage -q startvm \"velor_test\" --type headless";

    const SlotCase cases[] = {
        {"already registered",
         [](RegistrationTest& t, hvtest::SimSlot&) { t.create_vm_named("velor_test"); },
         {is_registered, startvm},
         false},
        {"configuration file only",
         [](RegistrationTest& t, hvtest::SimSlot& s) {
             t.create_vm_named("velor_test");
             // Without --delete the settings file stays on disk while VirtualBox forgets the VM;
             // the assertion after it makes sure that this is the situation being tested.
             hvtest::sim("unregistervm velor_test");
             ASSERT_TRUE(exists(s.dir() + "/velor_test/velor_test.vbox"));
         },
         {is_registered, "VBoxManage -q registervm \"{slot}/velor_test/velor_test.vbox\" ",
          startvm},
         false},
        {"stale registration by uuid",
         [&uuid](RegistrationTest& t, hvtest::SimSlot&) {
             // The old VM has the slot's disk attached under a different name, so the probe for
             // velor_test misses it and only the disk query can lead to it. Its id is read now
             // because run removes the VM.
             t.create_vm_named("velor_old");
             uuid = uuid_of("velor_old");
         },
         {is_registered, hd_query, hd_query, "VBoxManage -q snapshot \"{uuid}\" list ",
          "VBoxManage -q bandwidthctl \"{uuid}\" remove \"{uuid}_net\" ",
          "VBoxManage -q storagectl \"{uuid}\" --name \"Hard Disk Controller\" --remove ",
          "VBoxManage -q unregistervm \"{uuid}\" --delete ",
          "VBoxManage -q closemedium disk \"" + disk + "\" ", createvm, startvm},
         true},
        {"orphaned media",
         [](RegistrationTest& t, hvtest::SimSlot&) {
             // The controller goes before the VM is deleted, so the image is no longer attached
             // and survives --delete. What remains is a disk VirtualBox knows but no VM uses.
             t.create_vm_named("velor_old");
             hvtest::sim("storagectl velor_old --name 'Hard Disk Controller' --remove");
             hvtest::sim("unregistervm velor_old --delete");
         },
         {is_registered, hd_query, hd_query, "VBoxManage -q closemedium disk \"" + disk + "\" ",
          createvm, startvm},
         true},
        // VirtualBox answers for any existing image file, so a fresh slot takes
        // the orphaned-media path too.
        {"nothing",
         [](RegistrationTest&, hvtest::SimSlot&) {},
         {is_registered, hd_query, hd_query, "VBoxManage -q closemedium disk \"" + disk + "\" ",
          createvm, startvm},
         true},
    };

    // The cases share one slot and one VBOX_VM object, so the block at the end of the loop must
    // undo everything a case leaves behind.
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot& s = s_;
        uuid.clear();
        c.prepare(*this, s);
        // A failed assertion inside a prepare callback or create_vm_named leaves only that
        // function, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        s.reset_records();
        // A wrong name on purpose: run must replace it with the master name, which is checked
        // below.
        s.vm.vm_name = "leftover";

        ASSERT_EQ(run(), 0) << log_;
        // Counted straight after run, before the simulator queries further down can add anything
        // to the records.
        size_t calls = s.calls().size();

        std::vector<std::string> expected;
        for (std::string e : c.expected) {
            // A placeholder can occur more than once in a line, as in the bandwidthctl line with
            // {uuid} and {uuid}_net, so each key is replaced until none is left. This ends only
            // because the values do not contain the keys.
            for (auto [key, value] :
                 {std::pair<std::string, std::string>{"{slot}", s.dir()}, {"{uuid}", uuid}}) {
                size_t p;
                while ((p = e.find(key)) != std::string::npos) e.replace(p, key.size(), value);
            }
            expected.push_back(e);
        }
        std::vector<std::string> lines = replay_lines();
        EXPECT_TRUE(in_order(lines, expected)) << testing::PrintToString(lines);
        EXPECT_EQ(ran_subcommand(lines, "createvm"), c.creates);
        EXPECT_EQ(s.vm.vm_name, "velor_test");
        EXPECT_TRUE(s.vm.vm_pid > 0);
        EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
        EXPECT_TRUE(exists(s.dir() + "/vm_image.vdi"));
        // Only the stale-registration case sets an id; in the other cases there is no old VM to
        // look for.
        if (!uuid.empty()) {
            // The stale VM is gone, its disk was detached first and kept.
            EXPECT_EQ(hvtest::sim_state(uuid), "");
            EXPECT_NE(log_.find("Deregistering VM. (" + uuid + ", slot#3)"), std::string::npos)
                << log_;
        }
        // The tool saw what was traced, plus the untraced state query.
        EXPECT_EQ(calls, lines.size() + 1);
        EXPECT_TRUE(hvtest::in_order(s.calls(), hvtest::replay_calls()));

        // Next case starts from an empty home.
        hvtest::sim("controlvm velor_test poweroff");
        // Order matters: the VM is off before its storage is changed, and the controller is
        // removed before --delete so that the disk image is not deleted with the VM. closemedium
        // has no --delete either, because the next case needs the file.
        hvtest::sim("storagectl velor_test --name 'Hard Disk Controller' --remove");
        hvtest::sim("unregistervm velor_test --delete");
        hvtest::sim("closemedium disk '" + s.dir() + "/vm_image.vdi'");
        // The VM was powered off behind the object's back, so its process id and online flag are
        // cleared by hand; otherwise the next run would start with the values of a VM that is
        // gone.
        s.vm.vm_pid = 0;
        s.vm.online = false;
        ASSERT_EQ(hvtest::sim("list vms"), "");
    }
}

// A stale VM with a snapshot that holds the disk: the snapshot goes first; when
// it cannot, the VM is unregistered without deleting its files, so the disk
// image stays for the new VM.
TEST_F(RegistrationTest, StaleVmWithSnapshotKeepsTheDisk) {
    // A null fault means the simulator behaves normally. vm_files_deleted is the expected outcome
    // for the old VM's own files; the disk image must survive in both cases.
    struct Case {
        const char* name;
        const char* fault;
        bool vm_files_deleted;
    } cases[] = {
        {"snapshot deleted", nullptr, true},
        {"snapshot deletion fails", "command snapshot match=delete fail=0x80004005", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new slot per case, so nothing has to be cleaned up between them and a fault set for
        // one does not reach the next.
        hvtest::SimSlot s;
        s.initialize();
        s.vm.vm_master_name = "velor_old";
        testing::internal::CaptureStderr();
        int rc = s.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        s.vm.vm_master_name = "velor_test";
        hvtest::sim("snapshot velor_old take velor_10");
        std::string uuid = uuid_of("velor_old");
        ASSERT_FALSE(uuid.empty());
        // Set only after the snapshot has been taken, so that the preparation runs undisturbed and
        // the failure meets the deletion that run attempts.
        if (c.fault) s.fault(c.fault);
        s.reset_records();

        testing::internal::CaptureStderr();
        rc = s.vm.run(false);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << log;
        EXPECT_TRUE(exists(s.dir() + "/vm_image.vdi"));
        EXPECT_EQ(hvtest::sim_state(uuid), "");
        EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
        std::vector<std::string> lines = replay_lines();
        std::string unregister = "VBoxManage -q unregistervm \"" + uuid + "\" ";
        EXPECT_NE(find_line(lines, c.vm_files_deleted ? unregister + "--delete " : unregister), -1)
            << testing::PrintToString(lines);
        // The settings file shows on disk which way was taken: gone after an unregister with
        // --delete, still there after one without.
        EXPECT_EQ(exists(s.dir() + "/velor_old/velor_old.vbox"), !c.vm_files_deleted);
    }
}

// A registered VM without the creation mark (made by an older kelvane, or the mark lost) is the
// job's VM when it holds a snapshot or the checkpoint records time: kept as it is, snapshots and
// all, and marked. Only one holding neither is built again, and that removal deletes no snapshot;
// a VM built afresh is not asked to restore a snapshot it cannot have.
TEST_F(RegistrationTest, VmWithoutCreationMarkIsKeptWhenItHoldsWork) {
    // Built with named setters from a VM that holds nothing, started without a restore, kept.
    struct Case {
        const char* name;
        bool snapshot = false, checkpoint_recorded = false, restore = false;
        const char* fault = nullptr;
        int result = 0;
        bool rebuilt = false;

        explicit Case(const char* n) : name(n) {}
        Case& with_snapshot() {
            snapshot = true;
            return *this;
        }
        Case& with_checkpoint_time() {
            checkpoint_recorded = true;
            return *this;
        }
        Case& restore_asked() {
            restore = true;
            return *this;
        }
        Case& faults(const char* rule, int rc) {
            fault = rule;
            result = rc;
            return *this;
        }
        Case& is_rebuilt() {
            rebuilt = true;
            return *this;
        }
    };
    const Case cases[] = {
        Case("holds a snapshot").with_snapshot().restore_asked(),
        Case("checkpoint records time").with_checkpoint_time(),
        Case("snapshot and checkpoint").with_snapshot().with_checkpoint_time().restore_asked(),
        Case("neither").is_rebuilt(),
        Case("neither, restore asked").restore_asked().is_rebuilt(),
        Case("snapshot listing fails").faults("command snapshot match=list fail=0x80004005", -1000),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        testing::internal::CaptureStderr();
        int rc = s.vm.create_vm();
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        if (c.snapshot) hvtest::sim("snapshot velor_test take velor_10");
        ASSERT_EQ(unlink(VM_CREATED_FILENAME), 0);
        if (c.fault) s.fault(c.fault);
        s.vm.checkpoint_recorded = c.checkpoint_recorded;
        s.reset_records();

        testing::internal::CaptureStderr();
        rc = s.vm.run(c.restore);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.result) << log;
        std::vector<std::string> lines = replay_lines();
        EXPECT_EQ(ran_subcommand(lines, "createvm"), c.rebuilt) << log;
        if (!c.rebuilt) {
            EXPECT_FALSE(ran_subcommand(lines, "unregistervm")) << log;
        }
        for (const std::string& l : lines) EXPECT_EQ(l.find(" delete "), std::string::npos) << l;
        if (c.snapshot) {
            EXPECT_NE(hvtest::sim("snapshot velor_test list").find("velor_10"), std::string::npos);
        }
        EXPECT_EQ(find_line(lines, "VBoxManage -q snapshot \"velor_test\" restorecurrent ") != -1,
                  c.restore && !c.rebuilt && c.result == 0)
            << testing::PrintToString(lines);
        EXPECT_EQ(hvtest::sim_state("velor_test"), c.result == 0 ? "running" : "poweroff");
        // A kept VM is marked, so the next run does not ask again; an unknown one is not.
        EXPECT_EQ(exists(VM_CREATED_FILENAME), c.result == 0);
        EXPECT_TRUE(exists(s.dir() + "/vm_image.vdi"));
    }
}

// A probe that neither finds the VM nor its absence leaves registration unknown:
// nothing is created or started, and the job is to come back later (-1000).
TEST_F(RegistrationTest, UnknownRegistrationStartsNothing) {
    // tool_result is the number the log must report. The code 0x80004005 is 2147500037 unsigned;
    // read as a signed 32-bit value it is that minus 4294967296, or -2147467259.
    struct Case {
        const char* fault;
        int tool_result;
    } cases[] = {
        {"command showvminfo match=velor_test times=1 fail=0x80004005", -2147467259},
        // The tool answered without naming the VM.
        {"command showvminfo match=velor_test times=1 silent exit=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        s_.fault(c.fault);
        s_.reset_records();
        int rc = run();
        const std::string& log = log_;
        EXPECT_EQ(rc, -1000) << log;
        EXPECT_NE(
            log.find("Error in registration for VM: " + std::to_string(c.tool_result) +
                     "\nArguments:\nVBoxManage -q showvminfo \"velor_test\" --machinereadable "
                     "\nOutput:\n"),
            std::string::npos)
            << log;
        EXPECT_NE(log.find("Could not determine whether the VM is registered."), std::string::npos);
        std::vector<std::string> lines = replay_lines();
        EXPECT_FALSE(ran_subcommand(lines, "createvm"));
        // The disk query begins the stale clean-up, which can unregister a VM. With registration
        // unknown it must not even be asked, or a VM that is in fact valid could be removed.
        EXPECT_FALSE(ran_subcommand(lines, "showhdinfo"));
        EXPECT_FALSE(ran_subcommand(lines, "startvm"));
    }
}

// A VM whose folder has gone stays registered as inaccessible. Releases that still find it by
// its name answer that it cannot be read, at every start; VirtualBox 7.2 finds it only in its
// list. Either way its registration is removed, by UUID and without --delete, and the VM built
// again; the slot keeps every file.
TEST_F(RegistrationTest, InaccessibleVmUnderTheJobsNameIsRebuilt) {
    // Built with named setters from this slot's inaccessible VM, which a name does not find and
    // which is removed and built again.
    struct Case {
        const char* name;
        const char* found_by = "";  // sim setting
        bool ours = true;           // the inaccessible VM's settings file is this slot's
        int rc = 0;
        bool removed = true;

        explicit Case(const char* n) : name(n) {}
        Case& found_by_name() {
            found_by = "inaccessible by-name";
            return *this;
        }
        // Another slot's: the start fails with rc and nothing is removed.
        Case& of_another_slot(int result) {
            ours = false;
            rc = result;
            removed = false;
            return *this;
        }
    };
    const Case cases[] = {
        // VirtualBox 7.2: not found by name, yet listed; removed before the VM is created anew.
        Case("not found by name"),
        Case("found by name").found_by_name(),
        // Another slot's VM of the same name: not ours to remove.
        Case("another slot's").found_by_name().of_another_slot(-1000),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        std::string base = c.ours ? s.dir() : s.dir() + "/elsewhere";
        ASSERT_EQ(system(("mkdir -p '" + base + "'").c_str()), 0);
        hvtest::sim("createvm --name velor_test --basefolder '" + base + "' --register");
        std::string old_uuid = uuid_of("velor_test");
        ASSERT_FALSE(old_uuid.empty());
        ASSERT_EQ(system(("rm -rf '" + base + "/velor_test'").c_str()), 0);
        if (*c.found_by) s.fault(c.found_by);
        s.reset_records();

        testing::internal::CaptureStderr();
        int rc = s.vm.run(false);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << log;
        std::vector<std::string> lines = replay_lines();
        EXPECT_EQ(find_line(lines, "VBoxManage -q unregistervm \"" + old_uuid + "\" ") >= 0,
                  c.removed)
            << testing::PrintToString(lines);
        EXPECT_FALSE(ran_subcommand(lines, "closemedium") &&
                     hvtest::read_text("vbox_replay.txt").find("--delete") != std::string::npos);
        EXPECT_EQ(hvtest::sim("list vms").find(old_uuid) == std::string::npos, c.removed);
        EXPECT_EQ(log.find("is registered but inaccessible") != std::string::npos, c.removed)
            << log;
        EXPECT_TRUE(exists(s.dir() + "/vm_image.vdi"));
        if (c.rc == 0) {
            EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
            EXPECT_TRUE(exists(s.dir() + "/velor_test/velor_test.vbox"));
        } else {
            EXPECT_FALSE(ran_subcommand(lines, "createvm"));
        }
    }
}

// With register_only set, -108 is the expected result and not a failed creation: the VM exists
// afterwards, powered off. The floppy test below relies on the same return value.
TEST_F(RegistrationTest, RegisterOnlyStopsAfterCreation) {
    s_.vm.register_only = true;
    EXPECT_EQ(run(), -108);
    EXPECT_TRUE(ran_subcommand(replay_lines(), "createvm"));
    EXPECT_FALSE(ran_subcommand(replay_lines(), "startvm"));
    EXPECT_EQ(hvtest::sim_state("velor_test"), "poweroff");
}

// A quit already asked for runs nothing of the start-up.
TEST_F(RegistrationTest, QuitRequestStopsBeforeStart) {
    velor_status.quit_request = 1;
    // The same code as for an unknown registration, so the return value alone does not tell the
    // two apart; here the missing commands are the evidence.
    EXPECT_EQ(run(), -1000);
    EXPECT_FALSE(ran_subcommand(replay_lines(), "createvm"));
    EXPECT_FALSE(ran_subcommand(replay_lines(), "startvm"));
}

// Needs a registered VM with a snapshot, since restorecurrent has nothing to return to otherwise.
// The restore must come before startvm because it acts on a VM that is not running.
TEST_F(RegistrationTest, RestoreRunsBeforeStart) {
    create_vm_named("velor_test");
    hvtest::sim("snapshot velor_test take velor_10");
    s_.reset_records();
    ASSERT_EQ(run(true), 0) << log_;
    EXPECT_TRUE(in_order(replay_lines(), {"VBoxManage -q snapshot \"velor_test\" restorecurrent ",
                                          "VBoxManage -q startvm \"velor_test\" --type headless"}));
    EXPECT_NE(log_.find("Restore completed."), std::string::npos);
}

// A VM found running at start has no process id yet: it is powered off
// through VirtualBox, and a failure to do so kills nothing.
TEST_F(RegistrationTest, VmLeftRunningIsPoweredOffFirst) {
    ASSERT_EQ(run(), 0) << log_;
    int first_pid = s_.vm.vm_pid;
    ASSERT_GT(first_pid, 0);

    // A second object stands for a restarted program: it knows the slot's names but has no process
    // id, while the first object's VM is still running.
    vboxmanage::VBOX_VM again;
    again.vm_master_name = "velor_test";
    again.image_filename = "vm_image.vdi";
    again.virtualbox_version = s_.vm.virtualbox_version;
    s_.reset_records();
    testing::internal::CaptureStderr();
    int rc = again.run(false);
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log_;
    EXPECT_TRUE(in_order(replay_lines(), {"VBoxManage -q controlvm \"velor_test\" poweroff",
                                          "VBoxManage -q startvm \"velor_test\" --type headless"}));
    EXPECT_NE(log_.find("Successfully stopped VM."), std::string::npos);
    EXPECT_GT(again.vm_pid, 0);
    // A different process id shows that the VM was really stopped and started again, not just
    // adopted.
    EXPECT_NE(again.vm_pid, first_pid);

    // Now the power-off fails: run gives up with -149 and the VM keeps running.
    vboxmanage::VBOX_VM third;
    third.vm_master_name = "velor_test";
    third.image_filename = "vm_image.vdi";
    s_.fault("command controlvm match=poweroff fail=0x80004005");
    testing::internal::CaptureStderr();
    rc = third.run(false);
    log_ = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -149);
    EXPECT_NE(log_.find("VM did not power off when requested."), std::string::npos);
    EXPECT_NE(log_.find("VM was NOT successfully terminated."), std::string::npos);
    EXPECT_EQ(hvtest::sim_state("velor_test"), "running");
    // Signal 0 delivers nothing and only checks that the process exists, so this proves that the
    // failed power-off did not end in a kill.
    EXPECT_EQ(kill(again.vm_pid, 0), 0);
    // Empties the fault list, so that power-off works again before the fixture is torn down with
    // this VM still running.
    hvtest::write_text(s_.slot.vbox_home() + "/sim-faults.conf", "");
}

// Compares the whole trace for equality, so an extra command fails the test too. Controllers are
// removed before the media are closed because VirtualBox refuses to close an attached medium. The
// closemedium lines carry no --delete, which is why both files must still exist afterwards, while
// the VM's settings file is gone.
TEST_F(RegistrationTest, DeregisterWithoutMediaDeletion) {
    s_.vm.enable_floppyio = true;
    s_.vm.enable_isocontextualization = true;
    s_.write_image("vm_isocontext.iso", "iso");
    create_vm_named("velor_test");
    s_.reset_records();
    testing::internal::CaptureStderr();
    EXPECT_EQ(s_.vm.deregister_vm(false), 0);
    std::string log = testing::internal::GetCapturedStderr();

    const std::string slot = s_.dir();
    EXPECT_EQ(
        replay_lines(),
        (std::vector<std::string>{
            "VBoxManage -q snapshot \"velor_test\" list ",
            "VBoxManage -q bandwidthctl \"velor_test\" remove \"velor_test_net\" ",
            "VBoxManage -q storagectl \"velor_test\" --name \"Hard Disk Controller\" --remove ",
            "VBoxManage -q storagectl \"velor_test\" --name \"Floppy Controller\" --remove ",
            "VBoxManage -q unregistervm \"velor_test\" --delete ",
            "VBoxManage -q closemedium dvd \"" + slot + "/vm_isocontext.iso\" ",
            "VBoxManage -q closemedium floppy \"" + slot + "/vm_floppy.img\" ",
        }));
    // Exact equality holds here, unlike after run, where the simulator sees one more call than the
    // trace shows.
    EXPECT_EQ(s_.calls(), hvtest::replay_calls());
    EXPECT_TRUE(exists(slot + "/vm_isocontext.iso"));
    EXPECT_TRUE(exists(slot + "/vm_floppy.img"));
    EXPECT_FALSE(exists(slot + "/velor_test/velor_test.vbox"));
    for (const char* line :
         {"Deregistering VM. (velor_test, slot#3)",
          "Removing network bandwidth throttle group from VM.",
          "Removing storage controller(s) from VM.", "Removing VM from VirtualBox.",
          "Removing virtual ISO 9660 disk from VirtualBox.",
          "Removing virtual floppy disk from VirtualBox."}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("Error in"), std::string::npos) << log;
}

TEST_F(RegistrationTest, CleanupRemovesTheMediaTheJobCreated) {
    // gone names the files that must exist after run and be missing after cleanup. With iso set,
    // the job uses the ISO and the cache disk, so the list names those in place of vm_image.vdi.
    struct Case {
        const char* name;
        bool iso;
        std::vector<std::string> gone;
    } cases[] = {
        {"disk and floppy", false, {"vm_image.vdi", "vm_floppy.img"}},
        {"iso, cache disk and floppy",
         true,
         {"vm_isocontext.iso", "vm_cache.vdi", "vm_floppy.img"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        s.vm.enable_floppyio = true;
        s.vm.enable_isocontextualization = c.iso;
        s.vm.enable_cache_disk = c.iso;
        if (c.iso) {
            s.write_image("vm_isocontext.iso", "#kelvane-guest-script\nidle\n");
            s.write_image("vm_cache.vdi", "#kelvane-guest-script\nidle\n");
        }
        testing::internal::CaptureStderr();
        int rc = s.vm.run(false);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << log;
        // Without this check a file that was never there would pass as removed. The floppy image
        // matters most, as the test does not write it itself.
        for (const std::string& f : c.gone) ASSERT_TRUE(exists(s.dir() + "/" + f)) << f;

        s.reset_records();
        // poll is what sets online from the VM's real state. The assertion makes sure cleanup
        // meets a running VM, whose power-off must then be the first command traced.
        s.vm.poll(false);
        ASSERT_TRUE(s.vm.online);
        testing::internal::CaptureStderr();
        s.vm.cleanup();
        log = testing::internal::GetCapturedStderr();

        for (const std::string& f : c.gone) EXPECT_FALSE(exists(s.dir() + "/" + f)) << f;
        EXPECT_FALSE(exists(s.dir() + "/velor_test"));
        EXPECT_EQ(hvtest::sim("list vms"), "");
        EXPECT_EQ(hvtest::sim("list hdds"), "");
        EXPECT_EQ(hvtest::sim("list floppies"), "");
        EXPECT_EQ(hvtest::sim("list dvds").find("vm_isocontext.iso"), std::string::npos);
        std::vector<std::string> lines = replay_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "VBoxManage -q controlvm \"velor_test\" poweroff");
        // The job's own media go with their files; the Guest Additions image, VirtualBox's
        // own, is only closed.
        EXPECT_EQ(hvtest::sim("list dvds").find("VBoxGuestAdditions.iso"), std::string::npos);
        for (const std::string& l : lines) {
            if (l.find("closemedium") == std::string::npos) continue;
            bool guest_additions = l.find("VBoxGuestAdditions.iso") != std::string::npos;
            // "--delete " with its trailing blank is 9 characters, so this compares the end of the
            // line. The flag must be present for the job's media and absent for the Guest
            // Additions image.
            EXPECT_EQ(l.substr(l.size() - 9) == "--delete ", !guest_additions) << l;
        }
    }
}

// A run that finds the VM registered opens the floppy channel on the image the
// creating run attached, keeping what is on it, so that a guest booting afresh
// still gets its init data; an image that has gone or was cut short is made again.
TEST(RegistrationFloppy, RegisteredVmGetsItsFloppyChannel) {
    ASSERT_TRUE(kClockScaled);
    // damage is applied to the image between the two runs; kept says whether the second run must
    // find the old contents or start from a new image.
    struct Case {
        const char* name;
        std::function<void(const std::string& image)> damage;
        bool kept;
    } cases[] = {
        {"image kept", [](const std::string&) {}, true},
        {"image gone", [](const std::string& image) { unlink(image.c_str()); }, false},
        {"image cut short", [](const std::string& image) { truncate(image.c_str(), 100); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::SimSlot s;
        s.initialize();
        s.vm.enable_floppyio = true;
        // Stops run after the VM and its floppy channel are made, so no guest is started and the
        // test can play the guest's part itself.
        s.vm.register_only = true;
        testing::internal::CaptureStderr();
        int rc = s.vm.run(false);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, -108) << log;
        ASSERT_NE(s.vm.floppy, nullptr);
        // What the guest left in its own region must survive the next run.
        ASSERT_EQ(s.vm.floppy->send("first run"), 9);
        // Closes the first run's channel before the image is opened again, and clears the pointer
        // so that the VM object does not keep the address of a deleted channel.
        delete s.vm.floppy;
        s.vm.floppy = nullptr;
        const std::string image = s.dir() + "/vm_floppy.img";
        {
            // Opens the guest's end of the channel without creating or initialising the image, so
            // the host's data stays. What it sends is what read_floppy returns in the second run.
            // The inner scope closes it before the image is damaged.
            FloppyIONS::FloppyIO guest(image.c_str(), FloppyIONS::F_NOCREATE |
                                                          FloppyIONS::F_NOINIT |
                                                          FloppyIONS::F_CLIENT);
            ASSERT_EQ(guest.send("from the guest"), 14);
        }
        c.damage(image);

        // Has no channel of its own yet, so the one found after run must have been opened by the
        // path for a registered VM; the missing "Create VM." line confirms that path.
        vboxmanage::VBOX_VM again;
        again.vm_master_name = s.vm.vm_master_name;
        again.image_filename = s.vm.image_filename;
        again.floppy_image_filename = s.vm.floppy_image_filename;
        again.virtualbox_version = s.vm.virtualbox_version;
        again.enable_floppyio = true;
        again.register_only = true;
        testing::internal::CaptureStderr();
        rc = again.run(false);
        log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, -108) << log;
        EXPECT_EQ(log.find("Create VM."), std::string::npos) << log;
        // Both sides are true when the image was kept: the message is absent exactly then, and
        // must appear when the image was gone or cut short.
        EXPECT_EQ(log.find("Virtual floppy image missing or unusable") == std::string::npos, c.kept)
            << log;
        ASSERT_NE(again.floppy, nullptr);
        ASSERT_TRUE(again.floppy->ready());
        EXPECT_EQ(again.write_floppy("second run"), 0);
        std::string from_guest;
        EXPECT_EQ(again.read_floppy(from_guest), 0);
        // A remade image holds nothing from the guest, and reading it still succeeds, with an
        // empty string.
        EXPECT_EQ(from_guest, c.kept ? "from the guest" : "");
        delete again.floppy;
        again.floppy = nullptr;

        // The full size is 28672 bytes, or 28 KiB, in all three cases, so an image cut to 100
        // bytes must have been made anew and not merely written to.
        double size = 0;
        ASSERT_EQ(file_size(image.c_str(), size), 0);
        EXPECT_EQ(size, 28672);
        FloppyIONS::FloppyIO guest(
            image.c_str(), FloppyIONS::F_NOCREATE | FloppyIONS::F_NOINIT | FloppyIONS::F_CLIENT);
        std::string text;
        // "second run" is 10 characters. In the kept image the host's region held the 9 characters
        // of "first run", so this also shows that the new message replaced the old one.
        EXPECT_EQ(guest.receive(text), 10);
        EXPECT_EQ(text, "second run");
    }
}

}  // namespace
