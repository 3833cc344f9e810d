/*
 * Converts the proxy settings between the proxy_info element and a record of fixed-size fields.
 * parse zeroes the record and then offers each item to one reader after another; a reader given
 * another name consumes nothing, so the next one can try the same item. write emits the same
 * element names, so its output can go through parse again. The present flag is derived while
 * reading, and write neither stores nor consults it.
 */
#include "foundation/proxy_info.h"

#include <cstring>

#include "foundation/error_numbers.h"
#include "foundation/xml_parser.h"

void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 80;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 80;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    while (!xp.get_tag()) {
        // Text items go through the same comparisons as tags.
        if (xp.match_tag("/proxy_info")) {
            // Judged by the names alone: a use flag without a server name leaves this false. It is
            // set only here, so a record whose input ended early keeps false, whatever fields were
            // filled.
            present = http_server_name[0] || socks_server_name[0];
            return 0;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        // A value too long for its field makes the reader return false with the field unchanged;
        // the unread rest then comes round as items of its own.
        if (parse_text(xp, "socks_server_name", socks_server_name, sizeof(socks_server_name)))
            continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (parse_text(xp, "http_server_name", http_server_name, sizeof(http_server_name)))
            continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (parse_text(xp, "socks5_user_name", socks5_user_name, sizeof(socks5_user_name)))
            continue;
        if (parse_text(xp, "socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)))
            continue;
        if (parse_text(xp, "http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (parse_text(xp, "http_user_passwd", http_user_passwd, sizeof(http_user_passwd)))
            continue;
        if (parse_text(xp, "no_proxy", no_proxy, sizeof(no_proxy))) continue;
        // Unknown items are passed over one by one: their text and end tag come next.
    }
    return ERR_XML_PARSE;
}

// One text line of the element, escaped so that the value reads back as written.
static void write_text(TEXT_STREAM& out, const char* tag, const char* value) {
    // An escape takes at most 6 characters, so 255 characters need up to 1530 and a terminator,
    // which fit in 1536.
    char buf[256 * 6];
    xml_escape(value, buf, sizeof(buf));
    out.printf("    <%s>%s</%s>\n", tag, buf, tag);
}

int PROXY_INFO::write(TEXT_STREAM& out) const {
    out.printf("<proxy_info>\n");
    // Flags are written only when true; parse starts from false, so a missing one reads back as
    // false.
    if (use_http_proxy) out.printf("    <use_http_proxy/>\n");
    if (use_socks_proxy) out.printf("    <use_socks_proxy/>\n");
    if (use_http_auth) out.printf("    <use_http_auth/>\n");
    write_text(out, "http_server_name", http_server_name);
    out.printf("    <http_server_port>%d</http_server_port>\n", http_server_port);
    write_text(out, "http_user_name", http_user_name);
    write_text(out, "http_user_passwd", http_user_passwd);
    write_text(out, "socks_server_name", socks_server_name);
    out.printf("    <socks_server_port>%d</socks_server_port>\n", socks_server_port);
    write_text(out, "socks5_user_name", socks5_user_name);
    write_text(out, "socks5_user_passwd", socks5_user_passwd);
    write_text(out, "no_proxy", no_proxy);
    out.printf("</proxy_info>\n");
    return 0;
}
