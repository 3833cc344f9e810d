// Diagnostics in child processes (the set-up is once per process and redirects the streams):
// stream files and archives, flag checks, the settings read from init_data.xml, and the crash
// handler with real signals.
#include "runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/api.h"
#include "support/files.h"

namespace {

using testsupport::exists;
using testsupport::read_text;
using testsupport::write_text;

// Named as before, so the slots it leaves in /tmp are still recognisable.
class TempDir : public testsupport::TempDir {
  public:
    TempDir() : testsupport::TempDir("kelvane_diag") {}
};

// Runs body in a child process whose current directory is dir; returns the raw wait status.
// The child's results go to dir/results.txt (see put), which the parent reads. A child still
// running after 60 seconds is killed, so a handler that loops fails the test instead of hanging.
int run_child(const std::string& dir, const std::function<void()>& body) {
    // Text waiting in stdio buffers would be copied by fork and could be printed a second time by
    // a flush in the child, so the buffers are emptied first.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(120);
        body();
        // _exit skips the atexit handlers and the stdio flush that the child inherited from the
        // test program, so a body that needs buffered text in a file must flush it itself.
        _exit(0);
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so this polls: 6000 rounds of 10
    // ms add up to the 60 seconds.
    for (int i = 0; i < 6000; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(10000);
    }
    ADD_FAILURE() << "child " << pid << " still running; killed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// Appends "key=value" to results.txt in the child's directory.
void put(const std::string& key, const std::string& value) {
    // The file is opened and closed for each pair, so what was put before a crash or an _exit is
    // already on file, in call order.
    FILE* f = fopen("results.txt", "a");
    if (!f) return;
    fprintf(f, "%s=%s\n", key.c_str(), value.c_str());
    fclose(f);
}

// Takes int and bool results too, since they convert to double. Whole numbers print without a
// decimal point and true prints as 1, but the stream keeps six significant digits: 4647 stays
// 4647, while 1234567 would become 1.23457e+06.
void put(const std::string& key, double v) {
    std::ostringstream ss;
    ss << v;
    put(key, ss.str());
}

// Gives an exit status as it is and a death by signal as a negative number, so the two cannot be
// confused: an exit with 193 gives 193, an uncaught SIGSEGV gives -11.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A real access violation, not a raised signal, and not one a sanitizer flags first.
void fault() {
    // The page is mapped but grants no access, so the store raises SIGSEGV; volatile keeps the
    // compiler from dropping a store that nothing reads.
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(p) = 1;
}

// 551 is 0x227, which has the append bit 0x20 but neither the archive bit 0x8 nor a stdout bit.
// The flags read back as 4647, which is 551 + 4096, so the set-up adds bit 0x1000 itself.
TEST(DiagnosticsSetup, DriverFlagsAppendToStderrTxtWithoutArchiving) {
    TempDir d;
    write_text(d.file("stderr.txt"), "earlier run\n");
    int status = run_child(d.path(), [] {
        put("result", velor_init_diagnostics(551));
        put("size", velor_diagnostics_stderr_size());
        put("flags", velor_diagnostics_flags());
        put("initialised", velor_diagnostics_initialised());
        fprintf(stderr, "this run\n");
        // Unbuffered: the line is in the file before any flush.
        put("now", read_text("stderr.txt"));
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_EQ("result=0\nsize=12\nflags=4647\ninitialised=1\nnow=earlier run\nthis run\n\n",
              read_text(d.file("results.txt")));
    EXPECT_EQ("earlier run\nthis run\n", read_text(d.file("stderr.txt")));
    EXPECT_FALSE(exists(d.file("stderr.old")));
    EXPECT_FALSE(exists(d.file("stdout.txt")));
}

TEST(DiagnosticsSetup, ArchiveTruncateAndStdoutFlags) {
    struct Case {
        int flags;
        const char* stderr_after;  // stderr.txt after the child wrote "new\n"
        const char* stderr_old;    // null: no .old file
        const char* stdout_after;  // null: stdout not redirected
    };
    // 0x20 appends to stderr.txt and 0x80 empties it; 0x40 and 0x100 do the same for stdout.txt.
    // 0x8 and 0x10 keep the previous stderr and stdout text in an .old file. In the first row the
    // old line is in both files afterwards, so archiving leaves the original in place for the
    // append to continue.
    const Case cases[] = {
        {0x8 | 0x20, "old\nnew\n", "old\n", nullptr},
        {0x8 | 0x80, "new\n", "old\n", nullptr},
        {0x80, "new\n", nullptr, nullptr},
        {0x20 | 0x40, "old\nnew\n", nullptr, "out before\nout\n"},
        {0x20 | 0x10 | 0x100, "old\nnew\n", nullptr, "out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TempDir d;
        write_text(d.file("stderr.txt"), "old\n");
        write_text(d.file("stdout.txt"), "out before\n");
        int status = run_child(d.path(), [&] {
            int r = velor_init_diagnostics(c.flags);
            fprintf(stderr, "new\n");
            printf("out\n");
            fflush(stdout);
            _exit(r == 0 ? 0 : 1);
        });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_EQ(c.stderr_after, read_text(d.file("stderr.txt")));
        if (c.stderr_old) {
            EXPECT_EQ(c.stderr_old, read_text(d.file("stderr.old")));
        } else {
            EXPECT_FALSE(exists(d.file("stderr.old")));
        }
        EXPECT_EQ(c.stdout_after ? c.stdout_after : "out before\n",
                  read_text(d.file("stdout.txt")));
        if (c.flags & 0x10) {
            EXPECT_EQ("out before\n", read_text(d.file("stdout.old")));
        }
    }
}

// Append and truncate exclude each other for the same stream, so 0x20 with 0x80 and 0x40 with
// 0x100 both give -178, and so does a second set-up after one that succeeded.
TEST(DiagnosticsSetup, ContradictoryFlagsAndRepeatedSetupAreRejected) {
    TempDir d;
    int status = run_child(d.path(), [] {
        // Device and inode number together identify the file behind descriptor 2; if both are
        // unchanged, neither rejected call redirected stderr.
        struct stat before, after;
        fstat(2, &before);
        put("err_both", velor_init_diagnostics(0x20 | 0x80));
        put("out_both", velor_init_diagnostics(0x40 | 0x100));
        fstat(2, &after);
        put("stderr_same", before.st_ino == after.st_ino && before.st_dev == after.st_dev);
        put("initialised", velor_diagnostics_initialised());
        // A rejected call leaves diagnostics unset, so a valid one still works, once.
        put("valid", velor_init_diagnostics(0x20));
        put("again", velor_init_diagnostics(0x20));
        velor_finish_diagnostics();
        put("finished", velor_diagnostics_initialised());
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_EQ(
        "err_both=-178\nout_both=-178\nstderr_same=1\ninitialised=0\nvalid=0\nagain=-178\n"
        "finished=0\n",
        read_text(d.file("results.txt")));
}

// With 0x2000 the files go to .VELOR under HOME. An empty HOME counts as unset, which keeps the
// path from becoming /.VELOR at the root of the file system.
TEST(DiagnosticsSetup, PerUserDirectoryUnderHome) {
    struct Case {
        const char* name;
        const char* home;  // null: HOME unset
        bool in_home;      // false: the files stay in the current directory
    };
    const Case cases[] = {
        {"HOME set", "home", true},
        {"HOME unset", nullptr, false},
        {"HOME empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        // The test makes the home directory but not .VELOR inside it, so the set-up has to create
        // that one.
        mkdir(d.file("home").c_str(), 0755);
        std::string home = c.home && *c.home ? d.file(c.home) : "";
        int status = run_child(d.path(), [&] {
            if (c.home)
                setenv("HOME", home.c_str(), 1);
            else
                unsetenv("HOME");
            int r = velor_init_diagnostics(0x2000 | 0x20);
            fprintf(stderr, "in home\n");
            put("result", r);
            put("file", velor_diagnostics_stderr_file());
            put("old", velor_diagnostics_stderr_old_file());
        });
        EXPECT_EQ(0, exit_code(status));
        std::string dir = c.in_home ? home + "/.VELOR/" : "";
        EXPECT_EQ("result=0\nfile=" + dir + "stderr.txt\nold=" + dir + "stderr.old\n",
                  read_text(d.file("results.txt")));
        EXPECT_EQ("in home\n", read_text(c.in_home ? dir + "stderr.txt" : d.file("stderr.txt")));
    }
}

// Opening fails with -108 in both append and truncate mode, and the old stream must survive.
// freopen closes the stream it is given even when the new file cannot be opened, so a set-up that
// simply called it would leave nowhere for later messages to go.
TEST(DiagnosticsSetup, UnopenableStreamFileFailsAndKeepsTheStream) {
    for (int flags : {0x20, 0x80}) {
        SCOPED_TRACE(flags);
        TempDir d;
        mkdir(d.file("stderr.txt").c_str(), 0755);  // a directory cannot be opened for writing
        int status = run_child(d.path(), [flags] {
            FILE* before = freopen("before.txt", "w", stderr);
            if (!before) _exit(3);
            put("result", velor_init_diagnostics(flags));
            fprintf(stderr, "still here\n");
            fflush(stderr);
        });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_EQ("result=-108\n", read_text(d.file("results.txt")));
        EXPECT_EQ("still here\n", read_text(d.file("before.txt")));
    }
}

TEST(DiagnosticsSettings, ReadFromInitData) {
    struct Case {
        const char* name;
        const char* init_data;  // null: no file
        const char* expected;
    };
    // Items count wherever they stand: use_http_proxy works inside proxy_info in the first row and
    // directly under the root in the third. Without it, host and port are dropped and the address
    // is empty. In the third row 0x10 is read as 16, and the later port x does not replace it.
    const Case cases[] = {
        {"proxy, directory and symbol store",
         "<app_init_data>\n<symstore>http://sym.example/store</symstore>\n"
         "<velor_dir>/var/lib/velor</velor_dir>\n<proxy_info>\n    <use_http_proxy/>\n"
         "    <http_server_name>proxy.example</http_server_name>\n"
         "    <http_server_port>3128</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "dir=/var/lib/velor\nsym=http://sym.example/store\nuse=1\nproxy=proxy.example:3128\n"},
        {"proxy host without the use flag",
         "<app_init_data>\n<proxy_info>\n<http_server_name>p</http_server_name>\n"
         "<http_server_port>80</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "dir=\nsym=\nuse=0\nproxy=\n"},
        {"port in hexadecimal, bad port ignored",
         "<app_init_data>\n<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>0x10</http_server_port>\n<http_server_port>x</http_server_port>\n"
         "</app_init_data>\n",
         "dir=\nsym=\nuse=1\nproxy=h:16\n"},
        {"lines after the closing tag are not read",
         "<app_init_data>\n</app_init_data>\n<velor_dir>/late</velor_dir>\n",
         "dir=\nsym=\nuse=0\nproxy=\n"},
        {"no init_data.xml", nullptr, "dir=\nsym=\nuse=0\nproxy=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        if (c.init_data) write_text(d.file("init_data.xml"), c.init_data);
        int status = run_child(d.path(), [] {
            if (velor_init_diagnostics(0) != 0) _exit(1);
            put("dir", velor_diagnostics_velor_dir());
            put("sym", velor_diagnostics_symstore());
            put("use", velor_diagnostics_use_proxy());
            put("proxy", velor_diagnostics_proxy_address());
        });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_EQ(c.expected, read_text(d.file("results.txt")));
    }
}

TEST(DiagnosticsSettings, SymstoreIsSetOnlyWhileEmptyAndAbortedFlag) {
    TempDir d;
    int status = run_child(d.path(), [] {
        // There is no init_data.xml in this directory, so the symbol store starts empty and the
        // first call can set it; the second finds it filled and changes nothing.
        velor_init_diagnostics(0);
        velor_set_symstore("first");
        velor_set_symstore("second");
        put("sym", velor_diagnostics_symstore());
        put("aborted", velor_is_aborted());
        velor_set_aborted(true);
        put("aborted", velor_is_aborted());
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_EQ("sym=first\naborted=0\naborted=1\n", read_text(d.file("results.txt")));
}

TEST(CrashHandler, FatalSignalsPrintTheirLineAStackTraceAndExit193) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        const char* line;
    };
    const Case cases[] = {
        {"access violation", fault, "SIGSEGV: segmentation violation\n"},
        {"abort", [] { abort(); }, "SIGABRT: abort called\n"},
        {"SIGILL", [] { raise(SIGILL); }, "SIGILL: illegal instruction\n"},
        {"SIGBUS", [] { raise(SIGBUS); }, "SIGBUS: bus error\n"},
        {"SIGSYS", [] { raise(SIGSYS); }, "SIGSYS: system call given invalid argument\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        int status = run_child(d.path(), [&] {
            if (velor_init_diagnostics(551) != 0) _exit(1);
            fprintf(stderr, "before\n");
            c.crash();
            // A raised signal may be delivered a moment later.
            for (int i = 0; i < 100; i++) usleep(10000);
            _exit(2);
        });
        EXPECT_EQ(193, exit_code(status));
        std::string log = read_text(d.file("stderr.txt"));
        std::string expected_start = std::string("before\n") + c.line + "Stack trace (";
        ASSERT_EQ(0u, log.find(expected_start)) << log;
        size_t frames_end = log.find(" frames):\n");
        ASSERT_NE(std::string::npos, frames_end) << log;
        int frames = atoi(log.c_str() + expected_start.size());
        EXPECT_GT(frames, 0);
        EXPECT_LE(frames, 64);
        // One line per frame between the header and the closing text.
        std::string tail = "\nExiting...\n";
        // Sizes are unsigned, so for a log shorter than the tail the subtraction would wrap to a
        // huge offset and substr would throw.
        ASSERT_GE(log.size(), tail.size());
        EXPECT_EQ(tail, log.substr(log.size() - tail.size())) << log;
        // The 10 is the length of " frames):" plus its newline, so body starts at the first frame
        // line. tail begins with a newline of its own, the blank line before Exiting, so body
        // keeps the newline of the last frame: three frames must give three newlines.
        std::string body = log.substr(frames_end + 10, log.size() - tail.size() - frames_end - 10);
        int lines = 0;
        for (char ch : body) lines += ch == '\n';
        EXPECT_EQ(frames, lines) << log;
    }
}

// The handler called as the kernel would: the exact line of each signal, and which of them
// return to the program.
TEST(CrashHandler, SignalLinesAndWhichSignalsReturn) {
    struct Case {
        int sig;
        const char* line;
        bool returns;
    };
    // SIGUSR1 is 10 and SIGTERM 15 on common Linux platforms, and the expected text depends on
    // those numbers. A signal the handler has no name for is still treated as fatal: it gets a
    // stack trace and status 193.
    const Case cases[] = {
        {SIGHUP, "SIGHUP: terminal line hangup\n", true},
        {SIGPIPE, "SIGPIPE: write on a pipe with no reader\n", true},
        {SIGINT, "SIGINT: interrupt program\n", false},
        {SIGUSR1, "unknown signal 10\n", false},
        {SIGTERM, "unknown signal 15\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir d;
        int status = run_child(d.path(), [&] {
            if (velor_init_diagnostics(551) != 0) _exit(1);
            velor_catch_signal(c.sig);
            fprintf(stderr, "returned\n");
            _exit(0);
        });
        std::string log = read_text(d.file("stderr.txt"));
        if (c.returns) {
            EXPECT_EQ(0, exit_code(status));
            EXPECT_EQ(std::string(c.line) + "returned\n", log);
        } else {
            EXPECT_EQ(193, exit_code(status));
            EXPECT_EQ(0u, log.find(std::string(c.line) + "Stack trace (")) << log;
            EXPECT_EQ(std::string::npos, log.find("returned")) << log;
        }
    }
}

// Deeper than any stack; the volatile limit keeps the compiler from seeing that.
volatile int recursion_limit = 1 << 30;

// Uses up the stack. pad takes at least 512 bytes per call, so an 8 MiB stack is gone within 16384
// calls, far below the limit of 2^30. Reading pad after the inner call keeps that call from
// becoming a tail call, which would reuse one frame and never overflow.
int recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= recursion_limit) return 0;
    return recurse(depth + 1) + pad[0];
}

// The handler runs on its own stack, so even an overflowed stack is reported.
TEST(CrashHandler, StackOverflowIsReported) {
    TempDir d;
    int status = run_child(d.path(), [] {
        if (velor_init_diagnostics(551) != 0) _exit(1);
        // A handler on the normal stack would find no room for its own frame, and the kernel would
        // kill the child with SIGSEGV, which exit_code would show as -11.
        recurse(0);
        _exit(2);
    });
    EXPECT_EQ(193, exit_code(status));
    std::string log = read_text(d.file("stderr.txt"));
    EXPECT_EQ(0u, log.find("SIGSEGV: segmentation violation\nStack trace (")) << log;
    EXPECT_NE(std::string::npos, log.find("\nExiting...\n")) << log;
}

TEST(CrashHandler, SigpipeIsReportedAndTheProcessContinues) {
    TempDir d;
    int status = run_child(d.path(), [] {
        if (velor_init_diagnostics(551) != 0) _exit(1);
        int p[2];
        if (pipe(p) != 0) _exit(3);
        // The child made the pipe itself, so closing this end leaves no reader at all and the
        // write raises SIGPIPE. By default that ends the process; here the handler returns and
        // write reports -1.
        close(p[0]);
        ssize_t n = write(p[1], "x", 1);
        fprintf(stderr, "write gave %d, continued\n", static_cast<int>(n));
        _exit(0);
    });
    EXPECT_EQ(0, exit_code(status));
    EXPECT_EQ("SIGPIPE: write on a pipe with no reader\nwrite gave -1, continued\n",
              read_text(d.file("stderr.txt")));
}

// The handler's own writes to a standard error whose reader is gone raise SIGPIPE again; that
// must neither recurse nor change how the process ends.
TEST(CrashHandler, StandardErrorOnABrokenPipe) {
    struct Case {
        const char* name;
        bool crash;
        int status;
    };
    const Case cases[] = {{"SIGPIPE", false, 0}, {"crash", true, 193}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        int status = run_child(d.path(), [&] {
            int p[2];
            if (pipe(p) != 0) _exit(3);
            // With its one reader closed, the pipe becomes descriptor 2, so a write to standard
            // error, by the child or by the handler, raises SIGPIPE. The set-up below gets flags 0
            // because 551 would move stderr to a file.
            close(p[0]);
            dup2(p[1], 2);
            close(p[1]);
            if (velor_init_diagnostics(0) != 0) _exit(1);
            if (c.crash) fault();
            ssize_t n = write(2, "x", 1);
            put("write", static_cast<double>(n));
        });
        EXPECT_EQ(c.status, exit_code(status));
        if (!c.crash) {
            EXPECT_EQ("write=-1\n", read_text(d.file("results.txt")));
        }
    }
}

TEST(CrashHandler, IgnoredSignalsStayIgnored) {
    for (int sig : {SIGPIPE, SIGSYS, SIGBUS}) {
        SCOPED_TRACE(sig);
        TempDir d;
        int status = run_child(d.path(), [sig] {
            // The signal is ignored before the set-up runs, which must notice that and not put its
            // own handler in place.
            signal(sig, SIG_IGN);
            if (velor_init_diagnostics(551) != 0) _exit(1);
            struct sigaction sa;
            sigaction(sig, nullptr, &sa);
            put("ignored", sa.sa_handler == SIG_IGN);
            raise(sig);
            for (int i = 0; i < 20; i++) usleep(5000);
            fprintf(stderr, "still here\n");
            _exit(0);
        });
        EXPECT_EQ(0, exit_code(status));
        EXPECT_EQ("ignored=1\n", read_text(d.file("results.txt")));
        EXPECT_EQ("still here\n", read_text(d.file("stderr.txt")));
    }
}

TEST(CrashHandler, CrashDuringExitEndsWithTheStatusVelorExitStored) {
    TempDir d;
    int status = run_child(d.path(), [] {
        if (velor_init_diagnostics(551) != 0) _exit(1);
        // velor_exit stores its status and then runs the atexit functions, so fault crashes in the
        // middle of the exit. The handler ends with the stored 0 and not with 193, so a finished
        // run keeps its result while the log still shows the crash.
        atexit(fault);
        velor_exit(0);
    });
    EXPECT_EQ(0, exit_code(status));
    std::string log = read_text(d.file("stderr.txt"));
    EXPECT_EQ(0u, log.find("SIGSEGV: segmentation violation\nStack trace (")) << log;
    EXPECT_NE(std::string::npos, log.find("\nExiting...\n")) << log;
}

TEST(CrashHandler, ExitStatusFollowsCrashExitStatus) {
    TempDir d;
    int status = run_child(d.path(), [] {
        if (velor_init_diagnostics(551) != 0) _exit(1);
        // Set after the set-up, so the handler must read the variable at the moment of the crash.
        // The change stays in the child's own copy of memory.
        crash_exit_status = 7;
        fault();
    });
    EXPECT_EQ(7, exit_code(status));
}

}  // namespace
