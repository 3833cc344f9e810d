// A scripted stand-in for VBoxManage: prints fixed outputs run after run and
// records every call, so the command runner can be shown without VirtualBox.
//
// HV_FAKE_DIR names a directory holding:
//   responses  records, each a header line "@@ exit=<status> [stderr] [nonl] [slow]
//              [signal=N] [hang] [printenv=NAME]" followed by the output lines; run n
//              prints record n (the last one repeats). stderr: print to standard error;
//              nonl: drop the final newline; slow: pause 20 ms after every line;
//              printenv: first print "NAME=<value>" (or "NAME unset"); signal: end by
//              signal N after the output; hang: after the output, start a child that
//              keeps the output open (its pid goes to the file hang_child) and wait
//              for ever.
//   count      number of runs so far (kept by this program)
//   calls      appended per run: "CALL <real time> <argc>\n" and "<len>:<arg>\n" per argument
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Response {
    int status = 0;
    bool to_stderr = false;
    bool no_newline = false;
    bool slow = false;
    int signal = 0;
    bool hang = false;
    std::string printenv;
    std::vector<std::string> lines;
};

std::vector<Response> read_responses(const std::string& path) {
    std::vector<Response> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "@@ ") == 0) {
            Response r;
            std::istringstream words(line.substr(3));
            std::string w;
            while (words >> w) {
                if (w.compare(0, 5, "exit=") == 0) r.status = atoi(w.c_str() + 5);
                if (w == "stderr") r.to_stderr = true;
                if (w == "nonl") r.no_newline = true;
                if (w == "slow") r.slow = true;
                if (w.compare(0, 7, "signal=") == 0) r.signal = atoi(w.c_str() + 7);
                if (w == "hang") r.hang = true;
                if (w.compare(0, 9, "printenv=") == 0) r.printenv = w.substr(9);
            }
            out.push_back(r);
        } else if (!out.empty()) {
            out.back().lines.push_back(line);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir_env = getenv("HV_FAKE_DIR");
    if (!dir_env) return 99;
    std::string dir = dir_env;

    int count = 0;
    {
        std::ifstream in(dir + "/count");
        in >> count;
    }
    {
        std::ofstream out(dir + "/count", std::ios::trunc);
        out << count + 1 << "\n";
    }

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    {
        std::ofstream calls(dir + "/calls", std::ios::app | std::ios::binary);
        char head[96];
        snprintf(head, sizeof(head), "CALL %.6f %d\n", tv.tv_sec + tv.tv_usec / 1e6, argc - 1);
        calls << head;
        for (int i = 1; i < argc; i++) {
            std::string a = argv[i];
            calls << a.size() << ":" << a << "\n";
        }
    }

    std::vector<Response> responses = read_responses(dir + "/responses");
    if (responses.empty()) return 0;
    const Response& r =
        responses[static_cast<size_t>(count) < responses.size() ? static_cast<size_t>(count)
                                                                : responses.size() - 1];
    FILE* f = r.to_stderr ? stderr : stdout;
    if (!r.printenv.empty()) {
        const char* v = getenv(r.printenv.c_str());
        if (v) {
            fprintf(f, "%s=%s\n", r.printenv.c_str(), v);
        } else {
            fprintf(f, "%s unset\n", r.printenv.c_str());
        }
        fflush(f);
    }
    for (size_t i = 0; i < r.lines.size(); i++) {
        fputs(r.lines[i].c_str(), f);
        if (!(r.no_newline && i + 1 == r.lines.size())) fputc('\n', f);
        fflush(f);
        if (r.slow) usleep(20000);
    }
    if (r.signal) kill(getpid(), r.signal);
    if (r.hang) {
        pid_t child = fork();
        if (child == 0) {
            for (;;) pause();
        }
        std::ofstream(dir + "/hang_child") << child << "\n";
        for (;;) pause();
    }
    return r.status;
}
