#include "driver/guest_relays.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/guest_files.h"
#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "hypervisor/log_msg.h"
#include "runtime/graphics.h"
#include "runtime/trickle.h"

namespace {

// Opens a guest file as a stream; null when refused or absent.
FILE* open_guest_stream(const std::string& name) {
    int fd = open_guest_file(name);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r");
    if (!f) close(fd);
    return f;
}

// Reads at most max bytes of a guest file into text (up to its first zero
// byte). False when the file is refused, unreadable or larger than max.
bool read_guest_file(const std::string& name, size_t max, std::string& text) {
    text.clear();
    int fd = open_guest_file(name);
    if (fd < 0) return false;
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > max) {
            ok = false;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok) {
        text.clear();
        return false;
    }
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return true;
}

// The next piece of data from pos as fgets with a 1024-byte buffer gives it:
// up to and including a line feed, at most 1023 bytes; false at the end.
bool next_piece(const std::string& data, size_t& pos, std::string& piece) {
    if (pos >= data.size()) return false;
    size_t len = std::min<size_t>(1023, data.size() - pos);
    size_t nl = data.find('\n', pos);
    if (nl != std::string::npos && nl - pos < len) len = nl - pos + 1;
    piece.assign(data, pos, len);
    pos += len;
    return true;
}

// Whether a line holds anything but blanks and its line end.
bool has_text(const char* line) {
    for (const char* p = line; *p; p++) {
        if (!isspace(static_cast<unsigned char>(*p))) return true;
    }
    return false;
}

// At most max characters of the guest's text for the job's log: the line end dropped and
// control bytes shown as '?', so the guest cannot forge log lines.
std::string printable(const char* text, size_t max) {
    std::string out;
    for (const char* p = text; *p && out.size() < max; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r') break;
        out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    return out;
}

// Lines 1 and 2 are numbers, the rest is the message; shared by both files.
void read_trigger_file(const std::string& name, bool completion, int& value, bool& notice,
                       std::string& message) {
    value = 0;
    message.clear();
    int fd = open_guest_file(name);
    if (fd < 0) return;
    // The bytes read are bounded, not the text kept: zero padding or a sparse
    // huge file would otherwise be read to its end, stalling the loop.
    const size_t budget = GUEST_MESSAGE_MAX + 2 * 1024;
    std::string data;
    char buf[8192];
    while (data.size() < budget) {
        ssize_t n = read(fd, buf, std::min(sizeof(buf), budget - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t pos = 0;
    std::string piece;
    if (next_piece(data, pos, piece)) {
        // strtoll saturates where atoi would wrap ("99999999999" gave 1215752191).
        const char* line = piece.c_str();
        char* end = nullptr;
        long long n = strtoll(line, &end, 10);
        if (completion) {
            value = n != 0 ? 1 : 0;
            // A guest that wrote "failed" did not succeed: only an empty line stands for 0.
            if (end == line && has_text(line)) {
                value = 1;
                log_msg(
                    "WARNING: The completion file's first line holds no status number "
                    "('%s'); the job counts as failed.",
                    printable(line, 64).c_str());
            }
        } else {
            // A delay the guest got wrong must neither be negative nor keep the job away for years.
            if (n < 0) n = 0;
            if (n > GUEST_DELAY_MAX) n = GUEST_DELAY_MAX;
            value = static_cast<int>(n);
        }
        if (next_piece(data, pos, piece)) {
            notice = atoi(piece.c_str()) != 0;
            // Each piece counts up to its first zero byte, as a C string.
            while (message.size() < GUEST_MESSAGE_MAX && next_piece(data, pos, piece)) {
                message += piece.c_str();
            }
            if (message.size() > GUEST_MESSAGE_MAX) message.resize(GUEST_MESSAGE_MAX);
        }
    }
}

}  // namespace

bool completion_file_present(VBOX_BASE& vm) {
    return guest_file_readable(vm.completion_trigger_file);
}

bool temporary_exit_file_present(VBOX_BASE& vm) {
    return guest_file_readable(vm.temporary_exit_trigger_file);
}

void read_completion_file(VBOX_BASE& vm, int& status, bool& notice, std::string& message) {
    read_trigger_file(vm.completion_trigger_file, true, status, notice, message);
}

void read_temporary_exit_file(VBOX_BASE& vm, int& delay, bool& notice, std::string& message) {
    read_trigger_file(vm.temporary_exit_trigger_file, false, delay, notice, message);
}

void delete_temporary_exit_file(VBOX_BASE& vm) {
    delete_guest_file(vm.temporary_exit_trigger_file);
}

void relay_trickle_files(VBOX_BASE& vm) {
    for (const std::string& name : vm.trickle_trigger_files) {
        if (name.size() > GUEST_NAME_MAX) continue;
        // A link the guest put there is seen, refused and removed below.
        if (guest_entry(name) != GUEST_ENTRY::PRESENT) continue;
        // One trickle-up at a time: the rest stay in "shared" for a later pass.
        if (velor_trickle_up_pending()) return;
        log_msg("Reporting a trickle. (%s)", name.c_str());
        std::string text;
        if (!read_guest_file(name, GUEST_TRICKLE_MAX, text)) {
            log_msg("ERROR: can't read trickle trigger file %s", name.c_str());
        } else {
            int r = velor_send_trickle_up(name.c_str(), text.c_str());
            if (r) log_msg("velor_send_trickle_up() failed: %s (%d)", error_string(r), r);
        }
        delete_guest_file(name);
    }
}

void relay_intermediate_uploads(VBOX_BASE& vm) {
    for (VBOX_INTERMEDIATE_UPLOAD& up : vm.intermediate_upload_files) {
        if (up.done || up.file_name.size() > GUEST_NAME_MAX) continue;
        // Only a regular file reached without a link is offered for upload.
        int fd = open_guest_file(up.file_name);
        if (fd < 0) continue;
        close(fd);
        const char* name = up.file_name.c_str();
        if (!up.requested) {
            log_msg("Reporting an intermediate file. (%s)", name);
            int r = velor_upload_file(name);
            if (r) {
                log_msg("velor_upload_file() failed: %s", error_string(r));
                up.done = true;
            } else {
                up.requested = true;
            }
        } else if (velor_upload_status(name) == 0) {
            log_msg("Intermediate file uploaded. (%s)", name);
            up.done = true;
        }
    }
}

void relay_last_guest_files(VBOX_BASE& vm) {
    auto trickle_waiting = [&vm]() {
        for (const std::string& name : vm.trickle_trigger_files) {
            if (name.size() <= GUEST_NAME_MAX && guest_entry(name) == GUEST_ENTRY::PRESENT) {
                return true;
            }
        }
        return false;
    };
    relay_intermediate_uploads(vm);
    const double deadline = dtime_monotonic() + LAST_RELAY_WAIT;
    for (;;) {
        relay_trickle_files(vm);
        const bool waiting = trickle_waiting();
        // Done once the client has been told of everything and has taken the last message.
        if (!waiting && !velor_trickle_notice_pending() && !velor_trickle_up_pending()) return;
        if (dtime_monotonic() >= deadline) {
            log_msg(
                "NOTE: The client did not take the guest's last trickle-up messages within "
                "%.0f seconds; the job ends without %s.",
                LAST_RELAY_WAIT, waiting ? "some of them" : "waiting further");
            return;
        }
        sleep_seconds(0.1);
    }
}

void read_fraction_done_file(VBOX_BASE& vm, double& fraction_done) {
    FILE* f = open_guest_stream(vm.fraction_done_filename);
    if (!f) return;
    // Only the tail matters: the guest appends a value per line.
    fseek(f, -32, SEEK_END);
    double candidate = 0;
    char buf[256];
    while (fgets(buf, sizeof(buf), f)) {
        double v;
        if (sscanf(buf, "%lf", &v) == 1 && std::isfinite(v)) candidate = v;
    }
    fclose(f);
    if (candidate < 0) candidate = 0;
    if (candidate > 1) candidate = 1;
    fraction_done = candidate;
}

void send_periodic_trickle(double elapsed_time, double interval, double& last_trickle_time) {
    // A negative or NaN interval means off, as the start-up already treats it.
    if (!(interval > 0) || interval > elapsed_time - last_trickle_time) return;
    // Waits for the client to take the previous trickle-up; asked again next pass.
    if (velor_trickle_up_pending()) return;
    last_trickle_time = elapsed_time;
    log_msg("Status Report: Trickle-Up Event.");
    char text[256];
    // The element carries the elapsed run time; the client side has always read it so.
    snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", last_trickle_time);
    int r = velor_send_trickle_up("cpu_time", text);
    if (r) log_msg("Sending Trickle-Up Event failed (%d).", r);
}

void report_web_application_port(VBOX_BASE& vm) {
    if (vm.pf_host_port == 0 || file_exists("graphics_app")) return;
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    log_msg("Detected: Web Application Enabled (%s)", url);
    velor_web_graphics_url(url);
}

void report_remote_desktop_port(VBOX_BASE& vm) {
    if (vm.rd_host_port == 0) return;
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.rd_host_port);
    log_msg("Detected: Remote Desktop Enabled (%s)", addr);
    velor_remote_desktop_addr(addr);
}
