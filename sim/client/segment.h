// The client's side of the shared segment: eight 1024-byte channels, byte 0 the full flag,
// bytes 1..1023 a NUL-terminated text. The client creates the segment and removes it.
#ifndef VELOR_CLIENT_SIM_SEGMENT_H
#define VELOR_CLIENT_SIM_SEGMENT_H

#include <string>

namespace sim {

enum Channel {
    CH_CONTROL_REQUEST = 0,
    CH_RESERVED_1 = 1,
    CH_RESERVED_2 = 2,
    CH_GRAPHICS_REPLY = 3,
    CH_HEARTBEAT = 4,
    CH_APP_STATUS = 5,
    CH_TRICKLE_UP = 6,
    CH_TRICKLE_DOWN = 7,
    CH_COUNT = 8
};

const char* channel_name(int ch);
// Channel index for a name such as "app_status"; -1 when unknown.
int channel_by_name(const std::string& name);

constexpr int kChannelSize = 1024;
constexpr int kSegmentSize = kChannelSize * CH_COUNT;

class Segment {
  public:
    Segment() = default;
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Creates a fresh System V segment; key 0 picks an unused key. Empty string or an error text.
    std::string create_sysv(int key);
    // Creates (or empties) the mapped file at path. Empty string or an error text.
    std::string create_mmap(const std::string& path);

    bool attached() const { return base_ != nullptr; }
    bool is_sysv() const { return shmid_ >= 0; }
    int key() const { return key_; }

    // Puts text on a channel when it is empty (cut to 1022 characters); false when full.
    bool send(int ch, const std::string& text);
    // True while the channel holds a message nobody has taken.
    bool full(int ch) const;
    // Takes the waiting message; false when the channel is empty.
    bool receive(int ch, std::string& text);

    // Number of processes attached (System V only; -1 otherwise or on error).
    int attach_count() const;

    // Marks a System V segment for removal: it disappears when the last process detaches.
    void mark_removed();
    // Detaches and removes the segment (and the mapped file).
    void remove();

  private:
    unsigned char* base_ = nullptr;
    int shmid_ = -1;
    int key_ = 0;
    bool removed_ = false;
    std::string mmap_path_;
};

}  // namespace sim

#endif
