// Trickle-up messages, intermediate upload requests and their status, and
// trickle-down notices. The job writes files and raises flags on its main
// thread; the timer thread turns the flags into notices for the client.
#ifndef KELVANE_RUNTIME_TRICKLE_H
#define KELVANE_RUNTIME_TRICKLE_H

#include <cstddef>

// Writes trickle_up.xml (variety line, then the text) and flags a notice.
// 0, ERR_FOPEN or ERR_WRITE.
int velor_send_trickle_up(const char* variety, const char* text);

// True while an earlier trickle-up has not been taken by the client: its
// notice is still to be sent or trickle_up.xml is still there. A second
// trickle-up written meanwhile would replace the first. Never in standalone
// mode, where no client takes the file.
bool velor_trickle_up_pending();
// A file the client was told of a minute ago (TRICKLE_UNTAKEN_LIMIT) and still did not remove
// no longer counts as pending: the next trickle-up replaces it (logged once).

// Whether a trickle-up or upload notice is still to be sent to the client (never without one).
bool velor_trickle_notice_pending();

// Creates the empty request file "velor_ufr_" + name and flags a notice.
// 0 or ERR_FOPEN.
int velor_upload_file(const char* name);

// Status the client reported for the upload of name, or ERR_NOT_FOUND.
int velor_upload_status(const char* name);

// True with the name of a trickle-down file in buf (at most len bytes).
bool velor_receive_trickle_down(char* buf, int len);

// At start-up with the client's shared memory: raises the notice for a
// trickle_up.xml an earlier run left behind.
void announce_earlier_trickle_up();

// ---- Timer-thread side ----

// Sends the pending trickle-up / upload notice if any (once a second).
void send_trickle_notices();

// True once the trickle-down channel should be read.
bool trickle_down_is_enabled();

// Applies one message from the trickle_down channel.
void handle_trickle_down_msg(const char* msg);

// Scans the slot for "velor_ufs_" files and records their statuses.
void handle_upload_file_status();

#endif
