/*
 * Converts descriptions of a host's processors to and from XML, and estimates a peak speed for
 * GPUs that come without one. COPROCS::parse reads the list: the three GPU makes go into detailed
 * records of their own, and the common part of an accepted device is also copied into the coprocs
 * array, whose slot 0 stands for the CPU. COPROCS::write walks that array but takes GPU details
 * from the detailed records. The parse methods clear their object first, and the GPU ones fill in
 * missing values at the end tag, when the other elements have been seen.
 */
#include "runtime/coproc.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "foundation/error_numbers.h"
#include "foundation/str_util.h"
#include "foundation/xml_parser.h"

// These names are part of the XML format. The GPU and ASIC ones are read back by
// coproc_type_name_to_num, so the two functions must change together; "CPU" and "unknown" give -1
// there.
const char* proc_type_name_xml(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA";
        case PROC_TYPE_AMD_GPU:
            return "ATI";
        case PROC_TYPE_INTEL_GPU:
            return "intel_gpu";
        case PROC_TYPE_MINER_ASIC:
            return "miner_asic";
    }
    return "unknown";
}

// Names for display. They do not convert back: coproc_type_name_to_num gives -1 for "NVIDIA GPU".
const char* proc_type_name(int type) {
    switch (type) {
        case PROC_TYPE_CPU:
            return "CPU";
        case PROC_TYPE_NVIDIA_GPU:
            return "NVIDIA GPU";
        case PROC_TYPE_AMD_GPU:
            return "AMD/ATI GPU";
        case PROC_TYPE_INTEL_GPU:
            return "Intel GPU";
        case PROC_TYPE_MINER_ASIC:
            return "Miner ASIC";
    }
    return "unknown";
}

// The comparison is case-sensitive, and "CUDA" is accepted as a second name for NVIDIA. Null and
// unknown names give -1, which sends COPROCS::write to its generic branch.
int coproc_type_name_to_num(const char* name) {
    if (!name) return -1;
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
    if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
    if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
    if (!strcmp(name, "miner_asic")) return PROC_TYPE_MINER_ASIC;
    return -1;
}

// Reads up to max blank-separated decimal numbers from text into out; returns how many.
// Numbers outside the int range are cut to its bounds.
static int parse_int_list(const char* text, int* out, int max) {
    int n = 0;
    const char* p = text;
    while (n < max) {
        char* end;
        long v = strtol(p, &end, 10);
        // strtol leaves end at p when it finds no number, which ends the list at the first foreign
        // text: "0 2 x 5" stores 0 and 2 and returns 2. Entries of out that were not reached keep
        // their values.
        if (end == p) break;
        // The limits are applied while the value is still a long, because a cast to int first
        // would already have changed a large number.
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        out[n++] = (int)v;
        p = end;
    }
    return n;
}

// Leading decimal number of p (after optional blanks), cut to the int range; false when there
// is none.
static bool leading_int(const char* p, int& value, const char** rest) {
    char* end;
    long v = strtol(p, &end, 10);
    if (end == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = (int)v;
    if (rest) *rest = end;
    return true;
}

// Integer speed products wrap like the 32-bit unsigned arithmetic the estimates are defined in.
static double u32_product(std::initializer_list<long long> factors) {
    uint32_t p = 1;
    for (long long f : factors) p *= (uint32_t)f;
    return (double)p;
}

// ---- OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() {
    // Zeroing the raw bytes is valid only while the struct holds plain data. A std::string or
    // virtual function added to it would be destroyed by this.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// end_tag is given with its slash, as in "/coproc_opencl". The version and revision numbers are
// derived at that tag, so it does not matter where in the element the version text stood.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    unsigned long long ull;
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag(end_tag)) {
            int major, minor;
            const char* v = opencl_device_version;
            const char* rest;
            // Turns "OpenCL 1.2 CUDA" into 1 times 100 plus 2, or 102. Text without this prefix,
            // or without a number on both sides of the dot, leaves the 0 from clear.
            if (!strncmp(v, "OpenCL ", 7) && leading_int(v + 7, major, &rest) && *rest == '.' &&
                leading_int(rest + 1, minor, nullptr)) {
                opencl_device_version_int =
                    (int)(uint32_t)((uint32_t)major * 100u + (uint32_t)minor);
            }
            // The revision comes from the last parenthesis in the device version, not from
            // opencl_driver_version. A text ending in "(684.213)" gives 68421.
            const char* paren = strrchr(v, '(');
            if (paren) {
                double rev = strtod(paren + 1, nullptr) * 100;
                // Rounding matters because the cast below drops the fraction: 4.35 times 100 is
                // slightly under 435 in binary and would otherwise become 434.
                rev = std::round(rev);
                // Out-of-range values would not convert; treat them as no revision.
                opencl_driver_revision =
                    (std::isfinite(rev) && rev >= INT_MIN && rev <= INT_MAX) ? (int)rev : 0;
            }
            return 0;
        }
        if (parse_text(xp, "name", name, sizeof(name))) continue;
        if (parse_text(xp, "vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulonglong("vendor_id", ull)) {
            // The parser delivers 64 bits while the field is an unsigned int, so the value goes
            // through ull and is narrowed here; the clock and unit counts below do the same.
            vendor_id = (unsigned int)ull;
            continue;
        }
        if (xp.parse_bool("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_bool("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (parse_text(xp, "extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_ulonglong("max_clock_frequency", ull)) {
            max_clock_frequency = (unsigned int)ull;
            continue;
        }
        if (xp.parse_ulonglong("max_compute_units", ull)) {
            max_compute_units = (unsigned int)ull;
            continue;
        }
        if (parse_text(xp, "opencl_platform_version", opencl_platform_version,
                       sizeof(opencl_platform_version)))
            continue;
        if (parse_text(xp, "opencl_device_version", opencl_device_version,
                       sizeof(opencl_device_version)))
            continue;
        if (parse_text(xp, "opencl_driver_version", opencl_driver_version,
                       sizeof(opencl_driver_version)))
            continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
        if (xp.parse_bool("warn_bad_cuda", warn_bad_cuda)) continue;
        xp.skip_unexpected(false, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_PARSE;
}

// Writes what parse reads, with extra adding the device number, speed, memory, index and warning
// flag. The derived version and revision numbers are not written, since parse works them out again
// from the text.
int OPENCL_DEVICE_PROP::write(TEXT_STREAM& out, const char* element, bool extra) const {
    // Six output characters are allowed for each stored one, the length of an entity such as
    // &quot;, so escaping does not cut a long text.
    char n[256 * 6], v[256 * 6], ext[1024 * 6];
    xml_escape(name, n, sizeof(n));
    xml_escape(vendor, v, sizeof(v));
    xml_escape(extensions, ext, sizeof(ext));
    out.printf("   <%s>\n", element);
    out.printf(
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        n, v, (unsigned long)vendor_id, available ? 1 : 0, half_fp_config, single_fp_config,
        double_fp_config, endian_little ? 1 : 0, execution_capabilities, ext, global_mem_size,
        local_mem_size, (unsigned long)max_clock_frequency, (unsigned long)max_compute_units,
        opencl_platform_version, opencl_device_version, opencl_driver_version);
    if (extra) {
        out.printf(
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n"
            "      <warn_bad_cuda>%d</warn_bad_cuda>\n",
            device_num, peak_flops, opencl_available_ram, opencl_device_index,
            warn_bad_cuda ? 1 : 0);
    }
    out.printf("   </%s>\n", element);
    return 0;
}

// ---- COPROC (common part and generic element)

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    non_gpu = false;
    peak_flops = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    memset(device_nums, 0, sizeof(device_nums));
    memset(pci_infos, 0, sizeof(pci_infos));
    opencl_prop.clear();
}

// The work request is added only when a writer is called with scheduler_rpc, so descriptions
// written for other uses do not carry it.
void COPROC::write_request(TEXT_STREAM& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// Gives 1 when the tag was taken, 0 when the caller should try its own fields, and a negative
// error from the nested OpenCL block. Callers test for less than 0, so an error code must be
// negative to be noticed.
int COPROC::parse_common(XML_PARSER& xp) {
    if (xp.match_tag("coproc_opencl")) {
        int retval = opencl_prop.parse(xp, "/coproc_opencl");
        return retval ? retval : 1;
    }
    // The chain stops at the first helper that takes the tag, and its true result becomes 1.
    return xp.parse_int("count", count) || xp.parse_double("peak_flops", peak_flops) ||
           xp.parse_bool("have_cuda", have_cuda) || xp.parse_bool("have_cal", have_cal) ||
           xp.parse_bool("have_opencl", have_opencl) ||
           xp.parse_double("available_ram", available_ram) ||
           xp.parse_double("req_secs", req_secs) ||
           xp.parse_double("req_instances", req_instances) ||
           xp.parse_double("estimated_delay", estimated_delay);
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[1024];
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // An element without a type is refused, because COPROCS::write chooses the output form by
        // that name.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_text(xp, "type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_text(xp, "device_nums", buf, sizeof(buf))) {
            // The list does not set count, and the two are not compared. Instances counted but not
            // listed keep device number 0 from clear.
            parse_int_list(buf, device_nums, MAX_COPROC_INSTANCES);
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
        xp.skip_unexpected(false, "COPROC::parse");
    }
    return ERR_XML_PARSE;
}

// Instances the writers list: count, within the arrays.
static int listed_instances(int count) {
    if (count < 0) return 0;
    return count > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : count;
}

int COPROC::write(TEXT_STREAM& out, bool scheduler_rpc) const {
    char t[256 * 6];
    xml_escape(type, t, sizeof(t));
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", t, count);
    if (scheduler_rpc) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", peak_flops);
    if (non_gpu) out.printf("   <non_gpu/>\n");
    int n = listed_instances(count);
    // With no instances the element is left out altogether instead of being written empty.
    if (n) {
        out.printf("   <device_nums>");
        // The blank goes before each number except the first, so devices 0, 1 and 2 become "0 1
        // 2", the form parse_int_list reads.
        for (int i = 0; i < n; i++) out.printf(i ? " %d" : "%d", device_nums[i]);
        out.printf("</device_nums>\n");
    }
    out.printf("</coproc>\n");
    return 0;
}

// ---- NVIDIA

void COPROC_CUDA::clear() {
    COPROC::clear();
    strlcpy(type, "NVIDIA", sizeof(type));
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
}

// Used when the XML gives no speed. A known clock rate selects the estimate from the chip's
// generation and processor count; otherwise the OpenCL figures serve, and without those a fixed
// 5e10.
void COPROC_CUDA::set_peak_flops() {
    double x;
    if (clockRate) {
        long long flops_per_clock = 2, cores_per_proc;
        // major selects the cores per processor and, for 1, also the operations per clock. With
        // major 3, a clockRate of 1000000 and 7 processors, 2 * 192 * 1000000 * 7 is 2688000000,
        // which the factor 1000 turns into 2.688e12.
        switch (major) {
            case 1:
                flops_per_clock = 3;
                cores_per_proc = 8;
                break;
            case 2:
                cores_per_proc = minor ? 48 : 32;
                break;
            case 3:
                cores_per_proc = 192;
                break;
            default:
                cores_per_proc = 128;
                break;
        }
        // With 14 processors the same product would be 5376000000; it wraps to 1081032704, so the
        // estimate drops to about 1.08e12.
        x = u32_product({flops_per_clock, cores_per_proc, clockRate, multiProcessorCount}) * 1000;
    } else if (opencl_prop.max_compute_units == 0) {
        x = 5e10;
    } else {
        // Ten compute units at a clock frequency of 1500 give 10 * 1500 * 16 = 240000, or 2.4e11
        // after scaling.
        x = u32_product({opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 16}) * 1e6;
    }
    // Catches a product of 0, for instance from a processor count that was missing in the XML, so
    // the speed is always positive after this call.
    peak_flops = x > 0 ? x : 5e10;
}

int COPROC_CUDA::parse(XML_PARSER& xp) {
    char buf[256];
    int npci = 0;
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // A speed or memory size given in the XML is kept; a zero counts as not given. The
            // estimate has to wait for the end tag because it needs the clock, the version and the
            // OpenCL block.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        if (xp.match_tag("pci_info")) {
            PCI_INFO pi = {0, 0, 0};
            // The nested element is read to its own end tag here, so its fields are not offered to
            // the tests for the outer element.
            while (!xp.get_tag()) {
                if (xp.match_tag("/pci_info")) break;
                if (xp.parse_int("bus_id", pi.bus_id)) continue;
                if (xp.parse_int("device_id", pi.device_id)) continue;
                if (xp.parse_int("domain_id", pi.domain_id)) continue;
            }
            // Entries beyond the array are still read, which keeps the parser in step, but then
            // dropped. Position in the XML decides the index, so the first pci_info belongs to
            // instance 0.
            if (npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pi;
            continue;
        }
        int taken = parse_common(xp);
        // An error from the nested block leaves this record half filled; COPROCS::parse clears it
        // when it sees the result.
        if (taken < 0) return taken;
        if (taken) continue;
        if (parse_text(xp, "name", name, sizeof(name))) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (parse_text(xp, "maxThreadsDim", buf, sizeof(buf))) {
            // Dimensions missing from the text stay 0, as clear has just set them.
            parse_int_list(buf, maxThreadsDim, 3);
            continue;
        }
        if (parse_text(xp, "maxGridSize", buf, sizeof(buf))) {
            parse_int_list(buf, maxGridSize, 3);
            continue;
        }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        xp.skip_unexpected(false, "COPROC_CUDA::parse");
    }
    return ERR_XML_PARSE;
}

int COPROC_CUDA::write(TEXT_STREAM& out, bool scheduler_rpc) const {
    char n[256 * 6];
    xml_escape(name, n, sizeof(n));
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, n, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    // The nested block depends on have_opencl, not on whether opencl_prop holds data, so the flag
    // must be set for the details to be written.
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    // Bus positions are left out of scheduler requests. Elsewhere one block is written per counted
    // instance, with zeros for an instance whose position was not read.
    if (!scheduler_rpc) {
        int n_inst = listed_instances(count);
        for (int i = 0; i < n_inst; i++) {
            out.printf(
                "<pci_info>\n"
                "   <bus_id>%d</bus_id>\n"
                "   <device_id>%d</device_id>\n"
                "   <domain_id>%d</domain_id>\n"
                "</pci_info>\n",
                pci_infos[i].bus_id, pci_infos[i].device_id, pci_infos[i].domain_id);
        }
    }
    out.printf("</coproc_cuda>\n");
    return 0;
}

// ---- ATI

void COPROC_ATI::clear() {
    COPROC::clear();
    strlcpy(type, "ATI", sizeof(type));
    name[0] = 0;
    CALVersion[0] = 0;
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    target = 0;
    localRAM = 0;
    uncachedRemoteRAM = 0;
    cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = 0;
    wavefrontSize = 0;
    numberOfSIMD = 0;
    doublePrecision = false;
    pitch_alignment = 0;
    surface_alignment = 0;
    maxResource1DWidth = 0;
    maxResource2DWidth = 0;
    maxResource2DHeight = 0;
}

void COPROC_ATI::set_peak_flops() {
    double x;
    if (numberOfSIMD) {
        // Ten SIMD units, a wavefront size of 64 and an engine clock of 850 give 10 * 64 * 5 * 850
        // = 2720000, or 2.72e12 after scaling. A missing wavefront size makes the product 0 and
        // leads to the fixed 5e10 below.
        x = u32_product({numberOfSIMD, wavefrontSize, 5, engineClock}) * 1e6;
    } else if (opencl_prop.max_compute_units == 0) {
        x = 5e10;
    } else {
        x = u32_product({opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 80}) * 1e6;
    }
    peak_flops = x > 0 ? x : 5e10;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            int a, b, c;
            const char* p;
            // All three parts of the version are needed: "1.4.1734" becomes 10000000 + 40000 +
            // 1734 = 10041734, while "1.4" leaves version_num at 0. The sum is unsigned because a
            // huge part would overflow an int, which is undefined.
            if (CALVersion[0] && leading_int(CALVersion, a, &p) && *p == '.' &&
                leading_int(p + 1, b, &p) && *p == '.' && leading_int(p + 1, c, nullptr)) {
                version_num = (int)((uint32_t)a * 10000000u + (uint32_t)b * 10000u + (uint32_t)c);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM counts megabytes and available_ram bytes, so 1024 becomes 1073741824. The
            // floating-point factor keeps the product from overflowing an int.
            if (!available_ram) available_ram = localRAM * 1048576.0;
            return 0;
        }
        int taken = parse_common(xp);
        if (taken < 0) return taken;
        if (taken) continue;
        if (parse_text(xp, "name", name, sizeof(name))) continue;
        if (parse_text(xp, "CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_int("target", target)) continue;
        if (xp.parse_int("localRAM", localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", engineClock)) continue;
        if (xp.parse_int("memoryClock", memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", numberOfSIMD)) continue;
        if (xp.parse_bool("doublePrecision", doublePrecision)) continue;
        if (xp.parse_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", maxResource2DHeight)) continue;
        xp.skip_unexpected(false, "COPROC_ATI::parse");
    }
    return ERR_XML_PARSE;
}

int COPROC_ATI::write(TEXT_STREAM& out, bool scheduler_rpc) const {
    char n[256 * 6], cal[50 * 6];
    xml_escape(name, n, sizeof(n));
    xml_escape(CALVersion, cal, sizeof(cal));
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, n, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, cal, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
        (unsigned)engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision ? 1 : 0,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight);
    // These two appear as empty elements only when true; leaving them out reads back as false, the
    // value set by clear.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
    return 0;
}

// ---- Intel

void COPROC_INTEL_GPU::clear() {
    COPROC::clear();
    strlcpy(type, "intel_gpu", sizeof(type));
    name[0] = 0;
    version[0] = 0;
}

// This device has no clock fields of its own, so the OpenCL figures are the one source: 24 units
// at 1150 give 24 * 1150 * 8 = 220800, or 2.208e11. The fixed fallback is 4.5e10, lower than for
// the other two makes.
void COPROC_INTEL_GPU::set_peak_flops() {
    double x;
    if (opencl_prop.max_compute_units == 0) {
        x = 4.5e10;
    } else {
        x = u32_product({opencl_prop.max_compute_units, opencl_prop.max_clock_frequency, 8}) * 1e6;
    }
    peak_flops = x > 0 ? x : 4.5e10;
}

int COPROC_INTEL_GPU::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            // The memory size falls back to the OpenCL block, since this element has no total of
            // its own. Without that block the value stays 0.
            if (!available_ram) available_ram = (double)opencl_prop.global_mem_size;
            return 0;
        }
        int taken = parse_common(xp);
        if (taken < 0) return taken;
        if (taken) continue;
        if (parse_text(xp, "name", name, sizeof(name))) continue;
        if (parse_text(xp, "version", version, sizeof(version))) continue;
        xp.skip_unexpected(false, "COPROC_INTEL_GPU::parse");
    }
    return ERR_XML_PARSE;
}

int COPROC_INTEL_GPU::write(TEXT_STREAM& out, bool scheduler_rpc) const {
    char n[256 * 6], v[50 * 6];
    xml_escape(name, n, sizeof(n));
    xml_escape(version, v, sizeof(v));
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, n, available_ram, have_opencl ? 1 : 0);
    if (scheduler_rpc) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, v);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
    return 0;
}

// ---- COPROCS

void COPROCS::clear() {
    n_rsc = 0;
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    n_rsc = 1;
    // Slot 0 is reserved for the CPU before reading begins, so devices found in the XML are
    // numbered from 1.
    strlcpy(coprocs[0].type, "CPU", sizeof(coprocs[0].type));
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        // added stays null unless a device was read without error, so a failed one takes no slot
        // and the rest of the list is still read.
        const COPROC* added = nullptr;
        COPROC generic;
        if (xp.match_tag("coproc_cuda")) {
            if (nvidia.parse(xp)) {
                // Removes the values read before the error, so a broken element does not leave a
                // half-filled record behind.
                nvidia.clear();
            } else {
                added = &nvidia;
            }
        } else if (xp.match_tag("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                added = &ati;
            }
        } else if (xp.match_tag("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                added = &intel_gpu;
            }
        } else if (xp.match_tag("coproc")) {
            int retval = generic.parse(xp);
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                added = &generic;
            }
        } else {
            xp.skip_unexpected(false, "COPROCS::parse");
        }
        // The assignment copies just the COPROC part of a GPU record; fields such as clockRate
        // remain in nvidia, ati or intel_gpu alone. When the array is full, the detailed record is
        // still filled but gets no slot, and write does not reach it.
        if (added && n_rsc < MAX_RSC) coprocs[n_rsc++] = *added;
    }
    return ERR_XML_PARSE;
}

int COPROCS::write(TEXT_STREAM& out, bool scheduler_rpc) const {
    out.printf("    <coprocs>\n");
    // n_rsc is limited again here, so a larger value set from elsewhere cannot carry the loop past
    // the array.
    int n = n_rsc > MAX_RSC ? MAX_RSC : n_rsc;
    // Starts at 1 because slot 0 is the CPU, which would otherwise come out as a generic coproc
    // element.
    for (int i = 1; i < n; i++) {
        // The array supplies the order and the type name, while a GPU's contents come from its
        // detailed record. A request time changed only in coprocs[i] is therefore not written for
        // a GPU; it has to be set in nvidia, ati or intel_gpu.
        switch (coproc_type_name_to_num(coprocs[i].type)) {
            case PROC_TYPE_AMD_GPU:
                ati.write(out, scheduler_rpc);
                break;
            case PROC_TYPE_INTEL_GPU:
                intel_gpu.write(out, scheduler_rpc);
                break;
            case PROC_TYPE_NVIDIA_GPU:
                nvidia.write(out, scheduler_rpc);
                break;
            // Covers miner ASICs as well as names that convert to -1. Their array entry is
            // complete, because COPROC::parse has no further fields.
            default:
                coprocs[i].write(out, scheduler_rpc);
                break;
        }
    }
    out.printf("    </coprocs>\n");
    return 0;
}
