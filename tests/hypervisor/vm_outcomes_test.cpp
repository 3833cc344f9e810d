// What the driver gets from the VM object in its own terms: the object the factory makes, the
// kinds of failure VirtualBox's result codes are sorted into, and the guest types it lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error_numbers.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"
#include "hypervisor/vm_factory.h"

namespace {

// Checks the VM object from the driver's side: the factory's product, the sorting of result codes
// into VM_FAILURE kinds, and the listing of guest types. Sorting depends on the code and, for a
// failed tool, also on the command last noted with note_failed_command. The listing tests put a
// scripted fake, an empty search path or the simulator in the tool's place, so both the parsing
// and the returned code can be set case by case.
TEST(VmFactoryTest, MakesAFreshVirtualBoxObjectAndRunsNothing) {
    hvtest::TempSlot slot;
    // Stands in for the tool with a program that does nothing but fail; the trace and replay files
    // looked for at the end would be signs of a command having been run.
    slot.use_tool("/bin/false");
    {
        std::unique_ptr<VBOX_BASE> vm = make_vm();
        ASSERT_NE(nullptr, vm);
        EXPECT_NE(nullptr, dynamic_cast<vboxmanage::VBOX_VM*>(vm.get()));
        EXPECT_FALSE(vm->online);
        EXPECT_EQ(0, vm->vm_pid);
        std::unique_ptr<VBOX_BASE> other = make_vm();
        EXPECT_NE(vm.get(), other.get()) << "each call makes its own object";
    }
    EXPECT_NE(0, access("vbox_trace.txt", F_OK));
    EXPECT_NE(0, access("vbox_replay.txt", F_OK));
}

// Pins the whole mapping, including codes that fall through to OTHER, such as ERR_FOPEN or a plain
// 1. No failed command is on record in this object, so a failed tool stays TOOL_FAILED here.
TEST(VmFailureKindTest, VirtualBoxCodesMeanWhatTheDriverActsOn) {
    struct Case {
        const char* name;
        int code;
        VM_FAILURE kind;
    } cases[] = {
        {"success", 0, VM_FAILURE::NONE},
        {"session locked", vboxmanage::VBOX_CODE_SESSION_LOCKED, VM_FAILURE::SESSION_LOCKED},
        {"RPC server unavailable", vboxmanage::VBOX_CODE_RPC_SERVER_UNAVAILABLE,
         VM_FAILURE::SERVICE_CRASHED},
        {"service could not be started", vboxmanage::VBOX_CODE_SERVER_EXEC_FAILURE,
         VM_FAILURE::SERVICE_UNREACHABLE},
        {"call failed", vboxmanage::VBOX_CODE_CALL_FAILED, VM_FAILURE::SERVICE_UNREACHABLE},
        {"aborted", vboxmanage::VBOX_CODE_ABORTED, VM_FAILURE::SERVICE_UNREACHABLE},
        {"tool timed out", vboxmanage::VBOX_CODE_TOOL_TIMED_OUT, VM_FAILURE::TOOL_TIMED_OUT},
        {"tool failed", vboxmanage::VBOX_CODE_TOOL_FAILED, VM_FAILURE::TOOL_FAILED},
        {"setting rejected", vboxmanage::VBOX_CODE_INVALID_ARG, VM_FAILURE::JOB_REFUSED},
        {"medium file missing", vboxmanage::VBOX_CODE_FILE_ERROR, VM_FAILURE::JOB_REFUSED},
        {"object not found", vboxmanage::VBOX_CODE_OBJECT_NOT_FOUND, VM_FAILURE::OTHER},
        {"another VirtualBox code", static_cast<int>(0x80004005u), VM_FAILURE::OTHER},
        {"tool cannot start", ERR_FOPEN, VM_FAILURE::OTHER},
        {"stopped before start", VM_STOPPED_BEFORE_START, VM_FAILURE::OTHER},
        {"VM would not power off", ERR_NOT_EXITED, VM_FAILURE::OTHER},
        {"positive result", 1, VM_FAILURE::OTHER},
    };
    vboxmanage::VBOX_VM vm;
    // Called through the base class, as by a driver that knows only VBOX_BASE.
    const VBOX_BASE& base = vm;
    for (const Case& c : cases) {
        // The kinds are compared as integers so that a mismatch prints readable numbers.
        EXPECT_EQ(static_cast<int>(c.kind), static_cast<int>(base.failure_kind(c.code))) << c.name;
    }
}

// A refused guest type and a killed tool both come back as a failed tool; the error line of the
// failed command tells them apart.
TEST(VmFailureKindTest, RefusedGuestTypeIsTheJobsNotTheTools) {
    struct Case {
        const char* name;
        int noted_code;      // the code of the failed command on record
        const char* output;  // what it printed
        VM_FAILURE kind;
    } cases[] = {
        {"guest type refused", vboxmanage::VBOX_CODE_TOOL_FAILED,
         "VBoxManage: error: Unknown or invalid guest OS type given.\n", VM_FAILURE::JOB_REFUSED},
        {"killed without a word", vboxmanage::VBOX_CODE_TOOL_FAILED, "", VM_FAILURE::TOOL_FAILED},
        {"another refusal", vboxmanage::VBOX_CODE_TOOL_FAILED,
         "VBoxManage: error: Machine settings file exists\n", VM_FAILURE::TOOL_FAILED},
        {"the refusal is an older failure's", vboxmanage::VBOX_CODE_TOOL_TIMED_OUT,
         "VBoxManage: error: Unknown or invalid guest OS type given.\n", VM_FAILURE::TOOL_FAILED},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that no record of a failed command carries over to the
        // next.
        vboxmanage::VBOX_VM vm;
        vm.note_failed_command(c.noted_code, "create", "VBoxManage -q createvm --name \"x\"",
                               c.output);
        EXPECT_EQ(static_cast<int>(c.kind),
                  static_cast<int>(vm.failure_kind(vboxmanage::VBOX_CODE_TOOL_FAILED)))
            << c.name;
    }
}

class GuestTypesTest : public ::testing::Test {
  protected:
    // The fake tool finds its answers through HV_FAKE_DIR, so this must name the directory that
    // script() writes to.
    void SetUp() override {
        slot_.use_tool(hvtest::test_program("hv_fake_vboxmanage"));
        slot_.set_env("HV_FAKE_DIR", slot_.root());
    }
    // Replaces the fake's answers as a whole. The "@@" line opens a response and sets its exit
    // status, and the lines after it are what the tool prints.
    void script(const std::string& responses) {
        hvtest::write_text(slot_.root() + "/responses", responses);
    }

    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

// An id is taken from a line that begins with "ID", up to the " -- " in the one-line layout and to
// the line's end in the other. "Family ID:" must not count, or "Linux" would be listed as a type,
// and blanks and a CR around the id are trimmed.
TEST_F(GuestTypesTest, BothListingLayoutsGiveTheIdsAsSpelt) {
    struct Case {
        const char* name;
        const char* response;
        int rc;
        std::vector<std::string> ids;
    } cases[] = {
        {"one line per type",
         "@@ exit=0\nSupported guest OS types:\n\nID / Description: Other -- Other/Unknown\n\n"
         "ID / Description: Ubuntu_64 -- Ubuntu (64-bit)\n",
         0,
         {"Other", "Ubuntu_64"}},
        {"id and description on lines of their own",
         "@@ exit=0\nID:          Linux26_64\r\nDescription: Linux 2.6 (64-bit)\nFamily ID:   "
         "Linux\n\nID:  Debian \nDescription: Debian\n",
         0,
         {"Linux26_64", "Debian"}},
        {"no closing newline",
         "@@ exit=0 nonl\nID / Description: Windows10_64 -- Windows 10",
         0,
         {"Windows10_64"}},
        {"empty ids skipped",
         "@@ exit=0\nID:   \nID / Description:  -- none\nID: Other\n",
         0,
         {"Other"}},
        {"no types listed", "@@ exit=0\nSupported guest OS types:\n\n", 0, {}},
        {"failed listing keeps what it read",
         "@@ exit=1\nID: Other\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n",
         static_cast<int>(0x80004005u),
         {"Other"}},
    };
    for (const Case& c : cases) {
        script(c.response);
        // The old entry must vanish in every case, even when no types are listed, so the list is
        // emptied before it is filled.
        std::vector<std::string> ids = {"stale"};
        // For the failed listing the result is the code found in the error text, 0x80004005 as a
        // negative int, and not the tool's exit status of 1. The id printed before the error is
        // still kept.
        EXPECT_EQ(c.rc, vm_.list_guest_types(ids)) << c.name;
        EXPECT_EQ(c.ids, ids) << c.name;
    }
}

TEST_F(GuestTypesTest, NoToolIsTheToolThatCannotStartAndLeavesNoTrace) {
    // The search path names a directory that was never made, so no tool can be found and the start
    // itself fails.
    slot_.set_env("PATH", slot_.root() + "/nothing-here");
    std::vector<std::string> ids = {"stale"};
    EXPECT_EQ(ERR_FOPEN, vm_.list_guest_types(ids));
    // The list is emptied even though nothing ran, so a caller can't mistake old ids for an
    // answer.
    EXPECT_TRUE(ids.empty());
    EXPECT_NE(0, access("vbox_trace.txt", F_OK));
}

// Looks for two ids only and leaves the rest of the simulator's list free to change.
TEST(GuestTypesSimulatorTest, TheSimulatorsTypesIncludeTheCommonOnes) {
    hvtest::TempSlot slot;
    slot.use_simulator();
    vboxmanage::VBOX_VM vm;
    std::vector<std::string> ids;
    ASSERT_EQ(0, vm.list_guest_types(ids));
    for (const char* id : {"Other", "Ubuntu_64"}) {
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), std::string(id))) << id;
    }
}

}  // namespace
