// VM creation: turns the job options into a registered, configured VM.
#include "hypervisor/vboxmanage.h"

#include "foundation/error_numbers.h"

namespace vboxmanage {

int VBOX_VM::create_vm() { return ERR_NOT_FOUND; }

}  // namespace vboxmanage
