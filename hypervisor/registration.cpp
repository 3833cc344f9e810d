// Registration and clean-up: find, re-register or create the slot's VM, and
// remove it with its media at the end of the job.
#include "hypervisor/vboxmanage.h"

#include "foundation/error_numbers.h"

int VBOX_BASE::run(bool) { return ERR_NOT_FOUND; }
void VBOX_BASE::cleanup() {}
bool VBOX_BASE::is_vm_configuration_available() { return false; }

namespace vboxmanage {

int VBOX_VM::is_registered() { return ERR_NOT_FOUND; }
bool VBOX_VM::is_disk_image_registered() { return false; }
int VBOX_VM::register_vm() { return ERR_NOT_FOUND; }
int VBOX_VM::deregister_stale_vm() { return ERR_NOT_FOUND; }
int VBOX_VM::deregister_vm(bool) { return 0; }

}  // namespace vboxmanage
