// XML_PARSER, the small streaming reader every record parser drives tag by tag, and the free
// functions that pick values out of raw XML text.
//
// The reader returns one item at a time (a tag name or a run of text), knows nothing of nesting
// except in skip_unexpected, keeps attributes only on request and decodes entities only in
// element values. Its limits are part of its contract with the files it reads:
//   get_tag            items up to 4095 characters, returned cut to 246
//   parse_start, parse_int/double/bool/ulonglong, end tags, tags seen while skipping: 255
//   parse_str          value up to len - 1 characters; parse_string up to 262143
//   CDATA read into a buffer of n: content up to n - 12 characters
//   comments           any length
// A zero byte ends input like the end of the file. An item longer than its buffer is reported
// like end of input.
//
// Typical record loop:
//   if (!xp.parse_start("root")) return ERR_XML_PARSE;
//   while (!xp.get_tag()) {
//       if (!xp.is_tag) continue;                       // stray text
//       if (xp.match_tag("/root")) return 0;
//       if (xp.parse_int("count", count)) continue;
//       ...
//       xp.skip_unexpected(true, "RECORD::parse");
//   }
//   return ERR_XML_PARSE;
#ifndef KELVANE_FOUNDATION_XML_PARSER_H
#define KELVANE_FOUNDATION_XML_PARSER_H

#include <cstdio>
#include <string>

#include "foundation/text_stream.h"

constexpr int XML_PARSED_TAG_SIZE = 4096;      // parsed_tag buffer
constexpr int XML_TAG_CUT = 246;               // get_tag cuts longer items to this length
constexpr int XML_SMALL_BUF_SIZE = 256;        // start/end tags and numeric values
constexpr int XML_PARSE_STRING_SIZE = 262144;  // work buffer of parse_string

struct XML_PARSER {
    char parsed_tag[XML_PARSED_TAG_SIZE];  // last item of get_tag: tag text or a run of text
    bool is_tag;                           // the last item read was a tag
    TEXT_STREAM* stream;                   // not owned

    // Reader on the given stream (or unattached until init).
    explicit XML_PARSER(TEXT_STREAM* s = nullptr);

    // Attaches the stream to read.
    void init(TEXT_STREAM* s);

    // Reads the next item into parsed_tag. Returns true when at end (end of input or an
    // overlong item); otherwise is_tag tells a tag from text. With attr_buf, a tag's attribute
    // text (as written, at most attr_len - 1 characters) is stored there.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);

    // True when parsed_tag equals name exactly.
    bool match_tag(const char* name);

    // True when the first tag (after an optional XML declaration) is root. parsed_tag is not
    // changed.
    bool parse_start(const char* root);

    // The parse_ operations return false at once, consuming nothing, unless parsed_tag is their
    // element; on true the element has been consumed through its end tag. After a matching
    // name, false means what was read is lost and the value is left alone (parse_str may have
    // written into buf).

    // Text value (entities decoded, CDATA kept as is) of at most len - 1 characters; a
    // self-closing or empty element gives "".
    bool parse_str(const char* name, char* buf, int len);
    // As parse_str, values up to 262143 characters.
    bool parse_string(const char* name, std::string& s);
    // strtol base 0, whole text, within int range; an empty element gives 0.
    bool parse_int(const char* name, int& i);
    // strtod, whole text, no range error; an empty element gives 0.
    bool parse_double(const char* name, double& x);
    // strtoull base 0, whole text, no range error; an empty element gives 0.
    bool parse_ulonglong(const char* name, unsigned long long& x);
    // Self-closing form or an empty element gives true; otherwise a number (strtol base 0,
    // whole text), true when non-zero.
    bool parse_bool(const char* name, bool& b);

    // Consumes the element whose start tag is in parsed_tag, nested elements included. When
    // verbose, logs "Unrecognized XML tag" naming where.
    void skip_unexpected(bool verbose, const char* where);

    XML_PARSER(const XML_PARSER&) = delete;
    XML_PARSER& operator=(const XML_PARSER&) = delete;
};

// Decodes &lt; &gt; &quot; &apos; &amp; and &#NNN; in place; the result is never longer.
void xml_unescape(char* buf);

// Finds pattern (usually a start tag) in text and stores the text between the next '>' and
// the following '<', at most len - 1 characters, stripped and unescaped. False when absent.
bool extract_str(const char* text, const char* pattern, char* out, int len);

// As extract_str, at most 1023 characters, into a string.
bool extract_string(const char* text, const char* pattern, std::string& out);

// Finds <name/>, <name /> (true) or <name>number (non-zero is true). False when absent or the
// number is out of range.
bool extract_bool(const char* text, const char* name, bool& value);

// Stores the text between the first pair of double quotes at or after pattern, at most
// len - 1 characters; empty when not found.
void extract_quoted_value(const char* text, const char* pattern, char* out, int len);

// Copies the element whose start tag was just read from f, line by line, into a new malloc
// string ("<name>\n", the inner lines, "</name>\n") that the caller frees. 0, ERR_XML_PARSE
// when the file ends first, or ERR_MALLOC.
int dup_element(FILE* f, const char* name, char** result);

// Writes in to out with & < > " ' replaced by their entities, at most len - 1 characters and
// never a cut entity; out is always terminated (when len > 0).
void xml_escape(const char* in, char* out, int len);

// As xp.parse_str, but buf (at most 4096 bytes) is changed only when the whole element was
// read: an over-long or broken value leaves the old contents.
bool parse_text(XML_PARSER& xp, const char* name, char* buf, int len);

// Appends text to a malloc string (null counts as empty), growing it; 0 or ERR_MALLOC (the
// string is then unchanged).
int strcat_grow(char** p, const char* text);

#endif
