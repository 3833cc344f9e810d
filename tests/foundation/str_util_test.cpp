// Error messages, time stamps, white-space stripping and bounded copies.
#include "foundation/str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/error_numbers.h"

namespace {

// Pins the exact wording for a sample of numbers, including HTTP status codes, which share the
// function with the negative error numbers.
TEST(ErrorString, NamedNumbersHaveTheirMessages) {
    struct Case {
        int number;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {ERR_MALLOC, "malloc() failed"},
        {ERR_WRITE, "write() failed"},
        {ERR_FREAD, "fread() failed"},
        {ERR_FWRITE, "fwrite() failed"},
        {ERR_FOPEN, "fopen() failed"},
        {ERR_UNLINK, "unlink() failed"},
        {ERR_XML_PARSE, "unexpected XML tag or syntax"},
        {ERR_NULL, "unexpected null pointer"},
        {ERR_OPEN, "open() failed"},
        {ERR_SHMGET, "shmget() failed"},
        {ERR_SHMAT, "shmat() failed"},
        {ERR_FORK, "fork() failed"},
        {ERR_EXEC, "exec() failed"},
        {ERR_NOT_EXITED, "process didn't exit"},
        {ERR_SOCKET, "socket() failed"},
        {ERR_FCNTL, "fcntl() failed"},
        {ERR_NOT_FOUND, "not found"},
        {ERR_KILL, "kill() or TerminateProcess() failed"},
        {ERR_INVALID_PARAM, "invalid parameter"},
        {ERR_SIGNAL_OP, "signal op"},
        {ERR_BIND, "bind() failed"},
        {ERR_TIMEOUT, "timeout"},
        {ERR_MKDIR, "mkdir() failed"},
        // Texts kept exactly as tools print them, typos included.
        {-139, "gets()/fgets() failedj"},
        {-100, "select() failed"},
        {-225, "file name is empty or has '..'"},
        {-238, "HTTPS needed"},
        {404, "HTTP file not found"},
        {503, "HTTP service unavailable"},
        {504, "HTTP gateway timeout"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.text, error_string(c.number)) << c.number;
}

TEST(ErrorString, GapsAndUnknownNumbersUseTheGenericForm) {
    // Numbers inside the known range that have no message of their own. They must come out as
    // "Error " and the number, just like numbers outside the range.
    const int gaps[] = {-141, -142, -177, -188, -207, -214, -215,
                        -219, -220, -221, -228, -233, -234, -236};
    for (int n : gaps) {
        EXPECT_EQ("Error " + std::to_string(n), error_string(n));
    }
    EXPECT_STREQ("Error -99", error_string(-99));
    EXPECT_STREQ("Error -239", error_string(-239));
    EXPECT_STREQ("Error 1", error_string(1));
    EXPECT_STREQ("Error 405", error_string(405));
    // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
    // would not be an int expression.
    EXPECT_STREQ("Error -2147483648", error_string(-2147483647 - 1));
}

// From -100 down to -238 there are 139 numbers, and the 14 gaps of the previous test leave 125.
// Adding or removing a message in this range means changing the count and the gap list together.
TEST(ErrorString, EveryNumberInTheRangeExceptTheGapsIsKnown) {
    int known = 0;
    for (int n = -100; n >= -238; n--) {
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test.
        if (std::string(error_string(n)).rfind("Error ", 0) != 0) known++;
    }
    EXPECT_EQ(125, known);
    const int http[] = {404, 407, 416, 417, 500, 501, 502, 503, 504};
    for (int n : http) EXPECT_EQ(0, std::string(error_string(n)).rfind("HTTP ", 0)) << n;
}

// The generic text lives in one shared buffer, so the pointer from the first call shows the text
// of the second. A caller that needs to keep such a message must copy it before the next unknown
// number is looked up.
TEST(ErrorString, GenericBufferIsReusedByTheNextUnknownNumber) {
    const char* first = error_string(-141);
    EXPECT_STREQ("Error -141", first);
    error_string(-142);
    EXPECT_STREQ("Error -142", first);
    // Known numbers do not disturb it.
    error_string(-112);
    EXPECT_STREQ("Error -142", first);
}

// Fixes the time zone to UTC so that the expected texts don't depend on the machine, then puts the
// old setting back.
class TimeToString : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        // had_tz_ is kept apart so that an unset TZ is not restored as an empty one.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ; TearDown needs the same call after restoring
        // it.
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    bool had_tz_ = false;
    std::string old_tz_;
};

// Zero stands for no time and gives dashes, while 1 is already an ordinary time. The 2024 case
// checks a leap day.
TEST_F(TimeToString, FormatsLocalTimeAndZeroAsDashes) {
    EXPECT_STREQ("---", time_to_string(0));
    EXPECT_STREQ("01-Jan-2026 00:00:00", time_to_string(1767225600));
    // Fractions are cut, not rounded.
    EXPECT_STREQ("01-Jan-2026 00:00:00", time_to_string(1767225600.999));
    EXPECT_STREQ("29-Feb-2024 13:05:09", time_to_string(1709211909));
    EXPECT_STREQ("01-Jan-1970 00:00:01", time_to_string(1));
}

// strip_whitespace has a form for char buffers and one for std::string, and each case runs through
// both. White space inside the text, as in "a b", is kept.
TEST(StripWhitespace, BufferAndStringFormsAgree) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t \t ", ""},
        {"abc", "abc"},
        {"  abc", "abc"},
        {"abc \n\r\t\v\f", "abc"},
        {"\t a b \n", "a b"},
        // Bytes of 128 and above are never white space and stop either scan.
        {"\xa0 x", "\xa0 x"},
        {" \xa0 x ", "\xa0 x"},
        {"x \xa0", "x \xa0"},
        {"\xc2\xa0", "\xc2\xa0"},
    };
    for (const Case& c : cases) {
        char buf[64];
        strlcpy(buf, c.in, sizeof(buf));
        strip_whitespace(buf);
        EXPECT_STREQ(c.out, buf) << '"' << c.in << '"';
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(c.out, s) << '"' << c.in << '"';
    }
}

// The size counts the terminator, so ten characters need 11; with 10 the last one is cut. The
// result is the full source length whether or not the text was cut, which lets callers detect a
// cut by comparing it with the size.
TEST(Strlcpy, CopiesAndCutsToTheBuffer) {
    struct Case {
        const char* src;
        size_t size;
        const char* stored;
    } cases[] = {
        {"0123456789", 4, "012"},
        {"0123456789", 11, "0123456789"},
        {"0123456789", 10, "012345678"},
        {"0123456789", 1, ""},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        // The filler makes a missing terminator or a write beyond the given size visible.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(strlen(c.src), strlcpy(buf, c.src, c.size)) << c.src << " " << c.size;
        EXPECT_STREQ(c.stored, buf);
        // Nothing past the buffer's size is touched.
        for (size_t i = c.size; i < sizeof(buf); i++) EXPECT_EQ('Z', buf[i]);
    }
    // With size 0 there is no room even for a terminator, so the buffer stays as it was, but the
    // source length is still returned.
    char untouched[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(3u, strlcpy(untouched, "abc", 0));
    EXPECT_EQ('Z', untouched[0]);
}

// The result is the length the joined text would have had: "ab" and "cdefgh" give 2 + 6 = 8 even
// though only "abcd" fits in 5 bytes. In these cases a result of at least the size means that text
// was lost.
TEST(Strlcat, AppendsWithinTheBuffer) {
    struct Case {
        const char* dst;
        const char* src;
        size_t size;
        const char* stored;
        size_t result;
    } cases[] = {
        {"ab", "cd", 10, "abcd", 4},   {"ab", "cdefgh", 5, "abcd", 8},
        {"abcd", "xyz", 5, "abcd", 7},  // already holds size - 1 characters
        {"abcd", "xyz", 4, "abcd", 7},  // holds more than size - 1: no terminator looked for
        {"", "xyz", 3, "xy", 3},       {"ab", "", 3, "ab", 2},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, 'Z', sizeof(buf));
        strcpy(buf, c.dst);
        EXPECT_EQ(c.result, strlcat(buf, c.src, c.size)) << c.dst << "+" << c.src;
        EXPECT_STREQ(c.stored, buf);
    }
}

// Source and destination overlap here, which plain strcpy does not allow. In the second case the
// source is just the terminator, so the text becomes empty.
TEST(StrcpyOverlap, MovesTextTowardsTheFrontOfItsBuffer) {
    char buf[] = "xxxhello world";
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ("hello world", buf);
    char one[] = "a";
    strcpy_overlap(one, one + 1);
    EXPECT_STREQ("", one);
}

}  // namespace
