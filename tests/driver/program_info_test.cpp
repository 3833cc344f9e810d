// kelvane --help and --version answer in a job directory without starting the
// job: exit 0, the text on standard output, and the directory left as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <string>

#include "driver/driver_main.h"
#include "driver/support/driver_fixture.h"

namespace {

const std::string kKelvane = std::string(KELVANE_BUILD_DIR) + "/driver/program/kelvane";

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

struct InfoCase {
    const char* args;
    std::string expected;
};

const std::string kVersion = "kelvane " + std::to_string(KELVANE_VERSION_MAJOR) + "." +
                             std::to_string(KELVANE_VERSION_MINOR) + "." +
                             std::to_string(KELVANE_VERSION_RELEASE) + "\n";

TEST(ProgramInfo, AnswersWithoutTouchingTheJob) {
    const InfoCase cases[] = {
        {"--help", "usage: kelvane"},
        {"--version", kVersion},
        // Among the client's own options it still only prints.
        {"--ncpus 2 --help", "usage: kelvane"},
        {"--register_only --version", kVersion},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.args);
        drvtest::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        drvtest::write_text("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
        std::set<std::string> before = entries(".");

        // No VBoxManage on PATH either: nothing may be run.
        std::string command = "PATH=/nonexistent " + kKelvane + " " + c.args + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        int status = pclose(p);

        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(out.find(c.expected), 0u) << out;
        EXPECT_EQ(entries("."), before);
    }
}

}  // namespace
