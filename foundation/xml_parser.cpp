/*
 * Pulls items (tags, text, CDATA) one at a time from a character stream, without building a tree.
 * read_item does the scanning, and get_item turns its outcome into is_tag or an end signal.
 * get_tag stores the item in parsed_tag; the parse_ readers compare that with a name and, on a
 * match, read the value and the end tag themselves, so get_tag has to come before them. The
 * extract_ functions search text already in memory instead, and the remaining helpers escape,
 * unescape or gather text.
 */
#include "foundation/xml_parser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/str_util.h"

namespace {

// ITEM_OVERFLOW means the buffer was too small for the item; get_item reports it just like the end
// of input. ITEM_COMMENT never reaches get_item, because read_item goes on to the next item.
enum Outcome { ITEM_TAG, ITEM_TEXT, ITEM_CDATA, ITEM_COMMENT, ITEM_EOF, ITEM_OVERFLOW };

// ASCII white space only: the locale must not make bytes of 128 and above into spaces.
inline bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A missing stream reads as an empty one.
inline int read_char(TEXT_STREAM* s) {
    return s ? s->getc() : EOF;
}

// Ends when the window holds "-->". The window is kept short so that a comment of any length
// is read in constant space; 16 characters of overlap keep a "-->" across the cut.
Outcome scan_comment(TEXT_STREAM* s, bool* zero_byte) {
    char window[256];
    // The window starts empty after the opening "!--", so those dashes cannot count towards the
    // close.
    int len = 0;
    for (;;) {
        int c = read_char(s);
        if (c == EOF || c == 0) {
            if (zero_byte) *zero_byte = (c == 0);
            return ITEM_EOF;
        }
        window[len++] = static_cast<char>(c);
        window[len] = 0;
        if (std::strstr(window, "-->")) return ITEM_COMMENT;
        // At 33 characters the last 17 and the terminator move to the front, so len never passes
        // 33.
        if (len > 32) {
            std::memmove(window, window + 16, len - 16 + 1);
            len -= 16;
        }
    }
}

// The content overwrites the buffer from its start; budget is what the tag scan left (n - 8),
// so content of more than n - 12 characters can never be closed.
Outcome scan_cdata(TEXT_STREAM* s, char* buf, int budget, bool* zero_byte) {
    int capacity = budget - 1;
    int len = 0;
    buf[0] = 0;
    for (;;) {
        int c = read_char(s);
        if (c == EOF || c == 0) {
            buf[len] = 0;
            if (zero_byte) *zero_byte = (c == 0);
            return ITEM_EOF;
        }
        // Once the buffer is full, characters are still read but dropped. With n = 256 the budget
        // is 248 and the capacity 247, which leaves 244 for content beside the closing "]]>".
        if (len < capacity) buf[len++] = static_cast<char>(c);
        // Only a '>' can complete the close, so the search runs just then.
        if (c == '>') {
            buf[len] = 0;
            char* end = std::strstr(buf, "]]>");
            if (end) {
                *end = 0;
                return ITEM_CDATA;
            }
        }
    }
}

// Scans the characters after a '<' into buf (length n >= 1). Only the name and every '/' go
// into the tag text; the rest after the first white space goes to attr when one is given.
Outcome scan_tag(TEXT_STREAM* s, char* buf, int n, char* attr, int attr_len, bool* zero_byte) {
    // i is the index of the current character and len the number stored. Once white space has
    // come, len lags behind, so the comment and CDATA tests below hold only for an opening written
    // without a gap.
    int i = 0;
    int budget = n;
    int len = 0;
    int alen = 0;
    bool in_attr = false;
    bool collect = attr && attr_len > 0;
    if (collect) attr[0] = 0;
    buf[0] = 0;
    for (;;) {
        int c = read_char(s);
        if (c == EOF || c == 0) {
            buf[len] = 0;
            if (collect) attr[alen] = 0;
            if (zero_byte) *zero_byte = (c == 0);
            return ITEM_EOF;
        }
        if (c == '>') {
            buf[len] = 0;
            if (collect) attr[alen] = 0;
            return ITEM_TAG;
        }
        // The first white space ends the name and is dropped; later white space belongs to attr. A
        // tag written as flag a="1"/ gives the tag text "flag/" and the attr text a="1", so it
        // still counts as self-closing.
        if (is_ws(c)) {
            if (in_attr && collect && alen < attr_len - 1) attr[alen++] = static_cast<char>(c);
            in_attr = true;
        } else if (c == '/' || !in_attr) {
            // One place is kept for the terminator, so at most n - 1 characters are stored. A tag
            // text that is too long fails, while attr is merely cut.
            if (--budget <= 0) {
                buf[len] = 0;
                if (collect) attr[alen] = 0;
                return ITEM_OVERFLOW;
            }
            buf[len++] = static_cast<char>(c);
        } else if (collect && alen < attr_len - 1) {
            attr[alen++] = static_cast<char>(c);
        }
        if (i == 2 && len == 3 && std::memcmp(buf, "!--", 3) == 0) {
            buf[0] = 0;
            return scan_comment(s, zero_byte);
        }
        if (i == 7 && len == 8 && std::memcmp(buf, "![CDATA[", 8) == 0) {
            return scan_cdata(s, buf, budget, zero_byte);
        }
        i++;
    }
}

// Reads one item (tag, text or CDATA; comments are passed over) into buf of length n.
Outcome read_item(TEXT_STREAM* s, char* buf, int n, char* attr, int attr_len) {
    if (n < 1) return ITEM_OVERFLOW;
    for (;;) {
        int c;
        do {
            c = read_char(s);
            if (c == EOF || c == 0) {
                buf[0] = 0;
                return ITEM_EOF;
            }
        } while (is_ws(c));

        if (c != '<') {
            int len = 0;
            for (;;) {
                // c has already been read here, so on overflow that character is lost to the next
                // read.
                if (len >= n - 1) {
                    buf[len] = 0;
                    return ITEM_OVERFLOW;
                }
                buf[len++] = static_cast<char>(c);
                c = read_char(s);
                // Text has to be followed by a '<': text that runs into the end of input is
                // reported as the end, not as an item.
                if (c == EOF || c == 0) {
                    buf[len] = 0;
                    return ITEM_EOF;
                }
                if (c == '<') {
                    // This '<' opens the next item, so it must go back into the stream.
                    s->ungetc(c);
                    break;
                }
            }
            buf[len] = 0;
            strip_whitespace(buf);
            return ITEM_TEXT;
        }

        Outcome o = scan_tag(s, buf, n, attr, attr_len, nullptr);
        // A comment in the middle of a value splits it: the text on either side comes out as two
        // items, which read_value refuses.
        if (o == ITEM_COMMENT) continue;
        if (o == ITEM_TAG || o == ITEM_CDATA) strip_whitespace(buf);
        return o;
    }
}

// buf is "/" followed by name.
bool is_end_tag(const char* buf, const char* name) {
    return buf[0] == '/' && std::strcmp(buf + 1, name) == 0;
}

// parsed_tag is the self-closing form "name/".
bool is_self_closing(const char* tag, const char* name) {
    size_t len = std::strlen(tag);
    // The length test stops the name "flags" from matching the tag "flag/", whose first four
    // characters agree with it.
    return len > 0 && tag[len - 1] == '/' && std::strlen(name) == len - 1 &&
           std::strncmp(tag, name, len - 1) == 0;
}

}  // namespace

XML_PARSER::XML_PARSER(TEXT_STREAM* s) : is_tag(false), stream(s) {
    parsed_tag[0] = 0;
}

// Changes only the source; parsed_tag and is_tag keep the last item until another is read.
void XML_PARSER::init(TEXT_STREAM* s) {
    stream = s;
}

// Shared by every operation: true when at end; is_tag is left alone then.
static bool get_item(XML_PARSER& xp, char* buf, int n, char* attr, int attr_len, Outcome& o) {
    o = read_item(xp.stream, buf, n, attr, attr_len);
    switch (o) {
        case ITEM_TAG:
            xp.is_tag = true;
            return false;
        case ITEM_TEXT:
        case ITEM_CDATA:
            xp.is_tag = false;
            return false;
        default:
            return true;
    }
}

// True means the end of input or an item too long for parsed_tag, so reading loops run while this
// returns false. attr_buf is emptied first because a text item never writes to it.
bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    if (attr_buf && attr_len > 0) attr_buf[0] = 0;
    Outcome o;
    if (get_item(*this, parsed_tag, XML_PARSED_TAG_SIZE, attr_buf, attr_len, o)) return true;
    // After this cut a name longer than XML_TAG_CUT can no longer match.
    if (std::strlen(parsed_tag) > static_cast<size_t>(XML_TAG_CUT)) parsed_tag[XML_TAG_CUT] = 0;
    return false;
}

// Does not look at is_tag, so a text item equal to the name matches too.
bool XML_PARSER::match_tag(const char* name) {
    return name && std::strcmp(parsed_tag, name) == 0;
}

// Compares the first tag with root after passing over one XML declaration. The items go to a local
// buffer, so parsed_tag is left as it was.
bool XML_PARSER::parse_start(const char* root) {
    char buf[XML_SMALL_BUF_SIZE];
    Outcome o;
    if (get_item(*this, buf, sizeof buf, nullptr, 0, o) || !is_tag) return false;
    if (std::strstr(buf, "?xml")) {
        if (get_item(*this, buf, sizeof buf, nullptr, 0, o) || !is_tag) return false;
    }
    return root && std::strcmp(buf, root) == 0;
}

// Steps after the start tag matched: the value into buf (length len), then the end tag.
static bool read_value(XML_PARSER& xp, const char* name, char* buf, int len) {
    Outcome o;
    if (get_item(xp, buf, len, nullptr, 0, o)) return false;
    // An end tag in place of a value means an empty string. Another tag is refused, since a value
    // cannot hold child elements.
    if (o == ITEM_TAG) {
        if (!is_end_tag(buf, name)) return false;
        buf[0] = 0;
        return true;
    }
    char end[XML_SMALL_BUF_SIZE];
    Outcome eo;
    // A second buffer takes the end tag so that the value survives. buf is already filled if this
    // step fails, so a caller that must keep its old value needs a copy, as parse_text makes.
    if (get_item(xp, end, sizeof end, nullptr, 0, eo) || !xp.is_tag) return false;
    if (!is_end_tag(end, name)) return false;
    // CDATA is literal, so an "&lt;" inside it has to stay as it is.
    if (o == ITEM_TEXT) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (!name || !buf || len < 1) return false;
    if (is_self_closing(parsed_tag, name)) {
        buf[0] = 0;
        return true;
    }
    if (std::strcmp(parsed_tag, name) != 0) return false;
    return read_value(*this, name, buf, len);
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (!name) return false;
    try {
        if (is_self_closing(parsed_tag, name)) {
            s.clear();
            return true;
        }
        if (std::strcmp(parsed_tag, name) != 0) return false;
        std::unique_ptr<char[]> buf(new (std::nothrow) char[XML_PARSE_STRING_SIZE]);
        if (!buf) return false;
        // A value longer than XML_PARSE_STRING_SIZE - 1 characters fails here, and s keeps its old
        // content until the end tag has been read.
        if (!read_value(*this, name, buf.get(), XML_PARSE_STRING_SIZE)) return false;
        s.assign(buf.get());
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// EMPTY is kept apart from OK because the callers differ: parse_number stores zero for it,
// parse_bool stores true.
enum class Conv { OK, EMPTY, FAIL };

// Reads the value item and the end tag of a numeric element. EMPTY for <name></name>.
template <typename F>
Conv read_number(XML_PARSER& xp, const char* name, F convert) {
    char buf[XML_SMALL_BUF_SIZE];
    Outcome o;
    if (get_item(xp, buf, sizeof buf, nullptr, 0, o)) return Conv::FAIL;
    if (o == ITEM_TAG) return is_end_tag(buf, name) ? Conv::EMPTY : Conv::FAIL;
    // A failed conversion leaves the end tag unread; the caller's next get_tag returns it as
    // "/name".
    if (!convert(buf)) return Conv::FAIL;
    char end[XML_SMALL_BUF_SIZE];
    if (get_item(xp, end, sizeof end, nullptr, 0, o) || !xp.is_tag) return Conv::FAIL;
    return is_end_tag(end, name) ? Conv::OK : Conv::FAIL;
}

// The numeric readers: the whole text must convert; an empty element gives zero and the
// value is stored only on success.
template <typename T, typename F>
bool parse_number(XML_PARSER& xp, const char* name, T& out, F convert) {
    // Only the plain name matches: a self-closing "name/" is not taken as a number.
    if (!name || std::strcmp(xp.parsed_tag, name) != 0) return false;
    T v = 0;
    Conv r = read_number(xp, name, [&v, &convert](const char* text) { return convert(text, v); });
    if (r == Conv::FAIL) return false;
    out = (r == Conv::OK) ? v : T(0);
    return true;
}

}  // namespace

bool XML_PARSER::parse_int(const char* name, int& i) {
    return parse_number(*this, name, i, [](const char* text, int& v) {
        char* end;
        errno = 0;
        // Base 0 accepts C prefixes: "0x1F" gives 31 and "010" gives 8. "12.5" stops at the point,
        // so *end is not zero and the text is refused.
        long l = std::strtol(text, &end, 0);
        // Out of int range would be silently truncated; refuse it like a range error.
        if (errno != 0 || *end != 0 || l < INT_MIN || l > INT_MAX) return false;
        v = static_cast<int>(l);
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& x) {
    return parse_number(*this, name, x, [](const char* text, double& v) {
        char* end;
        errno = 0;
        // strtod takes "inf" and "nan" without setting errno, so a caller that needs a finite
        // number has to test for it.
        v = std::strtod(text, &end);
        return errno == 0 && *end == 0;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& x) {
    return parse_number(*this, name, x, [](const char* text, unsigned long long& v) {
        char* end;
        errno = 0;
        // Base 0 as in parse_int, for values beyond int; a number above ULLONG_MAX sets errno and
        // is refused.
        v = std::strtoull(text, &end, 0);
        return errno == 0 && *end == 0;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (!name) return false;
    if (is_self_closing(parsed_tag, name)) {
        b = true;
        return true;
    }
    if (std::strcmp(parsed_tag, name) != 0) return false;
    long v = 0;
    Conv r = read_number(*this, name, [&v](const char* text) {
        char* end;
        // errno is not consulted: an out-of-range number saturates at LONG_MIN or LONG_MAX, which
        // is non-zero and so true. A word such as "true" does not convert and is refused, leaving
        // b unchanged.
        v = std::strtol(text, &end, 0);
        return *end == 0;
    });
    if (r == Conv::FAIL) return false;
    // <flag></flag> is the same element as <flag/>: refusing it silently turned
    // a job's feature off.
    b = (r == Conv::EMPTY) || (v != 0);
    return true;
}

// For a start tag that get_tag returned and no reader took: reads on through its end tag, so the
// next get_tag returns what follows the element. is_tag is not tested here, so that is up to the
// caller.
void XML_PARSER::skip_unexpected(bool verbose, const char* where) {
    if (verbose) {
        std::fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n",
                     time_to_string(dtime()), parsed_tag, where ? where : "");
    }
    // A slash marks an end tag or a self-closing element, and neither has content to skip.
    if (std::strchr(parsed_tag, '/')) return;
    try {
        // End tags of the elements being skipped, innermost last. A list rather than recursion
        // so that deeply nested input cannot exhaust the stack.
        std::vector<std::string> open;
        // For an unknown a that holds b, with a self-closing c inside b, the list grows from "/a"
        // to "/a", "/b"; "c/" adds nothing; then "/b" and "/a" are removed in turn and the loop
        // ends.
        open.push_back(std::string("/") + parsed_tag);
        char buf[XML_SMALL_BUF_SIZE];
        while (!open.empty()) {
            int c = read_char(stream);
            // Between tags a zero byte ends the skip just as the end of input does.
            if (c == EOF || c == 0) return;
            if (c != '<') continue;
            bool zero_byte = false;
            Outcome o = scan_tag(stream, buf, sizeof buf, nullptr, 0, &zero_byte);
            if (o == ITEM_EOF) {
                // A zero byte abandons only the tag it stands in.
                if (!zero_byte) return;
                continue;
            }
            // Comments and CDATA are consumed; an overlong tag's rest is read as text.
            if (o != ITEM_TAG) continue;
            strip_whitespace(buf);
            if (open.back() == buf) {
                open.pop_back();
                continue;
            }
            // End tags of other names and self-closing elements hold nothing to skip.
            if (std::strchr(buf, '/')) continue;
            open.push_back(std::string("/") + buf);
        }
    } catch (...) {
        // Out of memory while nesting: stop skipping where we are.
    }
}

// Works in place because an entity is longer than the one byte it becomes, so out never passes in.
// There is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again.
void xml_unescape(char* buf) {
    if (!buf) return;
    char* in = buf;
    char* out = buf;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        // An entity that none of these branches knows keeps its '&' and passes through unchanged.
        if (std::strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (std::strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (std::strncmp(in, "&quot;", 6) == 0) {
            *out++ = '"';
            in += 6;
        } else if (std::strncmp(in, "&apos;", 6) == 0) {
            *out++ = '\'';
            in += 6;
        } else if (std::strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#') {
            long v = std::strtol(in + 2, nullptr, 10);
            // Only the low 8 bits are kept: 65 gives 'A', and so does 321, which is 256 + 65.
            unsigned char byte = static_cast<unsigned char>(static_cast<unsigned long>(v));
            // Find where to continue before writing: out may be the '&' itself.
            char* next = std::strchr(in, ';');
            if (next) {
                next++;
            } else {
                // With no ';' in the rest of the text, reading continues after the digits, so
                // "&#65x" gives "Ax".
                next = in + 2;
                while (*next >= '0' && *next <= '9') next++;
            }
            *out++ = static_cast<char>(byte);
            // The zero byte just stored already terminates the string.
            if (byte == 0) return;
            in = next;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

// Null input gives an empty string, and a len of 0 or less writes nothing, not even a terminator.
void xml_escape(const char* in, char* out, int len) {
    if (len <= 0) return;
    int n = 0;
    for (const char* p = in ? in : ""; *p; p++) {
        const char* rep = nullptr;
        switch (*p) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            case '\'':
                rep = "&apos;";
                break;
            default:
                break;
        }
        int need = rep ? static_cast<int>(std::strlen(rep)) : 1;
        // Stops before a replacement that would not fit whole, so the output never ends in half an
        // entity. With len 8, "ab&&" gives "ab&amp;": 2 + 5 = 7 characters fit, and the second '&'
        // would need 12.
        if (n + need > len - 1) break;
        if (rep) {
            std::memcpy(out + n, rep, need);
        } else {
            out[n] = *p;
        }
        n += need;
    }
    out[n] = 0;
}

// Leaves buf untouched on failure: parse_str can fill its buffer and still fail at the end tag, so
// the value passes through tmp first. A len above 4096 goes to parse_str directly, without that
// protection.
bool parse_text(XML_PARSER& xp, const char* name, char* buf, int len) {
    char tmp[4096];
    if (len <= 0 || len > static_cast<int>(sizeof(tmp))) return xp.parse_str(name, buf, len);
    // Passing len instead of the size of tmp ensures that whatever is accepted also fits buf.
    if (!xp.parse_str(name, tmp, len)) return false;
    std::memcpy(buf, tmp, std::strlen(tmp) + 1);
    return true;
}

// Takes what stands between the first '>' at or after pattern and the next '<'; the name of the
// end tag is not checked. A value that is too long is cut and still reported as found, unlike in
// parse_str.
bool extract_str(const char* text, const char* pattern, char* out, int len) {
    if (!text || !pattern || !out || len < 1) return false;
    const char* p = std::strstr(text, pattern);
    if (!p) return false;
    const char* start = std::strchr(p, '>');
    if (!start) return false;
    start++;
    const char* end = std::strchr(start, '<');
    if (!end) return false;
    size_t n = static_cast<size_t>(end - start);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    std::memcpy(out, start, n);
    out[n] = 0;
    // Stripping comes before unescaping so that white space written as an entity, such as "&#32;",
    // survives at the ends.
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

bool extract_string(const char* text, const char* pattern, std::string& out) {
    // Limits the raw value to 1023 characters, counted before entities are decoded.
    char buf[1024];
    if (!extract_str(text, pattern, buf, sizeof buf)) return false;
    try {
        out.assign(buf);
    } catch (...) {
        return false;
    }
    return true;
}

bool extract_bool(const char* text, const char* name, bool& value) {
    if (!text || !name) return false;
    if (!std::strstr(text, name)) return false;
    try {
        std::string n(name);
        // A self-closing form anywhere in the text wins over a start tag, even one that stands
        // earlier.
        if (std::strstr(text, ("<" + n + "/>").c_str()) ||
            std::strstr(text, ("<" + n + " />").c_str())) {
            value = true;
            return true;
        }
        std::string start = "<" + n + ">";
        const char* p = std::strstr(text, start.c_str());
        if (!p) return false;
        errno = 0;
        // The rest of the text follows the number, so trailing characters are not checked as
        // parse_bool does. Content without digits reads as 0, hence false.
        long v = std::strtol(p + start.size(), nullptr, 0);
        if (errno) return false;
        value = (v != 0);
        return true;
    } catch (...) {
        return false;
    }
}

// Copies the text between the first two double quotes after pattern, with entities left undecoded.
// An empty result can mean either an empty value or nothing found.
void extract_quoted_value(const char* text, const char* pattern, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    if (!text || !pattern) return;
    const char* p = std::strstr(text, pattern);
    if (!p) return;
    const char* q1 = std::strchr(p, '"');
    if (!q1) return;
    q1++;
    const char* q2 = std::strchr(q1, '"');
    if (!q2) return;
    size_t n = static_cast<size_t>(q2 - q1);
    if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
    std::memcpy(out, q1, n);
    out[n] = 0;
}

// Appends to a malloc'ed string that may still be null; a null text adds nothing but still yields
// a terminated string. text must not point into *p, because realloc may move the block.
int strcat_grow(char** p, const char* text) {
    if (!p) return ERR_NULL;
    size_t old = *p ? std::strlen(*p) : 0;
    size_t add = text ? std::strlen(text) : 0;
    char* q = static_cast<char*>(std::realloc(*p, old + add + 1));
    // The old block is still valid after a failure and remains the caller's to free.
    if (!q) return ERR_MALLOC;
    if (add) std::memcpy(q + old, text, add);
    q[old + add] = 0;
    *p = q;
    return 0;
}

// f must already stand past the start tag, because the copy begins with a freshly written one.
// *result is set only on success, and the caller then frees it.
int dup_element(FILE* f, const char* name, char** result) {
    if (!f || !name || !result) return ERR_NULL;
    size_t nlen = std::strlen(name);
    // For the name "ab" the end tag takes 5 characters, and the newline and terminator make 7,
    // which is nlen + 5.
    char* end_tag = static_cast<char*>(std::malloc(nlen + 5));
    char* s = static_cast<char*>(std::malloc(nlen + 4));
    if (!end_tag || !s) {
        std::free(end_tag);
        std::free(s);
        return ERR_MALLOC;
    }
    std::snprintf(s, nlen + 4, "<%s>\n", name);
    std::snprintf(end_tag, nlen + 5, "</%s>\n", name);
    end_tag[nlen + 3] = 0;  // "</name>" for the search; the newline is put back on append
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        // This line is replaced by the bare end tag, so other text on it, indentation included, is
        // not copied.
        if (std::strstr(line, end_tag)) {
            end_tag[nlen + 3] = '\n';
            int rc = strcat_grow(&s, end_tag);
            std::free(end_tag);
            if (rc) {
                std::free(s);
                return ERR_MALLOC;
            }
            *result = s;
            return 0;
        }
        // fgets delivers a line of more than 255 characters in pieces, which are joined again
        // here.
        if (strcat_grow(&s, line)) {
            std::free(end_tag);
            std::free(s);
            return ERR_MALLOC;
        }
    }
    std::free(end_tag);
    std::free(s);
    return ERR_XML_PARSE;
}
