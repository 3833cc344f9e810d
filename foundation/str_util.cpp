// Bounded string functions, white-space stripping and time stamps.
#include "foundation/str_util.h"

#include <cctype>
#include <ctime>

namespace {

// Only ASCII counts: a UTF-8 or Latin-1 byte must never be taken for a blank.
bool is_ascii_space(unsigned char c) {
    return c < 128 && isspace(c);
}

}  // namespace

const char* time_to_string(double t) {
    // Per thread: the timer thread and the main thread both stamp their messages.
    static thread_local char buf[100];
    if (t == 0) {
        strcpy(buf, "---");
        return buf;
    }
    time_t x = (time_t)t;
    struct tm tm;
    if (!localtime_r(&x, &tm) || strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm) == 0) {
        buf[0] = 0;
    }
    return buf;
}

void strip_whitespace(char* str) {
    if (!str) return;
    char* p = str;
    while (*p && is_ascii_space((unsigned char)*p)) p++;
    if (p != str) strcpy_overlap(str, p);
    size_t n = strlen(str);
    while (n > 0 && is_ascii_space((unsigned char)str[n - 1])) n--;
    str[n] = 0;
}

void strip_whitespace(std::string& str) {
    size_t start = 0;
    while (start < str.size() && is_ascii_space((unsigned char)str[start])) start++;
    str.erase(0, start);
    size_t n = str.size();
    while (n > 0 && is_ascii_space((unsigned char)str[n - 1])) n--;
    str.erase(n);
}

#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = strlen(src);
    if (size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return len;
}

size_t strlcat(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    if (size == 0) return src_len;
    // Never look past the buffer for a terminator that may not be there.
    size_t dst_len = strnlen(dst, size);
    if (dst_len >= size - 1) return dst_len + src_len;
    size_t room = size - 1 - dst_len;
    size_t n = src_len < room ? src_len : room;
    memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = 0;
    return dst_len + src_len;
}
#endif

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}
