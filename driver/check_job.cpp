#include "driver/check_job.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/job_reference.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/vbox_job.h"
#include "runtime/app_init_data.h"

namespace {

// Unknown element names printed before the rest is only counted.
constexpr size_t MAX_UNKNOWN_SHOWN = 50;
// Lines listed for one unknown name.
constexpr size_t MAX_LINES_SHOWN = 5;

struct Findings {
    std::string file;  // as shown in messages
    int errors = 0;
    int warnings = 0;
    // Printed in line order at the end; findings about the whole job last.
    std::vector<std::pair<int, std::string>> lines;

    void say(const char* kind, int line, const std::string& text) {
        std::string where = file + ":" + (line > 0 ? std::to_string(line) + ":" : "");
        lines.push_back({line > 0 ? line : 1 << 30, where + " " + kind + ": " + text});
    }
    void error(int line, const std::string& text) {
        errors++;
        say("error", line, text);
    }
    void warning(int line, const std::string& text) {
        warnings++;
        say("warning", line, text);
    }
    void note(int line, const std::string& text) { say("note", line, text); }
    void print() {
        std::stable_sort(lines.begin(), lines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& l : lines) printf("%s\n", l.second.c_str());
    }
};

// Line of the item that ends just before offset (white space after it skipped).
int line_at(const std::string& text, long offset) {
    if (offset < 0) return 0;
    size_t p = std::min(static_cast<size_t>(offset), text.size());
    while (p > 0 && isspace(static_cast<unsigned char>(text[p - 1]))) p--;
    if (p == 0) return 1;
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + (p - 1), '\n'));
}

// Line of the first start tag of name, or 0.
int first_line_of(const std::string& text, const std::string& name) {
    for (const std::string& form : {"<" + name + ">", "<" + name + "/", "<" + name + " "}) {
        size_t p = text.find(form);
        if (p != std::string::npos) {
            return 1 + static_cast<int>(std::count(text.begin(), text.begin() + p, '\n'));
        }
    }
    return 0;
}

std::string shortened(const std::string& v) {
    std::string s = v.size() > 40 ? v.substr(0, 37) + "..." : v;
    for (char& c : s) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return s;
}

// The text after offset up to the next '<', trimmed and shortened for a message.
std::string value_at(const std::string& text, long offset) {
    if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return "";
    size_t end = text.find('<', offset);
    std::string v =
        text.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
    size_t a = v.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return "";
    return shortened(v.substr(a, v.find_last_not_of(" \t\r\n\v\f") - a + 1));
}

std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.15g", v);
    return buf;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            size_t same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                          tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The known name closest to name, when it is close enough to be a slip.
std::string nearest_name(const std::string& name) {
    std::string best;
    size_t best_d = std::string::npos;
    for (const JOB_OPTION* list : {job_options, port_forward_options}) {
        for (const JOB_OPTION* e = list; e->name; e++) {
            size_t d = edit_distance(name, e->name);
            if (d < best_d) {
                best_d = d;
                best = e->name;
            }
        }
    }
    return best_d <= std::max<size_t>(2, name.size() / 3) ? best : "";
}

const JOB_OPTION* find_element(const std::string& name) {
    const JOB_OPTION* o = find_job_option(name);
    return o ? o : find_job_option(name, true);
}

std::string form_text(const JOB_OPTION& e) {
    switch (e.form) {
        case JOB_FORM_NUMBER:
            return "a number";
        case JOB_FORM_INT:
            return "a whole number";
        case JOB_FORM_FLAG:
            return std::string("a flag (<") + e.name + "/>, or a number: 0 is off)";
        case JOB_FORM_RULE:
            return "a rule with <host_port> and <guest_port>";
        default:
            return "plain text";
    }
}

void report_notes(Findings& out, const std::string& text, const std::vector<JOB_FILE_NOTE>& notes) {
    // Unknown names once each, with the lines they stand on.
    std::vector<std::string> order;
    std::map<std::string, std::vector<int>> unknown;
    for (const JOB_FILE_NOTE& n : notes) {
        int line = line_at(text, n.offset);
        switch (n.kind) {
            case JOB_FILE_NOTE::UNKNOWN_ELEMENT:
                if (!unknown.count(n.element)) order.push_back(n.element);
                unknown[n.element].push_back(line);
                break;
            case JOB_FILE_NOTE::BAD_VALUE: {
                const JOB_OPTION* e = find_element(n.element);
                std::string v = n.detail == "/" ? "" : value_at(text, n.offset);
                std::string says = v.empty() ? "holds no value" : "holds \"" + v + "\"";
                out.error(line, "<" + n.element + "> " + says + ", which is not " +
                                    (e ? form_text(*e) : std::string("its form")) +
                                    "; the element is ignored");
                break;
            }
            case JOB_FILE_NOTE::STRAY_TEXT:
                out.warning(
                    line, "text outside any element is ignored: \"" + shortened(n.element) + "\"");
                break;
            case JOB_FILE_NOTE::REFUSED_NAME:
                out.error(line, "<" + n.element + "> names \"" + n.detail +
                                    "\", which is not a file inside the shared directory; the job "
                                    "ignores it");
                break;
            case JOB_FILE_NOTE::PORT_RULE:
                out.error(line, "<port_forward>: " + n.detail);
                break;
            case JOB_FILE_NOTE::LIMIT:
                out.error(line, n.detail + "; the job ends at once");
                break;
            case JOB_FILE_NOTE::OUT_OF_RANGE: {
                const JOB_OPTION* o = find_element(n.element);
                std::string range;
                if (o) range = " (" + number_text(o->min) + " to " + number_text(o->max) + ")";
                out.error(line, "<" + n.element + "> holds " + n.detail +
                                    ", which is outside what the job accepts" + range);
                break;
            }
            case JOB_FILE_NOTE::MISSING: {
                const JOB_OPTION* o = find_element(n.element);
                std::string range;
                if (o && o->form == JOB_FORM_NUMBER) {
                    range = " (" + number_text(o->min) + " to " + number_text(o->max) +
                            (*o->unit ? std::string(" ") + o->unit : "") + ")";
                }
                out.error(0, "no <" + n.element + ">: the job needs one" + range);
                break;
            }
            case JOB_FILE_NOTE::REPEATED:
                out.warning(line, "<" + n.element + "> is given again; this later value, \"" +
                                      shortened(n.detail) + "\", is the one used");
                break;
            case JOB_FILE_NOTE::WRONG_PARENT:
                out.error(line, "<" + n.element + "> belongs directly inside <" + n.detail +
                                    ">; where it stands it is not an option");
                break;
            case JOB_FILE_NOTE::SHARED_NAME:
                out.error(line, "<" + n.element + "> names \"" + n.detail + "\", which <" +
                                    n.other + "> names too: one file cannot serve both");
                break;
        }
    }
    size_t shown = 0;
    for (const std::string& name : order) {
        if (shown++ == MAX_UNKNOWN_SHOWN) {
            out.errors += static_cast<int>(order.size() - MAX_UNKNOWN_SHOWN);
            out.say("error", 0,
                    std::to_string(order.size() - MAX_UNKNOWN_SHOWN) +
                        " more unknown element names not shown");
            break;
        }
        const std::vector<int>& lines = unknown[name];
        std::string msg = "unknown element <" + name + ">";
        std::string near = nearest_name(name);
        if (!near.empty()) msg += "; did you mean <" + near + ">?";
        if (lines.size() > 1) {
            msg += " (also on line";
            msg += lines.size() > 2 ? "s " : " ";
            for (size_t i = 1; i < lines.size() && i <= MAX_LINES_SHOWN; i++) {
                msg += (i > 1 ? ", " : "") + std::to_string(lines[i]);
            }
            if (lines.size() - 1 > MAX_LINES_SHOWN) {
                msg += " and " + std::to_string(lines.size() - 1 - MAX_LINES_SHOWN) + " more";
            }
            msg += ")";
        }
        out.error(lines[0], msg);
    }
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void check_images(Findings& out, const std::string& text, const std::string& dir,
                  const VBOX_JOB& job) {
    std::vector<std::string> needed;
    if (job.enable_isocontextualization) {
        needed.push_back("vm_isocontext.iso");
        if (job.enable_cache_disk) needed.push_back("vm_cache.vdi");
    } else {
        needed.push_back("vm_image.vdi");
    }
    for (const std::string& name : needed) {
        if (is_file(dir + "/" + name)) continue;
        bool numbered = false;
        if (name == "vm_image.vdi") {
            // A job started with --vmimage N uses vm_image_N.vdi instead.
            if (DIR* d = opendir(dir.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    numbered = numbered || (n.rfind("vm_image_", 0) == 0 && n.size() > 13 &&
                                            n.compare(n.size() - 4, 4, ".vdi") == 0);
                }
                closedir(d);
            }
        }
        if (numbered) {
            out.warning(0, "no " + name + " in " + dir +
                               "; only numbered images, which the job uses only with --vmimage N");
        } else {
            out.error(0, "the disk image " + name + " is missing from " + dir);
        }
    }
    for (const std::string& name : job.copy_to_shared) {
        if (!is_file(dir + "/" + name)) {
            out.warning(first_line_of(text, "copy_to_shared"),
                        "<copy_to_shared> names \"" + name + "\", which is not in " + dir);
        }
    }
}

void check_shared(Findings& out, const std::string& text, const VBOX_JOB& job) {
    if (job.enable_shared_directory) return;
    struct Named {
        const char* element;
        bool named;
    } names[] = {
        {"completion_trigger_file", !job.completion_trigger_file.empty()},
        {"temporary_exit_trigger_file", !job.temporary_exit_trigger_file.empty()},
        {"trickle_trigger_file", !job.trickle_trigger_files.empty()},
        {"intermediate_upload_file", !job.intermediate_upload_files.empty()},
        {"fraction_done_filename", !job.fraction_done_filename.empty()},
        {"copy_to_shared", !job.copy_to_shared.empty()},
    };
    for (const Named& n : names) {
        if (!n.named) continue;
        out.error(first_line_of(text, n.element),
                  std::string("<") + n.element +
                      "> names a file in the shared directory, but <enable_shared_directory/> "
                      "is not set: the guest can never write or see it");
    }
}

// The directory on PATH holding an executable VBoxManage, or empty.
std::string find_vboxmanage() {
    const char* path = getenv("PATH");
    std::stringstream in(path ? path : "");
    std::string d;
    while (std::getline(in, d, ':')) {
        if (d.empty()) d = ".";
        std::string p = d + "/VBoxManage";
        if (access(p.c_str(), X_OK) == 0 && is_file(p)) return p;
    }
    return "";
}

// Guest type ids of "list ostypes" (both layouts VirtualBox has printed).
bool list_ostypes(const std::string& tool, std::set<std::string>& ids) {
    std::string command = "'";
    for (char c : tool) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' -q list ostypes 2>/dev/null </dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return false;
    char line[1024];
    while (fgets(line, sizeof(line), p)) {
        std::string l = line;
        std::string id;
        if (l.rfind("ID / Description:", 0) == 0) {
            id = l.substr(17);
            size_t dash = id.find(" -- ");
            if (dash != std::string::npos) id = id.substr(0, dash);
        } else if (l.rfind("ID:", 0) == 0) {
            id = l.substr(3);
        } else {
            continue;
        }
        size_t a = id.find_first_not_of(" \t");
        size_t b = id.find_last_not_of(" \t\r\n");
        if (a == std::string::npos) continue;
        id = id.substr(a, b - a + 1);
        for (char& c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        ids.insert(id);
    }
    return pclose(p) == 0 && !ids.empty();
}

// The processor flags of the first "flags" line of /proc/cpuinfo.
std::set<std::string> cpu_flags() {
    std::set<std::string> flags;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 1));
        std::string w;
        while (words >> w) flags.insert(w);
        break;
    }
    return flags;
}

void check_guest_type(Findings& out, const std::string& text, const VBOX_JOB& job) {
    int line = first_line_of(text, "os_name");
    std::string tool = find_vboxmanage();
    if (tool.empty()) {
        out.note(line, "no VBoxManage on PATH: os_name not checked against VirtualBox");
        if (job.os_name.empty()) out.warning(0, "no <os_name>: VirtualBox needs a guest type");
    } else {
        std::set<std::string> ids;
        std::string lower = job.os_name;
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!list_ostypes(tool, ids)) {
            out.note(line, "'" + tool + " list ostypes' gave no guest types: os_name not checked");
        } else if (job.os_name.empty()) {
            out.error(0,
                      "no <os_name>: VirtualBox needs one of the types of "
                      "'VBoxManage list ostypes'");
        } else if (!ids.count(lower)) {
            out.error(line, "os_name \"" + job.os_name +
                                "\" is not a guest type of the local VirtualBox "
                                "('VBoxManage list ostypes')");
        }
    }
    if (job.os_name.find("_64") == std::string::npos) return;
    std::set<std::string> flags = cpu_flags();
    if (flags.empty()) return;
    if (!flags.count("vmx") && !flags.count("svm")) {
        out.error(line, "os_name \"" + job.os_name +
                            "\" is a 64-bit guest, and this host's processor has no hardware "
                            "virtualisation (neither vmx nor svm): the VM cannot be created");
    } else if (flags.count("hypervisor")) {
        out.error(line, "os_name \"" + job.os_name +
                            "\" is a 64-bit guest, and this host runs under a hypervisor, where "
                            "hardware virtualisation is turned off: the VM cannot be created");
    }
}

}  // namespace

int check_job(const std::string& dir) {
    Findings out;
    std::string path = dir + "/vbox_job.xml";
    // A job file the client delivers as a link file names the real one.
    char resolved[1024];
    velor_resolve_filename(path.c_str(), resolved, sizeof(resolved));
    if (path != resolved) path = resolved[0] == '/' ? resolved : dir + "/" + resolved;
    out.file = path;

    std::ifstream in(path, std::ios::binary);
    if (!in || !is_file(path)) {
        out.error(0, "cannot open the job file");
        out.print();
        printf("1 error: the job cannot work as written. Job file reference: %s\n",
               job_reference_path().c_str());
        return CHECK_JOB_BROKEN;
    }
    std::string text;
    {
        // Read no more than the job would look at.
        std::vector<char> buf(JOB_FILE_MAX_BYTES + 1);
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        text.assign(buf.data(), static_cast<size_t>(in.gcount()));
    }

    FILE* f = fopen(path.c_str(), "r");
    VBOX_JOB job;
    std::vector<JOB_FILE_NOTE> notes;
    int rc = -108;
    if (f) {
        TEXT_STREAM ts;
        ts.attach_file(f);
        XML_PARSER xp(&ts);
        rc = job.parse(xp, &notes);
        fclose(f);
    }
    report_notes(out, text, notes);
    bool limited = false;
    for (const JOB_FILE_NOTE& n : notes) limited = limited || n.kind == JOB_FILE_NOTE::LIMIT;
    if (rc == -108) {
        out.error(0, "cannot open the job file");
    } else if (rc && !limited) {
        out.error(0, "not a complete job file (" + std::to_string(rc) +
                         "): the root element must be <vbox_job>, closed by </vbox_job>; "
                         "the job ends at once");
    }
    if (rc == 0) {
        check_shared(out, text, job);
        check_images(out, text, dir, job);
        check_guest_type(out, text, job);
    }
    out.print();
    if (out.errors) {
        printf("%d error%s, %d warning%s: the job cannot work as written. Job file reference: %s\n",
               out.errors, out.errors == 1 ? "" : "s", out.warnings, out.warnings == 1 ? "" : "s",
               job_reference_path().c_str());
        return CHECK_JOB_BROKEN;
    }
    printf("%s: no errors, %d warning%s. Job file reference: %s\n", path.c_str(), out.warnings,
           out.warnings == 1 ? "" : "s", job_reference_path().c_str());
    return CHECK_JOB_OK;
}

int check_job_main(int argc, char** argv) {
    if (argc > 3) {
        fprintf(stderr, "usage: kelvane --check-job [DIR]\n");
        return CHECK_JOB_USAGE;
    }
    return check_job(argc == 3 ? argv[2] : ".");
}
