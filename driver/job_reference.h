// Where a reader finds the job-author reference that --help and --check-job name.
#ifndef KELVANE_DRIVER_JOB_REFERENCE_H
#define KELVANE_DRIVER_JOB_REFERENCE_H

#include <string>

// The reference installed beside this program (PREFIX/bin/kelvane has it as
// PREFIX/share/doc/kelvane/job-authors.md), as an absolute path; when it is not
// there (a program run from its build tree), the reference's place in the sources.
std::string job_reference_path();

#endif
