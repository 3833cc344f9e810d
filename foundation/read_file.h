// Whole-file reads, or the first or last bytes of a file.
#ifndef KELVANE_FOUNDATION_READ_FILE_H
#define KELVANE_FOUNDATION_READ_FILE_H

#include <cstddef>
#include <string>

// Reads a whole file (or its first/last max_len bytes when max_len != 0) into a new
// zero-terminated malloc buffer the caller frees. 0, ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);

// As read_file_malloc, into a string holding every byte read (zero bytes too); the string is
// emptied first.
int read_file_string(const char* path, std::string& result, size_t max_len = 0, bool tail = false);

#endif
