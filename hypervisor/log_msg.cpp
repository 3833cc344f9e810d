/*
 * Builds each log line in memory, measuring the message first so its length has no fixed limit,
 * then writes it to stderr.
 */
#include "hypervisor/log_msg.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/clock.h"

std::string log_line_prefix() {
    time_t now = static_cast<time_t>(dtime());
    struct tm tm_now;
    char stamp[64] = "";
    if (localtime_r(&now, &tm_now)) strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm_now);
    char prefix[128];
    snprintf(prefix, sizeof(prefix), "%s (%d): ", stamp, static_cast<int>(getpid()));
    return prefix;
}

int log_msg(const char* format, ...) {
    if (!format) return 0;

    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // Measuring uses up ap, so the second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string msg;
    if (n > 0) {
        // One extra byte for vsnprintf's terminating NUL: "abc" gives n = 3, takes 4, and is cut
        // back to 3.
        msg.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&msg[0], msg.size(), format, ap2);
        msg.resize(static_cast<size_t>(n));
    }
    va_end(ap2);

    // One write per line keeps lines whole when other writers share stderr.
    std::string line = log_line_prefix();
    line += msg;
    line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
    // After a formatting error n is negative: the line went out with an empty message.
    return n > 0 ? n : 0;
}
