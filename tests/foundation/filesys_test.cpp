// File-system wrappers, the lock file against a second process, and directory scans.
#include "foundation/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "foundation/error_numbers.h"

// Checks the file wrappers by their effect on a real temporary directory, which the fixture makes
// for each test and removes afterwards. File contents are prepared and read back with plain stdio,
// not with the wrappers under test. The lock tests need a rival in another process, so LockHolder
// starts one with this process's environment and talks to it through two pipes. Failures are
// checked by their error codes and, where a wrapper may retry, by the time they take.
extern char** environ;

namespace {

// Steady, so a change of the wall clock during a test does not disturb the measured waits.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With a directory of its own, each test can rely on names such as missing not existing, and tests
// running side by side do not meet.
class Filesys : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(nullptr, mkdtemp(dir_)); }
    void TearDown() override {
        // Write permission is given back first, because rm cannot empty a directory that its owner
        // may not write to.
        std::string cmd = std::string("chmod -R u+w '") + dir_ + "'; rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string path(const std::string& name) const { return std::string(dir_) + "/" + name; }
    // A failed ASSERT returns only from this helper, so the calling test goes on after it.
    void write(const std::string& name, const std::string& content) {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string read(const std::string& name) {
        std::string s;
        FILE* f = fopen(path(name).c_str(), "rb");
        // The marker text lets a test tell a missing file from an empty one, which reads as an
        // empty string.
        if (!f) return "<missing>";
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    // A writable array, since mkdtemp() puts the real name in place of the six X characters;
    // path() gives usable names only after SetUp().
    char dir_[32] = "/tmp/kelvane-fs-XXXXXX";
};

TEST_F(Filesys, FopenRetryOnMissingFileForReadingFailsAtOnce) {
    double start = monotonic();
    EXPECT_EQ(nullptr, fopen_retry(path("missing").c_str(), "r"));
    EXPECT_EQ(nullptr, fopen_retry(path("missing").c_str(), "rb"));
    // The bound covers both calls together, so neither read mode may wait before giving up.
    EXPECT_LT(monotonic() - start, 0.05);
}

TEST_F(Filesys, FopenRetryInMissingDirectoryFailsAfterOneShortWait) {
    double start = monotonic();
    EXPECT_EQ(nullptr, fopen_retry(path("no/such/file").c_str(), "w"));
    // The bound leaves room for one wait of up to about a second and rejects a longer series of
    // retries.
    EXPECT_LE(monotonic() - start, 1.1);
}

TEST_F(Filesys, FopenRetryOpensCloseOnExec) {
    FILE* f = fopen_retry(path("new").c_str(), "w");
    ASSERT_NE(nullptr, f);
    // Without this flag, a program started while the file is open would inherit the descriptor.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fputs("x", f);
    fclose(f);
    f = fopen_retry(path("new").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
}

TEST_F(Filesys, WriteFileAtomicReplacesWholeAndLeavesNoTemporary) {
    // The old text is longer than the new one, so writing over it in place without truncation
    // would leave a tail.
    write("marker", "old contents that are longer\n");
    EXPECT_EQ(0, write_file_atomic(path("marker").c_str(), "new\n"));
    EXPECT_EQ("new\n", read("marker"));
    EXPECT_EQ("<missing>", read("marker.tmp"));

    // A temporary that is a link is not written through, and the old file stays.
    ASSERT_EQ(0, symlink(path("elsewhere").c_str(), path("marker.tmp").c_str()));
    // The link points to a name that does not exist, so following it would create elsewhere; the
    // check below finds it still missing.
    EXPECT_EQ(ERR_FOPEN, write_file_atomic(path("marker").c_str(), "through the link\n"));
    EXPECT_EQ("new\n", read("marker"));
    EXPECT_EQ("<missing>", read("elsewhere"));

    EXPECT_EQ(ERR_FOPEN, write_file_atomic(path("no-such-dir/marker").c_str(), "x"));
}

TEST_F(Filesys, PathTests) {
    write("file", "x");
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    ASSERT_EQ(0, symlink(path("file").c_str(), path("link").c_str()));
    ASSERT_EQ(0, symlink(path("gone").c_str(), path("dangling").c_str()));
    // file_exists() and is_dir() follow links while is_symlink() looks at the link itself. A
    // dangling link is therefore a link that does not exist.
    struct Case {
        const char* name;
        bool exists, dir, link;
    } cases[] = {
        {"file", true, false, false},     {"dir", true, true, false},
        {"link", true, false, true},      {"dangling", false, false, true},
        {"missing", false, false, false},
    };
    for (const Case& c : cases) {
        std::string p = path(c.name);
        EXPECT_EQ(c.exists, file_exists(p.c_str())) << c.name;
        EXPECT_EQ(c.dir, is_dir(p.c_str())) << c.name;
        EXPECT_EQ(c.link, is_symlink(p.c_str())) << c.name;
    }
}

TEST_F(Filesys, MakeDir) {
    // A umask of 077 would cut 0771 down to 0700, so the mode check below fails if make_dir() lets
    // the caller's umask apply.
    mode_t old_mask = umask(077);
    EXPECT_EQ(0, make_dir(path("d").c_str()));
    umask(old_mask);
    struct stat sbuf;
    ASSERT_EQ(0, stat(path("d").c_str(), &sbuf));
    EXPECT_TRUE(S_ISDIR(sbuf.st_mode));
    EXPECT_EQ(0771u, sbuf.st_mode & 07777) << "the caller's umask must not narrow the mode";
    // umask is restored.
    mode_t now = umask(022);
    // The umask can only be read by setting it, so the 022 used for reading is replaced at once by
    // the value found.
    umask(now);
    EXPECT_EQ(old_mask, now);

    // An existing directory is left as it is.
    ASSERT_EQ(0, chmod(path("d").c_str(), 0700));
    EXPECT_EQ(0, make_dir(path("d").c_str()));
    ASSERT_EQ(0, stat(path("d").c_str(), &sbuf));
    // 0700 differs from the 0771 of a new directory, so the mode shows whether the existing one
    // was changed.
    EXPECT_EQ(0700u, sbuf.st_mode & 07777);

    EXPECT_EQ(ERR_MKDIR, make_dir(path("missing/d").c_str()));
    write("plain", "x");
    // An existing path counts as success only if it is a directory.
    EXPECT_EQ(ERR_MKDIR, make_dir(path("plain").c_str()));
}

TEST_F(Filesys, DeleteFile) {
    // For delete_file() a file that is already gone is a success; unlink_file() reports the same
    // case as ERR_UNLINK.
    EXPECT_EQ(0, delete_file(path("missing").c_str()));
    write("f", "x");
    EXPECT_EQ(0, delete_file(path("f").c_str()));
    EXPECT_FALSE(file_exists(path("f").c_str()));
    EXPECT_EQ(ERR_UNLINK, unlink_file(path("f").c_str()));
}

TEST_F(Filesys, UndeletableFileIsReportedAfterAboutFiveSeconds) {
    // unlink() refuses a directory whoever we are, so this path cannot be deleted.
    ASSERT_EQ(0, mkdir(path("stuck").c_str(), 0700));
    // Cleared so that the name compared at the end can only come from this call.
    velor_failed_file[0] = 0;
    double start = monotonic();
    EXPECT_EQ(ERR_UNLINK, delete_file(path("stuck").c_str()));
    double t = monotonic() - start;
    // The lower bound shows that the first refusal did not end the attempt; the upper one leaves
    // 2.5 s for a slow machine.
    EXPECT_GE(t, 4.9);
    EXPECT_LT(t, 7.5);
    EXPECT_STREQ(path("stuck").c_str(), velor_failed_file);
}

TEST_F(Filesys, CopyFileCopiesContentAndPermissionBits) {
    // The sizes cover no data, exactly 65536 bytes, and 3 * 65536 + 17 = 196625 bytes, which
    // leaves a short remainder after whole blocks.
    struct Case {
        const char* name;
        size_t size;
        mode_t mode;
    } cases[] = {
        {"empty", 0, 0640},
        {"small", 100, 0600},
        {"block", 65536, 0644},
        {"large", 65536 * 3 + 17, 0751},
    };
    for (const Case& c : cases) {
        std::string content;
        // The pattern repeats every 251 bytes, which does not divide 65536, so a block of that
        // size copied twice or in the wrong order changes the content.
        for (size_t i = 0; i < c.size; i++) content += (char)(i * 31 % 251);
        write(c.name, content);
        // Set explicitly, since the mode that fopen() gives a new file depends on the umask.
        ASSERT_EQ(0, chmod(path(c.name).c_str(), c.mode));
        std::string dst = std::string(c.name) + ".copy";
        EXPECT_EQ(0, copy_file(path(c.name).c_str(), path(dst).c_str())) << c.name;
        EXPECT_EQ(content, read(dst)) << c.name;
        struct stat sbuf;
        ASSERT_EQ(0, stat(path(dst).c_str(), &sbuf));
        EXPECT_EQ(c.mode, sbuf.st_mode & 07777) << c.name;
    }
}

TEST_F(Filesys, CopyFileReplacesALongerDestination) {
    write("src", "short");
    write("dst", "a much longer earlier content");
    EXPECT_EQ(0, copy_file(path("src").c_str(), path("dst").c_str()));
    EXPECT_EQ("short", read("dst"));
}

TEST_F(Filesys, CopyFileFailures) {
    write("src", "x");
    EXPECT_EQ(ERR_FOPEN, copy_file(path("missing").c_str(), path("dst").c_str()));
    // A source that cannot be opened must not leave an empty destination behind.
    EXPECT_FALSE(file_exists(path("dst").c_str()));
    EXPECT_EQ(ERR_FOPEN, copy_file(path("src").c_str(), path("no/dst").c_str()));
    // A directory opens for reading but cannot be read; that is no copy.
    ASSERT_EQ(0, mkdir(path("dir").c_str(), 0700));
    EXPECT_EQ(ERR_FREAD, copy_file(path("dir").c_str(), path("dst").c_str()));
}

TEST_F(Filesys, CopyFileReportsAFullDisk) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
    write("src", "some bytes");
    // Opening /dev/full works but writing to it fails with a full-disk error. Ten bytes fit in a
    // stdio buffer, so with buffered output the error shows only at the flush or close.
    EXPECT_EQ(ERR_FWRITE, copy_file(path("src").c_str(), "/dev/full"));
}

TEST_F(Filesys, FileSize) {
    write("f", std::string(12345, 'x'));
    double size = -1;
    EXPECT_EQ(0, file_size(path("f").c_str(), size));
    EXPECT_EQ(12345.0, size);
    write("e", "");
    EXPECT_EQ(0, file_size(path("e").c_str(), size));
    EXPECT_EQ(0.0, size);
    size = 7;
    EXPECT_EQ(ERR_NOT_FOUND, file_size(path("missing").c_str(), size));
    // On failure the caller's value is left as it was.
    EXPECT_EQ(7.0, size);
}

TEST_F(Filesys, RelativeToAbsolute) {
    char old_cwd[4096];
    ASSERT_NE(nullptr, getcwd(old_cwd, sizeof(old_cwd)));
    ASSERT_EQ(0, chdir(dir_));
    // Read back instead of taken from dir_, because getcwd() gives the resolved path and /tmp may
    // be a link.
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    char buf[4096];
    relative_to_absolute("", buf);
    EXPECT_STREQ(cwd, buf);
    relative_to_absolute("shared/x", buf);
    EXPECT_EQ(std::string(cwd) + "/shared/x", buf);
    // A name that would overflow the buffer is cut, not written past it.
    std::string huge(5000, 'n');
    relative_to_absolute(huge.c_str(), buf);
    // The 4096-byte buffer holds 4095 characters and the terminating zero.
    EXPECT_EQ(4095u, strlen(buf));
    // The working directory belongs to the whole process, so it is put back before TearDown()
    // removes the current one.
    ASSERT_EQ(0, chdir(old_cwd));
}

TEST_F(Filesys, DirScanner) {
    ASSERT_EQ(0, mkdir(path("dots").c_str(), 0700));
    write("dots/.hidden", "");
    write("dots/..also", "");
    {
        // Every name that starts with a dot is skipped, not just the two standard entries, so this
        // directory scans as empty.
        DIR_SCANNER scanner(path("dots"));
        std::string name;
        EXPECT_FALSE(scanner.scan(name));
    }
    ASSERT_EQ(0, mkdir(path("mixed").c_str(), 0700));
    write("mixed/a", "");
    write("mixed/.b", "");
    write("mixed/c.txt", "");
    ASSERT_EQ(0, mkdir(path("mixed/sub").c_str(), 0700));
    {
        DIR_SCANNER scanner(path("mixed"));
        // A set, because the order in which a directory lists its entries is not defined.
        std::set<std::string> names;
        std::string name;
        while (scanner.scan(name)) names.insert(name);
        EXPECT_EQ((std::set<std::string>{"a", "c.txt", "sub"}), names);
        // After the end a further call still returns false and does not start the scan again.
        EXPECT_FALSE(scanner.scan(name));
    }
    // A directory that cannot be opened scans like an empty one, and the caller's string is not
    // touched.
    DIR_SCANNER missing(path("missing"));
    std::string name = "unchanged";
    EXPECT_FALSE(missing.scan(name));
    EXPECT_EQ("unchanged", name);
}

// A lock holder in a process of its own, talking through pipes.
class LockHolder {
  public:
    // Starts the program with the lock path as its argument and the two pipes as its standard
    // input and output. result() then reads its answer, and release() ends it by closing its
    // input.
    explicit LockHolder(const std::string& lock_path) {
        int out[2], in[2];
        // After a failure here the members keep -1 and null, so result() gives 1 and release() has
        // nothing to do.
        if (pipe(out) || pipe(in)) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The child must not keep the write end of its own input, or it would never see end of
        // file when the parent closes to_child_.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string prog = KELVANE_BUILD_DIR "/test-programs/foundation_lock_holder";
        char* argv[] = {(char*)prog.c_str(), (char*)lock_path.c_str(), nullptr};
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops the child's ends. If it kept out[1], the read in result() would hang
        // instead of ending when the child dies without an answer.
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = fdopen(out[0], "r");
    }
    // Also runs when a failed ASSERT leaves the test early, so the child is still waited for.
    ~LockHolder() { release(); }

    // The holder's lock result, or 1 when it did not answer.
    int result() {
        int r = 1;
        if (!from_child_ || fscanf(from_child_, "%d", &r) != 1) return 1;
        return r;
    }
    // Ends the holder and waits for it; its lock goes with it.
    void release() {
        // The input is closed before waitpid(), because end of file is what ends the child; the
        // other order would block. Resetting the fields makes a second call, such as the
        // destructor's, do nothing.
        if (to_child_ >= 0) close(to_child_);
        to_child_ = -1;
        if (from_child_) fclose(from_child_);
        from_child_ = nullptr;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    FILE* from_child_ = nullptr;
};

TEST_F(Filesys, FileLockExcludesASecondProcess) {
    std::string lock_path = path("velor_lockfile");
    LockHolder holder(lock_path);
    // Reading the answer also makes sure that the other process has the lock before this one tries
    // for it.
    ASSERT_EQ(0, holder.result());

    FILE_LOCK lock;
    EXPECT_EQ(ERR_FCNTL, lock.lock(lock_path.c_str()));
    EXPECT_FALSE(lock.locked);
    // The refused descriptor stays open for the next attempt.
    EXPECT_GE(lock.fd, 0);

    // The child has been waited for when this returns, and a process's locks end with it, so the
    // next attempt can succeed at once.
    holder.release();
    EXPECT_EQ(0, lock.lock(lock_path.c_str()));
    EXPECT_TRUE(lock.locked);

    // Now we hold it and another process is refused.
    LockHolder second(lock_path);
    EXPECT_EQ(ERR_FCNTL, second.result());
    second.release();

    EXPECT_EQ(0, lock.unlock(lock_path.c_str()));
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(lock.locked);
    // unlock() removes the file too, whereas destroying a FILE_LOCK leaves it in place.
    EXPECT_FALSE(file_exists(lock_path.c_str()));
}

TEST_F(Filesys, FileLockCreatesTheFileAndReleasesOnDestruction) {
    std::string lock_path = path("lock");
    {
        FILE_LOCK lock;
        EXPECT_EQ(-1, lock.fd);
        EXPECT_FALSE(lock.locked);
        ASSERT_EQ(0, lock.lock(lock_path.c_str()));
        struct stat sbuf;
        ASSERT_EQ(0, stat(lock_path.c_str(), &sbuf));
        EXPECT_TRUE(S_ISREG(sbuf.st_mode));
        EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);
    }
    // Destruction closed the descriptor (another process can lock) but left the file.
    EXPECT_TRUE(file_exists(lock_path.c_str()));
    LockHolder holder(lock_path);
    EXPECT_EQ(0, holder.result());
}

TEST_F(Filesys, FileLockInMissingDirectoryIsOpenFailure) {
    FILE_LOCK lock;
    EXPECT_EQ(ERR_OPEN, lock.lock(path("missing/lock").c_str()));
    // A failed open leaves no descriptor, unlike a refused lock, which keeps it for the next
    // attempt.
    EXPECT_EQ(-1, lock.fd);
    EXPECT_FALSE(lock.locked);
}

}  // namespace
