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
enum JOB_VALUE_FORM {
    JOB_FORM_TEXT,
    JOB_FORM_NUMBER,
    JOB_FORM_INT,
    JOB_FORM_FLAG,
    JOB_FORM_FILE_NAME,
    JOB_FORM_RULE
};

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
    // after its start tag. 0, or ERR_XML_PARSE on end of input, a missing port or a
    // nesting deeper than JOB_FILE_MAX_DEPTH.
    int parse(XML_PARSER& xp);
};

// The job options: one member per element of vbox_job.xml, named after it unless said.
// Set by parse during start-up and read-only afterwards, except where a line says who
// rewrites it. Defaults are set by clear.
struct VBOX_JOB {
    // Guest operating-system type given to VirtualBox at creation. Default empty.
    std::string os_name;
    // Bus and model of the hard-disk controller; create_vm rewrites "PIIX4" to SATA when an
    // ISO image is attached too. Defaults "ide" and "PIIX4".
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    // Memory of the VM in MB, truncated at creation; "--memory_size_mb" may replace it.
    // Default 0.
    double memory_size_mb;
    // Elapsed seconds after which the job is done, and the base of the fraction done; 0 means
    // no fixed duration. Default 0.
    double job_duration;
    // Least elapsed seconds between two snapshots. Default 600.
    double minimum_checkpoint_interval;
    // File in "shared" the progress is read from when job_duration is 0. Default empty.
    std::string fraction_done_filename;
    // Flags, all false by default.
    // Floppy content as name=value lines instead of init_data.xml, and the "output" file
    // written when job_duration is reached.
    bool enable_murv_dataformat;
    // Network access for the VM; needed by port forwarding, network suspension and counters.
    bool enable_network;
    // Bridged networking instead of NAT.
    bool network_bridged_mode;
    // Create "shared" and attach it to the VM.
    bool enable_shared_directory;
    // Attach a floppy image and pass the init data through it.
    bool enable_floppyio;
    // Attach the second disk "vm_cache.vdi".
    bool enable_cache_disk;
    // Attach the ISO 9660 image "vm_isocontext.iso".
    bool enable_isocontextualization;
    // VirtualBox's remote desktop server (bound to the loopback address).
    bool enable_remotedesktop;
    // Read and kept; nothing depends on it.
    bool enable_zemo;
    // Write the graphics status file on every loop pass.
    bool enable_graphics_support;
    // Guest port of the web application; not 0 (with the network on) gives it a forwarding
    // rule. Default 0.
    int pf_guest_port;
    // Host port of that rule; 0 lets create_vm pick a free one and store it here. The driver
    // replaces the file's value with the checkpoint's port at start-up. Default 0.
    int pf_host_port;
    // Lists, empty by default; file names are taken relative to "shared" (copy_to_shared:
    // to the slot) and refused when they leave it.
    // Files copied into "shared" at start-up; element copy_to_shared, repeatable.
    std::vector<std::string> copy_to_shared;
    // Names whose appearance in "shared" sends a trickle-up; element trickle_trigger_file.
    std::vector<std::string> trickle_trigger_files;
    // Name whose appearance in "shared" ends the job; the last element given wins.
    std::string completion_trigger_file;
    // Name whose appearance in "shared" makes the job exit temporarily; the last one wins.
    std::string temporary_exit_trigger_file;
    // Files in "shared" uploaded while the job runs; element intermediate_upload_file. The
    // guest relays advance their two flags.
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    // Forwarding rules; element port_forward. create_vm may append the web application's.
    // Every stored rule has nports 0 (elements with nports are stored expanded).
    std::vector<VBOX_PORT_FORWARD> port_forwards;

    VBOX_JOB();
    // Sets every option to its default: controller "ide" / "PIIX4", 600 s
    // minimum checkpoint interval, everything else empty, 0 or false.
    void clear();
    // Reads vbox_job.xml (resolved through the client's file names) into the
    // record without clearing it. 0, ERR_FOPEN when it cannot be opened, ERR_XML_PARSE when
    // the root is not "vbox_job", the input ends before "/vbox_job", or a bound
    // above is passed. Guest file names that leave "shared" are refused (logged,
    // and the job goes on without that file).
    int parse();
    // The same on a parser already attached to the input (root tag not yet read).
    // With notes, what parse could not use is collected there instead of logged.
    int parse(XML_PARSER& xp, std::vector<JOB_FILE_NOTE>* notes = nullptr);
};

#endif
