// Bounded string copies, white-space stripping and the time stamp text of log messages.
#ifndef KELVANE_FOUNDATION_STR_UTIL_H
#define KELVANE_FOUNDATION_STR_UTIL_H

#include <cstddef>
#include <cstring>
#include <string>

// "---" for a time of exactly 0, otherwise the local time as "%d-%b-%Y %H:%M:%S". The text lives
// in a per-thread buffer that is valid until this thread's next call.
const char* time_to_string(double t);

// Removes leading and trailing ASCII white space in place; bytes of 128 and above are kept.
void strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Newer C libraries provide strlcpy/strlcat with the same contract; use theirs there.
#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
// Copies at most size - 1 characters and terminates (nothing when size is 0); returns
// strlen(src), so a result >= size means the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t size);

// Appends to dst so that it holds at most size - 1 characters; returns strlen(dst) before the
// call plus strlen(src).
size_t strlcat(char* dst, const char* src, size_t size);
#endif

// Copies src (terminator included) forward byte by byte; safe when dst lies before src in the
// same buffer.
void strcpy_overlap(char* dst, const char* src);

#endif
