// The wrapper's log line on standard error: local time, process id, message.
#ifndef KELVANE_HYPERVISOR_LOG_MSG_H
#define KELVANE_HYPERVISOR_LOG_MSG_H

#include <string>

// "YYYY-MM-DD HH:MM:SS (pid): " for the current local time; the trace log uses it too.
std::string log_line_prefix();

// Writes "YYYY-MM-DD HH:MM:SS (pid): " + the printf-style message + "\n" to
// standard error in one write. Returns the length of the message part; a null
// format writes nothing and returns 0.
int log_msg(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif
