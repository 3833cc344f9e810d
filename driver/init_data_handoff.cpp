/*
 * Builds one text describing the job, either formatted from the struct in memory or read whole
 * from init_data.xml, and gives it to the VM's floppy in a single write.
 */
#include "driver/init_data_handoff.h"

#include <cstdio>
#include <string>

#include "foundation/read_file.h"
#include "hypervisor/log_msg.h"

namespace {

// Up to 17 significant digits, trailing zeros dropped.
std::string credit_text(double credit) {
    char buf[64];
    // 17 significant digits let a double be read back exactly, so 0.1 prints as
    // 0.10000000000000001 and 250 as 250.
    snprintf(buf, sizeof(buf), "%.17g", credit);
    return buf;
}

}  // namespace

std::string init_data_lines(const APP_INIT_DATA& aid) {
    // Values go in as stored: guests parse these exact lines.
    return std::string("VELOR_USERNAME=") + aid.user_name + "\n" +
           "VELOR_AUTHENTICATOR=" + aid.authenticator + "\n" +
           "VELOR_USERID=" + std::to_string(aid.userid) + "\n" +
           "VELOR_HOSTID=" + std::to_string(aid.hostid) + "\n" +
           "VELOR_USER_TOTAL_CREDIT=" + credit_text(aid.user_total_credit) + "\n" +
           "VELOR_HOST_TOTAL_CREDIT=" + credit_text(aid.host_total_credit) + "\n";
}

void pass_init_data_to_guest(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_murv_dataformat) {
        text = init_data_lines(aid);
    } else if (read_file_string("init_data.xml", text) != 0) {
        // Drops anything a failed read left behind; the write below still happens, with empty
        // text.
        text.clear();
        log_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    vm.write_floppy(text);
}
