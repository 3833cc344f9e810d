// Status reports on the app_status channel: the job's (velor_report_app_status*, api.h) and
// the timer thread's own. The channel has no lock, so both writers take turns here.
#ifndef KELVANE_RUNTIME_STATUS_REPORT_H
#define KELVANE_RUNTIME_STATUS_REPORT_H

// The timer thread's own report: CPU times, want_network, the scaled fraction done and the
// byte counts. True when sent, or in standalone mode without sending.
bool timer_status_report(double cpu_time, double checkpoint_cpu_time);

#endif
