/*
 * Feeds small XML texts to the coprocessor records and checks the fields read, the values derived
 * from them and the text written back. A test wraps its XML in a Doc and hands the Doc's parser,
 * xp, to a record's parse, which returns 0 or an error code. The first tests take one record type
 * at a time, since peak speed, memory and version numbers are worked out differently in each. The
 * later ones parse a whole COPROCS list, where order, capacity, bad entries and truncation matter,
 * then write it out and compare.
 */
#include "runtime/coproc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/error_numbers.h"
#include "foundation/support/xml_doc.h"

namespace {

using Doc = testutil::XmlDoc;

// Builds the OpenCL block that the peak speed estimates fall back on, with units first and clock
// in MHz second. With mem left at 0 the block gives no memory size to estimate from, so those
// cases expect available_ram to stay 0.
std::string opencl(unsigned units, unsigned mhz, unsigned long long mem = 0) {
    return "<coproc_opencl><max_compute_units>" + std::to_string(units) +
           "</max_compute_units><max_clock_frequency>" + std::to_string(mhz) +
           "</max_clock_frequency><global_mem_size>" + std::to_string(mem) +
           "</global_mem_size></coproc_opencl>";
}

// Text written by a record writer.
template <class F>
std::string written(F write) {
    // The temporary file goes away when it is closed, so nothing has to be cleaned up by name.
    FILE* f = std::tmpfile();
    TEXT_STREAM ts;
    ts.attach_file(f);
    write(ts);
    // The length comes from the file position, so the writer must leave the stream at the end of
    // its output. The rewind below is also what C requires between writing and reading on the same
    // stream.
    long n = std::ftell(f);
    std::string s(n, 0);
    std::rewind(f);
    size_t got = std::fread(&s[0], 1, n, f);
    // Trims the string to the bytes really read, so a short read doesn't leave trailing zero
    // characters that would upset the searches and the second parse.
    s.resize(got);
    std::fclose(f);
    return s;
}

// The two directions are not mirror images. Number 0 gives "CPU", but the name "CPU" gives -1, and
// both "CUDA" and "NVIDIA" give 1. Name lookup is case-sensitive, so "nvidia" is not found.
// Numbers outside the table, on either side, give "unknown" instead of failing.
TEST(CoprocTypes, NamesAndNumbers) {
    EXPECT_STREQ(proc_type_name_xml(0), "CPU");
    EXPECT_STREQ(proc_type_name_xml(1), "NVIDIA");
    EXPECT_STREQ(proc_type_name_xml(2), "ATI");
    EXPECT_STREQ(proc_type_name_xml(3), "intel_gpu");
    EXPECT_STREQ(proc_type_name_xml(4), "miner_asic");
    EXPECT_STREQ(proc_type_name_xml(5), "unknown");
    EXPECT_STREQ(proc_type_name(2), "AMD/ATI GPU");
    EXPECT_STREQ(proc_type_name(-1), "unknown");
    struct {
        const char* name;
        int num;
    } cases[] = {{"CUDA", 1},       {"NVIDIA", 1}, {"ATI", 2},     {"intel_gpu", 3},
                 {"miner_asic", 4}, {"CPU", -1},   {"nvidia", -1}, {"", -1}};
    for (auto& c : cases) EXPECT_EQ(coproc_type_name_to_num(c.name), c.num) << c.name;
}

// The estimate is operations per clock, times cores per processor, times clockRate * 1000, times
// the processor count. Capability 2.1 counts 48 cores where 2.0 counts 32: 2 * 48 * 1.5e9 * 16 is
// 2.304e12. A peak_flops in the input wins over the estimate. OpenCL data is used when the clock
// is missing, and 5e10 is the default when no usable product results.
TEST(CoprocCuda, PeakSpeedAndMemoryEstimates) {
    struct Case {
        const char* what;
        // Only the inner elements; the loop adds the enclosing tags.
        std::string body;
        double peak;
    } cases[] = {
        {"capability 2.1",
         "<clockRate>1500000</clockRate><major>2</major><minor>1</minor>"
         "<multiProcessorCount>16</multiProcessorCount>",
         2.304e12},
        {"capability 2.0",
         "<clockRate>1000000</clockRate><major>2</major><minor>0</minor>"
         "<multiProcessorCount>10</multiProcessorCount>",
         2.0 * 32 * 1e6 * 1000 * 10},
        {"capability 1.x",
         "<clockRate>1000000</clockRate><major>1</major>"
         "<multiProcessorCount>10</multiProcessorCount>",
         3.0 * 8 * 1e6 * 1000 * 10},
        {"capability 3.x",
         "<clockRate>1000000</clockRate><major>3</major>"
         "<multiProcessorCount>2</multiProcessorCount>",
         2.0 * 192 * 1e6 * 1000 * 2},
        {"other capability",
         "<clockRate>1000000</clockRate><major>8</major>"
         "<multiProcessorCount>2</multiProcessorCount>",
         2.0 * 128 * 1e6 * 1000 * 2},
        // 2 * 128 * 2^24 * 2^8 is 2^40: the 32-bit product wraps to 0, so the default applies.
        {"wrapping product",
         "<clockRate>16777216</clockRate><major>8</major>"
         "<multiProcessorCount>256</multiProcessorCount>",
         5e10},
        {"no processors", "<clockRate>1000000</clockRate><major>8</major>", 5e10},
        {"no clock, no OpenCL", "", 5e10},
        {"no clock, OpenCL", opencl(10, 1000), 10.0 * 1000 * 16 * 1e6},
        {"given", "<peak_flops>123</peak_flops><clockRate>1000000</clockRate>", 123},
    };
    // A new record per case keeps fields of one case from feeding the estimate of the next. The
    // trace names the failing case, because the assertion lines are the same for all of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COPROC_CUDA cuda;
        Doc d("<coproc_cuda>" + c.body + "</coproc_cuda>");
        ASSERT_EQ(cuda.parse(d.xp), 0);
        EXPECT_DOUBLE_EQ(cuda.peak_flops, c.peak);
        EXPECT_STREQ(cuda.type, "NVIDIA");
    }

    // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold, so a total squeezed
    // through 32 bits would come out as 0 here.
    COPROC_CUDA cuda;
    Doc d("<coproc_cuda><totalGlobalMem>4294967296</totalGlobalMem></coproc_cuda>");
    ASSERT_EQ(cuda.parse(d.xp), 0);
    EXPECT_EQ(cuda.available_ram, 4294967296.0);
    // When both are present the given available_ram is kept and the total is not copied over it.
    // The record is reused, so the 2^32 from the first parse has to give way as well.
    Doc d2(
        "<coproc_cuda><totalGlobalMem>42</totalGlobalMem><available_ram>7</available_ram>"
        "</coproc_cuda>");
    ASSERT_EQ(cuda.parse(d2.xp), 0);
    EXPECT_EQ(cuda.available_ram, 7);
}

TEST(CoprocCuda, ListsAndPciInfos) {
    COPROC_CUDA cuda;
    // The grid list has two numbers for three slots, and the last slot must then be 0. The
    // pci_info elements fill slots in document order. The major that follows the unknown block
    // checks that parsing picks up again after that block's closing tag.
    Doc d(
        "<coproc_cuda><count>2</count><maxThreadsDim>1024 512 64</maxThreadsDim>"
        "<maxGridSize>2147483647 65535</maxGridSize>"
        "<pci_info><bus_id>1</bus_id><device_id>2</device_id><domain_id>3</domain_id></pci_info>"
        "<pci_info><bus_id>4</bus_id></pci_info>"
        "<unknown_block><major>9</major></unknown_block><major>7</major>"
        "</coproc_cuda>");
    ASSERT_EQ(cuda.parse(d.xp), 0);
    EXPECT_EQ(cuda.maxThreadsDim[0], 1024);
    EXPECT_EQ(cuda.maxThreadsDim[1], 512);
    EXPECT_EQ(cuda.maxThreadsDim[2], 64);
    EXPECT_EQ(cuda.maxGridSize[0], 2147483647);
    EXPECT_EQ(cuda.maxGridSize[1], 65535);
    EXPECT_EQ(cuda.maxGridSize[2], 0);
    EXPECT_EQ(cuda.pci_infos[0].bus_id, 1);
    EXPECT_EQ(cuda.pci_infos[0].device_id, 2);
    EXPECT_EQ(cuda.pci_infos[0].domain_id, 3);
    EXPECT_EQ(cuda.pci_infos[1].bus_id, 4);
    EXPECT_EQ(cuda.major, 7);

    // More pci_info elements than there are slots are read and dropped.
    std::string many = "<coproc_cuda>";
    // Bus ids equal their position, so slot 63 shows two things: the second parse starts again at
    // slot 0, since otherwise 61 would be there after the two earlier entries, and the surplus
    // elements 64 to 69 don't overwrite the last slot. The minor after them must still be reached.
    for (int i = 0; i < 70; i++) {
        many += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id></pci_info>";
    }
    many += "<minor>5</minor></coproc_cuda>";
    Doc d2(many);
    ASSERT_EQ(cuda.parse(d2.xp), 0);
    EXPECT_EQ(cuda.pci_infos[63].bus_id, 63);
    EXPECT_EQ(cuda.minor, 5);
}

// localRAM is in megabytes: 1024 * 2^20 is 1073741824 bytes. Peak speed comes from SIMD count *
// wavefront size * 5 * clock in MHz * 1e6, or from OpenCL units * clock * 80 * 1e6, or is 5e10
// when neither is known.
TEST(CoprocAti, EstimatesAndCalVersion) {
    struct Case {
        const char* what;
        std::string body;
        double peak;
        double ram;
        // The CAL version packed into one integer: major * 10000000 + minor * 10000 + the third
        // part, so 1.4.1848 gives 10041848. A text without all three parts gives 0, and the parse
        // still succeeds.
        int version;
    } cases[] = {
        {"local RAM", "<localRAM>1024</localRAM>", 5e10, 1073741824.0, 0},
        {"SIMD",
         "<numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock>",
         20.0 * 64 * 5 * 850 * 1e6, 0, 0},
        {"OpenCL", opencl(32, 1000), 32.0 * 1000 * 80 * 1e6, 0, 0},
        {"CAL version", "<CALVersion>1.4.1848</CALVersion><available_ram>5</available_ram>", 5e10,
         5, 10041848},
        {"bad CAL version", "<CALVersion>1.4</CALVersion>", 5e10, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        COPROC_ATI ati;
        Doc d("<coproc_ati>" + c.body + "</coproc_ati>");
        ASSERT_EQ(ati.parse(d.xp), 0);
        EXPECT_DOUBLE_EQ(ati.peak_flops, c.peak);
        EXPECT_EQ(ati.available_ram, c.ram);
        EXPECT_EQ(ati.version_num, c.version);
        EXPECT_STREQ(ati.type, "ATI");
    }
    // Empty elements count as flags here: being present is enough to make them true.
    COPROC_ATI ati;
    Doc d("<coproc_ati><atirt_detected/><amdrt_detected/></coproc_ati>");
    ASSERT_EQ(ati.parse(d.xp), 0);
    EXPECT_TRUE(ati.atirt_detected);
    EXPECT_TRUE(ati.amdrt_detected);
}

// This type has its own default of 4.5e10 and its own OpenCL factor of 8, so 24 units at 1200 MHz
// give 2.304e11. Memory comes from the OpenCL global size. The same record is parsed twice, and
// the estimates of the second parse must replace the defaults left by the first.
TEST(CoprocIntel, Estimates) {
    COPROC_INTEL_GPU intel;
    Doc d("<coproc_intel_gpu><name>UHD</name></coproc_intel_gpu>");
    ASSERT_EQ(intel.parse(d.xp), 0);
    EXPECT_EQ(intel.peak_flops, 4.5e10);
    EXPECT_EQ(intel.available_ram, 0);

    Doc d2("<coproc_intel_gpu>" + opencl(24, 1200, 8589934592ULL) + "</coproc_intel_gpu>");
    ASSERT_EQ(intel.parse(d2.xp), 0);
    EXPECT_DOUBLE_EQ(intel.peak_flops, 24.0 * 1200 * 8 * 1e6);
    EXPECT_EQ(intel.available_ram, 8589934592.0);
}

// The version number is major * 100 + minor, so 1.2 becomes 102, and it needs the "OpenCL "
// prefix. The revision is the number in the last parentheses times 100, rounded: 1800.11 becomes
// 180011. Text that doesn't fit gives 0 for the value concerned, never a parse error.
TEST(OpenclDeviceProp, DerivedVersions) {
    struct Case {
        const char* version;
        int number;
        int revision;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (1800.11)", 102, 180011},
        {"OpenCL 3.0 CUDA", 300, 0},
        {"OpenCL 2.1 (x) (2.256)", 201, 226},  // the last "(" counts; 225.6 rounds up
        {"Vendor 1.2", 0, 0},
        {"OpenCL x.y (99999999999999)", 0, 0},  // too large for an int: no revision
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        OPENCL_DEVICE_PROP p;
        Doc d(std::string("<coproc_opencl><opencl_device_version>") + c.version +
              "</opencl_device_version></coproc_opencl>");
        // The caller names the closing tag that ends the block.
        ASSERT_EQ(p.parse(d.xp, "/coproc_opencl"), 0);
        EXPECT_EQ(p.opencl_device_version_int, c.number);
        EXPECT_EQ(p.opencl_driver_revision, c.revision);
    }
    OPENCL_DEVICE_PROP p;
    // The name is complete but the closing tag never comes, so reaching the end of the input is an
    // error even though a field was read.
    Doc d("<coproc_opencl><name>x</name>");
    EXPECT_EQ(p.parse(d.xp, "/coproc_opencl"), ERR_XML_PARSE);
}

TEST(Coproc, GenericElement) {
    COPROC c;
    Doc d(
        "<coproc><type>miner_asic</type><count>3</count><peak_flops>1e12</peak_flops>"
        "<device_nums>0 2 5</device_nums><non_gpu/><req_secs>10</req_secs></coproc>");
    ASSERT_EQ(c.parse(d.xp), 0);
    EXPECT_STREQ(c.type, "miner_asic");
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.peak_flops, 1e12);
    EXPECT_EQ(c.device_nums[0], 0);
    EXPECT_EQ(c.device_nums[1], 2);
    EXPECT_EQ(c.device_nums[2], 5);
    EXPECT_TRUE(c.non_gpu);
    EXPECT_EQ(c.req_secs, 10);

    // Well-formed XML, but a generic entry without a type is refused. The list parser relies on
    // this to leave such entries out.
    Doc d2("<coproc><count>3</count></coproc>");
    EXPECT_EQ(c.parse(d2.xp), ERR_XML_PARSE);
}

// Entries follow document order, not type order, which is why ATI precedes NVIDIA here. The second
// element has no type: it is reported and skipped, and the rest are still read, giving the
// processor plus four.
TEST(Coprocs, EntriesInOrderWithTheProcessorFirst) {
    COPROCS cs;
    Doc d(
        "<coprocs>\n"
        "<coproc_ati><count>1</count></coproc_ati>\n"
        "<coproc><count>1</count></coproc>\n"
        "<coproc_cuda><count>2</count><name>GTX</name></coproc_cuda>\n"
        "<coproc><type>miner_asic</type><count>1</count></coproc>\n"
        "<coproc_intel_gpu><count>1</count></coproc_intel_gpu>\n"
        "</coprocs>\n");
    testing::internal::CaptureStderr();
    ASSERT_EQ(cs.parse(d.xp), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // An exact comparison, so it also checks that the good entries print nothing.
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");
    ASSERT_EQ(cs.n_rsc, 5);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    EXPECT_STREQ(cs.coprocs[1].type, "ATI");
    EXPECT_STREQ(cs.coprocs[2].type, "NVIDIA");
    EXPECT_EQ(cs.coprocs[2].count, 2);
    EXPECT_STREQ(cs.coprocs[3].type, "miner_asic");
    EXPECT_STREQ(cs.coprocs[4].type, "intel_gpu");
    // The vendor's full record sits beside the list; coprocs[2] is the general entry for the same
    // device.
    EXPECT_STREQ(cs.nvidia.name, "GTX");
}

// Overflow is not an error: parse returns 0 and the surplus entries r7 and r8 are dropped. The
// processor takes slot 0, so slot i holds r(i-1).
TEST(Coprocs, NineElementsKeepTheProcessorAndTheFirstSeven) {
    std::string xml = "<coprocs>";
    for (int i = 0; i < 9; i++) {
        xml += "<coproc><type>r" + std::to_string(i) + "</type><count>1</count></coproc>";
    }
    xml += "</coprocs>";
    COPROCS cs;
    Doc d(xml);
    ASSERT_EQ(cs.parse(d.xp), 0);
    ASSERT_EQ(cs.n_rsc, MAX_RSC);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    for (int i = 1; i < MAX_RSC; i++) EXPECT_EQ(cs.coprocs[i].type, "r" + std::to_string(i - 1));
}

// The inputs stop at different depths: inside a vendor record, inside its OpenCL block, inside a
// generic entry and directly in the list.
TEST(Coprocs, TruncatedInputFails) {
    const char* inputs[] = {
        "<coprocs><coproc_cuda><count>1</count>",
        "<coprocs><coproc_ati><coproc_opencl><name>x",
        "<coprocs><coproc><type>t</type>",
        "<coprocs>",
    };
    for (const char* in : inputs) {
        SCOPED_TRACE(in);
        COPROCS cs;
        Doc d(in);
        EXPECT_EQ(cs.parse(d.xp), ERR_XML_PARSE);
        // The first input has already supplied a count of 1 when it ends, yet the half-read record
        // must not leave it behind. Only the processor remains in the list.
        EXPECT_EQ(cs.nvidia.count, 0);
        EXPECT_EQ(cs.n_rsc, 1);
    }
}

// Neighbouring fields mostly get different values, so that a writer or parser mixing up two of
// them is noticed. The name holds an escaped ampersand to check that escaping survives the trip,
// and the memory size is above 2^32 to catch narrowing.
TEST(Coprocs, WriteThenParseGivesTheSameRecords) {
    COPROCS a;
    Doc d(
        "<coprocs>"
        "<coproc_cuda><count>2</count><name>RTX &amp; Co</name><have_cuda>1</have_cuda>"
        "<have_opencl>1</have_opencl><cudaVersion>12020</cudaVersion><drvVersion>53514</drvVersion>"
        "<totalGlobalMem>12622168064</totalGlobalMem><sharedMemPerBlock>49152</sharedMemPerBlock>"
        "<regsPerBlock>65536</regsPerBlock><warpSize>32</warpSize><memPitch>2147483647</memPitch>"
        "<maxThreadsPerBlock>1024</maxThreadsPerBlock><maxThreadsDim>1024 1024 64</maxThreadsDim>"
        "<maxGridSize>2147483647 65535 65535</maxGridSize><clockRate>1777000</clockRate>"
        "<totalConstMem>65536</totalConstMem><major>8</major><minor>6</minor>"
        "<textureAlignment>512</textureAlignment><deviceOverlap>1</deviceOverlap>"
        "<multiProcessorCount>28</multiProcessorCount>"
        "<coproc_opencl><name>RTX</name><vendor>NV</vendor><vendor_id>4318</vendor_id>"
        "<available>1</available><single_fp_config>191</single_fp_config>"
        "<double_fp_config>63</double_fp_config><endian_little>1</endian_little>"
        "<execution_capabilities>1</execution_capabilities><extensions>cl_khr_fp64</extensions>"
        "<global_mem_size>12622168064</global_mem_size><local_mem_size>49152</local_mem_size>"
        "<max_clock_frequency>1777</max_clock_frequency><max_compute_units>28</max_compute_units>"
        "<opencl_platform_version>OpenCL 3.0 CUDA</opencl_platform_version>"
        "<opencl_device_version>OpenCL 3.0 CUDA (12.5)</opencl_device_version>"
        "<opencl_driver_version>535.146</opencl_driver_version></coproc_opencl>"
        "<pci_info><bus_id>1</bus_id><device_id>2</device_id><domain_id>3</domain_id></pci_info>"
        "<pci_info><bus_id>4</bus_id><device_id>5</device_id><domain_id>6</domain_id></pci_info>"
        "</coproc_cuda>"
        "<coproc_ati><count>1</count><name>Tahiti</name><have_cal>1</have_cal>"
        "<CALVersion>1.4.1848</CALVersion><target>20</target><localRAM>3072</localRAM>"
        "<uncachedRemoteRAM>2047</uncachedRemoteRAM><cachedRemoteRAM>2046</cachedRemoteRAM>"
        "<engineClock>1000</engineClock><memoryClock>1500</memoryClock>"
        "<wavefrontSize>64</wavefrontSize><numberOfSIMD>32</numberOfSIMD>"
        "<doublePrecision>1</doublePrecision><pitch_alignment>256</pitch_alignment>"
        "<surface_alignment>128</surface_alignment><maxResource1DWidth>16384</maxResource1DWidth>"
        "<maxResource2DWidth>8192</maxResource2DWidth><maxResource2DHeight>4096</"
        "maxResource2DHeight>"
        "<amdrt_detected/></coproc_ati>"
        "<coproc_intel_gpu><count>1</count><name>UHD</name><version>3.0</version>"
        "<peak_flops>1e11</peak_flops><available_ram>1e9</available_ram></coproc_intel_gpu>"
        "<coproc><type>miner_asic</type><count>2</count><peak_flops>5e12</peak_flops>"
        "<device_nums>3 4</device_nums><non_gpu/></coproc>"
        "</coprocs>");
    ASSERT_EQ(a.parse(d.xp), 0);
    ASSERT_EQ(a.n_rsc, 5);

    // With false as second argument the request fields must be left out of the text.
    std::string text = written([&](TEXT_STREAM& ts) { a.write(ts, false); });
    EXPECT_EQ(text.find("<req_secs>"), std::string::npos);
    COPROCS b;
    Doc d2(text);
    ASSERT_EQ(b.parse(d2.xp), 0);
    // Stops the test on a mismatch, because the loop below indexes both lists with the same count.
    ASSERT_EQ(b.n_rsc, a.n_rsc);
    for (int i = 0; i < a.n_rsc; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(b.coprocs[i].type, a.coprocs[i].type);
        EXPECT_EQ(b.coprocs[i].count, a.coprocs[i].count);
        // The values pass through decimal text, hence a tolerance. For the larger ones it amounts
        // to equality: near 1e11 adjacent doubles are already about 1.5e-5 apart.
        EXPECT_NEAR(b.coprocs[i].peak_flops, a.coprocs[i].peak_flops, 1e-6);
        EXPECT_NEAR(b.coprocs[i].available_ram, a.coprocs[i].available_ram, 1e-6);
        EXPECT_EQ(b.coprocs[i].non_gpu, a.coprocs[i].non_gpu);
        // Slot 1 is the second number of the generic entry's "3 4", so it shows that the list is
        // written with its separator and split again.
        EXPECT_EQ(b.coprocs[i].device_nums[1], a.coprocs[i].device_nums[1]);
    }
    // The list entries compared above carry only the general fields; the vendor-specific ones have
    // to be compared on the named records.
    const COPROC_CUDA &x = a.nvidia, &y = b.nvidia;
    EXPECT_STREQ(y.name, x.name);
    EXPECT_EQ(y.have_cuda, x.have_cuda);
    EXPECT_EQ(y.have_opencl, x.have_opencl);
    EXPECT_EQ(y.cudaVersion, x.cudaVersion);
    EXPECT_EQ(y.drvVersion, x.drvVersion);
    EXPECT_EQ(y.totalGlobalMem, x.totalGlobalMem);
    EXPECT_EQ(y.sharedMemPerBlock, x.sharedMemPerBlock);
    EXPECT_EQ(y.regsPerBlock, x.regsPerBlock);
    EXPECT_EQ(y.warpSize, x.warpSize);
    EXPECT_EQ(y.memPitch, x.memPitch);
    EXPECT_EQ(y.maxThreadsPerBlock, x.maxThreadsPerBlock);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(y.maxThreadsDim[i], x.maxThreadsDim[i]);
        EXPECT_EQ(y.maxGridSize[i], x.maxGridSize[i]);
    }
    EXPECT_EQ(y.clockRate, x.clockRate);
    EXPECT_EQ(y.totalConstMem, x.totalConstMem);
    EXPECT_EQ(y.major, x.major);
    EXPECT_EQ(y.minor, x.minor);
    EXPECT_EQ(y.textureAlignment, x.textureAlignment);
    EXPECT_EQ(y.deviceOverlap, x.deviceOverlap);
    EXPECT_EQ(y.multiProcessorCount, x.multiProcessorCount);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(y.pci_infos[i].bus_id, x.pci_infos[i].bus_id);
        EXPECT_EQ(y.pci_infos[i].device_id, x.pci_infos[i].device_id);
        EXPECT_EQ(y.pci_infos[i].domain_id, x.pci_infos[i].domain_id);
    }
    const OPENCL_DEVICE_PROP &o = x.opencl_prop, &q = y.opencl_prop;
    EXPECT_STREQ(q.name, o.name);
    EXPECT_STREQ(q.vendor, o.vendor);
    EXPECT_EQ(q.vendor_id, o.vendor_id);
    EXPECT_EQ(q.available, o.available);
    EXPECT_EQ(q.single_fp_config, o.single_fp_config);
    EXPECT_EQ(q.double_fp_config, o.double_fp_config);
    EXPECT_EQ(q.endian_little, o.endian_little);
    EXPECT_EQ(q.execution_capabilities, o.execution_capabilities);
    EXPECT_STREQ(q.extensions, o.extensions);
    EXPECT_EQ(q.global_mem_size, o.global_mem_size);
    EXPECT_EQ(q.local_mem_size, o.local_mem_size);
    EXPECT_EQ(q.max_clock_frequency, o.max_clock_frequency);
    EXPECT_EQ(q.max_compute_units, o.max_compute_units);
    EXPECT_STREQ(q.opencl_platform_version, o.opencl_platform_version);
    EXPECT_STREQ(q.opencl_device_version, o.opencl_device_version);
    // Derived values are compared with fixed numbers, so a mistake made alike in both parses would
    // still show. The device version ends in (12.5), which gives 1250.
    EXPECT_EQ(q.opencl_device_version_int, 300);
    EXPECT_EQ(q.opencl_driver_revision, 1250);
    EXPECT_STREQ(q.opencl_driver_version, o.opencl_driver_version);

    const COPROC_ATI &s = a.ati, &t = b.ati;
    EXPECT_STREQ(t.name, s.name);
    EXPECT_EQ(t.have_cal, s.have_cal);
    EXPECT_STREQ(t.CALVersion, s.CALVersion);
    EXPECT_EQ(t.version_num, s.version_num);
    EXPECT_EQ(t.target, s.target);
    EXPECT_EQ(t.localRAM, s.localRAM);
    EXPECT_EQ(t.uncachedRemoteRAM, s.uncachedRemoteRAM);
    EXPECT_EQ(t.cachedRemoteRAM, s.cachedRemoteRAM);
    EXPECT_EQ(t.engineClock, s.engineClock);
    EXPECT_EQ(t.memoryClock, s.memoryClock);
    EXPECT_EQ(t.wavefrontSize, s.wavefrontSize);
    EXPECT_EQ(t.numberOfSIMD, s.numberOfSIMD);
    EXPECT_EQ(t.doublePrecision, s.doublePrecision);
    EXPECT_EQ(t.pitch_alignment, s.pitch_alignment);
    EXPECT_EQ(t.surface_alignment, s.surface_alignment);
    EXPECT_EQ(t.maxResource1DWidth, s.maxResource1DWidth);
    EXPECT_EQ(t.maxResource2DWidth, s.maxResource2DWidth);
    EXPECT_EQ(t.maxResource2DHeight, s.maxResource2DHeight);
    // The input sets only the amdrt flag, so this one must stay false, and swapped flags would
    // fail.
    EXPECT_EQ(t.atirt_detected, s.atirt_detected);
    EXPECT_EQ(t.amdrt_detected, s.amdrt_detected);

    EXPECT_STREQ(b.intel_gpu.name, a.intel_gpu.name);
    EXPECT_STREQ(b.intel_gpu.version, a.intel_gpu.version);
}

// With true as second argument the request fields go between the leading elements and peak_flops.
// The 5 read from the input comes out as 5.000000, and the fields not given are written as zeros.
TEST(Coprocs, SchedulerRequestAddsTheRequestBlockAndDropsPciInfos) {
    COPROCS cs;
    Doc d(
        "<coprocs><coproc_cuda><count>1</count><req_secs>5</req_secs></coproc_cuda>"
        "<coproc><type>x</type><count>1</count></coproc></coprocs>");
    ASSERT_EQ(cs.parse(d.xp), 0);
    std::string text = written([&](TEXT_STREAM& ts) { cs.write(ts, true); });
    // One search over several lines fixes both the order and the adjacency of the elements. It
    // stops at the opening peak_flops tag, so the estimated value doesn't matter.
    EXPECT_NE(text.find("   <have_opencl>0</have_opencl>\n"
                        "   <req_secs>5.000000</req_secs>\n"
                        "   <req_instances>0.000000</req_instances>\n"
                        "   <estimated_delay>0.000000</estimated_delay>\n"
                        "   <peak_flops>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<coproc>\n   <type>x</type>\n   <count>1</count>\n   <req_secs>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("<pci_info>"), std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("    <coprocs>\n", 0), 0u);
}

}  // namespace
