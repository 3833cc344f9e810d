#include "driver/job_reference.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The man page is made from --help of a program in its build tree and names the
// installed reference in place of this text, so the two must stay alike.
const char* const SOURCE_REFERENCE = "docs/job-authors.md in kelvane's sources";

std::string parent_dir(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string job_reference_path() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string prefix = parent_dir(parent_dir(exe));
        if (prefix == "/") prefix = "";
        std::string path = prefix + "/share/doc/kelvane/job-authors.md";
        struct stat st;
        if (!prefix.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return SOURCE_REFERENCE;
}
