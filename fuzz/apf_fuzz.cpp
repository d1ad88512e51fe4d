// Feeds arbitrary bytes as an APF file to every reader of the format: header and page
// header reads, the page reader and the unpacker (lines and bitmaps) on every page up to a
// cap, and the merge. Built with FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, so finished
// files are not synced to disk on every input.
// fuzz-sources: fax/format/faxcodes.cpp fax/format/apf.cpp fax/format/mh.cpp fax/imaging/unpacker.cpp platform/sharedfiles.cpp platform/fdio.cpp
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/unpacker.h"

using namespace kv::fax;

namespace {
std::string scratch(const char* what) {
    return "/tmp/fuzz_apf_" + std::to_string(::getpid()) + "_" + what;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = scratch("in.apf");
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    // A file that has been still for a while, with a change time of its own per input, so
    // the readers' page marks are used (and fuzzed) within one input but never across.
    static time_t stamp = 1000000000;
    struct timespec times[2] = {{0, UTIME_OMIT}, {++stamp, 0}};
    ::utimensat(AT_FDCWD, in.c_str(), times, 0);

    TApfFileHeader h;
    TApfPageHeader ph;
    if (ReadApfHeader(in, h) == 0) {
        // Every page, in order as the converters walk them; the cap keeps one input quick.
        constexpr int kPageCap = 64;
        const int pages = h.PageCount < kPageCap ? h.PageCount : kPageCap;
        for (int p = 0; p <= pages + 1; ++p) ReadApfPageHeader(in, p, h, ph);
        for (int p = 1; p <= pages; ++p) {
            TApfPageReader r;
            if (r.Open(in, p) == 0) {
                std::vector<uint8_t> buf;
                while (r.ReadMH(buf) > 0) {
                }
            }
            TFaxUnpacker u;
            // The last byte picks the unpacker's options, so they are fuzzed too.
            const uint8_t opt = size ? data[size - 1] : 0;
            if (opt & 1) u.SetFlag(TFaxUnpacker::ufHalfWidth);
            if (opt & 2) u.SetUnpackWhitespace(4, 1);
            if (opt & 4) u.SetUnpackScaling(1 + (opt >> 4 & 3), 1 + (opt >> 6), 1, 2);
            TMonoBitmap bm;
            u.UnpackPageToBitmap(in, p, bm);
        }
    }
    const std::string out = scratch("out.apf");
    try {
        MergeFaxFiles(out, {in, in});
    } catch (const EAPDException&) {
    }
    ::unlink(out.c_str());
    ::unlink(in.c_str());
    return 0;
}
