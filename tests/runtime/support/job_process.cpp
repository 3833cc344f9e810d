/*
 * Gives tests a child process driven over two pipes and a scratch directory to run it in. A Child
 * is started, spoken to line by line, and then reaped by wait_exit or the destructor, with pid
 * showing whether anything is left to reap. A Slot owns its directory and, once map_segment has
 * run, the mapping. Timeouts here count real seconds even when scaled_env speeds up the child's
 * clock.
 */
#include "runtime/support/job_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/shmem.h"

extern char** environ;

namespace jobproc {

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

Child::~Child() {
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool Child::start(const std::string& prog, const std::string& cwd,
                  const std::vector<std::string>& env_extra) {
    int to_child[2], from_child[2];
    if (pipe(to_child) || pipe(from_child)) return false;
    // Everything the child needs is built before fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string s = *e;
        bool overridden = false;
        for (const std::string& x : env_extra) {
            // Comparing up to and including the equals sign lets "A=1" replace "A=0" but not
            // "AB=0". Each extra entry needs that sign: without it the compared length is 0 and
            // every inherited variable is dropped.
            if (s.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) overridden = true;
        }
        if (!overridden) env.push_back(s);
    }
    for (const std::string& x : env_extra) env.push_back(x);
    std::vector<char*> envp;
    // These pointers reach into the strings of env, which must not change from here on.
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string p = prog;
    char* argv[] = {&p[0], nullptr};

    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[0]);
        // If the child kept this write end, its standard input would never reach end of file.
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(argv[0], argv, envp.data());
        // By now start has returned true in the parent, so a failed exec shows only as status 127
        // from wait_exit, and a failed chdir as 126.
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_fd = to_child[1];
    out_fd = from_child[0];
    return true;
}

bool Child::send(const std::string& line) {
    std::string s = line + "\n";
    return write(in_fd, s.data(), s.size()) == (ssize_t)s.size();
}

bool Child::read_line(std::string& line, double timeout) {
    double end = real_now() + timeout;
    for (;;) {
        // One read can bring several lines; the rest waits in pending, and is served first even
        // with a timeout of 0.
        size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        double left = end - real_now();
        if (left <= 0) return false;
        struct pollfd pfd = {out_fd, POLLIN, 0};
        // Adding 1 keeps a remainder below a millisecond from becoming a poll of 0, which would
        // spin.
        int r = poll(&pfd, 1, (int)(left * 1000) + 1);
        if (r <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_fd, buf, sizeof(buf));
        // On end of file or an error, an unfinished last line stays in pending and is not
        // returned.
        if (n <= 0) return false;
        pending.append(buf, n);
    }
}

std::string Child::ask(const std::string& line, double timeout) {
    std::string answer;
    if (!send(line) || !read_line(answer, timeout)) return "";
    return answer;
}

int Child::wait_exit(double timeout) {
    // Already reaped or never started: a pid of -1 would wait for, and on
    // timeout kill, every process we may signal.
    if (pid <= 0) return -1;
    double end = real_now() + timeout;
    for (;;) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            pid = -1;
            if (WIFEXITED(st)) return WEXITSTATUS(st);
            // A child ended by SIGKILL, signal 9, gives 137.
            return 128 + WTERMSIG(st);
        }
        if (real_now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        usleep(10000);
    }
}

Slot::Slot() : dir(make_temp_dir()) {}

Slot::~Slot() {
    if (shm) munmap(shm, sizeof(SHARED_MEM));
    remove_tree(dir);
}

void Slot::write_init_data(const std::string& elements) {
    write_file(path("init_data.xml"), "<app_init_data>\n" + elements + "</app_init_data>\n");
}

bool Slot::map_segment() {
    std::string p = path("velor_mmap_file");
    // The file needs its full size before mapping, as touching pages past its end raises SIGBUS.
    write_file(p, std::string(sizeof(SHARED_MEM), '\0'));
    int fd = open(p.c_str(), O_RDWR);
    if (fd < 0) return false;
    void* m = mmap(nullptr, sizeof(SHARED_MEM), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return false;
    shm = static_cast<SHARED_MEM*>(m);
    return true;
}

std::vector<std::string> scaled_env(double scale) {
    char origin[64];
    snprintf(origin, sizeof(origin), "KELVANE_TIME_ORIGIN=%.6f", real_now());
    return {"KELVANE_TIME_SCALE=" + std::to_string(scale), origin};
}

std::string program(const std::string& name) {
    return std::string(KELVANE_BUILD_DIR) + "/test-programs/" + name;
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/kelvane-rt-XXXXXX";
    char* d = mkdtemp(tmpl);
    return d ? d : "";
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

void remove_tree(const std::string& dir) {
    // The prefix is 16 characters long. The check also rejects the empty name that make_temp_dir
    // returns on failure.
    if (dir.compare(0, 16, "/tmp/kelvane-rt-") != 0) return;
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS removes links without following them.
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
    // A missing file reads as an empty string, so use exists to tell the two apart.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

}  // namespace jobproc
