/*
 * Gives a new VM object its starting state, with the state flags off, vm_pid 0 and headless set,
 * and frees the owned floppy channel on destruction.
 */
#include "hypervisor/vbox_base.h"

#include "foundation/floppy_io.h"

VBOX_BASE::VBOX_BASE()
    : floppy(nullptr),
      vm_log_timestamp{0, 0, 0, 0},
      current_cpu_time(0.0),
      suspended(false),
      network_suspended(false),
      online(false),
      saving(false),
      restoring(false),
      crashed(false),
      saved(false),
      register_only(false),
      rd_host_port(0),
      headless(true),
      vm_pid(0) {}

VBOX_BASE::~VBOX_BASE() {
    delete floppy;
    floppy = nullptr;
}

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {}
