// Whole-file reads, or the first or last bytes of a file.
#include "foundation/read_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"

// The bytes of a file (its last or first max_len when given) in a malloc'ed
// buffer with a terminating zero after them; n is how many were read.
static int read_file_bytes(const char* path, char*& buf, size_t& n, size_t max_len, bool tail) {
    double dsize;
    int retval = file_size(path, dsize);
    if (retval) return retval;
    FILE* f = fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t size = (size_t)dsize;
    if (max_len && size > max_len) {
        if (tail) fseeko(f, (off_t)(size - max_len), SEEK_SET);
        size = max_len;
    }
    char* p = (char*)malloc(size + 1);
    if (!p) {
        fclose(f);
        return ERR_MALLOC;
    }
    n = fread(p, 1, size, f);
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    size_t n = 0;
    return read_file_bytes(path, buf, n, max_len, tail);
}

int read_file_string(const char* path, std::string& result, size_t max_len, bool tail) {
    result.erase();
    char* buf = nullptr;
    size_t n = 0;
    int retval = read_file_bytes(path, buf, n, max_len, tail);
    if (retval) return retval;
    // Every byte read: a log padded with zeros (a crash mid-write) still shows
    // the lines after the padding.
    result.assign(buf, n);
    free(buf);
    return 0;
}
