// The simulator refuses what the real tool refuses, with the same texts and result codes, and
// lets through what the real tool lets through while a VM runs.
#include <gtest/gtest.h>

#include <memory>

#include "sim/support/sim_harness.h"

using simtest::has;
using simtest::Result;
using simtest::SimHome;

namespace {

// One command and its expected outcome, filled by position, so the field order matters to each
// table below. The arguments leave out "-q", which check adds. The status must match exactly,
// while the text only has to occur somewhere in the output; an empty text matches anything and
// leaves the status as the sole check.
struct Case {
    const char* what;
    std::vector<std::string> args;  // "{slot}" is replaced by the slot directory
    int status;
    const char* text;  // expected in the merged output
};

// All tests share one home with three machines: "off" is never started, "run" stays running, and
// "snap" is stopped with one snapshot. Sharing spares each test the many tool runs of make_vm, but
// a test must leave the machines as it found them, because the others rely on those states
// whatever order they run in.
class SimRefusals : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new SimHome();
        home_->make_vm("off", "#kelvane-guest-script\nidle\n");
        home_->make_vm("run", "#kelvane-guest-script\nidle\n");
        home_->make_vm("snap", "#kelvane-guest-script\nidle\n");
        // With a snapshot present, a wrong name or UUID reaches the lookup itself. A machine
        // without any is refused earlier with another message, which the cases on "off" cover.
        ASSERT_EQ(home_->vbox({"-q", "snapshot", "snap", "take", "base"}).status, 0);
        // The group serves two tests: adding the same name again must be refused, and its limit is
        // later changed while the machine runs.
        ASSERT_EQ(home_
                      ->vbox({"-q", "bandwidthctl", "run", "add", "run_net", "--type", "network",
                              "--limit", "1024G"})
                      .status,
                  0);
        // From here on "run" holds its session lock for the whole suite. No test stops it; the
        // home's destructor does.
        ASSERT_EQ(home_->vbox({"-q", "startvm", "run", "--type", "headless"}).status, 0);
    }
    static void TearDownTestSuite() {
        // The destructor kills the VM process of "run" and removes the directory tree, so this
        // must wait until the last test of the suite is done.
        delete home_;
        home_ = nullptr;
    }
    // Runs one case and reports through EXPECT, so a failing row does not stop the rows after it.
    // The label and the full output are printed with each failure, since the line number would be
    // the same for all rows.
    static void check(const Case& c) {
        std::vector<std::string> args = {"-q"};
        // The argument is taken by value because the placeholder is replaced in place and the case
        // is const. One placeholder per argument is replaced; the 6 is the length of "{slot}". For
        // example, "{slot}/off.vdi" becomes the path of the disk that make_vm wrote for "off".
        for (std::string a : c.args) {
            size_t p = a.find("{slot}");
            if (p != std::string::npos) a.replace(p, 6, home_->slot);
            args.push_back(a);
        }
        std::string text = c.text;
        // Unlike the arguments, the expected text is searched until no placeholder is left, so a
        // message may name the directory more than once.
        for (size_t p; (p = text.find("{slot}")) != std::string::npos;)
            text.replace(p, 6, home_->slot);
        Result r = home_->vbox(args);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.all();
        // Standard output and standard error are searched together, so a case does not have to say
        // which stream carries its message.
        EXPECT_TRUE(has(r.all(), text)) << c.what << "\n" << r.all();
    }
    static SimHome* home_;
};

// The home is created in SetUpTestSuite and not here, so that its tool runs happen inside the test
// run, where a failed command can be reported.
SimHome* SimRefusals::home_ = nullptr;

// Every row expects a refusal with exit status 1 or 2. A refused command should leave nothing
// behind, which keeps the rows independent of each other and lets them share "off" with the other
// tests.
TEST_F(SimRefusals, UnknownObjectsMissingFilesAndBadArguments) {
    // Some rows depend on how make_vm builds a machine. The disk controller has three ports, 0 to
    // 2, so port 3 is the first one out of range. Port 1 is free, so attaching "{slot}/run.vdi"
    // there fails because of the disk's owner and not because of the port. The controller "Floppy
    // Controller" and the folder "shared" already exist and serve as duplicates. The search is
    // case-sensitive, so the capitals in "(0x80BB0001)" for the empty medium name are part of the
    // expectation.
    const Case cases[] = {
        {"unknown machine",
         {"showvminfo", "nosuch", "--machinereadable"},
         1,
         "error: Could not find a registered machine named 'nosuch'\nVBoxManage: error: Details: "
         "code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, interface IVirtualBox"},
        {"modifyvm unknown", {"modifyvm", "nosuch", "--memory", "64"}, 1, "(0x80bb0001)"},
        {"controlvm unknown", {"controlvm", "nosuch", "pause"}, 1, "(0x80bb0001)"},
        {"startvm unknown", {"startvm", "nosuch"}, 1, "(0x80bb0001)"},
        {"unregistervm unknown", {"unregistervm", "nosuch", "--delete"}, 1, "(0x80bb0001)"},
        {"snapshot unknown", {"snapshot", "nosuch", "list"}, 1, "(0x80bb0001)"},
        {"debugvm unknown", {"debugvm", "nosuch", "statistics"}, 1, "(0x80bb0001)"},
        {"medium file missing",
         {"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "hdd", "--medium", "{slot}/missing.vdi"},
         1,
         "Could not find file for the medium '{slot}/missing.vdi' (VERR_FILE_NOT_FOUND)"},
        {"medium file missing code",
         {"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "hdd", "--medium", "{slot}/missing.vdi"},
         1,
         "VBOX_E_FILE_ERROR (0x80bb0004)"},
        {"empty medium name",
         {"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", ""},
         1,
         "(0x80BB0001)"},
        {"unknown controller",
         {"storageattach", "off", "--storagectl", "Nope", "--port", "0", "--device", "0",
          "--medium", "emptydrive"},
         1,
         "Could not find a controller named 'Nope'"},
        {"port out of range",
         {"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "3", "--device",
          "0", "--type", "dvddrive", "--medium", "emptydrive"},
         1,
         "NS_ERROR_INVALID_ARG (0x80070057)"},
        {"settings file missing",
         {"registervm", "{slot}/nosuch/nosuch.vbox"},
         1,
         "Runtime error opening '{slot}/nosuch/nosuch.vbox' for reading"},
        {"already registered",
         {"registervm", "{slot}/off/off.vbox"},
         1,
         "which has the same UUID as an existing virtual machine"},
        {"medium still attached",
         {"closemedium", "disk", "{slot}/off.vdi"},
         1,
         "cannot be closed because it is still attached to 1 virtual machines\nVBoxManage: error: "
         "Details: "
         "code VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
        {"disk of another machine",
         {"storageattach", "off", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "hdd", "--medium", "{slot}/run.vdi"},
         1,
         "medium is already associated with the current state of machine"},
        {"duplicate name",
         {"createvm", "--name", "off", "--basefolder", "{slot}", "--register"},
         1,
         "Machine settings file '{slot}/off/off.vbox' already exists"},
        {"unknown os type",
         {"createvm", "--name", "x", "--ostype", "Bogus"},
         1,
         "Unknown or invalid guest OS type given."},
        {"unknown option",
         {"modifyvm", "off", "--bogus", "1"},
         1,
         "VBoxManage: error: Unknown option: --bogus\nUsage - Change settings for a virtual "
         "machine that is stopped:\n"},
        {"unknown storagectl option",
         {"storagectl", "off", "--name", "X", "--bogus"},
         2,
         "Unknown option: --bogus"},
        {"duplicate controller",
         {"storagectl", "off", "--name", "Floppy Controller", "--add", "floppy"},
         1,
         "Storage controller named 'Floppy Controller' already exists"},
        {"duplicate shared folder",
         {"sharedfolder", "add", "off", "--name", "shared", "--hostpath", "{slot}"},
         1,
         "Shared folder named 'shared' already exists"},
        {"duplicate bandwidth group",
         {"bandwidthctl", "run", "add", "run_net", "--type", "network", "--limit", "1G"},
         1,
         "Bandwidth group named 'run_net' already exists"},
        {"unknown bandwidth group",
         {"bandwidthctl", "off", "set", "nosuch", "--limit", "1K"},
         1,
         "Could not find a bandwidth group named 'nosuch'"},
        {"unknown snapshot name",
         {"snapshot", "snap", "delete", "nosuch"},
         1,
         "Could not find a snapshot named 'nosuch'\nVBoxManage: error: Details: code "
         "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
        {"unknown snapshot uuid",
         {"snapshot", "snap", "delete", "00000000-0000-4000-8000-000000000000"},
         1,
         "Could not find a snapshot with UUID {00000000-0000-4000-8000-000000000000}\nVBoxManage: "
         "error: "
         "Details: code NS_ERROR_FAILURE (0x80004005)"},
        {"delete without snapshots",
         {"snapshot", "off", "delete", "nosuch"},
         1,
         "VBoxManage: error: This machine does not have any snapshots\nVBoxManage: error: Details: "
         "code "
         "NS_ERROR_FAILURE (0x80004005)"},
        {"no snapshots",
         {"snapshot", "off", "list"},
         1,
         "This machine does not have any snapshots"},
        {"restore without snapshots",
         {"snapshot", "off", "restorecurrent"},
         1,
         "This machine does not have any snapshots"},
        {"unknown command", {"bogus"}, 2, "Invalid command 'bogus'"},
    };
    // The order of the rows carries no meaning here, as no row builds on the one before it.
    for (const Case& c : cases) check(c);
}

// The comparison is for equality and not for a contained text, because the point is what is
// absent: a "Details: code" line after the message would make it fail.
TEST_F(SimRefusals, StoppedMachineRefusesRuntimeControl) {
    // The real tool prints no result code here, so a caller reading "(0x" sees none.
    for (const char* action : {"pause", "resume", "savestate", "poweroff"}) {
        Result r = home_->vbox({"-q", "controlvm", "off", action});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.all(), "VBoxManage: error: Machine 'off' is not currently running.\n")
            << action;
    }
    // debugvm is a different command from controlvm but must give the same bare message for a
    // stopped machine.
    Result r = home_->vbox(
        {"-q", "debugvm", "off", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_EQ(r.all(), "VBoxManage: error: Machine 'off' is not currently running.\n");
}

// Settings may change only while no session holds the machine. The running VM holds one, so each
// command that would edit the configuration must fail, even for a setting such as the cable that
// has a runtime command of its own, setlinkstate1.
TEST_F(SimRefusals, RunningMachineIsLockedForConfiguration) {
    // The text starts after the machine's name, so the same string serves each command that fails
    // on the lock.
    const char* lock =
        "is already locked for a session (or being unlocked)\nVBoxManage: error: Details: code "
        "VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)";
    // The last three rows have their own texts. Unregistering and starting word the lock
    // differently, and resume gets past the lock and fails on the machine's state, because it is
    // running and not paused.
    const Case cases[] = {
        {"modifyvm", {"modifyvm", "run", "--memory", "256"}, 1, lock},
        {"modifyvm cable", {"modifyvm", "run", "--cableconnected1", "off"}, 1, lock},
        {"storagectl", {"storagectl", "run", "--name", "IDE", "--add", "ide"}, 1, lock},
        {"storageattach",
         {"storageattach", "run", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
          "0", "--type", "dvddrive", "--medium", "emptydrive"},
         1,
         lock},
        {"sharedfolder",
         {"sharedfolder", "add", "run", "--name", "other", "--hostpath", "{slot}"},
         1,
         lock},
        {"restorecurrent", {"snapshot", "run", "restorecurrent"}, 1, lock},
        {"unregistervm",
         {"unregistervm", "run", "--delete"},
         1,
         "Cannot unregister the machine 'run' while it is locked"},
        {"startvm twice",
         {"startvm", "run", "--type", "headless"},
         1,
         "is already locked by a session (or being locked or unlocked)"},
        {"resume running",
         {"controlvm", "run", "resume"},
         1,
         "Cannot resume the machine as it is not paused (machine state: Running)"},
    };
    for (const Case& c : cases) check(c);
    // The refused commands include unregistervm with --delete, so this confirms that the machine
    // survived them and is still running for the other tests.
    EXPECT_EQ(home_->state("run"), "running");
}

// These commands act on the live session and therefore pass where modifyvm is refused.
TEST_F(SimRefusals, RunningMachineTakesRuntimeCommands) {
    // Here the order of the rows does matter: the link is switched off and then on again, and
    // "live" has to be taken before it can be deleted by name. Both pairs leave the machine as it
    // was. Rows with an empty text check the exit status alone.
    const Case cases[] = {
        {"cpu cap", {"controlvm", "run", "cpuexecutioncap", "50"}, 0, ""},
        {"link state", {"controlvm", "run", "setlinkstate1", "off"}, 0, ""},
        {"link state back", {"controlvm", "run", "setlinkstate1", "on"}, 0, ""},
        {"statistics",
         {"debugvm", "run", "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
         0,
         "<Counter c=\"0\" unit=\"bytes\" name=\"/Devices/E1k0/ReceiveBytes\"/>"},
        {"bandwidth", {"bandwidthctl", "run", "set", "run_net", "--limit", "512K"}, 0, ""},
        {"snapshot take", {"snapshot", "run", "take", "live"}, 0, "Snapshot taken. UUID: "},
        {"snapshot delete", {"snapshot", "run", "delete", "live"}, 0, "Deleting snapshot 'live'"},
    };
    for (const Case& c : cases) check(c);
    // The change must be visible from outside the session: this query is a separate run of the
    // tool.
    EXPECT_EQ(home_->info("run", "cpuexecutioncap"), "50");
    // The limit is reported in bytes: 512K is 512 * 1024 = 524288. It replaces the 1024G set up
    // for the suite. The quotes around the name stay, since info strips them only when they
    // enclose the whole value.
    EXPECT_EQ(home_->info("run", "BandwidthGroup0"), "\"run_net\",Network,524288");
    // Pausing twice is a state error of its own.
    ASSERT_EQ(home_->vbox({"-q", "controlvm", "run", "pause"}).status, 0);
    check({"pause paused",
           {"controlvm", "run", "pause"},
           1,
           "Invalid machine state: Paused\nVBoxManage: error: Details: code "
           "VBOX_E_INVALID_VM_STATE (0x80bb0002)"});
    // Puts the shared machine back to running, which the lock test checks for and which its resume
    // case needs in order to be refused.
    ASSERT_EQ(home_->vbox({"-q", "controlvm", "run", "resume"}).status, 0);
}

}  // namespace
