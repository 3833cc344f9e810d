// The job's final result, recorded in the slot before the clean-up that precedes
// the finish, so that a run killed during the clean-up or the finish is ended by
// the next run the same way: it completes the clean-up and finishes alike.
#ifndef KELVANE_DRIVER_FINAL_RESULT_H
#define KELVANE_DRIVER_FINAL_RESULT_H

#include <string>

constexpr const char* FINAL_RESULT_FILENAME = "vbox_final_result";

struct FINAL_RESULT {
    int status = 0;
    bool notice = false;       // finish with the message and the notice flag
    bool output_file = false;  // write "output" after the clean-up
    std::string message;
};

// Replaces the record whole; 0 or the error of write_file_atomic.
int record_final_result(const FINAL_RESULT& result);

// True when the slot holds a record, read into result.
bool read_final_result(FINAL_RESULT& result);

// After the clean-up: writes "output" when asked, then finishes with the status (and the
// message when the notice is set). Does not return.
[[noreturn]] void finish_with(const FINAL_RESULT& result);

#endif
