// Start-up pieces: command line, names, CPU count, memory size, checkpoint
// offset, shared directory and the state restored from the checkpoint file.
#include "driver/job_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/guest_files.h"
#include "driver/support/driver_fixture.h"
#include "foundation/md5.h"

using drvtest::read_text;
using drvtest::write_text;

namespace {

// Puts a program name at index 0, as main would receive it, so the cases list just the options.
// The options object starts fresh on each call, so a field that no argument touches shows its
// default.
DRIVER_OPTIONS parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kelvane");
    DRIVER_OPTIONS o;
    parse_command_line(static_cast<int>(args.size()), args.data(), o);
    return o;
}

}  // namespace

// Each row gives the expected value of all five fields, so an option that spills into another
// field fails too. Unknown words such as "junk" and "--other 7" are passed over without stopping
// the parse, names match by exact case ("--NCPUS" sets nothing), and "2x" yields the leading
// number 2.
TEST(CommandLine, OptionsAndTheValuePassRule) {
    struct Case {
        std::vector<const char*> args;
        double trickle, ncpus, memory;
        int vmimage;
        bool register_only;
    } cases[] = {
        {{}, 0, 0, 0, 0, false},
        {{"--trickle", "3600", "--ncpus", "2"}, 3600, 2, 0, 0, false},
        // The value of --trickle is the text "--ncpus", and the same pass then
        // sees "--ncpus" and takes 2.
        {{"--trickle", "--ncpus", "2"}, 0, 2, 0, 0, false},
        {{"--memory_size_mb", "511.5", "--vmimage", "3"}, 0, 0, 511.5, 3, false},
        {{"junk", "--register_only", "--other", "7"}, 0, 0, 0, 0, true},
        {{"--ncpus", "4", "--register_only"}, 0, 4, 0, 0, true},
        {{"--vmimage", "2x"}, 0, 0, 0, 2, false},
        {{"--NCPUS", "4"}, 0, 0, 0, 0, false},
        // A value-taking option given last has no value and is ignored.
        {{"--ncpus"}, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        DRIVER_OPTIONS o = parse(c.args);
        // The empty argument list has no first element to name the case by, hence the check before
        // indexing.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_DOUBLE_EQ(o.trickle_interval, c.trickle);
        EXPECT_DOUBLE_EQ(o.ncpus, c.ncpus);
        EXPECT_DOUBLE_EQ(o.memory_size_mb, c.memory);
        EXPECT_EQ(o.vmimage, c.vmimage);
        EXPECT_EQ(o.register_only, c.register_only);
    }
}

// The option wins whenever it is not 0, otherwise the init data's count is used. Either is rounded
// up to a whole number and is at least 1: 2.5 gives "3", and 0 with 0 gives "1". The result is
// text, so the expected values are strings.
TEST(CpuCount, FromOptionOrInitData) {
    struct Case {
        double aid, option;
        const char* expected;
    } cases[] = {
        {4, 0.5, "1"},  // the option is not 0, so its ceiling wins
        {1, 0, "1"},   {2.5, 0, "3"},           {1, 3, "3"}, {0, 0, "1"}, {8, 2, "2"},
        {0, 1, "1"},   {1, 1e12, "2147483647"},  // held to the int range
    };
    for (const Case& c : cases) {
        drvtest::FakeVM vm;
        set_vm_cpu_count(vm, c.aid, c.option);
        EXPECT_EQ(vm.vm_cpu_count, c.expected) << c.aid << " / " << c.option;
    }
}

// A nonzero option replaces the job's size, and fractions go up: 255.2 becomes 256, and an option
// of 511.5 over a job size of 256 becomes 512. The 0.5 row is the exception and stays 0.5 instead
// of turning into 1.
TEST(MemorySize, FromOptionOrJob) {
    struct Case {
        double job, option, expected;
    } cases[] = {
        {256, 0, 256}, {255.2, 0, 256}, {256, 511.5, 512}, {0, 0, 0}, {0.5, 0, 0.5}, {0, 100, 100},
    };
    for (const Case& c : cases) {
        VBOX_JOB job;
        job.memory_size_mb = c.job;
        // The result is written back into the job itself, which is why the check below reads the
        // same field that was the input.
        set_vm_memory_size(job, c.option);
        EXPECT_DOUBLE_EQ(job.memory_size_mb, c.expected) << c.job << " / " << c.option;
    }
}

// Image number 3 gives vm_image_3.vdi while 0 gives the plain vm_image.vdi, and slot 7 shows up in
// the floppy's name. With the extras off, their file names must stay empty.
TEST(VmNames, ClientAndStandalone) {
    APP_INIT_DATA aid;
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "result_1");
    aid.slot = 7;
    struct Case {
        int vmimage;
        bool standalone, extras;  // extras: floppy, cache disk and ISO enabled
        const char *name, *description, *image, *floppy, *cache, *iso;
    } cases[] = {
        // The first 16 hex digits of the MD5 of "result_1".
        {3, false, true, "velor_e336468575d91bb7", "result_1", "vm_image_3.vdi", "vm_floppy_7.img",
         "vm_cache.vdi", "vm_isocontext.iso"},
        // Standalone ignores --vmimage and the slot number; the name carries the
        // slot directory's digest (checked below).
        {3, true, true, "", "standalone", "vm_image.vdi", "vm_floppy.img", "vm_cache.vdi",
         "vm_isocontext.iso"},
        {0, false, false, "velor_e336468575d91bb7", "result_1", "vm_image.vdi", "", "", ""},
    };
    for (const Case& c : cases) {
        drvtest::FakeVM vm;
        vm.enable_floppyio = vm.enable_cache_disk = vm.enable_isocontextualization = c.extras;
        set_vm_names(vm, aid, c.vmimage, c.standalone);
        SCOPED_TRACE(testing::Message() << c.vmimage << " " << c.standalone << " " << c.extras);
        // The standalone name depends on the path of the current directory, which differs from run
        // to run, so the table can't hold it and its empty string is not compared.
        if (!c.standalone) {
            EXPECT_EQ(vm.vm_master_name, c.name);
        }
        EXPECT_EQ(vm.vm_master_description, c.description);
        EXPECT_EQ(vm.image_filename, c.image);
        EXPECT_EQ(vm.floppy_image_filename, c.floppy);
        EXPECT_EQ(vm.cache_disk_filename, c.cache);
        EXPECT_EQ(vm.iso_image_filename, c.iso);
    }
}

// Two standalone jobs in two slots of one VirtualBox must not share a VM name.
TEST(VmNames, StandaloneNameIsThatOfTheSlot) {
    // The init data is the same in both passes, so just the directory can make the two names
    // differ.
    APP_INIT_DATA aid;
    std::string names[2];
    for (std::string& name : names) {
        drvtest::TempDir dir;
        drvtest::FakeVM vm, again;
        set_vm_names(vm, aid, 0, true);
        // A second VM object in the same directory must get the same name: the name has to be
        // repeatable, not random, for a later run in the slot to arrive at it again.
        set_vm_names(again, aid, 0, true);
        EXPECT_EQ(vm.vm_master_name, "velor_standalone_" + md5_string(dir.path()).substr(0, 16));
        EXPECT_EQ(again.vm_master_name, vm.vm_master_name);
        name = vm.vm_master_name;
    }
    EXPECT_NE(names[0], names[1]);
}

// Offsets are in seconds, 0 to 599. The loop draws with no disk image in the directory, and the
// last draw is made with one present, so both situations are held to the range.
TEST(CheckpointOffset, AlwaysWithinTenMinutes) {
    drvtest::TempDir dir;
    for (int i = 0; i < 200; i++) {
        int off = make_checkpoint_interval_offset();
        ASSERT_GE(off, 0);
        ASSERT_LE(off, 599);
    }
    write_text("vm_image.vdi", "x");
    int off = make_checkpoint_interval_offset();
    EXPECT_GE(off, 0);
    EXPECT_LE(off, 599);
}

// Jobs with the same image started in the same second must not snapshot together.
TEST(CheckpointOffset, SpreadsJobsStartedTogether) {
    drvtest::TempDir dir;
    write_text("vm_image.vdi", "x");
    const int kJobs = 8;
    // A set keeps one copy of equal offsets, so its size is the number of different draws.
    std::set<int> offsets;
    for (int attempt = 0; attempt < 5; attempt++) {
        // Draws from a pass that ran over a second boundary are dropped; otherwise a differing
        // clock alone could make the offsets look spread.
        offsets.clear();
        time_t before = time(nullptr);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        for (int i = 0; i < kJobs; i++) {
            if (fork() == 0) {
                // Each draw is made in a process of its own, as separate jobs would make it.
                int off = make_checkpoint_interval_offset();
                // A write this small to a pipe is atomic, so the values of the eight children
                // can't interleave.
                ssize_t n = write(fds[1], &off, sizeof(off));
                // _exit skips destructors and exit handlers. A plain return would let the child
                // carry on with the parent's test and clean up the temporary directory still in
                // use.
                _exit(n == sizeof(off) ? 0 : 1);
            }
        }
        // The parent must give up its own write end first, or the read loop would never see end of
        // file and would hang once the children are done.
        close(fds[1]);
        int off;
        while (read(fds[0], &off, sizeof(off)) == sizeof(off)) offsets.insert(off);
        close(fds[0]);
        // Reaps the children of this pass, so none is left over for the next one; wait returns -1
        // when no child remains.
        while (wait(nullptr) > 0) {
        }
        // Only draws made within one second share the time part of the seed.
        if (time(nullptr) == before) break;
    }
    // More than one value is enough. Asking for eight different ones would fail now and then by
    // chance: eight even draws from 600 values form 28 pairs, about a 5% chance of some match.
    EXPECT_GT(offsets.size(), 1u);
}

// The three entries take the three paths: a new file is copied, one already in shared keeps its
// old text, and one with no source is reported while the others still go through.
TEST(SharedDirectory, CreatedAndFilled) {
    drvtest::TempDir dir;
    VBOX_JOB job;
    job.enable_shared_directory = true;
    job.copy_to_shared = {"input.txt", "already.txt", "missing.txt"};
    write_text("input.txt", "data");
    write_text("already.txt", "new");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    write_text("shared/already.txt", "old");

    testing::internal::CaptureStderr();
    prepare_shared_directory(job);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read_text("shared/input.txt"), "data");
    EXPECT_EQ(read_text("shared/already.txt"), "old");
    EXPECT_NE(log.find("Successfully copied 'input.txt' to the shared directory."),
              std::string::npos);
    // Skipping an existing file is silent: its name may appear nowhere in the log, neither as a
    // success nor as a failure.
    EXPECT_EQ(log.find("already.txt"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to copy 'missing.txt' to the shared directory."), std::string::npos);
}

// Each block has its own temporary directory, so the "shared" left by one can't decide the outcome
// of the next.
TEST(SharedDirectory, MadeWhenMissingAndReportedWhenAFile) {
    {
        drvtest::TempDir dir;
        VBOX_JOB job;
        job.enable_shared_directory = true;
        prepare_shared_directory(job);
        struct stat st;
        ASSERT_EQ(stat("shared", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    {
        drvtest::TempDir dir;
        VBOX_JOB job;
        job.enable_shared_directory = true;
        write_text("shared", "not a dir");
        testing::internal::CaptureStderr();
        prepare_shared_directory(job);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("ERROR: 'shared' exists but is not a directory."), std::string::npos);
    }
    {
        drvtest::TempDir dir;
        VBOX_JOB job;  // no shared directory wanted
        prepare_shared_directory(job);
        EXPECT_NE(access("shared", F_OK), 0);
    }
}

// A guest could leave a link where a file is to be copied; the copy must not
// write through it to a place of the guest's choosing.
TEST(SharedDirectory, CopyNeverWritesThroughAGuestLink) {
    drvtest::TempDir dir;
    VBOX_JOB job;
    job.enable_shared_directory = true;
    job.copy_to_shared = {"input.txt"};
    write_text("input.txt", "data");
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // The target does not exist, so a check that follows links finds nothing at the name, while an
    // open with O_CREAT would follow the link and create this file. Its mere existence afterwards
    // is the failure.
    std::string victim = dir.path() + "/host_file";
    ASSERT_EQ(symlink(victim.c_str(), "shared/input.txt"), 0);  // dangling

    prepare_shared_directory(job);
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "the copy followed the guest's link";

    // A linked directory on the way counts the same.
    std::string elsewhere = dir.path() + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    write_text("sub/input.txt", "data");
    ASSERT_EQ(symlink(elsewhere.c_str(), "shared/sub"), 0);
    // Replaces the list, so the second call tries just the nested path, whose parent in shared is
    // now a link to the other directory.
    job.copy_to_shared = {"sub/input.txt"};
    prepare_shared_directory(job);
    EXPECT_NE(access((elsewhere + "/input.txt").c_str(), F_OK), 0)
        << "the copy went through the guest's linked directory";
}

namespace {

// run_window_action is a plain function and can't carry captured variables, so the action of the
// current case is kept here. There is one slot for it, so two WindowHook objects must not overlap.
std::function<void(int, const char*)> window_action;

void run_window_action(int dir, const char* leaf) {
    // Calling an empty std::function throws, so an unset action does nothing.
    if (window_action) window_action(dir, leaf);
}

// Ties the hook to a scope. The action is stored before the hook is installed and cleared after
// the hook is removed, so the hook doesn't fire without its action. The destructor also runs when
// a failed ASSERT leaves the test early, which keeps the hook out of later tests.
struct WindowHook {
    explicit WindowHook(std::function<void(int, const char*)> action) {
        window_action = std::move(action);
        guest_copy_window_hook = run_window_action;
    }
    ~WindowHook() {
        guest_copy_window_hook = nullptr;
        window_action = nullptr;
    }
};

// Sorted because readdir promises no order. A directory that can't be opened gives an empty list,
// which lets callers pass paths that exist in just some cases.
std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A running guest can act between the look that finds nothing at the name and
// the copy: a link it puts there then must not lead the copy, or the owner and
// mode given to it, to a host file outside the slot.
TEST(SharedDirectory, GuestActingBetweenCheckAndCopyReachesNothingOutside) {
    struct Case {
        const char* what;
        const char* copy;  // copy_to_shared entry
        // Runs in the window with the target's directory and last component;
        // victim is a host file outside the slot.
        std::function<void(int, const char*, const std::string& victim)> guest;
        // When true, the success line must be in the log. When false, its absence is not checked.
        bool logged_success;
        const char* landed;      // where the copy is found, relative to shared; null: nowhere
        const char* guest_file;  // a file of the guest's that must keep its text "guest"
    } cases[] = {
        {"a link to a host file at the name", "input.txt",
         [](int dir, const char* leaf, const std::string& victim) {
             // ASSERT macros return from the lambda alone, not from the test, so after a failed
             // setup step the checks below still run, with the failure recorded.
             ASSERT_EQ(symlinkat(victim.c_str(), dir, leaf), 0);
         },
         true, "input.txt", nullptr},
        {"a hard link to a file of the share at the name", "input.txt",
         [](int dir, const char* leaf, const std::string&) {
             // The hard link makes the target name a second name for guest_own. Opening that name
             // and writing in place would change guest_own as well, so the copy has to put a new
             // file at the name.
             int fd = openat(dir, "guest_own", O_WRONLY | O_CREAT, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "guest", 5), 5);
             close(fd);
             ASSERT_EQ(linkat(dir, "guest_own", dir, leaf, 0), 0);
         },
         true, "input.txt", "guest_own"},
        {"the directory on the way swapped for a link outside", "sub/input.txt",
         [](int, const char*, const std::string& victim) {
             // The directory is moved after the copy has it open, so work relative to that
             // descriptor lands in moved/input.txt. Looking up shared/sub again by path would
             // reach the outside directory, where the victim has the very same file name.
             ASSERT_EQ(rename("shared/sub", "shared/moved"), 0);
             std::string outside = victim.substr(0, victim.rfind('/'));
             ASSERT_EQ(symlink(outside.c_str(), "shared/sub"), 0);
         },
         true, "moved/input.txt", nullptr},
        {"a directory at the name", "input.txt",
         [](int dir, const char* leaf, const std::string&) {
             // A regular file can't replace a directory by rename, so this copy has to fail and
             // say so.
             ASSERT_EQ(mkdirat(dir, leaf, 0755), 0);
         },
         false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drvtest::TempDir outside;
        std::string victim = outside.path() + "/input.txt";
        write_text(victim, "host secret");
        // Differs from the source's 0755, so a mode applied through the guest's link would show up
        // on the victim.
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);

        // Made after the outside directory, because the relative paths from here on must resolve
        // inside this one.
        drvtest::TempDir dir;
        ASSERT_EQ(mkdir("shared", 0755), 0);
        ASSERT_EQ(mkdir("shared/sub", 0755), 0);
        ASSERT_EQ(mkdir("sub", 0755), 0);
        // The entry is both the source path in the slot and the target path under shared, which is
        // why "sub" exists in both places.
        write_text(c.copy, "job data");
        ASSERT_EQ(chmod(c.copy, 0755), 0);
        VBOX_JOB job;
        job.enable_shared_directory = true;
        job.copy_to_shared = {c.copy};

        testing::internal::CaptureStderr();
        {
            // The inner scope removes the hook before the checks. Capturing by reference is fine
            // since the case and the victim path outlive it.
            WindowHook hook([&](int d, const char* leaf) { c.guest(d, leaf, victim); });
            prepare_shared_directory(job);
        }
        std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(read_text(victim), "host secret");
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the host file's mode was changed";
        // Catches files newly created outside, such as a temporary copy, which the checks of the
        // victim's text and mode would miss.
        EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"input.txt"});
        if (c.landed) {
            std::string landed = std::string("shared/") + c.landed;
            // lstat looks at the name itself. With stat, a link left there would pass as the
            // regular file it points to.
            ASSERT_EQ(lstat(landed.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(read_text(landed), "job data");
        }
        if (c.logged_success) {
            EXPECT_NE(log.find("Successfully copied"), std::string::npos) << log;
        }
        if (!c.landed) {
            EXPECT_NE(log.find("Failed to copy"), std::string::npos) << log;
        }
        // No half-made copy stays behind for the guest to find.
        for (const char* sub : {"shared", "shared/moved", "shared/sub"}) {
            // shared/moved exists in just one case and otherwise lists as empty. In that same case
            // shared/sub is the guest's link, so the outside directory is searched as well.
            for (const std::string& n : entries(sub)) {
                EXPECT_EQ(n.find(".kelvane-copy"), std::string::npos) << sub << "/" << n;
            }
        }
        if (c.guest_file) {
            EXPECT_EQ(read_text(std::string("shared/") + c.guest_file), "guest")
                << "the copy was written through the guest's link";
        }
    }
}

TEST(RestoredState, FromCheckpointOrZero) {
    drvtest::TempDir dir;
    {
        DRIVER_STATE state;
        drvtest::FakeVM vm;
        // Nonzero ports are set beforehand so that the zeros expected below prove the restore
        // overwrote them and did not merely leave them alone.
        vm.pf_host_port = 8080;  // from the job file; never takes effect
        vm.rd_host_port = 5;
        state.vm = &vm;
        restore_checkpoint_state(state);
        EXPECT_EQ(vm.pf_host_port, 0);
        EXPECT_EQ(vm.rd_host_port, 0);
        EXPECT_EQ(state.elapsed_time, 0);
        EXPECT_EQ(state.cpu_time, 0);
    }
    write_text(
        "vbox_checkpoint.xml",
        "<vbox_checkpoint>\n<elapsed_time>100.5</elapsed_time>\n<cpu_time>40.25</cpu_time>\n"
        "<webapi_port>34567</webapi_port>\n<remote_desktop_port>45678</remote_desktop_port>\n"
        "</vbox_checkpoint>\n");
    DRIVER_STATE state;
    drvtest::FakeVM vm;
    // Must be set before the restore, which stores the two ports through this pointer.
    state.vm = &vm;
    restore_checkpoint_state(state);
    EXPECT_DOUBLE_EQ(state.elapsed_time, 100.5);
    // The one elapsed time fills two fields and the one CPU time fills three, so a difference
    // taken between fields of the same kind starts at 0 after a restart instead of at 100.5 or
    // 40.25.
    EXPECT_DOUBLE_EQ(state.last_checkpoint_elapsed_time, 100.5);
    EXPECT_DOUBLE_EQ(state.cpu_time, 40.25);
    EXPECT_DOUBLE_EQ(state.starting_cpu_time, 40.25);
    EXPECT_DOUBLE_EQ(state.checkpoint_cpu_time, 40.25);
    EXPECT_EQ(vm.pf_host_port, 34567);
    EXPECT_EQ(vm.rd_host_port, 45678);
}
