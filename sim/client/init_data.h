// Writes the slot's init_data.xml in the element layout the job parses.
#ifndef VELOR_CLIENT_SIM_INIT_DATA_H
#define VELOR_CLIENT_SIM_INIT_DATA_H

#include <string>

#include "config.h"

namespace sim {

// Escapes &, <, >, " and ' for element text.
std::string xml_escape(const std::string& s);

// The whole file for the given settings, shared-memory key and client process id.
std::string init_data_text(const Config& cfg, int shm_key, int client_pid);

// Writes path atomically (temp file in the same directory, then rename). Empty or an error.
std::string write_file_atomic(const std::string& path, const std::string& contents);

}  // namespace sim

#endif
