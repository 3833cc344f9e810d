// Whole runs with mistaken or hostile job files: the client simulator starts
// kelvane in a fresh slot with the VirtualBox simulator first on PATH. Guest
// file names that leave "shared" are refused, and job files too big, too deep
// or with too many port rules end at once with a short log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "driver/support/scenario.h"

using namespace drvtest;

namespace {

// A scenario with one run of the client at a time, and the real time it took.
struct Slot : Scenario {
    double seconds = 0;

    void run(const std::string& job_xml, const std::string& guest, double real_timeout = 120,
             const std::vector<std::string>& client_args = {}, const std::string& rules = "") {
        write_text(slot + "/vbox_job.xml", job_xml);
        set_guest(guest);
        faults = rules;
        std::vector<std::string> args = {"--result-name", "jf_result", "--no-host-info", "--init",
                                         "authenticator=secret_auth_token"};
        args.insert(args.end(), client_args.begin(), client_args.end());
        double start = real_now();
        Scenario::run(args, {}, 3000, real_timeout);
        seconds = real_now() - start;
    }
};

#define JOB_BASE "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

// A guest file name in the job file that leaves "shared" never reaches the
// host file it names: the job ends before the VM is made, with no trickle of the
// init data, no deletion, no copy.
TEST(JobFileNames, OutsideTheSharedDirectoryAreRefused) {
    Slot s;
    const std::string secret = s.secret;
    s.run("<vbox_job>\n" JOB_BASE
          "<enable_shared_directory/>\n"
          "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n"
          "<trickle_trigger_file>" +
              secret +
              "</trickle_trigger_file>\n"
              "<intermediate_upload_file>../vbox_job.xml</intermediate_upload_file>\n"
              "<temporary_exit_trigger_file>../vm_image.vdi</temporary_exit_trigger_file>\n"
              "<completion_trigger_file>" +
              secret +
              "</completion_trigger_file>\n"
              "<completion_trigger_file>job_done</completion_trigger_file>\n"
              "<fraction_done_filename>../../host_secret</fraction_done_filename>\n"
              "<copy_to_shared>../host_secret</copy_to_shared>\n"
              "</vbox_job>\n",
          "log up\nsleep 60\nwrite job_done 0\\n0\\n\nidle\n");
    std::string log = s.log();
    SCOPED_TRACE(log);
    EXPECT_EQ(exit_code(-112), s.client_status) << s.record_text;
    EXPECT_TRUE(contains(log, "ERROR: Cannot parse job file: -112"));
    for (const std::string& line :
         std::vector<std::string>{"<trickle_trigger_file> names \"../init_data.xml\"",
                                  "<trickle_trigger_file> names \"" + secret + "\"",
                                  "<intermediate_upload_file> names \"../vbox_job.xml\"",
                                  "<temporary_exit_trigger_file> names \"../vm_image.vdi\"",
                                  "<completion_trigger_file> names \"" + secret + "\"",
                                  "<fraction_done_filename> names \"../../host_secret\"",
                                  "<copy_to_shared> names \"../host_secret\""}) {
        EXPECT_TRUE(contains(log, line + ", which is not a file inside the shared directory"))
            << line;
    }
    EXPECT_FALSE(contains(s.record_text, "secret_auth_token")) << s.record_text;
    EXPECT_FALSE(contains(s.record_text, "host secret text")) << s.record_text;
    EXPECT_FALSE(contains(s.record_text, "\tupload\t")) << s.record_text;
    EXPECT_FALSE(contains(log, "Reporting a trickle."));
    EXPECT_FALSE(contains(log, "Reporting an intermediate file."));
    EXPECT_EQ("host secret text\n", read_text(secret));
    EXPECT_TRUE(contains(read_text(s.slot + "/init_data.xml"), "secret_auth_token"));
    EXPECT_FALSE(contains(s.record_text, "velor_temporary_exit")) << s.record_text;
    EXPECT_TRUE(s.calls("createvm").empty());
    struct stat st;
    EXPECT_NE(0, stat((s.slot + "/shared/host_secret").c_str(), &st));
}

std::string repeat(const std::string& text, int n) {
    std::string out;
    out.reserve(text.size() * n);
    for (int i = 0; i < n; i++) out += text;
    return out;
}

// Job files that used to take minutes to hours end at once with one clear line
// and a short log.
TEST(JobFileBounds, BadFilesEndQuicklyAndClearly) {
    struct Case {
        const char* name;
        std::string job;
        const char* line;
    } cases[] = {
        {"Huge",
         "<vbox_job>\n" JOB_BASE + repeat("<unknown_element>1</unknown_element>\n", 200000) +
             "</vbox_job>\n",
         "vbox_job.xml: error: job file too large"},
        {"Deep",
         "<vbox_job>\n" JOB_BASE + repeat("<a>", 100000) + repeat("</a>", 100000) +
             "\n</vbox_job>\n",
         "error: elements nested deeper than 64; the job ends at once"},
        {"DeepRule",
         "<vbox_job>\n" JOB_BASE "<port_forward>" + repeat("<a>", 100000) + repeat("</a>", 100000) +
             "</port_forward>\n</vbox_job>\n",
         "error: elements nested deeper than 64; the job ends at once"},
        {"DeepUnclosed",
         "<vbox_job>\n" JOB_BASE "<port_forward>" + repeat("<a>", 100000) +
             "</port_forward>\n</vbox_job>\n",
         "error: mismatched end tag </port_forward>: the element open here is <a>"},
        {"ManyPorts",
         "<vbox_job>\n" JOB_BASE "<enable_network/>\n<port_forward><host_port>2000"
         "</host_port><guest_port>2000</guest_port><nports>65535</nports>"
         "</port_forward>\n</vbox_job>\n",
         "vbox_job.xml:5: error: more than 256 port forwarding rules"},
    };
    for (const Case& c : cases) {
        Slot s;
        s.run(c.job, "idle\n");
        std::string log = s.log();
        EXPECT_EQ(256 - 112, s.client_status) << c.name;
        EXPECT_TRUE(contains(log, c.line)) << c.name << "\n" << log.substr(0, 4000);
        EXPECT_TRUE(contains(log, "ERROR: Cannot parse job file: -112")) << c.name;
        EXPECT_LT(log.size(), 20000u) << c.name;
        EXPECT_LT(s.seconds, 30) << c.name;
        EXPECT_FALSE(contains(read_text(s.home + "/sim-calls.log"), "createvm")) << c.name;
    }

    // Many copies of one unknown element under the size bound: one warning
    // for the name, and the job runs.
    Slot s;
    s.run("<vbox_job>\n" JOB_BASE "<enable_shared_directory/>\n<job_duration>20</job_duration>\n" +
              repeat("<unknown_element>1</unknown_element>\n", 20000) + "</vbox_job>\n",
          "idle\n");
    std::string log = s.log();
    EXPECT_EQ(0, s.client_status) << log.substr(0, 4000);
    size_t n = 0;
    for (size_t p = log.find("unknown element <unknown_element>"); p != std::string::npos;
         p = log.find("unknown element <unknown_element>", p + 1)) {
        n++;
    }
    EXPECT_EQ(1u, n);
}

// The client's --memory_size_mb replaces the job's memory size, so a job file
// may leave it out; the size given must then be one VirtualBox accepts.
TEST(JobFileMemory, TheCommandLineSizeStandsInForTheFile) {
    struct Case {
        const char* name;
        const char* memory;  // the job file's memory_size_mb element, or empty
        const char* option;  // --memory_size_mb
        int status;
        const char* line;
    } cases[] = {
        {"OptionOnly", "", "64", 0, nullptr},
        {"OptionPastTheMaximum", "", "3000000", exit_code(-112),
         "vbox_job.xml: error: --memory_size_mb 3000000 is outside what VirtualBox accepts (4 to "
         "2097152 MB)"},
        {"OptionBelowTheMinimumReplacesAGoodSize", "<memory_size_mb>64</memory_size_mb>\n", "2",
         exit_code(-112), "vbox_job.xml: error: --memory_size_mb 2 is outside"},
        // An option of 1 or less replaces nothing: the file must give the size.
        {"OptionTooSmallToCount", "", "1", exit_code(-112),
         "vbox_job.xml: error: no <memory_size_mb>: the job needs one"},
    };
    for (const Case& c : cases) {
        Scenario s;
        s.set_job(std::string("<os_name>Linux26</os_name>\n") + c.memory +
                  "<job_duration>20</job_duration>\n");
        s.set_guest("idle\n");
        ASSERT_TRUE(s.run({}, {"--memory_size_mb", c.option}, 3000)) << c.name;
        std::string log = s.log();
        EXPECT_EQ(c.status, s.client_status) << c.name << "\n" << log;
        if (c.line) {
            EXPECT_TRUE(contains(log, c.line)) << c.name << "\n" << log;
        }
        if (!c.status) {
            std::vector<std::string> memory = s.calls("--memory 64");
            EXPECT_FALSE(memory.empty()) << c.name;
        }
    }
}

// A quit while the start waits for the VM to come online ends the run then,
// not after the wait's five minutes.
TEST(StartUp, QuitDuringTheOnlineWaitIsHonoured) {
    Slot s;
    const std::string job = "<vbox_job>\n" JOB_BASE
                            "<enable_shared_directory/>\n"
                            "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                            "<completion_trigger_file>done</completion_trigger_file>\n"
                            "</vbox_job>\n";
    // First run: the guest asks for a temporary exit, which saves the VM's state.
    s.run(job, "sleep 20\nwrite later 60\\n0\\n\nidle\n");
    ASSERT_TRUE(contains(s.log(), "VM Temporary Exit File Detected") ||
                contains(s.log(), "Temporary exit"))
        << s.log();
    unlink((s.slot + "/velor_temporary_exit").c_str());
    unlink((s.slot + "/shared/later").c_str());
    // Second run: the saved VM stays "restoring", and the client asks to quit once the start
    // is over (a quit during the start's own command would cut that short instead): the test
    // waits for the start's last line, then lets the client send the quit.
    write_text(s.slot + "/stderr.txt", "");
    write_text(s.slot + "/vbox_job.xml", job);
    s.set_guest("idle\n");
    s.faults = "vm * hold=restoring\n";
    const std::string go = s.root + "/started";
    s.Scenario::start({"--result-name", "jf_result", "--no-host-info", "--init",
                       "authenticator=secret_auth_token", "--on-file", go + ":quit"},
                      {}, 3000);
    EXPECT_TRUE(s.wait_for([&] { return contains(s.log(), "Successfully started VM."); }, 90))
        << s.log();
    write_text(go, "");
    ASSERT_TRUE(s.wait(120)) << s.log();
    std::string log = s.log();
    EXPECT_TRUE(contains(log, "Quit requested while waiting for the VM to come online.")) << log;
    EXPECT_FALSE(contains(log, "VM failed to enter an online state")) << log;
    EXPECT_TRUE(contains(s.record_text, "marker\tvelor_temporary_exit")) << s.record_text;
    // Ended soon after the quit, not at the end of the wait's five minutes.
    double exit_time = -1, quit_time = -1;
    size_t p = s.record_text.find("\nexit\t");
    if (p != std::string::npos) exit_time = atof(s.record_text.c_str() + p + 6);
    p = s.record_text.find("\nevent\t");
    if (p != std::string::npos) quit_time = atof(s.record_text.c_str() + p + 7);
    EXPECT_GT(quit_time, 0) << s.record_text;
    EXPECT_GT(exit_time, quit_time) << s.record_text;
    EXPECT_LT(exit_time - quit_time, 150) << s.record_text;
}

}  // namespace
