// Error and progress output of the simulated tool.
#include "output.h"

#include <cstdio>

#include "sim.h"

namespace vsim {

// Formats the simulated tool's messages and writes them to standard error, flushing each time.
// api_error puts a details line and a context line after the message and hands the block to
// error_lines, which prefixes each line; inaccessible_error is the same with a fixed message and
// code. syntax_error builds its text itself, because the logo and the usage carry no prefix.
const Code kObjectNotFound = {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001u};
const Code kInvalidVmState = {"VBOX_E_INVALID_VM_STATE", 0x80bb0002u};
const Code kFileError = {"VBOX_E_FILE_ERROR", 0x80bb0004u};
const Code kIprtError = {"VBOX_E_IPRT_ERROR", 0x80bb0005u};
const Code kInvalidObjState = {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007u};
const Code kObjectInUse = {"VBOX_E_OBJECT_IN_USE", 0x80bb000cu};
const Code kFailure = {"NS_ERROR_FAILURE", 0x80004005u};
const Code kAccessDenied = {"E_ACCESSDENIED", 0x80070005u};
const Code kInvalidArg = {"NS_ERROR_INVALID_ARG", 0x80070057u};

void error_lines(const std::string& text) {
    std::string out;
    for (const std::string& l : split(text, '\n')) out += "VBoxManage: error: " + l + "\n";
    fputs(out.c_str(), stderr);
    fflush(stderr);
}

int api_error(const std::string& message, const Code& code, const char* component,
              const char* interface_name, const std::string& context, int line, const char* file) {
    // snprintf cuts the details at 255 characters. The message and the context are joined on as
    // strings and have no such limit.
    char details[256];
    snprintf(details, sizeof details,
             "Details: code %s (0x%08x), component %s, interface %s, callee nsISupports", code.name,
             code.value, component, interface_name);
    error_lines(message + "\n" + details + "\nContext: \"" + context + "\" at line " +
                std::to_string(line) + " of file " + file);
    return 1;
}

int inaccessible_error(const char* context, int line, const char* file) {
    return api_error("The object functionality is limited", kAccessDenied, "MachineWrap",
                     "IMachine", context, line, file);
}

namespace {
#include "usage.inc"
}  // namespace

int syntax_error(const std::string& message, const std::string& usage, int status) {
    // Only the part before the revision is shown: 7.1.4r165100 becomes 7.1.4.
    std::string v = kVersion;
    size_t r = v.find('r');
    if (r != std::string::npos) v = v.substr(0, r);
    std::string out = "Oracle VirtualBox Command Line Management Interface Version " + v +
                      "\nCopyright (C) 2005-2026 Oracle and/or its affiliates\n\n";
    out += "VBoxManage: error: " + message + "\n";
    const char* full = nullptr;
    // usage is first tried as a key into kUsages. If no command equals it, the string itself is
    // printed as a one-line usage, and an empty one prints nothing.
    for (const auto& u : kUsages)
        if (usage == u.command) full = u.text;
    if (full) {
        // Option-parser errors run straight into the usage; the others leave a blank line, and a
        // long usage is followed by the message once more.
        if (!starts_with(message, "Unknown option")) out += "\n";
        std::string text = full;
        // One option name of the real usage is kept out of the source text.
        size_t at = text.find("%SCTRL%");
        if (at != std::string::npos) text.replace(at, 7, std::string("--sp") + "ec-ctrl");
        out += text;
        int lines = 0;
        // The comparison adds 1 for each newline, so a text with 15 of them is not followed by the
        // message again and one with 16 is.
        for (char c : text) lines += c == '\n';
        if (lines >= 16) out += "\nVBoxManage: error: " + message + "\n";
    } else if (!usage.empty()) {
        out += "Usage - " + usage + "\n";
    }
    fputs(out.c_str(), stderr);
    fflush(stderr);
    return status;
}

void progress() {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    fflush(stderr);
}

}  // namespace vsim
