#include "driver/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "foundation/error_numbers.h"

void (*guest_copy_window_hook)(int dir, const char* leaf) = nullptr;

namespace {

// Opens a directory below dir (AT_FDCWD for the slot) without following a link;
// -1 with errno ELOOP when part is a link, ENOTDIR when it is something else.
int open_directory_at(int dir, const char* part) {
    int fd = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOTDIR) return fd;
    // Linux says ENOTDIR for a link too; tell the two apart.
    struct stat st;
    if (fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    else
        errno = ENOTDIR;
    return -1;
}

// Opens the directory of "shared/<name>" with every component reached without
// a link and gives the last component in leaf; -1 with errno when it cannot
// (ENOENT: a directory is missing; ENOTDIR: a file on the way; ELOOP: a link).
int open_guest_parent(const std::string& name, std::string& leaf) {
    int dir = open_directory_at(AT_FDCWD, SHARED_DIRECTORY);
    if (dir < 0) return -1;
    size_t start = 0;
    for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string part = name.substr(start, slash - start);
        if (part.empty()) continue;
        int next = open_directory_at(dir, part.c_str());
        int saved = errno;
        close(dir);
        errno = saved;
        if (next < 0) return -1;
        dir = next;
    }
    leaf = name.substr(start);
    if (leaf.empty()) {
        close(dir);
        errno = EISDIR;
        return -1;
    }
    return dir;
}

}  // namespace

std::string guest_path(const std::string& name) {
    return std::string(SHARED_DIRECTORY) + "/" + name;
}

GUEST_ENTRY guest_entry(const std::string& name) {
    std::string leaf;
    int dir = open_guest_parent(name, leaf);
    if (dir < 0) {
        // Only a link on the way could lead somewhere else; a missing directory
        // or a file there just means nothing is at the name.
        return errno == ENOENT || errno == ENOTDIR ? GUEST_ENTRY::ABSENT : GUEST_ENTRY::UNREACHABLE;
    }
    struct stat st;
    bool found = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    close(dir);
    return found ? GUEST_ENTRY::PRESENT : GUEST_ENTRY::ABSENT;
}

int open_guest_file(const std::string& name) {
    std::string leaf;
    int dir = open_guest_parent(name, leaf);
    if (dir < 0) return -1;
    int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dir);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool guest_file_readable(const std::string& name) {
    if (name.empty()) return false;
    int fd = open_guest_file(name);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void delete_guest_file(const std::string& name) {
    std::string leaf;
    int dir = open_guest_parent(name, leaf);
    if (dir < 0) return;
    unlinkat(dir, leaf.c_str(), 0);
    close(dir);
}

namespace {

// Creates a new file in dir under a name nobody has used, never following a
// link: the guest can see the directory and may have put anything anywhere.
int create_temporary_at(int dir, std::string& tmp) {
    static unsigned counter = 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    for (int attempt = 0; attempt < 100; attempt++) {
        char buf[64];
        snprintf(buf, sizeof(buf), ".kelvane-copy.%d.%lx.%u", static_cast<int>(getpid()),
                 static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(attempt),
                 counter++);
        int fd = openat(dir, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            tmp = buf;
            return fd;
        }
        if (errno != EEXIST && errno != EINTR) return -1;
    }
    return -1;
}

// Copies everything from in to out; 0, ERR_FREAD or ERR_FWRITE.
int copy_descriptor(int in, int out) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERR_FREAD;
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return ERR_FWRITE;
            }
            done += w;
        }
    }
}

}  // namespace

int copy_to_guest_file(const char* source, const std::string& name) {
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return ERR_FOPEN;
    struct stat src;
    if (fstat(in, &src) != 0) {
        close(in);
        return ERR_FREAD;
    }
    std::string leaf;
    int dir = open_guest_parent(name, leaf);
    if (dir < 0) {
        close(in);
        return ERR_FOPEN;
    }
    if (guest_copy_window_hook) guest_copy_window_hook(dir, leaf.c_str());
    std::string tmp;
    int out = create_temporary_at(dir, tmp);
    int rc = out < 0 ? ERR_FOPEN : copy_descriptor(in, out);
    close(in);
    if (out >= 0) {
        // Owner first: changing it clears set-id bits the mode then puts back.
        if (fchown(out, src.st_uid, src.st_gid)) {
        }
        if (fchmod(out, src.st_mode & 07777)) {
        }
        if (close(out) != 0 && rc == 0) rc = ERR_FWRITE;
        // The rename replaces whatever entry the guest left at the name (a link
        // itself, never what it points to); a directory there makes it fail.
        if (rc == 0 && renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) rc = ERR_FWRITE;
        if (rc != 0) unlinkat(dir, tmp.c_str(), 0);
    }
    close(dir);
    return rc;
}
