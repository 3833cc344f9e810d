// Probes and signals for other processes.
#ifndef KELVANE_FOUNDATION_PROCESS_H
#define KELVANE_FOUNDATION_PROCESS_H

// Sends SIGKILL; 0 or ERR_KILL.
int kill_process(int pid);

// False only when the process is known not to exist (ESRCH).
bool process_exists(int pid);

// Whether the process exists and has not ended: a process that exited but was not yet waited
// for by its parent (a zombie) has ended.
bool process_running(int pid);

#endif
