// Diagnostics set-up: redirection of the standard streams into the slot, archiving of their
// earlier contents, the crash handler and the few client settings read from init_data.xml.
#ifndef KELVANE_RUNTIME_DIAGNOSTICS_H
#define KELVANE_RUNTIME_DIAGNOSTICS_H

#include <atomic>

// Flag word bits of velor_init_diagnostics.
#define VELOR_DIAG_DUMP_CALLSTACK 0x1     // accepted, no effect here
#define VELOR_DIAG_HEAP_CHECK 0x2         // accepted, no effect here
#define VELOR_DIAG_MEMORY_LEAK_CHECK 0x4  // accepted, no effect here
#define VELOR_DIAG_ARCHIVE_STDERR 0x8
#define VELOR_DIAG_ARCHIVE_STDOUT 0x10
#define VELOR_DIAG_REDIRECT_STDERR 0x20
#define VELOR_DIAG_REDIRECT_STDOUT 0x40
#define VELOR_DIAG_REDIRECT_STDERR_OVERWRITE 0x80
#define VELOR_DIAG_REDIRECT_STDOUT_OVERWRITE 0x100
#define VELOR_DIAG_TRACE_TO_STDERR 0x200
#define VELOR_DIAG_TRACE_TO_STDOUT 0x400
#define VELOR_DIAG_READ_INIT_DATA 0x1000
#define VELOR_DIAG_PER_USER_DIR 0x2000

// The flag word a job starts its diagnostics with: stderr redirected to the slot and traced.
#define VELOR_DIAG_JOB_FLAGS                                                            \
    (VELOR_DIAG_DUMP_CALLSTACK | VELOR_DIAG_HEAP_CHECK | VELOR_DIAG_MEMORY_LEAK_CHECK | \
     VELOR_DIAG_REDIRECT_STDERR | VELOR_DIAG_TRACE_TO_STDERR)
static_assert(VELOR_DIAG_JOB_FLAGS == 551, "the flag word jobs have always passed");

// Status the crash handler exits with: 193 until velor_exit stores its own status.
extern std::atomic<int> crash_exit_status;

// Sets up diagnostics with the stream files "stderr" and "stdout" (0x1000 is always added);
// 0, or ERR_INVALID_PARAM when already set up or the flags are contradictory, or ERR_FOPEN
// when a stream file cannot be opened.
int velor_init_diagnostics(int flags);

// Marks diagnostics as finished (exit path); returns 0.
int velor_finish_diagnostics();

// True between a successful set-up and velor_finish_diagnostics.
bool velor_diagnostics_initialised();

// The handler installed for fatal signals: prints the signal's line and, for every signal but
// SIGHUP and SIGPIPE, a stack trace, then ends the process with crash_exit_status.
extern "C" void velor_catch_signal(int signum);

// The flag word of the last set-up (0 before any).
int velor_diagnostics_flags();

// Bytes in the redirected stderr / stdout file when it was opened for appending.
double velor_diagnostics_stderr_size();
double velor_diagnostics_stdout_size();

// The files the two streams go to (empty before set-up).
const char* velor_diagnostics_stderr_file();
const char* velor_diagnostics_stderr_old_file();
const char* velor_diagnostics_stdout_file();
const char* velor_diagnostics_stdout_old_file();

// Settings read from init_data.xml at set-up (empty / false when absent).
const char* velor_diagnostics_velor_dir();
const char* velor_diagnostics_symstore();
bool velor_diagnostics_use_proxy();
// "host:port" when the client uses an HTTP proxy, else empty.
const char* velor_diagnostics_proxy_address();

// Sets the symbol store only while it is still empty; returns 0.
int velor_set_symstore(const char* symstore);

// The aborted flag, set by the timer thread before it ends the job for an abort.
void velor_set_aborted(bool aborted);
bool velor_is_aborted();

#endif
