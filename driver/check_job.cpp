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
#include "foundation/error_numbers.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/vbox_job.h"
#include "hypervisor/vboxmanage.h"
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

std::string lower_case(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether b is close enough to a to be a slip of the pen.
bool near_miss(const std::string& a, size_t distance) {
    return distance <= std::max<size_t>(2, a.size() / 3);
}

// The value of ids whose key is closest to name (case aside), when it is a near miss.
std::string nearest_of(const std::string& name, const std::map<std::string, std::string>& ids) {
    std::string best;
    size_t best_d = std::string::npos;
    for (const auto& id : ids) {
        size_t d = edit_distance(name, id.second);
        if (d < best_d) {
            best_d = d;
            best = id.second;
        }
    }
    return near_miss(name, best_d) ? best : "";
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
    return near_miss(name, best_d) ? best : "";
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

// What "list ostypes" told about the local VirtualBox's guest types.
enum class GuestTypes { LISTED, NO_TOOL, NO_ANSWER };

// Guest type ids of "list ostypes" (both layouts VirtualBox has printed), by their
// lower-case form. The run goes through the command runner like every tool run of the
// job: its time limit, locale and process handling; one run, no retries and no trace
// files, since the check is a quick look that changes nothing.
GuestTypes list_ostypes(std::map<std::string, std::string>& ids) {
    std::string command = "VBoxManage -q list ostypes";
    std::string output;
    int rc = vboxmanage::VBOX_VM::vbm_popen_raw(command, output);
    if (rc == ERR_FOPEN) return GuestTypes::NO_TOOL;
    std::istringstream in(output);
    std::string l;
    while (std::getline(in, l)) {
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
        ids[lower_case(id)] = id;
    }
    return rc == 0 && !ids.empty() ? GuestTypes::LISTED : GuestTypes::NO_ANSWER;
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

// Facts of this host, not of the job: the volunteers' hosts differ, so these are
// warnings, and the run never takes them for job errors.
void check_guest_type(Findings& out, const std::string& text, const VBOX_JOB& job) {
    int line = first_line_of(text, "os_name");
    std::map<std::string, std::string> ids;
    switch (list_ostypes(ids)) {
        case GuestTypes::NO_TOOL:
            out.note(line, "no VBoxManage on PATH: os_name not checked against VirtualBox");
            break;
        case GuestTypes::NO_ANSWER:
            out.note(line, "'VBoxManage list ostypes' gave no guest types: os_name not checked");
            break;
        case GuestTypes::LISTED:
            if (!job.os_name.empty() && !ids.count(lower_case(job.os_name))) {
                std::string msg = "os_name \"" + job.os_name +
                                  "\" is not a guest type of the local VirtualBox "
                                  "('VBoxManage list ostypes'), which refuses to create the VM";
                std::string near = nearest_of(job.os_name, ids);
                if (!near.empty()) msg += "; did you mean \"" + near + "\"?";
                out.warning(line, msg);
            }
            break;
    }
    if (job.os_name.empty()) {
        out.warning(0, "no <os_name>: VirtualBox makes the guest of type \"Other\"");
    }
    if (job.os_name.find("_64") == std::string::npos) return;
    std::set<std::string> flags = cpu_flags();
    if (flags.empty()) return;
    if (!flags.count("vmx") && !flags.count("svm")) {
        out.warning(line, "os_name \"" + job.os_name +
                              "\" is a 64-bit guest, and this host's processor has no hardware "
                              "virtualisation (neither vmx nor svm): the VM cannot run here, and "
                              "such hosts get a temporary exit");
    } else if (flags.count("hypervisor")) {
        out.warning(line, "os_name \"" + job.os_name +
                              "\" is a 64-bit guest, and this host runs under a hypervisor, "
                              "where hardware virtualisation is turned off: the VM cannot run "
                              "here, and such hosts get a temporary exit");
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
    int rc = ERR_FOPEN;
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
    if (rc == ERR_FOPEN) {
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
