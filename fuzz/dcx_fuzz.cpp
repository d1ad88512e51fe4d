// Feeds arbitrary bytes as a DCX file to the converter's DCX input and converts it
// into an APF file; the last byte picks resolution, placement options and margin.
// fuzz-sources: faxcodes.cpp apf.cpp mh.cpp unpacker.cpp fonts.cpp converter.cpp imageinputs.cpp platform/codepage.cpp
// fuzz-libs: libtiff-4 pangocairo
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fax/converter.h"
#include "fax/imageinputs.h"

using namespace kv::fax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string base = "/tmp/fuzz_dcx_" + std::to_string(::getpid());
    const std::string in = base + ".dcx", out = base + ".apf";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    auto rec = InitDcxConverter();
    const uint8_t opt = size ? data[size - 1] : 0;
    rec->Flags = uint16_t(opt & 7);
    SetFaxConverterResolution(*rec, opt & 8);
    SetFaxConverterWidth(*rec, (opt & 16) ? kFaxWidthWide : kFaxWidthNormal);
    SetFaxConverterMargins(*rec, (opt & 32) ? 0 : 50, (opt & 64) ? 2 : 0);
    ConvertDocument(*rec, in, out);
    ::unlink(out.c_str());
    ::unlink(in.c_str());
    return 0;
}
