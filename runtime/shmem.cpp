// Channel operations and segment attachment.
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/error_numbers.h"
#include "foundation/str_util.h"

APP_CLIENT_SHM* app_client_shm = nullptr;

// The flag byte is shared with another process and, inside the job, with a
// second thread: text is written before the flag is set and read before it is
// cleared, so the flag is accessed with acquire/release ordering.
static char load_flag(const MSG_CHANNEL* ch) {
    return __atomic_load_n(&ch->buf[0], __ATOMIC_ACQUIRE);
}

static void store_flag(MSG_CHANNEL* ch, char v) {
    __atomic_store_n(&ch->buf[0], v, __ATOMIC_RELEASE);
}

bool channel_full(const MSG_CHANNEL* ch) {
    return load_flag(ch) != 0;
}

bool send_msg(MSG_CHANNEL* ch, const char* text) {
    if (load_flag(ch)) return false;
    strlcpy(ch->buf + 1, text, MSG_TEXT_SIZE);
    store_flag(ch, 1);
    return true;
}

void overwrite_msg(MSG_CHANNEL* ch, const char* text) {
    strlcpy(ch->buf + 1, text, MSG_TEXT_SIZE);
    store_flag(ch, 1);
}

bool get_msg(MSG_CHANNEL* ch, char* buf) {
    if (!load_flag(ch)) return false;
    // The writer is another process: never trust it to have terminated the
    // text, or a search for the end would run into the next channel.
    size_t n = strnlen(ch->buf + 1, MSG_TEXT_SIZE - 1);
    memcpy(buf, ch->buf + 1, n);
    buf[n] = 0;
    store_flag(ch, 0);
    return true;
}

int attach_shmem(int key, void** pp) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // As with the mapped file: a segment shorter than the channels would
    // fault on the first access past its end.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < sizeof(SHARED_MEM)) return ERR_SHMGET;
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    *pp = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    // A file shorter than the segment would fault on the first access to a
    // later channel, so it is refused like an empty one.
    if (fstat(fd, &sb) != 0 || sb.st_size == 0 || (size_t)sb.st_size < sizeof(SHARED_MEM)) {
        close(fd);
        return ERR_SHMGET;
    }
    void* p = mmap(nullptr, sb.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}
