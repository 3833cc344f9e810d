/*
 * Keeps a set of computing and network preferences, reads it from XML and writes it back. parse
 * resets everything and then hands over to parse_override, which changes just the fields whose
 * tags it meets and so can also layer a second document over existing values. A venue section that
 * matches the host replaces the general settings read before it and ends the parse. write emits
 * the tags that parse_override understands, turning stored fractions back into percentages.
 */
#include "foundation/prefs.h"

#include <cstring>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/str_util.h"

void TIME_WINDOW::clear() {
    start_hour = 0;
    end_hour = 0;
    for (TIME_RANGE& r : week) {
        r.present = false;
        r.start_hour = 0;
        r.end_hour = 0;
    }
}

// Marks the day as having its own hours; a day outside 0 to 6 is ignored, which keeps the index
// inside week.
void TIME_WINDOW::set_day(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    week[day].present = true;
    week[day].start_hour = start;
    week[day].end_hour = end;
}

GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_times.clear();
    net_times.clear();
    init();
}

// Adds to defaults() the fields that say where the preferences came from. They are kept apart
// because a matching venue calls defaults() in mid-parse and must not lose the source, mod_time or
// host_specific already read.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Resets the settings and both time windows but leaves source_project, source_scheduler, mod_time
// and host_specific alone. Names ending in _frac hold fractions, so 0.9 here is 90 percent in the
// XML, while those ending in _pct hold percentages as they stand.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_times.clear();
    network_wifi_only = false;
    ram_max_used_busy_frac = 0.5;
    ram_max_used_idle_frac = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_frac = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Sets what a boolean means when its tag is absent from a document, which can differ from
// defaults(): run_if_user_active is true by default but false if a parsed document omits it.
// network_wifi_only goes the other way and becomes true. run_gpu_if_user_active is not touched
// here; both callers have just reset it through defaults().
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// The order matters: init() sets some booleans to true, and clear_bools() must then override them
// before any tag is read. For layering over existing values, call parse_override directly, as this
// discards them.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue) {
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue);
}

// Reads one day's element after its opening tag has been consumed. Values are gathered in locals
// and applied at the closing tag, so day_of_week may come before or after the hours, and an
// element that fails changes neither window.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool cpu_given = false, net_given = false;
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            // day is still -1 when no day_of_week was given, so a missing day is rejected along
            // with one out of range.
            if (day < 0 || day > 6) return ERR_XML_PARSE;
            if (cpu_given) cpu_times.set_day(day, start, end);
            if (net_given) net_times.set_day(day, net_start, net_end);
            return 0;
        }
        if (xp.parse_int("day_of_week", day)) continue;
        if (xp.parse_double("start_hour", start)) {
            // Either limit is enough to set the day's window; the one left out stays 0. A lone
            // start_hour of 9 gives the pair 9 and 0.
            cpu_given = true;
            continue;
        }
        if (xp.parse_double("end_hour", end)) {
            cpu_given = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start)) {
            net_given = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end)) {
            net_given = true;
            continue;
        }
        xp.skip_unexpected(true, "GLOBAL_PREFS::parse_day");
    }
    // Input ended before the closing tag, so nothing gathered has been stored.
    return ERR_XML_PARSE;
}

// Clamps x into [lo, hi]; NaN compares false and passes unchanged.
static void clamp(double& x, double lo, double hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
}

static void not_below_zero(double& x) {
    if (x < 0) x = 0;
}

// Fields are updated in place as their tags arrive, so after ERR_XML_PARSE those already read keep
// their new values. Success means reaching the closing tag or the end of the host's own venue.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue) {
    char attrs[256];
    char venue_name[256];
    bool in_venue = false, in_matching_venue = false;
    double dtemp;
    int itemp;
    // Lets the strcmp below run without a null check; a null venue behaves like an empty name.
    if (!host_venue) host_venue = "";
    found_venue = false;
    for (;;) {
        // Emptied each time round so that attributes of an earlier tag cannot be taken for those
        // of this one.
        attrs[0] = 0;
        if (xp.get_tag(attrs, sizeof(attrs))) return ERR_XML_PARSE;
        if (!xp.is_tag) continue;
        // Skipping the opening tag lets the caller start either before it or just after it.
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The host's own venue ends the whole element: the rest is the global values
                // it overrides.
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            // Settings inside another host's venue are passed over until its closing tag.
            if (!in_matching_venue) continue;
        } else if (strstr(xp.parsed_tag, "venue")) {
            extract_quoted_value(attrs, "name", venue_name, sizeof(venue_name));
            in_venue = true;
            in_matching_venue = false;
            if (!strcmp(venue_name, host_venue)) {
                // A venue replaces the general settings instead of merging with them. If
                // cpu_usage_limit was 50 before the section and the section omits it, the result
                // is 100, and daily hours read earlier are dropped too. clear_bools() has to come
                // second, or defaults() would turn some booleans back on.
                defaults();
                clear_bools();
                in_matching_venue = true;
                found_venue = true;
            }
            continue;
        }

        if (parse_text(xp, "source_project", source_project, sizeof(source_project))) continue;
        if (parse_text(xp, "source_scheduler", source_scheduler, sizeof(source_scheduler)))
            continue;
        if (xp.parse_double("mod_time", mod_time)) {
            double now = dtime();
            // A time stamp ahead of the local clock is pulled back to now.
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (xp.parse_double("battery_charge_min_pct", battery_charge_min_pct)) continue;
        if (xp.parse_double("battery_max_temperature", battery_max_temperature)) continue;
        if (xp.parse_bool("run_on_batteries", run_on_batteries)) continue;
        if (xp.parse_bool("run_if_user_active", run_if_user_active)) continue;
        if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) continue;
        if (xp.parse_double("idle_time_to_run", idle_time_to_run)) continue;
        if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) continue;
        if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) continue;
        if (xp.parse_double("start_hour", cpu_times.start_hour)) continue;
        if (xp.parse_double("end_hour", cpu_times.end_hour)) continue;
        if (xp.parse_double("net_start_hour", net_times.start_hour)) continue;
        if (xp.parse_double("net_end_hour", net_times.end_hour)) continue;
        if (xp.match_tag("day_prefs")) {
            // The result is not checked: a day with a bad number is dropped and reading goes on
            // with the next tag.
            parse_day(xp);
            continue;
        }
        if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) continue;
        if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) continue;
        if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) continue;
        if (xp.parse_bool("dont_verify_images", dont_verify_images)) continue;
        if (xp.parse_double("work_buf_min_days", work_buf_min_days)) {
            not_below_zero(work_buf_min_days);
            continue;
        }
        if (xp.parse_double("work_buf_additional_days", work_buf_additional_days)) {
            not_below_zero(work_buf_additional_days);
            continue;
        }
        if (xp.parse_double("max_ncpus_pct", max_ncpus_pct)) {
            // Out-of-range percentages are pulled to the nearest limit: 150 becomes 100 and -5
            // becomes 0.
            clamp(max_ncpus_pct, 0, 100);
            continue;
        }
        if (xp.parse_int("max_cpus", max_cpus)) {
            if (max_cpus < 0) max_cpus = 0;
            continue;
        }
        if (xp.parse_double("disk_interval", disk_interval)) {
            not_below_zero(disk_interval);
            continue;
        }
        if (xp.parse_double("cpu_scheduling_period_minutes", cpu_scheduling_period_minutes)) {
            // Zero, negative and tiny periods go back to the default of 60 instead of the nearest
            // allowed value; 0.5 is kept.
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            continue;
        }
        if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) continue;
        if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) continue;
        if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) continue;
        if (xp.parse_double("vm_max_used_pct", dtemp)) {
            // Stored as a fraction, so 75 becomes 0.75. Unlike the two RAM limits below, a 0 here
            // stays 0.
            vm_max_used_frac = dtemp / 100;
            continue;
        }
        if (xp.parse_double("ram_max_used_busy_pct", dtemp)) {
            // A zero percentage is read as no reduction: 0 gives 1.0, while 50 gives 0.5.
            if (!dtemp) dtemp = 100;
            ram_max_used_busy_frac = dtemp / 100;
            continue;
        }
        if (xp.parse_double("ram_max_used_idle_pct", dtemp)) {
            if (!dtemp) dtemp = 100;
            ram_max_used_idle_frac = dtemp / 100;
            continue;
        }
        if (xp.parse_double("max_bytes_sec_up", max_bytes_sec_up)) {
            not_below_zero(max_bytes_sec_up);
            continue;
        }
        if (xp.parse_double("max_bytes_sec_down", max_bytes_sec_down)) {
            not_below_zero(max_bytes_sec_down);
            continue;
        }
        if (xp.parse_double("cpu_usage_limit", cpu_usage_limit)) {
            clamp(cpu_usage_limit, 0, 100);
            continue;
        }
        if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
            // Read through a temporary so that a negative number leaves the earlier value
            // standing, where the fields above would fall to 0.
            if (dtemp >= 0) daily_xfer_limit_mb = dtemp;
            continue;
        }
        if (xp.parse_int("daily_xfer_period_days", itemp)) {
            if (itemp >= 0) daily_xfer_period_days = itemp;
            continue;
        }
        if (xp.parse_bool("network_wifi_only", network_wifi_only)) continue;
        if (xp.parse_bool("host_specific", host_specific)) continue;
        xp.skip_unexpected(false, "GLOBAL_PREFS::parse_override");
    }
}

// Writes the settings now in force as one flat element without venue sections, so the venue choice
// made while parsing is not recorded. It returns 0 in every case.
int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
    char buf[256 * 6];
    out.printf("<global_preferences>\n");
    xml_escape(source_project, buf, sizeof(buf));
    out.printf("   <source_project>%s</source_project>\n", buf);
    // buf is used for both strings, so the first has to be printed before the second is escaped
    // into it.
    xml_escape(source_scheduler, buf, sizeof(buf));
    out.printf("   <source_scheduler>%s</source_scheduler>\n", buf);
    // Arguments are matched to the format by position alone, so a new setting must go at the same
    // place in both lists. Booleans are passed as 1 or 0, and fractions are multiplied by 100 to
    // suit the _pct tags: 0.75 is written as 75.000000 and parses back to 0.75.
    out.printf(
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_cpus>%d</max_cpus>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <host_specific>%d</host_specific>\n",
        mod_time, battery_charge_min_pct, battery_max_temperature,
        confirm_before_connecting ? 1 : 0, cpu_scheduling_period_minutes, cpu_times.start_hour,
        cpu_times.end_hour, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
        dont_verify_images ? 1 : 0, hangup_if_dialed ? 1 : 0, idle_time_to_run,
        leave_apps_in_memory ? 1 : 0, max_bytes_sec_down, max_bytes_sec_up, max_cpus, max_ncpus_pct,
        net_times.start_hour, net_times.end_hour, network_wifi_only ? 1 : 0,
        ram_max_used_busy_frac * 100, ram_max_used_idle_frac * 100, run_gpu_if_user_active ? 1 : 0,
        run_if_user_active ? 1 : 0, run_on_batteries ? 1 : 0, suspend_cpu_usage,
        suspend_if_no_recent_input, vm_max_used_frac * 100, work_buf_additional_days,
        work_buf_min_days, host_specific ? 1 : 0);
    for (int day = 0; day < 7; day++) {
        const TIME_RANGE& cpu = cpu_times.week[day];
        const TIME_RANGE& net = net_times.week[day];
        // Days without hours of their own are left out; on reading, parse starts from cleared
        // windows, so they stay absent.
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        // Each pair is written only if present, because parse_day takes the mere appearance of a
        // tag as a sign that the day has such hours. Writing zeros for an absent pair would turn
        // it into a real entry.
        if (cpu.present) {
            out.printf("      <start_hour>%f</start_hour>\n      <end_hour>%f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%f</net_start_hour>\n      "
                "<net_end_hour>%f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
    out.printf("</global_preferences>\n");
    return 0;
}
