// The body every picture-input fuzz target shares: write the bytes as a file of the given
// extension, convert it into an APF file with options picked by the last byte, clean up.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fax/imaging/converter.h"
#include "fax/imaging/imageinputs.h"

template <typename MakeConverter>
int FuzzPictureInput(const uint8_t* data, size_t size, const char* ext, MakeConverter makeConverter) {
    using namespace kv::fax;
    const std::string base = std::string("/tmp/fuzz_") + ext + "_" + std::to_string(::getpid());
    const std::string in = base + "." + ext, out = base + ".apf";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    auto rec = makeConverter();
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
