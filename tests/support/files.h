// File helpers shared by the tests of every subsystem: whole-file text, a throw-away directory.
#ifndef KELVANE_TESTS_SUPPORT_FILES_H
#define KELVANE_TESTS_SUPPORT_FILES_H

#include <string>

namespace testsupport {

// Whole file as text; empty when missing.
std::string read_text(const std::string& path);
// Writes text to path, replacing it.
void write_text(const std::string& path, const std::string& text);
// Whether path names something (links followed).
bool exists(const std::string& path);
// Removes a directory tree; links are removed, never followed.
void remove_tree(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when destroyed.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "kelvane");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the directory could not be made.
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testsupport

#endif
