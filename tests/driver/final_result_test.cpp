// The final-result record: what a later run reads back of it, which records it
// ignores, and the finish that leaves nothing of a finished job to be taken for
// the next one.
#include "driver/final_result.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "driver/support/driver_fixture.h"

using namespace drvtest;

namespace {

// A VM object named as the job at hand, with media chosen by the case.
void name_job(RecordingVM& vm, const char* name) {
    vm.vm_master_name = name;
    vm.image_filename = "vm_image_2.vdi";
}

// A later run knows the job's name only: the media, the Guest Additions image and the
// version come from the record, so the clean-up runs as the ending run would have.
TEST(FinalResult, LaterRunGetsResultAndCleanUpFromTheRecord) {
    struct Case {
        const char* name;
        bool floppy, iso, cache;
        const char* message;
    } cases[] = {
        {"plain disk", false, false, false, ""},
        {"floppy", true, false, false, "done"},
        {"iso with cache disk", false, true, true, "two\nlines\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingVM ending;
        name_job(ending, "velor_0123456789abcdef");
        ending.enable_floppyio = c.floppy;
        ending.floppy_image_filename = "vm_floppy_4.img";
        ending.enable_isocontextualization = c.iso;
        ending.iso_image_filename = "vm_isocontext.iso";
        ending.enable_cache_disk = c.cache;
        ending.cache_disk_filename = "vm_cache.vdi";
        ending.virtualbox_guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
        ending.virtualbox_version = "VirtualBox VboxManage Interface (Version: 7.2.22r1)";
        FINAL_RESULT result;
        result.status = -7;
        result.notice = true;
        result.output_file = true;
        result.message = c.message;
        ASSERT_EQ(record_final_result(result, ending), 0);

        RecordingVM later;
        later.vm_master_name = "velor_0123456789abcdef";
        FINAL_RESULT read;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(read_final_result(read, later));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read.status, -7);
        EXPECT_TRUE(read.notice);
        EXPECT_TRUE(read.output_file);
        EXPECT_EQ(read.message, c.message);
        EXPECT_EQ(later.vm_name, "velor_0123456789abcdef");
        EXPECT_EQ(later.image_filename, "vm_image_2.vdi");
        EXPECT_EQ(later.enable_floppyio, c.floppy);
        if (c.floppy) {
            EXPECT_EQ(later.floppy_image_filename, "vm_floppy_4.img");
        }
        EXPECT_EQ(later.enable_isocontextualization, c.iso);
        EXPECT_EQ(later.enable_cache_disk, c.cache);
        EXPECT_EQ(later.virtualbox_guest_additions, ending.virtualbox_guest_additions);
        EXPECT_TRUE(later.is_virtualbox_version_newer(4, 2, 0));
    }
}

// Records a run must not act on: another job's (a slot used again), one from before records
// named their job, and anything that is not a whole record. The VM object is left as it was.
TEST(FinalResult, RecordsOfOtherJobsAreIgnored) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"another job",
         "job velor_ffffffffffffffff\nstatus 3\nnotice 0\noutput 0\n"
         "image vm_image.vdi\nmessage\n"},
        {"unnamed, older layout", "3\n-\n-\n"},
        {"no message line", "job velor_0123456789abcdef\nstatus 3\n"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(FINAL_RESULT_FILENAME, c.text);
        RecordingVM vm;
        name_job(vm, "velor_0123456789abcdef");
        vm.enable_floppyio = true;
        FINAL_RESULT read;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_final_result(read, vm));
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Ignoring vbox_final_result"), std::string::npos) << log;
        EXPECT_EQ(vm.image_filename, "vm_image_2.vdi");
        EXPECT_TRUE(vm.enable_floppyio);
    }
}

// A slot where the record cannot be written says so, for the caller to keep everything.
TEST(FinalResult, UnwritableRecordIsReported) {
    TempDir dir;
    ASSERT_EQ(mkdir(FINAL_RESULT_FILENAME, 0755), 0);
    RecordingVM vm;
    name_job(vm, "velor_0123456789abcdef");
    EXPECT_NE(record_final_result(FINAL_RESULT(), vm), 0);
}

}  // namespace
