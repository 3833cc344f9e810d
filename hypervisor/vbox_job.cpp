#include "hypervisor/vbox_job.h"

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

// The parse operations follow once the XML reader is in place.
int VBOX_PORT_FORWARD::parse(XML_PARSER&) { return -112; }
int VBOX_JOB::parse(XML_PARSER&) { return -112; }
int VBOX_JOB::parse() { return -108; }
