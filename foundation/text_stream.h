// TEXT_STREAM: the character source and sink that the XML reader and the record writers share.
// It wraps an open C library file it does not own; the caller opens and closes the file.
#ifndef KELVANE_FOUNDATION_TEXT_STREAM_H
#define KELVANE_FOUNDATION_TEXT_STREAM_H

#include <cstdio>

struct TEXT_STREAM {
    FILE* file;  // attached file, or null

    TEXT_STREAM();
    ~TEXT_STREAM() {}  // the file belongs to the caller

    // Attaches an open file (null detaches).
    void attach_file(FILE* f);

    // Next byte as 0..255, or EOF (also when no file is attached).
    int getc();

    // Pushes c back so the next getc returns it (one character of push-back); returns c or EOF.
    int ungetc(int c);

    // Next line including its newline, at most len - 1 characters, terminated; null at end of
    // file (or when no file is attached).
    char* fgets(char* buf, int len);

    // Formatted print to the file; returns what vfprintf returns (-1 when no file is attached).
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

#endif
