#include "driver/final_result.h"

#include <unistd.h>

#include <cstdlib>

#include "foundation/filesys.h"
#include "foundation/read_file.h"
#include "hypervisor/log_msg.h"
#include "runtime/api.h"

namespace {

// Written by the runtime's finish.
const char* const FINISH_MARKER = "velor_finish_called";

// Lines "key value" up to the line "message"; the message follows as it is. Keys for media
// appear only when the job has them.
void add(std::string& text, const char* key, const std::string& value) {
    text += key;
    text += " ";
    text += value;
    text += "\n";
}

int finished_status = 0;

// The marker this run's finish wrote, not one an earlier job left.
void remove_record_once_finished() {
    std::string marker;
    if (read_file_string(FINISH_MARKER, marker)) return;
    if (marker.empty() || atoi(marker.c_str()) != finished_status) return;
    unlink(FINAL_RESULT_FILENAME);
}

}  // namespace

int record_final_result(const FINAL_RESULT& result, const VBOX_BASE& vm) {
    std::string text;
    add(text, "job", vm.vm_master_name);
    add(text, "status", std::to_string(result.status));
    add(text, "notice", result.notice ? "1" : "0");
    add(text, "output", result.output_file ? "1" : "0");
    add(text, "image", vm.image_filename);
    if (vm.enable_floppyio) add(text, "floppy", vm.floppy_image_filename);
    if (vm.enable_isocontextualization) add(text, "iso", vm.iso_image_filename);
    if (vm.enable_cache_disk) add(text, "cache", vm.cache_disk_filename);
    if (!vm.virtualbox_guest_additions.empty()) {
        add(text, "additions", vm.virtualbox_guest_additions);
    }
    if (!vm.virtualbox_version.empty()) add(text, "version", vm.virtualbox_version);
    text += "message\n" + result.message;
    return write_file_atomic(FINAL_RESULT_FILENAME, text);
}

bool read_final_result(FINAL_RESULT& result, VBOX_BASE& vm) {
    std::string text;
    if (read_file_string(FINAL_RESULT_FILENAME, text)) return false;
    FINAL_RESULT r;
    std::string job, image, floppy, iso, cache, additions, version;
    bool has_job = false, has_floppy = false, has_iso = false, has_cache = false;
    bool complete = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) break;
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line == "message") {
            r.message = text.substr(pos);
            complete = true;
            break;
        }
        size_t blank = line.find(' ');
        std::string key = line.substr(0, blank);
        std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "job") job = value, has_job = true;
        if (key == "status") r.status = atoi(value.c_str());
        if (key == "notice") r.notice = value == "1";
        if (key == "output") r.output_file = value == "1";
        if (key == "image") image = value;
        if (key == "floppy") floppy = value, has_floppy = true;
        if (key == "iso") iso = value, has_iso = true;
        if (key == "cache") cache = value, has_cache = true;
        if (key == "additions") additions = value;
        if (key == "version") version = value;
    }
    // Written whole by a rename, so a record without its message line is not ours.
    if (!complete || !has_job) {
        log_msg("Ignoring %s: it is not a record this program can use.", FINAL_RESULT_FILENAME);
        return false;
    }
    if (job != vm.vm_master_name) {
        log_msg("Ignoring %s: it is the result of another job (%s).", FINAL_RESULT_FILENAME,
                job.c_str());
        return false;
    }
    result = r;
    vm.vm_name = vm.vm_master_name;
    vm.image_filename = image;
    vm.enable_floppyio = has_floppy;
    vm.floppy_image_filename = floppy;
    vm.enable_isocontextualization = has_iso;
    vm.iso_image_filename = iso;
    vm.enable_cache_disk = has_cache;
    vm.cache_disk_filename = cache;
    if (!additions.empty()) vm.virtualbox_guest_additions = additions;
    if (!version.empty()) vm.virtualbox_version = version;
    return true;
}

void finish_with(const FINAL_RESULT& result) {
    // Replaced whole so the client never uploads half a file.
    if (result.output_file) write_file_atomic("output", "Work Unit completed!\n");
    // Runs as the finish exits, after its marker; a marker that could not be written keeps the
    // record, and the next run finishes again.
    finished_status = result.status;
    atexit(remove_record_once_finished);
    if (result.notice) velor_finish_message(result.status, result.message.c_str(), true);
    velor_finish(result.status);
}
