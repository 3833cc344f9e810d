// Two-way text mailbox between host and guest carried in a 28672-byte raw floppy image.
//
// Image layout (shared byte for byte with the guest-side program):
//   [0, 14335)       host -> guest data      [14335, 28670)  guest -> host data
//   28670            host -> guest flag      28671           guest -> host flag
// A data region holds at most 14334 characters followed by zero bytes; a flag byte is 1 while
// its writer's data waits for the reader, who sets it back to 0.
#ifndef KELVANE_FOUNDATION_FLOPPY_IO_H
#define KELVANE_FOUNDATION_FLOPPY_IO_H

#include <exception>
#include <fstream>
#include <memory>
#include <string>

namespace FloppyIONS {

// Do not zero-fill the image after opening it.
constexpr int F_NOINIT = 1;
// Open an existing image without truncating it; create it (zero-filled) if that fails.
constexpr int F_NOCREATE = 2;
// send and receive wait for the peer's flag.
constexpr int F_SYNCHRONIZED = 4;
// Errors throw FloppyIOException (and the stream throws on failure).
constexpr int F_EXCEPTIONS = 8;
// Guest view: data regions and flag bytes swapped.
constexpr int F_CLIENT = 16;

class FloppyIOException : public std::exception {
  public:
    int code;
    std::string message;

    FloppyIOException(int code, const std::string& message);
    // The message, ". Error code = " and the code.
    const char* what() const noexcept override;

  private:
    std::string description_;
};

class FloppyIO {
  public:
    int in_offset;
    int in_size;
    int out_offset;
    int out_size;
    int in_flag_offset;
    int out_flag_offset;
    bool synchronized;
    int timeout;  // seconds; 0 waits for ever
    int error_code;
    std::string error_text;
    bool use_exceptions;
    std::unique_ptr<std::fstream> file;
    int image_size;

    // Opens or creates the image; failures are recorded in error_code / error_text.
    FloppyIO(const char* filename, int flags = 0);
    // Closes the image; the file stays on disk.
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // No error recorded and the stream is good.
    bool ready();
    // Writes the first 14334 characters of text and raises the outgoing flag; returns the count
    // sent or a negative error code.
    int send(const std::string& text);
    // Reads the incoming region up to its first zero byte and clears the incoming flag; returns
    // the length or a negative error code.
    int receive(std::string& text);
    // The received text; after an error, the text of the last successful receive.
    std::string receive();
    // Polls the byte at offset every 0.25 s until it equals value; 0 or a negative code.
    int wait_for_sync(int offset, char value, int timeout_secs);
    // Zero-fills the whole image.
    void reset();
    // Records an error (the newest message first); returns code, or throws with use_exceptions.
    int set_error(int code, const std::string& message);

  private:
    std::string last_received_;
};

}  // namespace FloppyIONS

#endif
