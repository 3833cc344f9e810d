// PROXY_INFO: the HTTP and SOCKS proxy settings the client passes in init_data.xml
// (element <proxy_info>). Kept for the job; nothing here connects through them.
//
// The two passwords are secrets: no operation of this record writes them to standard error.
#ifndef KELVANE_FOUNDATION_PROXY_INFO_H
#define KELVANE_FOUNDATION_PROXY_INFO_H

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

struct PROXY_INFO {
    bool present;  // an HTTP or a SOCKS server name is set
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];  // hosts reached without the proxy, as read

    PROXY_INFO() { clear(); }

    // Bools false, names empty, both ports 80.
    void clear();

    // Reads the element after its start tag. Starts from an all-zero record (ports 0, unlike
    // clear); 0 at </proxy_info>, ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);

    // Writes the element in the form parse reads back; returns 0.
    int write(TEXT_STREAM& out) const;
};

#endif
