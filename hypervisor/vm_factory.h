// Makes the job's VM object. The driver knows the VM only through VBOX_BASE; this is the
// one place that chooses which hypervisor drives it, where a second backend would go.
#ifndef KELVANE_HYPERVISOR_VM_FACTORY_H
#define KELVANE_HYPERVISOR_VM_FACTORY_H

#include <memory>

#include "hypervisor/vbox_base.h"

// A fresh VM object; making it runs nothing.
std::unique_ptr<VBOX_BASE> make_vm();

// Called about once a job second while one of the VM object's operations waits a few seconds
// on the hypervisor (a long tool run, or the pause before its retry), on the thread that waits:
// the driver sends its status report there, as its loop does each second. nullptr (the
// default) calls nothing.
using VM_WAIT_HOOK = void (*)();
void set_vm_wait_hook(VM_WAIT_HOOK hook);

#endif
