// Fails a driver test that runs VBoxManage in its own process: a stand-in
// VBoxManage first on PATH notes every run and refuses it, and the test that
// made one fails at its end with the command lines. Whole-program runs are not
// touched: they put the simulator first on the PATH of the program they start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/files.h"

namespace {

class ToolGuard : public testing::EmptyTestEventListener {
  public:
    // Made when the tests start (not when they are only listed), removed when they end.
    void OnTestProgramStart(const testing::UnitTest&) override {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-tool-guard-XXXXXX";
        if (!mkdtemp(&tmpl[0])) return;
        dir_ = tmpl;
        runs_ = dir_ + "/runs";
        std::string tool = dir_ + "/VBoxManage";
        testsupport::write_text(tool,
                                "#!/bin/sh\n"
                                "printf '%s\\n' \"VBoxManage $*\" >> '" +
                                    runs_ +
                                    "'\n"
                                    "echo 'VBoxManage may not run in an in-process test' >&2\n"
                                    "exit 1\n");
        chmod(tool.c_str(), 0755);
        const char* path = getenv("PATH");
        setenv("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
    void OnTestProgramEnd(const testing::UnitTest&) override {
        if (!dir_.empty()) testsupport::remove_tree(dir_);
        dir_.clear();
        runs_.clear();
    }

    // Runs before the result is printed, so the failure is the test's own.
    void OnTestEnd(const testing::TestInfo&) override {
        if (runs_.empty()) return;
        std::string ran = testsupport::read_text(runs_);
        if (ran.empty()) return;
        unlink(runs_.c_str());
        ADD_FAILURE() << "the test ran VBoxManage in its own process:\n" << ran;
    }

  private:
    std::string dir_, runs_;
};

const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ToolGuard);
    return true;
}();

}  // namespace
