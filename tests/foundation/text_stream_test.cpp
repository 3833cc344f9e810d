/*
 * Checks that TEXT_STREAM behaves like the stdio calls it mirrors when a file is attached, and
 * reports end or failure when none is. Tests attach a temporary file, use the stream, and close
 * the FILE themselves afterwards.
 */
#include "foundation/text_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

FILE* file_with(const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

TEST(TextStream, UnattachedStreamReportsEndEverywhere) {
    TEXT_STREAM ts;
    char buf[8];
    EXPECT_EQ(ts.file, nullptr);
    EXPECT_EQ(ts.getc(), EOF);
    EXPECT_EQ(ts.ungetc('<'), EOF);
    EXPECT_EQ(ts.fgets(buf, sizeof buf), nullptr);
    EXPECT_EQ(ts.printf("%d", 1), -1);
}

TEST(TextStream, ReadsBytesAsUnsignedAndPushesBackOne) {
    // The byte 0xff must come back as 255; read as a signed char it would be -1, the usual value
    // of EOF, and look like the end of the file.
    FILE* f = file_with(std::string("a\xff<", 3));
    TEXT_STREAM ts;
    ts.attach_file(f);
    EXPECT_EQ(ts.getc(), 'a');
    EXPECT_EQ(ts.getc(), 0xff);
    EXPECT_EQ(ts.getc(), '<');
    EXPECT_EQ(ts.ungetc('<'), '<');
    EXPECT_EQ(ts.getc(), '<');
    EXPECT_EQ(ts.getc(), EOF);
    std::fclose(f);
}

TEST(TextStream, LongLineArrivesInPiecesAndPushBackReachesFgets) {
    FILE* f = file_with("abcdefghij\nxy\n");
    TEXT_STREAM ts;
    ts.attach_file(f);
    // Five bytes hold four characters and the terminator, so the 11-byte first line arrives as
    // "abcd", "efgh" and "ij" with its newline.
    char buf[5];
    ASSERT_NE(ts.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "abcd");
    ASSERT_NE(ts.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "efgh");
    ASSERT_NE(ts.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "ij\n");
    EXPECT_EQ(ts.getc(), 'x');
    ts.ungetc('x');
    ASSERT_NE(ts.fgets(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "xy\n");
    EXPECT_EQ(ts.fgets(buf, sizeof buf), nullptr);
    std::fclose(f);
}

TEST(TextStream, PrintfWritesToTheFileAndCounts) {
    FILE* f = std::tmpfile();
    TEXT_STREAM ts;
    ts.attach_file(f);
    EXPECT_EQ(ts.printf("<a>%d</a>\n", 42), 10);
    // stdio requires a repositioning call between writing to a stream and reading from it.
    std::rewind(f);
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "<a>42</a>\n");
    std::fclose(f);
}

}  // namespace
