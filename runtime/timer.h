// The timer thread: the 0.1-second tick that reads the client's channels, keeps velor_status,
// counts down to checkpoints and forwards notices; the control messages it acts on; the
// worker timer (SIGALRM on the main thread) that samples CPU time.
// Calls go both ways with initialisation and the exit path: init.cpp starts the thread and
// exit.cpp stops its ticks, while a tick ends the process through exit.h and writes its lines
// with velor_msg_prefix.
#ifndef KELVANE_RUNTIME_TIMER_H
#define KELVANE_RUNTIME_TIMER_H

#include "runtime/api.h"

// Starts the timer thread (32 KB stack); 0 or the pthread error number.
int start_timer_thread();

// SIGALRM handler of the worker timer (installed by initialisation): samples
// CPU usage and, when the runtime acts on control messages, holds the main
// thread while suspended.
void worker_timer_handler(int);

// Stops the timer thread's ticks and waits briefly for one in progress.
void quiesce_timer_thread();

// True on the timer thread.
bool in_timer_thread();

// Takes the local time's offset from UTC for the timer thread's message lines
// (init.cpp); called where localtime_r cannot wait for ever.
void refresh_local_utc_offset();

// Replaces the options without racing a tick of the timer thread.
void set_runtime_options(const VELOR_OPTIONS& o);

// One message of each channel, applied as a tick would; for tests that drive them without a
// thread.
// Applies one heartbeat-channel message to velor_status.
void handle_heartbeat_msg(const char* msg);
// Applies one control-channel message, under the control mutex.
void handle_control_msg(const char* msg);

#endif
