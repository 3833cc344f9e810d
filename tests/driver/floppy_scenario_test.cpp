// Whole runs of kelvane with a floppy: a guest that boots afresh in a later run
// of the job, in the VM an earlier run created, still gets its init data.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

const char* const kFloppyJob = JOB_BASE
    "<enable_floppyio/>\n<enable_shared_directory/>\n"
    "<completion_trigger_file>job_done</completion_trigger_file>\n";

// Waits for the host's text on the floppy, then finishes.
const char* const kFloppyGuest = "floppy-read init.txt\nwrite job_done 0\\n0\\n\nidle\n";

bool requirements_built() {
    for (const std::string& p : {kKelvane, kClient, kSimBin + "/VBoxManage"}) {
        if (access(p.c_str(), X_OK) != 0) return false;
    }
    return true;
}

// kelvane is killed right after starting the VM it created, before it wrote the
// floppy; the VM is then powered off (or left running, and the next run powers
// it off). The next run starts the registered VM, whose guest boots afresh and
// waits for the floppy: it must get the init data and the job must finish.
TEST(FloppyScenario, GuestBootingAfreshInALaterRunGetsItsInitData) {
    ASSERT_TRUE(requirements_built());
    const struct {
        const char* name;
        bool power_off;
    } cases[] = {
        {"powered off after the kill", true},
        {"left running after the kill", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        const std::string result = std::string("scn_floppy_") + (c.power_off ? "off" : "running");
        const std::vector<std::string> client_args = {"--result-name", result, "--no-host-info"};
        s.set_job(kFloppyJob);
        s.set_guest(kFloppyGuest);
        s.faults = "command startvm times=1 kill-caller\n";
        s.start(client_args, {}, 2000);
        ASSERT_TRUE(s.wait()) << s.log();
        EXPECT_EQ(s.client_status, 128 + SIGKILL) << s.log();
        const std::string vm = s.vm_name(result);
        if (c.power_off) s.vboxmanage_output("controlvm " + vm + " poweroff");
        ASSERT_EQ(access((s.slot + "/shared/init.txt").c_str(), F_OK), -1);

        size_t first_log = s.log().size();
        s.faults.clear();
        s.start(client_args, {}, 2000);
        ASSERT_TRUE(s.wait()) << s.log();
        std::string log = s.log().substr(first_log);
        SCOPED_TRACE("second run:\n" + log);
        EXPECT_EQ(s.client_status, 0) << s.record_text;
        std::string finish;
        ASSERT_TRUE(s.marker("velor_finish_called", finish)) << s.record_text;
        EXPECT_EQ(finish, "0\n");
        EXPECT_FALSE(contains(log, "Create VM."));
        EXPECT_FALSE(contains(log, "Virtual floppy image missing or unusable"));
        std::string init = read_text(s.slot + "/init_data.xml");
        ASSERT_FALSE(init.empty());
        EXPECT_EQ(read_text(s.slot + "/shared/init.txt"), init);
    }
}

}  // namespace
