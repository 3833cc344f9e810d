#include "hypervisor/vm_factory.h"

#include "hypervisor/vboxmanage.h"

std::unique_ptr<VBOX_BASE> make_vm() {
    return std::make_unique<vboxmanage::VBOX_VM>();
}
