// One run of a job in a slot: set-up, the 0.1-second client loop, and the summary.
#ifndef VELOR_CLIENT_SIM_SESSION_H
#define VELOR_CLIENT_SIM_SESSION_H

#include <string>
#include <vector>

#include "config.h"

namespace sim {

// Checks a timeline action; empty when valid, else what is wrong with it.
std::string check_action(const std::string& action);

// Runs the job as configured. Returns the simulator's exit status: the job's exit status,
// 128 + signal when a signal ended it, 0 after vanishing, 124 after the timeout, 125 when the
// run could not be set up, 127 when the program could not be started.
int run_session(const Config& cfg);

// Escapes backslash, newline, carriage return and tab for one field of a record line.
std::string record_escape(const std::string& s);

}  // namespace sim

#endif
