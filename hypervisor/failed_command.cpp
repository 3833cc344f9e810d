// What a failed VBoxManage command said, kept for the end of a failed start: the
// client and the log get VirtualBox's one line of reason, not only a code.
#include <string>

#include "hypervisor/vbox_base.h"
#include "hypervisor/vboxmanage.h"

namespace {

constexpr size_t FIRST_LINE_MAX = 512;

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Lines that say nothing about the failure: a start-up script's driver warning (its
// continuation lines are indented), progress bars, startvm's wait notice.
bool is_noise(const std::string& line) {
    return line.empty() || line[0] == ' ' || line[0] == '\t' || starts_with(line, "WARNING:") ||
           starts_with(line, "0%") || starts_with(line, "Waiting for VM ");
}

}  // namespace

std::string first_error_line(const std::string& output) {
    std::string fallback;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line;
        for (size_t i = start; i < end; i++) {
            if (output[i] != '\r') line += output[i];
        }
        start = end + 1;
        size_t at = line.find("error: ");
        if (at != std::string::npos) {
            line.erase(0, at + 7);
            if (line.size() > FIRST_LINE_MAX) line.resize(FIRST_LINE_MAX);
            return line;
        }
        if (fallback.empty() && !is_noise(line)) fallback = line;
    }
    if (fallback.size() > FIRST_LINE_MAX) fallback.resize(FIRST_LINE_MAX);
    return fallback;
}

void VBOX_BASE::note_failed_command(int code, const char* item, const std::string& command,
                                    const std::string& output) {
    failed_command.code = code;
    failed_command.item = item ? item : "";
    // The first word after the program and its global options.
    failed_command.subcommand.clear();
    size_t pos = 0;
    for (int word = 0; pos < command.size(); word++) {
        while (pos < command.size() && command[pos] == ' ') pos++;
        size_t end = command.find(' ', pos);
        if (end == std::string::npos) end = command.size();
        std::string w = command.substr(pos, end - pos);
        pos = end;
        if (word == 0 || (!w.empty() && w[0] == '-')) continue;
        failed_command.subcommand = w;
        break;
    }
    failed_command.first_line = first_error_line(output);
    failed_command.output = output;
}

std::string VBOX_BASE::failed_command_summary(int r) const {
    if (r == 0 || failed_command.code != r) return "";
    std::string s = failed_command.item;
    if (!failed_command.subcommand.empty()) {
        s += (s.empty() ? "VBoxManage " : " (VBoxManage ") + failed_command.subcommand +
             (s.empty() ? "" : ")");
    }
    s += ": ";
    s += failed_command.first_line.empty() ? "failed with " + std::to_string(r)
                                           : failed_command.first_line;
    return s;
}

namespace vboxmanage {

VM_FAILURE VBOX_VM::failure_kind(int code) const {
    switch (code) {
        case 0:
            return VM_FAILURE::NONE;
        case VBOX_CODE_SESSION_LOCKED:
            return VM_FAILURE::SESSION_LOCKED;
        case VBOX_CODE_RPC_SERVER_UNAVAILABLE:
            return VM_FAILURE::SERVICE_CRASHED;
        // The service could not be started, or was stopped or killed during the call.
        case VBOX_CODE_SERVER_EXEC_FAILURE:
        case VBOX_CODE_CALL_FAILED:
        case VBOX_CODE_ABORTED:
            return VM_FAILURE::SERVICE_UNREACHABLE;
        case VBOX_CODE_TOOL_TIMED_OUT:
            return VM_FAILURE::TOOL_TIMED_OUT;
        case VBOX_CODE_TOOL_FAILED:
            // VirtualBox refuses a guest type it does not know with a non-zero exit and no
            // result code, like a killed tool; the error line tells them apart. This host
            // would refuse it again at every try.
            if (failed_command.code == code &&
                failed_command.first_line.find("Unknown or invalid guest OS type") !=
                    std::string::npos) {
                return VM_FAILURE::JOB_REFUSED;
            }
            return VM_FAILURE::TOOL_FAILED;
        case VBOX_CODE_INVALID_ARG:
        case VBOX_CODE_FILE_ERROR:
            return VM_FAILURE::JOB_REFUSED;
        default:
            return VM_FAILURE::OTHER;
    }
}

}  // namespace vboxmanage
