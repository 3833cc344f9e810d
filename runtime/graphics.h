// The graphics status file for a viewer program, and the web graphics and
// remote desktop addresses forwarded to the client.
#ifndef KELVANE_RUNTIME_GRAPHICS_H
#define KELVANE_RUNTIME_GRAPHICS_H

#include "runtime/api.h"

// Writes graphics_status.xml with the given times, fraction and velor_status.
// 0, or ERR_FOPEN when the file cannot be created.
int velor_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// Reads graphics_status.xml back. 0, ERR_FOPEN or ERR_XML_PARSE.
int velor_parse_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                                double& fraction_done, VELOR_STATUS& status);

// Queues a web graphics address for the client (ignored when standalone).
void velor_web_graphics_url(const char* url);

// Queues a remote desktop address for the client (ignored when standalone).
void velor_remote_desktop_addr(const char* addr);

// Timer thread, once a second: sends a pending address if the channel is empty.
void send_graphics_addresses();

#endif
