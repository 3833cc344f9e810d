// Runtime control: state polling, start, stop, pause, resume, the VM process.
#include "hypervisor/vboxmanage.h"

#include "foundation/error_numbers.h"

int VBOX_BASE::launch_vm_service() { return ERR_EXEC; }
int VBOX_BASE::launch_vm_process() { return ERR_FORK; }

namespace vboxmanage {

void VBOX_VM::poll(bool) {}
int VBOX_VM::start() { return ERR_NOT_FOUND; }
int VBOX_VM::stop() { return ERR_NOT_FOUND; }
int VBOX_VM::poweroff() { return ERR_NOT_FOUND; }
int VBOX_VM::pause() { return ERR_NOT_FOUND; }
int VBOX_VM::resume() { return ERR_NOT_FOUND; }
void VBOX_VM::report_hypervisor_status() {}
int VBOX_VM::get_vm_process_id() { return ERR_NOT_FOUND; }
int VBOX_VM::get_vm_exit_code(int32_t& exit_code) {
    exit_code = 0;
    return 0;
}
double VBOX_VM::get_vm_cpu_time() { return current_cpu_time; }
void VBOX_VM::lower_vm_process_priority() {}
void VBOX_VM::reset_vm_process_priority() {}

}  // namespace vboxmanage
