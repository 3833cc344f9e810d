/*
 * Ties both the VM object and the wait hook to the vboxmanage backend.
 */
#include "hypervisor/vm_factory.h"

#include "hypervisor/vboxmanage.h"

std::unique_ptr<VBOX_BASE> make_vm() {
    return std::make_unique<vboxmanage::VBOX_VM>();
}

void set_vm_wait_hook(VM_WAIT_HOOK hook) {
    vboxmanage::set_tool_wait_hook(hook);
}
