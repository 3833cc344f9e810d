// The job description record: defaults, every field, the port-forward
// expansion and the malformed inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/support/hv_fixture.h"
#include "hypervisor/vbox_job.h"

namespace {

// Parses text as if it were vbox_job.xml.
int parse_text(VBOX_JOB& job, const std::string& text) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!f) return -9999;
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    int rc = job.parse(xp);
    fclose(f);
    return rc;
}

// The ten flags of the record, in table order.
std::vector<bool> flags(const VBOX_JOB& j) {
    return {j.enable_murv_dataformat,  j.enable_network,
            j.network_bridged_mode,    j.enable_shared_directory,
            j.enable_floppyio,         j.enable_cache_disk,
            j.enable_isocontextualization, j.enable_remotedesktop,
            j.enable_zemo,             j.enable_graphics_support};
}

void expect_defaults(const VBOX_JOB& j) {
    EXPECT_EQ("", j.os_name);
    EXPECT_EQ("ide", j.vm_disk_controller_type);
    EXPECT_EQ("PIIX4", j.vm_disk_controller_model);
    EXPECT_EQ(0, j.memory_size_mb);
    EXPECT_EQ(0, j.job_duration);
    EXPECT_EQ(600, j.minimum_checkpoint_interval);
    EXPECT_EQ("", j.fraction_done_filename);
    EXPECT_EQ(std::vector<bool>(10, false), flags(j));
    EXPECT_EQ(0, j.pf_guest_port);
    EXPECT_EQ(0, j.pf_host_port);
    EXPECT_TRUE(j.copy_to_shared.empty());
    EXPECT_TRUE(j.trickle_trigger_files.empty());
    EXPECT_EQ("", j.completion_trigger_file);
    EXPECT_EQ("", j.temporary_exit_trigger_file);
    EXPECT_TRUE(j.intermediate_upload_files.empty());
    EXPECT_TRUE(j.port_forwards.empty());
}

TEST(VboxJobTest, ConstructionAndMinimalFileGiveTheDefaults) {
    VBOX_JOB fresh;
    expect_defaults(fresh);
    for (const char* text : {"<vbox_job></vbox_job>",
                             "<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n"}) {
        VBOX_JOB j;
        EXPECT_EQ(0, parse_text(j, text)) << text;
        expect_defaults(j);
    }
}

TEST(VboxJobTest, EveryFieldIsRead) {
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    int rc = parse_text(j,
                        "<vbox_job>\n"
                        "  <os_name>Linux26_64</os_name>\n"
                        "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                        "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                        "  <memory_size_mb>2047.9</memory_size_mb>\n"
                        "  <job_duration>86400</job_duration>\n"
                        "  <minimum_checkpoint_interval>1200</minimum_checkpoint_interval>\n"
                        "  <fraction_done_filename>progress.txt</fraction_done_filename>\n"
                        "  <enable_murv_dataformat/>\n"
                        "  <enable_network>1</enable_network>\n"
                        "  <network_bridged_mode/>\n"
                        "  <enable_shared_directory/>\n"
                        "  <enable_floppyio/>\n"
                        "  <enable_cache_disk/>\n"
                        "  <enable_isocontextualization/>\n"
                        "  <enable_remotedesktop/>\n"
                        "  <enable_zemo/>\n"
                        "  <enable_graphics_support/>\n"
                        "  <pf_guest_port>80</pf_guest_port>\n"
                        "  <pf_host_port>8080</pf_host_port>\n"
                        "  <copy_to_shared>a.txt</copy_to_shared>\n"
                        "  <copy_to_shared>b.txt</copy_to_shared>\n"
                        "  <trickle_trigger_file>t1</trickle_trigger_file>\n"
                        "  <trickle_trigger_file>t2</trickle_trigger_file>\n"
                        "  <completion_trigger_file>first_done</completion_trigger_file>\n"
                        "  <completion_trigger_file>done</completion_trigger_file>\n"
                        "  <temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                        "  <intermediate_upload_file>up1.dat</intermediate_upload_file>\n"
                        "  <intermediate_upload_file>up2.dat</intermediate_upload_file>\n"
                        "  <port_forward><host_port>2222</host_port><guest_port>22</guest_port>"
                        "<is_remote/></port_forward>\n"
                        "</vbox_job>\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", err);
    EXPECT_EQ("Linux26_64", j.os_name);
    EXPECT_EQ("sata", j.vm_disk_controller_type);
    EXPECT_EQ("IntelAHCI", j.vm_disk_controller_model);
    EXPECT_DOUBLE_EQ(2047.9, j.memory_size_mb);
    EXPECT_EQ(86400, j.job_duration);
    EXPECT_EQ(1200, j.minimum_checkpoint_interval);
    EXPECT_EQ("progress.txt", j.fraction_done_filename);
    EXPECT_EQ(std::vector<bool>(10, true), flags(j));
    EXPECT_EQ(80, j.pf_guest_port);
    EXPECT_EQ(8080, j.pf_host_port);
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), j.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), j.trickle_trigger_files);
    EXPECT_EQ("done", j.completion_trigger_file);
    EXPECT_EQ("later", j.temporary_exit_trigger_file);
    ASSERT_EQ(2u, j.intermediate_upload_files.size());
    EXPECT_EQ("up2.dat", j.intermediate_upload_files[1].file_name);
    EXPECT_FALSE(j.intermediate_upload_files[0].requested);
    EXPECT_FALSE(j.intermediate_upload_files[0].done);
    ASSERT_EQ(1u, j.port_forwards.size());
    EXPECT_EQ(2222, j.port_forwards[0].host_port);
    EXPECT_EQ(22, j.port_forwards[0].guest_port);
    EXPECT_TRUE(j.port_forwards[0].is_remote);
    EXPECT_EQ(0, j.port_forwards[0].nports);
}

TEST(VboxJobTest, PortForwardRangesAreStoredExpanded) {
    struct Case {
        const char* element;
        std::vector<std::vector<int>> rules;  // host, guest, is_remote
        const char* log;
    } cases[] = {
        {"<port_forward><host_port>700</host_port><guest_port>80</guest_port><nports>3</nports></port_forward>",
         {{700, 80, 0}, {701, 81, 0}, {702, 82, 0}}, nullptr},
        {"<port_forward><is_remote/><nports>2</nports><host_port>5900</host_port><guest_port>5900</guest_port></port_forward>",
         {{5900, 5900, 1}, {5901, 5901, 1}}, nullptr},
        {"<port_forward><host_port>700</host_port><guest_port>80</guest_port><nports>-2</nports></port_forward>",
         {}, nullptr},
        {"<port_forward><guest_port>80</guest_port></port_forward>", {{0, 80, 0}},
         "VBOX_PORT_FORWARD::parse(): unspecified host port"},
        {"<port_forward><host_port>80</host_port></port_forward>", {{80, 0, 0}},
         "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
        {"<port_forward><host_port>65534</host_port><guest_port>10</guest_port>"
         "<nports>2000000000</nports></port_forward>",
         {{65534, 10, 0}, {65535, 11, 0}}, "port_forward range cut at port 65535"},
    };
    for (const Case& c : cases) {
        VBOX_JOB j;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, parse_text(j, std::string("<vbox_job>") + c.element + "</vbox_job>")) << c.element;
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(c.rules.size(), j.port_forwards.size()) << c.element;
        for (size_t i = 0; i < c.rules.size(); i++) {
            EXPECT_EQ(c.rules[i][0], j.port_forwards[i].host_port) << c.element;
            EXPECT_EQ(c.rules[i][1], j.port_forwards[i].guest_port) << c.element;
            EXPECT_EQ(c.rules[i][2] != 0, j.port_forwards[i].is_remote) << c.element;
            EXPECT_EQ(0, j.port_forwards[i].nports) << c.element;
        }
        if (c.log) {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        } else {
            EXPECT_EQ("", err) << c.element;
        }
    }

    // A negative start never reaches the last port; the count alone must stop it.
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse_text(j, "<vbox_job><port_forward><host_port>-100000</host_port>"
                               "<guest_port>-100000</guest_port><nports>2000000000</nports>"
                               "</port_forward></vbox_job>"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(65536u, j.port_forwards.size());
    EXPECT_NE(std::string::npos, err.find("port_forward range cut")) << err;
}

TEST(VboxJobTest, MalformedInput) {
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"<other_job><enable_network/></other_job>", -112},
        {"<vbox_job><enable_network/>", -112},
        {"<vbox_job><port_forward><host_port>1</host_port>", -112},
        {"", -112},
    };
    for (const Case& c : cases) {
        VBOX_JOB j;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, parse_text(j, c.text)) << c.text;
        testing::internal::GetCapturedStderr();
    }
    // The wrong root stops the parse before anything is read.
    VBOX_JOB j;
    EXPECT_EQ(-112, parse_text(j, "<other_job><enable_network/></other_job>"));
    EXPECT_FALSE(j.enable_network);
}

TEST(VboxJobTest, UnexpectedTextAndTagsAreLoggedAndIgnored) {
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    int rc = parse_text(j,
                        "<vbox_job>stray words<mystery><inner>5</inner></mystery>"
                        "<memory_size_mb>lots</memory_size_mb>"
                        "<enable_network/></vbox_job><enable_floppyio/>");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(j.enable_network);
    EXPECT_FALSE(j.enable_floppyio) << "content after the end tag is never read";
    EXPECT_EQ(0, j.memory_size_mb) << "a value that does not convert leaves the member alone";
    for (const char* item : {"stray words", "mystery", "inner", "5", "/inner", "/mystery"}) {
        EXPECT_NE(std::string::npos, err.find(std::string("VBOX_JOB::parse(): unexpected text ") + item + "\n"))
            << item;
    }
}

TEST(VboxJobTest, ParseReadsTheJobFileOfTheSlot) {
    hvtest::TempSlot slot;
    VBOX_JOB missing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-108, missing.parse());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"));

    hvtest::write_text("vbox_job.xml", "<vbox_job><os_name>Linux26</os_name></vbox_job>\n");
    VBOX_JOB j;
    EXPECT_EQ(0, j.parse());
    EXPECT_EQ("Linux26", j.os_name);
}

}  // namespace
