// The rules for files the guest can reach in "shared": what is there, what may
// be opened, and what is never reached through a link.
#include "driver/guest_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/support/driver_fixture.h"

using drvtest::read_text;
using drvtest::write_text;

TEST(GuestEntry, WhatIsThereAndWhatMayBeOpened) {
    drvtest::TempDir dir;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("shared/sub", 0755), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    write_text("elsewhere/file", "host\n");
    write_text("shared/file", "guest\n");
    write_text("shared/sub/file", "guest\n");
    ASSERT_EQ(symlink((dir.path() + "/elsewhere/file").c_str(), "shared/link"), 0);
    ASSERT_EQ(symlink((dir.path() + "/nowhere").c_str(), "shared/dangling"), 0);
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), "shared/linked_dir"), 0);
    ASSERT_EQ(mkfifo("shared/fifo", 0644), 0);

    struct Case {
        const char* name;
        GUEST_ENTRY entry;
        bool readable;
    } cases[] = {
        {"file", GUEST_ENTRY::PRESENT, true},
        {"sub/file", GUEST_ENTRY::PRESENT, true},
        {"sub//file", GUEST_ENTRY::PRESENT, true},
        {"missing", GUEST_ENTRY::ABSENT, false},
        {"no_dir/file", GUEST_ENTRY::ABSENT, false},
        // A file where a directory should be: nothing can be at the name.
        {"file/file", GUEST_ENTRY::ABSENT, false},
        // Links are entries, but never opened.
        {"link", GUEST_ENTRY::PRESENT, false},
        {"dangling", GUEST_ENTRY::PRESENT, false},
        {"fifo", GUEST_ENTRY::PRESENT, false},
        {"sub", GUEST_ENTRY::PRESENT, false},
        // Behind a linked directory nothing is reached, not even to say it is absent.
        {"linked_dir/file", GUEST_ENTRY::UNREACHABLE, false},
        {"linked_dir/missing", GUEST_ENTRY::UNREACHABLE, false},
        {"sub/", GUEST_ENTRY::UNREACHABLE, false},
        {"", GUEST_ENTRY::UNREACHABLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guest_entry(c.name), c.entry);
        EXPECT_EQ(guest_file_readable(c.name), c.readable);
    }

    // "shared" itself a link: nothing in it is reached.
    ASSERT_EQ(rename("shared", "shared_real"), 0);
    ASSERT_EQ(symlink((dir.path() + "/shared_real").c_str(), "shared"), 0);
    EXPECT_EQ(guest_entry("file"), GUEST_ENTRY::UNREACHABLE);
    EXPECT_FALSE(guest_file_readable("file"));
}

TEST(GuestEntry, DeleteRemovesTheLinkNotItsTarget) {
    drvtest::TempDir dir;
    ASSERT_EQ(mkdir("shared", 0755), 0);
    ASSERT_EQ(mkdir("elsewhere", 0755), 0);
    write_text("elsewhere/file", "host\n");
    ASSERT_EQ(symlink((dir.path() + "/elsewhere/file").c_str(), "shared/link"), 0);
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), "shared/linked_dir"), 0);

    delete_guest_file("link");
    delete_guest_file("linked_dir/file");
    EXPECT_EQ(guest_entry("link"), GUEST_ENTRY::ABSENT);
    EXPECT_EQ(read_text("elsewhere/file"), "host\n");
    EXPECT_EQ(guest_path("sub/x"), "shared/sub/x");
}
