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
    char* made = mkdtemp(&tmpl[0]);
    if (made) path_ = made;
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
}

TempDir::~TempDir() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
        // Nothing sensible to do; the tree is still removed below.
    }
    if (!path_.empty()) remove_tree(path_);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

}  // namespace drvtest
