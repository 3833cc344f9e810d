/*
 * Moves a host description between memory and two text forms: a tagged element read with
 * XML_PARSER and written to a TEXT_STREAM, and a small benchmark file handled line by line through
 * stdio. HOST_INFO works through its own items and hands nested ones to COPROCS and
 * OPENCL_CPU_PROP, whose parser in turn delegates the device part. Reading into a HOST_INFO
 * overwrites only the fields found in the input, whereas OPENCL_CPU_PROP empties itself first.
 * Platforms are kept in a fixed array, and num_opencl_cpu_platforms tells how many slots from the
 * front are valid.
 */
#include "runtime/host_info.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/error_numbers.h"
#include "foundation/xml_parser.h"

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_cpu_info.clear();
}

// Clearing first matters because HOST_INFO::parse reuses a slot whose previous parse failed;
// nothing of the failed platform may remain.
int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // A platform without a vendor is reported as an error, which keeps the caller from
        // counting it.
        if (xp.match_tag("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (parse_text(xp, "platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            int retval = opencl_cpu_info.parse(xp, "/opencl_cpu_info");
            // Returns at once, leaving the rest of the element unread for the caller's loop to
            // pass over.
            if (retval) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

int OPENCL_CPU_PROP::write(TEXT_STREAM& out) const {
    // Six output bytes for each input byte: a vendor of 255 characters can grow to 1530, which
    // still fits in 1536 with its terminator.
    char v[256 * 6];
    xml_escape(platform_vendor, v, sizeof(v));
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", v);
    opencl_cpu_info.write(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
    return 0;
}

void HOST_INFO::clear() {
    timezone = 0;
    domain_name[0] = 0;
    ip_addr[0] = 0;
    host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = 0;
    p_model[0] = 0;
    p_features[0] = 0;
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = 0;
    os_version[0] = 0;
    product_name[0] = 0;
    mac_address[0] = 0;
    virtualbox_version[0] = 0;
    coprocs.clear();
    // The count alone hides the old platforms from write; the loop below also empties the slots
    // themselves.
    num_opencl_cpu_platforms = 0;
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
}

// Does not clear the object first, so a benchmarks_only pass can update an already filled
// HOST_INFO. For the same reason platforms are appended to those already counted; call clear()
// before a full read into a used object.
int HOST_INFO::parse(XML_PARSER& xp, bool benchmarks_only) {
    // Holds the raw value, so the field itself only ever receives the magnitude: -2.5 in the input
    // is stored as 2.5.
    double x;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        // Benchmarks can come out negative on a broken run; the magnitude is what counts.
        if (xp.parse_double("p_fpops", x)) {
            p_fpops = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_iops", x)) {
            p_iops = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_membw", x)) {
            p_membw = std::fabs(x);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (parse_text(xp, "host_cpid", host_cpid, sizeof(host_cpid))) continue;
        // Everything below is skipped in this mode, so nested elements are not handed to their
        // parsers but walked by this loop tag by tag.
        if (benchmarks_only) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (parse_text(xp, "domain_name", domain_name, sizeof(domain_name))) continue;
        if (parse_text(xp, "ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (parse_text(xp, "p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (parse_text(xp, "p_model", p_model, sizeof(p_model))) continue;
        if (parse_text(xp, "p_features", p_features, sizeof(p_features))) {
            // The cast is needed because tolower is undefined for negative values, which a plain
            // char above 127 can be.
            for (char* p = p_features; *p; p++) *p = (char)tolower((unsigned char)*p);
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (parse_text(xp, "os_name", os_name, sizeof(os_name))) continue;
        if (parse_text(xp, "os_version", os_version, sizeof(os_version))) continue;
        if (parse_text(xp, "virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
            continue;
        if (xp.match_tag("coprocs")) {
            // The outcome is not looked at: trouble in the coprocessor list does not fail the host
            // description.
            coprocs.parse(xp);
            continue;
        }
        if (xp.match_tag("opencl_cpu_prop")) {
            if (num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                // The count moves on only after success, so a rejected platform's slot is filled
                // again by the next one. If the second of three fails, the third lands in slot 1
                // and the count ends at 2.
                if (!opencl_cpu_prop[num_opencl_cpu_platforms].parse(xp)) {
                    num_opencl_cpu_platforms++;
                }
            } else {
                // Once four platforms are stored, a further one is still parsed, into a throwaway
                // object, so that its contents are consumed here and not taken for items of the
                // host.
                OPENCL_CPU_PROP dropped;
                dropped.parse(xp);
            }
            continue;
        }
        // Anything else is passed over item by item.
    }
    // The input ended before the closing tag; fields read up to then keep their new values.
    return ERR_XML_PARSE;
}

int HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
    char vendor[256 * 6], model[256 * 6], features[1024 * 6], osname[256 * 6], osversion[256 * 6];
    // Shared by product_name and virtualbox_version, which works because each is printed before
    // the next is escaped into it.
    char buf[256 * 6];
    xml_escape(p_vendor, vendor, sizeof(vendor));
    xml_escape(p_model, model, sizeof(model));
    xml_escape(p_features, features, sizeof(features));
    xml_escape(os_name, osname, sizeof(osname));
    xml_escape(os_version, osversion, sizeof(osversion));
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                   ip_addr);
    }
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, vendor, model, features, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osname,
        osversion);
    // This and the next two items are left out altogether when empty, unlike the texts above,
    // which are written as empty elements.
    if (product_name[0]) {
        xml_escape(product_name, buf, sizeof(buf));
        out.printf("    <product_name>%s</product_name>\n", buf);
    }
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) {
        xml_escape(virtualbox_version, buf, sizeof(buf));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", buf);
    }
    if (include_coprocs) coprocs.write(out, false);
    int n = num_opencl_cpu_platforms;
    // The count is a public field; the limit keeps the loop inside the array whatever a caller has
    // stored there.
    if (n > MAX_OPENCL_CPU_PLATFORMS) n = MAX_OPENCL_CPU_PLATFORMS;
    for (int i = 0; i < n; i++) opencl_cpu_prop[i].write(out);
    out.printf("</host_info>\n");
    return 0;
}

// %f keeps six decimals, so finer digits are lost when the file is read back.
int HOST_INFO::write_cpu_benchmarks(FILE* f) const {
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}

// Items may come in any order, one to a line, and fields whose line is absent keep their values.
int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    char buf[256];
    // In a file from write_cpu_benchmarks this line is the opening tag itself; when another line
    // precedes it, the loop passes over the tag. An empty file changes nothing.
    if (!fgets(buf, sizeof(buf), f)) return 0;
    while (fgets(buf, sizeof(buf), f)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        if (strstr(buf, "</cpu_benchmarks>")) return 0;
        const char* p;
        if ((p = strstr(buf, "<p_fpops>"))) {
            // strtod stops at the first character that is not part of the number, so the closing
            // tag on the same line needs no trimming. With 1500000000.000000 between the tags the
            // result is 1.5e9; with no number there it is 0.
            p_fpops = strtod(p + strlen("<p_fpops>"), nullptr);
        } else if ((p = strstr(buf, "<p_iops>"))) {
            p_iops = strtod(p + strlen("<p_iops>"), nullptr);
        } else if ((p = strstr(buf, "<p_membw>"))) {
            p_membw = strtod(p + strlen("<p_membw>"), nullptr);
        } else if ((p = strstr(buf, "<p_calculated>"))) {
            p_calculated = strtod(p + strlen("<p_calculated>"), nullptr);
        } else if ((p = strstr(buf, "<m_cache>"))) {
            const char* start = p + strlen("<m_cache>");
            char* end;
            // strtod sets errno on a range error but never resets it, so a stale value would make
            // a good number look bad.
            errno = 0;
            double x = strtod(start, &end);
            // The old cache size survives unless a number was found, it was in range and it is
            // finite. The last test is needed because strtod accepts texts such as nan and inf
            // without setting errno.
            if (end != start && !errno && std::isfinite(x)) m_cache = x;
        }
    }
    // Reaching the end of the file without the closing tag also counts as success.
    return 0;
}
