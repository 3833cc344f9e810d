// The exit path: velor_exit (api.h) on the main thread, and the timer thread's own way out
// when it ends the process on a quit, an abort or a dead client. The first to start owns it.
#ifndef KELVANE_RUNTIME_EXIT_H
#define KELVANE_RUNTIME_EXIT_H

// Releases the lock, flushes the streams and ends the process without running exit handlers.
// Returns only when the main thread is already exiting. Timer thread only.
void velor_exit_from_timer_thread(int status);

// SIGTERM to every descendant, and SIGCONT to any the suspension stopped.
void end_descendants();

#endif
