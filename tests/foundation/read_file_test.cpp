// read_file_malloc and read_file_string.
#include "foundation/read_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"

namespace {
// Gives each test its own temporary directory with a 10000-byte file in it, and keeps the same
// bytes in content_ for comparison.
class ReadFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(nullptr, mkdtemp(dir_));
        path_ = std::string(dir_) + "/data";
        // Each run of 26 letters is shifted by one from the run before: i = 0 gives 'a', while i =
        // 26 gives (182 + 1) % 26 = 1, so 'b'. A read that starts at a slightly wrong offset
        // therefore doesn't match.
        for (int i = 0; i < 10000; i++) content_ += (char)('a' + (i * 7 + i / 26) % 26);
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(content_.data(), 1, content_.size(), f);
        fclose(f);
    }
    void TearDown() override {
        std::string cmd = std::string("rm -rf '") + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }

    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir_[32] = "/tmp/kelvane-read-XXXXXX";
    std::string path_;
    std::string content_;
};

// A max_len of 0 means no limit, and a limit at or above the file size also gives the whole file.
// A tail of 4096 starts at offset 10000 - 4096 = 5904.
TEST_F(ReadFile, HeadTailAndWhole) {
    struct Case {
        size_t max_len;
        bool tail;
        std::string expected;
    } cases[] = {
        {4096, true, content_.substr(10000 - 4096)},
        {4096, false, content_.substr(0, 4096)},
        {0, false, content_},
        {0, true, content_},
        {10000, true, content_},
        {20000, false, content_},
        {1, true, content_.substr(9999)},
    };
    for (const Case& c : cases) {
        // The old text must be replaced, not appended to.
        std::string s = "junk";
        EXPECT_EQ(0, read_file_string(path_.c_str(), s, c.max_len, c.tail));
        EXPECT_EQ(c.expected, s) << c.max_len << (c.tail ? " tail" : " head");
    }
}

TEST_F(ReadFile, MallocBufferIsTerminatedAfterTheBytesRead) {
    char* buf = nullptr;
    ASSERT_EQ(0, read_file_malloc(path_.c_str(), buf, 100, true));
    ASSERT_NE(nullptr, buf);
    // Building the string from a bare pointer reads up to the first zero byte, so this fails if
    // the terminator is missing or misplaced.
    EXPECT_EQ(content_.substr(9900), std::string(buf));
    free(buf);

    std::string empty_path = std::string(dir_) + "/empty";
    fclose(fopen(empty_path.c_str(), "w"));
    buf = nullptr;
    // An empty file is a success with a buffer holding just the terminator, and the caller still
    // has to free it.
    ASSERT_EQ(0, read_file_malloc(empty_path.c_str(), buf));
    ASSERT_NE(nullptr, buf);
    EXPECT_EQ(0, buf[0]);
    free(buf);
}

// A log tail padded with zeros (a crash in the middle of a write) keeps what
// follows the padding, so the failure texts after it are still found.
TEST_F(ReadFile, StringKeepsEveryByteAfterZeroPadding) {
    std::string p = std::string(dir_) + "/zero";
    const std::string bytes = std::string("ab") + std::string(4096, '\0') + "VERR_NO_MEMORY\n";
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    std::string s;
    EXPECT_EQ(0, read_file_string(p.c_str(), s));
    EXPECT_EQ(bytes, s);
    // The text after the padding is 15 bytes long, so the last 100 bytes are 85 zeros followed by
    // the text.
    EXPECT_EQ(0, read_file_string(p.c_str(), s, 100, true));
    EXPECT_EQ(bytes.substr(bytes.size() - 100), s);
    EXPECT_NE(std::string::npos, s.find("VERR_NO_MEMORY"));
}

TEST_F(ReadFile, MissingFileIsNotFoundAndEmptiesTheString) {
    std::string s = "left over";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string((std::string(dir_) + "/none").c_str(), s));
    EXPECT_EQ("", s);
    char* buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc((std::string(dir_) + "/none").c_str(), buf));
    EXPECT_EQ(nullptr, buf);
}

TEST_F(ReadFile, UnreadableFileIsFopenFailure) {
    // Permission bits don't stop root from opening the file, so the expected failure could not
    // happen.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ASSERT_EQ(0, chmod(path_.c_str(), 0));
    std::string s;
    EXPECT_EQ(ERR_FOPEN, read_file_string(path_.c_str(), s));
}

}  // namespace
