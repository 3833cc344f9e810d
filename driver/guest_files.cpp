#include "driver/guest_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
