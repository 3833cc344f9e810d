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
#include "driver/support/scenario.h"
#include "hypervisor/vbox_job.h"

using drvtest::read_text;
using drvtest::write_text;

namespace {

using drvtest::kKelvane;
using drvtest::kSimBin;

// What a 64-bit guest meets on this host: the check's answer follows the processor.
bool host_runs_64bit_guests() {
    // When the file cannot be opened, the loop never runs and the answer is true, the same as for
    // a file without a flags line.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The first processor's flags line decides, because the loop body returns as soon as it
        // has read one.
        if (line.rfind("flags", 0) != 0) continue;
        // Without a colon find() gives npos, and npos + 1 wraps to 0, so the whole line would be
        // split into words.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        bool virt = false, hyper = false;
        // Whole words are compared. A line with "vmx" and "hypervisor" gives false, since the host
        // is then a virtual machine itself; "svm" alone gives true.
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
    // A directory that cannot be opened yields an empty map, so two listings of a missing
    // directory compare equal. The tests create the directory before they list it.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        // lstat describes a link itself, not its target. An entry that is gone by now is left out.
        if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
        // A file of 5 bytes changed at second 100 and nanosecond 7 becomes "5/100.7". The text
        // serves only for comparing; the time in it also reveals a rewrite that keeps the size.
        // Subdirectories are not entered.
        out[n] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec);
    }
    closedir(d);
    return out;
}

bool contains_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

struct CheckRun {
    // Stays -1 when the shell could not be started, which matches no status the tests expect.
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
// Lets a job the check passes end by itself soon after it starts.
#define ENDS_SOON "<job_duration>20</job_duration>\n"

// What a whole run of the job does with the file, beside what the check says.
enum RunSide {
    ENDS_AT_ONCE,  // finishes before any VM is made, with the check's first error
    RUNS,          // the file is no reason to end: the warnings are logged, the job runs
    NOT_RUN        // the mistake lies outside the file (or the host has no VirtualBox)
};

// One mistaken job directory, built with named setters.
struct Mistake {
    std::string name;
    std::string job;  // the whole vbox_job.xml
    bool has_job = true;
    int status = 0;  // the check's exit status
    std::vector<std::string> says, never_says;
    bool image = true;      // vm_image.vdi present
    bool with_tool = true;  // the VirtualBox simulator on PATH
    RunSide run = RUNS;
    int run_status = -112;  // with ENDS_AT_ONCE: the finish status

    explicit Mistake(const char* n) : name(n) {}
    Mistake& file(const std::string& text) {
        job = text;
        return *this;
    }
    Mistake& no_file() {
        has_job = false;
        return *this;
    }
    // The check exits 1 and says each line; the run ends at once with status.
    Mistake& errors(std::vector<std::string> lines, int finish_status = -112) {
        status = 1;
        says = std::move(lines);
        run = ENDS_AT_ONCE;
        run_status = finish_status;
        return *this;
    }
    // The check exits 0 and says each line; the run goes on.
    Mistake& passes(std::vector<std::string> lines) {
        status = 0;
        says = std::move(lines);
        run = RUNS;
        return *this;
    }
    Mistake& never(std::vector<std::string> lines) {
        never_says = std::move(lines);
        return *this;
    }
    Mistake& without_image() {
        image = false;
        run = NOT_RUN;
        return *this;
    }
    Mistake& without_tool() {
        with_tool = false;
        run = NOT_RUN;
        return *this;
    }
    Mistake& not_run() {
        run = NOT_RUN;
        return *this;
    }
};

void PrintTo(const Mistake& m, std::ostream* os) {
    *os << m.name;
}

std::string job(const std::string& body) {
    return "<vbox_job>\n" + body + "</vbox_job>\n";
}

const Mistake kMistakes[] = {
    Mistake("Good")
        .file(job(GOOD ENDS_SOON "<enable_shared_directory></enable_shared_directory>\n"
                                 "<completion_trigger_file>done</completion_trigger_file>\n"))
        .passes({"vbox_job.xml: no errors, 0 warnings. Job file reference: docs/job-authors.md"})
        .never({"error:", "warning:"}),
    // Errors of the file: the check's list, and the run's end.
    Mistake("NearMissElement")
        .file(job(GOOD "<enable_shared_directory/>\n"
                       "<completion_triger_file>done</completion_triger_file>\n"))
        .errors({"vbox_job.xml:5: error: unknown element <completion_triger_file>; did you mean "
                 "<completion_trigger_file>?",
                 "1 error, 0 warnings: the job cannot work as written. Job file reference: "
                 "docs/job-authors.md"}),
    Mistake("FlagsWrittenAsWords")
        .file(job(GOOD "<enable_network>true</enable_network>\n"
                       "<enable_floppyio>yes</enable_floppyio>\n"
                       "<enable_graphics_support>false</enable_graphics_support>\n"))
        .errors({"vbox_job.xml:4: error: <enable_network> holds \"true\", which is not a flag "
                 "(<enable_network/>, or a number: 0 is off)",
                 "vbox_job.xml:5: error: <enable_floppyio> holds \"yes\"",
                 "vbox_job.xml:6: error: <enable_graphics_support> holds \"false\"", "3 errors"}),
    Mistake("ValuesOfTheWrongForm")
        .file(job(GOOD "<job_duration>1h</job_duration>\n<pf_guest_port>80.5</pf_guest_port>\n"))
        .errors({"vbox_job.xml:4: error: <job_duration> holds \"1h\", which is not a number",
                 "vbox_job.xml:5: error: <pf_guest_port> holds \"80.5\", which is not a whole "
                 "number",
                 "2 errors"}),
    // An option nothing depends on cannot keep the job from working.
    Mistake("BadValueOfAnUnusedOption")
        .file(job(GOOD ENDS_SOON "<enable_zemo>yes</enable_zemo>\n"))
        .passes({"vbox_job.xml:5: warning: <enable_zemo> holds \"yes\", which is not a flag",
                 "no errors, 1 warning"}),
    Mistake("NameLeavingShared")
        .file(job(GOOD "<enable_shared_directory/>\n"
                       "<trickle_trigger_file>../init_data.xml</trickle_trigger_file>\n"))
        .errors({"vbox_job.xml:5: error: <trickle_trigger_file> names \"../init_data.xml\", which "
                 "is not a file inside the shared directory"}),
    Mistake("ElementsInTheWrongParent")
        .file(job(GOOD "<enable_network/>\n<host_port>8080</host_port>\n"
                       "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>\n"
                       "<enable_network/></port_forward>\n"))
        .errors({"vbox_job.xml:5: error: <host_port> belongs directly inside <port_forward>",
                 "vbox_job.xml:7: error: <enable_network> belongs directly inside <vbox_job>"}),
    Mistake("OptionInsideAnUnknownElement")
        .file(job("<os_name>Linux26</os_name>\n<settings>\n<memory_size_mb>64</memory_size_mb>\n"
                  "</settings>\n"))
        .errors({"vbox_job.xml:4: error: <memory_size_mb> belongs directly inside <vbox_job>",
                 "vbox_job.xml:3: warning: unknown element <settings> is ignored"}),
    Mistake("TriggersWithoutSharedDirectory")
        .file(job(GOOD "<completion_trigger_file>done</completion_trigger_file>\n"
                       "<trickle_trigger_file>t</trickle_trigger_file>\n"))
        .errors({"vbox_job.xml:4: error: <completion_trigger_file> names a file in the shared "
                 "directory, but <enable_shared_directory/> is not set",
                 "vbox_job.xml:5: error: <trickle_trigger_file> names a file"}),
    Mistake("PortRules")
        .file(job(GOOD "<enable_network/>\n"
                       "<port_forward><guest_port>80</guest_port></port_forward>\n"
                       "<port_forward><host_port>8080</host_port><guest_port>80</guest_port>"
                       "<nports>x</nports></port_forward>\n"
                       "<port_forward><host_port>99999</host_port><guest_port>80</guest_port>"
                       "</port_forward>\n"))
        .errors({"vbox_job.xml:5: error: <port_forward>: no host_port",
                 "vbox_job.xml:6: error: <nports> holds \"x\", which is not a whole number",
                 "vbox_job.xml:7: error: <port_forward>: ports must lie between 1 and 65535"}),
    Mistake("TooManyPortRules")
        .file(job(GOOD "<enable_network/>\n<port_forward><host_port>2000</host_port>"
                       "<guest_port>2000</guest_port><nports>65535</nports></port_forward>\n"))
        .errors({"vbox_job.xml:5: error: more than 256 port forwarding rules; the job ends at "
                 "once"}),
    Mistake("WrongRoot")
        .file("<job>\n" GOOD "</job>\n")
        .errors({"vbox_job.xml:1: error: the root element is <job>; a job file's is <vbox_job>"}),
    Mistake("Truncated")
        .file("<vbox_job>\n" GOOD)
        .errors({"vbox_job.xml:4:1: error: the file ends inside <vbox_job> (line 1)"}),
    Mistake("NoJobFile").no_file().errors({"vbox_job.xml: error: cannot open the job file"}, -108),
    // What the check missed before.
    Mistake("NoMemorySize")
        .file(job("<os_name>Linux26</os_name>\n"))
        .errors({"vbox_job.xml: error: no <memory_size_mb>: the job needs one (4 to 2097152 MB)"}),
    Mistake("MemoryPastWhatVirtualBoxAccepts")
        .file(job("<os_name>Linux26</os_name>\n<memory_size_mb>4194304</memory_size_mb>\n"))
        .errors({"vbox_job.xml:3: error: <memory_size_mb> holds 4194304, which is outside what "
                 "the job accepts (4 to 2097152 MB)"}),
    Mistake("NegativeDuration")
        .file(job(GOOD "<job_duration>-60</job_duration>\n"))
        .errors({"vbox_job.xml:4: error: <job_duration> holds -60, which is outside what the "
                 "job accepts (at least 0 s)"}),
    Mistake("GivenTwice")
        .file(job(GOOD ENDS_SOON "<enable_shared_directory/>\n"
                                 "<completion_trigger_file>first</completion_trigger_file>\n"
                                 "<completion_trigger_file>done</completion_trigger_file>\n"))
        .passes({"vbox_job.xml:7: warning: <completion_trigger_file> is given again; this later "
                 "value, \"done\", is the one used",
                 "no errors, 1 warning"}),
    Mistake("OneFileForTwoRoles")
        .file(job(GOOD "<enable_shared_directory/>\n"
                       "<trickle_trigger_file>out</trickle_trigger_file>\n"
                       "<completion_trigger_file>out</completion_trigger_file>\n"))
        .errors({"vbox_job.xml:6: error: <completion_trigger_file> names \"out\", which "
                 "<trickle_trigger_file> names too: one file cannot serve both"}),
    Mistake("MismatchedEndTag")
        .file(job("<os_name>Linux26</os_name>\n<memory_size_mb>64</memory_size>\n"))
        .errors({"vbox_job.xml:3:19: error: mismatched end tag </memory_size>: the element open "
                 "here is <memory_size_mb> (line 3)"}),
    Mistake("UnescapedAmpersand")
        .file(job(GOOD "<enable_shared_directory/>\n"
                       "<completion_trigger_file>done&ok</completion_trigger_file>\n"))
        .errors({"vbox_job.xml:5:30: error: unescaped '&': write &amp; for an & in a value"}),
    Mistake("ByteOrderMark")
        .file("\xEF\xBB\xBF" + job(GOOD))
        .errors({"vbox_job.xml:1:1: error: the file starts with a byte-order mark"}),
    // Warnings: the job runs.
    Mistake("UnknownRepeated")
        .file(job(GOOD ENDS_SOON "<frobnicate/>\n<frobnicate>1</frobnicate>\n<frobnicate/>\n"))
        .passes({"vbox_job.xml:5: warning: unknown element <frobnicate> is ignored (also on lines "
                 "6, 7)\n"})
        .never({"did you mean"}),
    Mistake("StrayText")
        .file(job(GOOD ENDS_SOON "words here\n"))
        .passes({"vbox_job.xml:5: warning: text outside any element is ignored: \"words here\"",
                 "no errors, 1 warning"}),
    // Facts of this host: warnings of the check, never job errors; the run then meets
    // VirtualBox's own refusal.
    Mistake("UnknownGuestType")
        .file(job("<os_name>Fedora64</os_name>\n<memory_size_mb>64</memory_size_mb>\n"))
        .passes({"vbox_job.xml:2: warning: os_name \"Fedora64\" is not a guest type of the local "
                 "VirtualBox ('VBoxManage list ostypes'), which refuses to create the VM; did you "
                 "mean \"Fedora_64\"?",
                 "no errors, 1 warning"}),
    // "Debian4" and "Debian6" are one edit away too; the left-out '_' counts least.
    Mistake("GuestTypeWithoutItsUnderscore")
        .file(job("<os_name>Debian64</os_name>\n<memory_size_mb>64</memory_size_mb>\n"))
        .passes({"did you mean \"Debian_64\"?"}),
    Mistake("NoGuestType")
        .file(job("<memory_size_mb>64</memory_size_mb>\n" ENDS_SOON))
        .passes({"vbox_job.xml: warning: no <os_name>: VirtualBox makes the guest of type "
                 "\"Other\""}),
    // Without a VBoxManage the type cannot be checked; the rest still is.
    Mistake("GuestTypeUnchecked")
        .file(job("<os_name>Linux99</os_name>\n<memory_size_mb>64</memory_size_mb>\n"))
        .passes({"vbox_job.xml:2: note: no VBoxManage on PATH: os_name not checked", "no errors"})
        .without_tool(),
    // Not in the file: the run finds out from VirtualBox.
    Mistake("MissingImage")
        .file(job(GOOD))
        .errors({"error: the disk image vm_image.vdi is missing from"})
        .without_image(),
};

// The lines of text that hold part, each once.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
}

class MistakenJob : public testing::TestWithParam<Mistake> {};

// The check as a job author runs it in a slot, then the job run in that same slot
// by the client: both read the file through one review, so they agree on it.
TEST_P(MistakenJob, CheckAndRunAgree) {
    const Mistake& m = GetParam();
    drvtest::Scenario s;
    if (m.has_job) write_text(s.slot + "/vbox_job.xml", m.job);
    if (m.image) s.set_guest("idle\n");
    std::string path = m.with_tool ? kSimBin + ":/usr/bin:/bin" : "/usr/bin:/bin";

    auto before = listing(s.slot);
    CheckRun r = run_check(s.root, {"slot"}, path, s.home);
    EXPECT_EQ(m.status, r.status) << r.out;
    for (const std::string& h : m.says) EXPECT_TRUE(contains_text(r.out, h)) << h << "\n" << r.out;
    for (const std::string& l : m.never_says) {
        EXPECT_FALSE(contains_text(r.out, l)) << l << "\n" << r.out;
    }
    EXPECT_EQ(before, listing(s.slot)) << "the check changed the job directory";
    // No VM was created or registered: only queries reached the tool.
    EXPECT_TRUE(s.calls("createvm").empty());
    EXPECT_TRUE(s.calls("registervm").empty());
    if (m.run == NOT_RUN) return;

    // The check names the file "slot/vbox_job.xml", the run "vbox_job.xml".
    auto as_run = [](std::string line) {
        return line.rfind("slot/", 0) == 0 ? line.substr(5) : line;
    };
    std::vector<std::string> errors = lines_with(r.out, ": error: ");
    std::vector<std::string> warnings = lines_with(r.out, ": warning: ");
    ASSERT_TRUE(s.run({}, {}, 3000));
    std::string log = s.log();
    for (const std::string& w : warnings) {
        // What the run's host lacks is said by the check only.
        if (contains_text(w, "os_name")) continue;
        EXPECT_TRUE(contains_text(log, as_run(w))) << w << "\n" << log;
    }
    if (m.run == RUNS) {
        EXPECT_FALSE(contains_text(log, "Cannot parse job file")) << log;
        EXPECT_NE(drvtest::exit_code(-112), s.client_status) << log;
        return;
    }
    ASSERT_FALSE(errors.empty()) << r.out;
    for (const std::string& e : errors)
        EXPECT_TRUE(contains_text(log, as_run(e))) << e << "\n" << log;
    EXPECT_TRUE(contains_text(log, "ERROR: Cannot parse job file: " + std::to_string(m.run_status)))
        << log;
    EXPECT_EQ(drvtest::exit_code(m.run_status), s.client_status) << log;
    // The client is told the first error, the others are in the log.
    std::string finish;
    ASSERT_TRUE(s.marker("velor_finish_called", finish)) << s.record_text;
    std::string expected = std::to_string(m.run_status) + "\n" + as_run(errors[0]);
    if (errors.size() > 1) {
        expected += " (and " + std::to_string(errors.size() - 1) + " more error" +
                    (errors.size() > 2 ? "s" : "") + " in stderr.txt)";
    }
    EXPECT_EQ(expected + "\n\n", finish);
    // At once: before VirtualBox was asked to make anything.
    EXPECT_TRUE(s.calls("createvm").empty()) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, MistakenJob, testing::ValuesIn(kMistakes),
                         [](const testing::TestParamInfo<Mistake>& i) { return i.param.name; });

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
    // The home is outside the slot, so the listing covers only what the check does to the job
    // directory itself.
    CheckRun r = run_check(slot, {}, kSimBin + ":/usr/bin:/bin", dir.path() + "/home");
    EXPECT_EQ(0, r.status) << r.out;
    // With no DIR argument the directory is ".", which shows as the "./" before the file name.
    EXPECT_NE(std::string::npos, r.out.find("./vbox_job.xml: no errors")) << r.out;
    EXPECT_EQ(before, listing(slot));
    EXPECT_EQ(std::string::npos, r.out.find("starting")) << r.out;

    // Two directories are a usage error with status 2, which a caller can tell from the 1 of a job
    // with errors.
    CheckRun usage = run_check(dir.path(), {"a", "b"}, "/usr/bin:/bin", dir.path());
    EXPECT_EQ(2, usage.status);
    EXPECT_NE(std::string::npos, usage.out.find("usage: kelvane --check-job [DIR]"));
}

}  // namespace

namespace {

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
            // An option nothing depends on only gets a warning.
            tries.push_back({"x1", o->inert ? 0 : 1, "<" + name + "> holds \"x1\", which is not"});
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
            if (t.value == "x1" && o->inert) where = "vbox_job.xml:5: warning: ";
            EXPECT_TRUE(contains_text(r.out, where)) << name << " " << t.value << "\n" << r.out;
            EXPECT_TRUE(contains_text(r.out, t.says)) << name << " " << t.value << "\n" << r.out;
        }
    }
}

}  // namespace
