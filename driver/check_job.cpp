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
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/job_file.h"
#include "driver/job_reference.h"
#include "foundation/error_numbers.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/vbox_job.h"
#include "hypervisor/vm_factory.h"
#include "runtime/app_init_data.h"

namespace {

// Unknown element names printed before the rest is only counted.
constexpr size_t MAX_UNKNOWN_SHOWN = 50;
// Lines listed for one unknown name.
constexpr size_t MAX_LINES_SHOWN = 5;

std::string lower_case(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of ids whose key is closest to name (case aside), when it is a near miss.
std::string without_underscores(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    return s;
}

// The value of ids whose key is closest to name (case aside), when it is a near miss. A
// left-out or extra '_' counts least, so "Ubuntu64" finds "Ubuntu_64" before "Ubuntu14".
std::string nearest_of(const std::string& name, const std::map<std::string, std::string>& ids) {
    std::string best;
    size_t best_d = std::string::npos, best_bare = std::string::npos;
    const std::string bare = without_underscores(name);
    for (const auto& id : ids) {
        size_t d = edit_distance(name, id.second);
        size_t d_bare = edit_distance(bare, without_underscores(id.second));
        if (d_bare < best_bare || (d_bare == best_bare && d < best_d)) {
            best_bare = d_bare;
            best_d = d;
            best = id.second;
        }
    }
    return near_miss(name, best_d) ? best : "";
}

bool is_file(const std::string& path) {
    // stat follows symbolic links, so a link to a regular file passes, while a directory or a
    // dangling link does not.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void check_images(JOB_FILE_REVIEW& out, const std::string& text, const std::string& dir,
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
            out.add(JOB_FINDING::WARNING, 0,
                    "no " + name + " in " + dir +
                        "; only numbered images, which the job uses only with --vmimage N");
        } else {
            out.add(JOB_FINDING::ERROR, 0, "the disk image " + name + " is missing from " + dir);
        }
    }
    for (const std::string& name : job.copy_to_shared) {
        if (!is_file(dir + "/" + name)) {
            out.add(JOB_FINDING::WARNING, first_line_of(text, "copy_to_shared"),
                    "<copy_to_shared> names \"" + name + "\", which is not in " + dir);
        }
    }
}

// What "list ostypes" told about the local VirtualBox's guest types.
enum class GuestTypes { LISTED, NO_TOOL, NO_ANSWER };

// The local hypervisor's guest type ids, by their lower-case form.
GuestTypes list_ostypes(std::map<std::string, std::string>& ids) {
    std::unique_ptr<VBOX_BASE> vm = make_vm();
    std::vector<std::string> listed;
    int rc = vm->list_guest_types(listed);
    if (rc == ERR_FOPEN) return GuestTypes::NO_TOOL;
    for (const std::string& id : listed) ids[lower_case(id)] = id;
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
        // One processor's line is enough. Where no such line exists the set stays empty, which the
        // caller takes as unknown, not as a processor without features.
        break;
    }
    return flags;
}

// Facts of this host, not of the job: the volunteers' hosts differ, so these are
// warnings, and the run never takes them for job errors.
void check_guest_type(JOB_FILE_REVIEW& out, const std::string& text, const VBOX_JOB& job) {
    int line = first_line_of(text, "os_name");
    std::map<std::string, std::string> ids;
    switch (list_ostypes(ids)) {
        case GuestTypes::NO_TOOL:
            out.add(JOB_FINDING::NOTE, line,
                    "no VBoxManage on PATH: os_name not checked against VirtualBox");
            break;
        case GuestTypes::NO_ANSWER:
            out.add(JOB_FINDING::NOTE, line,
                    "'VBoxManage list ostypes' gave no guest types: os_name not checked");
            break;
        case GuestTypes::LISTED:
            if (!job.os_name.empty() && !ids.count(lower_case(job.os_name))) {
                std::string msg = "os_name \"" + job.os_name +
                                  "\" is not a guest type of the local VirtualBox "
                                  "('VBoxManage list ostypes'), which refuses to create the VM";
                std::string near = nearest_of(job.os_name, ids);
                if (!near.empty()) msg += "; did you mean \"" + near + "\"?";
                out.add(JOB_FINDING::WARNING, line, msg);
            }
            break;
    }
    if (job.os_name.empty()) {
        out.add(JOB_FINDING::WARNING, 0,
                "no <os_name>: VirtualBox makes the guest of type \"Other\"");
    }
    if (job.os_name.find("_64") == std::string::npos) return;
    std::set<std::string> flags = cpu_flags();
    if (flags.empty()) return;
    if (!flags.count("vmx") && !flags.count("svm")) {
        out.add(JOB_FINDING::WARNING, line,
                "os_name \"" + job.os_name +
                    "\" is a 64-bit guest, and this host's processor has no hardware "
                    "virtualisation (neither vmx nor svm): the VM cannot run here, and "
                    "such hosts get a temporary exit");
    } else if (flags.count("hypervisor")) {
        out.add(JOB_FINDING::WARNING, line,
                "os_name \"" + job.os_name +
                    "\" is a 64-bit guest, and this host runs under a hypervisor, "
                    "where hardware virtualisation is turned off: the VM cannot run "
                    "here, and such hosts get a temporary exit");
    }
}

}  // namespace

int check_job(const std::string& dir) {
    std::string path = dir + "/vbox_job.xml";
    // A job file the client delivers as a link file names the real one.
    char resolved[1024];
    velor_resolve_filename(path.c_str(), resolved, sizeof(resolved));
    if (path != resolved) path = resolved[0] == '/' ? resolved : dir + "/" + resolved;

    VBOX_JOB job;
    JOB_FILE_REVIEW out;
    read_job_file(path, job, out);
    if (out.complete) {
        check_images(out, out.text, dir, job);
        check_guest_type(out, out.text, job);
    }
    for (const JOB_FINDING& f : out.in_order()) printf("%s\n", out.show(f).c_str());
    int errors = out.count(JOB_FINDING::ERROR), warnings = out.count(JOB_FINDING::WARNING);
    if (errors) {
        printf("%d error%s, %d warning%s: the job cannot work as written. Job file reference: %s\n",
               errors, errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s",
               job_reference_path().c_str());
        return CHECK_JOB_BROKEN;
    }
    printf("%s: no errors, %d warning%s. Job file reference: %s\n", path.c_str(), warnings,
           warnings == 1 ? "" : "s", job_reference_path().c_str());
    return CHECK_JOB_OK;
}

int check_job_main(int argc, char** argv) {
    // argv[1] is the --check-job option itself, so the directory is argv[2]. Without it the
    // current directory is checked.
    if (argc > 3) {
        fprintf(stderr, "usage: kelvane --check-job [DIR]\n");
        return CHECK_JOB_USAGE;
    }
    return check_job(argc == 3 ? argv[2] : ".");
}
