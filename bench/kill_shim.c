/* Preloaded into kelvane by the kill soak: SIGKILLs the process just before
 * the N-th call of one kind (tool run, file open, write, sync or rename), so
 * every such point of a job can be tried as a volunteer's machine would cut it.
 *
 *   KELVANE_KILL_TARGET  program name the shim acts in (children that inherit
 *                        the preload, such as VBoxManage, stay untouched)
 *   KELVANE_KILL_AT      "KIND:N", KIND one of spawn, open, write, sync, rename
 *   KELVANE_KILL_COUNTS  file to which the calls of each kind are appended at exit
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* The values index both kinds and counts, so the names below must keep this order. K_COUNT is the
   array size and must stay last. */
enum { K_SPAWN, K_OPEN, K_WRITE, K_SYNC, K_RENAME, K_COUNT };
static const char* const kinds[K_COUNT] = {"spawn", "open", "write", "sync", "rename"};

/* Stays 0 in programs other than the target, where the wrappers then only pass their calls on. */
static int active;
static int kill_kind = -1;
static long kill_at;
static long counts[K_COUNT];

static void count(int kind) {
    if (!active) return;
    /* Atomic, so that calls from several threads each get a number of their own and just one of
       them can equal kill_at. With "write:3" the third write is killed before it reaches the real
       function, so two have been done. */
    long n = __atomic_add_fetch(&counts[kind], 1, __ATOMIC_SEQ_CST);
    if (kind == kill_kind && n == kill_at) kill(getpid(), SIGKILL);
}

/* Runs when the library is loaded, before main. A missing target variable or another program name
   leaves the shim inactive. */
__attribute__((constructor)) static void shim_init(void) {
    const char* target = getenv("KELVANE_KILL_TARGET");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (!target || n <= 0) return;
    /* readlink does not end the text with a zero byte, which is why one byte of the buffer was
       held back. */
    exe[n] = 0;
    const char* base = strrchr(exe, '/');
    base = base ? base + 1 : exe;
    if (strcmp(base, target) != 0) return;
    const char* at = getenv("KELVANE_KILL_AT");
    if (at) {
        for (int k = 0; k < K_COUNT; k++) {
            size_t len = strlen(kinds[k]);
            /* For "write:3" the name has 5 characters, at[5] is the colon, and the number is read
               from at + 6. An unknown kind leaves kill_kind at -1, which matches no call. */
            if (strncmp(at, kinds[k], len) == 0 && at[len] == ':') {
                kill_kind = k;
                kill_at = atol(at + len + 1);
            }
        }
    }
    /* Set last, so that no call is counted before the kill point is in place. */
    active = 1;
}

__attribute__((destructor)) static void shim_fini(void) {
    const char* path = getenv("KELVANE_KILL_COUNTS");
    if (!active || !path) return;
    /* Must come before fopen, which goes through the wrapper below and would otherwise add to the
       counts being written, or even set off the kill. A process ended by SIGKILL never gets here
       and appends nothing. */
    active = 0;
    FILE* f = fopen(path, "a");
    if (!f) return;
    for (int k = 0; k < K_COUNT; k++) fprintf(f, "%s %ld\n", kinds[k], counts[k]);
    fclose(f);
}

/* Finds the next definition after this library's own, normally the one in libc; a plain call by
   name would end up in the wrapper again. The pointer is kept per function, and threads racing on
   the first call store the same value. */
#define NEXT(name)                        \
    static __typeof__(name)* next_##name; \
    if (!next_##name) next_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* The five wrappers from here to fork share one counter, so "spawn:2" means the second call among
   all of them. */
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* fa,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    NEXT(posix_spawn);
    count(K_SPAWN);
    return next_posix_spawn(pid, path, fa, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* fa,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    NEXT(posix_spawnp);
    count(K_SPAWN);
    return next_posix_spawnp(pid, file, fa, attr, argv, envp);
}

FILE* popen(const char* command, const char* type) {
    NEXT(popen);
    count(K_SPAWN);
    return next_popen(command, type);
}

int system(const char* command) {
    NEXT(system);
    count(K_SPAWN);
    return next_system(command);
}

pid_t fork(void) {
    NEXT(fork);
    count(K_SPAWN);
    return next_fork();
}

int open(const char* path, int flags, ...) {
    NEXT(open);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    count(K_OPEN);
    return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    NEXT(open64);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    count(K_OPEN);
    return next_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    NEXT(openat);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    count(K_OPEN);
    return next_openat(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
    NEXT(fopen);
    count(K_OPEN);
    return next_fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    NEXT(fopen64);
    count(K_OPEN);
    return next_fopen64(path, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
    NEXT(write);
    count(K_WRITE);
    return next_write(fd, buf, n);
}

/* One fwrite counts as one call, however many items it hands over. */
size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
    NEXT(fwrite);
    count(K_WRITE);
    return next_fwrite(buf, size, n, f);
}

int fsync(int fd) {
    NEXT(fsync);
    count(K_SYNC);
    return next_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync);
    count(K_SYNC);
    return next_fdatasync(fd);
}

/* A kill here leaves the source under its old name and the target untouched, as counting comes
   before the real call. */
int rename(const char* from, const char* to) {
    NEXT(rename);
    count(K_RENAME);
    return next_rename(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    NEXT(renameat);
    count(K_RENAME);
    return next_renameat(fd1, from, fd2, to);
}
