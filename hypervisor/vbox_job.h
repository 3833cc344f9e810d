// The job description record read from vbox_job.xml: every job option of a
// VM job, with its defaults, and the two sub-records it holds in lists.
#ifndef KELVANE_HYPERVISOR_VBOX_JOB_H
#define KELVANE_HYPERVISOR_VBOX_JOB_H

#include <string>
#include <vector>

struct XML_PARSER;

// Bounds that make a broken job file end at once instead of running for hours:
// the file's size, how deep its elements nest, and the port rules (one
// VBoxManage command each).
constexpr long JOB_FILE_MAX_BYTES = 1024 * 1024;
constexpr int JOB_FILE_MAX_DEPTH = 64;
constexpr int JOB_MAX_PORT_RULES = 256;

// One thing parse could not use as written; collected for the job-file check
// instead of being logged. offset is the byte offset in the file just after the
// item's start tag (-1 when the stream cannot tell).
struct JOB_FILE_NOTE {
    enum Kind {
        UNKNOWN_ELEMENT,  // element: its name; detail: the nearest known name, or empty
        BAD_VALUE,        // element: a known name whose value did not convert
        STRAY_TEXT,       // element: the text
        REFUSED_NAME,     // element: the element; detail: the file name refused
        PORT_RULE,        // detail: what is wrong with the rule
        LIMIT             // detail: the bound that stopped the parse
    };
    Kind kind;
    long offset;
    std::string element;
    std::string detail;
};

// How an element's value is read.
enum JOB_VALUE_FORM { JOB_FORM_TEXT, JOB_FORM_NUMBER, JOB_FORM_INT, JOB_FORM_FLAG,
                      JOB_FORM_FILE_NAME, JOB_FORM_RULE };

struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE_FORM form;
};

// The elements of vbox_job and of port_forward, null-terminated.
extern const JOB_ELEMENT job_elements[];
extern const JOB_ELEMENT port_forward_elements[];

// True when name, taken relative to "shared/" (or to the slot for copy_to_shared),
// stays inside it: not absolute, no ".." component, and naming a file, not the
// directory itself.
bool is_guest_file_name(const std::string& name);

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
    // after its start tag. 0, or -112 on end of input, a missing port or a
    // nesting deeper than JOB_FILE_MAX_DEPTH.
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
    // the root is not "vbox_job", the input ends before "/vbox_job", or a bound
    // above is passed. Guest file names that leave "shared" are refused (logged,
    // and the job goes on without that file).
    int parse();
    // The same on a parser already attached to the input (root tag not yet read).
    // With notes, what parse could not use is collected there instead of logged.
    int parse(XML_PARSER& xp, std::vector<JOB_FILE_NOTE>* notes = nullptr);
};

#endif
