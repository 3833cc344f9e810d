// Feeds arbitrary bytes to the init-data parser (with the host, coprocessor, proxy and
// preference records nested in it) and to the preferences parser alone, then writes and
// copies what was read. The first byte picks the host venue for the preferences parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/prefs.h"
#include "foundation/proxy_info.h"
#include "foundation/text_stream.h"
#include "foundation/xml_parser.h"
#include "runtime/app_init_data.h"
#include "runtime/host_info.h"

namespace {

FILE* devnull;

FILE* open_bytes(const uint8_t* data, size_t size) {
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    if (size) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parsers' messages would flood the output; sanitizer reports go to fd 2 directly.
    devnull = std::fopen("/dev/null", "w");
    if (devnull) stderr = devnull;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = open_bytes(data, size);
    if (!f) return 0;
    {
        APP_INIT_DATA aid;
        aid.parse(f);
        if (devnull) aid.write(devnull);
        APP_INIT_DATA copy(aid);
        copy = aid;
    }

    std::rewind(f);
    {
        TEXT_STREAM ts;
        ts.attach_file(f);
        XML_PARSER xp(&ts);
        xp.get_tag();
        GLOBAL_PREFS prefs;
        bool found;
        const char* venue = (size && (data[0] & 1)) ? "home" : "";
        prefs.parse(xp, venue, found);
        if (devnull) {
            TEXT_STREAM out;
            out.attach_file(devnull);
            prefs.write(out);
        }
    }

    std::rewind(f);
    {
        HOST_INFO host;
        host.parse_cpu_benchmarks(f);
    }
    std::fclose(f);
    return 0;
}
