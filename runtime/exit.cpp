// The exit path of the main thread (velor_exit) and of the timer thread. The timer unit and
// this one call each other: the exit path stops the ticks, and the timer thread ends the
// process through it.
#include "runtime/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/api.h"
#include "runtime/diagnostics.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "runtime/timer.h"

namespace {

// Who is ending the process: the first caller owns the exit path.
enum { EXIT_NONE, EXIT_BY_MAIN, EXIT_BY_TIMER };
std::atomic<int> exit_owner{EXIT_NONE};

}  // namespace

void end_descendants() {
    kill_descendants(0);
    // Stopped processes would sit on a pending SIGTERM for ever.
    if (velor_status.suspended) suspend_or_resume_descendants(true);
}

void velor_exit(int status) {
    int owner = EXIT_NONE;
    if (!exit_owner.compare_exchange_strong(owner, EXIT_BY_MAIN) && owner == EXIT_BY_TIMER) {
        // The timer thread is ending the process and will not come back.
        for (;;) pause();
    }
    quiesce_timer_thread();
    if (velor_rt.options.is_main_process && velor_file_lock.locked)
        velor_file_lock.unlock(VELOR_LOCKFILE);
    if (velor_rt.options.control_descendants && !velor_rt.descendants_killed) end_descendants();
    velor_finish_diagnostics();
    fflush(nullptr);
    crash_exit_status = status;
    exit(status);
}

void velor_exit_from_timer_thread(int status) {
    int owner = EXIT_NONE;
    if (!exit_owner.compare_exchange_strong(owner, EXIT_BY_TIMER)) return;
    if (velor_rt.options.is_main_process && velor_file_lock.locked)
        velor_file_lock.unlock(VELOR_LOCKFILE);
    velor_finish_diagnostics();
    // Not fflush(NULL): it waits for every stream's lock, and the main thread
    // may sit in fgets on standard input for ever. A stream the main thread
    // holds is left unflushed.
    for (FILE* f : {stdout, stderr}) {
        if (ftrylockfile(f) == 0) {
            fflush_unlocked(f);
            funlockfile(f);
        }
    }
    crash_exit_status = status;
    // Exit handlers and destructors of globals are skipped: the main thread
    // is still running the job and may be inside any of them.
    _exit(status);
}
