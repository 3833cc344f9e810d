// Feeds arbitrary bytes to the XML reader, the typed readers, the skipper and the raw-text
// functions, escape included. The first byte picks the buffer length handed to parse_str and
// friends.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

namespace {

// The temporary file disappears once closed, so each run leaves nothing behind. The caller must
// close it.
FILE* open_bytes(const uint8_t* data, size_t size) {
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

// A record-style loop that offers every tag to every reader, as record parsers do.
void drive_reader(const uint8_t* data, size_t size, int len) {
    FILE* f = open_bytes(data, size);
    if (!f) return;
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    // The result is ignored, so input without this root still reaches the loop, minus what this
    // call consumed.
    xp.parse_start("root");
    char attr[256];
    std::vector<char> buf(static_cast<size_t>(len));
    std::string s;
    int i;
    double d;
    bool b;
    unsigned long long u;
    for (int items = 0; items < 100000; items++) {
        // Odd items ask for attributes and even ones pass null, so both paths run within one
        // input.
        if (xp.get_tag(items % 2 ? attr : nullptr, sizeof attr)) break;
        if (!xp.is_tag) continue;
        if (xp.match_tag("/root")) continue;
        // False means either another name or a bad value, so after a bad value skip_unexpected
        // starts wherever the failed read stopped.
        if (xp.parse_int("i", i)) continue;
        if (xp.parse_double("d", d)) continue;
        if (xp.parse_bool("b", b)) continue;
        if (xp.parse_ulonglong("u", u)) continue;
        if (xp.parse_str("s", buf.data(), len)) continue;
        if (xp.parse_string("t", s)) continue;
        if (parse_text(xp, "p", buf.data(), len)) continue;
        if (xp.match_tag("pp")) {
            char* out = nullptr;
            // Reads f directly rather than through xp; the string is ours to free only when 0
            // comes back.
            if (dup_element(f, "pp", &out) == 0) std::free(out);
            continue;
        }
        // Nothing is consumed here, so the element's children come back as ordinary items and its
        // end tag reaches skip_unexpected.
        if (xp.match_tag("k")) continue;
        xp.skip_unexpected(false, "fuzz");
    }
    std::fclose(f);
}

void drive_text(const uint8_t* data, size_t size, int len) {
    std::string text(reinterpret_cast<const char*>(data), size);  // stops at a zero byte below
    std::vector<char> out(static_cast<size_t>(len));
    bool b;
    std::string s;
    extract_str(text.c_str(), "<a>", out.data(), len);
    extract_str(text.c_str(), "", out.data(), len);
    // Without the closing bracket the pattern also fits tags with attributes: <a x="1">v</a> gives
    // v.
    extract_string(text.c_str(), "<a", s);
    extract_bool(text.c_str(), "b", b);
    extract_quoted_value(text.c_str(), "n", out.data(), len);
    // xml_unescape edits in place, so it gets a writable copy including the terminating zero.
    std::vector<char> esc(text.c_str(), text.c_str() + std::strlen(text.c_str()) + 1);
    xml_unescape(esc.data());
    xml_escape(esc.data(), out.data(), len);
    char* grown = nullptr;
    if (strcat_grow(&grown, esc.data()) == 0) std::free(grown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The length runs from 1 to 64, never 0: a first byte of 200 gives 1 + 8 = 9.
    int len = size ? 1 + data[0] % 64 : 8;
    const uint8_t* body = size ? data + 1 : data;
    size_t body_size = size ? size - 1 : 0;
    drive_reader(body, body_size, len);
    drive_text(body, body_size, len);
    return 0;
}
