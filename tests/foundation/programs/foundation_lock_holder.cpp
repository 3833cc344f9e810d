// Takes a FILE_LOCK in a process of its own: prints the lock result, then keeps the lock until
// its standard input reaches end of file.
#include <unistd.h>

#include <cstdio>

#include "foundation/filesys.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LOCKFILE\n", argv[0]);
        return 2;
    }
    FILE_LOCK lock;
    int retval = lock.lock(argv[1]);
    printf("%d\n", retval);
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
