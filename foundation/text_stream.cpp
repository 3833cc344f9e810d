/*
 * Forwards reads, push-back and prints to the attached C library file. With none attached, reads
 * answer as at end of file and printf gives -1, so callers need no check first.
 */
#include "foundation/text_stream.h"

#include <cstdarg>

TEXT_STREAM::TEXT_STREAM() : file(nullptr) {}

void TEXT_STREAM::attach_file(FILE* f) {
    file = f;
}

int TEXT_STREAM::getc() {
    return file ? std::getc(file) : EOF;
}

int TEXT_STREAM::ungetc(int c) {
    return file ? std::ungetc(c, file) : EOF;
}

char* TEXT_STREAM::fgets(char* buf, int len) {
    if (!file || !buf || len < 1) return nullptr;
    return std::fgets(buf, len, file);
}

int TEXT_STREAM::printf(const char* format, ...) {
    if (!file || !format) return -1;
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(file, format, ap);
    va_end(ap);
    return n;
}
