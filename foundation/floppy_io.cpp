// Floppy-image mailbox between host and guest.
#include "foundation/floppy_io.h"

#include <vector>

#include "foundation/clock.h"

namespace FloppyIONS {

FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m), description_(m + ". Error code = " + std::to_string(c)) {}

const char* FloppyIOException::what() const noexcept {
    return description_.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags)
    : in_offset(0),
      in_size(0),
      out_offset(0),
      out_size(0),
      in_flag_offset(0),
      out_flag_offset(0),
      synchronized(false),
      timeout(5),
      error_code(0),
      use_exceptions(false),
      image_size(28672) {
    // The layout is fixed before opening so that a channel whose open failed still holds sane
    // offsets.
    out_size = in_size = image_size / 2 - 1;
    if (flags & F_CLIENT) {
        out_offset = in_size;
        in_offset = 0;
        in_flag_offset = in_size + out_size;
        out_flag_offset = in_flag_offset + 1;
    } else {
        out_offset = 0;
        in_offset = out_size;
        out_flag_offset = in_size + out_size;
        in_flag_offset = out_flag_offset + 1;
    }
    synchronized = (flags & F_SYNCHRONIZED) != 0;

    std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out | std::ios_base::binary;
    if (!(flags & F_NOCREATE)) mode |= std::ios_base::trunc;
    file.reset(new std::fstream());
    use_exceptions = (flags & F_EXCEPTIONS) != 0;
    file->open(filename, mode);
    if (flags & F_NOCREATE) {
        if (!file->is_open()) {
            file->clear();
            file->open(filename, mode | std::ios_base::trunc);
            if (!file->is_open()) {
                set_error(-3,
                          "Error while creating floppy I/O file, because it wasn't found even "
                          "though F_NOCREATE was specified!");
                return;
            }
            // A file we had to create is zero-filled whatever F_NOINIT says.
            flags &= ~F_NOINIT;
        }
    } else if (!file->is_open()) {
        set_error(-3, "Error while creating floppy I/O file!");
        return;
    }
    // Armed only once open, so that a failed first open under F_NOCREATE can still fall back to
    // creating the file.
    if (use_exceptions) file->exceptions(std::ios_base::failbit | std::ios_base::badbit);

    if (!(flags & F_NOINIT)) reset();
}

FloppyIO::~FloppyIO() {
    if (file) {
        // Closing must not throw out of a destructor.
        file->exceptions(std::ios_base::goodbit);
        file->close();
    }
}

bool FloppyIO::ready() {
    return error_code == 0 && file && file->good();
}

void FloppyIO::reset() {
    if (!ready()) {
        set_error(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(image_size, 0);
    file->seekp(0);
    file->write(zeros.data(), image_size);
    file->flush();
}

int FloppyIO::send(const std::string& text) {
    if (!ready()) return set_error(-4, "Stream is not ready!");
    std::vector<char> buf(out_size, 0);
    int count = (int)text.size() < out_size - 1 ? (int)text.size() : out_size - 1;
    text.copy(buf.data(), count);
    if (!file->good()) return set_error(-1, "I/O Stream reported no-good state while sending!");
    file->seekp(out_offset);
    // The whole region is written so that nothing of a longer earlier text survives.
    file->write(buf.data(), out_size);
    if (!file->good()) return set_error(-1, "I/O Stream reported no-good state while sending!");
    file->seekp(out_flag_offset);
    file->put(1);
    // The guest must see the data before it sees the flag.
    file->flush();
    if (!file->good()) return set_error(-1, "I/O Stream reported no-good state while sending!");
    if (synchronized) {
        int retval = wait_for_sync(out_flag_offset, 0, timeout);
        if (retval < 0) return retval;
    }
    return count;
}

int FloppyIO::receive(std::string& text) {
    if (!ready()) return set_error(-4, "Stream is not ready!");
    if (synchronized) {
        int retval = wait_for_sync(in_flag_offset, 1, timeout);
        if (retval < 0) return retval;
    }
    if (!file->good()) return set_error(-1, "I/O Stream reported no-good state while receiving!");
    std::vector<char> buf(in_size, 0);
    file->seekg(in_offset);
    file->read(buf.data(), in_size);
    // A short image (cut by the peer) must not pass for a complete message.
    if (!file->good()) return set_error(-1, "I/O Stream reported no-good state while receiving!");
    file->seekp(in_flag_offset);
    file->put(0);
    file->flush();
    size_t len = 0;
    while (len < (size_t)in_size && buf[len] != 0) len++;
    text.assign(buf.data(), len);
    return (int)len;
}

std::string FloppyIO::receive() {
    receive(last_received_);
    return last_received_;
}

int FloppyIO::wait_for_sync(int offset, char value, int timeout_secs) {
    long deadline = (long)dtime_monotonic() + timeout_secs;
    for (;;) {
        if (timeout_secs != 0 && (long)dtime_monotonic() > deadline) {
            return set_error(-2, "Timed-out while waiting for sync!");
        }
        if (!file->good()) {
            return set_error(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        file->seekg(offset);
        char c = 0;
        file->read(&c, 1);
        if (file->good() && c == value) return 0;
        sleep_seconds(0.25);
    }
}

int FloppyIO::set_error(int code, const std::string& message) {
    error_code = code;
    if (error_text.empty()) {
        error_text = message;
    } else {
        error_text = message + " (" + error_text + ")";
    }
    if (use_exceptions) throw FloppyIOException(code, message);
    return code;
}

}  // namespace FloppyIONS
