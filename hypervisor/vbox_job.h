// The job description record read from vbox_job.xml: every job option of a
// VM job, with its defaults, and the two sub-records it holds in lists.
#ifndef KELVANE_HYPERVISOR_VBOX_JOB_H
#define KELVANE_HYPERVISOR_VBOX_JOB_H

#include <string>
#include <vector>

struct XML_PARSER;

// A file in the shared directory that the guest wants uploaded while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file_name;
    bool requested;  // the upload has been requested from the client
    bool done;       // nothing more is to be done for this file

    VBOX_INTERMEDIATE_UPLOAD();
    // Empty name, both flags false.
    void clear();
};

// One forwarding rule from a host port to a guest port.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // accept on every host interface, not only loopback
    int nports;      // not 0: the element stands for this many consecutive rules

    VBOX_PORT_FORWARD();
    // All four members 0 / false.
    void clear();
    // Reads the children of one "port_forward" element; the parser is positioned
    // after its start tag. 0, or -112 on end of input or a missing port.
    int parse(XML_PARSER& xp);
};

struct VBOX_JOB {
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    double job_duration;
    double minimum_checkpoint_interval;
    std::string fraction_done_filename;
    bool enable_murv_dataformat;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_cache_disk;
    bool enable_isocontextualization;
    bool enable_remotedesktop;
    bool enable_zemo;
    bool enable_graphics_support;
    int pf_guest_port;
    int pf_host_port;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    // Every stored rule has nports 0 (elements with nports are stored expanded).
    std::vector<VBOX_PORT_FORWARD> port_forwards;

    VBOX_JOB();
    // Sets every option to its default: controller "ide" / "PIIX4", 600 s
    // minimum checkpoint interval, everything else empty, 0 or false.
    void clear();
    // Reads vbox_job.xml (resolved through the client's file names) into the
    // record without clearing it. 0, -108 when it cannot be opened, -112 when
    // the root is not "vbox_job" or the input ends before "/vbox_job".
    int parse();
    // The same on a parser already attached to the input (root tag not yet read).
    int parse(XML_PARSER& xp);
};

#endif
