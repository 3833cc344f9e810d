// Runtime initialisation, the lock file, the marker files and the exit path.
#include "runtime/api.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/str_util.h"

// A step that fails leaves its own short message in buf in place of the time, so a log line still
// gets a prefix. At 14:05:09 local time, pid 4211 gives "14:05:09 (4211):", cut to fit len.
char* velor_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    time_t x = time(nullptr);
    if (x == (time_t)-1) {
        strlcpy(buf, "time() failed", len);
        return buf;
    }
    struct tm tm;
    if (!localtime_r(&x, &tm)) {
        strlcpy(buf, "localtime() failed", len);
        return buf;
    }
    char tbuf[64];
    if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tm) == 0) {
        strlcpy(buf, "strftime() failed", len);
        return buf;
    }
    if (snprintf(buf, len, "%s (%d):", tbuf, (int)getpid()) < 0) {
        strlcpy(buf, "sprintf() failed", len);
    }
    return buf;
}
