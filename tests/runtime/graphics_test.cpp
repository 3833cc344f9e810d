/*
 * Checks the status file graphics_status.xml and the passing of graphics addresses to the client
 * through shm.graphics_reply. The file tests put the global velor_status and three figures through
 * velor_write_graphics_status, then compare the text or read it back with
 * velor_parse_graphics_status. The address tests store an address, call send_graphics_addresses
 * and take the message as the client would. One call sends at most one address, and only into an
 * empty channel, so the order of sending and taking matters.
 */
#include "runtime/graphics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "runtime/api.h"
#include "runtime/runtime_state.h"
#include "runtime/shmem.h"
#include "runtime/support/in_process_slot.h"
#include "runtime/support/job_process.h"

class Graphics : public InProcessSlot {
  protected:
    // velor_status is global and outlives a test, so its flags are cleared here once the base
    // class has set up the slot; otherwise a flag set by one test would appear in the file another
    // one writes.
    void SetUp() override {
        InProcessSlot::SetUp();
        velor_status.no_heartbeat = 0;
        velor_status.suspended = 0;
        velor_status.quit_request = 0;
        velor_status.abort_request = 0;
        velor_status.network_suspended = 0;
    }
    void TearDown() override {
        velor_status.suspended = 0;
        InProcessSlot::TearDown();
    }
    // getline drops the newline and adds no empty entry for the one that ends the text, so the 13
    // lines of the status file give 13 entries.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> v;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) v.push_back(l);
        return v;
    }
    std::string take() { return InProcessSlot::take(shm.graphics_reply); }
};

TEST_F(Graphics, FileLayout) {
    velor_status.suspended = 1;
    double before = dtime();
    ASSERT_EQ(velor_write_graphics_status(12.25, 30, 0.5), 0);
    std::string text = jobproc::read_file("graphics_status.xml");
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string> l = lines(text);
    ASSERT_EQ(l.size(), 13u);
    EXPECT_EQ(l[0], "<graphics_status>");
    EXPECT_EQ(l[1].substr(0, 18), "    <updated_time>");
    // The 18 is four spaces plus the 14 characters of the opening tag; atof stops at the closing
    // tag.
    double updated = atof(l[1].c_str() + 18);
    EXPECT_GE(updated, before - 1);
    EXPECT_LE(updated, dtime() + 1);
    EXPECT_EQ(l[2], "    <cpu_time>12.250000</cpu_time>");
    EXPECT_EQ(l[3], "    <elapsed_time>30.000000</elapsed_time>");
    EXPECT_EQ(l[4], "    <fraction_done>0.500000</fraction_done>");
    EXPECT_EQ(l[5], "    <velor_status>");
    EXPECT_EQ(l[6], "        <no_heartbeat>0</no_heartbeat>");
    EXPECT_EQ(l[7], "        <suspended>1</suspended>");
    EXPECT_EQ(l[8], "        <quit_request>0</quit_request>");
    EXPECT_EQ(l[9], "        <abort_request>0</abort_request>");
    EXPECT_EQ(l[10], "        <network_suspended>0</network_suspended>");
    EXPECT_EQ(l[11], "    </velor_status>");
    EXPECT_EQ(l[12], "</graphics_status>");
}

// Figures are written with six decimals, so 1.23456789 comes back as 1.234568 and a third as
// 0.333333.
TEST_F(Graphics, RoundTripRoundsToSixDecimals) {
    velor_status.quit_request = 1;
    velor_status.network_suspended = 1;
    ASSERT_EQ(velor_write_graphics_status(1.23456789, 98765.4321, 0.3333333333), 0);
    double updated, cpu, elapsed, frac;
    VELOR_STATUS s;
    ASSERT_EQ(velor_parse_graphics_status(updated, cpu, elapsed, frac, s), 0);
    EXPECT_DOUBLE_EQ(cpu, 1.234568);
    EXPECT_DOUBLE_EQ(elapsed, 98765.432100);
    EXPECT_DOUBLE_EQ(frac, 0.333333);
    EXPECT_GT(updated, 0);
    EXPECT_EQ(s.quit_request, 1);
    EXPECT_EQ(s.network_suspended, 1);
    EXPECT_EQ(s.suspended, 0);
    velor_status.quit_request = 0;
    velor_status.network_suspended = 0;
}

TEST_F(Graphics, ParseFailures) {
    double u = 7, c = 7, e = 7, f = 7;
    VELOR_STATUS s;
    EXPECT_EQ(velor_parse_graphics_status(u, c, e, f, s), -108);

    struct {
        const char* what;
        const char* text;
        int result;
        double cpu;
        int suspended;
    } cases[] = {
        {"wrong root", "<other>\n<cpu_time>5</cpu_time>\n</other>\n", -112, 0, 0},
        {"truncated",
         "<graphics_status>\n<cpu_time>5</cpu_time>\n<velor_status>\n"
         "<suspended>1</suspended>\n",
         -112, 5, 1},
        {"unknown items passed over",
         "<graphics_status>\n<extra>x</extra>\n"
         "<cpu_time>2.5</cpu_time>\n</graphics_status>\n",
         0, 2.5, 0},
    };
    for (auto& t : cases) {
        jobproc::write_file("graphics_status.xml", t.text);
        // The 7s show which outputs the parser resets: elapsed time becomes 0 although no text
        // contains it. In the truncated case the values read before the end, 5 and 1, remain
        // although the result is -112.
        u = c = e = f = 7;
        s.suspended = 7;
        EXPECT_EQ(velor_parse_graphics_status(u, c, e, f, s), t.result) << t.what;
        EXPECT_EQ(c, t.cpu) << t.what;
        EXPECT_EQ(e, 0) << t.what;
        EXPECT_EQ(s.suspended, t.suspended) << t.what;
    }
}

TEST_F(Graphics, WebAddressGoesFirstThenRemoteDesktop) {
    velor_web_graphics_url("http://localhost:8080");
    velor_remote_desktop_addr("localhost:5900");
    send_graphics_addresses();
    // Read in place and not with take(), so the message stays pending and the next call finds the
    // channel full.
    EXPECT_STREQ(shm.graphics_reply.buf + 1,
                 "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    send_graphics_addresses();  // client has not taken it: nothing is overwritten
    EXPECT_EQ(take(), "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    send_graphics_addresses();
    EXPECT_EQ(take(), "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    send_graphics_addresses();
    EXPECT_EQ(take(), "");
}

TEST_F(Graphics, LaterAddressReplacesAPendingOne) {
    // The filled channel holds back the first address, so it is still pending when the second
    // replaces it.
    overwrite_msg(&shm.graphics_reply, "busy");
    velor_remote_desktop_addr("localhost:1");
    send_graphics_addresses();
    velor_remote_desktop_addr("localhost:2");
    take();
    send_graphics_addresses();
    EXPECT_EQ(take(), "<remote_desktop_addr>localhost:2</remote_desktop_addr>");
}

TEST_F(Graphics, StandaloneNeverSendsAddresses) {
    velor_rt.standalone = true;
    velor_web_graphics_url("http://localhost:1");
    velor_remote_desktop_addr("localhost:2");
    send_graphics_addresses();
    // Ending standalone mode shows that the addresses were dropped and not merely held back for a
    // later call.
    velor_rt.standalone = false;
    send_graphics_addresses();
    EXPECT_FALSE(channel_full(&shm.graphics_reply));
}
