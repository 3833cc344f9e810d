// Diagnostics: stream redirection into the slot, archiving, crash handler, client settings.
#include "runtime/diagnostics.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/filesys.h"
#include "foundation/str_util.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"

std::atomic<int> crash_exit_status{193};

namespace {

std::atomic<bool> initialised{false};
std::atomic<bool> aborted{false};
int diag_flags = 0;

char stdout_txt[4096];
char stdout_old[4096];
char stderr_txt[4096];
char stderr_old[4096];
double stderr_size = 0;
double stdout_size = 0;

char velor_dir[4096];
char symstore[256];
bool use_proxy = false;
char proxy_address[256];

volatile sig_atomic_t in_crash_handler = 0;
// When standard error is itself the broken pipe, writing the SIGPIPE line raises SIGPIPE again,
// at once or as soon as the handler returns. The first flag ends the nested call; the second
// stops the lines once one could not be written, so the two cannot feed each other.
volatile sig_atomic_t in_pipe_report = 0;
volatile sig_atomic_t pipe_report_failed = 0;

// Crash reports must also work when the stack itself overflowed.
char alt_stack[65536];

// Writes s to the standard error descriptor; false when it could not all be written.
bool write_fd(const char* s) {
    size_t len = strlen(s);
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Formats a non-negative or negative int without stdio (safe inside a signal handler).
void write_int(int v) {
    char buf[16];
    int i = sizeof(buf) - 1;
    buf[i] = 0;
    bool neg = v < 0;
    unsigned int u = neg ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    write_fd(buf + i);
}

void install_handler(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = velor_catch_signal;
    sigemptyset(&sa.sa_mask);
    // NODEFER lets a crash inside the handler re-enter it and still exit with our status.
    sa.sa_flags = SA_RESTART | SA_ONSTACK | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
}

void setup_alt_stack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    stack_t st;
    memset(&st, 0, sizeof(st));
    st.ss_sp = alt_stack;
    st.ss_size = sizeof(alt_stack);
    sigaltstack(&st, nullptr);
}

// freopen closes the stream before it tries the new file, so a file that cannot be opened
// would take the stream with it; trying the file first keeps the stream as it was.
FILE* reopen(const char* path, const char* mode, FILE* stream) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    close(fd);
    return freopen(path, mode, stream);
}

void read_init_data_settings() {
    FILE* f = fopen_retry("init_data.xml", "r");
    if (!f) return;
    TEXT_STREAM ts;
    ts.attach_file(f);
    char line[256];
    char proxy_host[256] = "";
    int proxy_port = 0;
    while (ts.fgets(line, sizeof(line))) {
        if (strstr(line, "</app_init_data>")) break;
        if (strstr(line, "<velor_dir>"))
            extract_str(line, "<velor_dir>", velor_dir, sizeof(velor_dir));
        if (strstr(line, "<symstore>")) extract_str(line, "<symstore>", symstore, sizeof(symstore));
        if (strstr(line, "<use_http_proxy/>")) use_proxy = true;
        if (strstr(line, "<http_server_name>"))
            extract_str(line, "<http_server_name>", proxy_host, sizeof(proxy_host));
        if (const char* p = strstr(line, "<http_server_port>")) {
            p += strlen("<http_server_port>");
            char* end;
            errno = 0;
            long v = strtol(p, &end, 0);
            if (errno == 0 && end != p && v >= INT_MIN && v <= INT_MAX)
                proxy_port = static_cast<int>(v);
        }
    }
    fclose(f);
    if (use_proxy) snprintf(proxy_address, sizeof(proxy_address), "%s:%d", proxy_host, proxy_port);
}

int diagnostics_setup(int flags, const char* out_name, const char* err_name) {
    if (initialised) return ERR_INVALID_PARAM;
    // Checked before marking the set-up done, so a rejected call leaves diagnostics unset.
    if ((flags & VELOR_DIAG_REDIRECT_STDERR) && (flags & VELOR_DIAG_REDIRECT_STDERR_OVERWRITE))
        return ERR_INVALID_PARAM;
    if ((flags & VELOR_DIAG_REDIRECT_STDOUT) && (flags & VELOR_DIAG_REDIRECT_STDOUT_OVERWRITE))
        return ERR_INVALID_PARAM;
    initialised = true;
    diag_flags = flags;
    stdout_txt[0] = stdout_old[0] = stderr_txt[0] = stderr_old[0] = 0;
    velor_dir[0] = symstore[0] = proxy_address[0] = 0;
    use_proxy = false;
    stderr_size = stdout_size = 0;

    std::string prefix;
    const char* home = getenv("HOME");
    // Without a home directory there is no per-user folder: the files stay in the slot rather
    // than landing in "/.VELOR".
    if ((flags & VELOR_DIAG_PER_USER_DIR) && home && *home) {
        prefix = std::string(home) + "/.VELOR";
        if (!is_dir(prefix.c_str())) make_dir(prefix.c_str());
        prefix += "/";
    }
    strlcpy(stdout_txt, (prefix + out_name + ".txt").c_str(), sizeof(stdout_txt));
    strlcpy(stdout_old, (prefix + out_name + ".old").c_str(), sizeof(stdout_old));
    strlcpy(stderr_txt, (prefix + err_name + ".txt").c_str(), sizeof(stderr_txt));
    strlcpy(stderr_old, (prefix + err_name + ".old").c_str(), sizeof(stderr_old));

    if (flags & VELOR_DIAG_ARCHIVE_STDERR) copy_file(stderr_txt, stderr_old);
    if (flags & VELOR_DIAG_ARCHIVE_STDOUT) copy_file(stdout_txt, stdout_old);

    if (flags & VELOR_DIAG_REDIRECT_STDERR) {
        file_size(stderr_txt, stderr_size);
        if (!reopen(stderr_txt, "a", stderr)) return ERR_FOPEN;
        setbuf(stderr, nullptr);
    }
    if (flags & VELOR_DIAG_REDIRECT_STDERR_OVERWRITE) {
        if (!reopen(stderr_txt, "w", stderr)) return ERR_FOPEN;
        setbuf(stderr, nullptr);
    }
    if (flags & VELOR_DIAG_REDIRECT_STDOUT) {
        file_size(stdout_txt, stdout_size);
        if (!reopen(stdout_txt, "a", stdout)) return ERR_FOPEN;
    }
    if (flags & VELOR_DIAG_REDIRECT_STDOUT_OVERWRITE) {
        if (!reopen(stdout_txt, "w", stdout)) return ERR_FOPEN;
    }

    // The first stack walk may load the unwinder, which allocates: do it now, not in a crash.
    void* frames[4];
    backtrace(frames, 4);
    setup_alt_stack();
    const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    for (int sig : signals) install_handler(sig);

    if (flags & VELOR_DIAG_READ_INIT_DATA) read_init_data_settings();
    return 0;
}

}  // namespace

int velor_init_diagnostics(int flags) {
    return diagnostics_setup(flags | VELOR_DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int velor_finish_diagnostics() {
    initialised = false;
    return 0;
}

bool velor_diagnostics_initialised() {
    return initialised;
}

extern "C" void velor_catch_signal(int signum) {
    if (signum == SIGPIPE && (in_pipe_report || pipe_report_failed)) return;
    bool returns = signum == SIGHUP || signum == SIGPIPE;
    // The interrupted code goes on when we return and may be about to read errno.
    int saved_errno = errno;
    // A second fatal signal while the first is being reported: leave at once.
    if (!returns && in_crash_handler) _exit(crash_exit_status.load());
    switch (signum) {
        case SIGHUP:
            write_fd("SIGHUP: terminal line hangup\n");
            break;
        case SIGINT:
            write_fd("SIGINT: interrupt program\n");
            break;
        case SIGILL:
            write_fd("SIGILL: illegal instruction\n");
            break;
        case SIGABRT:
            write_fd("SIGABRT: abort called\n");
            break;
        case SIGBUS:
            write_fd("SIGBUS: bus error\n");
            break;
        case SIGSEGV:
            write_fd("SIGSEGV: segmentation violation\n");
            break;
        case SIGSYS:
            write_fd("SIGSYS: system call given invalid argument\n");
            break;
        case SIGPIPE:
            in_pipe_report = 1;
            if (!write_fd("SIGPIPE: write on a pipe with no reader\n")) pipe_report_failed = 1;
            in_pipe_report = 0;
            break;
        default:
            write_fd("unknown signal ");
            write_int(signum);
            write_fd("\n");
            break;
    }
    if (returns) {
        errno = saved_errno;
        return;
    }
    in_crash_handler = 1;
    void* frames[64];
    int n = backtrace(frames, 64);
    write_fd("Stack trace (");
    write_int(n);
    write_fd(" frames):\n");
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
    write_fd("\nExiting...\n");
    _exit(crash_exit_status.load());
}

int velor_diagnostics_flags() {
    return diag_flags;
}
double velor_diagnostics_stderr_size() {
    return stderr_size;
}
double velor_diagnostics_stdout_size() {
    return stdout_size;
}
const char* velor_diagnostics_stderr_file() {
    return stderr_txt;
}
const char* velor_diagnostics_stderr_old_file() {
    return stderr_old;
}
const char* velor_diagnostics_stdout_file() {
    return stdout_txt;
}
const char* velor_diagnostics_stdout_old_file() {
    return stdout_old;
}
const char* velor_diagnostics_velor_dir() {
    return velor_dir;
}
const char* velor_diagnostics_symstore() {
    return symstore;
}
bool velor_diagnostics_use_proxy() {
    return use_proxy;
}
const char* velor_diagnostics_proxy_address() {
    return proxy_address;
}

int velor_set_symstore(const char* s) {
    if (!symstore[0] && s) strlcpy(symstore, s, sizeof(symstore));
    return 0;
}

void velor_set_aborted(bool a) {
    aborted = a;
}
bool velor_is_aborted() {
    return aborted;
}
