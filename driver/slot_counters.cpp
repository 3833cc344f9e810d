/*
 * Parses and rewrites one small decimal file per count; a failed read becomes 0, so only writing
 * and deleting report errors.
 */
#include "driver/slot_counters.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/filesys.h"
#include "foundation/read_file.h"

int read_slot_count(const char* name) {
    std::string text;
    if (read_file_string(name, text)) return 0;
    const char* p = text.c_str();
    char* end = nullptr;
    errno = 0;
    long n = strtol(p, &end, 10);
    // No digits, a value too big for long, a negative one or one past INT_MAX: all read as 0.
    if (end == p || errno || n < 0 || n > INT_MAX) return 0;
    while (*end == '\n' || *end == ' ') end++;
    // Trailing newlines and spaces pass, so "3\n" gives 3 but "3x" gives 0.
    if (*end) return 0;
    return static_cast<int>(n);
}

int write_slot_count(const char* name, int count) {
    return write_file_atomic(name, std::to_string(count) + "\n");
}

int increment_slot_count(const char* name, int* write_error) {
    int count = read_slot_count(name);
    // Stays at INT_MAX, as adding one would overflow.
    if (count < INT_MAX) count++;
    int rc = write_slot_count(name, count);
    if (write_error) *write_error = rc;
    return count;
}

int reset_slot_count(const char* name) {
    return delete_file(name);
}
