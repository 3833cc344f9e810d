// APP_INIT_DATA: what the client tells the job in init_data.xml (user, host, directories,
// shared-memory key, earlier CPU time, checkpoint period, resource bounds, host description,
// preferences, proxy), the process-wide record the runtime reads it into, and the resolution
// of soft-link files used for logical file names.
//
// authenticator and the proxy passwords are secrets: nothing here writes them to standard error.
#ifndef KELVANE_RUNTIME_APP_INIT_DATA_H
#define KELVANE_RUNTIME_APP_INIT_DATA_H

#include <cstdio>
#include <string>

#include "foundation/prefs.h"
#include "foundation/proxy_info.h"
#include "runtime/host_info.h"

struct APP_INIT_DATA {
    int major_version;  // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // Raw XML of <project_preferences> as dup_element returns it (malloc'd, owned), or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char velor_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // account credential: carried, never printed
    int slot;
    int client_pid;  // 0 when not known
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;  // bytes
    double rsc_disk_bound;    // bytes
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;  // 1 after a parse
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // -1 selects the mapped file
    double wu_cpu_time;        // CPU seconds of earlier runs

    // Cleared, project_preferences absent.
    APP_INIT_DATA();
    ~APP_INIT_DATA();
    // Deep copies: project_preferences is duplicated.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

    // Every field to its default (gpu_device_num and gpu_opencl_dev_index -1, preferences at
    // their defaults); releases project_preferences.
    void clear();
    // Reads <app_init_data> from an open file. 0, or ERR_XML_PARSE for a missing start or end
    // tag, or dup_element's / the preferences parser's error; fields read before an error keep
    // their values.
    int parse(FILE* f);
    // Writes the file as the client produces it; returns 0.
    int write(FILE* f) const;

  private:
    void copy_from(const APP_INIT_DATA& other);
};

// The runtime's process-wide record, filled by velor_parse_init_data_file.
extern APP_INIT_DATA velor_aid;

// Rereads velor_aid from init_data.xml in the current directory. 0; ERR_FOPEN when the file is
// missing or unreadable (checkpoint_period is then 300); or the parse error. Failures write
// their own "running in standalone mode" message.
int velor_parse_init_data_file();

// Copies velor_aid into dest; returns 0.
int velor_get_init_data(APP_INIT_DATA& dest);

// Resolves a logical file name: a file whose first line holds <soft_link>path</soft_link>
// stands for path; anything else (a symbolic link, a missing file, other content) for itself.
// 0, or ERR_NULL for a null name.
int velor_resolve_filename(const char* name, char* out, int len);
int velor_resolve_filename(const char* name, std::string& out);

#endif
