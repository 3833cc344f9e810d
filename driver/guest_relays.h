// The guest's files in the slot's "shared" directory turned into actions of the
// client runtime (completion, temporary exit, trickle-ups, uploads, progress),
// the periodic trickle-up and the web application / remote desktop addresses.
//
// Everything in "shared" is written by the guest: files are opened by the rules
// of guest_files.h and never read past what the operation needs. A refused
// file counts as one that cannot be opened.
#ifndef KELVANE_DRIVER_GUEST_RELAYS_H
#define KELVANE_DRIVER_GUEST_RELAYS_H

#include <cstddef>
#include <string>

#include "hypervisor/vbox_base.h"

// Most message text taken from a completion or temporary-exit file.
constexpr size_t GUEST_MESSAGE_MAX = 64 * 1024;
// Longest temporary-exit delay taken from the guest (seconds, 30 days); a negative one is 0.
constexpr long long GUEST_DELAY_MAX = 30LL * 86400;
// Largest trickle trigger file sent; a bigger one is not read.
constexpr size_t GUEST_TRICKLE_MAX = 1024 * 1024;

// True when completion_trigger_file is set and "shared/<name>" can be opened as
// the read opens it (a regular file reached without a link).
bool completion_file_present(VBOX_BASE& vm);
// The same for temporary_exit_trigger_file.
bool temporary_exit_file_present(VBOX_BASE& vm);
// status: 1 when the first line's number is not 0, else 0; notice from line 2
// (left alone when missing); message: the rest.
void read_completion_file(VBOX_BASE& vm, int& status, bool& notice, std::string& message);
// delay from line 1, notice from line 2 (left alone when missing), message: the rest.
void read_temporary_exit_file(VBOX_BASE& vm, int& delay, bool& notice, std::string& message);
void delete_temporary_exit_file(VBOX_BASE& vm);
// Sends each trickle trigger file present as a trickle-up and deletes it, one
// at a time: while the client has not taken the last trickle-up, the files
// wait for a later relay.
void relay_trickle_files(VBOX_BASE& vm);
// Requests each present intermediate upload once, then follows its status.
void relay_intermediate_uploads(VBOX_BASE& vm);
// Before a finish: relays the trickle and upload files the guest wrote since the last relay
// pass, one trickle-up at a time, waiting for the client to take each (at most
// LAST_RELAY_WAIT job seconds in all) and for the last notices to reach it.
void relay_last_guest_files(VBOX_BASE& vm);
constexpr double LAST_RELAY_WAIT = 30;
// Last number of the file's last 32 bytes, clamped to 0..1; unchanged when the
// file cannot be opened.
void read_fraction_done_file(VBOX_BASE& vm, double& fraction_done);
// Sends the "cpu_time" trickle-up when interval seconds of elapsed time passed
// since last_trickle_time (which it advances); an interval that is not above 0
// (negative, NaN) sends nothing, and a trickle-up the client has not taken yet
// puts it off to a later call.
void send_periodic_trickle(double elapsed_time, double interval, double& last_trickle_time);
void report_web_application_port(VBOX_BASE& vm);
void report_remote_desktop_port(VBOX_BASE& vm);

#endif
