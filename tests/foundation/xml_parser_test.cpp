/*
 * Feeds small documents to the XML reader and its helper functions and compares the results with
 * tables. A Doc joins a temporary file, a text stream and a parser, and get_tag is then called
 * until it returns true, which means the end of input. The typed readers and skip_unexpected work
 * from the tag already in parsed_tag, so a test reads the first tag or sets parsed_tag before it
 * calls them. The item that get_tag yields next shows how much input was consumed. The free
 * functions run on plain strings, except dup_element, which reads the parser's file directly.
 */
#include "foundation/xml_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/error_numbers.h"

namespace {

// A reader over an in-memory document (zero bytes allowed).
struct Doc {
    FILE* f;
    TEXT_STREAM ts;
    XML_PARSER xp;

    // The write goes by the string's size and not by a terminator, which lets zero bytes reach the
    // parser. C requires a repositioning call between writing and reading one stream, so the
    // rewind is needed for more than getting back to the first byte.
    explicit Doc(const std::string& text) : f(std::tmpfile()) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        ts.attach_file(f);
        xp.init(&ts);
    }
    ~Doc() { std::fclose(f); }

    // Reads the first tag into parsed_tag; fails the test when there is none.
    void first_tag() { ASSERT_FALSE(xp.get_tag()); }

    // Every remaining item as "<tag>" or "text", until the reader is at end.
    std::vector<std::string> items() {
        std::vector<std::string> out;
        while (!xp.get_tag()) {
            // The brackets go back on tags only, so that a text item a and a tag <a> stay
            // different in the expected lists.
            out.push_back(xp.is_tag ? "<" + std::string(xp.parsed_tag) + ">" : xp.parsed_tag);
        }
        return out;
    }
};

using Items = std::vector<std::string>;

// ---- Reading items ----

TEST(XmlReader, ItemsOfADocument) {
    struct Case {
        const char* name;
        // Rows with a zero byte need a std::string built with an explicit length. "\0<a>" is
        // passed as 4 bytes; taken as a plain C string it would be empty and would test nothing
        // new.
        std::string input;
        Items items;
    };
    // Text counts as an item only when a tag follows it, so "<a>text" yields just the tag. A zero
    // byte stops the reader in the same way as the end of input. A slash among the attributes ends
    // up behind the tag name: <a href="x/y"> reads as "a/", the same as a self-closing <a/>.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"white space only", " \t\r\n\v\f ", {}},
        {"zero byte first", std::string("\0<a>", 4), {}},
        {"zero byte after blanks", std::string("  \0<a>", 6), {}},
        {"start and end tag", "<a></a>", {"<a>", "</a>"}},
        {"attributes dropped", "<a b=\"1\"  c='2'>", {"<a>"}},
        {"self-closing", "<a/>", {"<a/>"}},
        {"self-closing after space", "<a />", {"<a/>"}},
        {"self-closing after attribute", "<a b=\"1\"/>", {"<a/>"}},
        {"slash inside attribute kept", "<a href=\"x/y\">", {"<a/>"}},
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>", {"<?xml>", "<r>"}},
        {"text stripped, entities kept", "<a>  x &lt; y \n</a>", {"<a>", "x &lt; y", "</a>"}},
        {"high bytes are not blanks", "<a>\xa0x\xa0</a>", {"<a>", "\xa0x\xa0", "</a>"}},
        {"text then end of input", "<a>text", {"<a>"}},
        {"zero byte in text", std::string("<a>te\0xt</a>", 12), {"<a>"}},
        {"zero byte in tag", std::string("<a\0>", 4), {}},
        {"tag never closed", "<a", {}},
        {"comment between tags", "<a><!-- <b> -- --><c>", {"<a>", "<c>"}},
        {"empty comment", "<a><!----><c>", {"<a>", "<c>"}},
        {"comment never closed", "<a><!-- no end", {"<a>"}},
        {"CDATA kept raw, stripped",
         "<a><![CDATA[  x<y &amp; ]]></a>",
         {"<a>", "x<y &amp;", "</a>"}},
        {"CDATA never closed", "<a><![CDATA[ abc ]]", {"<a>"}},
        {"blank right after <", "< a>", {"<>"}},
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        EXPECT_EQ(d.items(), c.items) << c.name;
    }
}

TEST(XmlReader, TextItemAndTagLimits) {
    struct Case {
        const char* name;
        std::string input;
        bool at_end;
        size_t stored;  // length of parsed_tag when not at end
    };
    const std::string t4095(4095, 't'), t4096(4096, 't');
    // Two limits act one after the other. A raw text or tag name of 4096 characters or more makes
    // get_tag report the end, while one of 4095 is accepted and then cut to 246 in parsed_tag.
    // Attributes are dropped before counting, so 5000 characters of them still leave a tag of
    // length 1. The 12 characters set aside for CDATA are the 9 of its opening mark and the 3 of
    // its closing one.
    const std::vector<Case> cases = {
        {"text of 4095", t4095 + "<a>", false, 246},
        {"text of 4096", t4096 + "<a>", true, 0},
        {"text of 4095 at end of input", t4095, true, 0},
        {"tag of 4095", "<" + t4095 + ">", false, 246},
        {"tag of 4096", "<" + t4096 + ">", true, 0},
        {"tag of 300", "<" + std::string(300, 'n') + ">", false, 246},
        {"tag of 246", "<" + std::string(246, 'n') + ">", false, 246},
        {"tag of 245", "<" + std::string(245, 'n') + ">", false, 245},
        {"attributes do not count", "<a " + std::string(5000, 'x') + ">", false, 1},
        // 4096 - 12 is the longest CDATA content that can be closed in parsed_tag.
        {"CDATA of 4084", "<![CDATA[" + std::string(4084, 'c') + "]]>", false, 246},
        {"CDATA of 4085", "<![CDATA[" + std::string(4085, 'c') + "]]><a>", true, 0},
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        bool at_end = d.xp.get_tag();
        EXPECT_EQ(at_end, c.at_end) << c.name;
        if (!at_end) {
            EXPECT_EQ(std::strlen(d.xp.parsed_tag), c.stored) << c.name;
        }
    }
}

TEST(XmlReader, CutKeepsTheFirst246Characters) {
    std::string name;
    // The cycling alphabet shows which end was cut. The kept part must start with 'a'; if the last
    // 246 of the 300 characters were kept instead, it would start at index 54, which is 'c'. A
    // name of one repeated letter could not tell these apart.
    for (int i = 0; i < 300; i++) name += static_cast<char>('a' + i % 26);
    Doc d("<" + name + ">");
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_TRUE(d.xp.is_tag);
    EXPECT_EQ(std::string(d.xp.parsed_tag), name.substr(0, 246));
}

TEST(XmlReader, CommentsOfAnyLengthAreInvisible) {
    // Every filler length around the window's 32/16 sliding, plus a long one, with dashes that
    // almost close the comment.
    std::vector<size_t> lengths;
    for (size_t n = 0; n < 80; n++) lengths.push_back(n);
    lengths.push_back(100000);
    for (size_t n : lengths) {
        std::string filler;
        // Dashes are 7 apart, so the filler never contains two in a row and cannot close the
        // comment itself. It does produce near misses: with n = 4 it ends in a dash and the input
        // reads "--->", and at indexes 59 and 60 it holds "->" after a single dash.
        for (size_t i = 0; i < n; i++) filler += (i % 7 == 3) ? '-' : (i % 11 == 5 ? '>' : 'x');
        Doc d("<a><!--" + filler + "--><b>");
        EXPECT_EQ(d.items(), (Items{"<a>", "<b>"})) << "filler of " << n;
    }
}

// At the end get_tag leaves is_tag as the last item set it. Callers therefore have to test the
// return value first, because is_tag still says true here although no tag was read.
TEST(XmlReader, IsTagUnchangedAtEnd) {
    Doc d("<a>");
    ASSERT_FALSE(d.xp.get_tag());
    EXPECT_TRUE(d.xp.is_tag);
    EXPECT_TRUE(d.xp.get_tag());
    EXPECT_TRUE(d.xp.is_tag);
}

TEST(XmlReader, AttributesOnlyOnRequest) {
    struct Case {
        std::string input;
        int attr_len;
        const char* tag;
        const char* attr;
    };
    // attr_len counts the terminator, so a length of 5 keeps "name" and a length of 1 keeps
    // nothing. One blank separates the tag from its attributes and a second one is kept as part of
    // them. A slash moves from the attribute text to the tag: name="a/b" gives the tag "venue/"
    // and the attributes name="ab".
    const std::vector<Case> cases = {
        {"<venue name=\"home\">", 256, "venue", "name=\"home\""},
        {"<venue name=\"home\" id=\"2\">", 256, "venue", "name=\"home\" id=\"2\""},
        {"<venue  name=\"x\">", 256, "venue", " name=\"x\""},
        {"<venue name=\"a/b\">", 256, "venue/", "name=\"ab\""},
        {"<venue/>", 256, "venue/", ""},
        {"<venue name=\"home\">", 5, "venue", "name"},
        {"<venue name=\"home\">", 1, "venue", ""},
        {"<venue name=\"" + std::string(400, 'v') + "\">", 256, "venue",
         nullptr},  // attribute text cut to 255
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        char attr[512];
        // Filling the buffer with a visible character makes sure that a terminator found later was
        // written by get_tag and was not there by chance.
        std::memset(attr, '#', sizeof attr);
        ASSERT_FALSE(d.xp.get_tag(attr, c.attr_len)) << c.input;
        EXPECT_STREQ(d.xp.parsed_tag, c.tag) << c.input;
        if (c.attr) {
            EXPECT_STREQ(attr, c.attr) << c.input;
        } else {
            EXPECT_EQ(std::strlen(attr), 255u) << c.input;
        }
    }
    // Text items leave an empty attribute buffer, not the previous tag's.
    Doc d("<venue name=\"home\">text<a>");
    char attr[256];
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof attr));
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof attr));
    EXPECT_FALSE(d.xp.is_tag);
    EXPECT_STREQ(attr, "");
}

TEST(XmlReader, ParseStart) {
    struct Case {
        std::string input;
        const char* root;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"<root>", "root", true},
        {"\n  <root attr=\"1\">", "root", true},
        {"<?xml version=\"1.0\"?>\n<root>", "root", true},
        {"<!-- c --><root>", "root", true},
        {"<?xml version=\"1.0\"?>\n<other>", "root", false},
        {"<?xml version=\"1.0\"?>", "root", false},
        {"<?xml version=\"1.0\"?>text<root>", "root", false},
        {"text<root>", "root", false},
        {"", "root", false},
        {"<root/>", "root", false},
        {"<" + std::string(255, 'r') + ">", nullptr, true},
        {"<" + std::string(256, 'r') + ">", nullptr, false},
    };
    for (const Case& c : cases) {
        Doc d(c.input);
        // parse_start must leave parsed_tag alone whether it succeeds or fails, and this marker
        // would show any write to it.
        std::strcpy(d.xp.parsed_tag, "before");
        // A null root stands for 255 times 'r' in both limit rows. In the row with 256 the
        // document's tag is one longer than this root, so the expected false proves that an
        // overlong tag is refused and not cut down until it matches.
        std::string root = c.root ? c.root : std::string(255, 'r');
        EXPECT_EQ(d.xp.parse_start(root.c_str()), c.ok) << c.input.substr(0, 40);
        EXPECT_STREQ(d.xp.parsed_tag, "before");
    }
}

TEST(XmlReader, MatchTagIsExact) {
    Doc d("<abc>");
    d.first_tag();
    EXPECT_TRUE(d.xp.match_tag("abc"));
    EXPECT_FALSE(d.xp.match_tag("ab"));
    EXPECT_FALSE(d.xp.match_tag("abcd"));
    EXPECT_FALSE(d.xp.match_tag("/abc"));
}

// ---- Typed element readers ----

// Runs one reader on a document whose first tag is the element "x"; reports the result, the
// value and the item that follows, so consumption shows.
template <typename T, typename F>
void check_reader(const char* what, F read, const std::string& doc, bool ok, T expect_value,
                  const char* next = "<next/>") {
    Doc d(doc + "<next/>");
    d.first_tag();
    // 77 is not the expected value of any row, so it shows both a success that stored nothing and
    // a failure that stored something. The readers have to leave the caller's value untouched when
    // they refuse.
    T value = T(77);
    EXPECT_EQ(read(d.xp, value), ok) << what << ": " << doc;
    if (ok) {
        EXPECT_EQ(value, expect_value) << what << ": " << doc;
    } else {
        EXPECT_EQ(value, T(77)) << what << " changed the value on failure: " << doc;
    }
    if (next) {
        ASSERT_FALSE(d.xp.get_tag()) << what << ": " << doc;
        EXPECT_EQ(std::string(d.xp.is_tag ? "<" : "") + d.xp.parsed_tag + (d.xp.is_tag ? ">" : ""),
                  next)
            << what << ": " << doc;
    }
}

TEST(XmlParse, Int) {
    struct Case {
        std::string doc;
        bool ok;
        int value;
        const char* next;
    };
    // The prefix picks the base, so 010 is 8, 0x1A is 26, and 08 is refused because 8 is not an
    // octal digit. The next column fixes where a failure leaves the stream. A bad number is found
    // before the end tag is read, so </x> is still to come. With <x>5</y> the wrong end tag has
    // already been consumed. With <x><y>5</y></x> only <y> is gone, and the text 5 comes next.
    const std::vector<Case> cases = {
        {"<x>42</x>", true, 42, "<next/>"},
        {"<x>  -5 \n</x>", true, -5, "<next/>"},
        {"<x>+7</x>", true, 7, "<next/>"},
        {"<x></x>", true, 0, "<next/>"},
        {"<x>010</x>", true, 8, "<next/>"},
        {"<x>0x1A</x>", true, 26, "<next/>"},
        {"<x>0X1a</x>", true, 26, "<next/>"},
        {"<x>2147483647</x>", true, INT_MAX, "<next/>"},
        {"<x>-2147483648</x>", true, INT_MIN, "<next/>"},
        {"<x><![CDATA[ 12 ]]></x>", true, 12, "<next/>"},
        {"<x><!-- c -->3<!-- d --></x>", true, 3, "<next/>"},
        {"<x>12abc</x>", false, 0, "</x>"},
        {"<x>abc</x>", false, 0, "</x>"},
        {"<x>1 2</x>", false, 0, "</x>"},
        {"<x>08</x>", false, 0, "</x>"},
        {"<x>2147483648</x>", false, 0, "</x>"},
        {"<x>-2147483649</x>", false, 0, "</x>"},
        {"<x>99999999999999999999</x>", false, 0, "</x>"},
        {"<x>5</y>", false, 0, "<next/>"},
        {"<x>5<y/></x>", false, 0, "</x>"},
        {"<x><y>5</y></x>", false, 0, "5"},
        {"<x/>", false, 0, "<next/>"},
    };
    for (const Case& c : cases) {
        check_reader<int>(
            "parse_int", [](XML_PARSER& xp, int& v) { return xp.parse_int("x", v); }, c.doc, c.ok,
            c.value, c.next);
    }
    // Element ends with the input.
    check_reader<int>(
        "parse_int", [](XML_PARSER& xp, int& v) { return xp.parse_int("x", v); }, "<x>5", false, 0,
        nullptr);
}

// Callers can try one reader after another on the same tag only because a name that does not match
// reads nothing. The last call proves it: parse_int still finds the 5 after seven refusals.
TEST(XmlParse, OtherNameConsumesNothing) {
    Doc d("<x>5</x>");
    d.first_tag();
    int i = 1;
    double x = 1;
    bool b = false;
    unsigned long long u = 1;
    char buf[16] = "keep";
    std::string s = "keep";
    EXPECT_FALSE(d.xp.parse_int("y", i));
    EXPECT_FALSE(d.xp.parse_double("y", x));
    EXPECT_FALSE(d.xp.parse_bool("y", b));
    EXPECT_FALSE(d.xp.parse_ulonglong("y", u));
    EXPECT_FALSE(d.xp.parse_str("y", buf, sizeof buf));
    EXPECT_FALSE(d.xp.parse_string("y", s));
    EXPECT_FALSE(d.xp.parse_int("xx", i));
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(s, "keep");
    ASSERT_TRUE(d.xp.parse_int("x", i));
    EXPECT_EQ(i, 5);
}

TEST(XmlParse, EndTagLimitIs255) {
    // The element name as get_tag returns it: cut to 246, so its own end tag overflows the
    // 256-byte end-tag buffer once longer than 255.
    const std::string n300(300, 'n');
    // The start tag is cut to 246 characters, so a reader asked for 246 times 'n' accepts it and
    // reads the 5. The end tag then has 301 characters with its slash, which does not fit in 255,
    // and the whole read fails.
    check_reader<int>(
        "parse_int",
        [](XML_PARSER& xp, int& v) { return xp.parse_int(std::string(246, 'n').c_str(), v); },
        "<" + n300 + ">5</" + n300 + ">", false, 0, nullptr);
    // parsed_tag set directly to probe the exact boundary.
    for (size_t len : {254u, 255u}) {
        // The slash counts too. A name of 254 makes an end tag of 255 characters, which fills the
        // 256 bytes together with the terminator; a name of 255 needs one byte more. Going through
        // get_tag would cut both names to 246 and miss this boundary.
        std::string name(len, 'm');
        Doc d("5</" + name + ">");
        std::strcpy(d.xp.parsed_tag, name.c_str());
        int v = 0;
        EXPECT_EQ(d.xp.parse_int(name.c_str(), v), len == 254) << len;
    }
}

TEST(XmlParse, Double) {
    struct Case {
        std::string doc;
        bool ok;
        double value;
    };
    // The accepted values are exact in binary, so comparing them with == is sound. 1e999 is beyond
    // the range of a double and is refused rather than stored as infinity.
    const std::vector<Case> cases = {
        {"<x>1.5</x>", true, 1.5},   {"<x> -2e3 </x>", true, -2000}, {"<x></x>", true, 0.0},
        {"<x>0x10</x>", true, 16.0}, {"<x>1.5x</x>", false, 0},      {"<x>1e999</x>", false, 0},
        {"<x>one</x>", false, 0},
    };
    for (const Case& c : cases) {
        check_reader<double>(
            "parse_double", [](XML_PARSER& xp, double& v) { return xp.parse_double("x", v); },
            c.doc, c.ok, c.value, nullptr);
    }
}

TEST(XmlParse, Ulonglong) {
    struct Case {
        std::string doc;
        bool ok;
        unsigned long long value;
    };
    const std::vector<Case> cases = {
        {"<x>18446744073709551615</x>", true, 18446744073709551615ull},
        {"<x>0x10</x>", true, 16},
        {"<x>017</x>", true, 15},
        {"<x></x>", true, 0},
        {"<x>18446744073709551616</x>", false, 0},
        {"<x>12k</x>", false, 0},
    };
    // A refused value leaves its end tag in the stream.
    for (const Case& c : cases) {
        check_reader<unsigned long long>(
            "parse_ulonglong",
            [](XML_PARSER& xp, unsigned long long& v) { return xp.parse_ulonglong("x", v); }, c.doc,
            c.ok, c.value, c.ok ? "<next/>" : "</x>");
    }
}

TEST(XmlParse, Bool) {
    struct Case {
        std::string doc;
        bool ok;
        bool value;
    };
    const std::vector<Case> cases = {
        {"<x/>", true, true},     {"<x />", true, true},         {"<x>1</x>", true, true},
        {"<x>2</x>", true, true}, {"<x> 0 </x>", true, false},   {"<x>0x0</x>", true, false},
        {"<x></x>", true, true},  {"<x>true</x>", false, false}, {"<x>1</y>", false, false},
    };
    for (const Case& c : cases) {
        // Both starting values, so a stored false and a stored true both show.
        for (bool start : {false, true}) {
            // check_reader does not suit bool, because 77 converts to true and a stored true would
            // look like an untouched value. Each starting value gets its own Doc, since the first
            // parse_bool consumes the element.
            Doc e(c.doc);
            e.first_tag();
            bool v = start;
            EXPECT_EQ(e.xp.parse_bool("x", v), c.ok) << c.doc;
            EXPECT_EQ(v, c.ok ? c.value : start) << c.doc;
        }
    }
}

TEST(XmlParse, Str) {
    struct Case {
        std::string doc;
        int len;
        bool ok;
        const char* value;
    };
    // The length includes the terminator, so 7 characters fit in 8 and an eighth makes the call
    // fail instead of being cut off. Blanks are stripped before entities are decoded, which is why
    // &#32;a keeps its leading space. CDATA text is stripped as well, but its entities stay as
    // written.
    const std::vector<Case> cases = {
        {"<x>1234567</x>", 8, true, "1234567"},
        {"<x>12345678</x>", 8, false, nullptr},
        {"<x/>", 8, true, ""},
        {"<x />", 8, true, ""},
        {"<x></x>", 8, true, ""},
        {"<x>  padded \t</x>", 64, true, "padded"},
        {"<x>&lt;a&gt; &amp; &#65;</x>", 64, true, "<a> & A"},
        {"<x>a & b &quot</x>", 64, true, "a & b &quot"},
        // Stripped first, decoded second.
        {"<x>&#32;a</x>", 64, true, " a"},
        {"<x><![CDATA[ &lt;b&gt; ]]></x>", 64, true, "&lt;b&gt;"},
        // 20 - 12 = 8 characters of CDATA fit a buffer of 20; 9 never close.
        {"<x><![CDATA[12345678]]></x>", 20, true, "12345678"},
        {"<x><![CDATA[123456789]]></x>", 20, false, nullptr},
        {"<x>a<b/>c</x>", 64, false, nullptr},
        {"<x><y/></x>", 64, false, nullptr},
        {"<x>v", 64, false, nullptr},
        {"<x>v</y>", 64, false, nullptr},
    };
    for (const Case& c : cases) {
        Doc d(c.doc + "<next/>");
        d.first_tag();
        char buf[64];
        std::strcpy(buf, "old");
        EXPECT_EQ(d.xp.parse_str("x", buf, c.len), c.ok) << c.doc;
        if (c.ok) {
            EXPECT_STREQ(buf, c.value) << c.doc;
            ASSERT_FALSE(d.xp.get_tag());
            EXPECT_STREQ(d.xp.parsed_tag, "next/") << c.doc;
        }
        // This also runs after a failure, when the content of the buffer is open but it must still
        // be terminated within len. The initial "old" is shorter than every len in the table.
        EXPECT_LT(std::strlen(buf), static_cast<size_t>(c.len)) << c.doc;
    }
}

TEST(XmlParse, StringLimitAndForms) {
    struct Case {
        std::string doc;
        bool ok;
        std::string value;
    };
    // 262143 characters are the most that parse_string accepts; one more makes it fail and leaves
    // the old string in place, with no cut value stored.
    const std::vector<Case> cases = {
        {"<x>" + std::string(262143, 's') + "</x>", true, std::string(262143, 's')},
        {"<x>" + std::string(262144, 's') + "</x>", false, ""},
        {"<x/>", true, ""},
        {"<x></x>", true, ""},
        {"<x> a &amp; b </x>", true, "a & b"},
        {"<x><![CDATA[<b>]]></x>", true, "<b>"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.first_tag();
        std::string s = "old";
        EXPECT_EQ(d.xp.parse_string("x", s), c.ok) << c.doc.substr(0, 20);
        EXPECT_EQ(s, c.ok ? c.value : "old") << c.doc.substr(0, 20);
    }
}

// ---- Skipping ----

TEST(XmlSkip, ConsumesTheElementAndNothingMore) {
    struct Case {
        const char* name;
        std::string tag;   // parsed_tag when skip_unexpected is called
        std::string rest;  // input after that tag
        Items after;
    };
    // Nesting is followed by name. In <b></a></b></a> the first </a> lies inside <b> and is passed
    // over, and only the one after </b> ends the skip. End tags inside comments or CDATA do not
    // count. A zero byte inside a tag loses just that tag, but one in text stops the skip at once,
    // so </a> is then returned as an ordinary item.
    const std::vector<Case> cases = {
        {"nested, comments, CDATA and stray end tags",
         "a",
         "<b>1</b><!-- </a> --><c/></d><![CDATA[</a>]]><a>x</a>text</a><n/>",
         {"<n/>"}},
        {"inner element of another name", "a", "<b></a></b></a><n/>", {"<n/>"}},
        {"self-closing has nothing to skip", "a/", "<n/>", {"<n/>"}},
        {"stray end tag has nothing to skip", "/z", "<n/>", {"<n/>"}},
        {"overlong tag read as text", "a", "<" + std::string(300, 'q') + "></a><n/>", {"<n/>"}},
        {"zero byte abandons the tag only", "a", std::string("<b\0></a><n/>", 12), {"<n/>"}},
        {"zero byte in text ends the skip", "a", std::string("x\0</a><n/>", 10), {"</a>", "<n/>"}},
        {"attributes of tags inside", "a", "<b k=\"v\"/><c k=\"1\"></c></a><n/>", {"<n/>"}},
        {"never closed", "a", "<b></b>", {}},
        // Tags met while skipping go into a 256-byte buffer: an end tag of 256 is never seen.
        {"end tag of 255", std::string(254, 'm'), "</" + std::string(254, 'm') + "><n/>", {"<n/>"}},
        {"end tag of 256", std::string(255, 'm'), "</" + std::string(255, 'm') + "><n/>", {}},
    };
    for (const Case& c : cases) {
        Doc d(c.rest);
        std::strcpy(d.xp.parsed_tag, c.tag.c_str());
        d.xp.skip_unexpected(false, "test");
        EXPECT_EQ(d.items(), c.after) << c.name;
    }
}

TEST(XmlSkip, DeepNestingDoesNotExhaustTheStack) {
    std::string doc;
    // This makes 200000 open levels. If each level were a nested call with its own 256-byte tag
    // buffer, the buffers alone would take about 51 MB, far more than a usual thread stack, so the
    // skip has to work without recursion.
    for (int i = 0; i < 200000; i++) doc += "<a>";
    for (int i = 0; i < 200000; i++) doc += "</a>";
    Doc d("<r>" + doc + "</r><n/>");
    d.first_tag();
    d.xp.skip_unexpected(false, "test");
    EXPECT_EQ(d.items(), Items{"<n/>"});
}

TEST(XmlSkip, MessageOnlyWhenVerbose) {
    for (bool verbose : {true, false}) {
        Doc d("<odd>1</odd>");
        d.first_tag();
        testing::internal::CaptureStderr();
        d.xp.skip_unexpected(verbose, "REC::parse");
        std::string err = testing::internal::GetCapturedStderr();
        if (verbose) {
            const std::string tail = ": Unrecognized XML tag '<odd>' in REC::parse; skipping\n";
            // The text before the tail varies from run to run, so only the end is compared. The
            // size check must come first, because the subtraction below would wrap around on a
            // short message.
            ASSERT_GT(err.size(), tail.size());
            EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
            EXPECT_EQ(err.find('\n'), err.size() - 1);
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// ---- Free functions on raw text ----

TEST(XmlText, Unescape) {
    struct Case {
        std::string in, out;
    };
    // Decoding is a single pass, so &amp;lt; becomes &lt; and goes no further. Named entities need
    // their semicolon, while a number does without: &#65 gives A. When a semicolon does follow
    // later, everything up to it is dropped, as in "&#65 and; rest". Codes are reduced to one
    // byte, so 321 - 256 = 65 is A again. Code 0, also from &#; with no digits, ends the string
    // there.
    const std::vector<Case> cases = {
        {"&lt;&gt;&amp;&#65;", "<>&A"},
        {"&quot;&apos;", "\"'"},
        {"a & b", "a & b"},
        {"&quot", "&quot"},
        {"&lt", "&lt"},
        {"&", "&"},
        {"&amp;lt;", "&lt;"},
        {"&#65", "A"},
        {"&#65xyz", "Axyz"},
        {"&#65 and; rest", "A rest"},
        {"&#321;", "A"},
        {"&#66;&#67;", "BC"},
        {"ab&#0;cd", "ab"},
        {"&#;x", ""},
        {"plain", "plain"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::vector<char> buf(c.in.begin(), c.in.end());
        buf.push_back(0);
        xml_unescape(buf.data());
        EXPECT_EQ(std::string(buf.data()), c.out) << c.in;
    }
}

TEST(XmlText, ExtractStr) {
    struct Case {
        const char* text;
        const char* pattern;
        int len;
        bool ok;
        const char* out;
    };
    // The value starts after the next '>', so the pattern "<a" also finds a tag with attributes,
    // and a text without '>' or without a following '<' fails. Cutting comes before stripping:
    // with a length of 4, " abcdef" is first cut to " ab" and then stripped to "ab".
    const std::vector<Case> cases = {
        {"<soft_link> ../../projects/x/file \n</soft_link>\n", "<soft_link>", 256, true,
         "../../projects/x/file"},
        {"<a>x &amp; y</a>", "<a>", 256, true, "x & y"},
        {"<a k=\"1\">v</a>", "<a", 256, true, "v"},
        {"<a> abcdef</a>", "<a>", 4, true, "ab"},
        {"<a>v</a>", "<b>", 256, false, nullptr},
        {"<a", "<a", 256, false, nullptr},
        {"<a>v", "<a>", 256, false, nullptr},
    };
    for (const Case& c : cases) {
        char out[256];
        std::strcpy(out, "old");
        EXPECT_EQ(extract_str(c.text, c.pattern, out, c.len), c.ok) << c.text;
        if (c.ok) {
            EXPECT_STREQ(out, c.out) << c.text;
        }
    }
    std::string s;
    // Unlike parse_string, this function cuts a long value and still reports success: of 2000
    // characters the first 1023 remain.
    EXPECT_TRUE(extract_string(("<a>" + std::string(2000, 'z') + "</a>").c_str(), "<a>", s));
    EXPECT_EQ(s, std::string(1023, 'z'));
}

TEST(XmlText, ExtractBool) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    // The name has to appear as a tag, so the same word in plain text is not found. Text that is
    // no number counts as 0 and gives false, whereas a number out of range is refused.
    const std::vector<Case> cases = {
        {"<other/>", false, false},
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>0x10</suspend_network>", true, true},
        {"<suspend_network>abc</suspend_network>", true, false},
        {"<suspend_network>99999999999999999999</suspend_network>", false, false},
        {"<x>suspend_network</x>", false, false},
    };
    for (const Case& c : cases) {
        for (bool start : {false, true}) {
            bool v = start;
            EXPECT_EQ(extract_bool(c.text, "suspend_network", v), c.ok) << c.text;
            EXPECT_EQ(v, c.ok ? c.value : start) << c.text;
        }
    }
}

TEST(XmlText, ExtractQuotedValue) {
    struct Case {
        const char* text;
        int len;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"name=\"home\"", 256, "home"}, {"id=\"2\" name=\"work\"", 256, "work"},
        {"name=\"home\"", 3, "ho"},     {"name=\"unclosed", 256, ""},
        {"name=home", 256, ""},         {"id=\"2\"", 256, ""},
    };
    for (const Case& c : cases) {
        char out[256] = "old";
        extract_quoted_value(c.text, "name", out, c.len);
        EXPECT_STREQ(out, c.out) << c.text;
    }
}

TEST(XmlText, StrcatGrow) {
    // The first call must accept a null pointer and create the string. The pointer is passed by
    // address because growing may move the block, and the caller frees the result.
    char* s = nullptr;
    ASSERT_EQ(strcat_grow(&s, "ab"), 0);
    ASSERT_EQ(strcat_grow(&s, ""), 0);
    ASSERT_EQ(strcat_grow(&s, "cd"), 0);
    EXPECT_STREQ(s, "abcd");
    std::free(s);
}

// ---- dup_element ----

struct DupCase {
    const char* name;
    std::string after_start;  // file content after "<pp>"
    int rc;
    std::string result;
    const char* next;  // next item for the reader afterwards
};

TEST(XmlEscape, ReplacesSpecialCharactersAndNeverCutsAnEntity) {
    // len includes the terminator. Output stops at the first character whose replacement does not
    // fit: with a length of 6, "ab&c" gives "ab", and the c is not added although it would fit, so
    // the result is a true prefix of the full text.
    struct Case {
        const char* in;
        int len;
        const char* out;
    } cases[] = {
        {"plain", 64, "plain"},
        {"a&b<c>d\"e'f", 64, "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"", 64, ""},
        {"abcdef", 4, "abc"},
        {"ab&c", 6, "ab"},  // "ab&amp;" needs 7 characters
        {"ab&c", 9, "ab&amp;c"},
        {"x", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        std::memset(out, 'Z', sizeof(out));
        xml_escape(c.in, out, c.len);
        EXPECT_STREQ(out, c.out);
    }
}

// parse_text leaves the field alone unless the whole element read cleanly; parse_str may
// already have written a cut or broken value into it.
TEST(XmlParse, TextKeepsTheOldValueOnFailure) {
    struct Case {
        std::string doc;
        bool ok;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"<x>new</x>", true, "new"},       {"<x/>", true, ""},     {"<x>a&amp;b</x>", true, "a&b"},
        {"<x>12345678</x>", false, "old"},  // one over the buffer of 8
        {"<x>v</y>", false, "old"},        {"<x>v", false, "old"}, {"<y>v</y>", false, "old"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        d.first_tag();
        char buf[8] = "old";
        EXPECT_EQ(parse_text(d.xp, "x", buf, sizeof buf), c.ok) << c.doc;
        EXPECT_STREQ(buf, c.value) << c.doc;
    }
}

TEST(XmlDup, CopiesTheElementLineByLine) {
    const std::string long_line = "  <v>" + std::string(600, 'L') + "</v>\n";
    // The copy puts a line break after the start tag and then adds the rest of that line, so a tag
    // alone on its line is followed by an empty one. The line that holds the end tag is replaced
    // as a whole by </pp>, which is why <z>3</z> in front of it is lost. The long line has 610
    // characters.
    const std::vector<DupCase> cases = {
        {"several lines", "\n  <x>1</x>\n\t<y a=\"b\">2</y>\n</pp>\n<after/>", 0,
         "<pp>\n\n  <x>1</x>\n\t<y a=\"b\">2</y>\n</pp>\n", "<after/>"},
        {"rest of the start line kept", " <x>1</x>\n</pp>\n<after/>", 0, "<pp>\n <x>1</x>\n</pp>\n",
         "<after/>"},
        {"text before the end tag dropped", "\n <z>3</z></pp>\n<after/>", 0, "<pp>\n\n</pp>\n",
         "<after/>"},
        {"line longer than 255 arrives whole", "\n" + long_line + "</pp>\n", 0,
         "<pp>\n\n" + long_line + "</pp>\n", nullptr},
        {"end of file first", "\n <x>1</x>\n", ERR_XML_PARSE, "", nullptr},
    };
    for (const DupCase& c : cases) {
        Doc d("<pp>" + c.after_start);
        d.first_tag();
        ASSERT_STREQ(d.xp.parsed_tag, "pp");
        char* out = nullptr;
        // dup_element takes the FILE and not the parser, so it goes on from where get_tag stopped.
        // This works only while the parser has taken no characters beyond the tag's '>', and the
        // items read afterwards check the way back.
        EXPECT_EQ(dup_element(d.f, "pp", &out), c.rc) << c.name;
        if (c.rc == 0) {
            ASSERT_NE(out, nullptr) << c.name;
            EXPECT_EQ(std::string(out), c.result) << c.name;
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
        // The caller owns the copy. On failure out is still null, which free accepts, so both
        // outcomes share this line.
        std::free(out);
        if (c.next) {
            EXPECT_EQ(d.items(), Items{c.next}) << c.name;
        }
    }
}

}  // namespace
