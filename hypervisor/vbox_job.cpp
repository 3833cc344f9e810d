/*
 * Turns a job file into a VBOX_JOB record, with the rows of job_options deciding each option's
 * default, range and destination member. parse takes items from the XML parser one by one and
 * looks up the row by tag name. read_option or read_rule then stores the value, and what neither
 * takes goes to ParseContext::unexpected. One ParseContext lives through a parse and carries the
 * nesting depth, the failure flag and the choice between logging problems and collecting them as
 * notes. Parsing only overwrites or appends, so a record used for a second file needs clear first.
 */
#include "hypervisor/vbox_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/log_msg.h"
#include "runtime/app_init_data.h"

// The two flags have no initializers of their own, so the constructor relies on clear to give them
// values.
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

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

VBOX_JOB::VBOX_JOB() {
    clear();
}

// Writes each row's default through whichever member pointer its target holds. A member that no
// row points to is not reset here, so a new option needs its row as well as its member.
void VBOX_JOB::clear() {
    for (const JOB_OPTION* o = job_options; o->name; o++) {
        const JOB_TARGET& t = o->target;
        if (t.text) this->*t.text = o->default_value;
        if (t.number) this->*t.number = strtod(o->default_value, nullptr);
        if (t.integer) this->*t.integer = atoi(o->default_value);
        if (t.flag) this->*t.flag = atoi(o->default_value) != 0;
        // Lists are emptied whatever default_value says.
        if (t.names) (this->*t.names).clear();
        if (t.uploads) (this->*t.uploads).clear();
        if (t.rules) (this->*t.rules).clear();
    }
}

// Every job option, in the order the parser offers a tag to them. The reference
// (docs/job-authors.md) holds one table row per option, as reference_line shows it.
const JOB_OPTION job_options[] = {
    JOB_OPTION("vm_disk_controller_type", JOB_FORM_TEXT)
        .by_default("ide")
        .into(&VBOX_JOB::vm_disk_controller_type),
    JOB_OPTION("vm_disk_controller_model", JOB_FORM_TEXT)
        .by_default("PIIX4")
        .into(&VBOX_JOB::vm_disk_controller_model),
    JOB_OPTION("os_name", JOB_FORM_TEXT).into(&VBOX_JOB::os_name),
    // VirtualBox refuses less than 4 MB and more than 2 TB.
    JOB_OPTION("memory_size_mb", JOB_FORM_NUMBER)
        .in("MB")
        .by_default("0")
        .range(4, 2097152)
        .required()
        .into(&VBOX_JOB::memory_size_mb),
    JOB_OPTION("job_duration", JOB_FORM_NUMBER)
        .in("s")
        .by_default("0")
        .range(0, 1e18)
        .into(&VBOX_JOB::job_duration),
    JOB_OPTION("minimum_checkpoint_interval", JOB_FORM_NUMBER)
        .in("s")
        .by_default("600")
        .into(&VBOX_JOB::minimum_checkpoint_interval),
    JOB_OPTION("state_query_interval", JOB_FORM_NUMBER)
        .in("s")
        .by_default("1")
        .range(0, MAX_STATE_QUERY_INTERVAL)
        .into(&VBOX_JOB::state_query_interval),
    JOB_OPTION("premature_shutdown_restarts", JOB_FORM_INT)
        .by_default("3")
        .range(0, 1000)
        .into(&VBOX_JOB::premature_shutdown_restarts),
    JOB_OPTION("fraction_done_filename", JOB_FORM_TEXT)
        .names_guest_file()
        .into(&VBOX_JOB::fraction_done_filename),
    JOB_OPTION("enable_murv_dataformat", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_murv_dataformat),
    JOB_OPTION("enable_network", JOB_FORM_FLAG).by_default("0").into(&VBOX_JOB::enable_network),
    JOB_OPTION("network_bridged_mode", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::network_bridged_mode),
    JOB_OPTION("enable_shared_directory", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_shared_directory),
    JOB_OPTION("enable_floppyio", JOB_FORM_FLAG).by_default("0").into(&VBOX_JOB::enable_floppyio),
    JOB_OPTION("enable_cache_disk", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_cache_disk),
    JOB_OPTION("enable_isocontextualization", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_isocontextualization),
    JOB_OPTION("enable_remotedesktop", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_remotedesktop),
    JOB_OPTION("enable_zemo", JOB_FORM_FLAG).by_default("0").unused().into(&VBOX_JOB::enable_zemo),
    JOB_OPTION("enable_graphics_support", JOB_FORM_FLAG)
        .by_default("0")
        .into(&VBOX_JOB::enable_graphics_support),
    JOB_OPTION("pf_guest_port", JOB_FORM_INT)
        .by_default("0")
        .range(0, 65535)
        .into(&VBOX_JOB::pf_guest_port),
    // The start-up replaces it with the checkpoint's port, so the file's value never counts.
    JOB_OPTION("pf_host_port", JOB_FORM_INT).by_default("0").unused().into(&VBOX_JOB::pf_host_port),
    JOB_OPTION("copy_to_shared", JOB_FORM_TEXT)
        .repeated()
        .names_guest_file()
        .into(&VBOX_JOB::copy_to_shared),
    JOB_OPTION("trickle_trigger_file", JOB_FORM_TEXT)
        .repeated()
        .names_guest_file()
        .into(&VBOX_JOB::trickle_trigger_files),
    JOB_OPTION("completion_trigger_file", JOB_FORM_TEXT)
        .names_guest_file()
        .into(&VBOX_JOB::completion_trigger_file),
    JOB_OPTION("temporary_exit_trigger_file", JOB_FORM_TEXT)
        .names_guest_file()
        .into(&VBOX_JOB::temporary_exit_trigger_file),
    JOB_OPTION("intermediate_upload_file", JOB_FORM_TEXT)
        .repeated()
        .names_guest_file()
        .into(&VBOX_JOB::intermediate_upload_files),
    JOB_OPTION("port_forward", JOB_FORM_RULE).repeated().into(&VBOX_JOB::port_forwards),
    JOB_OPTION(),
};

// parse_port_forward reads these children by name itself and does not consult the ranges here. The
// table lets unexpected tell a known child from an unknown one. A new child needs both a row and a
// read there, and the port limits are repeated in note_rule_ports.
const JOB_OPTION port_forward_options[] = {
    JOB_OPTION("is_remote", JOB_FORM_FLAG).by_default("0"),
    JOB_OPTION("host_port", JOB_FORM_INT).range(1, 65535).required(),
    JOB_OPTION("guest_port", JOB_FORM_INT).range(1, 65535).required(),
    JOB_OPTION("nports", JOB_FORM_INT).by_default("0"),
    JOB_OPTION(),
};

// Exact, case-sensitive match; the scan ends at the row whose name is null, so both tables must
// keep that last row. The result points into a static table and is never freed.
const JOB_OPTION* find_job_option(const std::string& name, bool in_rule) {
    for (const JOB_OPTION* o = in_rule ? port_forward_options : job_options; o->name; o++) {
        if (name == o->name) return o;
    }
    return nullptr;
}

std::string reference_line(const JOB_OPTION& o) {
    // Indexed by JOB_VALUE_FORM, so the order must follow the enum and a new form needs a string
    // here.
    static const char* const forms[] = {"string", "number", "int", "flag", "element"};
    std::string form = forms[o.form];
    if (*o.unit) form += std::string(", ") + o.unit;
    if (o.repeatable) form += ", repeatable";
    std::string def;
    // Required wins over a default: memory_size_mb has the default "0" but shows as "number, MB"
    // and "required".
    if (o.must_be_given) {
        def = "required";
    } else if (o.repeatable) {
        def = "none";
    } else if (o.form == JOB_FORM_FLAG) {
        def = atoi(o.default_value) ? "on" : "off";
    } else if (o.form == JOB_FORM_TEXT) {
        def = *o.default_value ? std::string("`") + o.default_value + "`" : "empty";
    } else {
        def = o.default_value;
    }
    return std::string("| `") + o.name + "` | " + form + " | " + def + " |";
}

// Checks the name one component at a time, by text alone and without touching the disk. "a/../b"
// fails at its second component, while "a..b" passes because only a whole component equal to ".."
// counts.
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
    // After the loop last holds what follows the final slash. "logs/" leaves it empty and "logs/."
    // leaves ".", and both name a directory; a "." earlier in the path is accepted.
    return !last.empty() && last != ".";
}

namespace {

// At most this many different unexpected items are logged, each once: a job
// file of a million unknown elements must not write a million log lines.
constexpr size_t MAX_LOGGED_ITEMS = 100;

// What one parse of a job file carries from item to item.
struct ParseContext {
    // Borrowed, like notes: both must outlive the context.
    XML_PARSER& xp;
    std::vector<JOB_FILE_NOTE>* notes;
    std::set<std::string> logged;
    bool log_capped = false;
    int depth = 0;        // elements opened that no reader consumed
    bool failed = false;  // a bound was passed; the parse fails

    ParseContext(XML_PARSER& p, std::vector<JOB_FILE_NOTE>* n) : xp(p), notes(n) {}

    // Also -1 when no notes are collected, so the logging path makes no ftell call. Call it right
    // after get_tag, before a value is read, or the position will be past the element.
    long offset() const {
        if (!notes || !xp.stream || !xp.stream->file) return -1;
        return ftell(xp.stream->file);
    }

    // Does nothing without notes, so callers need no check of their own before calling it.
    void note(JOB_FILE_NOTE::Kind kind, long at, const std::string& element,
              const std::string& detail = "") {
        if (notes) notes->push_back(JOB_FILE_NOTE{kind, at, element, detail});
    }

    void log_unexpected(const char* who) {
        if (notes) return;
        // The reader's name is part of the key, so the same tag is logged once for the job and
        // once more for port_forward.
        std::string key = std::string(who) + "\n" + xp.parsed_tag;
        if (logged.count(key)) return;
        // Past the cap one closing line is written and the set stops growing, which bounds memory
        // as well as the log.
        if (logged.size() >= MAX_LOGGED_ITEMS) {
            if (!log_capped) log_msg("%s: further unexpected items are not logged", who);
            log_capped = true;
            return;
        }
        logged.insert(key);
        log_msg("%s: unexpected text %s", who, xp.parsed_tag);
    }

    // Only records the failure; the caller still has to return an error to end the parse.
    // read_rule looks at failed to tell a passed bound from a rule that is merely incomplete.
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
    bool unexpected(const char* who, bool in_rule, long at, bool was_tag) {
        log_unexpected(who);
        const char* tag = xp.parsed_tag;
        if (!was_tag) {
            // Text inside an element that was already reported gets no note of its own.
            if (depth == 0) note(JOB_FILE_NOTE::STRAY_TEXT, at, tag);
            return true;
        }
        // End tags are counted, not matched by name against what was opened. One that arrives at
        // depth 0 is ignored, so depth never goes negative.
        if (tag[0] == '/') {
            if (depth > 0) depth--;
            return true;
        }
        // Declarations, processing instructions and comments have no end tag, so they must not
        // raise the depth.
        if (tag[0] == '?' || tag[0] == '!') return true;
        std::string name = tag;
        bool closed = !name.empty() && name.back() == '/';
        if (closed) name.pop_back();
        // The readers get each tag first, so a name known at this level arrives here only because
        // its reader did not take it.
        if (find_job_option(name, in_rule)) {
            note(JOB_FILE_NOTE::BAD_VALUE, at, name, closed ? "/" : "");
        } else if (find_job_option(name, !in_rule)) {
            // Known, but in the other table: host_port directly under vbox_job is noted as
            // belonging in port_forward, and os_name inside a rule as belonging in vbox_job.
            note(JOB_FILE_NOTE::WRONG_PARENT, at, name, in_rule ? "vbox_job" : "port_forward");
        } else {
            note(JOB_FILE_NOTE::UNKNOWN_ELEMENT, at, name);
        }
        // A known element whose value failed has its end tag still to come.
        if (!closed && ++depth > JOB_FILE_MAX_DEPTH) {
            // The check comes after the increment, so 64 open elements pass and the 65th ends the
            // parse.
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

// Fills pf child by child until the end tag. On an error pf keeps what was read so far, which
// read_rule relies on. rule_at is used only for notes and places them at the rule's start, not at
// its end tag.
int parse_port_forward(VBOX_PORT_FORWARD& pf, ParseContext& ctx, long rule_at) {
    XML_PARSER& xp = ctx.xp;
    int outer_depth = ctx.depth;
    while (!xp.get_tag()) {
        long at = ctx.offset();
        bool was_tag = xp.is_tag;
        if (xp.match_tag("/port_forward")) {
            // Drops whatever unclosed children added to the depth, so options after the rule are
            // not taken for nested ones.
            ctx.depth = outer_depth;
            // 0 stands for "not given", so an explicit 0 is treated the same as a missing element.
            // When both ports are missing, only the host port is reported.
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
        if (!ctx.unexpected(PF_WHO, true, at, was_tag)) return ERR_XML_PARSE;
    }
    // The input ended before the rule's end tag.
    return ERR_XML_PARSE;
}

// Rules an element with nports stands for: the expansion stops past port 65535
// (a huge count from a negative start is held by the cap on i as well).
long long expanded_rule_count(const VBOX_PORT_FORWARD& pf) {
    // A plain rule counts as one whatever its ports are.
    if (!pf.nports) return 1;
    long long n = pf.nports;
    // With host_port 65530, guest_port 80 and nports 10 this leaves 65535 - 65530 + 1 = 6 rules;
    // the guest side would allow more. The long long arithmetic keeps a negative port from
    // overflowing the subtraction.
    n = std::min(n, 65535LL - pf.host_port + 1);
    n = std::min(n, 65535LL - pf.guest_port + 1);
    n = std::min(n, 65536LL);
    // A negative nports, or a start port above 65535, stands for no rules.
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
    // Both ports advance together: host_port 8000, guest_port 80 and nports 3 store 8000 to 80,
    // 8001 to 81 and 8002 to 82. Each stored rule has nports 0, so it is not taken for a range
    // again.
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
    // A plain rule covers one port, so the test below works for both kinds.
    long long n = pf.nports > 0 ? pf.nports : 1;
    if (pf.nports < 0) {
        ctx.note(JOB_FILE_NOTE::PORT_RULE, at, "port_forward", "nports is negative: no rule");
        return;
    }
    for (long long p :
         {static_cast<long long>(pf.host_port), static_cast<long long>(pf.guest_port)}) {
        if (p == 0) continue;  // already noted as missing
        // Tests the last port as well as the first: 65530 with nports 10 would end at 65539 and is
        // noted.
        if (p < 1 || p + n - 1 > 65535) {
            ctx.note(JOB_FILE_NOTE::PORT_RULE, at, "port_forward",
                     "ports must lie between 1 and 65535");
            // One note per rule, even when both ports are out of range.
            return;
        }
    }
}

}  // namespace

// Does not clear the record first, so a port set before the call counts as given. Problems are
// logged, since the context has no notes.
int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    ParseContext ctx(xp, nullptr);
    return parse_port_forward(*this, ctx, -1);
}

namespace {

std::string value_text(double v) {
    char buf[64];
    // Prints whole values without trailing zeros, so 600 reads "600" and 1e18 reads "1e+18".
    snprintf(buf, sizeof(buf), "%.15g", v);
    return buf;
}

// Reads the element of option o whose start tag is the current one into the job.
// False when its value is not of the option's form (the element is then
// unexpected); a value that is of its form but refused is noted and dropped.
bool read_option(VBOX_JOB& job, const JOB_OPTION& o, ParseContext& ctx, long at,
                 std::map<std::string, long>& seen) {
    XML_PARSER& xp = ctx.xp;
    const JOB_TARGET& t = o.target;
    // The value is read into locals first, so a refused one leaves the job's member untouched.
    std::string text;
    double number = 0;
    int integer = 0;
    bool flag = false;
    switch (o.form) {
        case JOB_FORM_TEXT:
            if (!xp.parse_string(o.name, text)) return false;
            break;
        case JOB_FORM_NUMBER:
            if (!xp.parse_double(o.name, number)) return false;
            // For numbers and flags the text serves only messages and notes; the member gets the
            // typed value.
            text = value_text(number);
            break;
        case JOB_FORM_INT:
            if (!xp.parse_int(o.name, integer)) return false;
            number = integer;
            text = std::to_string(integer);
            break;
        case JOB_FORM_FLAG:
            if (!xp.parse_bool(o.name, flag)) return false;
            text = flag ? "on" : "off";
            break;
        case JOB_FORM_RULE:
            // Rules are stored by read_rule; one that reaches this point is reported as
            // unexpected.
            return false;
    }
    // A depth above 0 means the option sits inside an element no reader took. It is noted, but its
    // value is still used.
    if (ctx.depth > 0) ctx.note(JOB_FILE_NOTE::WRONG_PARENT, at, o.name, "vbox_job");
    // Written as a negated "inside the range" test so that NaN, which fails every comparison, is
    // refused too.
    if ((o.form == JOB_FORM_NUMBER || o.form == JOB_FORM_INT) &&
        !(number >= o.min && number <= o.max)) {
        if (!ctx.notes) {
            log_msg("ERROR: %s: <%s> %s is out of range (%s to %s); the default is kept", JOB_WHO,
                    o.name, text.c_str(), value_text(o.min).c_str(), value_text(o.max).c_str());
        }
        ctx.note(JOB_FILE_NOTE::OUT_OF_RANGE, at, o.name, text);
        // True because the element was consumed. seen is not updated, so memory_size_mb given as 2
        // is noted as out of range and, at the end, also as missing.
        return true;
    }
    // A guest file name that leaves "shared" is refused; the job goes on without it.
    if (o.guest_file && !text.empty() && !is_guest_file_name(text)) {
        if (!ctx.notes) {
            log_msg(
                "ERROR: VBOX_JOB::parse(): refused <%s> '%s': guest files are named "
                "inside the shared directory",
                o.name, text.c_str());
        }
        ctx.note(JOB_FILE_NOTE::REFUSED_NAME, at, o.name, text);
        return true;
    }
    // Only accepted values are in seen, so a second value after a refused one is not a repeat.
    if (!o.repeatable && seen.count(o.name)) {
        ctx.note(JOB_FILE_NOTE::REPEATED, at, o.name, text);
    }
    // Must follow the repeat check, or every single-valued option would count as repeated on first
    // sight.
    seen[o.name] = at;
    // Exactly one target pointer is set per row, so one of these lines takes effect. Plain members
    // are overwritten, which makes the last value win, while lists grow.
    if (t.text) job.*t.text = text;
    if (t.number) job.*t.number = number;
    if (t.integer) job.*t.integer = integer;
    if (t.flag) job.*t.flag = flag;
    if (t.names) (job.*t.names).push_back(text);
    if (t.uploads) {
        // The constructor clears both flags, so a new entry starts as neither requested nor done.
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.file_name = text;
        (job.*t.uploads).push_back(iu);
    }
    return true;
}

// Reads one port_forward element and stores its rules. False when a bound was passed.
bool read_rule(VBOX_JOB& job, ParseContext& ctx, long at) {
    if (ctx.depth > 0) ctx.note(JOB_FILE_NOTE::WRONG_PARENT, at, "port_forward", "vbox_job");
    VBOX_PORT_FORWARD pf;
    pf.clear();
    // An incomplete rule has been logged and is still stored.
    parse_port_forward(pf, ctx, at);
    // Only a passed bound stops the job's parse; a missing port does not.
    if (ctx.failed) return false;
    note_rule_ports(ctx, pf, at);
    // Checked on the expanded count before anything is stored: with 250 rules present, an element
    // with nports 10 would make 260, over the limit of 256, and none of its rules is added.
    if (static_cast<long long>(job.port_forwards.size()) + expanded_rule_count(pf) >
        JOB_MAX_PORT_RULES) {
        char buf[128];
        snprintf(buf, sizeof(buf), "more than %d port forwarding rules", JOB_MAX_PORT_RULES);
        ctx.limit(JOB_WHO, buf);
        return false;
    }
    add_port_forward(job.port_forwards, pf);
    return true;
}

// What only the whole file shows: options the job needs that it lacks, and one
// guest file name given to two options (the first to see the file takes it).
void note_whole_file(const VBOX_JOB& job, ParseContext& ctx,
                     const std::map<std::string, long>& seen) {
    // Maps each file name to the first option in table order that uses it, whatever the order in
    // the file.
    std::map<std::string, const char*> owner;
    for (const JOB_OPTION* o = job_options; o->name; o++) {
        if (o->must_be_given && !seen.count(o->name)) {
            ctx.note(JOB_FILE_NOTE::MISSING, -1, o->name);
        }
        if (!o->guest_file) continue;
        std::vector<std::string> names;
        const JOB_TARGET& t = o->target;
        // An empty text means the option names no file; without this test, unset options would
        // clash with each other.
        if (t.text && !(job.*t.text).empty()) names.push_back(job.*t.text);
        if (t.names) names = job.*t.names;
        if (t.uploads) {
            for (const VBOX_INTERMEDIATE_UPLOAD& u : job.*t.uploads) names.push_back(u.file_name);
        }
        for (const std::string& n : names) {
            // Owners are compared by pointer, which works because both come from the same table
            // rows. A file listed twice under one option is therefore no clash.
            auto it = owner.find(n);
            if (it == owner.end()) {
                owner[n] = o->name;
            } else if (it->second != o->name) {
                // seen keeps the latest position of an option, so for a repeatable one the note
                // points at its last element.
                auto where = seen.find(o->name);
                JOB_FILE_NOTE note{JOB_FILE_NOTE::SHARED_NAME,
                                   where == seen.end() ? -1 : where->second, o->name, n,
                                   it->second};
                // Built by hand because ParseContext::note has no argument for the other option's
                // name.
                if (ctx.notes) ctx.notes->push_back(note);
            }
        }
    }
}

}  // namespace

int VBOX_JOB::parse(XML_PARSER& xp, std::vector<JOB_FILE_NOTE>* notes) {
    ParseContext ctx(xp, notes);
    if (xp.stream && xp.stream->file) {
        struct stat st;
        int fd = fileno(xp.stream->file);
        // Only a regular file has a size worth testing, so a pipe goes on unmeasured. The check
        // runs before any reading, and a file of exactly 1048576 bytes is still accepted.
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

    // Options read so far, with where the last one stood.
    std::map<std::string, long> seen;
    while (!xp.get_tag()) {
        long at = ctx.offset();
        bool was_tag = xp.is_tag;
        // Text is dealt with before any name lookup, so text that happens to spell an option's
        // name is not taken for its tag.
        if (!was_tag) {
            if (!ctx.unexpected(JOB_WHO, false, at, false)) return ERR_XML_PARSE;
            continue;
        }
        // Accepted at any depth, so unknown elements left open do not keep the job from ending.
        // The whole-file checks run only here, once every option has been seen.
        if (xp.match_tag("/vbox_job")) {
            note_whole_file(*this, ctx, seen);
            return 0;
        }
        std::string name = xp.parsed_tag;
        // A self-closing tag arrives with its slash, as in "enable_network/", and would otherwise
        // match no row.
        if (!name.empty() && name.back() == '/') name.pop_back();
        const JOB_OPTION* o = find_job_option(name);
        if (o && o->form == JOB_FORM_RULE && xp.match_tag(o->name)) {
            if (!read_rule(*this, ctx, at)) return ERR_XML_PARSE;
            continue;
        }
        // False from read_option means the value did not convert; the element then falls through
        // to unexpected, which counts its nesting.
        if (o && read_option(*this, *o, ctx, at, seen)) continue;
        if (!ctx.unexpected(JOB_WHO, false, at, was_tag)) return ERR_XML_PARSE;
    }
    // The input ended without the closing tag. Options read up to then stay in the record, so
    // after an error it may be partly filled.
    return ERR_XML_PARSE;
}

// Opens the file and hands it to the other overload without notes, so problems go to the log.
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
    // The file is opened and closed here, after the last read through the stream, and on a failed
    // parse as well.
    fclose(f);
    return retval;
}
