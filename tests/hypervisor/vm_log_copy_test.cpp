// The slot's copy of the VM log kept up to date a piece at a time: after every
// read it holds the same bytes as the log, whatever happened to the log in
// between, and a read of a log that did not change writes nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/read_file.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vboxmanage.h"

namespace {

const char* const kLog = "velor_test/Logs/VBox.log";

// Lines "HH:MM:SS.000000 <tag> line N xxx...\n" of 100 bytes, numbered from first.
std::string lines(const std::string& tag, int first, int n) {
    std::string s;
    for (int i = first; i < first + n; i++) {
        char head[64];
        int len = snprintf(head, sizeof(head), "00:%02d:%02d.000000 %s line %d ", i / 60 % 60,
                           i % 60, tag.c_str(), i);
        s += head + std::string(100 - static_cast<size_t>(len) - 1, 'x') + "\n";
    }
    return s;
}

// Appends in place, keeping the file (and its inode).
void append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Writes a new file under another name and renames it over path: a new inode.
void replace(const std::string& path, const std::string& text) {
    hvtest::write_text(path + ".new", text);
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
}

ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The tail get_vm_log must give for text: its last n bytes, from a whole line
// when they may have cut one.
std::string expected_tail(const std::string& text, size_t n) {
    std::string t = text.size() > n ? text.substr(text.size() - n) : text;
    if (t.size() + 115 >= n) {
        size_t eol = t.find('\n');
        if (eol != std::string::npos) t.erase(0, eol + 1);
    }
    return t;
}

// rchar and wchar of this thread (a sanitizer's own threads may write meanwhile).
void io_counts(long long& rchar, long long& wchar) {
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    long long value;
    rchar = wchar = -1;
    while (in >> key >> value) {
        if (key == "rchar:") rchar = value;
        if (key == "wchar:") wchar = value;
    }
}

// Moves the log's modification time a minute back, as for a log that has been
// quiet for a while.
void age(const std::string& path) {
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 60;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

class VmLogCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vm_.vm_master_name = "velor_test";
        mkdir("velor_test", 0755);
        mkdir("velor_test/Logs", 0755);
    }

    // Reads both tails a pass reads and checks them and the copy against the log.
    void read_and_check(const std::string& what) {
        SCOPED_TRACE(what);
        std::string log = hvtest::read_text(kLog);
        std::string tail8, tail16;
        ASSERT_EQ(0, vm_.get_vm_log(tail8, true, 8192));
        ASSERT_EQ(0, vm_.get_vm_log(tail16, true, 16384));
        EXPECT_TRUE(hvtest::read_text("VBox.log") == log) << "the copy differs from the log";
        EXPECT_EQ(expected_tail(log, 8192), tail8);
        EXPECT_EQ(expected_tail(log, 16384), tail16);
        std::string whole;
        ASSERT_EQ(0, vm_.get_vm_log(whole, false, 0));
        EXPECT_TRUE(whole == log);
    }

    hvtest::TempSlot slot_;
    vboxmanage::VBOX_VM vm_;
};

TEST_F(VmLogCopyTest, CopyFollowsEveryChangeOfTheLog) {
    const std::string first = lines("first", 0, 300);
    struct Case {
        const char* name;
        void (*change)(const std::string& first);
    } cases[] = {
        {"append", [](const std::string&) { append(kLog, lines("first", 300, 50)); }},
        {"append of a partial line",
         [](const std::string&) { append(kLog, "00:10:00.000000 no line feed yet"); }},
        {"rotation: a new, shorter log",
         [](const std::string&) {
             ASSERT_EQ(0, rename(kLog, (std::string(kLog) + ".1").c_str()));
             hvtest::write_text(kLog, lines("second", 0, 20));
         }},
        {"replacement: a new inode, same start and end of the old bytes, other middle, more",
         [](const std::string& f) {
             std::string other = f;
             other.replace(f.size() / 2, 8, "REPLACED");
             replace(kLog, other + lines("first", 300, 10));
         }},
        {"truncation to a shorter prefix",
         [](const std::string& f) {
             ASSERT_EQ(0, truncate(kLog, static_cast<off_t>(f.size() / 3)));
         }},
        {"truncation to nothing", [](const std::string&) { ASSERT_EQ(0, truncate(kLog, 0)); }},
        {"shrinks and grows in one interval: same start, longer, other end",
         [](const std::string& f) {
             hvtest::write_text(kLog, f.substr(0, 1000) + lines("second", 10, 400));
         }},
        {"rewritten in place at the same size",
         [](const std::string& f) {
             std::string same_size = f;
             same_size.replace(same_size.size() - 50, 10, "REWRITTEN!");
             hvtest::write_text(kLog, same_size);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::write_text(kLog, first);
        unlink("VBox.log");
        vm_.vm_log_copy = VBOX_LOG_COPY();
        read_and_check("first read");
        c.change(first);
        read_and_check("after the change");
        // And the copy goes on growing from there.
        append(kLog, lines("third", 0, 5));
        read_and_check("after a later append");
    }
}

TEST_F(VmLogCopyTest, OnlyNewBytesAreCopiedAndAnUnchangedLogWritesNothing) {
    std::string log = lines("big", 0, 20000);  // 2 MB
    hvtest::write_text(kLog, log);
    age(kLog);
    std::string tail;
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 8192));
    ino_t copy_inode = inode("VBox.log");
    // Far enough from the copy's last write that another one would give it a new time.
    usleep(50000);
    struct stat before, after;
    ASSERT_EQ(0, stat("VBox.log", &before));

    long long r0, w0, r1, w1;
    // A pass: poll's tail, then the guest lines' longer one.
    io_counts(r0, w0);
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 8192));
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 16384));
    io_counts(r1, w1);
    ASSERT_EQ(0, stat("VBox.log", &after));
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec) << "the copy was written";
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "the copy was written";
    // A sanitizer may write a few bytes of its own (memory probes through a pipe).
    EXPECT_LT(w1 - w0, 1024) << "a pass with an unchanged log wrote";
    EXPECT_LT(r1 - r0, 4096) << "a pass with an unchanged log read it again";

    // New lines: the pass appends them and reads the tail once for both callers.
    std::string more = lines("big", 20000, 30);
    append(kLog, more);
    io_counts(r0, w0);
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 8192));
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 16384));
    io_counts(r1, w1);
    EXPECT_EQ(static_cast<long long>(more.size()), w1 - w0);
    EXPECT_LT(r1 - r0, static_cast<long long>(more.size()) + 16384 + 2 * 512 + 4096);
    EXPECT_EQ(copy_inode, inode("VBox.log"));
    EXPECT_TRUE(hvtest::read_text("VBox.log") == log + more);
    EXPECT_EQ(expected_tail(log + more, 16384), tail);
}

TEST_F(VmLogCopyTest, AChangedCopyIsReplacedByAFreshOne) {
    hvtest::write_text(kLog, lines("log", 0, 100));
    std::string tail;
    ASSERT_EQ(0, vm_.get_vm_log(tail, true, 8192));
    // Someone else wrote to the copy: appending to it would keep their bytes.
    append("VBox.log", "stray\n");
    append(kLog, lines("log", 100, 3));
    read_and_check("after a stray write to the copy");
}

TEST_F(VmLogCopyTest, ZeroBytesInTheLogReadAsBeforeTheyWereCached) {
    std::string log = lines("log", 0, 200);
    log[log.size() - 9000] = '\0';  // inside the longer tail, before the shorter one
    hvtest::write_text(kLog, log);
    std::string tail16, tail8, direct8;
    ASSERT_EQ(0, vm_.get_vm_log(tail16, true, 16384));
    ASSERT_EQ(0, vm_.get_vm_log(tail8, true, 8192));
    read_file_string("VBox.log", direct8, 8192, true);
    size_t eol = direct8.find('\n');
    if (direct8.size() + 115 >= 8192 && eol != std::string::npos) direct8.erase(0, eol + 1);
    EXPECT_EQ(direct8, tail8);
}

}  // namespace
