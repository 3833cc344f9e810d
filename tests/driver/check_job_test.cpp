// kelvane --check-job run as a job author runs it: a table of mistaken job
// directories, each with the exit status and the key lines the check prints,
// and the proof that the check leaves the directory and VirtualBox alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver/support/driver_fixture.h"
#include "hypervisor/vbox_job.h"

using drvtest::read_text;
using drvtest::write_text;

namespace {

const std::string kBuild = KELVANE_BUILD_DIR;
const std::string kKelvane = kBuild + "/driver/program/kelvane";
const std::string kSimBin = kBuild + "/sim/vboxmanage/bin";

// What a 64-bit guest meets on this host: the check's answer follows the processor.
bool host_runs_64bit_guests() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        bool virt = false, hyper = false;
        while (words >> w) {
            virt = virt || w == "vmx" || w == "svm";
            hyper = hyper || w == "hypervisor";
        }
        return virt && !hyper;
    }
    return true;
}

// Name, size and modification time of every entry: what "changes nothing" compares.
std::map<std::string, std::string> listing(const std::string& dir) {
    std::map<std::string, std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
        out[n] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    }
    closedir(d);
    return out;
}

struct CheckRun {
    int status = -1;
    std::string out;
};

// Runs kelvane --check-job in cwd with PATH and VBOX_USER_HOME as given.
CheckRun run_check(const std::string& cwd, const std::vector<std::string>& args,
                   const std::string& path, const std::string& home) {
    std::string cmd = "cd '" + cwd + "' && env PATH='" + path + "' VBOX_USER_HOME='" + home +
                      "' '" + kKelvane + "' --check-job";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    CheckRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

#define GOOD "<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size_mb>\n"

struct Case {
    const char* name;
    const char* job;  // whole vbox_job.xml; null: no job file
    int status;
    std::vector<std::string> has;
    std::vector<std::string> lacks = {};
    bool image = true;      // vm_image.vdi present
    bool with_tool = true;  // the VirtualBox simulator on PATH
};

const Case kCases[] = {
    {"Good",
     "<vbox_job>\n" GOOD "<enable_shared_directory></enable_shared_directory>\n"
     "<completion_trigger_file>done</completion_trigger_file>\n</vbox_job>\n",
     0,
     {"vbox_job.xml: no errors, 0 warnings. Job file reference: docs/job-authors.md"},
     {"error:", "warning:"}},
    {"MisspelledElement",
     "<vbox_job>\n" GOOD "<enable_shared_directory/>\n"
     "<completion_triger_file>done</completion_triger_file>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:5: error: unknown element <completion_triger_file>; did you mean "
      "<completion_trigger_file>?",
      "1 error, 0 warnings: the job cannot work as written. Job file reference: "
      "docs/job-authors.md"}},
    {"UnknownRepeated",
     "<vbox_job>\n" GOOD "<frobnicate/>\n<frobnicate>1</frobnicate>\n<frobnicate/>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:4: error: unknown element <frobnicate> (also on lines 5, 6)\n"},
     {"did you mean"}},
    {"ValuesOfTheWrongForm",
     "<vbox_job>\n" GOOD "<job_duration>1h</job_duration>\n<enable_network>yes</enable_network>\n"
     "<pf_guest_port>80.5</pf_guest_port>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:4: error: <job_duration> holds \"1h\", which is not a number",
      "vbox_job.xml:5: error: <enable_network> holds \"yes\", which is not a flag",
      "vbox_job.xml:6: error: <pf_guest_port> holds \"80.5\", which is not a whole number",
      "3 errors"}},
    {"PortRules",
     "<vbox_job>\n" GOOD "<enable_network/>\n"
     "<port_forward><guest_port>80</guest_port></port_forward>\n"
     "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
     "<nports>x</nports></port_forward>\n"
     "<port_forward><host_port>99999</host_port><guest_port>80</guest_port></port_forward>\n"
     "</vbox_job>\n",
     1,
     {"vbox_job.xml:5: error: <port_forward>: no host_port",
      "vbox_job.xml:6: error: <nports> holds \"x\", which is not a whole number",
      "vbox_job.xml:7: error: <port_forward>: ports must lie between 1 and 65535"}},
    {"TooManyPortRules",
     "<vbox_job>\n" GOOD "<enable_network/>\n<port_forward><host_port>2000</host_port>"
     "<guest_port>2000</guest_port><nports>65535</nports></port_forward>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:5: error: more than 256 port forwarding rules; the job ends at once"}},
    {"TriggersWithoutSharedDirectory",
     "<vbox_job>\n" GOOD "<completion_trigger_file>done</completion_trigger_file>\n"
     "<trickle_trigger_file>t</trickle_trigger_file>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:4: error: <completion_trigger_file> names a file in the shared directory, "
      "but <enable_shared_directory/> is not set",
      "vbox_job.xml:5: error: <trickle_trigger_file> names a file"}},
    {"NameLeavingShared",
     "<vbox_job>\n" GOOD "<enable_shared_directory/>\n"
     "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n</vbox_job>\n",
     1,
     {"vbox_job.xml:5: error: <trickle_trigger_file> names \"../init_data.xml\", which is not a "
      "file inside the shared directory; the job ignores it"}},
    {"MissingImage",
     "<vbox_job>\n" GOOD "</vbox_job>\n",
     1,
     {"error: the disk image vm_image.vdi is missing from"},
     {},
     false},
    // What the local VirtualBox knows is a fact of this host, not of the job.
    {"UnknownGuestType",
     "<vbox_job>\n<os_name>Fedora64</os_name>\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
     0,
     {"vbox_job.xml:2: warning: os_name \"Fedora64\" is not a guest type of the local VirtualBox "
      "('VBoxManage list ostypes'), which refuses to create the VM; did you mean \"Fedora_64\"?",
      "no errors, 1 warning"}},
    {"NoGuestType",
     "<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
     0,
     {"vbox_job.xml: warning: no <os_name>: VirtualBox makes the guest of type \"Other\""}},
    // Without a VBoxManage the type cannot be checked; the rest still is.
    {"GuestTypeUnchecked",
     "<vbox_job>\n<os_name>Linux99</os_name>\n<memory_size_mb>64</memory_size_mb>\n</vbox_job>\n",
     0,
     {"vbox_job.xml:2: note: no VBoxManage on PATH: os_name not checked", "no errors"},
     {},
     true,
     false},
    {"StrayText",
     "<vbox_job>\n" GOOD "words here\n</vbox_job>\n",
     0,
     {"vbox_job.xml:4: warning: text outside any element is ignored: \"words here\"",
      "no errors, 1 warning"}},
    {"WrongRoot",
     "<job>\n" GOOD "</job>\n",
     1,
     {"error: not a complete job file (-112): the root element must be <vbox_job>"}},
    {"Truncated", "<vbox_job>\n" GOOD, 1, {"error: not a complete job file (-112)"}},
    {"NoJobFile", nullptr, 1, {"vbox_job.xml: error: cannot open the job file"}},
};

TEST(CheckJobTest, MistakenJobFiles) {
    for (const Case& c : kCases) {
        drvtest::TempDir dir;
        std::string job_dir = dir.path() + "/job";
        std::string home = dir.path() + "/home";
        mkdir(job_dir.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        if (c.job) write_text(job_dir + "/vbox_job.xml", c.job);
        if (c.image) write_text(job_dir + "/vm_image.vdi", "#kelvane-guest-script\nidle\n");
        std::string path = c.with_tool ? kSimBin + ":/usr/bin:/bin" : "/usr/bin:/bin";

        auto before = listing(job_dir);
        CheckRun r = run_check(dir.path(), {"job"}, path, home);
        EXPECT_EQ(c.status, r.status) << c.name << "\n" << r.out;
        for (const std::string& h : c.has) {
            EXPECT_NE(std::string::npos, r.out.find(h)) << c.name << ": " << h << "\n" << r.out;
        }
        for (const std::string& l : c.lacks) {
            EXPECT_EQ(std::string::npos, r.out.find(l)) << c.name << ": " << l << "\n" << r.out;
        }
        EXPECT_EQ(before, listing(job_dir)) << c.name << ": the check changed the job directory";
        // No VM was created or registered: only queries reached the tool.
        std::string calls = read_text(home + "/sim-calls.log");
        EXPECT_EQ(std::string::npos, calls.find("createvm")) << c.name;
        EXPECT_EQ(std::string::npos, calls.find("registervm")) << c.name;
    }
}

// A 64-bit guest needs hardware virtualisation that the VM layer will use; a host
// without it is a fact of this host, a warning, not a mistake in the job.
TEST(CheckJobTest, SixtyFourBitGuestFollowsTheHost) {
    drvtest::TempDir dir;
    write_text(dir.path() + "/vbox_job.xml",
               "<vbox_job>\n<os_name>Linux26_64</os_name>\n<memory_size_mb>64</memory_size_mb>\n"
               "</vbox_job>\n");
    write_text(dir.path() + "/vm_image.vdi", "image");
    CheckRun r = run_check(dir.path(), {}, kSimBin + ":/usr/bin:/bin", dir.path());
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(host_runs_64bit_guests(),
              r.out.find("vbox_job.xml:2: warning: os_name \"Linux26_64\" is a 64-bit guest") ==
                  std::string::npos)
        << r.out;
}

// The check runs no job: it takes no lock and starts no runtime, even in a
// slot that holds everything a job needs.
TEST(CheckJobTest, DefaultDirectoryIsTheCurrentOneAndNothingStarts) {
    drvtest::TempDir dir;
    std::string slot = dir.path() + "/slot";
    mkdir(slot.c_str(), 0755);
    write_text(slot + "/vbox_job.xml", "<vbox_job>\n" GOOD "</vbox_job>\n");
    write_text(slot + "/vm_image.vdi", "image");
    write_text(slot + "/init_data.xml", "<app_init_data>\n</app_init_data>\n");
    auto before = listing(slot);
    CheckRun r = run_check(slot, {}, kSimBin + ":/usr/bin:/bin", dir.path() + "/home");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("./vbox_job.xml: no errors")) << r.out;
    EXPECT_EQ(before, listing(slot));
    EXPECT_EQ(std::string::npos, r.out.find("starting")) << r.out;

    CheckRun usage = run_check(dir.path(), {"a", "b"}, "/usr/bin:/bin", dir.path());
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.out.find("usage: kelvane --check-job [DIR]"));
}

}  // namespace

namespace {

bool contains_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A value of the option's form that the job accepts.
std::string good_value(const JOB_OPTION& o) {
    if (o.guest_file) return "a_file";
    switch (o.form) {
        case JOB_FORM_NUMBER:
        case JOB_FORM_INT:
            return std::to_string(static_cast<long long>(o.min > 0 ? o.min : 1 < o.max ? 1 : 0));
        case JOB_FORM_FLAG:
            return "1";
        default:
            return "some text";
    }
}

// The job file holding everything the check wants besides the one option.
std::string job_with(const std::string& element) {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<enable_shared_directory/>\n" +
           std::string(element.rfind("<memory_size_mb>", 0) == 0
                           ? "<enable_floppyio/>\n"
                           : "<memory_size_mb>64</memory_size_mb>\n") +
           element + "\n</vbox_job>\n";
}

// Every row of the option table, as a job author writes it: a value of its form
// passes; a value of another form, one past its range and a guest file name
// leaving the shared directory each give an error on the option's line; and
// the reference has the row's line.
TEST(CheckJobTest, EveryOptionOfTheTable) {
    const std::string reference =
        read_text(std::string(KELVANE_SOURCE_DIR) + "/docs/job-authors.md");
    for (const JOB_OPTION* list : {job_options, port_forward_options}) {
        for (const JOB_OPTION* o = list; o->name; o++) {
            EXPECT_TRUE(contains_text(reference, reference_line(*o)))
                << o->name << ": the reference lacks " << reference_line(*o);
        }
    }
    for (const JOB_OPTION* o = job_options; o->name; o++) {
        if (o->form == JOB_FORM_RULE) continue;
        std::string name = o->name;
        auto element = [&](const std::string& value) {
            return "<" + name + ">" + value + "</" + name + ">";
        };
        struct Try {
            std::string value;
            int status;
            std::string says;
        };
        std::vector<Try> tries = {{good_value(*o), 0, "no errors"}};
        if (o->form != JOB_FORM_TEXT) {
            tries.push_back({"x1", 1, "<" + name + "> holds \"x1\", which is not"});
        }
        if (o->min > -1e300) {
            tries.push_back({std::to_string(static_cast<long long>(o->min) - 1), 1,
                             "<" + name + "> holds " +
                                 std::to_string(static_cast<long long>(o->min) - 1) +
                                 ", which is outside what the job accepts"});
        }
        if (o->max < 1e17) {
            tries.push_back({std::to_string(static_cast<long long>(o->max) + 1), 1,
                             ", which is outside what the job accepts"});
        }
        if (o->guest_file) {
            tries.push_back(
                {"../x", 1, "<" + name + "> names \"../x\", which is not a file inside"});
        }
        for (const Try& t : tries) {
            drvtest::TempDir dir;
            write_text(dir.path() + "/vbox_job.xml", job_with(element(t.value)));
            write_text(dir.path() + "/vm_image.vdi", "image");
            write_text(dir.path() + "/a_file", "copied");
            write_text(dir.path() + "/vm_isocontext.iso", "image");
            write_text(dir.path() + "/vm_cache.vdi", "image");
            CheckRun r = run_check(dir.path(), {}, "/usr/bin:/bin", dir.path());
            EXPECT_EQ(t.status, r.status) << name << " " << t.value << "\n" << r.out;
            std::string where = t.status ? "vbox_job.xml:5: error: " : "";
            EXPECT_TRUE(contains_text(r.out, where)) << name << " " << t.value << "\n" << r.out;
            EXPECT_TRUE(contains_text(r.out, t.says)) << name << " " << t.value << "\n" << r.out;
        }
    }
}

}  // namespace
