/*
 * Feeds small XML texts to PROXY_INFO::parse and checks the fields, the return code and what
 * reaches stderr. Input goes through parse_proxy, which puts the text in a temporary file, reads
 * it through a TEXT_STREAM and an XML_PARSER, and takes the opening tag off before parse runs. One
 * test goes the other way, writing a record out and parsing the result back. The tests share no
 * state, since each builds its own records and files.
 */
#include "foundation/proxy_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/error_numbers.h"

namespace {

// Parses text (which starts with the <proxy_info> tag) into p.
int parse_proxy(PROXY_INFO& p, const std::string& text) {
    // The parser reads through ts and ts reads through f, so the file may be closed only once
    // parse has returned.
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    // Consumes the <proxy_info> tag itself, because parse expects to start just inside the
    // element. Without this call the opening tag would be the first item parse sees.
    xp.get_tag();
    int rc = p.parse(xp);
    std::fclose(f);
    return rc;
}

// The port default of 80 belongs to clear() and not to parse(): the next test shows that an empty
// element leaves both ports at 0.
TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO p;
    p.http_server_port = 1;
    p.present = true;
    p.clear();
    EXPECT_EQ(p.http_server_port, 80);
    EXPECT_EQ(p.socks_server_port, 80);
    EXPECT_FALSE(p.present);
    EXPECT_STREQ(p.http_user_passwd, "");
}

TEST(ProxyInfo, EmptyElementZeroesEverything) {
    PROXY_INFO p;
    ASSERT_EQ(parse_proxy(p, "<proxy_info>\n</proxy_info>\n"), 0);
    EXPECT_FALSE(p.present);
    EXPECT_FALSE(p.use_http_proxy);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_FALSE(p.use_http_auth);
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 0);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_STREQ(p.no_proxy, "");
}

// present is derived from the server names and not read from the input. Either name sets it, while
// a user name together with use_http_proxy does not.
TEST(ProxyInfo, PresentFollowsTheServerNames) {
    struct Case {
        const char* body;
        bool present;
    } cases[] = {
        {"<socks_server_name>s.example</socks_server_name>", true},
        {"<http_server_name>h.example</http_server_name>", true},
        {"<http_user_name>u</http_user_name><use_http_proxy/>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PROXY_INFO p;
        ASSERT_EQ(parse_proxy(p, std::string("<proxy_info>") + c.body + "</proxy_info>"), 0);
        EXPECT_EQ(p.present, c.present);
    }
    // Naming a SOCKS server does not switch its use on; that takes the use_socks_proxy item.
    PROXY_INFO p;
    parse_proxy(p, "<proxy_info><socks_server_name>s</socks_server_name></proxy_info>");
    EXPECT_FALSE(p.use_socks_proxy);
}

// Covers the three ways a flag can be written: an empty tag and a body of 1 both give true, and a
// body of 0 gives false. The password shows that entities are decoded, as a&amp;b is stored as
// a&b. The two autodetect items must be accepted without an error even though no field is checked
// for them.
TEST(ProxyInfo, ReadsEveryItem) {
    PROXY_INFO p;
    ASSERT_EQ(parse_proxy(p,
                          "<proxy_info>\n"
                          "  <use_http_proxy/>\n"
                          "  <use_socks_proxy>1</use_socks_proxy>\n"
                          "  <use_http_auth>0</use_http_auth>\n"
                          "  <socks_server_name>socks.example</socks_server_name>\n"
                          "  <socks_server_port>1080</socks_server_port>\n"
                          "  <http_server_name>http.example</http_server_name>\n"
                          "  <http_server_port>3128</http_server_port>\n"
                          "  <socks5_user_name>su</socks5_user_name>\n"
                          "  <socks5_user_passwd>sp</socks5_user_passwd>\n"
                          "  <http_user_name>hu</http_user_name>\n"
                          "  <http_user_passwd>a&amp;b</http_user_passwd>\n"
                          "  <no_proxy>localhost,.lan</no_proxy>\n"
                          "  <autodetect_server_name>auto.example</autodetect_server_name>\n"
                          "  <autodetect_port>8080</autodetect_port>\n"
                          "</proxy_info>\n"),
              0);
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_FALSE(p.use_http_auth);
    EXPECT_STREQ(p.socks_server_name, "socks.example");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.http_server_name, "http.example");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.socks5_user_name, "su");
    EXPECT_STREQ(p.socks5_user_passwd, "sp");
    EXPECT_STREQ(p.http_user_name, "hu");
    EXPECT_STREQ(p.http_user_passwd, "a&b");
    EXPECT_STREQ(p.no_proxy, "localhost,.lan");
}

TEST(ProxyInfo, TextItemsAreComparedLikeTags) {
    // The reader's item kind is not looked at, so a bare text naming an item counts as one.
    PROXY_INFO p;
    ASSERT_EQ(parse_proxy(p,
                          "<proxy_info>use_socks_proxy/<http_server_name>h</http_server_name>"
                          "</proxy_info>"),
              0);
    EXPECT_TRUE(p.use_socks_proxy);
    EXPECT_STREQ(p.http_server_name, "h");

    // Here the bare text /proxy_info ends the element, so the server name after it is never read.
    // p still holds "h" from the first parse, so the empty name also proves that parse resets old
    // values.
    ASSERT_EQ(parse_proxy(p,
                          "<proxy_info>/proxy_info<http_server_name>h</http_server_name>"
                          "</proxy_info>"),
              0);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_FALSE(p.present);
}

// A bad value costs only its own item: parse still returns 0 and the valid port 1080 after it is
// stored. The 300-character name is dropped whole instead of being cut, and 80x gives 0, not 80.
// With the name rejected, present stays false.
TEST(ProxyInfo, BadValuesStayZeroed) {
    PROXY_INFO p;
    std::string long_name(300, 'h');
    ASSERT_EQ(parse_proxy(p, "<proxy_info><http_server_name>" + long_name +
                                 "</http_server_name><http_server_port>80x</http_server_port>"
                                 "<socks_server_port>1080</socks_server_port></proxy_info>"),
              0);
    EXPECT_STREQ(p.http_server_name, "");
    EXPECT_EQ(p.http_server_port, 0);
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_FALSE(p.present);
}

// Input that stops before the closing tag is an error, but items already read are kept. present
// stays false although a server name was stored, so callers can't infer one from the other after a
// failure.
TEST(ProxyInfo, EndOfInputKeepsFieldsAndLeavesPresentAlone) {
    PROXY_INFO p;
    EXPECT_EQ(parse_proxy(p, "<proxy_info><http_server_name>h</http_server_name>"), ERR_XML_PARSE);
    EXPECT_STREQ(p.http_server_name, "h");
    EXPECT_FALSE(p.present);
}

// The values hold <, >, &, and both quote characters, so the round trip works only if write
// escapes what parse decodes. use_socks_proxy and socks5_user_name are left unset to check that
// defaults survive too. b.present is true although a.present was never set, because parsing
// derives it.
TEST(ProxyInfo, WriteThenParseGivesTheSameRecord) {
    PROXY_INFO a;
    a.use_http_proxy = true;
    a.use_http_auth = true;
    snprintf(a.http_server_name, sizeof(a.http_server_name), "proxy<1>.example");
    a.http_server_port = 3128;
    snprintf(a.http_user_name, sizeof(a.http_user_name), "anna");
    snprintf(a.http_user_passwd, sizeof(a.http_user_passwd), "p&w\"'");
    snprintf(a.socks_server_name, sizeof(a.socks_server_name), "socks");
    a.socks_server_port = 1080;
    snprintf(a.socks5_user_passwd, sizeof(a.socks5_user_passwd), "x");
    snprintf(a.no_proxy, sizeof(a.no_proxy), "localhost");

    FILE* f = std::tmpfile();
    TEXT_STREAM out;
    out.attach_file(f);
    ASSERT_EQ(a.write(out), 0);
    // The position after writing is the length of the output, so it has to be taken before the
    // rewind.
    long size = std::ftell(f);
    std::string text(size, 0);
    std::rewind(f);
    ASSERT_EQ(std::fread(&text[0], 1, size, f), (size_t)size);
    std::fclose(f);

    PROXY_INFO b;
    ASSERT_EQ(parse_proxy(b, text), 0);
    EXPECT_TRUE(b.present);
    EXPECT_EQ(b.use_http_proxy, a.use_http_proxy);
    EXPECT_EQ(b.use_http_auth, a.use_http_auth);
    EXPECT_EQ(b.use_socks_proxy, a.use_socks_proxy);
    EXPECT_STREQ(b.http_server_name, a.http_server_name);
    EXPECT_EQ(b.http_server_port, a.http_server_port);
    EXPECT_STREQ(b.http_user_name, a.http_user_name);
    EXPECT_STREQ(b.http_user_passwd, a.http_user_passwd);
    EXPECT_STREQ(b.socks_server_name, a.socks_server_name);
    EXPECT_EQ(b.socks_server_port, a.socks_server_port);
    EXPECT_STREQ(b.socks5_user_name, a.socks5_user_name);
    EXPECT_STREQ(b.socks5_user_passwd, a.socks5_user_passwd);
    EXPECT_STREQ(b.no_proxy, a.no_proxy);
}

// Each input breaks off or goes wrong in or around a password element: end of input, a nested tag
// after the text, a tag wrapped around it, and a mismatched closing tag. Whatever is reported on
// stderr must not contain the password text.
TEST(ProxyInfo, BrokenInputNeverEchoesPasswords) {
    const char* inputs[] = {
        "<proxy_info><http_user_passwd>SECRETPW",
        "<proxy_info><http_user_passwd>SECRETPW<b/></http_user_passwd>",
        "<proxy_info><socks5_user_passwd><x>SECRETPW</x></socks5_user_passwd></proxy_info>",
        "<proxy_info><http_user_passwd>SECRETPW</wrong></proxy_info>",
    };
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        PROXY_INFO p;
        testing::internal::CaptureStderr();
        // The return code is ignored on purpose, since only the captured output matters here.
        parse_proxy(p, in);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("SECRETPW"), std::string::npos) << err;
    }
}

}  // namespace
