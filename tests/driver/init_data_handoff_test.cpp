// What the guest finds on its floppy: init_data.xml as written, or six lines.
#include "driver/init_data_handoff.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "driver/support/driver_fixture.h"

using drvtest::write_text;

namespace {

// Credits are parameters because their decimal form is what the callers vary; snprintf cuts each
// string to its array and always terminates it.
APP_INIT_DATA sample_init_data(double user_credit, double host_credit) {
    APP_INIT_DATA aid;
    snprintf(aid.user_name, sizeof(aid.user_name), "%s", "alice");
    snprintf(aid.authenticator, sizeof(aid.authenticator), "%s", "abc123");
    aid.userid = 12;
    aid.hostid = 345;
    aid.user_total_credit = user_credit;
    aid.host_total_credit = host_credit;
    return aid;
}

}  // namespace

// Credits print with up to 17 significant digits, enough to restore the same double: 1234.5 is
// exact in binary and stays short, while 0.1 becomes 0.10000000000000001.
TEST(InitDataLines, SixLinesInOrder) {
    EXPECT_EQ(init_data_lines(sample_init_data(1234.5, 0.1)),
              "VELOR_USERNAME=alice\n"
              "VELOR_AUTHENTICATOR=abc123\n"
              "VELOR_USERID=12\n"
              "VELOR_HOSTID=345\n"
              "VELOR_USER_TOTAL_CREDIT=1234.5\n"
              "VELOR_HOST_TOTAL_CREDIT=0.10000000000000001\n");
}

TEST(InitDataHandoff, BothFormsAndTheSwitchOff) {
    struct Case {
        bool floppy, lines, file_present;
        int writes;
        // nullptr means the output of init_data_lines() for the same aid is expected; an empty
        // string means a write with no content.
        const char* text;
        bool warning;
    } cases[] = {
        {false, false, true, 0, "", false},
        {true, false, true, 1, "<app_init_data>\n  <slot>0</slot>\n</app_init_data>\n", false},
        {true, true, true, 1, nullptr, false},
        {true, false, false, 1, "", true},  // standalone: no init_data.xml
    };
    for (const Case& c : cases) {
        // Made anew for each row, since the last one needs a directory without init_data.xml.
        drvtest::TempDir dir;
        if (c.file_present) {
            write_text("init_data.xml", "<app_init_data>\n  <slot>0</slot>\n</app_init_data>\n");
        }
        drvtest::RecordingVM vm;
        vm.enable_floppyio = c.floppy;
        vm.enable_murv_dataformat = c.lines;
        APP_INIT_DATA aid = sample_init_data(1, 2);
        testing::internal::CaptureStderr();
        pass_init_data_to_guest(aid, vm);
        // Capture ends before the first ASSERT, whose early return would otherwise leave stderr
        // redirected.
        std::string log = testing::internal::GetCapturedStderr();
        // Must stay fatal: floppy_writes[0] below is only valid once the count matches.
        ASSERT_EQ(static_cast<int>(vm.floppy_writes.size()), c.writes);
        if (c.writes) {
            EXPECT_EQ(vm.floppy_writes[0], c.text ? c.text : init_data_lines(aid));
        }
        // Checks both ways, so an unexpected warning fails the row too.
        EXPECT_EQ(log.find("WARNING: Cannot write init_data.xml to floppy abstration device") !=
                      std::string::npos,
                  c.warning)
            << log;
    }
}
