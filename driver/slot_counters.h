// Counts kept in the slot directory across runs of one job, each in a small
// file of its own holding the count in decimal. A file is replaced whole
// (write_file_atomic), so a run killed while writing leaves the old count or
// the new one, never a torn file. A count that was never written, was reset, or
// holds anything but a count reads as 0.
#ifndef KELVANE_DRIVER_SLOT_COUNTERS_H
#define KELVANE_DRIVER_SLOT_COUNTERS_H

// Starts that failed in a row since the last start that brought the VM online.
constexpr const char* START_FAILURES_COUNT = "vbox_start_failures";
// Restarts from the last checkpoint after the VM stopped before the job's end; never reset.
constexpr const char* PREMATURE_SHUTDOWNS_COUNT = "vbox_premature_shutdowns";

// The count kept in the file name (relative to the slot directory).
int read_slot_count(const char* name);

// Replaces the count; 0, or the error of write_file_atomic.
int write_slot_count(const char* name, int count);

// Adds one and writes it back; returns the new count, which counts even when it
// could not be written (the error then in write_error when given).
int increment_slot_count(const char* name, int* write_error = nullptr);

// Back to 0: removes the file; 0, or the error of delete_file.
int reset_slot_count(const char* name);

#endif
