// How the simulated tool reports: the API error block, syntax errors and progress bars, in the
// layouts the real VBoxManage uses.
#pragma once

#include <string>

namespace vsim {

// Result codes with the symbolic names the tool prints.
struct Code {
    const char* name;
    unsigned value;
};
extern const Code kObjectNotFound;   // VBOX_E_OBJECT_NOT_FOUND
extern const Code kInvalidVmState;   // VBOX_E_INVALID_VM_STATE
extern const Code kFileError;        // VBOX_E_FILE_ERROR
extern const Code kIprtError;        // VBOX_E_IPRT_ERROR
extern const Code kInvalidObjState;  // VBOX_E_INVALID_OBJECT_STATE
extern const Code kObjectInUse;      // VBOX_E_OBJECT_IN_USE
extern const Code kFailure;          // NS_ERROR_FAILURE
extern const Code kInvalidArg;       // NS_ERROR_INVALID_ARG
extern const Code kAccessDenied;     // E_ACCESSDENIED

// Writes text to standard error with "VBoxManage: error: " before every line.
void error_lines(const std::string& text);
// The error block of a failed API call; returns the exit status 1.
int api_error(const std::string& message, const Code& code, const char* component,
              const char* interface_name, const std::string& context, int line, const char* file);
// The answer about an inaccessible machine to anything that needs its settings.
int inaccessible_error(const char* context, int line, const char* file);
// A syntax error with the logo and a one-line usage; returns status.
int syntax_error(const std::string& message, const std::string& usage, int status = 2);
// The progress bar the tool prints on standard error for long operations.
void progress();

}  // namespace vsim
