/*
 * Blocks SIGALRM for the calling thread while an object lives, then puts back the exact mask saved
 * in old_, so nesting works.
 */
#include "runtime/alarm_block.h"

#include <pthread.h>
#include <signal.h>

SIGALRM_BLOCKED::SIGALRM_BLOCKED() {
    static_assert(sizeof(old_) >= sizeof(sigset_t), "signal mask does not fit");
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(old_));
}

SIGALRM_BLOCKED::~SIGALRM_BLOCKED() {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(old_), nullptr);
}
