/*
 * Checks how a GLOBAL_PREFS record is filled from XML, reset and written out again. Nearly all
 * parsing goes through one helper that wraps a fragment in the root element and hands it to parse,
 * after which the tests look at the record's fields. Between them they pin down the rules a change
 * to the parser must keep: flags are cleared before reading while numbers keep their defaults,
 * values are brought into range, and a matching venue replaces what came before it. The last test
 * closes the loop by comparing a written record with the one parsed from it.
 */
#include "foundation/prefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "foundation/clock.h"
#include "foundation/error_numbers.h"
#include "foundation/support/xml_doc.h"

namespace {

using Doc = testutil::XmlDoc;

// The empty default venue is not neutral: it matches a <venue> element without a name, so callers
// whose XML holds venues must choose this argument deliberately.
int parse_prefs(GLOBAL_PREFS& p, const std::string& inner, const char* venue = "",
                bool* found = nullptr) {
    Doc d("<global_preferences>\n" + inner + "</global_preferences>\n");
    // parse needs a bool to write to even when the caller does not care whether a venue matched,
    // hence the local that is copied out only on request.
    bool f = false;
    int rc = p.parse(d.xp, venue, f);
    if (found) *found = f;
    return rc;
}

// These values are what other tests expect to see for elements missing from the XML, such as 60
// for disk_interval, so a changed default has to be followed through there too.
TEST(GlobalPrefs, DefaultsAfterConstruction) {
    GLOBAL_PREFS p;
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_EQ(p.battery_max_temperature, 40);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.disk_interval, 60);
    EXPECT_EQ(p.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 0.5);
    EXPECT_DOUBLE_EQ(p.ram_max_used_idle_frac, 0.9);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(p.vm_max_used_frac, 0.75);
    EXPECT_DOUBLE_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(p.work_buf_min_days, 0.1);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_FALSE(p.host_specific);
    for (int d = 0; d < 7; d++) {
        EXPECT_FALSE(p.cpu_times.week[d].present);
        EXPECT_FALSE(p.net_times.week[d].present);
    }
}

// Separates the two resets. defaults() restores the preference values and empties the day windows
// but keeps mod_time, source_project and host_specific; init() resets those three as well.
// Everything is first moved off its default so that a reset shows.
TEST(GlobalPrefs, DefaultsLeaveSourceAndModTimeAlone) {
    GLOBAL_PREFS p;
    p.mod_time = 5;
    snprintf(p.source_project, sizeof(p.source_project), "x");
    p.host_specific = true;
    p.cpu_usage_limit = 3;
    p.cpu_times.set_day(2, 1, 2);
    p.defaults();
    EXPECT_EQ(p.mod_time, 5);
    EXPECT_STREQ(p.source_project, "x");
    EXPECT_TRUE(p.host_specific);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_FALSE(p.cpu_times.week[2].present);
    p.init();
    EXPECT_EQ(p.mod_time, 0);
    EXPECT_STREQ(p.source_project, "");
    EXPECT_FALSE(p.host_specific);
}

// Parsing does not treat flags and numbers alike. A flag missing from the XML ends up in its
// cleared state, not its constructed one: run_if_user_active goes from true to false, and
// network_wifi_only goes from false to true. A missing number keeps its default, as
// idle_time_to_run keeps 3.
TEST(GlobalPrefs, OnlyCpuLimitClampsAndLeavesDefaultsWithClearedBools) {
    GLOBAL_PREFS p;
    ASSERT_EQ(parse_prefs(p, "<cpu_usage_limit>150</cpu_usage_limit>\n"), 0);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_FALSE(p.run_if_user_active);
    EXPECT_TRUE(p.network_wifi_only);
    EXPECT_FALSE(p.confirm_before_connecting);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_DOUBLE_EQ(p.ram_max_used_busy_frac, 0.5);
}

// One row of the value table: an XML element, the member it should reach and the result. The
// accessor returns double so that rows for different members can share one array.
struct ClampCase {
    const char* xml;
    std::function<double(const GLOBAL_PREFS&)> field;
    double expected;  // NaN: expect NaN
};

// Out-of-range input is corrected, never rejected, but the correction depends on the field. A
// cpu_usage_limit of -5 becomes 0, and a negative buffer or rate becomes 0. A scheduling period of
// 0 becomes 60 while 0.5 is kept. RAM percentages are stored as fractions, so 50 gives 0.5, but 0
// gives 1.0. NaN stays NaN in cpu_usage_limit and the scheduling period, yet becomes 0 in
// daily_xfer_limit_mb.
TEST(GlobalPrefs, ValueRules) {
    using P = const GLOBAL_PREFS&;
    const double nan = std::nan("");
    const ClampCase cases[] = {
        {"<cpu_usage_limit>-5</cpu_usage_limit>", [](P p) { return p.cpu_usage_limit; }, 0},
        {"<cpu_usage_limit>55.5</cpu_usage_limit>", [](P p) { return p.cpu_usage_limit; }, 55.5},
        {"<cpu_usage_limit>nan</cpu_usage_limit>", [](P p) { return p.cpu_usage_limit; }, nan},
        {"<max_ncpus_pct>250</max_ncpus_pct>", [](P p) { return p.max_ncpus_pct; }, 100},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", [](P p) { return p.max_ncpus_pct; }, 0},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](P p) { return p.cpu_scheduling_period_minutes; }, 60},
        {"<cpu_scheduling_period_minutes>0.5</cpu_scheduling_period_minutes>",
         [](P p) { return p.cpu_scheduling_period_minutes; }, 0.5},
        {"<cpu_scheduling_period_minutes>NaN</cpu_scheduling_period_minutes>",
         [](P p) { return p.cpu_scheduling_period_minutes; }, nan},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](P p) { return p.ram_max_used_busy_frac; }, 1.0},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>",
         [](P p) { return p.ram_max_used_busy_frac; }, 0.5},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
         [](P p) { return p.ram_max_used_idle_frac; }, 1.0},
        {"<vm_max_used_pct>60</vm_max_used_pct>", [](P p) { return p.vm_max_used_frac; }, 0.6},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](P p) { return p.work_buf_min_days; }, 0},
        {"<work_buf_additional_days>-2</work_buf_additional_days>",
         [](P p) { return p.work_buf_additional_days; }, 0},
        {"<disk_interval>-3</disk_interval>", [](P p) { return p.disk_interval; }, 0},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>", [](P p) { return p.max_bytes_sec_up; }, 0},
        {"<max_bytes_sec_down>-1</max_bytes_sec_down>", [](P p) { return p.max_bytes_sec_down; },
         0},
        {"<max_bytes_sec_down>5000</max_bytes_sec_down>", [](P p) { return p.max_bytes_sec_down; },
         5000},
        {"<max_cpus>-2</max_cpus>", [](P p) { return p.max_cpus; }, 0},
        {"<daily_xfer_limit_mb>-5</daily_xfer_limit_mb>", [](P p) { return p.daily_xfer_limit_mb; },
         0},
        {"<daily_xfer_limit_mb>nan</daily_xfer_limit_mb>",
         [](P p) { return p.daily_xfer_limit_mb; }, 0},
        {"<daily_xfer_limit_mb>100</daily_xfer_limit_mb>",
         [](P p) { return p.daily_xfer_limit_mb; }, 100},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>",
         [](P p) { return p.daily_xfer_period_days; }, 0},
        {"<daily_xfer_period_days>3</daily_xfer_period_days>",
         [](P p) { return p.daily_xfer_period_days; }, 3},
        // A value that does not convert leaves the field as it was.
        {"<cpu_usage_limit>lots</cpu_usage_limit>", [](P p) { return p.cpu_usage_limit; }, 100},
        {"<idle_time_to_run>7</idle_time_to_run>", [](P p) { return p.idle_time_to_run; }, 7},
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(c.xml);
        // A fresh record per row keeps rows independent. The row with "lots" relies on it, since
        // its expected 100 is the constructed default.
        GLOBAL_PREFS p;
        ASSERT_EQ(parse_prefs(p, std::string(c.xml) + "\n"), 0);
        // NaN compares unequal even to itself, so an equality check could not confirm it.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(c.field(p)));
        } else {
            EXPECT_DOUBLE_EQ(c.field(p), c.expected);
        }
    }
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
    GLOBAL_PREFS p;
    // Read before parsing, so the time the parser substitutes can't be earlier. The stamp lies
    // 86400 seconds, one day, ahead; a result below now + 60 shows that it was replaced, with a
    // minute's slack for a slow run.
    double now = dtime();
    char buf[128];
    snprintf(buf, sizeof(buf), "<mod_time>%f</mod_time>\n", now + 86400);
    ASSERT_EQ(parse_prefs(p, buf), 0);
    EXPECT_GE(p.mod_time, now);
    EXPECT_LT(p.mod_time, now + 60);

    // A past time is taken as it stands, and it overwrites the value left in the same record by
    // the first parse.
    ASSERT_EQ(parse_prefs(p, "<mod_time>1000</mod_time>\n"), 0);
    EXPECT_EQ(p.mod_time, 1000);
}

// The host venue is "home", so the whole "work" block is skipped, nested day_prefs included. The
// 70 read before it survives, and max_cpus after it is still read.
TEST(GlobalPrefs, NonMatchingVenueIsIgnoredAndParsingGoesOn) {
    GLOBAL_PREFS p;
    bool found = true;
    ASSERT_EQ(parse_prefs(p,
                          "<cpu_usage_limit>70</cpu_usage_limit>\n"
                          "<venue name=\"work\">\n"
                          "  <cpu_usage_limit>10</cpu_usage_limit>\n"
                          "  <day_prefs><day_of_week>1</day_of_week><start_hour>1</start_hour>"
                          "<end_hour>2</end_hour></day_prefs>\n"
                          "</venue>\n"
                          "<max_cpus>3</max_cpus>\n",
                          "home", &found),
              0);
    EXPECT_FALSE(found);
    EXPECT_EQ(p.cpu_usage_limit, 70);
    EXPECT_EQ(p.max_cpus, 3);
    EXPECT_FALSE(p.cpu_times.week[1].present);
}

// A matching venue is not laid over the general settings but replaces them. The 70 and the battery
// flag read earlier are dropped, only max_cpus comes from the block, and the parse returns 0 at
// the venue's end without looking at the rest.
TEST(GlobalPrefs, MatchingVenueResetsAppliesAndEndsTheParse) {
    const char* body =
        "<cpu_usage_limit>70</cpu_usage_limit>\n"
        "<run_on_batteries>1</run_on_batteries>\n"
        "<venue name=\"home\">\n"
        "  <max_cpus>2</max_cpus>\n"
        "</venue>\n"
        "<disk_interval>5</disk_interval>\n";
    GLOBAL_PREFS p;
    bool found = false;
    ASSERT_EQ(parse_prefs(p, body, "home", &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(p.cpu_usage_limit, 100);  // reset to the default by the venue
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_EQ(p.max_cpus, 2);
    EXPECT_EQ(p.disk_interval, 60);  // after the venue's end: not read
}

// A missing name counts as an empty one, so this block matches and follows the same
// replace-and-stop rule: 70 falls back to 100, 40 is taken from the block, and the 9 after it is
// never read.
TEST(GlobalPrefs, UnnamedVenueMatchesAnEmptyHostVenue) {
    GLOBAL_PREFS p;
    bool found = false;
    ASSERT_EQ(parse_prefs(p,
                          "<cpu_usage_limit>70</cpu_usage_limit>\n"
                          "<venue>\n<max_ncpus_pct>40</max_ncpus_pct>\n</venue>\n"
                          "<max_cpus>9</max_cpus>\n",
                          "", &found),
              0);
    EXPECT_TRUE(found);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.max_ncpus_pct, 40);
    EXPECT_EQ(p.max_cpus, 0);
}

// Processor and network hours of a day are separate ranges, and one range becomes present as soon
// as either of its ends is given. In the third case start_hour 2 alone yields a processor range of
// 2 to 0, and net_end_hour 4 alone yields a network range of 0 to 4. A range that was not given
// has both hours at 0.
TEST(GlobalPrefs, DayPrefs) {
    struct Case {
        const char* xml;
        int day;
        bool cpu_present, net_present;
        double cpu_start, cpu_end, net_start, net_end;
    } cases[] = {
        {"<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour>"
         "<end_hour>17</end_hour></day_prefs>",
         3, true, false, 8, 17, 0, 0},
        {"<day_prefs><day_of_week>0</day_of_week><net_start_hour>1</net_start_hour>"
         "<net_end_hour>5.5</net_end_hour></day_prefs>",
         0, false, true, 0, 0, 1, 5.5},
        {"<day_prefs><day_of_week>6</day_of_week><start_hour>2</start_hour>"
         "<net_end_hour>4</net_end_hour></day_prefs>",
         6, true, true, 2, 0, 0, 4},
        // A later entry for the same day replaces the earlier one.
        {"<day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour><end_hour>2</end_hour>"
         "</day_prefs><day_prefs><day_of_week>2</day_of_week><start_hour>3</start_hour>"
         "<end_hour>4</end_hour></day_prefs>",
         2, true, false, 3, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        GLOBAL_PREFS p;
        ASSERT_EQ(parse_prefs(p, std::string(c.xml) + "\n"), 0);
        const TIME_RANGE& cpu = p.cpu_times.week[c.day];
        const TIME_RANGE& net = p.net_times.week[c.day];
        EXPECT_EQ(cpu.present, c.cpu_present);
        EXPECT_EQ(net.present, c.net_present);
        EXPECT_EQ(cpu.start_hour, c.cpu_start);
        EXPECT_EQ(cpu.end_hour, c.cpu_end);
        EXPECT_EQ(net.start_hour, c.net_start);
        EXPECT_EQ(net.end_hour, c.net_end);
    }
}

TEST(GlobalPrefs, DayOutOfRangeChangesNothing) {
    // The empty string stands for leaving out the day_of_week element altogether, which must be
    // handled like a number outside 0 to 6.
    for (const char* day : {"7", "-1", ""}) {
        SCOPED_TRACE(day);
        GLOBAL_PREFS p;
        std::string xml = std::string("<day_prefs>") +
                          (*day ? std::string("<day_of_week>") + day + "</day_of_week>" : "") +
                          "<start_hour>8</start_hour><end_hour>9</end_hour></day_prefs>\n"
                          "<max_cpus>4</max_cpus>\n";
        ASSERT_EQ(parse_prefs(p, xml), 0);
        for (int d = 0; d < 7; d++) EXPECT_FALSE(p.cpu_times.week[d].present);
        EXPECT_EQ(p.max_cpus, 4);  // the parse went on after the bad day
    }
    // Called directly, parse_day does return an error for a bad day. The loop above shows that
    // parse does not pass that error on: it still returns 0.
    Doc d("<day_prefs><day_of_week>9</day_of_week></day_prefs>");
    GLOBAL_PREFS p;
    EXPECT_EQ(p.parse_day(d.xp), ERR_XML_PARSE);
}

// The week has seven entries, so 7 and -1 would index outside the array unless set_day checks
// first. Day 6 is the last valid one and guards against a check that is too strict.
TEST(GlobalPrefs, SetDayIgnoresDaysOutsideTheWeek) {
    TIME_WINDOW w;
    // Puts the present flags into a known state, since the loop below reads entries that no
    // accepted set_day call has touched.
    w.clear();
    w.set_day(7, 1, 2);
    w.set_day(-1, 1, 2);
    for (const TIME_RANGE& r : w.week) EXPECT_FALSE(r.present);
    w.set_day(6, 1, 2);
    EXPECT_TRUE(w.week[6].present);
}

// At the top level an unknown element is skipped silently together with its children, and reading
// resumes at max_cpus. Inside day_prefs the same situation writes a message to stderr, but the
// rest of the day is still used.
TEST(GlobalPrefs, UnknownTagsReportedOnlyInsideDayPrefs) {
    GLOBAL_PREFS p;
    // Only one stderr capture can be active at a time, so each one is collected before the next
    // begins.
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_prefs(p, "<mystery><deep>1</deep></mystery>\n<max_cpus>2</max_cpus>\n"), 0);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(p.max_cpus, 2);

    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_prefs(p,
                          "<day_prefs><day_of_week>1</day_of_week><odd>x</odd>"
                          "<start_hour>1</start_hour></day_prefs>\n"),
              0);
    std::string loud = testing::internal::GetCapturedStderr();
    // Looks for the message as a substring, so other text around it on stderr does not matter.
    EXPECT_NE(loud.find("Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping"),
              std::string::npos)
        << loud;
    EXPECT_TRUE(p.cpu_times.week[1].present);
}

// Input that ends early gives ERR_XML_PARSE but is not rolled back: the complete max_cpus element
// stays stored. A caller that sees the error therefore holds a partly filled record.
TEST(GlobalPrefs, EndOfInputKeepsWhatWasRead) {
    GLOBAL_PREFS p;
    bool found;
    Doc d("<global_preferences><max_cpus>5</max_cpus><cpu_usage_limit>3");
    EXPECT_EQ(p.parse(d.xp, "", found), ERR_XML_PARSE);
    EXPECT_EQ(p.max_cpus, 5);
    // Here the input stops inside day_prefs. Unlike an out-of-range day, this does make parse
    // fail.
    Doc d2("<global_preferences><day_prefs><day_of_week>1</day_of_week>");
    EXPECT_EQ(p.parse(d2.xp, "", found), ERR_XML_PARSE);
}

// Sets values that a lost element would not reproduce, writes them to a temporary file and parses
// that into a second record. For example, battery_charge_min_pct is 80 instead of the default 90,
// and network_wifi_only is false where parsing without the element gives true. A new field needs a
// value here and a comparison below.
TEST(GlobalPrefs, WriteThenParseGivesTheSameRecord) {
    GLOBAL_PREFS a;
    // Replaces the constructed flag values. Flags not assigned below, such as
    // leave_apps_in_memory, keep what this call gives and are compared as well.
    a.clear_bools();
    a.mod_time = 1766000000.5;
    // The & and < can't stand as they are in XML text, so this string survives only if writing
    // escapes them and parsing turns them back.
    snprintf(a.source_project, sizeof(a.source_project), "https://x.example/?a=1&b=<2>");
    snprintf(a.source_scheduler, sizeof(a.source_scheduler), "sched");
    a.battery_charge_min_pct = 80;
    a.run_on_batteries = true;
    a.run_gpu_if_user_active = true;
    a.confirm_before_connecting = true;
    a.network_wifi_only = false;
    a.cpu_times.start_hour = 1.25;
    a.cpu_times.end_hour = 22;
    a.net_times.start_hour = 3;
    // Day 3 has both kinds of range and day 5 only a network one, so the shared and the one-sided
    // form of a day are both covered.
    a.cpu_times.set_day(3, 8, 17);
    a.net_times.set_day(3, 1, 2);
    a.net_times.set_day(5, 0, 6);
    a.cpu_usage_limit = 75;
    a.max_ncpus_pct = 50;
    a.max_cpus = 3;
    a.daily_xfer_limit_mb = 100;
    a.daily_xfer_period_days = 2;
    a.ram_max_used_busy_frac = 0.4;
    a.ram_max_used_idle_frac = 0.8;
    a.vm_max_used_frac = 0.6;
    a.max_bytes_sec_up = 1000;
    a.max_bytes_sec_down = 2000;
    a.host_specific = true;

    FILE* f = std::tmpfile();
    TEXT_STREAM out;
    out.attach_file(f);
    ASSERT_EQ(a.write(out), 0);
    // The same FILE is used for writing and then reading. C requires a repositioning call between
    // the two, and the parser has to start from the first byte.
    std::rewind(f);
    TEXT_STREAM in;
    in.attach_file(f);
    XML_PARSER xp(&in);
    // get_tag returns false when it has read a tag. The root tag is consumed here, so parse starts
    // with the elements inside it.
    ASSERT_FALSE(xp.get_tag());
    ASSERT_TRUE(xp.match_tag("global_preferences"));
    GLOBAL_PREFS b;
    bool found;
    ASSERT_EQ(b.parse(xp, "", found), 0);
    // Closed only after the parse, which reads from it; closing also deletes the temporary file.
    std::fclose(f);

    // The time passes through decimal text, so a tiny difference is allowed instead of demanding
    // identical bits.
    EXPECT_NEAR(b.mod_time, a.mod_time, 1e-6);
    EXPECT_STREQ(b.source_project, a.source_project);
    EXPECT_STREQ(b.source_scheduler, a.source_scheduler);
    EXPECT_EQ(b.battery_charge_min_pct, a.battery_charge_min_pct);
    EXPECT_EQ(b.run_on_batteries, a.run_on_batteries);
    EXPECT_EQ(b.run_if_user_active, a.run_if_user_active);
    EXPECT_EQ(b.run_gpu_if_user_active, a.run_gpu_if_user_active);
    EXPECT_EQ(b.confirm_before_connecting, a.confirm_before_connecting);
    EXPECT_EQ(b.network_wifi_only, a.network_wifi_only);
    EXPECT_EQ(b.leave_apps_in_memory, a.leave_apps_in_memory);
    EXPECT_EQ(b.cpu_times.start_hour, a.cpu_times.start_hour);
    EXPECT_EQ(b.cpu_times.end_hour, a.cpu_times.end_hour);
    EXPECT_EQ(b.net_times.start_hour, a.net_times.start_hour);
    // Goes over the whole week, so a range that turns up on a day never set is caught as well as a
    // lost one.
    for (int d = 0; d < 7; d++) {
        SCOPED_TRACE(d);
        EXPECT_EQ(b.cpu_times.week[d].present, a.cpu_times.week[d].present);
        EXPECT_EQ(b.cpu_times.week[d].start_hour, a.cpu_times.week[d].start_hour);
        EXPECT_EQ(b.cpu_times.week[d].end_hour, a.cpu_times.week[d].end_hour);
        EXPECT_EQ(b.net_times.week[d].present, a.net_times.week[d].present);
        EXPECT_EQ(b.net_times.week[d].start_hour, a.net_times.week[d].start_hour);
        EXPECT_EQ(b.net_times.week[d].end_hour, a.net_times.week[d].end_hour);
    }
    EXPECT_EQ(b.cpu_usage_limit, a.cpu_usage_limit);
    EXPECT_EQ(b.max_ncpus_pct, a.max_ncpus_pct);
    EXPECT_EQ(b.max_cpus, a.max_cpus);
    EXPECT_EQ(b.daily_xfer_limit_mb, a.daily_xfer_limit_mb);
    EXPECT_EQ(b.daily_xfer_period_days, a.daily_xfer_period_days);
    // Fractions such as 0.4 can pick up rounding in the last bits when scaled to and from
    // percentages, hence the comparison that tolerates a few units in the last place.
    EXPECT_DOUBLE_EQ(b.ram_max_used_busy_frac, a.ram_max_used_busy_frac);
    EXPECT_DOUBLE_EQ(b.ram_max_used_idle_frac, a.ram_max_used_idle_frac);
    EXPECT_DOUBLE_EQ(b.vm_max_used_frac, a.vm_max_used_frac);
    EXPECT_EQ(b.max_bytes_sec_up, a.max_bytes_sec_up);
    EXPECT_EQ(b.max_bytes_sec_down, a.max_bytes_sec_down);
    EXPECT_EQ(b.disk_interval, a.disk_interval);
    EXPECT_EQ(b.disk_min_free_gb, a.disk_min_free_gb);
    EXPECT_EQ(b.work_buf_min_days, a.work_buf_min_days);
    EXPECT_EQ(b.suspend_cpu_usage, a.suspend_cpu_usage);
    EXPECT_EQ(b.host_specific, a.host_specific);
}

}  // namespace
