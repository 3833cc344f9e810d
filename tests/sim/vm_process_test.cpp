// The simulated VM process and its guest: how it ends, what it writes, how it burns CPU, and what
// it exchanges through the shared folder, the floppy image and the network counters.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "sim/support/sim_harness.h"

using simtest::eventually;
using simtest::has;
using simtest::Result;
using simtest::SimHome;

namespace {

// Rereads the log on each poll because the VM process keeps writing it while the test runs. Tests
// also use a match as a sign that the guest script has got past its log command, so what they
// measure next is complete.
bool log_has(const SimHome& h, const std::string& vm, const std::string& text,
             double seconds = 10) {
    return eventually(seconds, [&] { return has(h.vm_log(vm), text); });
}

// utime + stime and cutime + cstime of a process, in seconds.
void cpu_times(long pid, double& self, double& children) {
    std::string st = simtest::read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from after the last one. The process must still exist, or there is no text to cut.
    std::istringstream in(st.substr(st.rfind(')') + 2));
    std::vector<std::string> f;
    std::string x;
    while (in >> x) f.push_back(x);
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // f[0] is the state, field 3 of the stat line, so f[11] and f[12] are fields 14 and 15, in
    // clock ticks.
    self = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
    // The kernel adds a child's time here once the child has been waited for; one still running
    // counts for nothing.
    children = (atof(f[13].c_str()) + atof(f[14].c_str())) / tick;
}

long long counter_sum(const std::string& xml) {
    long long sum = 0;
    // Each match is stepped over by its three characters, and atoll stops at the closing quote:
    // c="1000" and c="2500" give 3500. Text without a counter gives 0.
    for (size_t p = 0; (p = xml.find("c=\"", p)) != std::string::npos; p += 3)
        sum += atoll(xml.c_str() + p + 3);
    return sum;
}

}  // namespace

TEST(SimVmProcess, KilledProcessShowsAsAbortedAndFreesTheMachine) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    long pid = h.vm_pid("vm");
    // vm_pid returns 0 when the log names no process, and kill with 0 would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // SIGKILL leaves the process no chance to record its end, so the state has to be worked out
    // from its absence.
    EXPECT_TRUE(h.wait_state("vm", "aborted", 5));
    EXPECT_EQ(h.vbox({"-q", "modifyvm", "vm", "--memory", "256"}).status, 0);
    EXPECT_EQ(h.vbox({"-q", "controlvm", "vm", "poweroff"}).all(),
              "VBoxManage: error: Machine 'vm' is not currently running.\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    EXPECT_EQ(h.state("vm"), "running");
}

TEST(SimVmProcess, CompletingGuestLeavesItsFilesAndPowersOff) {
    SimHome h;
    // In the script a doubled backslash before n stays as two characters and becomes a newline in
    // the written file, while a plain \n ends the command.
    h.make_vm("vm",
              "#kelvane-guest-script\n"
              "write fraction 0.5\\n\n"
              "append fraction 1.0\\n\n"
              "write junk x\n"
              "remove junk\n"
              "write ../escape nope\n"
              "write completion 0\\n1\\nAll done, \"quoted\" $text.\\n\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    ASSERT_TRUE(h.wait_state("vm", "poweroff", 10));
    EXPECT_EQ(simtest::read_text(h.shared + "/completion"), "0\n1\nAll done, \"quoted\" $text.\n");
    EXPECT_EQ(simtest::read_text(h.shared + "/fraction"), "0.5\n1.0\n");
    EXPECT_FALSE(simtest::exists(h.shared + "/junk"));
    EXPECT_FALSE(simtest::exists(h.slot + "/escape"));
    EXPECT_TRUE(has(h.vm_log("vm"), "Guest Log: refused path '../escape'"));
    // A clean power-off frees the machine at once.
    EXPECT_EQ(h.vbox({"-q", "modifyvm", "vm", "--memory", "256"}).status, 0);
}

TEST(SimVmProcess, GuestFailures) {
    SimHome h;
    h.make_vm("crash", "#kelvane-guest-script\nlog about to crash\ncrash\n");
    h.make_vm("guru", "#kelvane-guest-script\nguru\n");
    h.make_vm("oom", "#kelvane-guest-script\noom\nidle\n");
    h.make_vm("host", "#kelvane-guest-script\nvmlog VERR_NO_MEMORY while running\ncrash\n");
    for (const char* vm : {"crash", "guru", "oom", "host"})
        ASSERT_EQ(h.vbox({"-q", "startvm", vm}).status, 0);
    EXPECT_TRUE(h.wait_state("crash", "aborted"));
    EXPECT_TRUE(h.wait_state("host", "aborted"));
    EXPECT_TRUE(has(h.vm_log("host"), "VERR_NO_MEMORY while running"));
    EXPECT_TRUE(h.wait_state("guru", "gurumeditation"));
    EXPECT_TRUE(has(h.vm_log("guru"), "Guru Meditation"));
    // Signal 0 delivers nothing and just checks that the process exists: after a guru meditation
    // it stays until the poweroff below.
    EXPECT_EQ(kill(static_cast<pid_t>(h.vm_pid("guru")), 0), 0);
    EXPECT_TRUE(has(h.vbox({"-q", "controlvm", "guru", "savestate"}).all(),
                    "Machine in invalid state 8 -- guru meditation."));
    EXPECT_EQ(h.vbox({"-q", "controlvm", "guru", "poweroff"}).status, 0);
    EXPECT_EQ(h.state("guru"), "poweroff");
    // Running out of memory inside the guest is logged but does not end the machine, which goes on
    // to idle.
    EXPECT_TRUE(log_has(h, "oom", "EXIT_OUT_OF_MEMORY"));
    EXPECT_EQ(h.state("oom"), "running");
}

TEST(SimVmProcess, CpuBurnFollowsTheCapAndUsesChildProcesses) {
    SimHome h;
    h.make_vm("capped", "#kelvane-guest-script\ncpu 1.0\nlog burnt\nidle\n");
    // The second number is how many processes burn: 3 means the VM process and two children.
    h.make_vm("tree", "#kelvane-guest-script\ncpu 1.0 3\nlog burnt\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "modifyvm", "capped", "--cpuexecutioncap", "25"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "startvm", "capped"}).status, 0);
    // Waiting for this line puts the reading after the burn, and the idle that follows keeps the
    // process alive so that its times can still be read.
    ASSERT_TRUE(log_has(h, "capped", "Guest Log: burnt"));
    double self = 0, kids = 0;
    cpu_times(h.vm_pid("capped"), self, kids);
    // About 0.25 s of CPU for 1 s at 25 %. A busy machine may give it any amount less (the burn
    // lasts its running time, not until it got its CPU), never much more.
    EXPECT_GT(self, 0);
    EXPECT_LT(self, 0.6);

    ASSERT_EQ(h.vbox({"-q", "startvm", "tree"}).status, 0);
    ASSERT_TRUE(log_has(h, "tree", "Guest Log: burnt"));
    cpu_times(h.vm_pid("tree"), self, kids);
    // About 1 s in the VM process and 1 s in each of its two reaped children; on a busy machine
    // less, but the three share alike, so the two children together burn more than the process.
    EXPECT_GT(self, 0);
    EXPECT_GT(kids, self);
    // Were all three burns done in the VM process itself, this would be near 3 s.
    EXPECT_LT(self, 1.5);
}

TEST(SimVmProcess, FloppyExchangeWithTheHost) {
    SimHome h;
    h.make_vm(
        "vm",
        "#kelvane-guest-script\nfloppy-read from_host.txt\nfloppy-write reply from guest\nidle\n");
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    usleep(100 * 1000);
    EXPECT_FALSE(simtest::exists(h.shared + "/from_host.txt"));  // waits for the host's flag
    // The image is two text areas of 14335 bytes and two flag bytes: host text from 0, guest text
    // from 14335, the host's flag at 28670 and the guest's at 28671.
    std::string img(28672, '\0');
    std::string msg = "<init_data>hello</init_data>";
    img.replace(0, msg.size(), msg);
    img[28670] = 1;
    simtest::write_text(h.slot + "/vm.img", img);
    ASSERT_TRUE(eventually(10, [&] {
        std::string now = simtest::read_text(h.slot + "/vm.img");
        // The size is tested first so that the index stays in range when a read comes back short
        // or empty.
        return now.size() == 28672 && now[28671] == 1;
    }));
    std::string now = simtest::read_text(h.slot + "/vm.img");
    EXPECT_EQ(now[28670], 0);  // the guest took the host's text
    // The reply is 16 characters long, and the zero byte checked next marks its end.
    EXPECT_EQ(now.substr(14335, 16), std::string("reply from guest"));
    EXPECT_EQ(now[14335 + 16], 0);
    // The zero padding after the host's text must not reach the file.
    EXPECT_EQ(simtest::read_text(h.shared + "/from_host.txt"), msg);
}

TEST(SimVmProcess, NetworkBytesFlowOnlyWithTheCableConnected) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nsend 1000\nrecv 700\nsend 2500\nlog sent\nidle\n");
    // With the cable off from the start, the first send has to wait, which is why the counter
    // below is still 0.
    ASSERT_EQ(h.vbox({"-q", "modifyvm", "vm", "--cableconnected1", "off"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "startvm", "vm"}).status, 0);
    usleep(150 * 1000);
    const std::vector<std::string> tx = {"-q",         "debugvm",   "vm",
                                         "statistics", "--pattern", "/Devices/*/TransmitBytes"};
    Result r = h.vbox(tx);
    EXPECT_EQ(r.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"0\" unit=\"bytes\" "
              "name=\"/Devices/E1k0/TransmitBytes\"/>\n</Statistics>\n\n");
    ASSERT_EQ(h.vbox({"-q", "controlvm", "vm", "setlinkstate1", "on"}).status, 0);
    ASSERT_TRUE(log_has(h, "vm", "Guest Log: sent"));
    // The two sends add up, 1000 + 2500; the 700 received bytes belong to the other counter.
    EXPECT_EQ(counter_sum(h.vbox(tx).out), 3500);
    EXPECT_EQ(counter_sum(h.vbox({"-q", "debugvm", "vm", "statistics", "--pattern",
                                  "/Devices/*/ReceiveBytes"})
                              .out),
              700);
}

TEST(SimVmProcess, CallRecordKeepsEveryArgumentWhole) {
    SimHome h;
    // Quotes, a dollar sign, backquotes and a backslash would all be changed by a shell or a
    // careless record format.
    const std::string name = "job \"q\" $HOME `id` \\ end";
    ASSERT_EQ(
        h.vbox({"-q", "createvm", "--name", name, "--basefolder", h.slot, "--register"}).status, 0);
    ASSERT_EQ(h.vbox({"-q", "modifyvm", name, "--description", "line1\nline2\ttab"}).status, 0);
    auto recs = simtest::call_records(h.home);
    // Stops the test before the indexing below if a call was lost or split in two.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], (std::vector<std::string>{"-q", "createvm", "--name", name, "--basefolder",
                                                 h.slot, "--register"}));
    EXPECT_EQ(recs[1], (std::vector<std::string>{"-q", "modifyvm", name, "--description",
                                                 "line1\nline2\ttab"}));
    EXPECT_EQ(h.vbox({"-q", "list", "vms"}).out.substr(0, name.size() + 2), "\"" + name + "\"");
    // The folder name is made safe the way VirtualBox does it.
    EXPECT_TRUE(
        simtest::exists(h.slot + "/job _q_ _HOME _id_ _ end/job _q_ _HOME _id_ _ end.vbox"));
}

TEST(SimVmProcess, StartFailsWhenTheDiskImageIsGone) {
    SimHome h;
    h.make_vm("vm", "#kelvane-guest-script\nidle\n");
    // The image goes after it was attached, so the loss first shows at startvm.
    ASSERT_EQ(unlink((h.slot + "/vm.vdi").c_str()), 0);
    Result r = h.vbox({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "VERR_FILE_NOT_FOUND opening image file '" + h.slot + "/vm.vdi'"))
        << r.all();
    EXPECT_TRUE(has(r.err, "(0x80004005)"));
    EXPECT_EQ(h.state("vm"), "poweroff");
}

namespace {

// A qcow2 header of version 3: backing file name at 512 when given, the external-data-file
// feature bit when asked.
std::string qcow2_image(const std::string& backing, bool external_data) {
    // Fields not set below stay zero, and a zero backing file offset means there is none.
    std::string h(4096, '\0');
    // Stores v with its highest byte first, as qcow2 requires: be(4, 3, 4) puts 0, 0, 0, 3 at
    // offsets 4 to 7.
    auto be = [&](size_t at, unsigned long long v, int bytes) {
        for (int i = 0; i < bytes; i++) h[at + i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    };
    h.replace(0, 4, "QFI\xfb");
    be(4, 3, 4);      // version
    be(20, 16, 4);    // cluster bits
    be(100, 104, 4);  // header length
    if (!backing.empty()) {
        // The name is found by offset and length, without a terminator; 512 lies clear of the
        // 104-byte header.
        be(8, 512, 8);
        be(16, backing.size(), 4);
        h.replace(512, backing.size(), backing);
    }
    // Offset 72 holds the incompatible feature bits; the value 4 sets bit 2, external data file.
    if (external_data) be(72, 4, 8);
    return h;
}

}  // namespace

// QEMU would open whatever other file a qcow2 job image names and give the guest its bytes.
TEST(SimVmProcess, DiskImagesThatReachOtherFilesAreRefused) {
    struct {
        const char* what;
        std::string image;
        std::string error;
    } cases[] = {
        {"backing file", qcow2_image("/etc/hostname", false),
         "refers to the backing file '/etc/hostname'"},
        {"external data file", qcow2_image("", true), "refers to an external data file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case lets both use the same machine name and disk path.
        SimHome h;
        h.make_vm("vm", "");
        // Replaces the attached disk's content under its old name, so the refusal has to come from
        // what the file holds, not from its .vdi ending.
        simtest::write_text(h.slot + "/vm.vdi", c.image);
        Result r = h.vbox({"-q", "startvm", "vm", "--type", "headless"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, c.error)) << r.all();
        EXPECT_TRUE(has(r.err, "(0x80004005)")) << r.all();
        EXPECT_EQ(h.state("vm"), "poweroff");
        // The refusal must come before anything is built on top of the image.
        EXPECT_FALSE(simtest::exists(h.slot + "/vm/QEMU/live.qcow2")) << "an overlay was made";
    }
}
