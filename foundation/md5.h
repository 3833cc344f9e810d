// MD5 message digest (RFC 1321) as lower-case hexadecimal text.
#ifndef KELVANE_FOUNDATION_MD5_H
#define KELVANE_FOUNDATION_MD5_H

#include <cstddef>
#include <string>

// Writes the 32 hex digits of the digest of data[0..len) and a terminator into out (>= 33
// bytes); returns 0.
int md5_block(const unsigned char* data, size_t len, char* out);

// The 32 hex digits of the digest of the string's bytes.
std::string md5_string(const std::string& s);

#endif
