/*
 * Checks how a HOST_INFO record is read from XML and written to it, and the smaller file that
 * carries just the benchmark results. Parsing tests wrap their text in an XmlDoc and hand its xp
 * to parse; writing tests go through written(), which prints the record to a temporary file and
 * returns the text. sample_host() supplies the filled record for the round trip and the layout
 * test. The benchmark functions work directly on a FILE*, so those tests must rewind it before
 * parsing.
 */
#include "runtime/host_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/support/xml_doc.h"

namespace {

using Doc = testutil::XmlDoc;

// Takes the length from the current position, so it must be called right after writing, with the
// position at the end. It leaves the position at the end again, and a caller that wants to parse
// the same file has to rewind first.
std::string read_all(FILE* f) {
    long n = std::ftell(f);
    std::string s(n, 0);
    std::rewind(f);
    s.resize(std::fread(&s[0], 1, n, f));
    return s;
}

// net decides whether domain_name and ip_addr are written, coprocs whether the coprocs block is.
std::string written(const HOST_INFO& h, bool net, bool coprocs) {
    FILE* f = std::tmpfile();
    TEXT_STREAM ts;
    ts.attach_file(f);
    h.write(ts, net, coprocs);
    std::string s = read_all(f);
    std::fclose(f);
    return s;
}

// A null vendor leaves out the platform_vendor element, which gives an entry that the parser
// refuses.
std::string cpu_prop(const char* vendor) {
    std::string v = vendor ? std::string("<platform_vendor>") + vendor + "</platform_vendor>" : "";
    return "<opencl_cpu_prop>" + v +
           "<opencl_cpu_info><name>cpu</name><max_compute_units>4</max_compute_units>"
           "</opencl_cpu_info></opencl_cpu_prop>\n";
}

TEST(HostInfo, ParseRules) {
    HOST_INFO h;
    Doc d(
        "<host_info>\n"
        "<p_fpops>-3e9</p_fpops><p_iops>-1.5</p_iops><p_membw>2</p_membw>\n"
        "<p_features>FPU SSE4_2 Avx2</p_features>\n"
        "<product_name>Workstation</product_name><mac_address>aa:bb</mac_address>\n"
        "<p_vendor>Genuine&amp;Co</p_vendor><timezone>-3600</timezone>\n"
        "<some_block><inner>x</inner><p_ncpus>6</p_ncpus></some_block>\n"
        "stray text\n"
        "</host_info>\n");
    // Benchmark figures lose their sign, so -3e9 becomes 3e9, while timezone keeps it, as zones
    // west of Greenwich are negative. Features are turned to lower case, entities are decoded, and
    // product_name and mac_address are passed over.
    ASSERT_EQ(h.parse(d.xp), 0);
    EXPECT_EQ(h.p_fpops, 3e9);
    EXPECT_EQ(h.p_iops, 1.5);
    EXPECT_EQ(h.p_membw, 2);
    EXPECT_STREQ(h.p_features, "fpu sse4_2 avx2");
    EXPECT_STREQ(h.product_name, "");
    EXPECT_STREQ(h.mac_address, "");
    EXPECT_STREQ(h.p_vendor, "Genuine&Co");
    EXPECT_EQ(h.timezone, -3600);
    // Items of an unknown element are met one by one, so a known name inside one is read.
    EXPECT_EQ(h.p_ncpus, 6);
}

// With the second argument true, parse takes the benchmark figures and also host_cpid, and leaves
// the rest of the record as it was, even where the text has a value for it.
TEST(HostInfo, BenchmarksOnlyTakesTheBenchmarkFields) {
    HOST_INFO h;
    Doc d(
        "<host_info><p_fpops>5</p_fpops><p_calculated>7</p_calculated>"
        "<host_cpid>abc</host_cpid><p_ncpus>8</p_ncpus><os_name>Linux</os_name>"
        "<coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs></host_info>");
    ASSERT_EQ(h.parse(d.xp, true), 0);
    EXPECT_EQ(h.p_fpops, 5);
    EXPECT_EQ(h.p_calculated, 7);
    EXPECT_STREQ(h.host_cpid, "abc");
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.coprocs.n_rsc, 0);
}

TEST(HostInfo, OpenclCpuPlatforms) {
    // One platform more than the record keeps. The fifth is dropped without an error, and reading
    // goes on behind it, which p_ncpus at the end of the text shows.
    std::string five;
    for (int i = 0; i < 5; i++) five += cpu_prop(("vendor" + std::to_string(i)).c_str());
    HOST_INFO h;
    Doc d("<host_info>" + five + "<p_ncpus>3</p_ncpus></host_info>");
    ASSERT_EQ(h.parse(d.xp), 0);
    ASSERT_EQ(h.num_opencl_cpu_platforms, 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(h.opencl_cpu_prop[i].platform_vendor, "vendor" + std::to_string(i));
        EXPECT_EQ(h.opencl_cpu_prop[i].opencl_cpu_info.max_compute_units, 4u);
    }
    EXPECT_EQ(h.p_ncpus, 3);

    // An entry without a vendor does not use up a slot: the next one lands at index 0 and the
    // count is 1.
    HOST_INFO g;
    Doc d2("<host_info>" + cpu_prop(nullptr) + cpu_prop("second") + "</host_info>");
    ASSERT_EQ(g.parse(d2.xp), 0);
    ASSERT_EQ(g.num_opencl_cpu_platforms, 1);
    EXPECT_STREQ(g.opencl_cpu_prop[0].platform_vendor, "second");
}

TEST(HostInfo, TruncatedInputFails) {
    // The text breaks off at four depths: directly under the root, inside a coprocessor, inside an
    // OpenCL entry and in the middle of a value. None of them may pass as a short but complete
    // record.
    const char* inputs[] = {
        "<host_info><p_fpops>1</p_fpops>",
        "<host_info><coprocs><coproc_cuda>",
        "<host_info><opencl_cpu_prop><platform_vendor>v</platform_vendor>",
        "<host_info><p_model>unterminated",
    };
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        HOST_INFO h;
        Doc d(in);
        EXPECT_EQ(h.parse(d.xp), ERR_XML_PARSE);
    }
}

// The figures are whole numbers, so printing them with six decimals loses nothing and the round
// trip can compare doubles exactly. The features are already in lower case, because the parser
// would change anything else. mac_address stays empty for the layout test, and p_model contains
// the characters that need escaping.
HOST_INFO sample_host() {
    HOST_INFO h;
    h.timezone = 7200;
    snprintf(h.domain_name, sizeof(h.domain_name), "box");
    snprintf(h.ip_addr, sizeof(h.ip_addr), "192.0.2.1");
    snprintf(h.host_cpid, sizeof(h.host_cpid), "cpid123");
    h.p_ncpus = 16;
    snprintf(h.p_vendor, sizeof(h.p_vendor), "AuthenticAMD");
    snprintf(h.p_model, sizeof(h.p_model), "Ryzen <9> & more");
    snprintf(h.p_features, sizeof(h.p_features), "fpu sse avx2");
    h.p_fpops = 4.5e9;
    h.p_iops = 1.25e10;
    h.p_membw = 1e9;
    h.p_calculated = 1767000000;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 3.3e10;
    h.m_cache = 524288;
    h.m_swap = 2e9;
    h.d_total = 5e11;
    h.d_free = 2.5e11;
    snprintf(h.os_name, sizeof(h.os_name), "Linux");
    snprintf(h.os_version, sizeof(h.os_version), "6.1 [libc 2.36]");
    snprintf(h.product_name, sizeof(h.product_name), "Tower");
    snprintf(h.virtualbox_version, sizeof(h.virtualbox_version), "7.0.14");
    h.coprocs.n_rsc = 2;
    snprintf(h.coprocs.coprocs[0].type, 256, "CPU");
    h.coprocs.intel_gpu.count = 1;
    h.coprocs.intel_gpu.peak_flops = 1e11;
    snprintf(h.coprocs.intel_gpu.name, 256, "UHD");
    // Entry 1 is a copy of intel_gpu, so it has to be made after the count, speed and name are
    // filled in. Entry 0 stands for the CPU, which is why n_rsc is 2 with a single GPU.
    h.coprocs.coprocs[1] = h.coprocs.intel_gpu;
    h.num_opencl_cpu_platforms = 2;
    snprintf(h.opencl_cpu_prop[0].platform_vendor, 256, "Intel");
    snprintf(h.opencl_cpu_prop[1].platform_vendor, 256, "pocl");
    // Larger than 2^32, so the round trip would show a size cut to 32 bits.
    h.opencl_cpu_prop[1].opencl_cpu_info.global_mem_size = 123456789012ULL;
    return h;
}

TEST(HostInfo, WriteThenParseGivesTheSameRecord) {
    HOST_INFO a = sample_host();
    std::string text = written(a, true, true);
    HOST_INFO b;
    Doc d(text);
    ASSERT_EQ(b.parse(d.xp), 0);
    EXPECT_EQ(b.timezone, a.timezone);
    EXPECT_STREQ(b.domain_name, a.domain_name);
    EXPECT_STREQ(b.ip_addr, a.ip_addr);
    EXPECT_STREQ(b.host_cpid, a.host_cpid);
    EXPECT_EQ(b.p_ncpus, a.p_ncpus);
    EXPECT_STREQ(b.p_vendor, a.p_vendor);
    EXPECT_STREQ(b.p_model, a.p_model);
    EXPECT_STREQ(b.p_features, a.p_features);
    EXPECT_EQ(b.p_fpops, a.p_fpops);
    EXPECT_EQ(b.p_iops, a.p_iops);
    EXPECT_EQ(b.p_membw, a.p_membw);
    EXPECT_EQ(b.p_calculated, a.p_calculated);
    EXPECT_EQ(b.p_vm_extensions_disabled, a.p_vm_extensions_disabled);
    EXPECT_EQ(b.m_nbytes, a.m_nbytes);
    EXPECT_EQ(b.m_cache, a.m_cache);
    EXPECT_EQ(b.m_swap, a.m_swap);
    EXPECT_EQ(b.d_total, a.d_total);
    EXPECT_EQ(b.d_free, a.d_free);
    EXPECT_STREQ(b.os_name, a.os_name);
    EXPECT_STREQ(b.os_version, a.os_version);
    EXPECT_STREQ(b.product_name, "");  // written, never parsed
    EXPECT_STREQ(b.virtualbox_version, a.virtualbox_version);
    ASSERT_EQ(b.coprocs.n_rsc, 2);
    EXPECT_STREQ(b.coprocs.coprocs[1].type, "intel_gpu");
    EXPECT_STREQ(b.coprocs.intel_gpu.name, "UHD");
    EXPECT_EQ(b.coprocs.intel_gpu.peak_flops, 1e11);
    ASSERT_EQ(b.num_opencl_cpu_platforms, 2);
    EXPECT_STREQ(b.opencl_cpu_prop[1].platform_vendor, "pocl");
    EXPECT_EQ(b.opencl_cpu_prop[1].opencl_cpu_info.global_mem_size, 123456789012ULL);
}

TEST(HostInfo, WriteFlagsAndLayout) {
    HOST_INFO h = sample_host();
    std::string with = written(h, true, true);
    std::string without = written(h, false, false);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with these lines.
    EXPECT_EQ(with.rfind("<host_info>\n    <timezone>7200</timezone>\n"
                         "    <domain_name>box</domain_name>\n    <ip_addr>192.0.2.1</ip_addr>\n"
                         "    <host_cpid>cpid123</host_cpid>\n",
                         0),
              0u)
        << with;
    EXPECT_NE(with.find("    <p_model>Ryzen &lt;9&gt; &amp; more</p_model>\n"), std::string::npos);
    EXPECT_NE(with.find("    <p_fpops>4500000000.000000</p_fpops>\n"), std::string::npos);
    EXPECT_NE(with.find("    <product_name>Tower</product_name>\n"), std::string::npos);
    EXPECT_EQ(with.find("<mac_address>"), std::string::npos);  // empty: not written
    EXPECT_NE(with.find("    <coprocs>\n"), std::string::npos);
    EXPECT_NE(with.find("<opencl_cpu_prop>\n   <platform_vendor>Intel</platform_vendor>\n"
                        "   <opencl_cpu_info>\n"),
              std::string::npos);
    // 13 is the length of the closing tag with its newline, so nothing may follow it.
    EXPECT_EQ(with.substr(with.size() - 13), "</host_info>\n");

    EXPECT_EQ(without.find("domain_name"), std::string::npos);
    EXPECT_EQ(without.find("ip_addr"), std::string::npos);
    EXPECT_EQ(without.find("coprocs"), std::string::npos);
    // The OpenCL CPU entries do not depend on the coprocs flag and are written even when it is
    // off.
    EXPECT_NE(without.find("<opencl_cpu_prop>"), std::string::npos);
}

TEST(HostInfo, CpuBenchmarksFile) {
    HOST_INFO a;
    a.p_fpops = 1.5e9;
    a.p_iops = 2.5e9;
    a.p_membw = 3e9;
    a.p_calculated = 1767000000;
    a.m_cache = 8388608;
    a.p_ncpus = 4;  // not a benchmark field
    FILE* f = std::tmpfile();
    a.write_cpu_benchmarks(f);
    EXPECT_EQ(read_all(f),
              "<cpu_benchmarks>\n    <p_fpops>1500000000.000000</p_fpops>\n"
              "    <p_iops>2500000000.000000</p_iops>\n    <p_membw>3000000000.000000</p_membw>\n"
              "    <p_calculated>1767000000.000000</p_calculated>\n"
              "    <m_cache>8388608.000000</m_cache>\n</cpu_benchmarks>\n");
    // read_all left the position at the end, where the parser would find nothing.
    std::rewind(f);
    HOST_INFO b;
    EXPECT_EQ(b.parse_cpu_benchmarks(f), 0);
    std::fclose(f);
    EXPECT_EQ(b.p_fpops, a.p_fpops);
    EXPECT_EQ(b.p_iops, a.p_iops);
    EXPECT_EQ(b.p_membw, a.p_membw);
    EXPECT_EQ(b.p_calculated, a.p_calculated);
    EXPECT_EQ(b.m_cache, a.m_cache);
    EXPECT_EQ(b.p_ncpus, 0);
}

// A bad or missing value is no error: the call returns 0 and the field keeps what it had. 12x is
// read as 12, and the later oops does not replace it. nan and 1e999, which overflows to infinity,
// are ignored. Reading stops at the closing tag, so the p_fpops after it has no effect.
TEST(HostInfo, CpuBenchmarksParseRules) {
    struct Case {
        const char* text;
        double fpops, m_cache;
    } cases[] = {
        {"", 0, 0},
        {"<p_fpops>5</p_fpops>\n", 0, 0},  // the first line is always skipped
        {"header\n<p_fpops>5</p_fpops>\n<m_cache>nan</m_cache>\n", 5, 0},
        {"header\n<m_cache>12x</m_cache>\n<m_cache>oops</m_cache>\n", 0, 12},
        {"header\n</cpu_benchmarks>\n<p_fpops>5</p_fpops>\n", 0, 0},
        {"header\n<m_cache>1e999</m_cache>\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* f = std::tmpfile();
        std::fputs(c.text, f);
        std::rewind(f);
        HOST_INFO h;
        EXPECT_EQ(h.parse_cpu_benchmarks(f), 0);
        std::fclose(f);
        EXPECT_EQ(h.p_fpops, c.fpops);
        EXPECT_EQ(h.m_cache, c.m_cache);
    }
}

}  // namespace
