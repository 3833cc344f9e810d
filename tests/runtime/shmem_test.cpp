/*
 * Checks the message channels shared by job and client, first as raw bytes and then through both
 * ways of attaching a segment. The Channel tests work on structs in the test's own memory, where
 * the flag byte and the text behind it can be compared with fixed offsets. The MappedFile tests
 * attach a file in a fresh directory. The SystemV tests create kernel segments, which outlive the
 * process, so each has to remove its own.
 */
#include "runtime/shmem.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/support/job_process.h"

TEST(Channel, WireFormatByteByByte) {
    SHARED_MEM shm;
    memset(&shm, 0, sizeof(shm));
    ASSERT_TRUE(send_msg(&shm.app_status, "abc"));
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&shm);
    // The channel starts at 5 * 1024 = 5120 with its flag byte; the text and its terminator take
    // the next four bytes.
    EXPECT_EQ(raw[5120], 1);
    EXPECT_EQ(raw[5121], 'a');
    EXPECT_EQ(raw[5122], 'b');
    EXPECT_EQ(raw[5123], 'c');
    EXPECT_EQ(raw[5124], 0);
    // Nothing outside that channel was touched.
    for (size_t i = 0; i < sizeof(shm); i++) {
        if (i >= 5120 && i < 5125) continue;
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
    char buf[MSG_TEXT_SIZE];
    ASSERT_TRUE(get_msg(&shm.app_status, buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(raw[5120], 0);
}

TEST(Channel, OffsetsOfEveryChannel) {
    SHARED_MEM shm;
    memset(&shm, 0, sizeof(shm));
    struct {
        // The offsets are plain numbers and not computed from the struct, so moving a member makes
        // the test fail.
        MSG_CHANNEL* ch;
        size_t offset;
    } cases[] = {
        {&shm.control_request, 0}, {&shm.graphics_reply, 3072}, {&shm.heartbeat, 4096},
        {&shm.app_status, 5120},   {&shm.trickle_up, 6144},     {&shm.trickle_down, 7168},
    };
    const char* raw = reinterpret_cast<const char*>(&shm);
    for (auto& c : cases) {
        overwrite_msg(c.ch, "m");
        EXPECT_EQ(raw[c.offset], 1) << c.offset;
        EXPECT_EQ(raw[c.offset + 1], 'm') << c.offset;
    }
}

TEST(Channel, EmptyFullAndOverwrite) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    char buf[MSG_TEXT_SIZE];
    strcpy(buf, "untouched");
    // Reading an empty channel must leave the caller's buffer as it was.
    EXPECT_FALSE(get_msg(&ch, buf));
    EXPECT_STREQ(buf, "untouched");

    EXPECT_TRUE(send_msg(&ch, "first"));
    EXPECT_TRUE(channel_full(&ch));
    EXPECT_FALSE(send_msg(&ch, "second"));
    // A refused send keeps the waiting message; the text starts one byte in, after the flag.
    EXPECT_STREQ(ch.buf + 1, "first");
    overwrite_msg(&ch, "third");
    ASSERT_TRUE(get_msg(&ch, buf));
    EXPECT_STREQ(buf, "third");
    EXPECT_FALSE(channel_full(&ch));
    EXPECT_FALSE(get_msg(&ch, buf));
}

TEST(Channel, LongMessagesAreCutTo1022) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    std::string big(2000, 'x');
    // The running alphabet exposes a shifted copy, which a row of equal letters would hide. Of
    // 1024 bytes, the flag and the terminator leave 1022 for text.
    for (int i = 0; i < 2000; i++) big[i] = 'a' + i % 26;
    ASSERT_TRUE(send_msg(&ch, big.c_str()));
    char buf[MSG_TEXT_SIZE];
    ASSERT_TRUE(get_msg(&ch, buf));
    EXPECT_EQ(std::string(buf), big.substr(0, 1022));
    overwrite_msg(&ch, big.c_str());
    ASSERT_TRUE(get_msg(&ch, buf));
    EXPECT_EQ(strlen(buf), 1022u);
}

TEST(Channel, UnterminatedTextFromPeerStaysInItsChannel) {
    SHARED_MEM shm;
    memset(&shm, 'z', sizeof(shm));
    shm.heartbeat.buf[0] = 1;  // full, and no terminator anywhere after it
    char buf[MSG_TEXT_SIZE];
    ASSERT_TRUE(get_msg(&shm.heartbeat, buf));
    EXPECT_EQ(strlen(buf), 1022u);
}

class MappedFile : public ::testing::Test {
  protected:
    void SetUp() override { dir = jobproc::make_temp_dir(); }
    void TearDown() override { jobproc::remove_tree(dir); }
    std::string dir;
};

TEST_F(MappedFile, RefusesMissingEmptyAndShortFiles) {
    struct {
        const char* what;
        long size;  // -1: no file
    } cases[] = {{"missing", -1}, {"empty", 0}, {"shorter than the segment", 100}};
    for (auto& c : cases) {
        std::string path = dir + "/velor_mmap_file";
        unlink(path.c_str());
        if (c.size >= 0) jobproc::write_file(path, std::string(c.size, '\0'));
        // Starting from a non-null value proves that the failing call itself sets the pointer to
        // null.
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), -144) << c.what;
        EXPECT_EQ(p, nullptr) << c.what;
    }
}

TEST_F(MappedFile, MappingIsSharedWithTheFile) {
    std::string path = dir + "/velor_mmap_file";
    jobproc::write_file(path, std::string(sizeof(SHARED_MEM), '\0'));
    void* p = nullptr;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);
    ASSERT_NE(p, nullptr);
    SHARED_MEM* shm = static_cast<SHARED_MEM*>(p);
    ASSERT_TRUE(send_msg(&shm->trickle_up, "<have_new_trickle_up/>\n"));
    msync(p, sizeof(SHARED_MEM), MS_SYNC);
    std::string bytes = jobproc::read_file(path);
    ASSERT_EQ(bytes.size(), sizeof(SHARED_MEM));
    EXPECT_EQ(bytes[6144], 1);
    // The text is 23 characters long with its newline and follows the flag at 6 * 1024 = 6144.
    EXPECT_EQ(bytes.substr(6145, 23), "<have_new_trickle_up/>\n");
    munmap(p, sizeof(SHARED_MEM));
}

// A new segment of size bytes under a key no one else uses; id -1 on failure.
static int new_segment(size_t size, key_t& key) {
    int id = -1;
    for (int i = 0; i < 100 && id < 0; i++) {
        // The low byte counts attempts and the two above it hold the process id modulo 65536: id
        // 0x1234 tries 0x4b123400 first. IPC_EXCL makes a key already in use fail, which moves the
        // loop to the next one.
        key = 0x4b000000 + (getpid() % 0x10000) * 0x100 + i;
        id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    }
    return id;
}

TEST(SystemV, AttachesByKeyAndReportsMissingKey) {
    key_t key = 0;
    int id = new_segment(sizeof(SHARED_MEM), key);
    ASSERT_GE(id, 0);
    void* mine = shmat(id, nullptr, 0);
    ASSERT_NE(mine, (void*)-1);

    void* p = nullptr;
    int r = attach_shmem(key, &p);
    EXPECT_EQ(r, 0);
    // A failed attach skips this block instead of ending the test, so the segment is still removed
    // below.
    if (r == 0) {
        send_msg(&static_cast<SHARED_MEM*>(mine)->control_request, "<quit/>");
        char buf[MSG_TEXT_SIZE];
        EXPECT_TRUE(get_msg(&static_cast<SHARED_MEM*>(p)->control_request, buf));
        EXPECT_STREQ(buf, "<quit/>");
        shmdt(p);
    }
    shmdt(mine);
    shmctl(id, IPC_RMID, nullptr);

    p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), -144);
    EXPECT_EQ(p, nullptr);
}

TEST(SystemV, RefusesASegmentShorterThanTheChannels) {
    key_t key = 0;
    // A segment of 4096 bytes ends exactly where the heartbeat channel would begin.
    int id = new_segment(4096, key);
    ASSERT_GE(id, 0);
    void* p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), -144);
    EXPECT_EQ(p, nullptr);
    shmctl(id, IPC_RMID, nullptr);
}
