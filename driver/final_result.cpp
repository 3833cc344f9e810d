#include "driver/final_result.h"

#include <cstdlib>

#include "foundation/filesys.h"
#include "foundation/read_file.h"
#include "runtime/api.h"

// Lines: the status, "notice" or "-", "output" or "-", then the message as it is.
int record_final_result(const FINAL_RESULT& result) {
    std::string text = std::to_string(result.status) + "\n" + (result.notice ? "notice" : "-") +
                       "\n" + (result.output_file ? "output" : "-") + "\n" + result.message;
    return write_file_atomic(FINAL_RESULT_FILENAME, text);
}

bool read_final_result(FINAL_RESULT& result) {
    std::string text;
    if (read_file_string(FINAL_RESULT_FILENAME, text)) return false;
    size_t a = text.find('\n');
    size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
    size_t c = b == std::string::npos ? b : text.find('\n', b + 1);
    // Written whole by a rename, so anything shorter is not ours.
    if (c == std::string::npos) return false;
    result.status = atoi(text.substr(0, a).c_str());
    result.notice = text.substr(a + 1, b - a - 1) == "notice";
    result.output_file = text.substr(b + 1, c - b - 1) == "output";
    result.message = text.substr(c + 1);
    return true;
}

void finish_with(const FINAL_RESULT& result) {
    // Replaced whole so the client never uploads half a file.
    if (result.output_file) write_file_atomic("output", "Work Unit completed!\n");
    if (result.notice) velor_finish_message(result.status, result.message.c_str(), true);
    velor_finish(result.status);
}
