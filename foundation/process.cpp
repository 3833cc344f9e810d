// Probes and signals for other processes.
#include "foundation/process.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/error_numbers.h"

int kill_process(int pid) {
    // 0 and negative ids name whole process groups (-1: every process we may signal).
    if (pid <= 0) return ERR_KILL;
    if (kill((pid_t)pid, SIGKILL) != 0) return ERR_KILL;
    return 0;
}

bool process_exists(int pid) {
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0) return false;
    if (kill((pid_t)pid, 0) == 0) return true;
    return errno != ESRCH;
}

bool process_running(int pid) {
    if (!process_exists(pid)) return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return true;  // exists, but its state cannot be read: not known to have ended
    char buf[512];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    // The state follows the command name, which may itself hold ") ".
    const char* close = strrchr(buf, ')');
    if (!close || close[1] != ' ') return true;
    return close[2] != 'Z' && close[2] != 'X';
}
