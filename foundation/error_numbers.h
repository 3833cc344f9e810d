// Platform-wide error numbers and their message texts.
//
// Every function that can fail returns an int: 0 for success or one of these negative numbers.
#ifndef KELVANE_FOUNDATION_ERROR_NUMBERS_H
#define KELVANE_FOUNDATION_ERROR_NUMBERS_H

constexpr int ERR_MALLOC = -101;
constexpr int ERR_WRITE = -103;
constexpr int ERR_FREAD = -104;
constexpr int ERR_FWRITE = -105;
constexpr int ERR_FOPEN = -108;
constexpr int ERR_UNLINK = -110;
constexpr int ERR_XML_PARSE = -112;
constexpr int ERR_NULL = -116;
constexpr int ERR_OPEN = -121;
constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMAT = -146;
constexpr int ERR_FORK = -147;
constexpr int ERR_EXEC = -148;
constexpr int ERR_NOT_EXITED = -149;
constexpr int ERR_SOCKET = -153;
constexpr int ERR_FCNTL = -154;
constexpr int ERR_NOT_FOUND = -161;
constexpr int ERR_KILL = -164;
constexpr int ERR_INVALID_PARAM = -178;
constexpr int ERR_SIGNAL_OP = -179;
constexpr int ERR_BIND = -180;
constexpr int ERR_TIMEOUT = -182;
constexpr int ERR_MKDIR = -192;

// Returns the message of a known number; any other number is formatted "Error %d" into a
// per-thread buffer that the next unknown number overwrites.
const char* error_string(int which);

#endif
