// A machine's whole life in the simulator: configure, run, pause, snapshot, save, restore,
// unregister and register again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "sim/support/sim_harness.h"

using simtest::has;
using simtest::Result;
using simtest::SimHome;

namespace {

// In guest time the phases fall at about 0, 0.6, 1.2 and 1.8 s. The gaps are what lets a test
// pause, snapshot or save between two known lines, and the final idle keeps the machine running
// after the last one.
const char* const kPhases =
    "#kelvane-guest-script\n"
    "log phase-1\n"
    "sleep 0.6\n"
    "log phase-2\n"
    "sleep 0.6\n"
    "log phase-3\n"
    "sleep 0.6\n"
    "log phase-4\n"
    "idle\n";

// Polls until the text appears, because the guest writes its log on its own schedule. It looks at
// the machine's current log, and a new start begins a new one, so text from before a restart is
// not found.
bool log_has(const SimHome& h, const std::string& vm, const std::string& text,
             double seconds = 10) {
    return simtest::eventually(seconds, [&] { return has(h.vm_log(vm), text); });
}

// Returns the first UUID in the output: it skips the 6 characters of the label and takes the 36 of
// the textual form. Without a label the result is empty.
std::string uuid_in(const std::string& out) {
    size_t p = out.find("UUID: ");
    return p == std::string::npos ? "" : out.substr(p + 6, 36);
}

}  // namespace

// One long sequence in which each step builds on the state left by the one before. Process ids,
// UUIDs and the guest's position in kPhases are carried forward, so moving a step can break checks
// much further down.
TEST(SimLifecycle, EndToEnd) {
    SimHome h;
    h.make_vm("vm1", kPhases);
    ASSERT_EQ(h.vbox({"-q",       "modifyvm",
                      "vm1",      "--description",
                      "a job",    "--memory",
                      "512",      "--cpus",
                      "2",        "--acpi",
                      "on",       "--ioapic",
                      "on",       "--boot1",
                      "disk",     "--boot2",
                      "dvd",      "--nic1",
                      "nat",      "--natdnsproxy1",
                      "on",       "--cableconnected1",
                      "on",       "--usb",
                      "off",      "--audio",
                      "none",     "--clipboard",
                      "disabled", "--draganddrop",
                      "disabled", "--hwvirtex",
                      "off"})
                  .status,
              0);
    // The rule name before the first comma is left empty on purpose: the simulator then builds one
    // from protocol, host port and guest port, which is read back below as tcp_5000_80.
    ASSERT_EQ(h.vbox({"-q", "modifyvm", "vm1", "--natpf1", ",tcp,127.0.0.1,5000,,80"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "bandwidthctl", "vm1", "add", "vm1_net", "--type", "network", "--limit",
                      "1024G"})
                  .status,
              0);
    EXPECT_EQ(h.info("vm1", "memory"), "512");
    EXPECT_EQ(h.info("vm1", "cpus"), "2");
    EXPECT_EQ(h.info("vm1", "description"), "a job");
    EXPECT_EQ(h.info("vm1", "hwvirtex"), "off");
    EXPECT_EQ(h.info("vm1", "Forwarding(0)"), "tcp_5000_80,tcp,127.0.0.1,5000,,80");
    // The quotes are part of the key, since the machine-readable output quotes names that contain
    // spaces.
    EXPECT_EQ(h.info("vm1", "\"Hard Disk Controller-0-0\""), h.slot + "/vm1.vdi");
    EXPECT_EQ(h.info("vm1", "SharedFolderPathMachineMapping1"), h.shared);
    EXPECT_EQ(h.state("vm1"), "poweroff");

    // Start: the VM process logs its id and the guest begins.
    Result start = h.vbox({"-q", "startvm", "vm1", "--type", "headless"});
    ASSERT_EQ(start.status, 0) << start.all();
    EXPECT_EQ(start.out,
              "Waiting for VM \"vm1\" to power on...\nVM \"vm1\" has been successfully started.\n");
    EXPECT_EQ(h.state("vm1"), "running");
    // Kept for later, when the save must be seen to end this very process.
    long pid = h.vm_pid("vm1");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
    // Waiting for phase-1 puts the pause inside the first 0.6 s sleep. Without it, the absence of
    // phase-2 might only mean that the guest had not begun.
    ASSERT_TRUE(log_has(h, "vm1", "Guest Log: phase-1"));
    std::string list = h.vbox({"-q", "list", "runningvms"}).out;
    EXPECT_TRUE(has(list, "\"vm1\" {")) << list;

    // Paused time does not count for the guest.
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm1", "pause"}).status, 0);
    EXPECT_EQ(h.state("vm1"), "paused");
    // Longer than the guest's 0.6 s sleep, so phase-2 would be in the log by now if the guest's
    // clock had kept running.
    usleep(900 * 1000);
    EXPECT_FALSE(has(h.vm_log("vm1"), "phase-2"));
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm1", "resume"}).status, 0);
    EXPECT_EQ(h.state("vm1"), "running");
    // Also fixes where the snapshots are taken: after phase-2 and, if the calls are quick enough,
    // before phase-3. The check after restorecurrent depends on exactly that position.
    ASSERT_TRUE(log_has(h, "vm1", "Guest Log: phase-2"));

    // Two snapshots while running, then the older one is deleted.
    Result s1 = h.vbox({"-q", "snapshot", "vm1", "take", "velor_1"});
    ASSERT_EQ(s1.status, 0) << s1.all();
    Result s2 = h.vbox({"-q", "snapshot", "vm1", "take", "velor_2"});
    ASSERT_EQ(s2.status, 0);
    // The UUIDs are taken from the output of the take calls, so the exact listings below also
    // prove that both commands report the same ids.
    std::string u1 = uuid_in(s1.out), u2 = uuid_in(s2.out);
    std::string listing = h.vbox({"-q", "snapshot", "vm1", "list"}).out;
    // Deeper indentation marks velor_2 as the child of velor_1, and the star marks the current
    // snapshot.
    EXPECT_EQ(listing,
              "   Name: velor_1 (UUID: " + u1 + ")\n      Name: velor_2 (UUID: " + u2 + ") *\n");
    Result del = h.vbox({"-q", "snapshot", "vm1", "delete", u1});
    ASSERT_EQ(del.status, 0) << del.all();
    EXPECT_EQ(del.out, "Deleting snapshot 'velor_1' (" + u1 + ")\n");
    // With its parent deleted, velor_2 moves up to the top level but keeps its UUID and stays
    // current.
    EXPECT_EQ(h.vbox({"-q", "snapshot", "vm1", "list"}).out,
              "   Name: velor_2 (UUID: " + u2 + ") *\n");

    // Save the state: the process ends; the next start continues the guest where it was.
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm1", "savestate"}).status, 0);
    EXPECT_EQ(h.state("vm1"), "saved");
    // The state may read saved slightly before the process is gone, so its end is polled for up to
    // 5 s. The kill call with signal 0 fails once no such process exists.
    EXPECT_TRUE(simtest::eventually(5, [&] { return kill(static_cast<pid_t>(pid), 0) != 0; }));
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm1", "--type", "headless"}).status, 0);
    EXPECT_TRUE(h.state("vm1") == "running");
    ASSERT_TRUE(log_has(h, "vm1", "Guest Log: phase-4"));
    std::string resumed = h.vm_log("vm1");
    EXPECT_TRUE(has(resumed, "'RESTORING'"));
    // Phases 1 and 2 ran before the save. Finding either in the new log would mean that the guest
    // had booted afresh instead of resuming.
    EXPECT_FALSE(has(resumed, "Guest Log: phase-1"));
    EXPECT_FALSE(has(resumed, "Guest Log: phase-2"));
    // The start moved the previous log aside to VBox.log.1, and the output from before the save
    // must still be there.
    EXPECT_TRUE(has(simtest::read_text(h.slot + "/vm1/Logs/VBox.log.1"), "Guest Log: phase-1"));

    // Power off, then go back to the snapshot: the guest continues from the snapshot's point.
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm1", "poweroff"}).status, 0);
    EXPECT_EQ(h.state("vm1"), "poweroff");
    Result rc = h.vbox({"-q", "snapshot", "vm1", "restorecurrent"});
    ASSERT_EQ(rc.status, 0) << rc.all();
    EXPECT_EQ(rc.out, "Restoring snapshot 'velor_2' (" + u2 + ")\n");
    // The snapshot was taken while the machine ran, so it holds the guest's state and restoring it
    // gives a saved machine, not a powered-off one.
    EXPECT_EQ(h.state("vm1"), "saved");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm1"}).status, 0);
    ASSERT_TRUE(log_has(h, "vm1", "Guest Log: phase-3"));
    // Together with the line above, this brackets the resume point: after phase-2 and before
    // phase-3.
    EXPECT_FALSE(has(h.vm_log("vm1"), "Guest Log: phase-2"));
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm1", "poweroff"}).status, 0);

    // Unregister keeping the files; the disk stays registered but unused.
    std::string uuid = h.info("vm1", "UUID");
    ASSERT_EQ(h.vbox({"-q", "unregistervm", "vm1"}).status, 0);
    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).out, "");
    EXPECT_TRUE(simtest::exists(h.slot + "/vm1/vm1.vbox"));
    Result hd = h.vbox({"-q", "showhdinfo", h.slot + "/vm1.vdi"});
    EXPECT_EQ(hd.status, 0);
    EXPECT_FALSE(has(hd.out, "In use by VMs:"));

    // Registering the settings file brings back the machine with its disk and snapshot.
    ASSERT_EQ(h.vbox({"-q", "registervm", h.slot + "/vm1/vm1.vbox"}).status, 0);
    // The exact comparison covers two things: the machine keeps its identity, and it is the only
    // one listed.
    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).out, "\"vm1\" {" + uuid + "}\n");
    EXPECT_EQ(h.vbox({"-q", "snapshot", "vm1", "list"}).out,
              "   Name: velor_2 (UUID: " + u2 + ") *\n");
    hd = h.vbox({"-q", "showhdinfo", h.slot + "/vm1.vdi"});
    // The disk is in use both by the machine and by its snapshot, which is named in the brackets.
    // Both links have to be rebuilt from the settings file.
    EXPECT_TRUE(
        has(hd.out, "In use by VMs:  vm1 (UUID: " + uuid + ") [velor_2 (UUID: " + u2 + ")]"))
        << hd.out;
    EXPECT_EQ(h.info("vm1", "memory"), "512");

    // Unregister with --delete: settings, logs and the hard disk go; the floppy stays registered.
    Result un = h.vbox({"-q", "unregistervm", "vm1", "--delete"});
    ASSERT_EQ(un.status, 0) << un.all();
    EXPECT_FALSE(simtest::exists(h.slot + "/vm1"));
    // The disk lies beside the machine's folder, not inside it, so it has to be deleted
    // separately. The floppy image next to it must survive.
    EXPECT_FALSE(simtest::exists(h.slot + "/vm1.vdi"));
    EXPECT_TRUE(simtest::exists(h.slot + "/vm1.img"));
    Result gone = h.vbox({"-q", "showhdinfo", h.slot + "/vm1.vdi"});
    // Asking for the deleted disk by its path gives a file error, so no registration is left that
    // could still answer for it.
    EXPECT_TRUE(has(gone.err, "VBOX_E_FILE_ERROR (0x80bb0004)")) << gone.all();
    // Success here shows that the floppy was still known after its machine had gone. Only this
    // call removes its file.
    EXPECT_EQ(h.vbox({"-q", "closemedium", "floppy", h.slot + "/vm1.img", "--delete"}).status, 0);
    EXPECT_FALSE(simtest::exists(h.slot + "/vm1.img"));
}

TEST(SimLifecycle, SnapshotOfAPoweredOffMachineRestartsTheGuest) {
    SimHome h;
    h.make_vm("vm2", "#kelvane-guest-script\nlog boot\nidle\n");
    // Taken before any start, so this snapshot has a configuration and a disk but no guest state.
    ASSERT_EQ(h.vbox({"-q", "snapshot", "vm2", "take", "cold"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "modifyvm", "vm2", "--memory", "2048"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "snapshot", "vm2", "restorecurrent"}).status, 0);
    // With no saved state to return to, the restored machine is powered off, unlike after a
    // snapshot of a running one.
    EXPECT_EQ(h.state("vm2"), "poweroff");
    EXPECT_EQ(h.info("vm2", "memory"), "1024");  // the configuration goes back too
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm2"}).status, 0);
    // The guest starts at the first line of its script, since there is nothing to resume.
    EXPECT_TRUE(log_has(h, "vm2", "Guest Log: boot"));
}

TEST(SimLifecycle, ClosingAnOrphanedDiskKeepsOrDeletesTheFile) {
    SimHome h;
    h.make_vm("vm3", "#kelvane-guest-script\nidle\n");
    // The disk must be released by its machine first; unregistering without --delete does that and
    // leaves the file in place.
    ASSERT_EQ(h.vbox({"-q", "unregistervm", "vm3"}).status, 0);
    std::string disk = h.slot + "/vm3.vdi";
    ASSERT_EQ(h.vbox({"-q", "closemedium", "disk", disk}).status, 0);
    EXPECT_TRUE(simtest::exists(disk));
    // The first close dropped only the registration. Naming the disk by path still works
    // afterwards, and this time the file goes too.
    ASSERT_EQ(h.vbox({"-q", "closemedium", "disk", disk, "--delete"}).status, 0);
    EXPECT_FALSE(simtest::exists(disk));
}

TEST(SimLifecycle, RegisteringASettingsFileKeepsTheSavedState) {
    SimHome h;
    // The save must come before "second"; the sleep leaves room for a loaded machine.
    h.make_vm("vm4", "#kelvane-guest-script\nlog first\nsleep 2\nlog second\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm4"}).status, 0);
    // The save must not come before this line, or "first" would be logged after the restore and
    // the last check would fail.
    ASSERT_TRUE(log_has(h, "vm4", "Guest Log: first"));
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm4", "savestate"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "unregistervm", "vm4"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "registervm", h.slot + "/vm4/vm4.vbox"}).status, 0);
    EXPECT_EQ(h.state("vm4"), "saved");
    // The saved state is a file named by the machine's own settings, so it has to be found again
    // through the newly registered machine.
    EXPECT_TRUE(simtest::exists(h.info("vm4", "VMStateFile")));
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm4"}).status, 0);
    ASSERT_TRUE(log_has(h, "vm4", "Guest Log: second"));
    // "second" without "first" means that the guest went on from the save instead of booting
    // again, even though the machine was unregistered in between.
    EXPECT_FALSE(has(h.vm_log("vm4"), "Guest Log: first"));
}

TEST(SimLifecycle, SnapshotsPutDifferencingImagesOverTheDisk) {
    SimHome h;
    h.make_vm("vm5", "#kelvane-guest-script\nlog from the base image\nidle\n");
    const std::string key = "\"Hard Disk Controller-0-0\"", base = h.slot + "/vm5.vdi";
    Result t = h.vbox({"-q", "snapshot", "vm5", "take", "one"});
    ASSERT_EQ(t.status, 0);
    // Taking the snapshot changes what is attached: the same controller slot now names a new image
    // under Snapshots, and the base becomes its parent.
    std::string diff = h.info("vm5", key);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The rest of the name is a UUID, which the test cannot know beforehand.
    EXPECT_EQ(diff.rfind(h.slot + "/vm5/Snapshots/{", 0), 0u) << diff;
    EXPECT_TRUE(simtest::exists(diff));
    Result hd = h.vbox({"-q", "showhdinfo", base});
    EXPECT_TRUE(has(hd.out, "In use by VMs:  vm5 (UUID: "));
    EXPECT_TRUE(has(hd.out, "[one (UUID: " + uuid_in(t.out) + ")]"));
    // The base must list as its child the very image that is now attached, which ties the two ends
    // of the chain together.
    EXPECT_TRUE(
        has(hd.out, "Child UUIDs:    " + h.info("vm5", "\"Hard Disk Controller-ImageUUID-0-0\"")));
    EXPECT_TRUE(
        has(h.vbox({"-q", "showhdinfo", diff}).out, "Type:           normal (differencing)\n"));
    // The guest still boots from the script on the base image.
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm5"}).status, 0);
    EXPECT_TRUE(log_has(h, "vm5", "Guest Log: from the base image"));
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm5", "poweroff"}).status, 0);
    // Deleting the only snapshot merges the images back onto the base.
    ASSERT_EQ(h.vbox({"-q", "snapshot", "vm5", "delete", "one"}).status, 0);
    // The slot points at the base image again. The differencing file is gone and the base no
    // longer lists a child, so no part of the chain is left over.
    EXPECT_EQ(h.info("vm5", key), base);
    EXPECT_FALSE(simtest::exists(diff));
    EXPECT_FALSE(has(h.vbox({"-q", "showhdinfo", base}).out, "Child UUIDs:"));
}

// A machine whose folder has gone, as Debian's VirtualBox 7.2.22 shows it: listed as
// "<inaccessible>", not found by its name, found by UUID but unreadable, and removable only
// from the registry, leaving its disk and the other files of the slot alone.
TEST(SimLifecycle, MachineWithoutItsFolderIsInaccessible) {
    SimHome h;
    h.make_vm("gone", "#kelvane-guest-script\nidle\n");
    std::string uuid = h.info("gone", "UUID");
    // The UUID is the only handle left once the folder is gone, so the test stops here if it was
    // not read properly.
    ASSERT_EQ(uuid.size(), 36u);
    // Removes the folder behind the simulator's back: the registration remains but its settings
    // file does not. The disk lies outside this folder and is not touched.
    ASSERT_EQ(system(("rm -rf '" + h.slot + "/gone'").c_str()), 0);

    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).out, "\"<inaccessible>\" {" + uuid + "}\n");
    Result by_name = h.vbox({"-q", "showvminfo", "gone", "--machinereadable"});
    EXPECT_EQ(by_name.status, 1);
    // By name the machine counts as unknown, whereas the UUID lookup below finds it and fails with
    // a different error. Callers can tell the two cases apart by that.
    EXPECT_TRUE(has(by_name.err, "Could not find a registered machine named 'gone'"));
    EXPECT_TRUE(has(h.vbox({"-q", "startvm", "gone"}).err, "VBOX_E_OBJECT_NOT_FOUND"));

    Result by_uuid = h.vbox({"-q", "showvminfo", uuid, "--machinereadable"});
    EXPECT_EQ(by_uuid.status, 1);
    EXPECT_EQ(by_uuid.err,
              "VBoxManage: error: The object functionality is limited\n"
              "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005), component "
              "MachineWrap, interface IMachine, callee nsISupports\n"
              "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Shared)\" at line "
              "3328 of file VBoxManageInfo.cpp\n");
    // Older releases found it by name too.
    h.write_faults("inaccessible by-name\n");
    EXPECT_TRUE(has(h.vbox({"-q", "showvminfo", "gone", "--machinereadable"}).err,
                    "E_ACCESSDENIED (0x80070005)"));
    // Empty rules bring back the default lookup, so the remaining checks run without the by-name
    // behaviour.
    h.write_faults("");

    Result listing = h.vbox({"-q", "list", "vms", "--long"});
    // The long listing succeeds although the machine cannot be read: the reason goes to the error
    // stream and the entry itself to the output.
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.out, "Name:            <inaccessible!>\nUUID:            " + uuid +
                               "\nConfig file:     " + h.slot +
                               "/gone/gone.vbox\nEncryption:     disabled\nAccess error "
                               "details:\n\n");
    EXPECT_TRUE(has(listing.err, "VERR_FILE_NOT_FOUND")) << listing.err;

    // --delete has no settings to delete from: refused, though the registration is gone.
    Result del = h.vbox({"-q", "unregistervm", uuid, "--delete"});
    // The status alone misleads here: the call reports failure, yet the empty listing that follows
    // shows that the machine was removed.
    EXPECT_EQ(del.status, 1);
    EXPECT_TRUE(has(del.err, "The object is not ready")) << del.err;
    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).out, "");
    EXPECT_TRUE(simtest::exists(h.slot + "/gone.vdi"));
    // None of the calls above, including the refused delete, may have created the machine's folder
    // again.
    EXPECT_FALSE(simtest::exists(h.slot + "/gone"));
}
