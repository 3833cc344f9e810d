// Trickle messages and upload requests.
//
// The job's main thread writes the files and raises flags; the timer thread
// sends the notices, reads the trickle-down channel and scans upload statuses.
#include "runtime/trickle.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "runtime/alarm_block.h"
#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"

static const char TRICKLE_UP_FILE[] = "trickle_up.xml";
static const char UPLOAD_REQUEST_PREFIX[] = "velor_ufr_";
static const char UPLOAD_STATUS_PREFIX[] = "velor_ufs_";
static const size_t UPLOAD_STATUS_PREFIX_LEN = sizeof(UPLOAD_STATUS_PREFIX) - 1;

static std::atomic<bool> have_new_trickle_up{false};
static std::atomic<bool> have_new_upload_file{false};
static std::atomic<bool> trickle_down_enabled{false};
static std::atomic<bool> have_trickle_down{true};
// Job time (monotonic) at which the client was told of the trickle_up.xml there now; 0 while
// it has not been told. Set by the timer thread, read by the main thread.
static std::atomic<double> trickle_notice_sent_at{0};
// Whether the note about a file the client left behind was written for the file there now.
static bool untaken_noted = false;
// Job seconds a client has, after its notice, to take trickle_up.xml before the next trickle-up
// replaces it: a client that takes the message but cannot remove the file must not hold back
// every later one.
static const double TRICKLE_UNTAKEN_LIMIT = 60;

// Written by the timer thread, searched by the main thread. One entry per
// name, holding the status last read: the client rewrites a status file when
// it retries an upload, and a later success must not be hidden by an earlier
// failure.
struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};
static std::mutex upload_status_mutex;
static std::vector<UPLOAD_FILE_STATUS> upload_file_status;

int velor_send_trickle_up(const char* variety, const char* text) {
    if (!variety) variety = "";
    if (!text) text = "";
    // Replaced whole so the client never collects half a message.
    std::string content = std::string("<variety>") + variety + "</variety>\n" + text;
    int retval = write_file_atomic(TRICKLE_UP_FILE, content);
    if (retval) return retval;
    trickle_notice_sent_at = 0;
    untaken_noted = false;
    have_new_trickle_up = true;
    return 0;
}

bool velor_trickle_up_pending() {
    // Without a client nobody ever takes the file, so it holds nothing back.
    if (velor_rt.standalone) return false;
    // The client removes the file once it has collected the message. Without
    // shared memory no notice can go out, and only the file tells.
    if (have_new_trickle_up && app_client_shm) return true;
    if (access(TRICKLE_UP_FILE, F_OK) != 0) return false;
    const double told = trickle_notice_sent_at;
    if (told > 0 && dtime_monotonic() - told > TRICKLE_UNTAKEN_LIMIT) {
        if (!untaken_noted) {
            char buf[256];
            fprintf(stderr,
                    "%s NOTE: the client has not removed trickle_up.xml %.0f seconds after its "
                    "notice; the next trickle-up replaces it\n",
                    velor_msg_prefix(buf, sizeof(buf)), TRICKLE_UNTAKEN_LIMIT);
            untaken_noted = true;
        }
        return false;
    }
    return true;
}

bool velor_trickle_notice_pending() {
    if (velor_rt.standalone || !app_client_shm) return false;
    return have_new_trickle_up || have_new_upload_file;
}

void announce_earlier_trickle_up() {
    // The client takes the file only after a notice; one left by an earlier
    // run would otherwise stay, and hold back every later trickle-up.
    if (access(TRICKLE_UP_FILE, F_OK) == 0) have_new_trickle_up = true;
}

int velor_upload_file(const char* name) {
    if (!name) return ERR_NULL;
    char path[4096];
    snprintf(path, sizeof(path), "%s%s", UPLOAD_REQUEST_PREFIX, name);
    FILE* f = fopen_retry(path, "w");
    if (!f) return ERR_FOPEN;
    have_new_upload_file = true;
    fclose(f);
    trickle_down_enabled = true;
    return 0;
}

int velor_upload_status(const char* name) {
    if (!name) return ERR_NOT_FOUND;
    SIGALRM_BLOCKED no_alarm;
    std::lock_guard<std::mutex> lk(upload_status_mutex);
    for (const UPLOAD_FILE_STATUS& u : upload_file_status) {
        if (u.name == name) return u.status;
    }
    return ERR_NOT_FOUND;
}

bool velor_receive_trickle_down(char* buf, int len) {
    trickle_down_enabled = true;
    if (!have_trickle_down || !buf || len <= 0) return false;
    DIR_SCANNER dirscan(".");
    std::string fname;
    while (dirscan.scan(fname)) {
        if (fname.find("trickle_down") != std::string::npos) {
            strlcpy(buf, fname.c_str(), len);
            return true;
        }
    }
    have_trickle_down = false;
    return false;
}

void send_trickle_notices() {
    if (velor_rt.standalone || !app_client_shm) return;
    // Flags are taken before sending and put back if the channel is full, so
    // a flag raised by the main thread meanwhile is never cleared unsent.
    bool trickle = have_new_trickle_up.exchange(false);
    bool upload = have_new_upload_file.exchange(false);
    if (!trickle && !upload) return;
    char msg[MSG_CHANNEL_SIZE] = "";
    if (trickle) strlcat(msg, "<have_new_trickle_up/>\n", sizeof(msg));
    if (upload) strlcat(msg, "<have_new_upload_file/>\n", sizeof(msg));
    if (!send_msg(&app_client_shm->shm->trickle_up, msg)) {
        if (trickle) have_new_trickle_up = true;
        if (upload) have_new_upload_file = true;
    } else if (trickle) {
        trickle_notice_sent_at = dtime_monotonic();
    }
}

bool trickle_down_is_enabled() {
    return trickle_down_enabled;
}

void handle_trickle_down_msg(const char* msg) {
    if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
}

// Parses the integer right after "<status>" on a line; false when absent or
// not a clean number.
static bool parse_status_line(const char* line, int& status) {
    const char* p = strstr(line, "<status>");
    if (!p) return false;
    p += strlen("<status>");
    char* end = nullptr;
    errno = 0;
    long v = strtol(p, &end, 0);
    if (errno || end == p || v < INT_MIN || v > INT_MAX) return false;
    status = (int)v;
    return true;
}

static void record_upload_status(const char* name, int status) {
    std::lock_guard<std::mutex> lk(upload_status_mutex);
    for (UPLOAD_FILE_STATUS& u : upload_file_status) {
        if (u.name == name) {
            u.status = status;
            return;
        }
    }
    upload_file_status.push_back(UPLOAD_FILE_STATUS{name, status});
}

void handle_upload_file_status() {
    char buf[256];
    DIR_SCANNER dirscan(".");
    std::string fname;
    while (dirscan.scan(fname)) {
        char path[256];
        strlcpy(path, fname.c_str(), sizeof(path));
        if (strncmp(path, UPLOAD_STATUS_PREFIX, UPLOAD_STATUS_PREFIX_LEN) != 0) continue;
        const char* name = path + UPLOAD_STATUS_PREFIX_LEN;
        FILE* f = fopen_retry(path, "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    velor_msg_prefix(buf, sizeof(buf)), path);
            continue;
        }
        char line[256];
        char* got = fgets(line, sizeof(line), f);
        fclose(f);
        int status;
        if (got && parse_status_line(line, status)) {
            record_upload_status(name, status);
        } else {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    velor_msg_prefix(buf, sizeof(buf)), path);
        }
    }
}
