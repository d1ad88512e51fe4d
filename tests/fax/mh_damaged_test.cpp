// Damaged MH pages decode to fixed, known results: the lines handed on, the bytes taken and
// whether the page ended. The expected digests were taken from the bit-at-a-time decoder,
// so any faster decoder must keep its drops, resynchronisation and page ends exactly.
// Every case is also fed in pieces of several sizes, which must not change the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fax/format/mh.h"

using namespace kv::fax;

namespace {

using Bytes = std::vector<uint8_t>;

// A raster line of text-like strokes (or solid black with `solid`), `width` pixels.
Bytes textRaster(std::mt19937& rng, int width, bool solid = false) {
    Bytes r(size_t(width / 8), solid ? 0xFF : 0x00);
    if (solid) return r;
    for (int x = int(rng() % 40); x < width - 8; x += 6 + int(rng() % 30)) {
        const int len = 1 + int(rng() % 9);
        for (int k = 0; k < len && x + k < width; ++k) r[size_t((x + k) / 8)] |= uint8_t(0x80 >> ((x + k) % 8));
    }
    return r;
}

void append(Bytes& out, const TMHEncoder& enc) { out.insert(out.end(), enc.Data(), enc.Data() + enc.ByteCount()); }

void appendLine(Bytes& out, const Bytes& raster, int width = kFaxWidthNormal) {
    TMHEncoder enc;
    enc.SetLineWidth(width);
    enc.EncodeRasterLine(raster.data(), raster.size());
    append(out, enc);
}

void appendEop(Bytes& out) { out.insert(out.end(), kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes); }

// Coded pieces built code by code: an EOL, then the given runs (white first).
void appendRuns(Bytes& out, std::initializer_list<int> runs, bool eol = true) {
    TMHEncoder enc;
    enc.ResetCodedLine();
    if (eol) enc.AddCode(0x001, 12);
    bool black = false;
    for (int r : runs) {
        enc.EncodeRun(r, black);
        black = !black;
    }
    append(out, enc);
}

Bytes textPage(unsigned seed, int lines, int width = kFaxWidthNormal) {
    std::mt19937 rng(seed);
    Bytes out;
    for (int i = 0; i < lines; ++i) appendLine(out, textRaster(rng, width), width);
    return out;
}

Bytes flipped(unsigned seed) {
    std::mt19937 rng(seed * 7919);
    Bytes page = textPage(seed, 8);
    for (int k = 0; k < 3; ++k) {
        const size_t bit = rng() % (page.size() * 8);
        page[bit / 8] ^= uint8_t(1 << (bit % 8));
    }
    appendEop(page);
    return page;
}

// A page with bytes overwritten and short random pieces let in; every fourth line wide.
Bytes corrupted(unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out;
    for (int i = 0; i < 12; ++i) {
        const int width = i % 4 == 3 ? kFaxWidthWide : kFaxWidthNormal;
        appendLine(out, textRaster(rng, width), width);
    }
    for (int k = 0; k < 6; ++k) out[rng() % out.size()] = uint8_t(rng());
    for (int k = 0; k < 3; ++k) {
        Bytes piece(1 + rng() % 5);
        for (auto& b : piece) b = uint8_t(rng());
        out.insert(out.begin() + long(rng() % out.size()), piece.begin(), piece.end());
    }
    appendEop(out);
    return out;
}

Bytes randomBytes(unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(3000);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

Bytes makeCase(int id) {
    std::mt19937 rng(unsigned(id) + 100);
    Bytes out;
    switch (id) {
    case 0:  // a clean page
        out = textPage(1, 6);
        appendEop(out);
        break;
    case 1:  // lines of 1700, 1730 and 1735 pixels between good ones
        out = textPage(2, 1);
        appendRuns(out, {1700});
        appendRuns(out, {1000, 730});
        appendRuns(out, {100, 1635});
        appendRuns(out, {0, 1728});
        appendEop(out);
        break;
    case 2:  // lines cut short at random points
        for (int i = 0; i < 8; ++i) {
            Bytes line;
            appendLine(line, textRaster(rng, kFaxWidthNormal));
            line.resize(2 + rng() % (line.size() - 2));
            out.insert(out.end(), line.begin(), line.end());
        }
        appendEop(out);
        break;
    case 3:  // runs of FF bytes between lines
        for (int i = 0; i < 4; ++i) {
            appendLine(out, textRaster(rng, kFaxWidthNormal));
            out.insert(out.end(), size_t(1 + i * 3), 0xFF);
        }
        appendEop(out);
        break;
    case 4: {  // 8, 9 and 10 zeros then a one inside lines: no code, no EOL
        for (int z = 8; z <= 10; ++z) {
            TMHEncoder enc;
            enc.ResetCodedLine();
            enc.AddCode(0x001, 12);
            enc.EncodeRun(300, false);
            enc.AddCode(0x001, z + 1);
            enc.EncodeRun(1428, false);
            append(out, enc);
        }
        appendLine(out, textRaster(rng, kFaxWidthNormal));
        appendEop(out);
        break;
    }
    case 5:  // runs that would pass the line buffer
        appendRuns(out, {2560, 0, 2560, 0, 2560, 0, 2560, 0, 2560, 0, 1728});
        appendRuns(out, {0, 2560, 0, 2560, 0, 2000});
        appendLine(out, textRaster(rng, kFaxWidthNormal));
        appendEop(out);
        break;
    case 6:  // codes before the page's first EOL
        appendRuns(out, {5, 7, 300, 2, 1414}, false);
        appendRuns(out, {64, 1, 1, 1}, false);
        out.insert(out.end(), {0x5A, 0xC3});
        appendLine(out, textRaster(rng, kFaxWidthNormal));
        appendEop(out);
        break;
    case 7:  // two EOLs only at the end: decoded until the data run out
        out = textPage(7, 3);
        appendRuns(out, {});
        appendRuns(out, {});
        break;
    case 8:  // long fill before EOLs
        for (int i = 0; i < 4; ++i) {
            appendLine(out, textRaster(rng, kFaxWidthNormal));
            out.insert(out.end(), size_t(i * 37), 0x00);
        }
        appendEop(out);
        break;
    case 9:  // wide lines, solid black lines and a wide line in a normal page
        out = textPage(9, 3, kFaxWidthWide);
        appendLine(out, textRaster(rng, kFaxWidthWide, true), kFaxWidthWide);
        appendLine(out, textRaster(rng, kFaxWidthNormal, true));
        appendRuns(out, {0, 1000, 1048});
        appendEop(out);
        break;
    case 10:  // the end of page in the middle of the data: the rest is not taken
        out = textPage(10, 2);
        appendEop(out);
        appendLine(out, textRaster(rng, kFaxWidthNormal));
        break;
    case 11:  // make-up codes not followed by a terminating code, colours mixed up
        appendRuns(out, {64, 64, 64, 1536});
        appendRuns(out, {1664, 64});
        appendRuns(out, {0, 0, 0, 1728});
        appendEop(out);
        break;
    default:
        if (id < 20) return flipped(unsigned(id));
        if (id < 30) return corrupted(unsigned(id));
        return randomBytes(unsigned(id));
    }
    return out;
}

struct Result {
    long lines = 0;
    uint64_t digest = 1469598103934665603ull;
    size_t consumed = 0;
    bool ended = false;
    bool operator==(const Result&) const = default;
};

// Feeds the bytes in pieces of `piece` (0: all at once) until the page ends.
Result decode(const Bytes& data, size_t piece) {
    Result r;
    TMHDecoder dec([&](const uint8_t* line, int n) {
        ++r.lines;
        for (int i = 0; i < n; ++i) r.digest = (r.digest ^ line[i]) * 1099511628211ull;
        r.digest = (r.digest ^ uint64_t(n)) * 1099511628211ull;
    });
    size_t at = 0;
    while (at < data.size() && !dec.PageEnded()) {
        const size_t n = piece ? std::min(piece, data.size() - at) : data.size() - at;
        const size_t took = dec.Feed(data.data() + at, n);
        r.consumed += took;
        if (took < n) break;
        at += n;
    }
    r.ended = dec.PageEnded();
    EXPECT_EQ(long(r.lines), dec.LinesDecoded());
    return r;
}

struct Golden {
    int id;
    long lines;
    uint64_t digest;
    size_t consumed;
    bool ended;
};

// Taken from the bit-at-a-time decoder.
const Golden kGolden[] = {
    {0, 6, 0xd99eb51ed79dff99ull, 634, true},
    {1, 4, 0xaaff5304960efba7ull, 135, true},
    {2, 0, 0x14650fb0739d0383ull, 401, true},
    {3, 4, 0x028372ca912265a3ull, 449, true},
    {4, 1, 0x6480966f52c19f5full, 134, true},
    {5, 1, 0xa949b6af2671f142ull, 143, true},
    {6, 1, 0xb08dd4186b148fa4ull, 116, true},
    {7, 3, 0xa8c698a354091d49ull, 325, false},
    {8, 4, 0x1275ce2544cb083eull, 644, true},
    {9, 6, 0xe0a262a78bd1f39full, 402, true},
    {10, 2, 0x7c91b84e99f0b97aull, 214, true},
    {11, 3, 0xe321b92c4c9d1d11ull, 30, true},
    {12, 7, 0x35d5c365f6f3fbe1ull, 844, true},
    {13, 6, 0xd0ea9c818308e0b4ull, 840, true},
    {14, 5, 0xb3611c26a19324adull, 837, true},
    {15, 6, 0xf643ba7820836be1ull, 834, true},
    {16, 6, 0xac388fc5f19c07dfull, 826, true},
    {17, 5, 0xa091ec3271755206ull, 841, true},
    {18, 6, 0xd4e94ba0b370df7dull, 845, true},
    {19, 6, 0xa24507dd7525202eull, 829, true},
    {20, 6, 0xe40704ab405e473aull, 1325, true},
    {21, 5, 0x24eb8d7376741cd4ull, 1340, true},
    {22, 5, 0x27644f525d43056aull, 1342, true},
    {23, 7, 0x2a7563d2bbae3e0aull, 1315, true},
    {24, 5, 0x7198df14321f94a9ull, 1336, true},
    {25, 5, 0x592bd2325c788ae8ull, 1337, true},
    {26, 7, 0x53741efd4c0d2f74ull, 1322, true},
    {27, 5, 0x932da21162bf8541ull, 1314, true},
    {28, 7, 0x6b1b74096ab3e3c1ull, 1337, true},
    {29, 6, 0xfdaddcee704bdea9ull, 1338, true},
    {30, 0, 0x14650fb0739d0383ull, 3000, false},
    {31, 0, 0x14650fb0739d0383ull, 3000, false},
};

TEST(MhDamagedLines, DecodeAsBefore) {
    for (const Golden& g : kGolden) {
        SCOPED_TRACE("case " + std::to_string(g.id));
        const Bytes data = makeCase(g.id);
        const Result whole = decode(data, 0);
        EXPECT_EQ(whole.lines, g.lines);
        EXPECT_EQ(whole.digest, g.digest);
        EXPECT_EQ(whole.consumed, g.consumed);
        EXPECT_EQ(whole.ended, g.ended);
        for (size_t piece : {1, 2, 3, 7, 64, 1000}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            EXPECT_EQ(decode(data, piece), whole);
        }
    }
}

}  // namespace
