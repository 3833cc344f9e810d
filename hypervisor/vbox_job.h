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
// The longest state_query_interval: a change of the VM's state that no sign shows is still
// seen within it.
constexpr double MAX_STATE_QUERY_INTERVAL = 600;

// One thing parse could not use as written, or a rule of the options it broke;
// collected for the job-file review instead of being logged. offset is the byte
// offset in the file just after the item's start tag (-1 when the stream cannot tell).
struct JOB_FILE_NOTE {
    enum Kind {
        UNKNOWN_ELEMENT,  // element: its name
        BAD_VALUE,        // element: a known name whose value did not convert; detail "/"
                          // when the element was self-closing
        OUT_OF_RANGE,     // element: the option; detail: the value as read
        STRAY_TEXT,       // element: the text
        REFUSED_NAME,     // element: the element; detail: the file name refused
        PORT_RULE,        // detail: what is wrong with the rule
        LIMIT,            // detail: the bound that stopped the parse
        MISSING,          // element: a required option the file does not give
        REPEATED,         // element: a single-valued option given again (the later one
                          // wins); detail: the value now used
        WRONG_PARENT,     // element: a known name met inside another element; detail: the
                          // element it belongs in
        SHARED_NAME       // element: the option; detail: the file name; other: the option
                          // that names the same file
    };
    Kind kind;
    long offset;
    std::string element;
    std::string detail;
    std::string other = "";
};

// How an element's value is written.
enum JOB_VALUE_FORM {
    JOB_FORM_TEXT,    // any text
    JOB_FORM_NUMBER,  // a decimal number
    JOB_FORM_INT,     // a whole number
    JOB_FORM_FLAG,    // self-closing, or an integer (0 is off)
    JOB_FORM_RULE     // a port_forward element with children of its own
};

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
    // Most seconds between two state queries of the VM while nothing suggests that its state
    // changed (0 to MAX_STATE_QUERY_INTERVAL); 1 or less queries in every pass. Default 1.
    double state_query_interval;
    // Times per job that a VM stopping before the job's end (its process gone or crashed, or
    // powered off from outside) is started again from the last checkpoint instead of failing
    // the job; 0 never. Default 3.
    int premature_shutdown_restarts;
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
    // Sets every option to its default (job_options): controller "ide" / "PIIX4", 600 s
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

struct VBOX_JOB;

// Where an option's value is stored in the record: exactly one member is set.
struct JOB_TARGET {
    std::string VBOX_JOB::*text = nullptr;
    double VBOX_JOB::*number = nullptr;
    int VBOX_JOB::*integer = nullptr;
    bool VBOX_JOB::*flag = nullptr;
    std::vector<std::string> VBOX_JOB::*names = nullptr;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> VBOX_JOB::*uploads = nullptr;
    std::vector<VBOX_PORT_FORWARD> VBOX_JOB::*rules = nullptr;
};

// One job option: everything the parser, the job-file check and the job authors'
// reference know about it. A new option is one row of job_options plus its member.
// Rows are built with the named setters below, e.g.
//   JOB_OPTION("memory_size_mb", JOB_FORM_NUMBER).in("MB").range(4, 2097152).required()
struct JOB_OPTION {
    const char* name = nullptr;  // the element's name
    JOB_VALUE_FORM form = JOB_FORM_TEXT;
    const char* unit = "";           // "MB", "s", ...: shown with the form in the reference
    const char* default_value = "";  // as clear sets it: text, a number, "0" / "1" for a flag
    // Accepted values of a number or whole number, inclusive.
    double min = -1.7976931348623157e308;
    double max = 1.7976931348623157e308;
    bool repeatable = false;     // each occurrence adds an entry; otherwise the last one wins
    bool guest_file = false;     // names a file inside "shared" (copy_to_shared: in the slot)
    bool must_be_given = false;  // the job cannot work without it
    bool inert = false;          // accepted and stored, but nothing depends on it
    JOB_TARGET target;
    // The row's line in the reference's tables starts with reference_line(option).

    constexpr JOB_OPTION() {}
    constexpr JOB_OPTION(const char* n, JOB_VALUE_FORM f) : name(n), form(f) {}
    constexpr JOB_OPTION in(const char* u) const {
        JOB_OPTION o = *this;
        o.unit = u;
        return o;
    }
    constexpr JOB_OPTION by_default(const char* v) const {
        JOB_OPTION o = *this;
        o.default_value = v;
        return o;
    }
    constexpr JOB_OPTION range(double lo, double hi) const {
        JOB_OPTION o = *this;
        o.min = lo;
        o.max = hi;
        return o;
    }
    constexpr JOB_OPTION repeated() const {
        JOB_OPTION o = *this;
        o.repeatable = true;
        return o;
    }
    constexpr JOB_OPTION names_guest_file() const {
        JOB_OPTION o = *this;
        o.guest_file = true;
        return o;
    }
    constexpr JOB_OPTION required() const {
        JOB_OPTION o = *this;
        o.must_be_given = true;
        return o;
    }
    constexpr JOB_OPTION unused() const {
        JOB_OPTION o = *this;
        o.inert = true;
        return o;
    }
    constexpr JOB_OPTION into(std::string VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.text = m;
        return o;
    }
    constexpr JOB_OPTION into(double VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.number = m;
        return o;
    }
    constexpr JOB_OPTION into(int VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.integer = m;
        return o;
    }
    constexpr JOB_OPTION into(bool VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.flag = m;
        return o;
    }
    constexpr JOB_OPTION into(std::vector<std::string> VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.names = m;
        return o;
    }
    constexpr JOB_OPTION into(std::vector<VBOX_INTERMEDIATE_UPLOAD> VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.uploads = m;
        return o;
    }
    constexpr JOB_OPTION into(std::vector<VBOX_PORT_FORWARD> VBOX_JOB::*m) const {
        JOB_OPTION o = *this;
        o.target.rules = m;
        return o;
    }
};

// The options of vbox_job and the children of port_forward, each ended by a row
// without a name. port_forward_options carry no target: the rule's parse reads them.
extern const JOB_OPTION job_options[];
extern const JOB_OPTION port_forward_options[];

// The row of that name in job_options (or in port_forward_options with in_rule), or null.
const JOB_OPTION* find_job_option(const std::string& name, bool in_rule = false);

// How the reference's tables show the option: "| `name` | form | default |".
std::string reference_line(const JOB_OPTION& option);

#endif
