/*
 * Wraps standard streams and POSIX calls for the tests and reports no errors: a failed read gives
 * empty text, and failed writes or removals pass silently. TempDir keeps just a path, which its
 * destructor hands to remove_tree.
 */
#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {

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

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may leave a directory without the rights to list or empty it.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // Following these entries would recurse forever or climb into the parent
                // directory.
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

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name. On failure
    // path_ stays empty and the destructor removes nothing.
    if (mkdtemp(&tmpl[0])) path_ = tmpl;
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

}  // namespace testsupport
