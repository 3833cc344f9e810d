// The client's view of the job (account, host, credit) handed to the guest on
// the floppy image once the VM is online.
#ifndef KELVANE_DRIVER_INIT_DATA_HANDOFF_H
#define KELVANE_DRIVER_INIT_DATA_HANDOFF_H

#include <string>

#include "hypervisor/vbox_base.h"
#include "runtime/app_init_data.h"

// The six name=value lines of the line form.
std::string init_data_lines(const APP_INIT_DATA& aid);

// With enable_floppyio: writes init_data.xml, or the six lines when
// enable_murv_dataformat is set, to the VM's floppy.
void pass_init_data_to_guest(const APP_INIT_DATA& aid, VBOX_BASE& vm);

#endif
