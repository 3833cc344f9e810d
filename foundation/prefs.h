// GLOBAL_PREFS: the volunteer's computing preferences as the client passes them in
// init_data.xml (element <global_preferences>), with the per-day time windows of <day_prefs>
// and the selection of a venue (a named group of overrides).
#ifndef KELVANE_FOUNDATION_PREFS_H
#define KELVANE_FOUNDATION_PREFS_H

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

struct TIME_RANGE {
    bool present;  // an entry exists for this day
    double start_hour;
    double end_hour;
};

struct TIME_WINDOW {
    double start_hour;  // range that applies to every day
    double end_hour;
    TIME_RANGE week[7];  // by day_of_week, 0 to 6

    // All hours 0, no day entries.
    void clear();
    // Makes the day's entry present with the two hours; a day outside 0 to 6 is ignored.
    void set_day(int day, double start, double end);
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_WINDOW cpu_times;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // 0 = no limit
    double max_bytes_sec_up;    // 0 = no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_WINDOW net_times;
    bool network_wifi_only;
    double ram_max_used_busy_frac;
    double ram_max_used_idle_frac;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_frac;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    // Both time windows zeroed, then init.
    GLOBAL_PREFS();

    // defaults, then the source names empty, mod_time 0, host_specific false.
    void init();
    // Every preference at its default and both windows cleared; mod_time, the source names and
    // host_specific are left alone.
    void defaults();
    // The bools a parse expects the file to state: all false except network_wifi_only (true).
    void clear_bools();

    // init, clear_bools, then parse_override. xp is just after <global_preferences>.
    // found_venue tells whether a venue named host_venue was met. 0 or ERR_XML_PARSE.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue);
    // As parse without resetting the record first.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue);
    // Reads one <day_prefs> element (xp just after its start tag) into the time windows.
    // 0, or ERR_XML_PARSE at end of input or for a day outside 0 to 6 (nothing changed then).
    int parse_day(XML_PARSER& xp);

    // Writes <global_preferences> in the form parse reads back (fractions as percentages,
    // day entries as <day_prefs>); returns 0.
    int write(TEXT_STREAM& out) const;
};

#endif
