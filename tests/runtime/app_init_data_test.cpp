/*
 * Feeds text to APP_INIT_DATA through temporary files and checks the fields, the messages on
 * standard error and the text it writes back. The helpers chain: parse_capturing wraps parse_text,
 * which turns a string into a file for parse(), and write_text goes the other way, so a record can
 * be sent round and compared by expect_same. Later tests run in a fresh directory of their own,
 * because the functions they call are given files by relative name. Some of them share the global
 * record velor_aid, which keeps its contents until it is parsed again.
 */
#include "runtime/app_init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/error_numbers.h"

namespace {

const std::string kFixture = std::string(KELVANE_TEST_DATA) + "/runtime/data/init_data.xml";

// Secrets held by the fixture; none may ever reach standard error.
const char* const kSecrets[] = {"3f113c63f7885666da3a91e335dc7ed7", "s3cret", "s0cks-pw"};

// A file that cannot be opened gives an empty string. That does not go unnoticed: parsing empty
// text fails, and the truncation test checks the size first.
std::string read_file(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The rewind is needed because parse() reads from the current position, which is the end of the
// file after the write. tmpfile() removes the file when it is closed.
int parse_text(APP_INIT_DATA& aid, const std::string& text) {
    FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    int rc = aid.parse(f);
    std::fclose(f);
    return rc;
}

std::string write_text(const APP_INIT_DATA& aid) {
    FILE* f = std::tmpfile();
    aid.write(f);
    long n = std::ftell(f);
    std::string s(n, 0);
    std::rewind(f);
    s.resize(std::fread(&s[0], 1, n, f));
    std::fclose(f);
    return s;
}

// Parse with standard error captured; returns the result and stores what was written.
int parse_capturing(APP_INIT_DATA& aid, const std::string& text, std::string& err) {
    // The captured text is collected before returning, whatever the result, since googletest
    // allows one capture of standard error at a time and a second one would abort the program.
    testing::internal::CaptureStderr();
    int rc = parse_text(aid, text);
    err = testing::internal::GetCapturedStderr();
    return rc;
}

std::string wrap(const std::string& inner) {
    return "<app_init_data>\n" + inner + "</app_init_data>\n";
}

TEST(AppInitData, FixtureFillsEveryField) {
    APP_INIT_DATA a;
    std::string err;
    ASSERT_EQ(parse_capturing(a, read_file(kFixture), err), 0);
    // Empty standard error matters as much as the values: text the parser did not expect would be
    // reported there.
    EXPECT_EQ(err, "");

    EXPECT_EQ(a.major_version, 7);
    EXPECT_EQ(a.minor_version, 24);
    EXPECT_EQ(a.release, 1);
    EXPECT_EQ(a.app_version, 612);
    EXPECT_STREQ(a.app_name, "vmjob");
    EXPECT_STREQ(a.symstore, "http://symbols.example.org/vmjob");
    EXPECT_STREQ(a.acct_mgr_url, "https://manager.example.org/");
    ASSERT_NE(a.project_preferences, nullptr);
    // The text is kept raw, with its enclosing tags: &amp; stays escaped here, while user_name
    // below comes out with a plain &.
    EXPECT_STREQ(a.project_preferences,
                 "<project_preferences>\n\n<max_jobs>2</max_jobs>\n<max_cpus>4</max_cpus>\n"
                 "<color_scheme>Tahiti &amp; Sunset</color_scheme>\n</project_preferences>\n");
    EXPECT_EQ(a.userid, 40211);
    EXPECT_EQ(a.teamid, 118);
    EXPECT_EQ(a.hostid, 9934017);
    EXPECT_STREQ(a.user_name, "Anna & Bob");
    EXPECT_STREQ(a.team_name, "Cats & Dogs <EU>");
    EXPECT_STREQ(a.project_dir, "/var/lib/velor/projects/vm.example.org");
    EXPECT_STREQ(a.velor_dir, "/var/lib/velor");
    EXPECT_STREQ(a.wu_name, "vmjob_wu_2026_12_000451");
    EXPECT_STREQ(a.result_name, "vmjob_wu_2026_12_000451_1");
    EXPECT_STREQ(a.authenticator, kSecrets[0]);
    EXPECT_EQ(a.shm_key, 1694498816);
    EXPECT_EQ(a.slot, 3);
    EXPECT_EQ(a.client_pid, 48213);
    // Values such as 1234.5 and 2345.25 are exact in binary and can be compared with ==. 0.1 and
    // 0.9 below are not, and get the few units of rounding that EXPECT_DOUBLE_EQ allows.
    EXPECT_EQ(a.wu_cpu_time, 1234.5);
    EXPECT_EQ(a.starting_elapsed_time, 2345.25);
    EXPECT_TRUE(a.using_sandbox);
    EXPECT_FALSE(a.vm_extensions_disabled);
    EXPECT_EQ(a.user_total_credit, 15234.75);
    EXPECT_EQ(a.user_expavg_credit, 42.125);
    EXPECT_EQ(a.host_total_credit, 8123.5);
    EXPECT_EQ(a.host_expavg_credit, 17.25);
    EXPECT_EQ(a.resource_share_fraction, 0.25);
    EXPECT_EQ(a.checkpoint_period, 600);
    EXPECT_DOUBLE_EQ(a.fraction_done_start, 0.1);
    EXPECT_DOUBLE_EQ(a.fraction_done_end, 0.9);
    EXPECT_STREQ(a.gpu_type, "NVIDIA");
    EXPECT_EQ(a.gpu_device_num, 0);
    EXPECT_EQ(a.gpu_opencl_dev_index, 1);
    EXPECT_EQ(a.gpu_usage, 0.5);
    EXPECT_EQ(a.ncpus, 2);
    EXPECT_EQ(a.rsc_fpops_est, 3.6e12);
    EXPECT_EQ(a.rsc_fpops_bound, 3.6e13);
    EXPECT_EQ(a.rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(a.rsc_disk_bound, 8589934592.0);
    EXPECT_EQ(a.computation_deadline, 1767830400.0);
    EXPECT_TRUE(a.vbox_window);

    const HOST_INFO& h = a.host_info;
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "crunchbox");
    EXPECT_STREQ(h.ip_addr, "192.0.2.17");
    EXPECT_STREQ(h.host_cpid, "5b9f0e3c2d1a4b6c8e7f9a0b1c2d3e4f");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model,
                 "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz [Family 6 Model 158 Stepping 13]");
    EXPECT_STREQ(h.p_features,
                 "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr vmx sse4_1 sse4_2 avx2");
    EXPECT_EQ(h.p_fpops, 4785632145.123456);
    EXPECT_EQ(h.p_iops, 18456321547.654321);
    EXPECT_EQ(h.p_membw, 1e9);
    EXPECT_EQ(h.p_calculated, 1767000000.0);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    EXPECT_EQ(h.m_nbytes, 33541931008.0);
    EXPECT_EQ(h.m_cache, 12582912.0);
    EXPECT_EQ(h.m_swap, 2147479552.0);
    EXPECT_EQ(h.d_total, 502468108288.0);
    EXPECT_EQ(h.d_free, 231547125760.0);
    EXPECT_STREQ(h.os_name, "Linux Debian");
    EXPECT_STREQ(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64|libc 2.36]");
    EXPECT_STREQ(h.product_name, "");
    EXPECT_STREQ(h.mac_address, "");
    EXPECT_STREQ(h.virtualbox_version, "7.0.14");

    const COPROCS& c = h.coprocs;
    // Entry 0 is the CPU, so the GPU kinds start at index 1. The count is asserted because the
    // lines after it index the array up to 3.
    ASSERT_EQ(c.n_rsc, 4);
    EXPECT_STREQ(c.coprocs[0].type, "CPU");
    EXPECT_STREQ(c.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(c.coprocs[2].type, "ATI");
    EXPECT_STREQ(c.coprocs[3].type, "intel_gpu");
    EXPECT_EQ(c.nvidia.count, 2);
    EXPECT_STREQ(c.nvidia.name, "NVIDIA GeForce RTX 3060");
    EXPECT_TRUE(c.nvidia.have_cuda);
    EXPECT_TRUE(c.nvidia.have_opencl);
    EXPECT_EQ(c.nvidia.cudaVersion, 12020);
    EXPECT_EQ(c.nvidia.drvVersion, 53514);
    EXPECT_EQ(c.nvidia.totalGlobalMem, 12622168064.0);
    EXPECT_EQ(c.nvidia.available_ram, 12622168064.0);
    EXPECT_EQ(c.nvidia.maxThreadsDim[2], 64);
    EXPECT_EQ(c.nvidia.maxGridSize[0], 2147483647);
    EXPECT_EQ(c.nvidia.clockRate, 1777000);
    EXPECT_EQ(c.nvidia.major, 8);
    EXPECT_EQ(c.nvidia.minor, 6);
    EXPECT_EQ(c.nvidia.multiProcessorCount, 28);
    // 2 * 128 * 1777000 * 28 overflows 32 bits and wraps before the conversion.
    EXPECT_EQ(c.nvidia.peak_flops, (double)(uint32_t)(2ull * 128 * 1777000 * 28) * 1000);
    EXPECT_EQ(c.nvidia.pci_infos[1].bus_id, 2);
    EXPECT_STREQ(c.nvidia.opencl_prop.vendor, "NVIDIA Corporation");
    EXPECT_EQ(c.nvidia.opencl_prop.vendor_id, 4318u);
    EXPECT_EQ(c.nvidia.opencl_prop.global_mem_size, 12622168064ull);
    EXPECT_EQ(c.nvidia.opencl_prop.opencl_device_version_int, 300);
    EXPECT_EQ(c.coprocs[1].peak_flops, c.nvidia.peak_flops);

    EXPECT_STREQ(c.ati.name, "Tahiti");
    EXPECT_EQ(c.ati.version_num, 10041848);
    EXPECT_TRUE(c.ati.atirt_detected);
    EXPECT_FALSE(c.ati.amdrt_detected);
    EXPECT_EQ(c.ati.localRAM, 3072);
    // localRAM counts megabytes and available_ram bytes: 3072 * 1048576 = 3221225472.
    EXPECT_EQ(c.ati.available_ram, 3072.0 * 1048576);
    EXPECT_EQ(c.ati.peak_flops, 32.0 * 64 * 5 * 1000 * 1e6);
    EXPECT_EQ(c.ati.maxResource2DHeight, 16384);
    EXPECT_EQ(c.ati.opencl_prop.opencl_device_version_int, 102);
    EXPECT_EQ(c.ati.opencl_prop.opencl_driver_revision, 180011);

    EXPECT_STREQ(c.intel_gpu.name, "Intel(R) UHD Graphics 630");
    EXPECT_STREQ(c.intel_gpu.version, "OpenCL 3.0 NEO");
    EXPECT_EQ(c.intel_gpu.peak_flops, 24.0 * 1200 * 8 * 1e6);
    EXPECT_EQ(c.intel_gpu.available_ram, 26833544806.0);
    // OpenCL 3.0 becomes 300, major times 100 plus minor; the 102 of the ATI device is 1.2 in the
    // same form.
    EXPECT_EQ(c.intel_gpu.opencl_prop.opencl_device_version_int, 300);

    ASSERT_EQ(h.num_opencl_cpu_platforms, 2);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "Intel(R) Corporation");
    EXPECT_EQ(h.opencl_cpu_prop[0].opencl_cpu_info.max_clock_frequency, 3000u);
    EXPECT_STREQ(h.opencl_cpu_prop[1].platform_vendor, "The pocl project");
    EXPECT_STREQ(h.opencl_cpu_prop[1].opencl_cpu_info.name, "pthread-skylake");
    EXPECT_EQ(h.opencl_cpu_prop[1].opencl_cpu_info.opencl_driver_revision, 315);

    const PROXY_INFO& p = a.proxy_info;
    EXPECT_TRUE(p.present);
    EXPECT_TRUE(p.use_http_proxy);
    EXPECT_TRUE(p.use_http_auth);
    EXPECT_FALSE(p.use_socks_proxy);
    EXPECT_STREQ(p.http_server_name, "proxy.example.net");
    EXPECT_EQ(p.http_server_port, 3128);
    EXPECT_STREQ(p.http_user_name, "anna");
    // Comes out unescaped, with a bare &. kSecrets holds only the part before it, so a leak is
    // found in the escaped form as well as in this one.
    EXPECT_STREQ(p.http_user_passwd, "s3cret&http");
    EXPECT_STREQ(p.socks_server_name, "socks.example.net");
    EXPECT_EQ(p.socks_server_port, 1080);
    EXPECT_STREQ(p.socks5_user_name, "anna-socks");
    EXPECT_STREQ(p.socks5_user_passwd, "s0cks-pw");
    EXPECT_STREQ(p.no_proxy, "localhost,127.0.0.1,.example.org");

    const GLOBAL_PREFS& g = a.global_prefs;
    EXPECT_STREQ(g.source_project, "https://vm.example.org/");
    EXPECT_STREQ(g.source_scheduler, "https://vm.example.org/vm_cgi/cgi");
    EXPECT_EQ(g.mod_time, 1766000000.0);
    EXPECT_EQ(g.battery_charge_min_pct, 85);
    EXPECT_EQ(g.battery_max_temperature, 45);
    EXPECT_FALSE(g.run_on_batteries);  // the "home" venue does not apply
    EXPECT_TRUE(g.run_if_user_active);
    EXPECT_TRUE(g.run_gpu_if_user_active);
    EXPECT_EQ(g.suspend_if_no_recent_input, 30);
    EXPECT_EQ(g.suspend_cpu_usage, 50);
    EXPECT_EQ(g.cpu_times.start_hour, 1);
    EXPECT_EQ(g.cpu_times.end_hour, 23);
    EXPECT_EQ(g.net_times.start_hour, 2);
    EXPECT_EQ(g.net_times.end_hour, 22);
    // The two week tables are checked crosswise: day 3 is set only for cpu_times and day 6 only
    // for net_times, so a day filed in the wrong table fails twice.
    EXPECT_TRUE(g.cpu_times.week[3].present);
    EXPECT_EQ(g.cpu_times.week[3].start_hour, 8);
    EXPECT_EQ(g.cpu_times.week[3].end_hour, 17);
    EXPECT_FALSE(g.net_times.week[3].present);
    EXPECT_TRUE(g.net_times.week[6].present);
    EXPECT_EQ(g.net_times.week[6].end_hour, 6);
    EXPECT_FALSE(g.cpu_times.week[6].present);
    EXPECT_TRUE(g.leave_apps_in_memory);
    EXPECT_FALSE(g.confirm_before_connecting);
    EXPECT_DOUBLE_EQ(g.work_buf_min_days, 0.2);
    EXPECT_EQ(g.work_buf_additional_days, 1);
    EXPECT_EQ(g.max_ncpus_pct, 75);
    EXPECT_EQ(g.max_cpus, 6);
    EXPECT_EQ(g.cpu_scheduling_period_minutes, 90);
    EXPECT_EQ(g.disk_interval, 120);
    EXPECT_EQ(g.disk_max_used_gb, 50);
    EXPECT_EQ(g.disk_max_used_pct, 80);
    EXPECT_EQ(g.disk_min_free_gb, 2);
    EXPECT_DOUBLE_EQ(g.vm_max_used_frac, 0.6);
    EXPECT_DOUBLE_EQ(g.ram_max_used_busy_frac, 0.4);
    EXPECT_DOUBLE_EQ(g.ram_max_used_idle_frac, 0.8);
    EXPECT_EQ(g.max_bytes_sec_up, 125000);
    EXPECT_EQ(g.max_bytes_sec_down, 250000);
    EXPECT_EQ(g.cpu_usage_limit, 80);
    EXPECT_EQ(g.daily_xfer_limit_mb, 2048);
    EXPECT_EQ(g.daily_xfer_period_days, 7);
    EXPECT_FALSE(g.network_wifi_only);
    EXPECT_EQ(g.idle_time_to_run, 5);  // read after the venue
}

// Strings are compared exactly, top-level doubles within 1e-6 because the written text has six
// decimals. For amounts like 3.6e12 neighbouring doubles lie further apart than that, so the check
// amounts to equality. Of the nested records only a few fields are sampled; the text comparison in
// the round-trip test covers what is written of the rest.
void expect_same(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    EXPECT_EQ(a.major_version, b.major_version);
    EXPECT_EQ(a.minor_version, b.minor_version);
    EXPECT_EQ(a.release, b.release);
    EXPECT_EQ(a.app_version, b.app_version);
    EXPECT_STREQ(a.app_name, b.app_name);
    EXPECT_STREQ(a.symstore, b.symstore);
    EXPECT_STREQ(a.acct_mgr_url, b.acct_mgr_url);
    // Absent and empty text are different things: both records must have the text or both must
    // lack it. A failure ends this function but not the calling test.
    ASSERT_EQ(a.project_preferences == nullptr, b.project_preferences == nullptr);
    if (a.project_preferences) {
        EXPECT_STREQ(a.project_preferences, b.project_preferences);
    }
    EXPECT_EQ(a.userid, b.userid);
    EXPECT_EQ(a.teamid, b.teamid);
    EXPECT_EQ(a.hostid, b.hostid);
    EXPECT_STREQ(a.user_name, b.user_name);
    EXPECT_STREQ(a.team_name, b.team_name);
    EXPECT_STREQ(a.project_dir, b.project_dir);
    EXPECT_STREQ(a.velor_dir, b.velor_dir);
    EXPECT_STREQ(a.wu_name, b.wu_name);
    EXPECT_STREQ(a.result_name, b.result_name);
    EXPECT_STREQ(a.authenticator, b.authenticator);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.client_pid, b.client_pid);
    EXPECT_NEAR(a.user_total_credit, b.user_total_credit, 1e-6);
    EXPECT_NEAR(a.user_expavg_credit, b.user_expavg_credit, 1e-6);
    EXPECT_NEAR(a.host_total_credit, b.host_total_credit, 1e-6);
    EXPECT_NEAR(a.host_expavg_credit, b.host_expavg_credit, 1e-6);
    EXPECT_NEAR(a.resource_share_fraction, b.resource_share_fraction, 1e-6);
    EXPECT_NEAR(a.starting_elapsed_time, b.starting_elapsed_time, 1e-6);
    EXPECT_EQ(a.using_sandbox, b.using_sandbox);
    EXPECT_EQ(a.vm_extensions_disabled, b.vm_extensions_disabled);
    EXPECT_NEAR(a.rsc_fpops_est, b.rsc_fpops_est, 1e-6);
    EXPECT_NEAR(a.rsc_fpops_bound, b.rsc_fpops_bound, 1e-6);
    EXPECT_NEAR(a.rsc_memory_bound, b.rsc_memory_bound, 1e-6);
    EXPECT_NEAR(a.rsc_disk_bound, b.rsc_disk_bound, 1e-6);
    EXPECT_NEAR(a.computation_deadline, b.computation_deadline, 1e-6);
    EXPECT_NEAR(a.fraction_done_start, b.fraction_done_start, 1e-6);
    EXPECT_NEAR(a.fraction_done_end, b.fraction_done_end, 1e-6);
    EXPECT_STREQ(a.gpu_type, b.gpu_type);
    EXPECT_EQ(a.gpu_device_num, b.gpu_device_num);
    EXPECT_EQ(a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    EXPECT_NEAR(a.gpu_usage, b.gpu_usage, 1e-6);
    EXPECT_NEAR(a.ncpus, b.ncpus, 1e-6);
    EXPECT_EQ(a.vbox_window, b.vbox_window);
    EXPECT_NEAR(a.checkpoint_period, b.checkpoint_period, 1e-6);
    EXPECT_EQ(a.shm_key, b.shm_key);
    EXPECT_NEAR(a.wu_cpu_time, b.wu_cpu_time, 1e-6);
    EXPECT_STREQ(a.host_info.p_model, b.host_info.p_model);
    EXPECT_EQ(a.host_info.coprocs.n_rsc, b.host_info.coprocs.n_rsc);
    EXPECT_EQ(a.host_info.num_opencl_cpu_platforms, b.host_info.num_opencl_cpu_platforms);
    EXPECT_STREQ(a.proxy_info.http_user_passwd, b.proxy_info.http_user_passwd);
    EXPECT_EQ(a.proxy_info.present, b.proxy_info.present);
    EXPECT_EQ(a.global_prefs.cpu_usage_limit, b.global_prefs.cpu_usage_limit);
    EXPECT_EQ(a.global_prefs.cpu_times.week[3].present, b.global_prefs.cpu_times.week[3].present);
}

// Runs record to text, text to record and record to text again. Equal texts catch a field that the
// writer and the parser treat differently even if expect_same does not look at it.
TEST(AppInitData, WriteThenParseGivesTheSameRecord) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text(a, read_file(kFixture)), 0);
    std::string first = write_text(a);
    APP_INIT_DATA b;
    ASSERT_EQ(parse_text(b, first), 0);
    expect_same(a, b);
    // Every nested record reads back into the same text, project preferences included.
    EXPECT_EQ(write_text(b), first);
    EXPECT_EQ(first.rfind("<app_init_data>\n<major_version>7</major_version>\n", 0), 0u);
    // The enclosing tags in the stored text are not doubled on writing, and the blank line after
    // the start tag is gone; parsing puts it back. That keeps repeated round trips stable.
    EXPECT_NE(first.find("<project_preferences>\n<max_jobs>2</max_jobs>\n"), std::string::npos);
    EXPECT_NE(first.find("<user_name>Anna &amp; Bob</user_name>\n"), std::string::npos);
    EXPECT_NE(first.find("<fraction_done_end>0.900000</fraction_done_end>\n"), std::string::npos);

    // A record built by hand, with preferences given as bare inner text.
    APP_INIT_DATA c;
    // The record owns this text, so it gets heap memory from strdup and not a literal.
    c.project_preferences = strdup("<x>1</x>\n");
    snprintf(c.user_name, sizeof(c.user_name), "O'Neil <admin>");
    c.gpu_device_num = 2;
    c.shm_key = -1;
    APP_INIT_DATA d;
    ASSERT_EQ(parse_text(d, write_text(c)), 0);
    // The newline after the start tag comes back as a line of its own.
    EXPECT_STREQ(d.project_preferences,
                 "<project_preferences>\n\n<x>1</x>\n</project_preferences>\n");
    // The name holds < and >, which must be escaped on writing, or the parser would take <admin>
    // for a tag.
    EXPECT_STREQ(d.user_name, c.user_name);
    EXPECT_EQ(d.gpu_device_num, 2);
    EXPECT_EQ(d.shm_key, -1);
    EXPECT_EQ(d.fraction_done_end, 0);  // written as 0, so read as 0
}

// A cleared record and a parsed one have different defaults: fraction_done_end is 0 after
// construction but 1 after a parse that did not find it. The GPU numbers use -1 for "none" because
// 0 is a valid device, as in the fixture.
TEST(AppInitData, ClearedAndParsedDefaults) {
    APP_INIT_DATA a;
    EXPECT_EQ(a.fraction_done_end, 0);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.global_prefs.cpu_usage_limit, 100);
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
    ASSERT_EQ(parse_text(a, wrap("<slot>2</slot>\n")), 0);
    EXPECT_EQ(a.fraction_done_start, 0);
    EXPECT_EQ(a.fraction_done_end, 1);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.checkpoint_period, 0);
    EXPECT_EQ(a.slot, 2);
}

// Two kinds of trouble are told apart. Unknown elements, stray text and broken host or proxy
// records leave the result at 0, and parsing goes on; an absent outer tag or preferences without
// an end give ERR_XML_PARSE.
TEST(AppInitData, ParseEdgeCases) {
    struct Case {
        const char* what;
        std::string text;
        int rc;
        const char* message;  // expected in standard error, or "" for no output at all
    } cases[] = {
        {"only the start tag", "<app_init_data>", ERR_XML_PARSE,
         ": parse_init_data_file: no end tag\n"},
        {"no start tag", "<other_data></other_data>", ERR_XML_PARSE,
         ": no start tag in app init data\n"},
        {"empty file", "", ERR_XML_PARSE, ": no start tag in app init data\n"},
        {"declaration first", "<?xml version=\"1.0\"?>\n" + wrap("<slot>1</slot>\n"), 0, ""},
        {"deep unknown element",
         wrap(
             "<outer a=\"1\"><mid><slot>9</slot><deep/></mid><!-- c --></outer>\n<slot>4</slot>\n"),
         0, ""},
        {"stray text", wrap("hello there\n<slot>4</slot>\n"), 0,
         ": unexpected text in init_data.xml: hello there\n"},
        {"preferences never closed", wrap("<project_preferences>\n<a>1</a>\n"), ERR_XML_PARSE, ""},
        {"global preferences never closed", "<app_init_data><global_preferences><max_cpus>1",
         ERR_XML_PARSE, ""},
        {"broken host and proxy elements",
         wrap("<host_info><p_ncpus>x</p_ncpus></host_info>\n<proxy_info></proxy_info>\n"
              "<slot>4</slot>\n"),
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        APP_INIT_DATA a;
        std::string err;
        EXPECT_EQ(parse_capturing(a, c.text, err), c.rc);
        if (*c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // Reading slot 4 proves that the parser went on after the trouble in front of it. In the
        // deep case it also goes with skipping the unknown element as a whole, inner <slot>
        // included.
        if (c.rc == 0 && c.text.find("<slot>4") != std::string::npos) {
            EXPECT_EQ(a.slot, 4);
        }
    }
}

// The file holds A&amp;amp;B. The first pass gives A&amp;B, the second A&B. A result name gets the
// first pass only, so r&amp;amp;s ends as r&amp;s.
TEST(AppInitData, NamesAreUnescapedTwice) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text(a, wrap("<user_name>A&amp;amp;B</user_name>\n"
                                 "<team_name>T&amp;lt;1&amp;gt;</team_name>\n"
                                 "<result_name>r&amp;amp;s</result_name>\n")),
              0);
    EXPECT_STREQ(a.user_name, "A&B");
    EXPECT_STREQ(a.team_name, "T<1>");
    EXPECT_STREQ(a.result_name, "r&amp;s");  // other names once only
}

// A value that does not fit leaves the field empty; it is not cut to size, so a name is either
// whole or absent. The 64 g's probe the edge: with the terminator they would need 65 bytes.
TEST(AppInitData, OverlongValuesAreRejectedAndParsingGoesOn) {
    std::string big(300, 'x');
    APP_INIT_DATA a;
    std::string err;
    ASSERT_EQ(parse_capturing(a,
                              wrap("<result_name>" + big + "</result_name>\n<user_name>" + big +
                                   "</user_name>\n<gpu_type>" + std::string(64, 'g') +
                                   "</gpu_type>\n<slot>5</slot>\n"),
                              err),
              0);
    EXPECT_STREQ(a.result_name, "");
    EXPECT_STREQ(a.user_name, "");
    EXPECT_STREQ(a.gpu_type, "");
    EXPECT_EQ(a.slot, 5);

    // Longer than the reader's item buffer too.
    parse_capturing(a, wrap("<app_name>" + std::string(5000, 'y') + "</app_name>\n"), err);
    EXPECT_STREQ(a.app_name, "");
}

// Each input puts the secret where an error message could quote it: beside a nested tag, in an
// overlong value, before a wrong end tag, or at the end of cut-off text. The results are not
// checked, because only the silence about the value counts here.
TEST(AppInitData, SecretsNeverReachStandardError) {
    const std::string s = "SECRET-TOKEN-42";
    const std::string inputs[] = {
        wrap("<authenticator>" + s + "<b/></authenticator>\n"),
        wrap("<authenticator><x>" + s + "</x></authenticator>\n"),
        wrap("<authenticator>" + std::string(300, 'k') + s + "</authenticator>\n"),
        wrap("<authenticator>" + s + "</authenticatorx>\n"),
        wrap("<authenticator>" + s),
        "<app_init_data><authenticator>" + s,
        wrap("<proxy_info><http_user_passwd>" + s + "</proxy_info>\n"),
        wrap("<proxy_info><socks5_user_passwd>" + s + "<x></socks5_user_passwd></proxy_info>\n"),
        wrap("<proxy_info><http_user_passwd>" + s),
    };
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in);
        APP_INIT_DATA a;
        std::string err;
        parse_capturing(a, in, err);
        EXPECT_EQ(err.find(s), std::string::npos) << err;
        // The run of k's is the front of the overlong credential, so a message showing only the
        // start of it is caught as well.
        EXPECT_EQ(err.find("kkkkkkkk"), std::string::npos) << err;
    }
    // Stray text after a cleanly read credential is still reported.
    APP_INIT_DATA a;
    std::string err;
    parse_capturing(a, wrap("<authenticator>ok</authenticator>\nnoise\n"), err);
    EXPECT_NE(err.find("unexpected text in init_data.xml: noise"), std::string::npos);
}

TEST(AppInitData, TruncatedFixtureNeverCrashesNorLeaksSecrets) {
    const std::string full = read_file(kFixture);
    // Without this a fixture that could not be opened would give an empty string, the loop would
    // not run and the test would pass.
    ASSERT_GT(full.size(), 1000u);
    // Cut the file at many points, including inside tags, values and nested records.
    for (size_t n = 0; n < full.size(); n += (n < 200 ? 1 : 7)) {
        APP_INIT_DATA a;
        std::string err;
        int rc = parse_capturing(a, full.substr(0, n), err);
        // Without its end tag a record must be refused, however much of it was read.
        ASSERT_NE(rc, 0) << "cut at " << n;
        for (const char* secret : kSecrets) {
            ASSERT_EQ(err.find(secret), std::string::npos) << "cut at " << n << ": " << err;
        }
    }
}

// Each record must own its preferences text. With a shared pointer, clearing or destroying one
// record would leave the other pointing at freed memory, and the second destructor would free it
// again.
TEST(AppInitData, CopiesAreDeep) {
    APP_INIT_DATA a;
    ASSERT_EQ(parse_text(a, read_file(kFixture)), 0);
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    EXPECT_NE(b.project_preferences, a.project_preferences);
    expect_same(a, b);
    EXPECT_EQ(b.host_info.coprocs.nvidia.peak_flops, a.host_info.coprocs.nvidia.peak_flops);

    APP_INIT_DATA c;
    c = a;
    // Assigns c to itself through an alias. An operator that released its own text before copying
    // would lose it here.
    APP_INIT_DATA& same = c;
    c = same;  // self-assignment keeps the text
    ASSERT_NE(c.project_preferences, nullptr);
    EXPECT_STREQ(c.project_preferences, a.project_preferences);

    APP_INIT_DATA empty;
    c = empty;  // an absent text stays absent and the old one is released
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_STREQ(c.result_name, "");

    a.clear();
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_NE(b.project_preferences, nullptr);
}

// Runs each test in a fresh temporary directory.
class InTempDir : public testing::Test {
  protected:
    // mkdtemp fills in the X's in place, so the template has to be a writable array. The old
    // directory is saved before the chdir, since TearDown has to find its way back.
    void SetUp() override {
        ASSERT_NE(getcwd(old_dir_, sizeof(old_dir_)), nullptr);
        char tmpl[] = "/tmp/kelvane-aid-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before deleting it; the next test would otherwise start in a
        // directory that no longer exists, and its getcwd would fail.
        ASSERT_EQ(chdir(old_dir_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Replaces a file of the same name, which the reread below depends on. It returns void because
    // the ASSERT macros cannot be used in a function that returns a value.
    static void put(const char* name, const std::string& text) {
        FILE* f = std::fopen(name, "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    char old_dir_[PATH_MAX];
    std::string dir_;
};

using InitDataFile = InTempDir;

// The error code comes with a usable global record, whose checkpoint_period is 300. That default
// belongs to this path: a file that parses but does not mention the period leaves 0.
TEST_F(InitDataFile, MissingFileMeansStandalone) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(velor_parse_init_data_file(), ERR_FOPEN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("): Can't open init data file - running in standalone mode\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(velor_aid.checkpoint_period, 300);
    EXPECT_EQ(velor_aid.gpu_device_num, -1);
}

// velor_aid outlives a single parse, so what the first file left must not show through: the second
// parse has to drop preferences that the new file does not mention.
TEST_F(InitDataFile, ParsesIntoTheGlobalRecordAndHandsOutCopies) {
    put("init_data.xml", read_file(kFixture));
    EXPECT_EQ(velor_parse_init_data_file(), 0);
    EXPECT_STREQ(velor_aid.result_name, "vmjob_wu_2026_12_000451_1");
    APP_INIT_DATA copy;
    EXPECT_EQ(velor_get_init_data(copy), 0);
    expect_same(copy, velor_aid);
    EXPECT_EQ(velor_get_init_data(velor_aid), 0);  // onto itself: nothing changes
    EXPECT_STREQ(velor_aid.result_name, "vmjob_wu_2026_12_000451_1");

    // A reread without <checkpoint_period> leaves 0 (not 300); earlier copies keep their values.
    put("init_data.xml", wrap("<result_name>second</result_name>\n"));
    EXPECT_EQ(velor_parse_init_data_file(), 0);
    EXPECT_EQ(velor_aid.checkpoint_period, 0);
    EXPECT_EQ(velor_aid.project_preferences, nullptr);
    EXPECT_STREQ(velor_aid.result_name, "second");
    EXPECT_STREQ(copy.result_name, "vmjob_wu_2026_12_000451_1");
}

TEST_F(InitDataFile, UnparsableFileReportsTheError) {
    put("init_data.xml", "<app_init_data>\n<slot>3</slot>\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(velor_parse_init_data_file(), ERR_XML_PARSE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("parse_init_data_file: no end tag"), std::string::npos) << err;
    EXPECT_NE(err.find("): Can't parse init data file - running in standalone mode\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(velor_aid.slot, 3);  // fields read before the error stay
}

using ResolveFilename = InTempDir;

// A name is replaced only when the file's first line holds a complete <soft_link> element; the
// path inside is trimmed and unescaped. In the other cases, a file that does not exist included,
// the name comes back as it was with result 0. Both overloads must agree.
TEST_F(ResolveFilename, SoftLinksAndEverythingElse) {
    put("soft", "<soft_link>  ../../projects/vm.example.org/disk.vdi  </soft_link>\nmore\n");
    put("escaped", "<soft_link>a&amp;b</soft_link>\n");
    put("plain", "just data\n");
    put("second_line", "first\n<soft_link>x</soft_link>\n");
    put("unclosed", "<soft_link>dangling");
    // link leads to a file that would itself resolve to the disk path, so getting "link" back
    // shows that the target's contents were not used.
    ASSERT_EQ(symlink("soft", "link"), 0);
    struct Case {
        const char* name;
        const char* resolved;
    } cases[] = {
        {"soft", "../../projects/vm.example.org/disk.vdi"},
        {"escaped", "a&b"},
        {"plain", "plain"},
        {"second_line", "second_line"},
        {"unclosed", "unclosed"},
        {"link", "link"},  // a symbolic link stands for itself
        {"missing", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[1024];
        EXPECT_EQ(velor_resolve_filename(c.name, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.resolved);
        std::string s;
        EXPECT_EQ(velor_resolve_filename(c.name, s), 0);
        EXPECT_EQ(s, c.resolved);
    }
    char small[8];
    EXPECT_EQ(velor_resolve_filename("soft", small, sizeof(small)), 0);
    // Seven characters fit beside the terminator: two blanks and ../.. come first, and stripping
    // leaves ../.. alone.
    EXPECT_STREQ(small, "../..");  // cut to the buffer first, then stripped
    EXPECT_EQ(velor_resolve_filename("a_rather_long_missing_name", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "a_rathe");

    char buf[16];
    std::string s;
    // A null name is the one input in this test that gives an error, and both overloads report it.
    EXPECT_EQ(velor_resolve_filename(nullptr, buf, sizeof(buf)), ERR_NULL);
    EXPECT_EQ(velor_resolve_filename(nullptr, s), ERR_NULL);
}

}  // namespace
