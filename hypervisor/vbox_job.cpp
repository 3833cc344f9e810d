#include "hypervisor/vbox_job.h"

#include <cstdio>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/log_msg.h"
#include "runtime/app_init_data.h"

VBOX_INTERMEDIATE_UPLOAD::VBOX_INTERMEDIATE_UPLOAD() { clear(); }

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file_name.clear();
    requested = false;
    done = false;
}

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() { clear(); }

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0.0;
    job_duration = 0.0;
    minimum_checkpoint_interval = 600.0;
    fraction_done_filename.clear();
    enable_murv_dataformat = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_cache_disk = false;
    enable_isocontextualization = false;
    enable_remotedesktop = false;
    enable_zemo = false;
    enable_graphics_support = false;
    pf_guest_port = 0;
    pf_host_port = 0;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
    intermediate_upload_files.clear();
    port_forwards.clear();
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.match_tag("/port_forward")) {
            if (!host_port) {
                log_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                log_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", is_remote)) continue;
        if (xp.parse_int("host_port", host_port)) continue;
        if (xp.parse_int("guest_port", guest_port)) continue;
        if (xp.parse_int("nports", nports)) continue;
        log_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

namespace {

// Stores a rule, expanding one that stands for nports consecutive ports.
void add_port_forward(std::vector<VBOX_PORT_FORWARD>& rules, const VBOX_PORT_FORWARD& pf) {
    if (!pf.nports) {
        rules.push_back(pf);
        return;
    }
    for (int i = 0; i < pf.nports; i++) {
        // Past the last TCP port the rules mean nothing, and a huge count would
        // exhaust memory (also from a negative start, hence the cap on i).
        if (static_cast<long long>(pf.host_port) + i > 65535 ||
            static_cast<long long>(pf.guest_port) + i > 65535 || i > 65535) {
            log_msg("VBOX_JOB::parse(): port_forward range cut at port 65535");
            break;
        }
        VBOX_PORT_FORWARD r;
        r.host_port = pf.host_port + i;
        r.guest_port = pf.guest_port + i;
        r.is_remote = pf.is_remote;
        r.nports = 0;
        rules.push_back(r);
    }
}

}  // namespace

int VBOX_JOB::parse(XML_PARSER& xp) {
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;

    std::string str;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            log_msg("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;

        if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", os_name)) continue;
        if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.parse_double("job_duration", job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_bool("enable_murv_dataformat", enable_murv_dataformat)) continue;
        if (xp.parse_bool("enable_network", enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.parse_bool("enable_zemo", enable_zemo)) continue;
        if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", pf_host_port)) continue;
        if (xp.parse_string("copy_to_shared", str)) {
            copy_to_shared.push_back(str);
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", str)) {
            trickle_trigger_files.push_back(str);
            continue;
        }
        if (xp.parse_string("completion_trigger_file", completion_trigger_file)) continue;
        if (xp.parse_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) continue;
        if (xp.parse_string("intermediate_upload_file", str)) {
            VBOX_INTERMEDIATE_UPLOAD iu;
            iu.file_name = str;
            intermediate_upload_files.push_back(iu);
            continue;
        }
        if (xp.match_tag("port_forward")) {
            VBOX_PORT_FORWARD pf;
            pf.clear();
            // An incomplete rule has been logged and is still stored.
            pf.parse(xp);
            add_port_forward(port_forwards, pf);
            continue;
        }
        log_msg("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

int VBOX_JOB::parse() {
    char path[1024];
    velor_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = fopen_retry(path, "r");
    if (!f) {
        log_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    int retval = parse(xp);
    fclose(f);
    return retval;
}
