// Shared memory with the client: the segment of eight one-message mailboxes
// and the two ways of attaching it (System V key or mapped file).
#ifndef KELVANE_RUNTIME_SHMEM_H
#define KELVANE_RUNTIME_SHMEM_H

#include <cstddef>

#define MSG_CHANNEL_SIZE 1024
#define MSG_TEXT_SIZE (MSG_CHANNEL_SIZE - 1)

// One mailbox. Byte 0 is the full flag (0 empty, 1 holds a message not yet
// taken); bytes 1..1023 hold the NUL-terminated text. The client shares this
// layout, so it must not change.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];
};

// The whole segment, channels in wire order (direction as seen from the job).
struct SHARED_MEM {
    MSG_CHANNEL control_request;  // client -> job
    MSG_CHANNEL reserved1;        // not used by the job
    MSG_CHANNEL reserved2;        // not used by the job
    MSG_CHANNEL graphics_reply;   // job -> client
    MSG_CHANNEL heartbeat;        // client -> job
    MSG_CHANNEL app_status;       // job -> client
    MSG_CHANNEL trickle_up;       // job -> client
    MSG_CHANNEL trickle_down;     // client -> job
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "channel is a wire format");
static_assert(sizeof(SHARED_MEM) == 8192, "segment is a wire format");
static_assert(offsetof(SHARED_MEM, graphics_reply) == 3072, "wire offset");
static_assert(offsetof(SHARED_MEM, heartbeat) == 4096, "wire offset");
static_assert(offsetof(SHARED_MEM, app_status) == 5120, "wire offset");
static_assert(offsetof(SHARED_MEM, trickle_up) == 6144, "wire offset");
static_assert(offsetof(SHARED_MEM, trickle_down) == 7168, "wire offset");

// Holder of the attachment; a null holder (app_client_shm) means standalone.
struct APP_CLIENT_SHM {
    SHARED_MEM* shm;
};

// Process-wide attachment, created at initialisation and never freed.
extern APP_CLIENT_SHM* app_client_shm;

// True when the channel holds a message not yet taken.
bool channel_full(const MSG_CHANNEL* ch);

// Posts text (cut to 1022 chars) unless a message is waiting; false if full.
bool send_msg(MSG_CHANNEL* ch, const char* text);

// Posts text (cut to 1022 chars), replacing any waiting message.
void overwrite_msg(MSG_CHANNEL* ch, const char* text);

// Takes the waiting message into buf (at least 1023 bytes); false if empty.
bool get_msg(MSG_CHANNEL* ch, char* buf);

// Attaches the System V segment of the key: 0, ERR_SHMGET (shmget, or a segment
// shorter than SHARED_MEM) or ERR_SHMAT (shmat).
int attach_shmem(int key, void** pp);

// Maps the whole file read-write and shared: 0, or ERR_SHMGET with *pp null.
int attach_shmem_mmap(const char* path, void** pp);

#endif
