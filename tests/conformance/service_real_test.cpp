// What the real VBoxManage on a Linux host prints when its VirtualBox service cannot be reached,
// and that the runner takes it as transient. The service binary of the chroot is made
// unexecutable for the test only and restored however the test ends; the run holds the
// real-tool lock (scripts/real-vbox-tests.sh), so no other user sees the broken service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "conformance/support/conformance.h"
#include "hypervisor/vboxmanage.h"

namespace {

// The chroot the tool's wrapper runs in: KELVANE_REAL_VBOX_ROOT, else the wrapper's default.
std::string chroot_root(const std::string& program) {
    const char* env = getenv("KELVANE_REAL_VBOX_ROOT");
    if (env && *env) return env;
    std::string text = conformance::read_text(program);
    const std::string key = "R=${KELVANE_REAL_VBOX_ROOT:-";
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = text.find('}', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// A crashed earlier run may have left the binary without its execute bits.
bool restore_leftover(const std::string& svc) {
    struct stat st;
    if (stat(svc.c_str(), &st) != 0) return false;
    if ((st.st_mode & 0111) != 0) return true;
    std::cerr << "NOTE: restoring the execute bits of " << svc << " left by an earlier run\n";
    return chmod(svc.c_str(), (st.st_mode & 07777) | 0111) == 0;
}

// Takes the execute bits away for its lifetime.
class ServiceBlocked {
  public:
    explicit ServiceBlocked(std::string svc) : svc_(std::move(svc)) {
        struct stat st;
        if (stat(svc_.c_str(), &st) != 0) return;
        mode_ = st.st_mode & 07777;
        ok_ = chmod(svc_.c_str(), mode_ & ~0111) == 0;
    }
    ~ServiceBlocked() {
        if (ok_ && chmod(svc_.c_str(), mode_) != 0) ADD_FAILURE() << "cannot restore " << svc_;
    }
    bool ok() const { return ok_; }
    ServiceBlocked(const ServiceBlocked&) = delete;
    ServiceBlocked& operator=(const ServiceBlocked&) = delete;

  private:
    std::string svc_;
    mode_t mode_ = 0;
    bool ok_ = false;
};

// The pid of a running VirtualBox service, 0 when there is none.
pid_t service_pid() {
    FILE* p = popen("pgrep -x VBoxSVC", "r");
    if (!p) return 0;
    int pid = 0;
    if (fscanf(p, "%d", &pid) != 1) pid = 0;
    pclose(p);
    return pid;
}

class RealService : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_REAL_VBOXMANAGE(program);
        std::string root = chroot_root(program);
        ASSERT_FALSE(root.empty()) << "cannot tell the chroot of " << program;
        svc = root + "/usr/lib/virtualbox/VBoxSVC";
        ASSERT_TRUE(conformance::exists(svc)) << svc;
        ASSERT_TRUE(restore_leftover(svc)) << svc;
        // A running service would answer the call: wait for the one of an earlier test to end.
        ASSERT_TRUE(conformance::wait_for_service_exit(60))
            << "the VirtualBox service of another run does not end";
        work = conformance::make_work_dir("svc");
        real = conformance::Tool{"real", program, conformance::real_home(), work};
    }
    void TearDown() override {
        if (!real.program.empty()) {
            // The service is back: the next real call works again.
            conformance::Result r = real.run("list vms");
            EXPECT_EQ(r.status, 0) << r.merged();
        }
        conformance::remove_work_dir(work);
    }

    void print(const char* what, const conformance::Result& r) {
        std::cout << what << ", exit status " << r.status << "\nstdout:\n"
                  << r.out << "stderr:\n"
                  << r.err;
    }

    std::string svc, work;
    conformance::Tool real;
};

TEST_F(RealService, AServiceThatCannotStartIsRetriedAsUnreachable) {
    std::unique_ptr<ServiceBlocked> blocked(new ServiceBlocked(svc));
    ASSERT_TRUE(blocked->ok()) << "cannot take the execute bits of " << svc;

    conformance::Result r = real.run("list vms");
    print("list vms without a service", r);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("VBoxManage: error: Failed to create the VirtualBox object!"),
              std::string::npos);
    EXPECT_NE(r.err.find("Most likely, the VirtualBox COM server is not running or failed to "
                         "start."),
              std::string::npos);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(vboxmanage::VBOX_VM::is_service_unreachable(r.code, r.merged())) << r.code;

    // The runner through the real tool: retried with the note, then given up as failed.
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    ASSERT_EQ(chdir(work.c_str()), 0);
    setenv("PATH", (real.program.substr(0, real.program.rfind('/')) + ":" + old_path).c_str(), 1);
    setenv("VBOX_USER_HOME", real.home.c_str(), 1);
    vboxmanage::VBOX_VM vm;
    std::string command = "list vms", output;
    int rc = vm.vbm_popen(command, output, "service check");
    std::string trace = conformance::read_text(work + "/vbox_trace.txt");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(chdir(old_cwd), 0);
    std::cout << "runner result " << rc << "\n" << output;
    EXPECT_NE(rc, 0);
    EXPECT_NE(output.find("Unable to communicate with VirtualBox"), std::string::npos);
    size_t runs = 0;
    for (size_t at = 0; (at = trace.find("\nCommand: ", at)) != std::string::npos; at++) runs++;
    EXPECT_GT(runs, 1u) << "not retried:\n" << trace;

    blocked.reset();
    r = real.run("list vms");
    print("list vms after the service is restored", r);
    EXPECT_EQ(r.status, 0);
}

// The service stopped while a call uses it: a call that runs until stopped, and the service it
// started ended by its pid. The call keeps running and repeats the error at every period, so
// its exit status is not the tool's own; the text is.
TEST_F(RealService, AServiceKilledDuringACallIsUnreachable) {
    std::string out = work + "/collect.out", err = work + "/collect.err";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setpgid(0, 0);
        setenv("VBOX_USER_HOME", real.home.c_str(), 1);
        if (chdir(work.c_str()) != 0) _exit(127);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0) _exit(127);
        dup2(o, 1);
        dup2(e, 2);
        execl(real.program.c_str(), real.program.c_str(), "-q", "metrics", "collect", "--period",
              "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(child, child);
    pid_t svc_pid = 0;
    for (int i = 0; i < 100 && !svc_pid; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        svc_pid = service_pid();
    }
    // Let the call get under way before its service goes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (svc_pid) kill(svc_pid, SIGTERM);
    // The call does not end: it reports the failure at every period. Stopped once it has.
    int st = 0;
    bool ended = false, reported = false;
    for (int i = 0; i < 200 && !ended && !reported; i++) {
        ended = waitpid(child, &st, WNOHANG) == child;
        reported = conformance::read_text(err).find("(0x") != std::string::npos;
        if (!ended && !reported) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        kill(-child, SIGKILL);
        waitpid(child, &st, 0);
    }
    ASSERT_NE(svc_pid, 0) << "the call started no service";
    ASSERT_TRUE(ended || reported) << "the call did not notice that its service went";
    conformance::Result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = conformance::read_text(out);
    r.err = conformance::read_text(err);
    std::string reader = "cat '" + out + "' '" + err + "'", merged;
    r.code = vboxmanage::VBOX_VM::vbm_popen_raw(reader, merged);
    // Its standard output is the metrics table, of no interest here.
    std::cout << "metrics collect, its service stopped, "
              << (ended ? "exit status " + std::to_string(r.status)
                        : std::string("still running (stopped by the test)"))
              << "\nstderr:\n"
              << r.err;
    if (ended) {
        EXPECT_EQ(r.status, 1);
    }
    // Which of the two a call reports depends on how far it got when the service went: under
    // load the real tool gives NS_ERROR_ABORT as often as NS_ERROR_CALL_FAILED.
    EXPECT_TRUE(r.code == vboxmanage::VBOX_CODE_CALL_FAILED ||
                r.code == vboxmanage::VBOX_CODE_ABORTED)
        << std::hex << r.code;
    EXPECT_NE(r.err.find("(extended info not available)"), std::string::npos);
    EXPECT_TRUE(vboxmanage::VBOX_VM::is_service_unreachable(r.code, r.merged()));
    // The service is gone before TearDown's call starts a new one.
    EXPECT_TRUE(conformance::wait_for_service_exit(30));
}

}  // namespace
