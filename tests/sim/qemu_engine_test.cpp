// The simulator's QEMU engine with a real QEMU (in the real-guest group, which installs it): a
// machine whose disk only halts, to look at what the engine does around QEMU.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/support/sim_harness.h"

using simtest::eventually;
using simtest::has;
using simtest::Result;
using simtest::SimHome;

namespace {

// A registered machine in folder with a raw disk whose boot sector halts, a floppy image and
// h.shared as its shared folder.
void make_halting_vm(const SimHome& h, const std::string& vm, const std::string& folder) {
    // The temporary root is private; QEMU's unprivileged user has to pass through it.
    chmod(h.home.substr(0, h.home.rfind('/')).c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::string disk(1024 * 1024, '\0');
    disk.replace(0, 4, "\xfa\xf4\xeb\xfd");  // cli; hlt; jmp back to hlt
    disk[510] = '\x55';
    disk[511] = '\xaa';
    simtest::write_text(folder + "/" + vm + ".img", disk);
    simtest::write_text(folder + "/" + vm + ".fd", std::string(28672, '\0'));
    auto must = [&](const std::vector<std::string>& a) {
        Result r = h.vbox(a);
        ASSERT_EQ(r.status, 0) << r.all();
    };
    must({"-q", "createvm", "--name", vm, "--basefolder", folder, "--ostype", "Linux26_64",
          "--register"});
    must({"-q", "modifyvm", vm, "--memory", "64"});
    must({"-q", "storagectl", vm, "--name", "SATA", "--add", "sata"});
    must({"-q", "storagectl", vm, "--name", "Floppy", "--add", "floppy"});
    must({"-q", "storageattach", vm, "--storagectl", "SATA", "--port", "0", "--device", "0",
          "--type", "hdd", "--medium", folder + "/" + vm + ".img"});
    must({"-q", "storageattach", vm, "--storagectl", "Floppy", "--port", "0", "--device", "0",
          "--medium", folder + "/" + vm + ".fd"});
    must({"-q", "sharedfolder", "add", vm, "--name", "shared", "--hostpath", h.shared});
}

// Process ids of the VM process's children (QEMU).
std::vector<long> children(long pid) {
    std::string p = std::to_string(pid);
    std::string text = simtest::read_text("/proc/" + p + "/task/" + p + "/children");
    std::vector<long> out;
    for (const char* s = text.c_str(); *s;) {
        char* end;
        long c = strtol(s, &end, 10);
        if (end == s) break;
        out.push_back(c);
        s = end;
    }
    return out;
}

// The real user id of a process, -1 when it is gone.
long real_uid(long pid) {
    std::string st = simtest::read_text("/proc/" + std::to_string(pid) + "/status");
    size_t p = st.find("\nUid:");
    return p == std::string::npos ? -1 : atol(st.c_str() + p + 5);
}

// The .sav file in the machine's folder, or empty.
std::string saved_state_file(const std::string& machine_folder) {
    std::string dir = machine_folder + "/Snapshots";
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".sav") == 0) found = dir + "/" + n;
        }
        closedir(d);
    }
    return found;
}

}  // namespace

// Paths in QEMU's control protocol must be UTF-8; a saved state under any other path is still
// saved, and the next start continues the guest from it.
TEST(SimQemuEngine, SavedStateUnderAnyPathIsRestored) {
    SimHome h;
    std::string folder = h.slot + "/odd \xff name, 'quoted'";
    make_halting_vm(h, "vm", folder);
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    ASSERT_EQ(h.state("vm"), "running");
    Result r = h.vbox({"-q", "controlvm", "vm", "savestate"});
    ASSERT_EQ(r.status, 0) << r.all();
    ASSERT_EQ(h.state("vm"), "saved");
    std::string sav = saved_state_file(folder + "/vm");
    ASSERT_FALSE(sav.empty());
    EXPECT_EQ(simtest::read_text(sav).substr(0, 4), "QEVM") << sav << " holds no guest memory";
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    EXPECT_EQ(h.state("vm"), "running");
    std::string log = simtest::read_text(folder + "/vm/Logs/VBox.log");
    EXPECT_FALSE(has(log, "boots afresh")) << log;
    EXPECT_TRUE(has(log, "from 'RESTORING' to 'RUNNING'")) << log;
    EXPECT_EQ(h.vbox({"-q", "controlvm", "vm", "poweroff"}).status, 0);
}

// A save that does not happen is reported by savestate, and the machine goes on running.
TEST(SimQemuEngine, FailedSaveIsReportedAndTheMachineRunsOn) {
    SimHome h;
    make_halting_vm(h, "vm", h.slot);
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    // Where the memory is written first: a folder there makes the write fail.
    ASSERT_EQ(mkdir((h.slot + "/vm/QEMU/saving.state").c_str(), 0755), 0);
    Result r = h.vbox({"-q", "controlvm", "vm", "savestate"});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(has(r.err, "VBoxManage: error: Failed to save the state")) << r.all();
    EXPECT_EQ(h.state("vm"), "running");
    rmdir((h.slot + "/vm/QEMU/saving.state").c_str());
    r = h.vbox({"-q", "controlvm", "vm", "savestate"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(h.state("vm"), "saved");
}

// QEMU does in a share what the guest asks with its own rights: it never runs as root, and its
// control sockets are in a folder only its user can enter, never at a fixed name in /tmp.
TEST(SimQemuEngine, QemuRunsUnprivilegedWithPrivateSockets) {
    SimHome h;
    make_halting_vm(h, "vm", h.slot);
    struct stat before;
    ASSERT_EQ(stat(h.shared.c_str(), &before), 0);
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    long vm_pid = h.vm_pid("vm");
    std::vector<long> qemu;
    ASSERT_TRUE(eventually(10, [&] { return !(qemu = children(vm_pid)).empty(); }));
    long uid = real_uid(qemu[0]);
    if (geteuid() == 0) {
        EXPECT_GT(uid, 0) << "QEMU runs as root";
    } else {
        EXPECT_EQ(uid, static_cast<long>(geteuid()));
    }
    std::string uuid = h.info("vm", "UUID");
    ASSERT_FALSE(uuid.empty());
    EXPECT_FALSE(simtest::exists("/tmp/kelvane-vsim-qemu-" + uuid));
    struct stat st;
    ASSERT_EQ(lstat((h.slot + "/vm/QEMU/qmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(static_cast<long>(st.st_uid), uid);

    // The share is opened to QEMU's user only while it runs.
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm", "poweroff"}).status, 0);
    ASSERT_EQ(stat(h.shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, before.st_mode);
    EXPECT_LT(getxattr(h.shared.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}
