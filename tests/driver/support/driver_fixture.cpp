/*
 * Moves the test process into a new directory and back again. The working directory is
 * process-wide, so nested objects must be destroyed in reverse order of creation.
 */
#include "driver/support/driver_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace drvtest {

TempDir::TempDir() {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) old_cwd_ = cwd;
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-drv-XXXXXX";
    // mkdtemp overwrites the X's in place, hence the pointer into tmpl's own buffer.
    char* made = mkdtemp(&tmpl[0]);
    if (made) path_ = made;
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
}

TempDir::~TempDir() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
        // Nothing sensible to do; the tree is still removed below.
    }
    if (!path_.empty()) testsupport::remove_tree(path_);
}

}  // namespace drvtest
