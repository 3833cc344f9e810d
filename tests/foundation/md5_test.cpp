// MD5 against the RFC 1321 test suite and against the system's md5sum.
#include "foundation/md5.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each pair goes through both entry points: md5_string returns a std::string, md5_block fills the
// caller's buffer and returns 0.
TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* input;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.digest, md5_string(c.input)) << '"' << c.input << '"';
        char out[40];
        // The digest takes 32 hex characters plus a terminating zero, out[0] to out[32]. Filling
        // with 'Z' first lets the last check notice a write beyond that.
        memset(out, 'Z', sizeof(out));
        EXPECT_EQ(0, md5_block((const unsigned char*)c.input, strlen(c.input), out));
        EXPECT_STREQ(c.digest, out);
        EXPECT_EQ('Z', out[33]);
    }
}

TEST(Md5, StringDigestCoversEmbeddedZeroBytes) {
    // The explicit length 3 keeps the zero and the 'b'. Hashing only up to the first zero would
    // give the digest of "a" and fail the comparison.
    std::string with_zero("a\0b", 3);
    EXPECT_NE(md5_string("a"), md5_string(with_zero));
    EXPECT_EQ(32u, md5_string(with_zero).size());
}

// Bytes that exercise every byte value and no period that would hide a block-order mistake.
std::vector<unsigned char> test_bytes(size_t n) {
    std::vector<unsigned char> v(n);
    // A fixed seed gives the same bytes on each run. It must not be zero, because the xorshift
    // steps below turn zero into zero.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = (unsigned char)x;
    }
    return v;
}

// Keeps the 32 hex digits in front of the file name. With no output the result is empty, so the
// caller's comparison fails rather than being skipped.
std::string system_md5sum(const std::string& path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[128] = {};
    if (!fgets(buf, sizeof(buf), p)) buf[0] = 0;
    pclose(p);
    return std::string(buf).substr(0, 32);
}

TEST(Md5, AgreesWithMd5sumAcrossBlockBoundaries) {
    char dir[] = "/tmp/kelvane-md5-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    // MD5 padding needs at least one byte plus an eight-byte length: 55 + 9 = 64 still fits one
    // block, while 56 spills into a second. 119 and 120 repeat this one block later.
    const size_t sizes[] = {0,    1,     55,    56,    57,      63,      64,          65,   119,
                            120,  127,   128,   129,   191,     192,     1000,        4095, 4096,
                            4097, 65535, 65536, 65537, 1048575, 1048576, 1048576 + 77};
    for (size_t n : sizes) {
        std::vector<unsigned char> data = test_bytes(n);
        std::string path = std::string(dir) + "/f" + std::to_string(n);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        if (n) {
            ASSERT_EQ(n, fwrite(data.data(), 1, n, f));
        }
        // Closing flushes the buffered bytes, so md5sum reads the whole file.
        fclose(f);
        char out[33];
        md5_block(data.data(), n, out);
        EXPECT_EQ(system_md5sum(path), out) << n << " bytes";
        unlink(path.c_str());
    }
    rmdir(dir);
}

}  // namespace
