// The one place that starts VBoxManage: composes the command line, runs it
// through the shell, reads the result code from its output, retries, traces.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/util.h"
#include "hypervisor/log_msg.h"
#include "hypervisor/vboxmanage.h"

namespace vboxmanage {

void append_quoted(std::string& command, const std::string& value) {
    command += '"';
    for (char c : value) {
        // The characters the shell still interprets between double quotes.
        if (c == '"' || c == '\\' || c == '$' || c == '`') command += '\\';
        command += c;
    }
    command += '"';
}

std::string quoted(const std::string& value) {
    std::string s;
    append_quoted(s, value);
    return s;
}

int VBOX_VM::vbm_popen(std::string& command, std::string& output, const char* item, bool log_error,
                       bool retry_failures, bool log_trace) {
    command = "VBoxManage -q " + command;

    int retval = 0;
    int retry_count = 0;
    double sleep_interval = 1.0;
    std::string notes;

    for (;;) {
        retval = vbm_popen_raw(command, output);
        if (log_trace) write_trace_log(command, output, retval);
        if (retval == 0) break;

        if (retval == VBOX_CODE_SESSION_LOCKED) {
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. VELOR cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retry_count) sleep_interval *= 2;
        }
        if (retval == VBOX_CODE_SERVER_EXEC_FAILURE) {
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retry_count) sleep_interval *= 2;
        }

        if (!retry_failures && retval != VBOX_CODE_SESSION_LOCKED &&
            retval != VBOX_CODE_SERVER_EXEC_FAILURE) {
            break;
        }
        if (retry_count > 4) break;

        retry_count++;
        sleep_seconds(sleep_interval);
    }

    if (retval && log_error) {
        if (!notes.empty()) {
            output += "\nNotes:\n\n";
            output += notes;
        }
        log_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", retval,
                command.c_str(), output.c_str());
    }
    return retval;
}

int VBOX_VM::vbm_popen_raw(std::string& command, std::string& output) {
    int retval = 0;
    output.clear();

    std::string line = command + " 2>&1";
    FILE* fp = popen(line.c_str(), "r");
    if (!fp) {
        log_msg("vbm_popen popen failed! (%d).", errno);
        retval = ERR_FOPEN;
    } else {
        char buf[256];
        for (;;) {
            size_t n = fread(buf, 1, sizeof(buf), fp);
            if (n) output.append(buf, n);
            if (n == sizeof(buf)) continue;
            // The CPU-sampling timer interrupts reads; only end of file or a
            // real error ends the capture.
            if (ferror(fp) && errno == EINTR) {
                clearerr(fp);
                continue;
            }
            break;
        }
        int status = pclose(fp);

        size_t pos = output.find("(0x");
        // The shell's own "not found" (127) or "cannot execute" (126): the tool never ran, so
        // its silence about a result code must not pass for success.
        if (pos == std::string::npos && status != -1 && WIFEXITED(status) &&
            (WEXITSTATUS(status) == 127 || WEXITSTATUS(status) == 126)) {
            retval = ERR_FOPEN;
        }
        if (pos != std::string::npos) {
            size_t start = pos + 1;
            size_t end = output.find(')', start);
            std::string code = output.substr(start, end == std::string::npos ? std::string::npos
                                                                              : end - start);
            retval = static_cast<int>(static_cast<unsigned int>(strtoul(code.c_str(), nullptr, 16)));
        }
    }

    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        retval = VBOX_CODE_RPC_SERVER_UNAVAILABLE;
    }
    return retval;
}

void VBOX_VM::write_trace_log(const std::string& command, const std::string& output, int retval) {
    FILE* f = fopen("vbox_replay.txt", "ae");
    if (f) {
        fprintf(f, "%s\n", command.c_str());
        fclose(f);
    }

    f = fopen("vbox_trace.txt", "ae");
    if (f) {
        fputs(log_line_prefix().c_str(), f);
        fprintf(f, "\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", command.c_str(), retval,
                output.c_str());
        fclose(f);
    }
}

}  // namespace vboxmanage
