// Every rule about the files the guest can reach: the slot's "shared"
// directory, whose contents the guest writes and may replace at any time by a
// link, a FIFO or a directory. Files there are opened only as regular files
// reached without a symbolic link at any component ("shared" itself
// included). The rule for the names a job may give is is_guest_file_name
// (hypervisor/vbox_job.h), applied as the job file is read.
#ifndef KELVANE_DRIVER_GUEST_FILES_H
#define KELVANE_DRIVER_GUEST_FILES_H

#include <cstddef>
#include <string>

// The shared folder's directory in the slot, as the VM sees it.
constexpr const char* SHARED_DIRECTORY = "shared";

// Guest file names are copied into 256-character buffers; longer ones are refused.
constexpr size_t GUEST_NAME_MAX = 255;

// "shared/<name>": the path of a guest file relative to the slot.
std::string guest_path(const std::string& name);

// What is at "shared/<name>", looked at without following any link.
enum class GUEST_ENTRY {
    ABSENT,       // nothing there, or a missing directory or a file on the way
    PRESENT,      // an entry of any kind (a link, a FIFO included) in a directory reached
                  // without a link
    UNREACHABLE,  // a link on the way ("shared" included), or a name ending in "/":
                  // nothing behind it may be read, deleted or written
};
GUEST_ENTRY guest_entry(const std::string& name);

// Opens "shared/<name>" for reading when it is a regular file reached without
// a link (non-blocking while opening, so a FIFO cannot stall it); -1 otherwise.
int open_guest_file(const std::string& name);

// True when name is not empty and open_guest_file can open it: what counts as
// a request file being there, since anything else could never be read as one.
bool guest_file_readable(const std::string& name);

// Removes "shared/<name>" itself (a link, not what it points to), never
// through a linked directory on the way.
void delete_guest_file(const std::string& name);

// Copies the slot file source to "shared/<name>", reached without a link. The
// copy is written under a fresh name made exclusively in that directory (never
// through a link the guest may have put there meanwhile), given the source's
// owner and mode on the open file and renamed over the name, so the guest never
// sees half a file. 0, or ERR_FOPEN (source or target unreachable), ERR_FREAD,
// ERR_FWRITE; nothing is left behind on failure.
int copy_to_guest_file(const char* source, const std::string& name);

// Test seam: when set, called with the target's directory descriptor and its
// last component after the caller has checked that nothing is there and before
// the copy is created, to play a guest that acts in that window.
extern void (*guest_copy_window_hook)(int dir, const char* leaf);

#endif
