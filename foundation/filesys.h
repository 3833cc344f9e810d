// File-system wrappers: robust opens, path tests, directories, deletes with retries, copies,
// sizes, directory scans and the advisory lock file.
//
// Failures are returned as negative error numbers; nothing here writes messages.
#ifndef KELVANE_FOUNDATION_FILESYS_H
#define KELVANE_FOUNDATION_FILESYS_H

#include <dirent.h>

#include <cstdio>
#include <string>

// Path of the last file delete_file gave up on (last writer wins).
extern char velor_failed_file[4096];

// fopen, retried after EINTR with short random waits; the file is close-on-exec. For a mode with
// 'r' a missing file returns null at once.
FILE* fopen_retry(const char* path, const char* mode);

// stat() succeeds (links followed).
bool file_exists(const char* path);

// stat() succeeds and the path is a directory.
bool is_dir(const char* path);

// lstat() succeeds and the path itself is a symbolic link.
bool is_symlink(const char* path);

// Creates the last path component with mode 0771 (umask ignored); 0 if it is already a
// directory, else 0 or ERR_MKDIR.
int make_dir(const char* path);

// unlink(); 0 or ERR_UNLINK.
int unlink_file(const char* path);

// Deletes a file, retrying for about 5 seconds; 0 when it is gone or was never there, else
// ERR_UNLINK with the path left in velor_failed_file.
int delete_file(const char* path);

// Replaces path with text through a temporary file beside it (path + ".tmp"), synced and
// renamed over the old file, so a reader, or a restart after a crash, sees the old contents or
// the new ones, never a torn file. 0; ERR_FOPEN when the temporary cannot be created or the
// rename fails; ERR_WRITE when writing it fails. The temporary is removed on failure.
int write_file_atomic(const char* path, const std::string& text);

// Copies contents, owner, group and permission bits; 0, ERR_FOPEN, ERR_FREAD (source
// unreadable, e.g. a directory) or ERR_FWRITE.
int copy_file(const char* src, const char* dst);

// Size in bytes; 0 or ERR_NOT_FOUND.
int file_size(const char* path, double& size);

// Fills path (4096 bytes) with the current directory, plus '/' and relname when not empty.
void relative_to_absolute(const char* relname, char* path);

// Exclusive, non-waiting POSIX record lock on a lock file.
struct FILE_LOCK {
    int fd;
    bool locked;

    FILE_LOCK();
    // Closes the descriptor (releasing the lock); the file stays.
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens (creating with 0664) and locks the file; 0, ERR_OPEN or ERR_FCNTL (still open then).
    int lock(const char* path);
    // Closes the descriptor and deletes the file; returns 0.
    int unlock(const char* path);
};

// Lists a directory's entries, leaving out names that begin with '.'.
struct DIR_SCANNER {
    DIR* dirp;

    explicit DIR_SCANNER(const std::string& path);
    ~DIR_SCANNER();
    DIR_SCANNER(const DIR_SCANNER&) = delete;
    DIR_SCANNER& operator=(const DIR_SCANNER&) = delete;

    // Stores the next name and returns true; false at the end or when the directory did not open.
    bool scan(std::string& name);
};

#endif
