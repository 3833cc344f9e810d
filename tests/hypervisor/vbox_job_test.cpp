// The job description record: defaults, every field, the port-forward
// expansion and the malformed inputs.
#include "hypervisor/vbox_job.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "hypervisor/support/hv_fixture.h"

namespace {

// Parses text as if it were vbox_job.xml.
int parse_text(VBOX_JOB& job, const std::string& text) {
    // The mode is "r", so the text behind the const_cast is not written to. The stream reads
    // straight from text, which therefore has to stay alive until fclose().
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    // -9999 differs from the codes these tests expect (0, -108 and -112), so a failure to open the
    // stream cannot pass for a parse result.
    if (!f) return -9999;
    TEXT_STREAM ts;
    ts.attach_file(f);
    XML_PARSER xp(&ts);
    // This overload reads from a given parser. The one without arguments opens vbox_job.xml in the
    // current directory and has its own tests further down.
    int rc = job.parse(xp);
    fclose(f);
    return rc;
}

// The ten flags of the record, in table order.
std::vector<bool> flags(const VBOX_JOB& j) {
    // Gathering the flags lets one comparison cover them all. A flag added here also changes the
    // count of 10 in expect_defaults() and in EveryFieldIsRead.
    return {j.enable_murv_dataformat,      j.enable_network,       j.network_bridged_mode,
            j.enable_shared_directory,     j.enable_floppyio,      j.enable_cache_disk,
            j.enable_isocontextualization, j.enable_remotedesktop, j.enable_zemo,
            j.enable_graphics_support};
}

// Used both on a fresh record and after parsing a job without elements, so it also checks that
// parse() leaves the members of absent elements at their defaults.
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
    // The root element is accepted with and without an XML declaration before it.
    for (const char* text :
         {"<vbox_job></vbox_job>", "<?xml version=\"1.0\"?>\n<vbox_job>\n</vbox_job>\n"}) {
        VBOX_JOB j;
        EXPECT_EQ(0, parse_text(j, text)) << text;
        expect_defaults(j);
    }
}

TEST(VboxJobTest, EveryFieldIsRead) {
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    // Flags appear both as <x/> and as <x>1</x>, and the memory size has a fraction to show that
    // it is not cut to a whole number. Elements that may repeat are given twice.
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
    // Unknown tags are logged, so an empty log shows that each element in the text was recognised.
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
    // Repeated list elements are appended in file order.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), j.copy_to_shared);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), j.trickle_trigger_files);
    // For an element with a single value the last one wins: "first_done" is replaced by "done".
    EXPECT_EQ("done", j.completion_trigger_file);
    EXPECT_EQ("later", j.temporary_exit_trigger_file);
    ASSERT_EQ(2u, j.intermediate_upload_files.size());
    EXPECT_EQ("up2.dat", j.intermediate_upload_files[1].file_name);
    // The requested and done marks are not part of the job file; they start out false for each
    // upload file.
    EXPECT_FALSE(j.intermediate_upload_files[0].requested);
    EXPECT_FALSE(j.intermediate_upload_files[0].done);
    // pf_guest_port and pf_host_port stay plain fields and add no entry here: the single rule
    // comes from the <port_forward> element.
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
        {"<port_forward><host_port>700</host_port><guest_port>80</guest_port><nports>3</nports></"
         "port_forward>",
         {{700, 80, 0}, {701, 81, 0}, {702, 82, 0}},
         nullptr},
        {"<port_forward><is_remote/><nports>2</nports><host_port>5900</host_port><guest_port>5900</"
         "guest_port></port_forward>",
         {{5900, 5900, 1}, {5901, 5901, 1}},
         nullptr},
        {"<port_forward><host_port>700</host_port><guest_port>80</guest_port><nports>-2</nports></"
         "port_forward>",
         {},
         nullptr},
        {"<port_forward><guest_port>80</guest_port></port_forward>",
         {{0, 80, 0}},
         "VBOX_PORT_FORWARD::parse(): unspecified host port"},
        {"<port_forward><host_port>80</host_port></port_forward>",
         {{80, 0, 0}},
         "VBOX_PORT_FORWARD::parse(): unspecified guest port"},
        {"<port_forward><host_port>65534</host_port><guest_port>10</guest_port>"
         "<nports>2000000000</nports></port_forward>",
         {{65534, 10, 0}, {65535, 11, 0}},
         "port_forward range cut at port 65535"},
    };
    // A range becomes one rule per port, with host and guest counting up together: 700 to 80 with
    // 3 ports gives 700-80, 701-81 and 702-82. Without nports there is one rule, and a negative
    // count gives none. A missing port is logged but the rule is kept with port 0. From 65534, two
    // billion ports are cut to the two that exist, 65534 and 65535.
    for (const Case& c : cases) {
        VBOX_JOB j;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, parse_text(j, std::string("<vbox_job>") + c.element + "</vbox_job>"))
            << c.element;
        std::string err = testing::internal::GetCapturedStderr();
        // ASSERT, not EXPECT, because the loop below indexes port_forwards with the expected
        // count.
        ASSERT_EQ(c.rules.size(), j.port_forwards.size()) << c.element;
        for (size_t i = 0; i < c.rules.size(); i++) {
            EXPECT_EQ(c.rules[i][0], j.port_forwards[i].host_port) << c.element;
            EXPECT_EQ(c.rules[i][1], j.port_forwards[i].guest_port) << c.element;
            EXPECT_EQ(c.rules[i][2] != 0, j.port_forwards[i].is_remote) << c.element;
            // Stored rules have nports 0, since each already stands for a single port. Code that
            // reads them must not expand them again.
            EXPECT_EQ(0, j.port_forwards[i].nports) << c.element;
        }
        if (c.log) {
            EXPECT_NE(std::string::npos, err.find(c.log)) << err;
        } else {
            EXPECT_EQ("", err) << c.element;
        }
    }
}

// Each rule is one VBoxManage command at creation: a job asking for thousands
// ends at once with a clear error instead of configuring for an hour.
TEST(VboxJobTest, PortRulesAreBounded) {
    // Builds one <port_forward> element from numbers. An nports of 0 still stands for one rule,
    // which the case of three elements below relies on.
    auto rule = [](int host, int guest, int nports) {
        return "<port_forward><host_port>" + std::to_string(host) + "</host_port><guest_port>" +
               std::to_string(guest) + "</guest_port><nports>" + std::to_string(nports) +
               "</nports></port_forward>";
    };
    struct Case {
        std::string body;
        int rc;
        size_t rules;
    } cases[] = {
        {rule(1000, 1000, JOB_MAX_PORT_RULES), 0, JOB_MAX_PORT_RULES},
        {rule(1000, 1000, JOB_MAX_PORT_RULES + 1), -112, 0},
        {rule(1000, 1000, JOB_MAX_PORT_RULES - 1) + rule(5, 5, 0) + rule(6, 6, 0), -112, 0},
        // A range cut at the last port counts only the rules it stands for.
        {rule(65500, 10, 2000000000), 0, 36},
        // A negative start never reaches the last port; the count alone must stop it.
        {rule(-100000, -100000, 2000000000), -112, 0},
        {rule(1000, 1000, 65535), -112, 0},
    };
    // The limit covers the whole job, not a single element: a range one short of the limit plus
    // two single rules is one too many. A range from 65500 is cut at 65535 and counts as 65535 -
    // 65500 + 1 = 36 rules, so it passes despite its huge nports. From 1000, a count of 65535
    // still leaves 64536 ports after the cut and is refused.
    for (const Case& c : cases) {
        VBOX_JOB j;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, parse_text(j, "<vbox_job>" + c.body + "</vbox_job>")) << c.body;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.rc) {
            // The message spells out 256, so a change of JOB_MAX_PORT_RULES has to be matched
            // here.
            EXPECT_NE(std::string::npos, err.find("ERROR: VBOX_JOB::parse(): more than 256 port "
                                                  "forwarding rules"))
                << err;
        } else {
            // The number of rules is checked only after success; what a refused job leaves in the
            // list is not fixed by this test.
            EXPECT_EQ(c.rules, j.port_forwards.size()) << c.body;
        }
    }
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
    // A wrong root, a missing end tag, a file that ends inside a nested element and an empty file
    // all give the same code, so a caller cannot tell them apart by it.
    for (const Case& c : cases) {
        VBOX_JOB j;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.rc, parse_text(j, c.text)) << c.text;
        // The text is dropped, but the call is still needed: it ends the capture so that the next
        // round can begin one.
        testing::internal::GetCapturedStderr();
    }
    // The wrong root stops the parse before anything is read.
    VBOX_JOB j;
    EXPECT_EQ(-112, parse_text(j, "<other_job><enable_network/></other_job>"));
    // The wrong root contains an element that is valid in a job, so a parser that carried on would
    // have set this flag.
    EXPECT_FALSE(j.enable_network);
}

TEST(VboxJobTest, UnexpectedTextAndTagsAreLoggedAndIgnored) {
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    // Holds four kinds of unexpected content: loose text, an unknown element with another inside
    // it, a number that is no number, and an element after the root's end tag. None of them makes
    // the parse fail.
    int rc = parse_text(j,
                        "<vbox_job>stray words<mystery><inner>5</inner></mystery>"
                        "<memory_size_mb>lots</memory_size_mb>"
                        "<enable_network/></vbox_job><enable_floppyio/>");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(j.enable_network);
    EXPECT_FALSE(j.enable_floppyio) << "content after the end tag is never read";
    EXPECT_EQ(0, j.memory_size_mb) << "a value that does not convert leaves the member alone";
    // Unknown elements are not skipped as a whole. Their start tags, contents and end tags are
    // each logged as separate items, end tags with a leading slash. The line feed in the search
    // makes "5" match a whole item, not the start of a longer one.
    for (const char* item : {"stray words", "mystery", "inner", "5", "/inner", "/mystery"}) {
        EXPECT_NE(std::string::npos,
                  err.find(std::string("VBOX_JOB::parse(): unexpected text ") + item + "\n"))
            << item;
    }
}

TEST(VboxJobTest, ParseReadsTheJobFileOfTheSlot) {
    hvtest::TempSlot slot;
    VBOX_JOB missing;
    testing::internal::CaptureStderr();
    // The missing file is tried first, while the new slot is still empty. It has its own code,
    // -108, distinct from the -112 of a malformed file.
    EXPECT_EQ(-108, missing.parse());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("VBOX_JOB::parse(): can't open job file vbox_job.xml"));

    // The relative name puts the file in the slot, which is the current directory and the place
    // where parse() looks.
    hvtest::write_text("vbox_job.xml", "<vbox_job><os_name>Linux26</os_name></vbox_job>\n");
    VBOX_JOB j;
    EXPECT_EQ(0, j.parse());
    EXPECT_EQ("Linux26", j.os_name);
}

}  // namespace

namespace {

// Guest files are named inside "shared": a name that leaves it is refused when
// the file is read, and the job goes on without that file.
TEST(VboxJobTest, GuestFileNamesThatLeaveTheSharedDirectoryAreRefused) {
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"done", true},         {"sub/done", true},     {"./done", true},
        {"a..b", true},         {"..done", true},       {"../init_data.xml", false},
        {"/etc/passwd", false}, {"sub/../../x", false}, {"..", false},
        {"sub/..", false},      {".", false},           {"sub/", false},
        {"//x", false},
    };
    const char* elements[] = {"trickle_trigger_file",        "completion_trigger_file",
                              "temporary_exit_trigger_file", "intermediate_upload_file",
                              "fraction_done_filename",      "copy_to_shared"};
    // Only a whole ".." component is refused, so "a..b" and "..done" are kept. "sub/.." is refused
    // although it stays inside the directory, because it names no file there; the same goes for
    // "." and "sub/". Absolute names are refused too.
    for (const Case& c : cases) {
        // The check function is tested on its own first; the inner loop then shows that each of
        // the six elements really applies it.
        EXPECT_EQ(c.kept, is_guest_file_name(c.name)) << c.name;
        for (const char* e : elements) {
            std::string body = std::string("<") + e + ">" + c.name + "</" + e + ">";
            VBOX_JOB j;
            testing::internal::CaptureStderr();
            // A refused name is not a parse error: the result is still 0, and the
            // <enable_network/> after it shows that reading continued.
            EXPECT_EQ(0, parse_text(j, "<vbox_job>" + body + "<enable_network/></vbox_job>"));
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(j.enable_network) << "the parse goes on after a refused name";
            // Collects what was stored in any of the six destinations into one list, so the same
            // check fits each element: one entry when the name is kept, none when it is refused.
            // It would also reveal a name stored in the wrong member.
            std::vector<std::string> stored = j.trickle_trigger_files;
            for (const std::string& s : j.copy_to_shared) stored.push_back(s);
            for (const auto& u : j.intermediate_upload_files) stored.push_back(u.file_name);
            for (const std::string* s : {&j.completion_trigger_file, &j.temporary_exit_trigger_file,
                                         &j.fraction_done_filename}) {
                // An empty string is the default of an unset name and so does not count as stored.
                if (!s->empty()) stored.push_back(*s);
            }
            if (c.kept) {
                // The name is stored as written: "./done" is not shortened to "done".
                EXPECT_EQ(std::vector<std::string>{c.name}, stored) << body;
                EXPECT_EQ("", err) << body;
            } else {
                EXPECT_TRUE(stored.empty()) << body;
                // The log has to give both the element and the name, so that the writer of a job
                // can find the bad entry.
                EXPECT_NE(std::string::npos,
                          err.find(std::string("ERROR: VBOX_JOB::parse(): refused <") + e + "> '" +
                                   c.name + "'"))
                    << err;
            }
        }
    }
    // A refused name does not replace an earlier good one.
    VBOX_JOB j;
    // Without this rule a later bad element would clear a usable trigger file, since a repeated
    // element normally replaces the earlier value.
    testing::internal::CaptureStderr();
    parse_text(j,
               "<vbox_job><completion_trigger_file>done</completion_trigger_file>"
               "<completion_trigger_file>../x</completion_trigger_file></vbox_job>");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("done", j.completion_trigger_file);
}

// Returns an empty string when n is 0 or negative.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moves on by one character, not by the length of part, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
    return n;
}

// Bad job files end quickly and write a bounded log.
TEST(VboxJobTest, BadFilesAreBoundedAndLoggedOncePerName) {
    // Many copies of one unknown element: one line for the name, one for its end tag.
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    // 5000 copies produce 15000 unexpected items, but only three different ones: the start tag,
    // the text and the end tag. The flag at the end shows that the parser got through them all.
    EXPECT_EQ(0, parse_text(j, "<vbox_job>" + repeat("<mystery>1</mystery>", 5000) +
                                   "<enable_network></enable_network></vbox_job>"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(j.enable_network) << "an empty flag element sets the flag";
    // The search text includes the words before the name, so the line for "/mystery" is not
    // counted here.
    EXPECT_EQ(1u, count_of(err, "unexpected text mystery\n"));
    EXPECT_EQ(1u, count_of(err, "unexpected text /mystery\n"));
    EXPECT_EQ(1u, count_of(err, "unexpected text 1\n"));

    // Many different names: the log stops after a hundred of them.
    std::string many;
    // Gives 3000 different names, u0 to u2999, so logging once per name would not be enough to
    // bound the log.
    for (int i = 0; i < 3000; i++) many += "<u" + std::to_string(i) + "/>";
    VBOX_JOB k;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, parse_text(k, "<vbox_job>" + many + "</vbox_job>"));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(100u, count_of(err, "unexpected text u"));
    // One closing notice tells the reader that the list is incomplete. The parse itself still
    // succeeds.
    EXPECT_EQ(1u, count_of(err, "further unexpected items are not logged"));

    // Nesting, at the top and inside a rule.
    struct Case {
        std::string text;
        int rc;
    } cases[] = {
        {"<vbox_job>" + repeat("<a>", 64) + repeat("</a>", 64) + "</vbox_job>", 0},
        {"<vbox_job>" + repeat("<a>", 65) + repeat("</a>", 65) + "</vbox_job>", -112},
        {"<vbox_job>" + repeat("<a>", 100000) + "</vbox_job>", -112},
        {"<vbox_job><port_forward>" + repeat("<a>", 100000) + "</port_forward></vbox_job>", -112},
    };
    // The limit lies between 64 nested elements, which pass, and 65, which fail. The two cases
    // with 100000 open elements check that depth is stopped early, both directly under the root
    // and inside <port_forward>, which must not escape the limit.
    for (const Case& c : cases) {
        VBOX_JOB n;
        testing::internal::CaptureStderr();
        // The failure message shows just the first 40 characters, since some of these texts are
        // hundreds of thousands of characters long.
        EXPECT_EQ(c.rc, parse_text(n, c.text)) << c.text.substr(0, 40);
        err = testing::internal::GetCapturedStderr();
        // Compares in both directions: the nesting message has to be there when the parse fails
        // and must be absent when it succeeds.
        EXPECT_EQ(c.rc != 0, err.find("nested deeper than 64") != std::string::npos) << err;
        // The log must not grow with the input, even when 100000 elements were given.
        EXPECT_LT(err.size(), 10000u);
    }
}

TEST(VboxJobTest, OversizedJobFileIsRefusedBeforeReading) {
    hvtest::TempSlot slot;
    // The padding alone is as long as the limit, so with the tags around it the file is certainly
    // over. Apart from its size the job is well formed, so nothing else can explain the refusal.
    std::string body =
        "<vbox_job><enable_network/>" + std::string(JOB_FILE_MAX_BYTES, ' ') + "</vbox_job>\n";
    hvtest::write_text("vbox_job.xml", body);
    VBOX_JOB j;
    testing::internal::CaptureStderr();
    // The code is the same as for malformed content, so the log line checked below is what tells
    // the two apart.
    EXPECT_EQ(-112, j.parse());
    std::string err = testing::internal::GetCapturedStderr();
    // The flag element stands before the padding, so a parser that read up to the limit and then
    // gave up would already have set it.
    EXPECT_FALSE(j.enable_network);
    EXPECT_NE(std::string::npos, err.find("ERROR: VBOX_JOB::parse(): job file too large")) << err;
}

}  // namespace
