// Probes and signals for other processes.
#include "foundation/process.h"

#include <signal.h>

#include <cerrno>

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
