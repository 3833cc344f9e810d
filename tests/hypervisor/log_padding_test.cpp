// A VM log that a crash left with a block of zero bytes before its last lines
// (the file grew before the data reached the disk): the failure texts after
// the padding are still found in the tail poll reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

TEST(VmLogPadding, SignaturesAfterZeroBytesAreFound) {
    hvtest::TempSlot slot;
    vboxmanage::VBOX_VM vm;
    vm.vm_master_name = "velor_test";
    vm.vm_name = "velor_test";
    vm.virtualbox_home_directory = slot.vbox_home();
    mkdir("velor_test", 0755);
    mkdir("velor_test/Logs", 0755);
    const struct {
        const char* text;
        bool (vboxmanage::VBOX_VM::*check)();
    } cases[] = {
        {"00:00:09.000000 VERR_NO_MEMORY\n", &vboxmanage::VBOX_VM::log_shows_host_out_of_memory},
        {"00:00:09.000000 Guest Log: EXIT_OUT_OF_MEMORY\n",
         &vboxmanage::VBOX_VM::log_shows_guest_out_of_memory},
        {"00:00:09.000000 VERR_VMX_NO_VMX\n",
         &vboxmanage::VBOX_VM::log_shows_vm_extensions_unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string log = "00:00:00.000100 Process ID: 4242\n" + std::string(3000, '\0') + c.text;
        hvtest::write_text("velor_test/Logs/VBox.log", log);
        vm.vm_log.clear();
        EXPECT_EQ(0, vm.get_vm_log(vm.vm_log, true, 8192));
        EXPECT_EQ(vm.vm_log, log);
        EXPECT_TRUE((vm.*c.check)());
    }
}

}  // namespace
