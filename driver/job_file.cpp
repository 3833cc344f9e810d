/*
 * Loads the job description into a VBOX_JOB and gathers what is wrong with it as findings that
 * have a severity, a line and a text. The file's text is first held against strict XML with expat,
 * then given to the job's own reader, whose notes are turned into findings, and at last checked
 * for guest files named without the shared directory. The three stages share one JOB_FILE_REVIEW,
 * whose text must stay as read, because notes carry offsets into it. A failed stage can end the
 * run early, since the later ones need what it established. The caller logs the findings in line
 * order and takes the first error as the job's finish message.
 */
#include "driver/job_file.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/log_msg.h"
#include "runtime/app_init_data.h"

namespace {

// Unknown element names shown before the rest is only counted.
constexpr size_t MAX_UNKNOWN_SHOWN = 50;
// Lines listed for one unknown name.
constexpr size_t MAX_LINES_SHOWN = 5;

// Line of the item that ends just before offset (white space after it skipped).
// Where each line of a text begins, so a file with many notes is not counted through once per
// note.
struct LINE_INDEX {
    // Offsets of the line feeds, ascending because the constructor scans forwards; the binary
    // search in line_at depends on that order. They fit only the text given to the constructor, so
    // line_at has to be passed the same one.
    std::vector<size_t> newlines;
    explicit LINE_INDEX(const std::string& text) {
        for (size_t i = 0; i < text.size(); i++) {
            if (text[i] == '\n') newlines.push_back(i);
        }
    }
    // The line of the text before offset, leading white space skipped back over.
    int line_at(const std::string& text, long offset) const {
        // 0 stands for "no line": show() then prints none and in_order() sorts the finding last.
        if (offset < 0) return 0;
        size_t p = std::min(static_cast<size_t>(offset), text.size());
        while (p > 0 && isspace(static_cast<unsigned char>(text[p - 1]))) p--;
        if (p == 0) return 1;
        // Newlines before p - 1.
        return 1 + static_cast<int>(std::lower_bound(newlines.begin(), newlines.end(), p - 1) -
                                    newlines.begin());
    }
};

}  // namespace

// Finds the line by a plain text search, for findings that come from the parsed job and so have no
// offset. Each form includes the character after the name, so a longer element name that begins
// the same way does not match. The forms are tried in turn, and 0 means that none was found.
int first_line_of(const std::string& text, const std::string& name) {
    for (const std::string& form : {"<" + name + ">", "<" + name + "/", "<" + name + " "}) {
        size_t p = text.find(form);
        if (p != std::string::npos) {
            return 1 + static_cast<int>(std::count(text.begin(), text.begin() + p, '\n'));
        }
    }
    return 0;
}

// Levenshtein distance without regard to case, kept in a single row: before step i, row[j] is the
// distance between the first i - 1 characters of a and the first j of b. "memry" and "memory" are
// 1 apart.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // row[j] still holds the previous row's value here and is about to be overwritten. It
            // is saved because the next column needs it as its diagonal neighbour.
            size_t up = row[j];
            size_t same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                          tolower(static_cast<unsigned char>(b[j - 1]));
            // The three candidates are dropping a character of a, inserting one of b, and keeping
            // or replacing one. For "ab" against "b" the row goes from {0, 1} to {1, 1} to {2, 1},
            // so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The allowance grows with the length of the name: 2 edits up to 8 characters, then a third of the
// length rounded down, so 5 for a name of 15.
bool near_miss(const std::string& a, size_t distance) {
    return distance <= std::max<size_t>(2, a.size() / 3);
}

namespace {

// Longer values are cut to 37 bytes plus "...", 40 in all. Line ends and tabs become blanks so
// that a quoted value cannot break a finding over several lines.
std::string shortened(const std::string& v) {
    std::string s = v.size() > 40 ? v.substr(0, 37) + "..." : v;
    for (char& c : s) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return s;
}

// The text after offset up to the next '<', trimmed and shortened for a message.
std::string value_at(const std::string& text, long offset) {
    // An offset outside the text yields an empty value, which report_notes words as "holds no
    // value".
    if (offset < 0 || static_cast<size_t>(offset) >= text.size()) return "";
    size_t end = text.find('<', offset);
    std::string v =
        text.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
    size_t a = v.find_first_not_of(" \t\r\n\v\f");
    if (a == std::string::npos) return "";
    return shortened(v.substr(a, v.find_last_not_of(" \t\r\n\v\f") - a + 1));
}

std::string number_text(double v) {
    char buf[64];
    // Fifteen significant digits without trailing zeros: 2097152 prints as "2097152" and 0.5 as
    // "0.5".
    snprintf(buf, sizeof(buf), "%.15g", v);
    return buf;
}

// The values an option accepts, as a job author reads them: "4 to 2097152 MB",
// "at least 0 s".
std::string range_text(const JOB_OPTION& o) {
    // A limit of this size or beyond means that the option has no limit on that side, so only the
    // other one is worth showing. The unit is dereferenced below: an option without one needs an
    // empty string, not a null pointer.
    const double unbounded = 1e17;
    std::string unit = *o.unit ? std::string(" ") + o.unit : "";
    if (o.max >= unbounded) return "at least " + number_text(o.min) + unit;
    if (o.min <= -unbounded) return "at most " + number_text(o.max) + unit;
    return number_text(o.min) + " to " + number_text(o.max) + unit;
}

// The known name closest to name, when it is close enough to be a slip.
std::string nearest_name(const std::string& name) {
    // Goes through both option tables, each ended by an entry with a null name. Only a strictly
    // smaller distance replaces the best so far, so on a tie the earlier entry wins, and
    // job_options comes before port_forward_options.
    std::string best;
    size_t best_d = std::string::npos;
    for (const JOB_OPTION* list : {job_options, port_forward_options}) {
        for (const JOB_OPTION* e = list; e->name; e++) {
            size_t d = edit_distance(name, e->name);
            if (d < best_d) {
                best_d = d;
                best = e->name;
            }
        }
    }
    return near_miss(name, best_d) ? best : "";
}

// The second lookup runs only when the first finds nothing. The result is null when both fail, so
// callers test it before they use the option's range or form.
const JOB_OPTION* find_element(const std::string& name) {
    const JOB_OPTION* o = find_job_option(name);
    return o ? o : find_job_option(name, true);
}

// Completes the sentence "which is not ..." that report_notes builds for a BAD_VALUE note, hence
// the article in each phrase.
std::string form_text(const JOB_OPTION& e) {
    switch (e.form) {
        case JOB_FORM_NUMBER:
            return "a number";
        case JOB_FORM_INT:
            return "a whole number";
        case JOB_FORM_FLAG:
            return std::string("a flag (<") + e.name + "/>, or a number: 0 is off)";
        case JOB_FORM_RULE:
            return "a rule with <host_port> and <guest_port>";
        default:
            return "plain text";
    }
}

// Most notes become a finding at once, but unknown elements are collected first and reported after
// the loop, one finding per name. Findings are therefore not added in line order; in_order() sorts
// them later.
void report_notes(JOB_FILE_REVIEW& out, const std::string& text,
                  const std::vector<JOB_FILE_NOTE>& notes) {
    // Unknown names once each, with the lines they stand on.
    std::vector<std::string> order;
    // The map iterates by name, so order keeps the names as they first appeared. The lines of each
    // name follow the order of the notes, and the first one becomes the finding's line.
    std::map<std::string, std::vector<int>> unknown;
    bool hidden_near = false;
    const LINE_INDEX lines(text);
    for (const JOB_FILE_NOTE& n : notes) {
        int line = lines.line_at(text, n.offset);
        switch (n.kind) {
            case JOB_FILE_NOTE::UNKNOWN_ELEMENT:
                if (!unknown.count(n.element)) order.push_back(n.element);
                unknown[n.element].push_back(line);
                break;
            case JOB_FILE_NOTE::BAD_VALUE: {
                const JOB_OPTION* e = find_element(n.element);
                // A detail of "/" means no value without a look at the text, where value_at would
                // return whatever follows the offset.
                std::string v = n.detail == "/" ? "" : value_at(text, n.offset);
                std::string says = v.empty() ? "holds no value" : "holds \"" + v + "\"";
                // An option nothing depends on cannot keep the job from working.
                out.add(e && e->inert ? JOB_FINDING::WARNING : JOB_FINDING::ERROR, line,
                        "<" + n.element + "> " + says + ", which is not " +
                            (e ? form_text(*e) : std::string("its form")) +
                            (e && e->inert ? "; the element is ignored" : ""));
                break;
            }
            case JOB_FILE_NOTE::STRAY_TEXT:
                out.add(JOB_FINDING::WARNING, line,
                        "text outside any element is ignored: \"" + shortened(n.element) + "\"");
                break;
            case JOB_FILE_NOTE::REFUSED_NAME:
                out.add(JOB_FINDING::ERROR, line,
                        "<" + n.element + "> names \"" + n.detail +
                            "\", which is not a file inside the shared directory");
                break;
            case JOB_FILE_NOTE::PORT_RULE:
                out.add(JOB_FINDING::ERROR, line, "<port_forward>: " + n.detail);
                break;
            case JOB_FILE_NOTE::LIMIT:
                // read_job_file looks for this kind of note as well, so that a reader stopped by a
                // limit is not also reported as an incomplete file.
                out.add(JOB_FINDING::ERROR, line, n.detail + "; the job ends at once");
                break;
            case JOB_FILE_NOTE::OUT_OF_RANGE: {
                const JOB_OPTION* o = find_element(n.element);
                std::string range = o ? " (" + range_text(*o) + ")" : "";
                out.add(JOB_FINDING::ERROR, line,
                        "<" + n.element + "> holds " + n.detail +
                            ", which is outside what the job accepts" + range);
                break;
            }
            case JOB_FILE_NOTE::MISSING: {
                const JOB_OPTION* o = find_element(n.element);
                std::string range =
                    o && o->form == JOB_FORM_NUMBER ? " (" + range_text(*o) + ")" : "";
                out.add(JOB_FINDING::ERROR, 0, "no <" + n.element + ">: the job needs one" + range);
                break;
            }
            case JOB_FILE_NOTE::REPEATED:
                out.add(JOB_FINDING::WARNING, line,
                        "<" + n.element + "> is given again; this later value, \"" +
                            shortened(n.detail) + "\", is the one used");
                break;
            case JOB_FILE_NOTE::WRONG_PARENT:
                out.add(JOB_FINDING::ERROR, line,
                        "<" + n.element + "> belongs directly inside <" + n.detail +
                            ">; where it stands it is not an option");
                break;
            case JOB_FILE_NOTE::SHARED_NAME:
                out.add(JOB_FINDING::ERROR, line,
                        "<" + n.element + "> names \"" + n.detail + "\", which <" + n.other +
                            "> names too: one file cannot serve both");
                break;
        }
    }
    size_t shown = 0;
    for (const std::string& name : order) {
        // Worked out before the limit is tested, because a hidden name that resembles an option
        // must still count as an error in the summary below.
        std::string near = nearest_name(name);
        // The first 50 names get a finding of their own and the rest are only counted: 53 names
        // give 50 findings and one that says "3 more".
        if (shown++ >= MAX_UNKNOWN_SHOWN) {
            hidden_near = hidden_near || !near.empty();
            continue;
        }
        const std::vector<int>& lines = unknown[name];
        std::string msg = "unknown element <" + name + ">";
        // A slip of the pen drops an option the author meant; anything else is
        // the project's own and is passed over.
        msg += near.empty() ? " is ignored" : "; did you mean <" + near + ">?";
        if (lines.size() > 1) {
            msg += " (also on line";
            msg += lines.size() > 2 ? "s " : " ";
            // Starts at 1 because the finding itself already stands on lines[0]. An element on 8
            // lines lists the next 5 and ends with "and 2 more".
            for (size_t i = 1; i < lines.size() && i <= MAX_LINES_SHOWN; i++) {
                msg += (i > 1 ? ", " : "") + std::to_string(lines[i]);
            }
            if (lines.size() - 1 > MAX_LINES_SHOWN) {
                msg += " and " + std::to_string(lines.size() - 1 - MAX_LINES_SHOWN) + " more";
            }
            msg += ")";
        }
        // The severity decides the outcome: a likely slip makes read_job_file return an error,
        // while a name unlike any option leaves the job able to run.
        out.add(near.empty() ? JOB_FINDING::WARNING : JOB_FINDING::ERROR, lines[0], msg);
    }
    if (order.size() > MAX_UNKNOWN_SHOWN) {
        out.add(hidden_near ? JOB_FINDING::ERROR : JOB_FINDING::WARNING, 0,
                std::to_string(order.size() - MAX_UNKNOWN_SHOWN) +
                    " more unknown element names not shown");
    }
}
// Guest files named without the shared directory that holds them.
void check_shared(JOB_FILE_REVIEW& out, const VBOX_JOB& job) {
    // Runs only on a completely parsed job, since in a partial one the flag might not have been
    // reached yet.
    if (job.enable_shared_directory) return;
    for (const JOB_OPTION* o = job_options; o->name; o++) {
        if (!o->guest_file) continue;
        const JOB_TARGET& t = o->target;
        // The target holds pointers to members of VBOX_JOB. Each is tested for null before it is
        // applied to the job, and an option counts as naming a file only when the member it points
        // to is not empty.
        bool named = (t.text && !(job.*t.text).empty()) || (t.names && !(job.*t.names).empty()) ||
                     (t.uploads && !(job.*t.uploads).empty());
        if (!named) continue;
        out.add(JOB_FINDING::ERROR, first_line_of(out.text, o->name),
                std::string("<") + o->name +
                    "> names a file in the shared directory, but <enable_shared_directory/> "
                    "is not set: the guest can never write or see it");
    }
}

// The strict XML pass: the job's own reader is lenient by design, so what is not
// XML at all is found here first, named, with its line and column.
struct WellFormed {
    // Kept here because the handlers receive only this struct, yet have to ask the parser for its
    // line and stop it.
    XML_Parser parser = nullptr;
    // Used as a stack: on_start pushes, on_end pops, and back() is the innermost open element.
    // Expat does not call on_end for a mismatched end tag, so the element it should have closed is
    // still there for the message.
    std::vector<std::pair<std::string, int>> open;  // elements open, with their lines
    std::string root;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char**) {
    WellFormed& w = *static_cast<WellFormed*>(data);
    if (w.root.empty()) w.root = name;
    w.open.push_back({name, static_cast<int>(XML_GetCurrentLineNumber(w.parser))});
}

void XMLCALL on_end(void* data, const XML_Char*) {
    WellFormed& w = *static_cast<WellFormed*>(data);
    if (!w.open.empty()) w.open.pop_back();
    // The job's reader stops at the root's end tag: what follows is never read.
    if (w.open.empty()) XML_StopParser(w.parser, XML_FALSE);
}

// The name of the end tag that starts at p ("</name>"), or empty.
std::string end_tag_at(const std::string& text, size_t p) {
    // p may equal the text's length, which gives an empty name, but compare throws
    // std::out_of_range for anything beyond it.
    if (text.compare(p, 2, "</") != 0) return "";
    size_t e = text.find_first_of("> \t\r\n", p + 2);
    return text.substr(p + 2, e == std::string::npos ? std::string::npos : e - p - 2);
}

// Returns false after adding one error that explains the first fault, or true when the job's
// reader may go on. Byte-order marks are tested by hand because expat accepts them and would
// report nothing.
bool check_well_formed(JOB_FILE_REVIEW& out) {
    const std::string& text = out.text;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        out.add(JOB_FINDING::ERROR, 1,
                "the file starts with a byte-order mark (bytes EF BB BF), which the job's reader "
                "takes for text before <vbox_job>: save the file as UTF-8 without one",
                1);
        return false;
    }
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        out.add(JOB_FINDING::ERROR, 1,
                "the file starts with a UTF-16 byte-order mark: save it as UTF-8 (or ASCII)", 1);
        return false;
    }
    WellFormed w;
    w.parser = XML_ParserCreate(nullptr);
    if (!w.parser) return true;  // nothing to check with; the job's reader still runs
    XML_SetUserData(w.parser, &w);
    XML_SetElementHandler(w.parser, on_start, on_end);
    // XML_TRUE marks this as the last piece of input, which makes expat report an element left
    // open at the end. XML_Parse also returns an error status when on_end stops it, so the error
    // code has to tell the two apart.
    bool ok = XML_Parse(w.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) !=
              XML_STATUS_ERROR;
    XML_Error code = XML_GetErrorCode(w.parser);
    // The stop at the root's end tag is no error.
    ok = ok || code == XML_ERROR_ABORTED;
    if (!ok) {
        int line = static_cast<int>(XML_GetCurrentLineNumber(w.parser));
        // Expat counts columns from 0, findings from 1.
        int column = static_cast<int>(XML_GetCurrentColumnNumber(w.parser)) + 1;
        long index = XML_GetCurrentByteIndex(w.parser);
        // A negative index means that expat has no position; the end of the text stands in for it.
        size_t at = index < 0 ? text.size() : static_cast<size_t>(index);
        // Expat points past the start of the faulty item: at an end tag's name, or at
        // whatever ended an entity reference that has no ';'.
        if (code == XML_ERROR_TAG_MISMATCH && at >= 2 && text.compare(at - 2, 2, "</") == 0) {
            // For the text "<a>\n</b>" expat points at the b, offset 6 and column 3. Going back
            // over "</" gives offset 4 and column 1, where end_tag_at can read the name.
            at -= 2;
            column -= 2;
        }
        // Moves back to the nearest '&' unless a ';' ends it or a line feed comes between; staying
        // on one line keeps the column subtraction valid. In "<a>x & y</a>" the error at offset 6,
        // column 7, moves to the '&' at offset 5, column 6.
        size_t amp = text.rfind('&', at);
        if (amp != std::string::npos && amp < at && text.find_first_of(";\n", amp) >= at) {
            column -= static_cast<int>(at - amp);
            at = amp;
        }
        unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
        std::string msg;
        if (code == XML_ERROR_TAG_MISMATCH && !w.open.empty()) {
            msg = "mismatched end tag </" + end_tag_at(text, at) + ">: the element open here is <" +
                  w.open.back().first + "> (line " + std::to_string(w.open.back().second) + ")";
        } else if (c == '&') {
            msg = "unescaped '&': write &amp; for an & in a value";
        } else if (c == '<' && code == XML_ERROR_INVALID_TOKEN) {
            msg = "unescaped '<': write &lt; for a < in a value";
        } else if (c >= 0x80 && code == XML_ERROR_INVALID_TOKEN) {
            msg =
                "bytes that are not UTF-8: save the file as UTF-8, or name its encoding in "
                "<?xml version=\"1.0\" encoding=\"...\"?>";
        } else if (at >= text.size() && !w.open.empty()) {
            // Expat can give the same code for a file cut short and for one without elements, so
            // the stack of open elements is consulted before that code is.
            msg = "the file ends inside <" + w.open.back().first + "> (line " +
                  std::to_string(w.open.back().second) + ")" +
                  (w.open.size() > 1 ? ", and </vbox_job> is missing too" : "");
        } else if (code == XML_ERROR_NO_ELEMENTS && w.root.empty()) {
            msg = "no element at all: a job file is one <vbox_job> element";
        } else {
            msg = std::string("not XML: ") + XML_ErrorString(code);
        }
        out.add(JOB_FINDING::ERROR, line, msg, column);
    } else if (!w.root.empty() && w.root != "vbox_job") {
        out.add(JOB_FINDING::ERROR, 1,
                "the root element is <" + w.root + ">; a job file's is <vbox_job>");
        ok = false;
    }
    XML_ParserFree(w.parser);
    return ok;
}

// A --memory_size_mb value replaces the job's memory size, so the file's may be
// left out; the value given must then be acceptable itself.
void check_memory_option(JOB_FILE_REVIEW& out, double memory_option) {
    const JOB_OPTION* o = find_job_option("memory_size_mb");
    // Rounded up before the comparison, so a fraction above the maximum is refused: with a maximum
    // of 4096, 4096.2 counts as 4097.
    double mb = std::ceil(memory_option);
    if (!o || (mb >= o->min && mb <= o->max)) return;
    out.add(JOB_FINDING::ERROR, 0,
            "--memory_size_mb " + number_text(memory_option) +
                " is outside what VirtualBox accepts (" + number_text(o->min) + " to " +
                number_text(o->max) + " MB)");
}

}  // namespace

void JOB_FILE_REVIEW::add(JOB_FINDING::Severity severity, int line, const std::string& message,
                          int column) {
    findings.push_back(JOB_FINDING{severity, line, column, message});
}

int JOB_FILE_REVIEW::count(JOB_FINDING::Severity severity) const {
    int n = 0;
    for (const JOB_FINDING& f : findings) n += f.severity == severity;
    return n;
}

std::string JOB_FILE_REVIEW::show(const JOB_FINDING& f) const {
    // Indexed by the severity's value, so the order has to match that of the Severity enum.
    static const char* const kinds[] = {"error", "warning", "note"};
    std::string where = path + ":";
    if (f.line > 0) where += std::to_string(f.line) + ":";
    if (f.line > 0 && f.column > 0) where += std::to_string(f.column) + ":";
    return where + " " + kinds[f.severity] + ": " + f.text;
}

std::vector<JOB_FINDING> JOB_FILE_REVIEW::in_order() const {
    std::vector<JOB_FINDING> out = findings;
    std::stable_sort(out.begin(), out.end(), [](const JOB_FINDING& a, const JOB_FINDING& b) {
        // Findings without a line compare as 1 << 30 and so come last. The sort is stable, which
        // keeps findings on the same line in the order they were added.
        return (a.line > 0 ? a.line : 1 << 30) < (b.line > 0 ? b.line : 1 << 30);
    });
    return out;
}

std::string JOB_FILE_REVIEW::finish_message() const {
    int errors = count(JOB_FINDING::ERROR);
    for (const JOB_FINDING& f : in_order()) {
        if (f.severity != JOB_FINDING::ERROR) continue;
        std::string msg = show(f);
        // The count leaves out the error being shown: 3 errors give "and 2 more errors", 2 give
        // "and 1 more error".
        if (errors > 1) {
            msg += " (and " + std::to_string(errors - 1) + " more error" + (errors > 2 ? "s" : "") +
                   " in stderr.txt)";
        }
        return msg;
    }
    return "";
}

// Returns ERR_FOPEN when the file cannot be opened as a regular file, ERR_XML_PARSE when any error
// was found, and 0 otherwise, warnings included. The job may already be filled in when an error is
// returned, so callers must go by the result and not by the job's contents.
int read_job_file(const std::string& path, VBOX_JOB& job, JOB_FILE_REVIEW& review,
                  double memory_option) {
    review.path = path;
    review.text.clear();
    struct stat st;
    FILE* f = fopen_retry(path.c_str(), "r");
    // fstat works on the stream already open, so the type and size tested belong to the very file
    // that is read below.
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (f) fclose(f);
        review.add(JOB_FINDING::ERROR, 0, "cannot open the job file");
        return ERR_FOPEN;
    }
    if (st.st_size > JOB_FILE_MAX_BYTES) {
        fclose(f);
        char buf[160];
        snprintf(buf, sizeof(buf),
                 "job file too large (%lld bytes, at most %ld); the job ends at once",
                 static_cast<long long>(st.st_size), JOB_FILE_MAX_BYTES);
        review.add(JOB_FINDING::ERROR, 0, buf);
        return ERR_XML_PARSE;
    }
    // Read no more than the job would look at, however the file grows meanwhile.
    std::vector<char> buf(JOB_FILE_MAX_BYTES + 1);
    size_t n = fread(buf.data(), 1, buf.size(), f);
    fclose(f);
    review.text.assign(buf.data(), n > JOB_FILE_MAX_BYTES ? JOB_FILE_MAX_BYTES : n);
    if (!check_well_formed(review)) return ERR_XML_PARSE;

    std::vector<JOB_FILE_NOTE> notes;
    // Stays an error if the memory stream cannot be opened, so that case ends in the "not a
    // complete job file" finding.
    int rc = ERR_XML_PARSE;
    if (FILE* mem = fmemopen(&review.text[0], review.text.size(), "r")) {
        TEXT_STREAM ts;
        ts.attach_file(mem);
        XML_PARSER xp(&ts);
        rc = job.parse(xp, &notes);
        fclose(mem);
    }
    // A value of 1 or less counts as no option given. The notes have to go before report_notes
    // runs, which would turn them into errors; other kinds of notes about the element stay.
    if (memory_option > 1) {
        // The option replaces the file's value (set_vm_memory_size), so only it counts.
        notes.erase(std::remove_if(notes.begin(), notes.end(),
                                   [](const JOB_FILE_NOTE& n) {
                                       return n.element == "memory_size_mb" &&
                                              (n.kind == JOB_FILE_NOTE::MISSING ||
                                               n.kind == JOB_FILE_NOTE::OUT_OF_RANGE);
                                   }),
                    notes.end());
        check_memory_option(review, memory_option);
    }
    report_notes(review, review.text, notes);
    bool limited = false;
    for (const JOB_FILE_NOTE& note : notes) limited = limited || note.kind == JOB_FILE_NOTE::LIMIT;
    if (rc && !limited) {
        review.add(JOB_FINDING::ERROR, 0,
                   "not a complete job file (" + std::to_string(rc) +
                       "): the root element must be <vbox_job>, closed by </vbox_job>; the job "
                       "ends at once");
    }
    // Says only that the reader reached a proper end. It can be true while the review holds
    // errors, such as a value out of range.
    review.complete = rc == 0;
    if (rc == 0) check_shared(review, job);
    return review.count(JOB_FINDING::ERROR) ? ERR_XML_PARSE : 0;
}

// The review lives only for this call: its findings go to the log in line order, and message keeps
// just the first error, or is empty when there is none.
int load_job_file(VBOX_JOB& job, double memory_option, std::string& message) {
    char path[1024];
    velor_resolve_filename("vbox_job.xml", path, sizeof(path));
    JOB_FILE_REVIEW review;
    int rc = read_job_file(path, job, review, memory_option);
    if (rc == ERR_FOPEN) log_msg("VBOX_JOB::parse(): can't open job file %s", path);
    for (const JOB_FINDING& f : review.in_order()) log_msg("%s", review.show(f).c_str());
    message = review.finish_message();
    return rc;
}
