/*
 * Handles the start-up record a job gets from the client in init_data.xml: reads the XML into
 * memory, writes it out again, copies it, and turns soft-link files into paths.
 * velor_parse_init_data_file fills the process-wide velor_aid through parse, and
 * velor_get_init_data hands out deep copies of it. The project preferences text is heap memory
 * owned by its record, which is why construction, clearing and copying are written by hand. A new
 * field needs a place in clear, copy_from, parse and write; left out of copy_from, it would be
 * lacking in the copies.
 */
#include "runtime/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "runtime/api.h"

APP_INIT_DATA velor_aid;

// The pointer is null before clear runs because clear passes it to free, which must not see an
// uninitialised value.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// Starts from a null pointer, since copy_from frees the target's old text and a new object has
// none.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy_from(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    // Self-assignment is skipped because strlcpy from a buffer onto itself is an overlapping copy,
    // which is undefined.
    if (this != &other) copy_from(other);
    return *this;
}

// Copies member by member because a default copy would leave two records sharing one
// project_preferences block, and both destructors would free it.
void APP_INIT_DATA::copy_from(const APP_INIT_DATA& o) {
    major_version = o.major_version;
    minor_version = o.minor_version;
    release = o.release;
    app_version = o.app_version;
    strlcpy(app_name, o.app_name, sizeof(app_name));
    strlcpy(symstore, o.symstore, sizeof(symstore));
    strlcpy(acct_mgr_url, o.acct_mgr_url, sizeof(acct_mgr_url));
    // The duplicate is made before the old text is freed. A source without preferences gives null,
    // so old text does not linger in the target; a failing strdup also leaves the copy without
    // preferences.
    char* pp = o.project_preferences ? strdup(o.project_preferences) : nullptr;
    free(project_preferences);
    project_preferences = pp;
    userid = o.userid;
    teamid = o.teamid;
    hostid = o.hostid;
    strlcpy(user_name, o.user_name, sizeof(user_name));
    strlcpy(team_name, o.team_name, sizeof(team_name));
    strlcpy(project_dir, o.project_dir, sizeof(project_dir));
    strlcpy(velor_dir, o.velor_dir, sizeof(velor_dir));
    strlcpy(wu_name, o.wu_name, sizeof(wu_name));
    strlcpy(result_name, o.result_name, sizeof(result_name));
    strlcpy(authenticator, o.authenticator, sizeof(authenticator));
    slot = o.slot;
    client_pid = o.client_pid;
    user_total_credit = o.user_total_credit;
    user_expavg_credit = o.user_expavg_credit;
    host_total_credit = o.host_total_credit;
    host_expavg_credit = o.host_expavg_credit;
    resource_share_fraction = o.resource_share_fraction;
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_prefs = o.global_prefs;
    starting_elapsed_time = o.starting_elapsed_time;
    using_sandbox = o.using_sandbox;
    vm_extensions_disabled = o.vm_extensions_disabled;
    rsc_fpops_est = o.rsc_fpops_est;
    rsc_fpops_bound = o.rsc_fpops_bound;
    rsc_memory_bound = o.rsc_memory_bound;
    rsc_disk_bound = o.rsc_disk_bound;
    computation_deadline = o.computation_deadline;
    fraction_done_start = o.fraction_done_start;
    fraction_done_end = o.fraction_done_end;
    strlcpy(gpu_type, o.gpu_type, sizeof(gpu_type));
    gpu_device_num = o.gpu_device_num;
    gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    gpu_usage = o.gpu_usage;
    ncpus = o.ncpus;
    vbox_window = o.vbox_window;
    checkpoint_period = o.checkpoint_period;
    shm_key = o.shm_key;
    wu_cpu_time = o.wu_cpu_time;
}

// Text fields are emptied through their first byte, which is also what write tests before it emits
// most of them. parse calls this too, so values from an earlier read do not mix with the new file.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    // free accepts null, so this works on a fresh record. Setting the pointer to null afterwards
    // keeps the destructor or a second clear from freeing the block twice.
    free(project_preferences);
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    velor_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Goes through the element tag by tag. A helper that returns true has taken the current tag, so
// the loop moves straight to the next one; elements may therefore come in a different order, and a
// repeated one replaces the earlier value.
int APP_INIT_DATA::parse(FILE* f) {
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(dtime()));
        return ERR_XML_PARSE;
    }
    // Runs after the start-tag check, so a file of another kind leaves the record untouched. It
    // also resets the 300-second checkpoint_period set by velor_parse_init_data_file: a file
    // without that element ends up with 0.
    clear();
    fraction_done_start = 0;
    // A file that gives no range means the job covers all of 0 to 1, whereas clear alone leaves
    // the end at 0.
    fraction_done_end = 1;

    // Set after an <authenticator> element that did not read cleanly: what follows may be
    // the credential itself, so stray text is not echoed until its end tag.
    bool hide_text = false;
    for (;;) {
        // A nonzero result here means no further tag could be read before the closing one. What
        // was stored so far stays in the record, so the return value has to be checked before the
        // fields are relied on.
        if (xp.get_tag()) {
            fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(dtime()));
            return ERR_XML_PARSE;
        }
        if (!xp.is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(dtime()),
                    hide_text ? "[hidden]" : xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // Releasing the old text first keeps a repeated element from leaking it. dup_element
            // then reads on from the same FILE as the parser, so this works only while the parser
            // has taken no more than the start tag from it.
            free(project_preferences);
            project_preferences = nullptr;
            int retval = dup_element(f, "project_preferences", &project_preferences);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            bool found_venue;
            // An error in the preferences ends the whole read, while the host and proxy blocks
            // below are read without looking at a result.
            int retval = global_prefs.parse(xp, "", found_venue);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            proxy_info.parse(xp);
            continue;
        }
        if (xp.parse_int("major_version", major_version)) continue;
        if (xp.parse_int("minor_version", minor_version)) continue;
        if (xp.parse_int("release", release)) continue;
        if (xp.parse_int("app_version", app_version)) continue;
        if (parse_text(xp, "app_name", app_name, sizeof(app_name))) continue;
        if (parse_text(xp, "symstore", symstore, sizeof(symstore))) continue;
        if (parse_text(xp, "acct_mgr_url", acct_mgr_url, sizeof(acct_mgr_url))) continue;
        if (xp.parse_int("userid", userid)) continue;
        if (xp.parse_int("teamid", teamid)) continue;
        if (xp.parse_int("hostid", hostid)) continue;
        // The client escapes these names twice.
        if (parse_text(xp, "user_name", user_name, sizeof(user_name))) {
            xml_unescape(user_name);
            continue;
        }
        if (parse_text(xp, "team_name", team_name, sizeof(team_name))) {
            xml_unescape(team_name);
            continue;
        }
        if (parse_text(xp, "project_dir", project_dir, sizeof(project_dir))) continue;
        if (parse_text(xp, "velor_dir", velor_dir, sizeof(velor_dir))) continue;
        if (xp.match_tag("authenticator") || xp.match_tag("/authenticator")) {
            // The flag becomes true when the start tag is there but parse_text cannot take its
            // value, and false after a good read. On an end tag the left side is already false,
            // which lifts the hiding again.
            hide_text = xp.match_tag("authenticator") &&
                        !parse_text(xp, "authenticator", authenticator, sizeof(authenticator));
            continue;
        }
        if (parse_text(xp, "wu_name", wu_name, sizeof(wu_name))) continue;
        if (parse_text(xp, "result_name", result_name, sizeof(result_name))) continue;
        if (xp.parse_int("shm_key", shm_key)) continue;
        if (xp.parse_int("slot", slot)) continue;
        if (xp.parse_int("client_pid", client_pid)) continue;
        if (xp.parse_double("user_total_credit", user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", computation_deadline)) continue;
        if (xp.parse_double("wu_cpu_time", wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", using_sandbox)) continue;
        if (xp.parse_bool("vm_extensions_disabled", vm_extensions_disabled)) continue;
        if (xp.parse_double("checkpoint_period", checkpoint_period)) continue;
        if (parse_text(xp, "gpu_type", gpu_type, sizeof(gpu_type))) continue;
        if (xp.parse_int("gpu_device_num", gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", gpu_opencl_dev_index)) continue;
        if (xp.parse_double("gpu_usage", gpu_usage)) continue;
        if (xp.parse_double("ncpus", ncpus)) continue;
        if (xp.parse_double("fraction_done_start", fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", fraction_done_end)) continue;
        if (xp.parse_bool("vbox_window", vbox_window)) continue;
        // Elements that no test above claimed are passed over, so an unknown one does not fail the
        // read.
        xp.skip_unexpected(false, "parse_init_data_file");
    }
}

// Most text fields are left out when empty and read back as the empty string set by clear;
// gpu_type and the numbers are written regardless. Doubles get six decimals, so 0.1234567 comes
// back as 0.123457.
int APP_INIT_DATA::write(FILE* f) const {
    TEXT_STREAM ts;
    ts.attach_file(f);
    char buf[2048];
    ts.printf(
        "<app_init_data>\n"
        "<major_version>%d</major_version>\n"
        "<minor_version>%d</minor_version>\n"
        "<release>%d</release>\n"
        "<app_version>%d</app_version>\n"
        "<userid>%d</userid>\n"
        "<teamid>%d</teamid>\n"
        "<hostid>%d</hostid>\n",
        major_version, minor_version, release, app_version, userid, teamid, hostid);
    if (app_name[0]) ts.printf("<app_name>%s</app_name>\n", app_name);
    if (symstore[0]) ts.printf("<symstore>%s</symstore>\n", symstore);
    if (acct_mgr_url[0]) ts.printf("<acct_mgr_url>%s</acct_mgr_url>\n", acct_mgr_url);
    if (project_preferences && project_preferences[0]) {
        // A parsed text already carries its own tags (with the newline after the start tag
        // that a reread adds back); wrapping it again would nest them deeper on every rewrite.
        static const char start[] = "<project_preferences>\n";
        static const char end[] = "</project_preferences>\n";
        size_t n = strlen(project_preferences);
        // The start text has 22 characters and the end text 23, so at least 45 are needed to hold
        // both without overlap. The length test must stay ahead of the strcmp, whose pointer would
        // otherwise fall before the beginning of a short string.
        if (!strncmp(project_preferences, start, sizeof(start) - 1) &&
            n >= sizeof(start) - 1 + sizeof(end) - 1 &&
            !strcmp(project_preferences + n - (sizeof(end) - 1), end)) {
            // Skips the 22 stored characters and prints the start tag again without its newline.
            // The stored end tag is still in the rest, so none is added here, unlike in the branch
            // below.
            ts.printf("<project_preferences>%s", project_preferences + sizeof(start) - 1);
        } else {
            ts.printf("<project_preferences>\n%s</project_preferences>\n", project_preferences);
        }
    }
    if (team_name[0]) {
        // The 2048-byte buffer is ample for a 256-byte name: even at six characters for each one,
        // the result stays within 1536.
        xml_escape(team_name, buf, sizeof(buf));
        ts.printf("<team_name>%s</team_name>\n", buf);
    }
    if (user_name[0]) {
        xml_escape(user_name, buf, sizeof(buf));
        ts.printf("<user_name>%s</user_name>\n", buf);
    }
    if (project_dir[0]) ts.printf("<project_dir>%s</project_dir>\n", project_dir);
    if (velor_dir[0]) ts.printf("<velor_dir>%s</velor_dir>\n", velor_dir);
    if (authenticator[0]) ts.printf("<authenticator>%s</authenticator>\n", authenticator);
    if (wu_name[0]) ts.printf("<wu_name>%s</wu_name>\n", wu_name);
    if (result_name[0]) ts.printf("<result_name>%s</result_name>\n", result_name);
    ts.printf("<shm_key>%d</shm_key>\n", shm_key);
    ts.printf(
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        slot, client_pid, wu_cpu_time, starting_elapsed_time, using_sandbox ? 1 : 0,
        vm_extensions_disabled ? 1 : 0, user_total_credit, user_expavg_credit, host_total_credit,
        host_expavg_credit, resource_share_fraction, checkpoint_period, fraction_done_start,
        fraction_done_end, gpu_type, gpu_device_num, gpu_opencl_dev_index, gpu_usage, ncpus,
        rsc_fpops_est, rsc_fpops_bound, rsc_memory_bound, rsc_disk_bound, computation_deadline,
        vbox_window ? 1 : 0);
    host_info.write(ts, true, true);
    proxy_info.write(ts);
    global_prefs.write(ts);
    ts.printf("</app_init_data>\n");
    return 0;
}

// Callers must go by the return value: velor_aid holds cleared defaults after a missing file, but
// may hold part of the file after a parse error.
int velor_parse_init_data_file() {
    char prefix[256];
    velor_aid.clear();
    velor_aid.checkpoint_period = 300;
    FILE* f = nullptr;
    // The existence test keeps a plainly missing file, which simply means a standalone run, from
    // going through fopen_retry.
    if (file_exists("init_data.xml")) f = fopen_retry("init_data.xml", "r");
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                velor_msg_prefix(prefix, sizeof(prefix)));
        return ERR_FOPEN;
    }
    int retval = velor_aid.parse(f);
    // Closed before the result is examined, so success and failure both release the file.
    fclose(f);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                velor_msg_prefix(prefix, sizeof(prefix)));
        return retval;
    }
    return 0;
}

// dest receives its own duplicate of the preferences text, so it stays valid when velor_aid is
// later cleared or reread.
int velor_get_init_data(APP_INIT_DATA& dest) {
    if (&dest != &velor_aid) dest = velor_aid;
    return 0;
}

int velor_resolve_filename(const char* name, char* out, int len) {
    if (!name || !out) return ERR_NULL;
    if (len <= 0) return 0;
    // The name itself is stored first as the default answer, so the early returns below need no
    // further work.
    strlcpy(out, name, len);
    // The system follows a symbolic link by itself, so the link's name is already usable and its
    // target is not searched for a tag.
    if (is_symlink(name)) return 0;
    FILE* f = fopen_retry(name, "r");
    if (!f) return 0;
    char line[512];
    // One line is read, at most 511 characters, so a large data file costs no more than a small
    // one. If "in" starts with a soft_link element holding ../data/in_7, out becomes ../data/in_7.
    char* p = fgets(line, sizeof(line), f);
    fclose(f);
    if (p && strstr(line, "<soft_link>")) extract_str(line, "<soft_link>", out, len);
    return 0;
}

// out is left alone when the name is null. The result passes through a 1024-byte buffer, so it has
// at most 1023 characters.
int velor_resolve_filename(const char* name, std::string& out) {
    char buf[1024];
    int retval = velor_resolve_filename(name, buf, sizeof(buf));
    if (retval) return retval;
    out = buf;
    return 0;
}
