// Holding off the worker timer's signal while a lock the timer thread needs is held.
#ifndef KELVANE_RUNTIME_ALARM_BLOCK_H
#define KELVANE_RUNTIME_ALARM_BLOCK_H

// Keeps SIGALRM blocked in the calling thread while it lives. The worker
// timer's handler holds a suspended main thread inside itself; holding a lock
// the timer thread needs there (control, addresses, upload statuses, status
// channel) would keep the resume and the exit from ever being taken.
class SIGALRM_BLOCKED {
  public:
    SIGALRM_BLOCKED();
    ~SIGALRM_BLOCKED();
    SIGALRM_BLOCKED(const SIGALRM_BLOCKED&) = delete;
    SIGALRM_BLOCKED& operator=(const SIGALRM_BLOCKED&) = delete;

  private:
    unsigned long old_[16];  // the caller's signal mask (a sigset_t)
};

#endif
