// Feeds arbitrary bytes to the MH decoder, and checks that any raster line coded by the
// coder (widths, margin and double width picked by the input) decodes back exactly.
// fuzz-sources: fax/format/mh.cpp
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fax/format/mh.h"

using namespace kv::fax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    long lines = 0;
    TMHDecoder dec([&](const uint8_t*, int n) {
        if (n != 216 && n != 256) std::abort();
        ++lines;
    });
    dec.Feed(data, size);

    if (size < 3) return 0;
    TMHEncoder enc;
    const int width = (data[0] & 1) ? kFaxWidthWide : kFaxWidthNormal;
    const int margin = ((data[1] << 8) | data[2]) % width;
    const bool dbl = data[0] & 2;
    enc.SetLineWidth(width);
    enc.SetLeftMargin(margin);
    enc.SetDoubleWidth(dbl);
    const uint8_t* raster = data + 3;
    const size_t rb = size - 3;
    enc.EncodeRasterLine(raster, rb);
    std::vector<uint8_t> stream(enc.Data(), enc.Data() + enc.ByteCount());
    stream.insert(stream.end(), kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes);

    // The fax line the coded line stands for.
    std::vector<uint8_t> expect(size_t(width / 8), 0);
    const int weight = dbl ? 2 : 1;
    const int n = (width - margin) / weight;
    for (int i = 0; i < n && size_t(i / 8) < rb; ++i) {
        if ((raster[i / 8] >> (7 - i % 8)) & 1) {
            for (int k = 0; k < weight; ++k) {
                const int x = margin + i * weight + k;
                expect[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
            }
        }
    }
    int got = 0;
    TMHDecoder back([&](const uint8_t* l, int len) {
        if (len != width / 8 || std::memcmp(l, expect.data(), size_t(len)) != 0) std::abort();
        ++got;
    });
    back.Feed(stream.data(), stream.size());
    if (got != 1 || !back.PageEnded()) std::abort();
    return 0;
}
