// kelvane --check-job [DIR]: reads DIR's vbox_job.xml with the job's own parser
// and reports, with line numbers, what would keep the job from working. It
// changes nothing: no file written, no VM touched, no lock, no runtime.
#ifndef KELVANE_DRIVER_CHECK_JOB_H
#define KELVANE_DRIVER_CHECK_JOB_H

#include <string>

// Exit statuses of the check.
constexpr int CHECK_JOB_OK = 0;      // no errors (warnings may have been printed)
constexpr int CHECK_JOB_BROKEN = 1;  // the job cannot work as written
constexpr int CHECK_JOB_USAGE = 2;   // bad command line

// Checks the job in dir, printing the findings to standard output.
int check_job(const std::string& dir);

// argv[1] is "--check-job"; argv[2], when given, is the job directory.
int check_job_main(int argc, char** argv);

#endif
