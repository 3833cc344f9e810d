/*
 * Reads the job file vbox_job.xml into the VBOX_JOB fields, starting from defaults set by clear.
 * VBOX_JOB::parse pulls one item at a time from the XML parser and offers it to each field reader
 * in turn; what no reader takes goes to ParseContext::unexpected, which reports it and tracks
 * nesting. Problems go to the log, or, when the caller passes a notes list, into that list
 * instead. Unknown elements, bad values and refused names do not stop the parse; passing a bound
 * on size, nesting or port rules does. Port rules are read by parse_port_forward and expanded
 * before they are stored.
 */
#include "hypervisor/vbox_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/log_msg.h"
#include "runtime/app_init_data.h"

VBOX_INTERMEDIATE_UPLOAD::VBOX_INTERMEDIATE_UPLOAD() {
    clear();
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file_name.clear();
    requested = false;
    done = false;
}

VBOX_PORT_FORWARD::VBOX_PORT_FORWARD() {
    clear();
}

// Zero ports stand for "not given": parse_port_forward returns an error for a rule that still
// holds one at its end tag. Zero nports means a single rule, not an empty range.
void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

VBOX_JOB::VBOX_JOB() {
    clear();
}

// These values are what a job gets for elements its file leaves out, because parse only overwrites
// what it finds. The lists are emptied here and nowhere else, so parsing twice without a clear in
// between appends to them.
void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0.0;
    job_duration = 0.0;
    minimum_checkpoint_interval = 600.0;
    fraction_done_filename.clear();
    enable_murv_dataformat = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_cache_disk = false;
    enable_isocontextualization = false;
    enable_remotedesktop = false;
    enable_zemo = false;
    enable_graphics_support = false;
    pf_guest_port = 0;
    pf_host_port = 0;
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
    intermediate_upload_files.clear();
    port_forwards.clear();
}

// Names that VBOX_JOB::parse reads, used by unexpected to tell a known element with an unreadable
// value from an unknown one. The list must match the readers in parse: a name missing here would
// have its bad values reported as an unknown element. The null name ends the search loop, so it
// has to stay last.
const JOB_ELEMENT job_elements[] = {
    {"vm_disk_controller_type", JOB_FORM_TEXT},
    {"vm_disk_controller_model", JOB_FORM_TEXT},
    {"os_name", JOB_FORM_TEXT},
    {"memory_size_mb", JOB_FORM_NUMBER},
    {"job_duration", JOB_FORM_NUMBER},
    {"minimum_checkpoint_interval", JOB_FORM_NUMBER},
    {"fraction_done_filename", JOB_FORM_FILE_NAME},
    {"enable_murv_dataformat", JOB_FORM_FLAG},
    {"enable_network", JOB_FORM_FLAG},
    {"network_bridged_mode", JOB_FORM_FLAG},
    {"enable_shared_directory", JOB_FORM_FLAG},
    {"enable_floppyio", JOB_FORM_FLAG},
    {"enable_cache_disk", JOB_FORM_FLAG},
    {"enable_isocontextualization", JOB_FORM_FLAG},
    {"enable_remotedesktop", JOB_FORM_FLAG},
    {"enable_zemo", JOB_FORM_FLAG},
    {"enable_graphics_support", JOB_FORM_FLAG},
    {"pf_guest_port", JOB_FORM_INT},
    {"pf_host_port", JOB_FORM_INT},
    {"copy_to_shared", JOB_FORM_FILE_NAME},
    {"trickle_trigger_file", JOB_FORM_FILE_NAME},
    {"completion_trigger_file", JOB_FORM_FILE_NAME},
    {"temporary_exit_trigger_file", JOB_FORM_FILE_NAME},
    {"intermediate_upload_file", JOB_FORM_FILE_NAME},
    {"port_forward", JOB_FORM_RULE},
    {nullptr, JOB_FORM_TEXT},
};

// The same kind of list for the elements inside port_forward, matching the readers in
// parse_port_forward and ended by a null name as well.
const JOB_ELEMENT port_forward_elements[] = {
    {"is_remote", JOB_FORM_FLAG}, {"host_port", JOB_FORM_INT}, {"guest_port", JOB_FORM_INT},
    {"nports", JOB_FORM_INT},     {nullptr, JOB_FORM_TEXT},
};

// Accepts a relative path by walking its parts between slashes. A part equal to ".." is refused
// wherever it stands, so "a/../b" fails while "a/..b" passes. The last part must name something:
// "dir/" ends in an empty part and "dir/." in a dot, and both are refused.
bool is_guest_file_name(const std::string& name) {
    if (name.empty() || name[0] == '/') return false;
    size_t start = 0;
    std::string last;
    for (;;) {
        size_t slash = name.find('/', start);
        last = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (last == "..") return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return !last.empty() && last != ".";
}

namespace {

// At most this many different unexpected items are logged, each once: a job
// file of a million unknown elements must not write a million log lines.
constexpr size_t MAX_LOGGED_ITEMS = 100;

// What one parse of a job file carries from item to item.
struct ParseContext {
    XML_PARSER& xp;
    // Null in a normal run, where problems are logged; otherwise each problem is added here and
    // the log lines for it are left out.
    std::vector<JOB_FILE_NOTE>* notes;
    std::set<std::string> logged;
    bool log_capped = false;
    int depth = 0;        // elements opened that no reader consumed
    bool failed = false;  // a bound was passed; the parse fails

    ParseContext(XML_PARSER& p, std::vector<JOB_FILE_NOTE>* n) : xp(p), notes(n) {}

    // Position in the file for a note, or -1 when no notes are kept or there is no file behind the
    // stream. Callers take it right after get_tag, before a reader moves the stream on.
    long offset() const {
        if (!notes || !xp.stream || !xp.stream->file) return -1;
        return ftell(xp.stream->file);
    }

    void note(JOB_FILE_NOTE::Kind kind, long at, const std::string& element,
              const std::string& detail = "") {
        if (notes) notes->push_back(JOB_FILE_NOTE{kind, at, element, detail});
    }

    // The key joins the reader's name and the tag, so the same tag is logged once for the job and
    // once for port rules. When the set is full, one closing line is written and log_capped keeps
    // it from repeating.
    void log_unexpected(const char* who) {
        if (notes) return;
        std::string key = std::string(who) + "\n" + xp.parsed_tag;
        if (logged.count(key)) return;
        if (logged.size() >= MAX_LOGGED_ITEMS) {
            if (!log_capped) log_msg("%s: further unexpected items are not logged", who);
            log_capped = true;
            return;
        }
        logged.insert(key);
        log_msg("%s: unexpected text %s", who, xp.parsed_tag);
    }

    // Sets failed as well as reporting, because VBOX_JOB::parse ignores the result of
    // parse_port_forward and needs failed to tell a passed bound from a merely incomplete rule.
    void limit(const char* who, const std::string& what) {
        failed = true;
        if (notes) {
            note(JOB_FILE_NOTE::LIMIT, offset(), "", what);
        } else {
            log_msg("ERROR: %s: %s", who, what.c_str());
        }
    }

    // An item no reader took: logged (or noted), with the nesting it opens or
    // closes counted. False when the nesting is past its bound.
    // was_tag: what get_tag saw (a failed read after it changes is_tag).
    bool unexpected(const char* who, const JOB_ELEMENT* known, long at, bool was_tag) {
        log_unexpected(who);
        const char* tag = xp.parsed_tag;
        if (!was_tag) {
            // Text is noted only outside open unknown elements; deeper down it is the content of
            // an element that already has its own note.
            if (depth == 0) note(JOB_FILE_NOTE::STRAY_TEXT, at, tag);
            return true;
        }
        if (tag[0] == '/') {
            // An end tag without a counted start must not take depth below zero, or later nesting
            // would be measured too low.
            if (depth > 0) depth--;
            return true;
        }
        // Declarations, processing instructions and comments have no end tag, so counting them
        // would raise depth for good.
        if (tag[0] == '?' || tag[0] == '!') return true;
        std::string name = tag;
        // An element closed in its own tag, such as "foo/", is looked up as "foo" and leaves depth
        // unchanged, since no end tag follows.
        bool closed = !name.empty() && name.back() == '/';
        if (closed) name.pop_back();
        bool is_known = false;
        for (const JOB_ELEMENT* e = known; e->name; e++) is_known = is_known || name == e->name;
        if (is_known) {
            note(JOB_FILE_NOTE::BAD_VALUE, at, name, closed ? "/" : "");
        } else {
            note(JOB_FILE_NOTE::UNKNOWN_ELEMENT, at, name);
        }
        // A known element whose value failed has its end tag still to come.
        if (!closed && ++depth > JOB_FILE_MAX_DEPTH) {
            char buf[128];
            snprintf(buf, sizeof(buf), "elements nested deeper than %d", JOB_FILE_MAX_DEPTH);
            limit(who, buf);
            return false;
        }
        return true;
    }
};

const char* const JOB_WHO = "VBOX_JOB::parse()";
const char* const PF_WHO = "VBOX_PORT_FORWARD::parse()";

// Reads up to the rule's end tag and checks that both ports were given, host port first. The
// fields read so far stay in pf even on an error, which lets the caller store an incomplete rule.
// Input ending before the end tag is an error too.
int parse_port_forward(VBOX_PORT_FORWARD& pf, ParseContext& ctx, long rule_at) {
    XML_PARSER& xp = ctx.xp;
    int outer_depth = ctx.depth;
    while (!xp.get_tag()) {
        long at = ctx.offset();
        bool was_tag = xp.is_tag;
        if (xp.match_tag("/port_forward")) {
            // Elements left open inside the rule must not count against the nesting of what
            // follows it, so depth returns to its value at the start of the rule.
            ctx.depth = outer_depth;
            if (!pf.host_port) {
                if (!ctx.notes) log_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                ctx.note(JOB_FILE_NOTE::PORT_RULE, rule_at, "port_forward", "no host_port");
                return ERR_XML_PARSE;
            }
            if (!pf.guest_port) {
                if (!ctx.notes) log_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                ctx.note(JOB_FILE_NOTE::PORT_RULE, rule_at, "port_forward", "no guest_port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.parse_bool("is_remote", pf.is_remote)) continue;
        if (xp.parse_int("host_port", pf.host_port)) continue;
        if (xp.parse_int("guest_port", pf.guest_port)) continue;
        if (xp.parse_int("nports", pf.nports)) continue;
        if (!ctx.unexpected(PF_WHO, port_forward_elements, at, was_tag)) return ERR_XML_PARSE;
    }
    return ERR_XML_PARSE;
}

// Rules an element with nports stands for: the expansion stops past port 65535
// (a huge count from a negative start is held by the cap on i as well).
long long expanded_rule_count(const VBOX_PORT_FORWARD& pf) {
    // Both ranges have to fit, so the shorter one decides. With host_port 65530, guest_port 80 and
    // nports 10, the host side leaves 65535 - 65530 + 1 = 6, and 6 rules result. A negative
    // nports, or a start port above 65535, ends as 0.
    if (!pf.nports) return 1;
    long long n = pf.nports;
    n = std::min(n, 65535LL - pf.host_port + 1);
    n = std::min(n, 65535LL - pf.guest_port + 1);
    n = std::min(n, 65536LL);
    return std::max(n, 0LL);
}

// Stores a rule, expanding one that stands for nports consecutive ports.
void add_port_forward(std::vector<VBOX_PORT_FORWARD>& rules, const VBOX_PORT_FORWARD& pf) {
    if (!pf.nports) {
        rules.push_back(pf);
        return;
    }
    long long n = expanded_rule_count(pf);
    if (n < pf.nports) log_msg("VBOX_JOB::parse(): port_forward range cut at port 65535");
    // The last port is at most 65535 and n at most 65536, so neither the index nor the sums
    // overflow an int. Each stored rule gets nports 0, marking it as already expanded.
    for (int i = 0; i < n; i++) {
        VBOX_PORT_FORWARD r;
        r.host_port = pf.host_port + i;
        r.guest_port = pf.guest_port + i;
        r.is_remote = pf.is_remote;
        r.nports = 0;
        rules.push_back(r);
    }
}

// Notes for the check what VirtualBox would refuse in a rule as stored.
void note_rule_ports(ParseContext& ctx, const VBOX_PORT_FORWARD& pf, long at) {
    if (!ctx.notes) return;
    long long n = pf.nports > 0 ? pf.nports : 1;
    if (pf.nports < 0) {
        ctx.note(JOB_FILE_NOTE::PORT_RULE, at, "port_forward", "nports is negative: no rule");
        return;
    }
    for (long long p :
         {static_cast<long long>(pf.host_port), static_cast<long long>(pf.guest_port)}) {
        if (p == 0) continue;  // already noted as missing
        // The last port of the range is p + n - 1: from 65530, 6 ports end at 65535 and pass,
        // while 7 end at 65536 and are noted. The first bad side ends the check, so a rule gets
        // one such note at most.
        if (p < 1 || p + n - 1 > 65535) {
            ctx.note(JOB_FILE_NOTE::PORT_RULE, at, "port_forward",
                     "ports must lie between 1 and 65535");
            return;
        }
    }
}

}  // namespace

// Reads a single rule with problems going to the log. The fields are not cleared first, so an
// element missing from the rule leaves the value pf already had.
int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    ParseContext ctx(xp, nullptr);
    return parse_port_forward(*this, ctx, -1);
}

// Returns 0 only on reaching the end tag of vbox_job. On an error the fields keep whatever was
// read before it, so a caller must not take them for a complete job.
int VBOX_JOB::parse(XML_PARSER& xp, std::vector<JOB_FILE_NOTE>* notes) {
    ParseContext ctx(xp, notes);
    if (xp.stream && xp.stream->file) {
        struct stat st;
        int fd = fileno(xp.stream->file);
        // The size is checked before any parsing, and only for a regular file, as st_size says
        // nothing useful about the length of a pipe.
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size > JOB_FILE_MAX_BYTES) {
            char buf[128];
            snprintf(buf, sizeof(buf), "job file too large (%lld bytes, at most %ld)",
                     static_cast<long long>(st.st_size), JOB_FILE_MAX_BYTES);
            ctx.limit(JOB_WHO, buf);
            return ERR_XML_PARSE;
        }
    }
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;

    std::string str;
    // A guest file name that leaves "shared" is refused; the job goes on without it.
    auto guest_name = [&](const char* element, long at) {
        // An empty string passes without a check and is stored as it is; only a non-empty name can
        // be refused.
        if (str.empty() || is_guest_file_name(str)) return true;
        if (!notes) {
            log_msg(
                "ERROR: VBOX_JOB::parse(): refused <%s> '%s': guest files are named "
                "inside the shared directory",
                element, str.c_str());
        }
        ctx.note(JOB_FILE_NOTE::REFUSED_NAME, at, element, str);
        return false;
    };
    while (!xp.get_tag()) {
        long at = ctx.offset();
        bool was_tag = xp.is_tag;
        // Text between elements is handled first, so the field readers below are tried on tags
        // alone.
        if (!was_tag) {
            if (!ctx.unexpected(JOB_WHO, job_elements, at, false)) return ERR_XML_PARSE;
            continue;
        }
        if (xp.match_tag("/vbox_job")) return 0;

        if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", os_name)) continue;
        if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.parse_double("job_duration", job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        // File names go through str so that a refused one never reaches its field, which then
        // keeps its earlier value.
        if (xp.parse_string("fraction_done_filename", str)) {
            if (guest_name("fraction_done_filename", at)) fraction_done_filename = str;
            continue;
        }
        if (xp.parse_bool("enable_murv_dataformat", enable_murv_dataformat)) continue;
        if (xp.parse_bool("enable_network", enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.parse_bool("enable_zemo", enable_zemo)) continue;
        if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", pf_host_port)) continue;
        if (xp.parse_string("copy_to_shared", str)) {
            if (guest_name("copy_to_shared", at)) copy_to_shared.push_back(str);
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", str)) {
            if (guest_name("trickle_trigger_file", at)) trickle_trigger_files.push_back(str);
            continue;
        }
        if (xp.parse_string("completion_trigger_file", str)) {
            if (guest_name("completion_trigger_file", at)) completion_trigger_file = str;
            continue;
        }
        if (xp.parse_string("temporary_exit_trigger_file", str)) {
            if (guest_name("temporary_exit_trigger_file", at)) temporary_exit_trigger_file = str;
            continue;
        }
        if (xp.parse_string("intermediate_upload_file", str)) {
            if (guest_name("intermediate_upload_file", at)) {
                VBOX_INTERMEDIATE_UPLOAD iu;
                iu.file_name = str;
                intermediate_upload_files.push_back(iu);
            }
            continue;
        }
        if (xp.match_tag("port_forward")) {
            VBOX_PORT_FORWARD pf;
            pf.clear();
            // An incomplete rule has been logged and is still stored.
            parse_port_forward(pf, ctx, at);
            if (ctx.failed) return ERR_XML_PARSE;
            note_rule_ports(ctx, pf, at);
            // The total is checked before anything is expanded, so a huge nports cannot fill
            // memory first. It counts rules after expansion: an element with nports 10 normally
            // weighs 10, and one with a negative nports weighs 0.
            if (static_cast<long long>(port_forwards.size()) + expanded_rule_count(pf) >
                JOB_MAX_PORT_RULES) {
                char buf[128];
                snprintf(buf, sizeof(buf), "more than %d port forwarding rules",
                         JOB_MAX_PORT_RULES);
                ctx.limit(JOB_WHO, buf);
                return ERR_XML_PARSE;
            }
            add_port_forward(port_forwards, pf);
            continue;
        }
        if (!ctx.unexpected(JOB_WHO, job_elements, at, was_tag)) return ERR_XML_PARSE;
    }
    // The input ended, or could not be read further, before the end tag of vbox_job.
    return ERR_XML_PARSE;
}

// Opens the job file under its resolved name and parses it. A file that cannot be opened gives
// ERR_FOPEN, which callers can tell from the ERR_XML_PARSE of a bad one.
int VBOX_JOB::parse() {
    char path[1024];
    velor_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = fopen_retry(path, "r");
    if (!f) {
        log_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    int retval = parse(xp);
    // The file is closed on success and failure alike, and only after parse, which reads through
    // it and asks it for its size.
    fclose(f);
    return retval;
}
