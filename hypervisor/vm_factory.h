// Makes the job's VM object. The driver knows the VM only through VBOX_BASE; this is the
// one place that chooses which hypervisor drives it, where a second backend would go.
#ifndef KELVANE_HYPERVISOR_VM_FACTORY_H
#define KELVANE_HYPERVISOR_VM_FACTORY_H

#include <memory>

#include "hypervisor/vbox_base.h"

// A fresh VM object; making it runs nothing.
std::unique_ptr<VBOX_BASE> make_vm();

#endif
