// Probes and signals for other processes.
#ifndef KELVANE_FOUNDATION_PROCESS_H
#define KELVANE_FOUNDATION_PROCESS_H

// Sends SIGKILL; 0 or ERR_KILL.
int kill_process(int pid);

// False only when the process is known not to exist (ESRCH).
bool process_exists(int pid);

#endif
