// kelvane end to end against the real VBoxManage, under the client simulator, up to where a
// VM would start (VMs cannot start there): start-up, creation, the start failure and its
// classification, clean-up, the log dump, the exit status and the marker; then the trace's
// replay list run again against the real tool reproduces the same state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/support/conformance.h"

namespace {

using conformance::exists;
using conformance::q;
using conformance::read_text;

const std::string kBuild = KELVANE_BUILD_DIR;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// The result codes of vbox_trace.txt, one per record, in order.
std::vector<int> traced_codes(const std::string& trace) {
    std::vector<int> codes;
    for (const std::string& l : lines_of(trace))
        if (l.compare(0, 11, "Exit Code: ") == 0) codes.push_back(atoi(l.c_str() + 11));
    return codes;
}

const char* const kJob =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_floppyio/>\n"
    "  <enable_network/>\n"
    "  <pf_guest_port>80</pf_guest_port>\n"
    "  <port_forward>\n"
    "    <host_port>18022</host_port>\n"
    "    <guest_port>22</guest_port>\n"
    "  </port_forward>\n"
    "  <copy_to_shared>input.txt</copy_to_shared>\n"
    "  <completion_trigger_file>job_done</completion_trigger_file>\n"
    "</vbox_job>\n";

class KelvaneReal : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_REAL_VBOXMANAGE(program);
        for (const std::string& p :
             {kBuild + "/driver/program/kelvane", kBuild + "/sim/client/velor-client-sim"})
            ASSERT_TRUE(exists(p)) << p << " is not built";
        ASSERT_TRUE(conformance::fresh_real_home())
            << "the VirtualBox service of another run does not end";
        work = conformance::make_work_dir("kelvane");
        inputs = work + "/inputs";
        slot = work + "/slot";
        std::string cmd = "mkdir -p '" + inputs + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        conformance::make_vdi(inputs + "/vm_image.vdi");
        conformance::write_text(inputs + "/vbox_job.xml", kJob);
        conformance::write_text(inputs + "/input.txt", "numbers to crunch\n");
        // No VM can start here: with four failed starts in a row on record, this one is the
        // fifth, which ends the job for good (the earlier ones keep the VM for a later try).
        conformance::write_text(inputs + "/vbox_start_failures", "4\n");
        real = conformance::Tool{"real", program, conformance::real_home(), work};
        tool_dir = program.substr(0, program.rfind('/'));
        clean.reset(new conformance::Cleanup(real, "velor_", work));
    }

    void TearDown() override {
        clean.reset();
        conformance::remove_work_dir(work);
    }

    // Runs kelvane as the client's job in the slot; returns the client's exit status.
    int run_job(const std::string& extra = "") {
        std::string cmd =
            "cd '" + work + "' && PATH='" + tool_dir + "':\"$PATH\" VBOX_USER_HOME='" + real.home +
            "' KELVANE_TIME_SCALE=5 '" + kBuild + "/sim/client/velor-client-sim' --slot '" + slot +
            "' --copy '" + inputs + "/vbox_job.xml' --copy '" + inputs + "/vm_image.vdi' --copy '" +
            inputs + "/input.txt' --copy '" + inputs +
            "/vbox_start_failures' --result-name conformance_result_1 --slot-number 2" +
            " --format record --output '" + work + "/record' --timeout 200 " + extra + " -- '" +
            kBuild + "/driver/program/kelvane'";
        int st = system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string vm_name() {
        for (const std::string& l : lines_of(read_text(slot + "/vbox_replay.txt"))) {
            size_t p = l.find("createvm --name \"");
            if (p == std::string::npos) continue;
            p += 17;
            return l.substr(p, l.find('"', p) - p);
        }
        return "";
    }

    bool registered(const std::string& name) {
        for (const std::string& n : conformance::vm_names(real))
            if (n == name) return true;
        return false;
    }
    // Media of the slot still registered whose files still exist. After a disk was attached
    // with "--setuuid" the real tool sometimes closes another object of the same path and
    // keeps the attached one registered, pointing at the deleted file; those are not counted.
    std::vector<std::string> media_in_slot() {
        std::vector<std::string> found;
        for (const char* kind : {"hdds", "dvds", "floppies"})
            for (const std::string& m : conformance::media(real, kind))
                if (m.compare(0, slot.size(), slot) == 0 && exists(m)) found.push_back(m);
        return found;
    }

    std::string work, inputs, slot, tool_dir;
    conformance::Tool real;
    std::unique_ptr<conformance::Cleanup> clean;
};

TEST_F(KelvaneReal, StartFailsAndTheJobEndsCleanly) {
    int status = run_job();
    std::string log = read_text(slot + "/stderr.txt");
    std::string record = read_text(work + "/record");
    std::string trace = read_text(slot + "/vbox_trace.txt");
    SCOPED_TRACE("stderr.txt:\n" + log);

    // Start-up found the real VirtualBox and found it ready.
    EXPECT_TRUE(has(log, "Detected: VirtualBox VboxManage Interface (Version: ")) << log;
    EXPECT_FALSE(has(log, "Could not communicate with VM Hypervisor"));
    const std::string vm = vm_name();
    ASSERT_FALSE(vm.empty());
    EXPECT_EQ(vm.compare(0, 6, "velor_"), 0);

    // Every command of the creation succeeded against the real tool.
    std::vector<std::string> replay = lines_of(read_text(slot + "/vbox_replay.txt"));
    std::vector<int> codes = traced_codes(trace);
    ASSERT_EQ(replay.size(), codes.size());
    size_t create = 0, start = 0;
    for (size_t i = 0; i < replay.size(); i++) {
        if (has(replay[i], "-q createvm ")) create = i;
        if (has(replay[i], "-q startvm ")) start = i;
    }
    ASSERT_GT(start, create);
    for (size_t i = create; i < start; i++) EXPECT_EQ(codes[i], 0) << replay[i];
    EXPECT_TRUE(has(log, "Enabling shared directory for VM."));
    EXPECT_TRUE(has(log, "forwarding host port 18022 to guest port 22"));

    // The start fails as it does on this machine: the tool prints the VM process's exit code
    // in parentheses first, so the result read is 1, which no rule of the classification
    // knows. As the fifth failed start in a row the job ends for good with that status, after
    // clean-up and the log dump.
    EXPECT_TRUE(has(trace, "has terminated unexpectedly during startup"));
    EXPECT_EQ(codes[start], 1);
    EXPECT_TRUE(has(log, "VM failed to start."));
    EXPECT_TRUE(has(log, "The VM failed to start 5 times in a row"));
    EXPECT_TRUE(has(log, "Deregistering VM."));
    EXPECT_TRUE(has(log, "    Hypervisor System Log:"));
    EXPECT_TRUE(has(log, "    VM Trace Log:"));
    EXPECT_EQ(status, 1) << record;
    EXPECT_TRUE(has(record, "exit\t")) << record;
    EXPECT_TRUE(exists(slot + "/velor_finish_called"));
    EXPECT_FALSE(exists(slot + "/velor_temporary_exit"));
    // The dump read the service log through its copy in the slot.
    EXPECT_TRUE(has(read_text(slot + "/VBoxSVC.log"), "VBoxSVC"));

    // Nothing is left in VirtualBox; the media files went with it.
    EXPECT_FALSE(registered(vm));
    EXPECT_EQ(media_in_slot(), std::vector<std::string>{}) << real.run("list hdds").merged();
    EXPECT_FALSE(exists(slot + "/" + vm));
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
}

// The replay list, run line by line from the slot against the real tool, does the same again:
// the same result code for every command, the configured VM before the start, and nothing
// left afterwards.
TEST_F(KelvaneReal, ReplayListReproducesTheRun) {
    run_job();
    std::vector<std::string> replay = lines_of(read_text(slot + "/vbox_replay.txt"));
    std::vector<int> codes = traced_codes(read_text(slot + "/vbox_trace.txt"));
    ASSERT_FALSE(replay.empty());
    ASSERT_EQ(replay.size(), codes.size());
    const std::string vm = vm_name();
    ASSERT_FALSE(registered(vm));

    // The disk the run consumed (deleted with the VM); the floppy image is made where kelvane
    // makes it, just before it is attached.
    std::string cmd = "cp '" + inputs + "/vm_image.vdi' '" + slot + "/vm_image.vdi'";
    ASSERT_EQ(system(cmd.c_str()), 0);

    conformance::Tool in_slot{"real", real.program, real.home, slot};
    std::string before_start;
    for (size_t i = 0; i < replay.size(); i++) {
        const std::string& line = replay[i];
        ASSERT_EQ(line.compare(0, 14, "VBoxManage -q "), 0) << line;
        if (has(line, "--storagectl \"Floppy Controller\" --port 0"))
            conformance::make_floppy(slot + "/vm_floppy_2.img");
        if (has(line, "-q startvm "))
            before_start = in_slot.run("showvminfo " + q(vm) + " --machinereadable ").out;
        conformance::Result r = in_slot.run(line.substr(14));
        EXPECT_EQ(r.code, codes[i]) << line << "\n" << r.merged();
    }
    ASSERT_FALSE(before_start.empty());
    EXPECT_EQ(conformance::mr_value(before_start, "memory"), "256");
    EXPECT_EQ(conformance::mr_value(before_start, "nic1"), "nat");
    EXPECT_EQ(conformance::mr_value(before_start, "cableconnected1"), "on");
    EXPECT_EQ(conformance::mr_value(before_start, "Forwarding(0)"),
              "tcp_18022_22,tcp,127.0.0.1,18022,,22");
    EXPECT_EQ(conformance::mr_value(before_start, "SharedFolderPathMachineMapping1"),
              slot + "/shared");
    EXPECT_EQ(conformance::mr_value(before_start, "\"Floppy Controller-0-0\""),
              slot + "/vm_floppy_2.img");
    EXPECT_EQ(conformance::mr_value(before_start, "\"Hard Disk Controller-0-0\""),
              slot + "/vm_image.vdi");
    EXPECT_FALSE(registered(vm));
    EXPECT_EQ(media_in_slot(), std::vector<std::string>{});
    EXPECT_FALSE(exists(slot + "/" + vm));
}

}  // namespace
