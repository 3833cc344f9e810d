// What a failed VBoxManage command leaves for the end of a failed start: its first
// error line and its name, from outputs real VirtualBox installations print.
#include <gtest/gtest.h>

#include <string>

#include "hypervisor/vboxmanage.h"

namespace {

TEST(FirstErrorLine, FromRealOutputs) {
    struct Case {
        const char* output;
        const char* line;
    } cases[] = {
        {"VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)\n"
         "VBoxManage: error: Details: code NS_ERROR_INVALID_ARG (0x80070057), component "
         "SessionMachine, interface IMachine, callee nsISupports\n"
         "VBoxManage: error: Context: \"COMSETTER(MemorySize)(ValueUnion.u32)\" at line 988 of "
         "file VBoxManageModifyVM.cpp\n",
         "Invalid RAM size: 0 MB (must be in range [4, 2097152] MB)"},
        {"VBoxManage: error: Could not find file for the medium '/slot/vm_image.vdi' "
         "(VERR_FILE_NOT_FOUND)\n"
         "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), component MediumWrap, "
         "interface IMedium, callee nsISupports\n",
         "Could not find file for the medium '/slot/vm_image.vdi' (VERR_FILE_NOT_FOUND)"},
        {"VBoxManage: error: Unknown or invalid guest OS type given.\n",
         "Unknown or invalid guest OS type given."},
        // A syntax error: the logo comes first.
        {"Oracle VirtualBox Command Line Management Interface Version 7.2.22_Debian\n"
         "Copyright (C) 2005-2026 Oracle and/or its affiliates\n\n"
         "VBoxManage: error: Invalid NAT port-forwarding rule ',tcp,,x,,80'\n\nUsage - ...\n",
         "Invalid NAT port-forwarding rule ',tcp,,x,,80'"},
        // A start-up script's warning before the tool's own lines, on a Windows host with CR LF.
        {"WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n\n"
         "Waiting for VM \"velor_x\" to power on...\r\n"
         "VBoxManage.exe: error: The virtual machine 'velor_x' has terminated unexpectedly "
         "during startup with exit code 1 (0x1)\r\n",
         "The virtual machine 'velor_x' has terminated unexpectedly during startup with exit "
         "code 1 (0x1)"},
        // No error line: the first that says something (the runner's own notes, here).
        {"0%...10%...\nThe command did not finish within 180 seconds and was killed.\n",
         "The command did not finish within 180 seconds and was killed."},
        {"VBoxManage: not found\n", "VBoxManage: not found"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(first_error_line(c.output), c.line) << c.output;

    std::string long_line = "VBoxManage: error: " + std::string(2000, 'x') + "\n";
    EXPECT_EQ(first_error_line(long_line), std::string(512, 'x'));
}

TEST(FailedCommandSummary, NamesTheCommandOnlyForTheResultItFailedWith) {
    vboxmanage::VBOX_VM vm;
    EXPECT_EQ(vm.failed_command_summary(-1001), "") << "nothing failed yet";

    const int invalid_arg = static_cast<int>(0x80070057u);
    vm.note_failed_command(invalid_arg, "modifymem",
                           "VBoxManage -q modifyvm \"velor_x\" --memory 0 ",
                           "VBoxManage: error: Invalid RAM size: 0 MB (must be in range [4, "
                           "2097152] MB)\nVBoxManage: error: Details: code NS_ERROR_INVALID_ARG "
                           "(0x80070057), component SessionMachine\n");
    EXPECT_EQ(vm.failed_command_summary(invalid_arg),
              "modifymem (VBoxManage modifyvm): Invalid RAM size: 0 MB (must be in range [4, "
              "2097152] MB)");
    // Another result came from somewhere else: the line would name the wrong failure.
    EXPECT_EQ(vm.failed_command_summary(-1001), "");
    EXPECT_EQ(vm.failed_command_summary(0), "");

    vm.note_failed_command(-1001, "create", "VBoxManage -q createvm --name \"velor_x\" ", "");
    EXPECT_EQ(vm.failed_command_summary(-1001), "create (VBoxManage createvm): failed with -1001");
}

}  // namespace
