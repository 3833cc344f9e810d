// Host discovery: VirtualBox's home, version, Guest Additions, readiness,
// extension packs and bridged interface, against the VirtualBox simulator
// (and the scripted stand-in for outputs the simulator does not produce).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/str_util.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/app_init_data.h"

namespace {

// Retried failures sleep; 50 times faster here.
const bool kClockScaled = (hvtest::scale_clock_for_process(50), true);

using Calls = std::vector<std::vector<std::string>>;

// Fixture that gives each test its own slot with the simulator as the tool, plus a VM object that
// has not been initialised. The sandbox flag and project directory sit in the process-wide
// velor_aid, so they are saved before the test body and put back after it; otherwise the home
// directory test would change where later tests look.
class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kClockScaled);
        slot_.use_simulator();
        saved_sandbox_ = velor_aid.using_sandbox;
        strlcpy(saved_project_dir_, velor_aid.project_dir, sizeof(saved_project_dir_));
    }
    void TearDown() override {
        velor_aid.using_sandbox = saved_sandbox_;
        strlcpy(velor_aid.project_dir, saved_project_dir_, sizeof(velor_aid.project_dir));
    }

    // Takes fault rules as lines of text, each ended by a line feed, and puts them where the
    // simulator reads them, in its home. They must be written before the call they are meant to
    // affect.
    void faults(const std::string& rules) {
        hvtest::write_text(slot_.vbox_home() + "/sim-faults.conf", rules);
    }
    // One entry per run of the tool, holding its arguments without the program name, so a version
    // query appears as "-q", "--version".
    Calls calls() { return hvtest::simulator_calls(slot_.vbox_home()); }

    // Declared before vm_, so it is built first and destroyed last.
    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
    bool saved_sandbox_ = false;
    char saved_project_dir_[256] = "";
};

// The first differing number decides: 5.0.0 is newer than 4.9.9 by its major number, and 4.1.99 is
// not newer than 4.2.0 because 1 < 2 settles it before 99 is looked at. Equal versions are not
// newer. A text without three numbers gives false whatever it is compared with, so "7.1" is not
// newer than 4.2.0.
TEST(VersionTest, StrictlyNewerComparesMajorMinorRelease) {
    struct Case {
        const char* version;
        int maj, min, rel;
        bool newer;
    } cases[] = {
        {"VirtualBox VboxManage Interface (Version: 4.2.0r12345)", 4, 2, 0, false},
        {"VirtualBox VboxManage Interface (Version: 4.2.1r12345)", 4, 2, 0, true},
        {"VirtualBox VboxManage Interface (Version: 4.3.0)", 4, 2, 0, true},
        {"VirtualBox VboxManage Interface (Version: 4.3.0)", 4, 3, 0, false},
        {"VirtualBox VboxManage Interface (Version: 5.0.0)", 4, 9, 9, true},
        {"VirtualBox VboxManage Interface (Version: 4.1.99)", 4, 2, 0, false},
        {"VirtualBox VboxManage Interface (Version: 3.9.9)", 4, 2, 0, false},
        {"VirtualBox VboxManage Interface (Version: 7.1.4r165100)", 4, 2, 0, true},
        {"VirtualBox VboxManage Interface (Version: 7.1)", 4, 2, 0, false},
        {"VirtualBox VboxManage Interface (Version: unknown)", 0, 0, 0, false},
        {"", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        vboxmanage::VBOX_VM vm;
        // Set directly instead of through initialize, so no tool is run and the text can be
        // malformed.
        vm.virtualbox_version = c.version;
        EXPECT_EQ(c.newer, vm.is_virtualbox_version_newer(c.maj, c.min, c.rel))
            << c.version << " vs " << c.maj << "." << c.min << "." << c.rel;
    }
}

TEST_F(DiscoveryTest, SlotDirectoryIsTheWorkingDirectory) {
    std::string dir;
    EXPECT_TRUE(vm_.get_slot_directory(dir));
    char real[4096];
    // The method returns the resolved path of the working directory, so the slot's path is
    // resolved as well; a temporary directory reached through a symbolic link would otherwise
    // compare unequal.
    ASSERT_NE(nullptr, realpath(slot_.slot().c_str(), real));
    EXPECT_EQ(real, dir);
}

TEST_F(DiscoveryTest, InitializeReadsVersionAndGuestAdditions) {
    EXPECT_EQ(0, vm_.initialize());
    EXPECT_EQ(slot_.vbox_home(), vm_.virtualbox_home_directory);
    EXPECT_EQ("", vm_.virtualbox_install_directory);
    // The tool prints just the number; the text around it is added by the version query, and the
    // comparison method expects it there.
    EXPECT_EQ("VirtualBox VboxManage Interface (Version: 7.1.4r165100)", vm_.virtualbox_version);
    EXPECT_EQ(std::string(KELVANE_BUILD_DIR) + "/sim/vboxmanage/share/VBoxGuestAdditions.iso",
              vm_.virtualbox_guest_additions);
    // Compared as a whole, so an added, repeated or reordered query fails the test.
    EXPECT_EQ((Calls{{"-q", "--version"}, {"-q", "list", "systemproperties"}}), calls());
    // The trace holds the command lines as they were built, including the blank after --version,
    // which the argument lists above cannot show.
    EXPECT_EQ("VBoxManage -q --version \nVBoxManage -q list systemproperties\n",
              hvtest::read_text("vbox_replay.txt"));
}

// An installation whose start-up script warns about the missing kernel driver
// before the version still reports the version, so the fall-backs for old
// releases stay off.
TEST_F(DiscoveryTest, VersionAfterADriverWarning) {
    faults("wrapper no-device\n");
    EXPECT_EQ(0, vm_.initialize());
    EXPECT_EQ("VirtualBox VboxManage Interface (Version: 7.1.4r165100)", vm_.virtualbox_version);
    // 7 > 4 holds only if the version line was picked out; had the warning been stored as the
    // version, no three numbers would be found in the expected form and the answer would be false.
    EXPECT_TRUE(vm_.is_virtualbox_version_newer(4, 3, 0));
}

// A missing Guest Additions image is not fatal: initialize returns 0 and leaves the field empty,
// while asking for the path directly reports -161.
TEST_F(DiscoveryTest, InitializeWithoutGuestAdditionsStillSucceeds) {
    faults("guest-additions none\n");
    EXPECT_EQ(0, vm_.initialize());
    EXPECT_EQ("", vm_.virtualbox_guest_additions);
    std::string path = "kept";
    EXPECT_EQ(-161, vm_.get_guest_additions(path));
}

TEST_F(DiscoveryTest, InitializeFailsWithTheVersionQuery) {
    faults("command --version fail=0x80004005\n");
    testing::internal::CaptureStderr();
    // The tool's unsigned code comes back as a signed int: 0x80004005 is 2147500037, and less
    // 4294967296 that is -2147467259, the number expected in the log below.
    EXPECT_EQ(static_cast<int>(0x80004005u), vm_.initialize());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", vm_.virtualbox_version);
    // Six runs are the first attempt and five retries of the version query. A Guest Additions
    // query would make the count at least seven.
    EXPECT_EQ(6u, calls().size()) << "retried, and no Guest Additions query after it";
    EXPECT_NE(std::string::npos, err.find("Error in version check for VM: -2147467259"));
}

// Order of choice for the home: the sandbox, then VBOX_USER_HOME, then .VirtualBox under HOME, and
// with neither variable the sandbox location again. When the sandbox location is chosen it is also
// exported as VBOX_USER_HOME, so that the tool uses the same directory; the HOME case leaves the
// variable unset.
TEST_F(DiscoveryTest, HomeDirectoryFollowsTheEnvironmentAndTheSandbox) {
    std::string project = slot_.root() + "/projects/example";
    // The project directory has to exist, since the path through "/../" below cannot be resolved
    // without it.
    ASSERT_EQ(0, system(("mkdir -p '" + project + "'").c_str()));
    std::string user_home = slot_.root() + "/user";
    mkdir(user_home.c_str(), 0755);
    // Left unresolved on purpose of comparison: initialize is expected to return and export
    // exactly this text.
    const std::string sandbox_home = project + "/../virtualbox";

    struct Case {
        const char* name;
        bool vbox_user_home, home, sandbox;
        std::string expected, expected_env;  // expected_env "" = unset
    } cases[] = {
        {"VBOX_USER_HOME wins", true, true, false, slot_.vbox_home(), slot_.vbox_home()},
        {"HOME only", false, true, false, user_home + "/.VirtualBox", ""},
        {"sandbox replaces VBOX_USER_HOME", true, true, true, sandbox_home, sandbox_home},
        {"neither variable", false, false, false, sandbox_home, sandbox_home},
    };
    for (const Case& c : cases) {
        // Removes the directory an earlier case may have made, so that finding it later proves
        // this case's initialize created it.
        system(("rm -rf '" + slot_.root() + "/projects/virtualbox'").c_str());
        if (c.vbox_user_home)
            slot_.set_env("VBOX_USER_HOME", slot_.vbox_home());
        else
            slot_.unset_env("VBOX_USER_HOME");
        if (c.home)
            slot_.set_env("HOME", user_home);
        else
            slot_.unset_env("HOME");
        velor_aid.using_sandbox = c.sandbox;
        strlcpy(velor_aid.project_dir, project.c_str(), sizeof(velor_aid.project_dir));

        // A new object per case, so no home directory or version carries over from the previous
        // one.
        vboxmanage::VBOX_VM vm;
        EXPECT_EQ(0, vm.initialize()) << c.name;
        EXPECT_EQ(c.expected, vm.virtualbox_home_directory) << c.name;
        const char* env = getenv("VBOX_USER_HOME");
        EXPECT_EQ(c.expected_env, env ? env : "") << c.name;
        if (c.expected == sandbox_home) {
            struct stat st;
            EXPECT_TRUE(stat(sandbox_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.name;
            // The simulator, started afterwards, keeps its state there.
            EXPECT_EQ(0, access((sandbox_home + "/sim-calls.log").c_str(), F_OK)) << c.name;
        }
    }
}

TEST_F(DiscoveryTest, SystemReadiness) {
    struct Case {
        const char* rules;
        bool ready;
        const char* message;
        // Pieces of text that must appear on standard error. An empty list is stricter: nothing at
        // all may be printed.
        std::vector<const char*> log;
    } cases[] = {
        {"", true, "", {}},
        {"hostinfo vboxdrv-warning\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The vboxdrv kernel module is not loaded.\n",
          "WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
        // Ubuntu's and Debian's start-up script, before every command's output (exit 0).
        {"wrapper no-device\n",
         false,
         "Please update/recompile VirtualBox kernel drivers.",
         {"WARNING: The character device /dev/vboxdrv does not exist.\n",
          "WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
        {"hostinfo no-processor-count\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed.\n"}},
        {"command list match=hostinfo silent\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
          "WARNING: Communication with VM Hypervisor failed.\n"}},
        {"command list match=hostinfo fail=noservice\n",
         false,
         "Communication with VM Hypervisor failed.",
         {"Error in host info for VM: -2146959355", "Unable to communicate with VirtualBox."}},
    };
    for (const Case& c : cases) {
        faults(c.rules);
        std::string message;
        testing::internal::CaptureStderr();
        // Readiness is judged from the text as well as the exit status: the start-up script's
        // warning comes with exit 0 and still means not ready, and a listing without a processor
        // count counts as failed communication.
        bool ready = vm_.is_system_ready(message);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.ready, ready) << c.rules;
        EXPECT_EQ(c.message, message) << c.rules;
        for (const char* line : c.log)
            EXPECT_NE(std::string::npos, err.find(line)) << c.rules << line;
        if (c.log.empty()) {
            EXPECT_EQ("", err);
        }
    }
    // The record spans all the cases above, and only its first entry is compared, so the test does
    // not fix how often a failing query is repeated.
    Calls hostinfo = calls();
    ASSERT_FALSE(hostinfo.empty());
    EXPECT_EQ((std::vector<std::string>{"-q", "list", "hostinfo"}), hostinfo[0]);
    // Position 0 means the trace begins with this line; a missing line would give npos and fail.
    EXPECT_EQ(0u, hvtest::read_text("vbox_replay.txt").find("VBoxManage -q list hostinfo \n"));
}

TEST_F(DiscoveryTest, ExtensionPackUnderEitherName) {
    struct Case {
        const char* rules;
        bool installed;
    } cases[] = {
        {"", true},                // current name "Oracle VirtualBox Extension Pack"
        {"extpacks old\n", true},  // "Oracle VM VirtualBox Extension Pack"
        {"extpacks none\n", false},
        {"command list match=extpacks fail=0x80004005\n", false},
    };
    for (const Case& c : cases) {
        faults(c.rules);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.installed, vm_.is_extpack_installed()) << c.rules;
        EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "failure is not reported";
    }
    // Four cases and four runs, so the failing query ran once, unlike the version query with its
    // six attempts.
    EXPECT_EQ(4u, calls().size()) << "never retried";
    EXPECT_EQ(0u, hvtest::read_text("vbox_replay.txt").find("VBoxManage -q list extpacks\n"));
}

// The expected name comes from the host itself, so the test works with whatever interfaces the
// machine has, including none.
TEST_F(DiscoveryTest, BridgedInterfaceIsTheFirstListed) {
    std::vector<std::string> names;
    if (DIR* d = opendir("/sys/class/net")) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // Skips the directory's own entries and the loopback interface, which is not expected
            // in the bridged listing.
            if (n != "." && n != ".." && n != "lo") names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives no particular order, while the first listed interface is expected to be the
    // first by name.
    std::sort(names.begin(), names.end());
    std::string iface = "kept";
    int rc = vm_.get_default_network_interface(iface);
    // With nothing but loopback, or when the directory cannot be opened, the listing is expected
    // to be empty and the result is -161.
    if (names.empty()) {
        EXPECT_EQ(-161, rc);
    } else {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(names[0], iface);
    }
    EXPECT_EQ((Calls{{"-q", "list", "bridgedifs"}}), calls());
    EXPECT_EQ("VBoxManage -q list bridgedifs\n", hvtest::read_text("vbox_replay.txt"));
}

// Outputs the simulator does not print, from the scripted stand-in.
TEST(DiscoveryOutputTest, ExactOutputs) {
    hvtest::TempSlot slot;
    slot.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
    slot.set_env("HV_FAKE_DIR", slot.root());
    auto respond = [&](const std::string& r) {
        hvtest::write_text(slot.root() + "/responses", r);
        hvtest::write_text(slot.root() + "/count", "0");
    };
    vboxmanage::VBOX_VM vm;

    const struct {
        const char* output;
        const char* version;
    } versions[] = {
        {"7.1.4r165100\r\n", "7.1.4r165100"},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (6.1.0-18-amd64) or it failed to\n\n"
         "         You will not be able to start VMs until this problem is fixed.\n"
         "7.2.22_Debianr175245\n",
         "7.2.22_Debianr175245"},
        {"WARNING: linux-headers-4.2.6 are missing\r\n  4.3.0r91027 \r\n", "4.3.0r91027"},
        // No line holds a version: the whole output, as before.
        {"unknown\nbuild\n", "unknownbuild"},
    };
    for (const auto& v : versions) {
        // The output follows the header line unchanged, carriage returns included. In the third
        // entry 4.2.6 sits inside a warning and must be passed over, and "  4.3.0r91027 " must
        // lose its blanks and carriage return.
        respond(std::string("@@ exit=0\n") + v.output);
        std::string version;
        EXPECT_EQ(0, vm.get_version_information(version));
        EXPECT_EQ(std::string("VirtualBox VboxManage Interface (Version: ") + v.version + ")",
                  version);
    }

    respond(
        "@@ exit=0\nExtension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension "
        "Pack\nVersion: 4.3.0\n");
    EXPECT_FALSE(vm.is_extpack_installed()) << "named, but without the remote desktop module";

    respond(
        "@@ exit=0\nDefault machine folder:          /root/VirtualBox VMs\n"
        "Default Guest Additions ISO:     \t/usr/share/virtualbox/VBoxGuestAdditions.iso  \n"
        "Logging Level:                   all\n");
    std::string path;
    // The tab and blanks before the path and the two blanks after it are stripped, and the
    // neighbouring properties are ignored.
    EXPECT_EQ(0, vm.get_guest_additions(path));
    EXPECT_EQ("/usr/share/virtualbox/VBoxGuestAdditions.iso", path);

    // The label is there but its value is blank: this counts as not found, and the following line
    // must not be taken for the path.
    respond("@@ exit=0\nDefault Guest Additions ISO:     \nLogging Level: all\n");
    EXPECT_EQ(-161, vm.get_guest_additions(path));

    respond("@@ exit=0\nName:            eth0\nGUID: x\n\nName:            eth1\n");
    std::string iface;
    EXPECT_EQ(0, vm.get_default_network_interface(iface));
    // Two interfaces are listed, and the search stops at the first.
    EXPECT_EQ("eth0", iface);

    // What Debian's VirtualBox 7.2.22 prints through its start-up script on a host without
    // the driver's device: the listing is complete, yet no VM can start.
    respond(
        "@@ exit=0\nWARNING: The character device /dev/vboxdrv does not exist.\n"
        "\t Please install the virtualbox-dkms package and the appropriate\n"
        "\t headers, most likely linux-headers-amd64.\n\n"
        "\t You will not be able to start VMs until this problem is fixed.\n"
        "Host Information:\n\nHost time: 2027-01-02T04:39:36.563000000Z\n"
        "Processor online count: 15\nProcessor count: 15\n");
    std::string why;
    testing::internal::CaptureStderr();
    // The listing has a processor count, which would otherwise be enough for readiness, so the
    // warning has to outweigh it.
    EXPECT_FALSE(vm.is_system_ready(why));
    std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Please update/recompile VirtualBox kernel drivers.", why);
    EXPECT_NE(std::string::npos,
              warned.find("WARNING: The character device /dev/vboxdrv does not exist.\n"));

    // A listing that still carries an error code: not ready, message untouched.
    respond("@@ exit=1\nHost Information:\nProcessor count: 4\nVBoxManage: error: (0x80bb0001)\n");
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    // Ends the capture begun above; the text itself is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("", message);
}

}  // namespace
