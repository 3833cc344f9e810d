// Snapshots: checkpoints taken, pruned and restored through VBoxManage.
#include "hypervisor/vboxmanage.h"

#include "foundation/error_numbers.h"

namespace vboxmanage {

int VBOX_VM::create_snapshot(double) { return ERR_NOT_FOUND; }
int VBOX_VM::cleanup_snapshots(bool) { return ERR_NOT_FOUND; }
int VBOX_VM::restore_snapshot() { return ERR_NOT_FOUND; }

}  // namespace vboxmanage
