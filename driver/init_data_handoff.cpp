#include "driver/init_data_handoff.h"

#include <cstdio>
#include <string>

#include "foundation/util.h"
#include "hypervisor/log_msg.h"

std::string init_data_lines(const APP_INIT_DATA& aid) {
    // Values go in as stored: guests parse these exact lines.
    char buf[512];
    std::string text;
    snprintf(buf, sizeof(buf), "VELOR_USERNAME=%s\n", aid.user_name);
    text += buf;
    snprintf(buf, sizeof(buf), "VELOR_AUTHENTICATOR=%s\n", aid.authenticator);
    text += buf;
    snprintf(buf, sizeof(buf), "VELOR_USERID=%d\n", aid.userid);
    text += buf;
    snprintf(buf, sizeof(buf), "VELOR_HOSTID=%d\n", aid.hostid);
    text += buf;
    snprintf(buf, sizeof(buf), "VELOR_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += buf;
    snprintf(buf, sizeof(buf), "VELOR_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += buf;
    return text;
}

void pass_init_data_to_guest(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_murv_dataformat) {
        text = init_data_lines(aid);
    } else if (read_file_string("init_data.xml", text) != 0) {
        text.clear();
        log_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
    vm.write_floppy(text);
}
