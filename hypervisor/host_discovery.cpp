// Where VirtualBox keeps its data, which version runs, and what the host offers.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"
#include "runtime/app_init_data.h"

namespace {

// The value after label up to the end of its line, stripped; empty when absent.
bool find_labelled_value(const std::string& output, const char* label, std::string& value) {
    size_t pos = output.find(label);
    if (pos == std::string::npos) return false;
    pos += std::char_traits<char>::length(label);
    size_t end = output.find('\n', pos);
    value = output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    strip_whitespace(value);
    return true;
}

// Runs a listing and takes the first value shown under label: the runner's
// result, or -161 when no non-empty value is listed.
int find_listed_value(vboxmanage::VBOX_VM& vm, const char* subcommand, const char* item,
                      const char* label, std::string& value) {
    std::string command = subcommand;
    std::string output;
    int retval = vm.vbm_popen(command, output, item, vboxmanage::VBM_CONFIGURE);
    if (!find_labelled_value(output, label, value)) return ERR_NOT_FOUND;
    if (value.empty()) return ERR_NOT_FOUND;
    return retval;
}

}  // namespace

bool VBOX_BASE::get_slot_directory(std::string& dir) {
    // A path buffer, not a name buffer: slot directories can be deep.
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) {
        dir.clear();
        return false;
    }
    dir = buf;
    return !dir.empty();
}

bool VBOX_BASE::is_virtualbox_version_newer(int maj, int min, int rel) {
    size_t pos = virtualbox_version.find("(Version: ");
    if (pos == std::string::npos) return false;
    int vmaj = 0, vmin = 0, vrel = 0;
    if (sscanf(virtualbox_version.c_str() + pos + 10, "%d.%d.%d", &vmaj, &vmin, &vrel) != 3) {
        return false;
    }
    if (vmaj != maj) return vmaj > maj;
    if (vmin != min) return vmin > min;
    return vrel > rel;
}

bool VBOX_BASE::is_remote_desktop_available() {
    // VirtualBox 7.2.6 moved the server out of the extension pack into VirtualBox itself.
    if (is_virtualbox_version_newer(7, 2, 5)) return true;
    return is_extpack_installed();
}

namespace vboxmanage {

int VBOX_VM::get_install_directory(std::string& dir) {
    dir.clear();
    return 0;
}

// The line of the --version output that holds the version ("7.1.4r165100"):
// a broken installation's start-up script may warn on the same stream first.
// Without such a line, the whole output without its line ends, as before.
static std::string version_line(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        strip_whitespace(line);
        int major = 0, minor = 0;
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])) &&
            sscanf(line.c_str(), "%d.%d", &major, &minor) == 2) {
            return line;
        }
        start = end + 1;
    }
    std::string v;
    for (char c : output) {
        if (c != '\r' && c != '\n') v += c;
    }
    return v;
}

int VBOX_VM::get_version_information(std::string& version) {
    std::string command = "--version ";
    std::string output;
    int retval = vbm_popen(command, output, "version check", VBM_CONFIGURE);
    if (retval == 0) {
        version = "VirtualBox VboxManage Interface (Version: " + version_line(output) + ")";
    }
    return retval;
}

int VBOX_VM::get_guest_additions(std::string& dir) {
    return find_listed_value(*this, "list systemproperties", "guest additions",
                             "Default Guest Additions ISO:", dir);
}

// "list ostypes" in both layouts VirtualBox has printed: "ID / Description: ID -- TEXT" and
// "ID: ID". One run through the runner (its time limit, locale and process handling), no
// retries and no trace files: the job check is a quick look that changes nothing.
int VBOX_VM::list_guest_types(std::vector<std::string>& ids) {
    ids.clear();
    std::string command = "VBoxManage -q list ostypes";
    std::string output;
    int rc = vbm_popen_raw(command, output);
    if (rc == ERR_FOPEN) return rc;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t eol = output.find('\n', pos);
        if (eol == std::string::npos) eol = output.size();
        std::string l = output.substr(pos, eol - pos);
        pos = eol + 1;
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
        ids.push_back(id.substr(a, b - a + 1));
    }
    return rc;
}

int VBOX_VM::get_default_network_interface(std::string& iface) {
    return find_listed_value(*this, "list bridgedifs", "default interface", "Name:", iface);
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string command = "list hostinfo ";
    std::string output;
    int retval = vbm_popen(command, output, "host info", VBM_CONFIGURE);
    bool ready = (retval == 0);

    if (output.empty()) {
        log_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (output.find("Processor count:") == std::string::npos) {
        log_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The start-up scripts' warnings when the kernel driver is missing: VMs cannot start,
    // though every command answers (exit status 0, the warning first on standard output).
    for (const char* warning : {"WARNING: The vboxdrv kernel module is not loaded.",
                                "WARNING: The character device /dev/vboxdrv does not exist."}) {
        if (output.find(warning) == std::string::npos) continue;
        log_msg("%s", warning);
        log_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
        break;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string command = "list extpacks";
    std::string output;
    int retval = vbm_popen(command, output, "extpack detection", VBM_PROBE);
    if (retval) return false;
    // VirtualBox 7.1 renamed the product, and the pack with it.
    bool named = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                 output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return named && output.find("VBoxVRDP") != std::string::npos;
}

int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    velor_get_init_data(aid);

    get_install_directory(virtualbox_install_directory);

    const char* vbox_user_home = getenv("VBOX_USER_HOME");
    const char* home = getenv("HOME");
    if (vbox_user_home) {
        virtualbox_home_directory = vbox_user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }

    // A sandboxed client account has no usable home of its own, so VirtualBox
    // keeps its data next to the project directory.
    if (aid.using_sandbox || !home) {
        virtualbox_home_directory = std::string(aid.project_dir) + "/../virtualbox";
        if (!is_dir(virtualbox_home_directory.c_str())) make_dir(virtualbox_home_directory.c_str());
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1)) {
            log_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    int retval = get_version_information(virtualbox_version);
    if (retval) return retval;

    // No known ISO just means an empty path.
    get_guest_additions(virtualbox_guest_additions);
    return 0;
}

}  // namespace vboxmanage
