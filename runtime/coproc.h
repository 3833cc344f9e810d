// Coprocessor records of <host_info>: the generic <coproc>, the three GPU kinds
// (<coproc_cuda>, <coproc_ati>, <coproc_intel_gpu>) with their nested OpenCL description, and
// COPROCS, the set of them with the processor as entry 0. Parsing fills in estimates of peak
// speed and usable memory where the client gave none.
#ifndef KELVANE_RUNTIME_COPROC_H
#define KELVANE_RUNTIME_COPROC_H

#include <cstdint>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

constexpr int MAX_COPROC_INSTANCES = 64;  // device_nums and pci_infos
constexpr int MAX_RSC = 8;                // COPROCS entries, the processor included

// Processor type numbers.
constexpr int PROC_TYPE_CPU = 0;
constexpr int PROC_TYPE_NVIDIA_GPU = 1;
constexpr int PROC_TYPE_AMD_GPU = 2;
constexpr int PROC_TYPE_INTEL_GPU = 3;
constexpr int PROC_TYPE_MINER_ASIC = 4;

// Element type name of a type number ("CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"), or
// "unknown".
const char* proc_type_name_xml(int type);
// Display name of a type number ("CPU", "NVIDIA GPU", ...), or "unknown".
const char* proc_type_name(int type);
// Type number of a type text ("CUDA" and "NVIDIA" are 1), -1 when not known.
int coproc_type_name_to_num(const char* name);

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;
};

// How a device's OpenCL description is used.
constexpr int OPENCL_IGNORED = 0;  // ignored by configuration
constexpr int OPENCL_UNUSED = 1;
constexpr int OPENCL_USED = 2;

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    unsigned int vendor_id;
    bool available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    bool endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    unsigned int max_clock_frequency;  // MHz
    unsigned int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int opencl_device_version_int;  // major * 100 + minor of "OpenCL M.m"
    int opencl_driver_revision;     // number after the last '(' of the device version, * 100
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // OPENCL_IGNORED, OPENCL_UNUSED or OPENCL_USED
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;

    OPENCL_DEVICE_PROP() { clear(); }
    // Every field zero or empty.
    void clear();
    // Reads items until end_tag (for example "/coproc_opencl"), then derives the version
    // numbers. 0, or ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element named element; with extra, also the device number, peak speed, RAM,
    // index and warning flag. Returns 0.
    int write(TEXT_STREAM& out, const char* element, bool extra) const;
};

// Common part of every coprocessor record.
struct COPROC {
    char type[256];  // "CPU", "NVIDIA", "ATI", "intel_gpu", or a generic resource name
    int count;
    bool non_gpu;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // Texts empty, numbers 0, the OpenCL part cleared.
    void clear();
    // Reads a generic <coproc> element (xp just after its start tag). 0 at </coproc> when type
    // is set, else ERR_XML_PARSE (also at end of input).
    int parse(XML_PARSER& xp);
    // Writes a generic <coproc> element; with scheduler_rpc also the request block.
    int write(TEXT_STREAM& out, bool scheduler_rpc) const;

  protected:
    // The request block written after a record's first block when scheduler_rpc is set.
    void write_request(TEXT_STREAM& out) const;
    // Offers the current tag to what every GPU element may carry: the common fields and the
    // nested <coproc_opencl>. 1 when taken, 0 when not, or the OpenCL description's error.
    int parse_common(XML_PARSER& xp);
};

// NVIDIA GPU.
struct COPROC_CUDA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_CUDA() { clear(); }
    // Everything zero or empty; type "NVIDIA".
    void clear();
    // Reads <coproc_cuda> (xp after its start tag); fills peak_flops and available_ram when
    // absent. 0, or an error with the record half filled.
    int parse(XML_PARSER& xp);
    int write(TEXT_STREAM& out, bool scheduler_rpc) const;
    // Peak speed from clock, cores and multiprocessors (or the OpenCL data).
    void set_peak_flops();
};

// AMD/ATI GPU.
struct COPROC_ATI : COPROC {
    char name[256];
    char CALVersion[50];
    int version_num;  // a * 10000000 + b * 10000 + c of CALVersion "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    bool doublePrecision;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // Everything zero or empty; type "ATI".
    void clear();
    int parse(XML_PARSER& xp);
    int write(TEXT_STREAM& out, bool scheduler_rpc) const;
    void set_peak_flops();
};

// Intel GPU.
struct COPROC_INTEL_GPU : COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL_GPU() { clear(); }
    // Everything zero or empty; type "intel_gpu".
    void clear();
    int parse(XML_PARSER& xp);
    int write(TEXT_STREAM& out, bool scheduler_rpc) const;
    void set_peak_flops();
};

struct COPROCS {
    int n_rsc;  // entries in use, the processor included
    COPROC coprocs[MAX_RSC];
    COPROC_CUDA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel_gpu;

    COPROCS() { clear(); }
    // All entries and the three GPU records cleared, no entries in use.
    void clear();
    // Reads <coprocs> (xp after its start tag); entry 0 becomes the processor and each GPU or
    // generic element the next entry (at most MAX_RSC). 0, or ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp);
    // Writes <coprocs> with every entry after the processor; returns 0.
    int write(TEXT_STREAM& out, bool scheduler_rpc) const;
};

#endif
