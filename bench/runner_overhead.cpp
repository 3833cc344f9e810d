// How much the command runner adds to one VBoxManage run: the same program
// with the same arguments, once through the runner and once started directly
// (spawned with its output on a pipe, read to the end, waited for). The two
// are interleaved so that load on the machine hits both alike.
//
//   kelvane-bench-runner [--build DIR] [--runs N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hypervisor/vboxmanage.h"

extern char** environ;

#ifndef KELVANE_BUILD_DIR
#define KELVANE_BUILD_DIR "build"
#endif

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts VBoxManage with argv, output and errors on one pipe, as the runner captures them.
int run_direct(const char* const* argv, std::string& output) {
    output.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string build = KELVANE_BUILD_DIR;
    int runs = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--build") {
            build = argv[i + 1];
        } else if (a == "--runs") {
            runs = atoi(argv[i + 1]);
        } else {
            fprintf(stderr, "usage: kelvane-bench-runner [--build DIR] [--runs N]\n");
            return 2;
        }
    }
    if (runs < 1) runs = 1;

    // A throw-away home, so the runs touch no one else's simulator state.
    char home[] = "/tmp/kelvane-bench-runner.XXXXXX";
    if (!mkdtemp(home)) return 1;
    std::string path = build + "/sim/vboxmanage/bin:" + (getenv("PATH") ? getenv("PATH") : "/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("VBOX_USER_HOME", home, 1);
    if (chdir(home) != 0) return 1;

    // What poll runs every pass, against a machine that exists.
    std::string out;
    std::string create =
        "VBoxManage -q createvm --name bench --basefolder \"" + std::string(home) + "\" --register";
    vboxmanage::VBOX_VM::vbm_popen_raw(create, out);
    const char* direct_argv[] = {"VBoxManage",        "-q",   "showvminfo", "bench",
                                 "--machinereadable", nullptr};

    vboxmanage::VBOX_VM vm;
    std::vector<double> through, direct;
    std::string runner_output, direct_output;
    for (int i = 0; i < runs + 20; i++) {
        std::string command = "showvminfo \"bench\" --machinereadable ";
        double t0 = now();
        int a = vm.vbm_popen(command, runner_output, "VM state", false, false, false);
        double t1 = now();
        int b = run_direct(direct_argv, direct_output);
        double t2 = now();
        if (a != 0 || b != 0 || runner_output != direct_output) {
            fprintf(stderr, "runs differ or failed: runner %d, direct %d\n", a, b);
            return 1;
        }
        if (i < 20) continue;  // warm-up
        through.push_back(t1 - t0);
        direct.push_back(t2 - t1);
    }

    std::string rm = std::string("rm -rf '") + home + "'";
    if (system(rm.c_str())) {
    }

    double mt = median(through), md = median(direct);
    double sum_t = 0, sum_d = 0;
    for (double v : through) sum_t += v;
    for (double v : direct) sum_d += v;
    printf("VBoxManage showvminfo, %d runs each (median, mean)\n", runs);
    printf("  through the runner   %8.3f ms  %8.3f ms\n", mt * 1e3, sum_t / runs * 1e3);
    printf("  started directly     %8.3f ms  %8.3f ms\n", md * 1e3, sum_d / runs * 1e3);
    printf("  runner's overhead    %8.3f ms  %8.3f ms\n", (mt - md) * 1e3,
           (sum_t - sum_d) / runs * 1e3);
    return 0;
}
