// File-system wrappers over POSIX calls.
#include "foundation/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/str_util.h"

// Writes, opens, copies, deletes, locks and lists files, reporting most failures as error numbers
// rather than errno. Text replaces a file through a temporary sibling and a rename, while deletes
// that fail are tried again after random waits on the job clock, so a scaled clock shortens them
// too. A lock is an fcntl lock on a file that is deleted again on unlock. This buffer holds the
// path delete_file last gave up on; a later success does not clear it.
char velor_failed_file[4096];

namespace {

// Random waits keep processes that collide on a file from retrying in step.
// A generator of each thread's own rather than rand(): rand() takes a C
// library lock, and the runtime's timer thread deletes the lock file on its way
// out while the main thread may be held anywhere, rand() included.
double random_fraction() {
    static thread_local uint64_t state = 0;
    if (state == 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The final OR with 1 keeps the seed from being zero, a value the xorshift steps below
        // could never leave.
        state = ((static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&state)) |
                1;
    }
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Dropping 11 bits leaves 53, as many as a double holds exactly, so the result is at least 0
    // and below 1.
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
}

void set_cloexec(FILE* f) {
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
}

}  // namespace

// Readers of path see either the old content or the whole new one, since rename swaps the name in
// one step. The temporary file sits beside the target because rename cannot cross file systems.
int write_file_atomic(const char* path, const std::string& text) {
    std::string tmp = std::string(path) + ".tmp";
    int fd;
    do {
        // O_NOFOLLOW makes the open fail if a symbolic link already sits at the temporary name.
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_FOPEN;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // write may take only part of the data, so the loop goes on from the first unwritten byte.
        done += static_cast<size_t>(n);
    }
    // Content must reach the disk before the rename, or a crash could leave the new name on
    // incomplete data.
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return ERR_WRITE;
    }
    if (rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return ERR_FOPEN;
    }
    return 0;
}

FILE* fopen_retry(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
    FILE* f = fopen(path, mode);
    if (f) {
        set_cloexec(f);
        return f;
    }
    for (int i = 0; i < 5; i++) {
        // Saved before the sleep, whose own calls may overwrite errno.
        int err = errno;
        sleep_seconds(random_fraction());
        if (err != EINTR) return nullptr;
        f = fopen(path, mode);
        if (f) {
            set_cloexec(f);
            return f;
        }
    }
    return nullptr;
}

bool file_exists(const char* path) {
    struct stat sbuf;
    return stat(path, &sbuf) == 0;
}

bool is_dir(const char* path) {
    struct stat sbuf;
    return stat(path, &sbuf) == 0 && S_ISDIR(sbuf.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sbuf;
    return lstat(path, &sbuf) == 0 && S_ISLNK(sbuf.st_mode);
}

int make_dir(const char* path) {
    if (is_dir(path)) return 0;
    // With the mask cleared the directory gets exactly 0771; the mask belongs to the whole
    // process, so it is put back at once.
    mode_t old_mask = umask(0);
    int retval = mkdir(path, 0771);
    umask(old_mask);
    return retval ? ERR_MKDIR : 0;
}

int unlink_file(const char* path) {
    return unlink(path) ? ERR_UNLINK : 0;
}

// A missing file counts as deleted. Retries start until 5 seconds have passed, each after a wait
// of up to 2, so a try failing at 4.9 seconds is followed by one more and the call can last nearly
// 7.
int delete_file(const char* path) {
    if (!file_exists(path)) return 0;
    if (unlink_file(path) == 0) return 0;
    double start = dtime_monotonic();
    for (;;) {
        sleep_seconds(2 * random_fraction());
        if (unlink_file(path) == 0) return 0;
        if (dtime_monotonic() >= start + 5) break;
    }
    strlcpy(velor_failed_file, path, sizeof(velor_failed_file));
    return ERR_UNLINK;
}

int copy_file(const char* src, const char* dst) {
    FILE* in = fopen_retry(src, "r");
    if (!in) return ERR_FOPEN;
    FILE* out = fopen_retry(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    char buf[65536];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n == 0) {
            // A source that cannot be read (a directory, an I/O error) must not pass for a copy.
            if (ferror(in)) retval = ERR_FREAD;
            break;
        }
        if (fwrite(buf, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    fclose(in);
    // Data still buffered is written here; a full disk shows up only now.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;

    struct stat sbuf;
    if (lstat(src, &sbuf) == 0) {
        // Ownership goes first because chown may clear the set-user-ID and set-group-ID bits that
        // chmod then restores.
        if (chown(dst, sbuf.st_uid, sbuf.st_gid)) {
        }
        if (chmod(dst, sbuf.st_mode & 07777)) {
        }
    }
    return retval;
}

int file_size(const char* path, double& size) {
    struct stat sbuf;
    if (stat(path, &sbuf) != 0) return ERR_NOT_FOUND;
    size = (double)sbuf.st_size;
    return 0;
}

// path must hold 4096 bytes. The parts are only joined, so "b" in /a gives /a/b and ".." stays as
// it is; a null or empty name gives the current directory.
void relative_to_absolute(const char* relname, char* path) {
    if (!getcwd(path, 4096)) path[0] = 0;
    if (relname && strlen(relname)) {
        strlcat(path, "/", 4096);
        strlcat(path, relname, 4096);
    }
}

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

// Does not wait: if another process holds the lock this returns ERR_FCNTL at once. The descriptor
// stays open then, so a later call tries again on it without looking at path.
int FILE_LOCK::lock(const char* path) {
    if (fd < 0) {
        fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 covers the file to its end, however far it grows.
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) == -1) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    // Closing the descriptor is what releases the lock.
    if (fd >= 0) close(fd);
    fd = -1;
    delete_file(path);
    locked = false;
    return 0;
}

DIR_SCANNER::DIR_SCANNER(const std::string& path) : dirp(opendir(path.c_str())) {}

DIR_SCANNER::~DIR_SCANNER() {
    if (dirp) closedir(dirp);
}

// Skips every name starting with a dot, hidden files included. A directory that could not be
// opened looks the same as an empty one.
bool DIR_SCANNER::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        struct dirent* de = readdir(dirp);
        if (!de) return false;
        if (de->d_name[0] == '.') continue;
        name = de->d_name;
        return true;
    }
}
