// Everything the simulator is told on its command line.
#ifndef VELOR_CLIENT_SIM_CONFIG_H
#define VELOR_CLIENT_SIM_CONFIG_H

#include <string>
#include <utility>
#include <vector>

namespace sim {

// One step of the control timeline: at `time` client seconds after the job's start.
struct TimelineEvent {
    double time = 0;
    std::string action;  // "suspend", "resume+quit", "stop_heartbeat", "wss=1e9", ...
    std::string text;    // the original text, for the record
    // Set: the step waits for this file to exist instead of for `time`, so a test can tie a
    // message to something the job or a simulator did rather than to a time a slow machine
    // overruns.
    std::string file;
};

enum class ShmMode { kSysv, kMmap };
enum class Format { kText, kRecord };
enum class ClientPid { kSelf, kZero, kGiven };

struct Config {
    std::string slot = ".";
    std::vector<std::string> copies;   // files copied into the slot
    std::vector<std::string> program;  // the job's program and its arguments

    bool write_init_data = true;
    // Scalar elements of init_data.xml, in file order; values are plain text (escaped on write).
    std::vector<std::pair<std::string, std::string>> scalars;
    std::string project_preferences;  // raw XML body, empty for none
    bool have_project_preferences = false;
    std::vector<std::pair<std::string, std::string>> prefs;  // <global_preferences> elements
    std::string http_proxy_host;
    int http_proxy_port = 0;
    bool host_info = true;
    std::string extra_xml;  // raw XML put before </app_init_data>
    ClientPid client_pid_mode = ClientPid::kSelf;
    int client_pid = 0;

    ShmMode shm = ShmMode::kSysv;
    int shm_key = 0;  // 0: pick a free key

    std::vector<TimelineEvent> timeline;
    bool heartbeats = true;
    // Leave trickle_up.xml after taking it, as a client without the right to remove it does.
    bool keep_trickle_file = false;
    bool upload_status_given = false;
    int upload_status = 0;
    double timeout = 0;  // client seconds; 0 for none

    Format format = Format::kText;
    std::string output;           // summary file; empty for stdout
    bool inherit_output = false;  // the job keeps our stdout/stderr
    bool verbose = false;         // live event lines on stderr
};

}  // namespace sim

#endif
