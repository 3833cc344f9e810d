// Graphics status file and the graphics addresses forwarded to the client.
#include "runtime/graphics.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "runtime/alarm_block.h"
#include "runtime/api.h"
#include "runtime/shmem.h"

// The writer and the reader share this relative name, so both must run with the same working
// directory.
static const char GRAPHICS_STATUS_FILE[] = "graphics_status.xml";

// An address set by the main thread and sent by the timer thread.
struct PENDING_ADDRESS {
    // Guards text and pending together, so the sender never formats an address that is half
    // replaced.
    std::mutex mutex;
    char text[256] = "";
    // Stays true until send_msg accepts the message. An address queued before then overwrites the
    // waiting one, so only the latest is sent.
    bool pending = false;
};
// One slot per kind, so a new web address cannot displace a waiting remote desktop address.
static PENDING_ADDRESS web_graphics_url;
static PENDING_ADDRESS remote_desktop_addr;

// The flags are loaded one after another, so they need not all belong to the same instant.
int velor_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    // Large enough for the longest output: four %f values of at most 317 characters, five ints of
    // at most 11 and about 400 characters of fixed text come to roughly 1730.
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "<graphics_status>\n"
             "    <updated_time>%f</updated_time>\n"
             "    <cpu_time>%f</cpu_time>\n"
             "    <elapsed_time>%f</elapsed_time>\n"
             "    <fraction_done>%f</fraction_done>\n"
             "    <velor_status>\n"
             "        <no_heartbeat>%d</no_heartbeat>\n"
             "        <suspended>%d</suspended>\n"
             "        <quit_request>%d</quit_request>\n"
             "        <abort_request>%d</abort_request>\n"
             "        <network_suspended>%d</network_suspended>\n"
             "    </velor_status>\n"
             "</graphics_status>\n",
             dtime(), cpu_time, elapsed_time, fraction_done, velor_status.no_heartbeat.load(),
             velor_status.suspended.load(), velor_status.quit_request.load(),
             velor_status.abort_request.load(), velor_status.network_suspended.load());
    // Replaced whole so a viewer never reads half a file.
    return write_file_atomic(GRAPHICS_STATUS_FILE, buf) == 0 ? 0 : ERR_FOPEN;
}

// Reads the velor_status element up to its end tag; false at end of input.
static bool parse_status_element(XML_PARSER& xp, VELOR_STATUS& status) {
    // Tags that match none of the names are passed over, so extra items in the element do no harm.
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (xp.match_tag("/velor_status")) return true;
        if (xp.parse_int("no_heartbeat", status.no_heartbeat)) continue;
        if (xp.parse_int("suspended", status.suspended)) continue;
        if (xp.parse_int("quit_request", status.quit_request)) continue;
        if (xp.parse_int("abort_request", status.abort_request)) continue;
        if (xp.parse_int("network_suspended", status.network_suspended)) continue;
    }
    return false;
}

// The outputs are reset only once the file is open: after ERR_FOPEN they keep the caller's values,
// after ERR_XML_PARSE they may be partly filled.
int velor_parse_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                                double& fraction_done, VELOR_STATUS& status) {
    FILE* f = fopen_retry(GRAPHICS_STATUS_FILE, "r");
    if (!f) return ERR_FOPEN;
    updated_time = cpu_time = elapsed_time = fraction_done = 0;
    status = VELOR_STATUS();
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    // Only the closing tag turns this into 0, so a missing start tag or a truncated file counts as
    // a parse error.
    int retval = ERR_XML_PARSE;
    if (xp.parse_start("graphics_status")) {
        while (!xp.get_tag()) {
            if (!xp.is_tag) continue;
            if (xp.match_tag("/graphics_status")) {
                retval = 0;
                break;
            }
            if (xp.parse_double("updated_time", updated_time)) continue;
            if (xp.parse_double("cpu_time", cpu_time)) continue;
            if (xp.parse_double("elapsed_time", elapsed_time)) continue;
            if (xp.parse_double("fraction_done", fraction_done)) continue;
            if (xp.match_tag("velor_status")) {
                if (!parse_status_element(xp, status)) break;
            }
        }
    }
    // Failures break out of the loop rather than return, so every path after the open reaches this
    // close.
    fclose(f);
    return retval;
}

static void queue_address(PENDING_ADDRESS& a, const char* text) {
    if (velor_is_standalone() || !text) return;
    // Declared before the lock guard and therefore destroyed after it: the mutex is already
    // released when this object goes.
    SIGALRM_BLOCKED no_alarm;
    std::lock_guard<std::mutex> lk(a.mutex);
    // Addresses longer than 255 characters are cut to fit.
    strlcpy(a.text, text, sizeof(a.text));
    a.pending = true;
}

void velor_web_graphics_url(const char* url) {
    queue_address(web_graphics_url, url);
}

void velor_remote_desktop_addr(const char* addr) {
    queue_address(remote_desktop_addr, addr);
}

// Sends a pending address when the channel is empty; the client must have
// taken the previous reply first, or it would be lost.
static void forward_address(PENDING_ADDRESS& a, const char* tag) {
    // Both kinds of address go through this one channel.
    MSG_CHANNEL* ch = &app_client_shm->shm->graphics_reply;
    std::lock_guard<std::mutex> lk(a.mutex);
    if (!a.pending || channel_full(ch)) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof(msg), "<%s>%s</%s>", tag, a.text, tag);
    // A refused message stays pending and is tried again on the next call.
    if (send_msg(ch, msg)) a.pending = false;
}

void send_graphics_addresses() {
    if (velor_is_standalone() || !app_client_shm) return;
    // With both pending and the channel empty, the web address goes first; the other then waits
    // for a later call unless the client has already emptied the channel.
    forward_address(web_graphics_url, "web_graphics_url");
    forward_address(remote_desktop_addr, "remote_desktop_addr");
}
