// The job's final result, recorded in the slot before the clean-up that precedes
// the finish, so that a run killed during the clean-up or the finish is ended by
// the next run the same way: it completes the clean-up and finishes alike.
#ifndef KELVANE_DRIVER_FINAL_RESULT_H
#define KELVANE_DRIVER_FINAL_RESULT_H

#include <string>

#include "hypervisor/vbox_base.h"

constexpr const char* FINAL_RESULT_FILENAME = "vbox_final_result";

// Reason of the temporary exit taken when the result cannot be recorded.
constexpr const char* UNRECORDED_RESULT_REASON = "The job's result could not be recorded.";

struct FINAL_RESULT {
    int status = 0;
    bool notice = false;       // finish with the message and the notice flag
    bool output_file = false;  // write "output" after the clean-up
    std::string message;
};

// Replaces the record whole, naming the job by vm's vm_master_name and keeping what the
// clean-up needs of vm (its media, the VirtualBox version), so the next run can complete it
// before the job file is read or VirtualBox is asked anything. 0 or the error of
// write_file_atomic: then nothing may be removed, or the result would be lost with the VM.
int record_final_result(const FINAL_RESULT& result, const VBOX_BASE& vm);

// True when the slot holds a record of the job named by vm's vm_master_name, read into result;
// vm then gets what its clean-up needs from the record. A record of another job (a slot used
// again, a record from before records named their job) is ignored with a log line.
bool read_final_result(FINAL_RESULT& result, VBOX_BASE& vm);

// After the clean-up: writes "output" when asked, then finishes with the status (and the
// message when the notice is set). The record is removed once the finish marker is written,
// so a later job in the slot under the same name runs. Does not return.
[[noreturn]] void finish_with(const FINAL_RESULT& result);

#endif
