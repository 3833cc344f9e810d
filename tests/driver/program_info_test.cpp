// kelvane --help and --version answer in a job directory without starting the
// job: exit 0, the text on standard output, and the directory left as it was.
// Away from a slot kelvane starts nothing at all.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs kelvane with args in the current directory, no VBoxManage reachable.
ProgramRun run_kelvane(const std::string& program, const std::string& args, const char* streams) {
    std::string command = "PATH=/nonexistent " + program + " " + args + " " + streams;
    ProgramRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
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
        {"--help", "Usage: kelvane"},
        {"-h", "Usage: kelvane"},
        {"--version", kVersion},
        {"-V", kVersion},
        // Among the client's own options it still only prints.
        {"--ncpus 2 --help", "Usage: kelvane"},
        {"--register_only --version", kVersion},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.args);
        drvtest::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        drvtest::write_text("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");
        std::set<std::string> before = entries(".");

        ProgramRun r = run_kelvane(kKelvane, c.args, "2>&1");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find(c.expected), 0u) << r.out;
        EXPECT_EQ(entries("."), before);
    }
}

// A mistyped option or a start in the wrong directory must not leave a log,
// traces and a marker behind, nor wait for a client.
TEST(ProgramInfo, OutsideASlotPrintsTheUsageAndStartsNothing) {
    const InfoCase cases[] = {
        {"", "not a job slot"},
        {"--chek-job .", "unknown option '--chek-job'"},
        {"--ncpus 2 --bogus", "unknown option '--bogus'"},
        // An option's value is not an option of its own.
        {"--trickle -5", "not a job slot"},
        {"-x --register_only", "unknown option '-x'"},
    };
    for (const InfoCase& c : cases) {
        SCOPED_TRACE(c.args);
        drvtest::TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        ProgramRun r = run_kelvane(kKelvane, c.args, "2>&1 >/dev/null");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Usage: kelvane"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("unknown option '-5'"), std::string::npos) << r.out;
        EXPECT_EQ(entries("."), (std::set<std::string>{".", ".."}));
    }
}

// Installed as PREFIX/bin/kelvane, the texts name the reference installed beside
// it; run from elsewhere, the one in the sources.
TEST(ProgramInfo, NamesTheInstalledReference) {
    drvtest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir("bin", 0755), 0);
    ASSERT_EQ(system(("cp " + kKelvane + " bin/kelvane").c_str()), 0);
    const std::string program = dir.path() + "/bin/kelvane";
    const std::string installed = dir.path() + "/share/doc/kelvane/job-authors.md";
    drvtest::write_text("vbox_job.xml", "<vbox_job>\n</vbox_job>\n");

    for (const char* args : {"--help", "--check-job ."}) {
        SCOPED_TRACE(args);
        ProgramRun r = run_kelvane(program, args, "2>&1");
        EXPECT_NE(r.out.find("docs/job-authors.md in kelvane's sources"), std::string::npos)
            << r.out;
    }
    ASSERT_EQ(system("mkdir -p share/doc/kelvane && touch share/doc/kelvane/job-authors.md"), 0);
    for (const char* args : {"--help", "--check-job .", "--check-job missing-dir"}) {
        SCOPED_TRACE(args);
        ProgramRun r = run_kelvane(program, args, "2>&1");
        EXPECT_NE(r.out.find(installed), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("in kelvane's sources"), std::string::npos) << r.out;
    }
}

}  // namespace
