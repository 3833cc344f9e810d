/*
 * Owns a block of shared memory split into fixed channels, each a mailbox for one message whose
 * first byte says whether it is full. One of the two create calls has to succeed before messages
 * can move; until then send() and receive() return false. A sender writes only into an empty
 * channel and a receiver reads only from a full one, so the flag passes the text between the two
 * sides. Removal happens on request or, at the latest, in the destructor.
 */
#include "segment.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace sim {

namespace {
// Indexed by Channel, so the order has to follow the enum.
const char* const kNames[CH_COUNT] = {"control_request", "reserved_1",  "reserved_2",
                                      "graphics_reply",  "heartbeat",   "app_status",
                                      "trickle_up",      "trickle_down"};
}

const char* channel_name(int ch) {
    return ch >= 0 && ch < CH_COUNT ? kNames[ch] : "?";
}

int channel_by_name(const std::string& name) {
    for (int i = 0; i < CH_COUNT; i++)
        if (name == kNames[i]) return i;
    return -1;
}

Segment::~Segment() {
    remove();
}

std::string Segment::create_sysv(int key) {
    if (key != 0) {
        // IPC_EXCL makes a key already in use an error, so the simulator cannot join and later
        // delete another program's segment.
        int id = shmget(key, kSegmentSize, IPC_CREAT | IPC_EXCL | 0660);
        if (id < 0) return std::string("shmget: ") + strerror(errno);
        shmid_ = id;
        key_ = key;
    } else {
        std::random_device rd;
        std::mt19937 gen(rd() ^ static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> dist(0x10000, 0x7ffffff0);
        for (int i = 0; i < 100 && shmid_ < 0; i++) {
            int k = dist(gen);
            int id = shmget(k, kSegmentSize, IPC_CREAT | IPC_EXCL | 0660);
            if (id >= 0) {
                shmid_ = id;
                key_ = k;
            } else if (errno != EEXIST) {
                // A taken key is worth another draw, up to 100 in all; other errors end the search
                // at once.
                return std::string("shmget: ") + strerror(errno);
            }
        }
        if (shmid_ < 0) return "shmget: no free key found";
    }
    void* p = shmat(shmid_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        std::string err = std::string("shmat: ") + strerror(errno);
        // remove() does nothing while base_ is null, so the new segment has to be deleted here or
        // it would outlive the process.
        shmctl(shmid_, IPC_RMID, nullptr);
        shmid_ = -1;
        return err;
    }
    base_ = static_cast<unsigned char*>(p);
    memset(base_, 0, kSegmentSize);
    return "";
}

std::string Segment::create_mmap(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return "open " + path + ": " + strerror(errno);
    // The file was just emptied, so growing it fills it with zeros and the channels start out
    // empty.
    if (ftruncate(fd, kSegmentSize) != 0) {
        std::string err = std::string("ftruncate: ") + strerror(errno);
        close(fd);
        return err;
    }
    void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (p == MAP_FAILED) return std::string("mmap: ") + strerror(errno);
    base_ = static_cast<unsigned char*>(p);
    mmap_path_ = path;
    key_ = -1;
    return "";
}

bool Segment::full(int ch) const {
    if (!base_) return false;
    return __atomic_load_n(base_ + ch * kChannelSize, __ATOMIC_ACQUIRE) != 0;
}

bool Segment::send(int ch, const std::string& text) {
    if (!base_ || full(ch)) return false;
    unsigned char* c = base_ + ch * kChannelSize;
    size_t n = text.size();
    // 1024 bytes less the flag and the final NUL leave 1022; longer text is cut and still counts
    // as sent.
    if (n > kChannelSize - 2) n = kChannelSize - 2;
    memcpy(c + 1, text.data(), n);
    c[1 + n] = 0;
    // Text first, flag last: the reader trusts the text once it sees the flag.
    __atomic_store_n(c, static_cast<unsigned char>(1), __ATOMIC_RELEASE);
    return true;
}

bool Segment::receive(int ch, std::string& text) {
    if (!full(ch)) return false;
    const unsigned char* c = base_ + ch * kChannelSize;
    const char* s = reinterpret_cast<const char*>(c + 1);
    // The limit keeps text without a NUL from running on into the next channel.
    text.assign(s, strnlen(s, kChannelSize - 1));
    // Cleared after the copy, because the other side may overwrite the text once the flag is 0.
    __atomic_store_n(base_ + ch * kChannelSize, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
    return true;
}

int Segment::attach_count() const {
    if (shmid_ < 0) return -1;
    struct shmid_ds ds;
    if (shmctl(shmid_, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.shm_nattch);
}

void Segment::mark_removed() {
    if (shmid_ >= 0 && !removed_) {
        shmctl(shmid_, IPC_RMID, nullptr);
        removed_ = true;
    }
}

void Segment::remove() {
    if (!base_) return;
    if (shmid_ >= 0) {
        shmdt(base_);
        mark_removed();
        shmid_ = -1;
    } else {
        munmap(base_, kSegmentSize);
        if (!mmap_path_.empty()) unlink(mmap_path_.c_str());
    }
    // A null base_ turns later calls, such as the destructor's, into no-ops.
    base_ = nullptr;
}

}  // namespace sim
