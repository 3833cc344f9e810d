#include "driver/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/log_msg.h"

namespace {

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
    // Sized to the text: "%f" of a huge time runs to hundreds of digits, and a
    // cut file would lose the ports and end tag on the next read.
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

VBOX_CHECKPOINT::VBOX_CHECKPOINT() {
    clear();
}

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    FILE* f = fopen_retry(CHECKPOINT_FILENAME, "r");
    if (!f) {
        // The message names VBOX_JOB on purpose: that is the text the log has always shown.
        log_msg("VBOX_JOB::parse(): can't open checkpoint file %s", CHECKPOINT_FILENAME);
        return ERR_FOPEN;
    }
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    if (!xp.parse_start("vbox_checkpoint")) {
        fclose(f);
        return ERR_XML_PARSE;
    }
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            log_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (xp.match_tag("/vbox_checkpoint")) {
            fclose(f);
            return 0;
        }
        if (xp.parse_double("elapsed_time", elapsed_time)) continue;
        if (xp.parse_double("cpu_time", cpu_time)) continue;
        if (xp.parse_int("webapi_port", webapi_port)) continue;
        if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
        log_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.parsed_tag);
    }
    fclose(f);
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}

int VBOX_CHECKPOINT::write() {
    // Replaced whole, so a restart after a crash or a kill reads the old checkpoint or the new
    // one; a failed write leaves the previous file.
    int retval = write_file_atomic(
        CHECKPOINT_FILENAME, format_text("<vbox_checkpoint>\n"
                                         "    <elapsed_time>%f</elapsed_time>\n"
                                         "    <cpu_time>%f</cpu_time>\n"
                                         "    <webapi_port>%d</webapi_port>\n"
                                         "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                         "</vbox_checkpoint>\n",
                                         elapsed_time, cpu_time, webapi_port, remote_desktop_port));
    if (!file_exists(WEBAPI_PORT_FILENAME)) {
        write_file_atomic(
            WEBAPI_PORT_FILENAME,
            format_text("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port));
    }
    if (!file_exists(REMOTE_DESKTOP_PORT_FILENAME)) {
        write_file_atomic(
            REMOTE_DESKTOP_PORT_FILENAME,
            format_text("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                        remote_desktop_port));
    }
    return retval;
}
