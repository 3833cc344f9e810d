/*
 * Builds the job's init_data.xml as one string from a Config, and writes a string to a file by way
 * of a temporary. The text is gathered in a single stream in a fixed order: the two scalar tables
 * with the project preferences between them, scalars found in neither table, then the host, proxy
 * and preference blocks and the extra XML. Configured values go through xml_escape, while the
 * project preferences and extra XML are copied raw. Building and writing are separate calls that
 * share no state.
 */
#include "init_data.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

// The scalar elements in the order the client writes them, with their values when not given.
// An empty default for a text element means the element is left out.
struct Scalar {
    const char* tag;
    // Null for shm_key and client_pid, whose values reach put_scalars as arguments. Another null
    // entry would need its own branch there, because a std::string cannot be assigned from a null
    // pointer.
    const char* value;
    // When false, an empty value still produces the element: gpu_type defaults to an empty string
    // and is written as a pair of tags with nothing between.
    bool text;  // left out when empty
};

// A tag listed in either table is written at its table position, wherever it stood in cfg.scalars.
// is_known searches both tables so that init_data_text does not write it a second time.
const Scalar kBefore[] = {
    {"major_version", "7", false}, {"minor_version", "24", false}, {"release", "0", false},
    {"app_version", "0", false},   {"userid", "0", false},         {"teamid", "0", false},
    {"hostid", "0", false},        {"app_name", "", true},         {"symstore", "", true},
    {"acct_mgr_url", "", true},
};
// project_preferences goes here.
const Scalar kAfter[] = {
    {"team_name", "", true},
    {"user_name", "", true},
    {"project_dir", "", true},
    {"velor_dir", "", true},
    {"authenticator", "", true},
    {"wu_name", "", true},
    {"result_name", "", true},
    {"shm_key", nullptr, false},
    {"slot", "0", false},
    {"client_pid", nullptr, false},
    {"wu_cpu_time", "0.000000", false},
    {"starting_elapsed_time", "0.000000", false},
    {"using_sandbox", "0", false},
    {"vm_extensions_disabled", "0", false},
    {"user_total_credit", "0.000000", false},
    {"user_expavg_credit", "0.000000", false},
    {"host_total_credit", "0.000000", false},
    {"host_expavg_credit", "0.000000", false},
    {"resource_share_fraction", "1.000000", false},
    {"checkpoint_period", "300.000000", false},
    {"fraction_done_start", "0.000000", false},
    {"fraction_done_end", "1.000000", false},
    {"gpu_type", "", false},
    {"gpu_device_num", "-1", false},
    {"gpu_opencl_dev_index", "-1", false},
    {"gpu_usage", "0.000000", false},
    {"ncpus", "1.000000", false},
    {"rsc_fpops_est", "1000000000000.000000", false},
    {"rsc_fpops_bound", "10000000000000.000000", false},
    {"rsc_memory_bound", "2147483648.000000", false},
    {"rsc_disk_bound", "10737418240.000000", false},
    {"computation_deadline", "0.000000", false},
    {"vbox_window", "0", false},
};

// Returns a pointer into cfg.scalars, or null when the tag was not given. An empty string that was
// given is not null, so it replaces a default: an empty slot is written empty, not as 0.
const std::string* given(const Config& cfg, const std::string& tag) {
    const std::string* v = nullptr;
    for (const auto& kv : cfg.scalars)
        if (kv.first == tag) v = &kv.second;  // the last one given wins
    return v;
}

bool is_known(const std::string& tag) {
    for (const auto& s : kBefore)
        if (tag == s.tag) return true;
    for (const auto& s : kAfter)
        if (tag == s.tag) return true;
    return false;
}

void put_scalars(std::ostringstream& out, const Scalar* list, size_t n, const Config& cfg,
                 int shm_key, int client_pid) {
    for (size_t i = 0; i < n; i++) {
        const Scalar& s = list[i];
        std::string value;
        // A given value is looked up first, so it overrides even the shm_key and client_pid passed
        // as arguments.
        if (const std::string* g = given(cfg, s.tag)) {
            value = *g;
        } else if (!strcmp(s.tag, "shm_key")) {
            value = std::to_string(shm_key);
        } else if (!strcmp(s.tag, "client_pid")) {
            value = std::to_string(client_pid);
        } else {
            value = s.value;
        }
        // Tested on the final value, so a text element given as empty is left out just like one
        // not given at all.
        if (s.text && value.empty()) continue;
        out << "<" << s.tag << ">" << xml_escape(value) << "</" << s.tag << ">\n";
    }
}

// Returns what follows the first colon on the first line that starts with key and has a colon,
// without leading blanks; a line "model name : X" gives "X". The key is compared as a prefix only,
// so a longer name beginning with it would match too. An unreadable file or no match gives an
// empty string.
std::string first_line_value(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        size_t b = v.find_first_not_of(" \t");
        return b == std::string::npos ? "" : v.substr(b);
    }
    return "";
}

// A host description taken from this machine, enough for jobs that look at processors,
// memory and the hardware-virtualisation flags.
void put_host_info(std::ostringstream& out) {
    long ncpus = sysconf(_SC_NPROCESSORS_ONLN);
    // The cast makes the multiplication floating-point, so a large memory size cannot overflow a
    // long.
    double mem = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    std::string vendor = first_line_value("/proc/cpuinfo", "vendor_id");
    std::string model = first_line_value("/proc/cpuinfo", "model name");
    std::string features = first_line_value("/proc/cpuinfo", "flags");
    // The job keeps at most 1023 characters of features; cut at a blank.
    if (features.size() > 1000) {
        // Searching backwards from index 1000 leaves at most 1000 characters and drops a partly
        // included flag name. Without a blank in that range the text is cut at exactly 1000.
        size_t cut = features.rfind(' ', 1000);
        features.resize(cut == std::string::npos ? 1000 : cut);
    }
    struct utsname un;
    std::string os_version = uname(&un) == 0 ? un.release : "";
    // The zeroed buffer and the size reduced by one keep the name terminated even if it is
    // truncated.
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    out << "<host_info>\n"
        << "    <timezone>0</timezone>\n"
        << "    <domain_name>" << xml_escape(host) << "</domain_name>\n"
        << "    <ip_addr>127.0.0.1</ip_addr>\n"
        << "    <host_cpid>0123456789abcdef0123456789abcdef</host_cpid>\n"
        << "    <p_ncpus>" << ncpus << "</p_ncpus>\n"
        << "    <p_vendor>" << xml_escape(vendor) << "</p_vendor>\n"
        << "    <p_model>" << xml_escape(model) << "</p_model>\n"
        << "    <p_features>" << xml_escape(features) << "</p_features>\n"
        << "    <p_fpops>3000000000.000000</p_fpops>\n"
        << "    <p_iops>10000000000.000000</p_iops>\n"
        << "    <p_membw>1000000000.000000</p_membw>\n"
        << "    <p_calculated>0.000000</p_calculated>\n"
        << "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
        << "    <m_nbytes>" << std::fixed << mem << "</m_nbytes>\n"
        << "    <m_cache>1048576.000000</m_cache>\n"
        << "    <m_swap>0.000000</m_swap>\n"
        << "    <d_total>100000000000.000000</d_total>\n"
        << "    <d_free>50000000000.000000</d_free>\n"
        << "    <os_name>Linux</os_name>\n"
        << "    <os_version>" << xml_escape(os_version) << "</os_version>\n"
        << "</host_info>\n";
    // std::fixed stays set on a stream, and this one belongs to the caller, so it is cleared after
    // use. It was needed for the memory size: 8 GiB prints as 8589934592.000000 instead of
    // 8.58993e+09.
    out.unsetf(std::ios::fixed);
}

}  // namespace

// Each input character is replaced once, so an ampersand that a replacement introduces is not
// escaped again. An ampersand already in the input is, even where it begins an entity, so callers
// must pass plain text.
std::string xml_escape(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                r += "&amp;";
                break;
            case '<':
                r += "&lt;";
                break;
            case '>':
                r += "&gt;";
                break;
            case '"':
                r += "&quot;";
                break;
            case '\'':
                r += "&apos;";
                break;
            default:
                r += c;
        }
    }
    return r;
}

// shm_key and client_pid must already be resolved by the caller: the Config fields of the same
// names are not read here.
std::string init_data_text(const Config& cfg, int shm_key, int client_pid) {
    std::ostringstream out;
    out << "<app_init_data>\n";
    put_scalars(out, kBefore, sizeof(kBefore) / sizeof(kBefore[0]), cfg, shm_key, client_pid);
    if (cfg.have_project_preferences && !cfg.project_preferences.empty()) {
        out << "<project_preferences>\n" << cfg.project_preferences;
        // Adds a line break only if the raw body lacks one, so the closing tag starts its own
        // line.
        if (cfg.project_preferences.back() != '\n') out << "\n";
        out << "</project_preferences>\n";
    }
    put_scalars(out, kAfter, sizeof(kAfter) / sizeof(kAfter[0]), cfg, shm_key, client_pid);
    // Tags outside the tables keep the order in which they were given. This loop does not go
    // through given(), so such a tag given twice is written twice, and an empty value is written
    // too.
    for (const auto& kv : cfg.scalars) {
        if (is_known(kv.first)) continue;
        out << "<" << kv.first << ">" << xml_escape(kv.second) << "</" << kv.first << ">\n";
    }
    if (cfg.host_info) put_host_info(out);
    if (!cfg.http_proxy_host.empty()) {
        // One element per line: the job's diagnostics read these lines one by one.
        out << "<proxy_info>\n"
            << "    <use_http_proxy/>\n"
            << "    <http_server_name>" << xml_escape(cfg.http_proxy_host)
            << "</http_server_name>\n"
            << "    <http_server_port>" << cfg.http_proxy_port << "</http_server_port>\n"
            << "</proxy_info>\n";
    }
    out << "<global_preferences>\n";
    for (const auto& kv : cfg.prefs)
        out << "   <" << kv.first << ">" << xml_escape(kv.second) << "</" << kv.first << ">\n";
    out << "</global_preferences>\n";
    // Copied unescaped, so it has to be well-formed XML by itself.
    out << cfg.extra_xml;
    if (!cfg.extra_xml.empty() && cfg.extra_xml.back() != '\n') out << "\n";
    out << "</app_init_data>\n";
    return out.str();
}

// Returns an empty string on success, otherwise a message naming the failed step. The contents are
// completed and synced under a temporary name before the rename, so a reader opening path finds
// either the old file or the whole new one.
std::string write_file_atomic(const std::string& path, const std::string& contents) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name, so that directory scans of the job never see a half-written file.
    std::string tmp = dir + "/." + base + ".tmp" + std::to_string(getpid());
    // The temporary shares the target's directory because rename cannot cross file systems:
    // slot/a.xml goes through slot/.a.xml.tmp plus the process id. O_TRUNC clears a leftover of
    // the same name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "open " + tmp + ": " + strerror(errno);
    const char* p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The message is built before close and unlink, which may change errno.
            std::string err = "write " + tmp + ": " + strerror(errno);
            close(fd);
            unlink(tmp.c_str());
            return err;
        }
        // write may accept only part of the data; the loop continues with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(tmp.c_str());
        return "close " + tmp + ": " + strerror(errno);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string err = "rename to " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return err;
    }
    return "";
}

}  // namespace sim
