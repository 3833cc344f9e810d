// HOST_INFO: the client's description of the host (processor, memory, disk, operating system,
// VirtualBox version, coprocessors, OpenCL CPU platforms) as carried in <host_info>, and the
// small <cpu_benchmarks> format.
#ifndef KELVANE_RUNTIME_HOST_INFO_H
#define KELVANE_RUNTIME_HOST_INFO_H

#include <cstdio>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "runtime/coproc.h"

constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_cpu_info;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Reads <opencl_cpu_prop> (xp after its start tag). 0 at the end tag when platform_vendor
    // is set, else ERR_XML_PARSE; also the device parser's error and end of input.
    int parse(XML_PARSER& xp);
    int write(TEXT_STREAM& out) const;
};

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;         // never negative
    double p_iops;          // never negative
    double p_membw;         // never negative
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written, never parsed
    char mac_address[256];   // written, never parsed
    char virtualbox_version[256];
    COPROCS coprocs;
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    HOST_INFO() { clear(); }
    // Numbers 0, texts empty, no platforms, coprocessors cleared.
    void clear();

    // Reads items until </host_info> (xp after its start tag). With benchmarks_only, only the
    // benchmark fields and host_cpid are taken. 0, or ERR_XML_PARSE at end of input.
    int parse(XML_PARSER& xp, bool benchmarks_only = false);
    // Writes <host_info>; domain name and address only with include_net_info, <coprocs> only
    // with include_coprocs. Returns 0.
    int write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;

    // Writes <cpu_benchmarks> with the benchmark fields alone.
    int write_cpu_benchmarks(FILE* f) const;
    // Reads the benchmark fields back line by line, after skipping the file's first line.
    // Returns 0.
    int parse_cpu_benchmarks(FILE* f);
};

#endif
