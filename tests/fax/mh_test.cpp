// MH coding: golden codes, encode/decode round trips over widths, margins and patterns,
// the decoder's rules, and a cross-check against libtiff's own CCITT Group 3 codec.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "fax/format/mh.h"
#include "support/bytes.h"
#include "support/tempdir.h"

using namespace kv::fax;
using kvtest::hex;

namespace {

using Line = std::vector<uint8_t>;

// Bits of coded data in stream order (first bit = LSB of each byte), as '0'/'1'.
std::string streamBits(const uint8_t* p, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < 8; ++k) s += ((p[i] >> k) & 1) ? '1' : '0';
    return s;
}

void setPixel(Line& l, int x) { l[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7)); }
int pixel(const Line& l, int x) { return (l[size_t(x) >> 3] >> (7 - (x & 7))) & 1; }

// What a coded line must decode to: the margin, then the image pixels (twice each with
// double width), white to the full width.
Line expectedFaxLine(const Line& image, int width, int margin, bool dbl) {
    Line out(size_t(width / 8), 0);
    const int weight = dbl ? 2 : 1;
    const int n = (width - margin) / weight;
    for (int i = 0; i < n && size_t(i) < image.size() * 8; ++i)
        if (pixel(image, i))
            for (int k = 0; k < weight; ++k) setPixel(out, margin + i * weight + k);
    return out;
}

std::vector<Line> decodeAll(const std::vector<uint8_t>& data, size_t* consumed = nullptr,
                            bool* ended = nullptr) {
    std::vector<Line> lines;
    TMHDecoder dec([&](const uint8_t* l, int n) { lines.emplace_back(l, l + n); });
    size_t c = dec.Feed(data.data(), data.size());
    if (consumed) *consumed = c;
    if (ended) *ended = dec.PageEnded();
    return lines;
}

void append(std::vector<uint8_t>& v, const uint8_t* p, int n) { v.insert(v.end(), p, p + n); }

// Image patterns for the round-trip table, each given the image width in pixels.
struct Pattern {
    const char* name;
    Line (*make)(int pixels);
};
Line allWhite(int px) { return Line(size_t((px + 7) / 8), 0); }
Line allBlack(int px) {
    Line l(size_t((px + 7) / 8), 0);
    for (int x = 0; x < px; ++x) setPixel(l, x);
    return l;
}
Line alternating(int px) {
    Line l(size_t((px + 7) / 8), 0);
    for (int x = 0; x < px; x += 2) setPixel(l, x);
    return l;
}
Line growingRuns(int px) {  // runs of 1, 2, 3 ... pixels, alternating colours
    Line l(size_t((px + 7) / 8), 0);
    int x = 0;
    for (int len = 1, black = 0; x < px; ++len, black ^= 1)
        for (int k = 0; k < len && x < px; ++k, ++x)
            if (black) setPixel(l, x);
    return l;
}
Line lastPixelBlack(int px) {
    Line l(size_t((px + 7) / 8), 0);
    setPixel(l, 0);
    setPixel(l, px - 1);
    return l;
}
const Pattern kPatterns[] = {{"white", allWhite},           {"black", allBlack},
                             {"alternating", alternating}, {"growing", growingRuns},
                             {"edges", lastPixelBlack}};

}  // namespace

TEST(MhCoding, GoldenCodedLines) {
    TMHEncoder enc;
    Line white(256, 0);
    enc.EncodeRasterLine(white.data(), white.size());
    EXPECT_EQ(hex(enc.Data(), enc.ByteCount()), "00 80 B2 59 01 00");
    enc.SetLineWidth(kFaxWidthWide);
    enc.EncodeRasterLine(white.data(), white.size());
    // EOL, white make-up 2048, white terminating 0.
    EXPECT_EQ(hex(enc.Data(), enc.ByteCount()), "00 80 80 CC 0A 00");

    uint8_t eop[16] = {};
    EXPECT_EQ(enc.MakeEndOfPage(eop), 12);
    EXPECT_EQ(hex(eop, 12), "00 80 00 08 80 00 08 80 00 08 80 00");
    EXPECT_EQ(std::memcmp(eop, kEndOfPageCode, 12), 0);
    // A line after the end-of-page code starts from a clean buffer.
    enc.SetLineWidth(kFaxWidthNormal);
    enc.EncodeRasterLine(white.data(), white.size());
    EXPECT_EQ(hex(enc.Data(), enc.ByteCount()), "00 80 B2 59 01 00");
}

// Codes right after the byte-aligned EOL, in T.4's notation.
TEST(MhCoding, RunCodesAfterEol) {
    struct Case {
        const char* name;
        int width, margin;
        Line image;
        std::string codes;
    };
    Line blackFirst(256, 0);
    setPixel(blackFirst, 0);
    Line run1729(256, 0);  // white 1729, then black to the end of a 2048 line
    for (int x = 1729; x < 2048; ++x) setPixel(run1729, x);
    const Case cases[] = {
        // white 50 (margin), black 1, white 1677
        {"black first, margin 50", 1728, 50, blackFirst,
         "01010011" "010" "011000" "000011"},
        // white 0, black 1, white 1664 + 63
        {"black first, no margin", 1728, 0, blackFirst, "00110101" "010" "011000" "00110100"},
        // white 1728 + 1, black 256 + 63, ends with the black run
        {"run of 1729", 2048, 0, run1729,
         "010011011" "000111" "000001011011" "000001100111"},
    };
    for (const Case& c : cases) {
        TMHEncoder enc;
        enc.SetLineWidth(c.width);
        enc.SetLeftMargin(c.margin);
        enc.EncodeRasterLine(c.image.data(), c.image.size());
        std::string bits = streamBits(enc.Data(), enc.ByteCount());
        ASSERT_EQ(bits.substr(0, 16), "0000000000000001") << c.name;
        EXPECT_EQ(bits.substr(16, c.codes.size()), c.codes) << c.name;
        // Nothing but 0 bits after the last code, at least eight of them.
        std::string tail = bits.substr(16 + c.codes.size());
        EXPECT_GE(tail.size(), 8u) << c.name;
        EXPECT_EQ(tail.find('1'), std::string::npos) << c.name;
    }
}

TEST(MhCoding, EncodeDecodeRoundTrip) {
    struct Geometry {
        int width, margin;
        bool dbl;
    };
    const Geometry geoms[] = {{1728, 0, false}, {1728, 50, false},  {2048, 0, false},
                              {2048, 77, false}, {1728, 1727, false}, {1728, 0, true},
                              {1728, 51, true},  {2048, 50, true}};
    for (const Geometry& g : geoms) {
        TMHEncoder enc;
        enc.SetLineWidth(g.width);
        enc.SetLeftMargin(g.margin);
        enc.SetDoubleWidth(g.dbl);
        const int imagePx = g.dbl ? (g.width - g.margin) / 2 : g.width - g.margin;
        std::vector<uint8_t> stream;
        std::vector<Line> expected;
        auto addLine = [&](const Line& image) {
            enc.EncodeRasterLine(image.data(), image.size());
            append(stream, enc.Data(), enc.ByteCount());
            expected.push_back(expectedFaxLine(image, g.width, g.margin, g.dbl));
        };
        for (const Pattern& p : kPatterns) addLine(p.make(imagePx));
        // A black run of every length around each make-up boundary, at the line start and
        // ending at the line end.
        for (int m = 64; m <= 2560; m += 64) {
            for (int len : {m - 1, m, m + 1}) {
                if (len > imagePx) continue;
                Line a(size_t((imagePx + 7) / 8), 0), b = a;
                for (int x = 0; x < len; ++x) setPixel(a, x);
                for (int x = imagePx - len; x < imagePx; ++x) setPixel(b, x);
                addLine(a);
                addLine(b);
            }
        }
        // A wider raster than the image part: the overhang is cut off.
        addLine(allBlack(2048 + 16));
        append(stream, kEndOfPageCode, kEndOfPageBytes);

        bool ended = false;
        std::vector<Line> got = decodeAll(stream, nullptr, &ended);
        const std::string where = std::to_string(g.width) + "/" + std::to_string(g.margin) +
                                  (g.dbl ? "/double" : "");
        EXPECT_TRUE(ended) << where;
        ASSERT_EQ(got.size(), expected.size()) << where;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << where << " line " << i;
    }
}

// The coded line, byte for byte, as the runs of its fax line say: the byte-aligned EOL,
// each run's codes one by one, and 0 bits up to the end of the byte after the one that
// holds the last code. Lines of every density follow each other in one coder, long after
// short and short after long, with rasters narrower and wider than the image part.
TEST(MhCoding, CodedLinesAreTheCodesOfTheirRuns) {
    struct Geometry {
        int width, margin;
        bool dbl;
    };
    const Geometry geoms[] = {{1728, 0, false}, {1728, 50, false}, {2048, 77, false},
                              {1728, 1727, false}, {1728, 51, true}, {2048, 0, true}};
    uint32_t seed = 12345;
    auto next = [&](uint32_t below) { return ((seed = seed * 1664525u + 1013904223u) >> 8) % below; };
    for (const Geometry& g : geoms) {
        TMHEncoder enc;
        enc.SetLineWidth(g.width);
        enc.SetLeftMargin(g.margin);
        enc.SetDoubleWidth(g.dbl);
        const int imagePx = g.dbl ? (g.width - g.margin) / 2 : g.width - g.margin;
        for (int i = 0; i < 60; ++i) {
            // Runs of 1 to 3 pixels, up to 40, or up to 400, by line; some rasters end early.
            const uint32_t longest = i % 3 == 0 ? 3 : i % 3 == 1 ? 40 : 400;
            const int rasterPx = i % 5 == 4 ? imagePx / 2 : imagePx + 8 + int(next(64));
            Line image(size_t((rasterPx + 7) / 8), 0);
            for (int x = 0, black = int(next(2)); x < rasterPx; black ^= 1) {
                const int len = 1 + int(next(longest));
                for (int k = 0; k < len && x < rasterPx; ++k, ++x)
                    if (black) setPixel(image, x);
            }
            if (i % 7 == 6) image.assign(image.size(), 0);  // now and then a blank line

            const Line fax = expectedFaxLine(image, g.width, g.margin, g.dbl);
            TMHEncoder ref;
            ref.SetLineWidth(g.width);
            ref.ResetCodedLine();
            ref.AddCode(0x0, 4);
            ref.AddCode(0x001, 12);
            for (int x = 0, colour = 0; x < g.width; colour ^= 1) {
                int end = x;
                while (end < g.width && pixel(fax, end) == colour) ++end;
                ref.EncodeRun(end - x, colour == 1);
                x = end;
            }
            ref.AddCode(0x1, 1);  // marks the next free bit
            std::vector<uint8_t> want(ref.Data(), ref.Data() + ref.ByteCount());
            want.back() = uint8_t(want.back() & ~(0x80 >> std::countl_zero(want.back())));
            want.push_back(0);

            enc.EncodeRasterLine(image.data(), image.size());
            ASSERT_EQ(hex(enc.Data(), enc.ByteCount()), hex(want.data(), want.size()))
                << g.width << "/" << g.margin << (g.dbl ? "/double" : "") << " line " << i;
        }
    }
}

TEST(MhCoding, RoundTripWhateverTheFillBeforeEol) {
    TMHEncoder enc;
    Line image = growingRuns(1728);
    enc.EncodeRasterLine(image.data(), image.size());
    for (int extraZeroBytes : {0, 1, 7}) {
        std::vector<uint8_t> stream;
        for (int k = 0; k < 3; ++k) {
            append(stream, enc.Data(), enc.ByteCount());
            stream.insert(stream.end(), size_t(extraZeroBytes), 0);
        }
        append(stream, kEndOfPageCode, kEndOfPageBytes);
        std::vector<Line> got = decodeAll(stream);
        ASSERT_EQ(got.size(), 3u) << extraZeroBytes;
        for (const Line& l : got) EXPECT_EQ(l, image);
    }
}

// Hand-built streams for the decoder's rules.
TEST(MhDecoding, Rules) {
    auto eol = [](TMHEncoder& e) { e.AddCode(0x001, 12); };
    auto whiteLine = [](TMHEncoder& e, int px) {
        e.EncodeRun(px > 2560 ? 2560 : px, false);
        if (px > 2560) e.EncodeRun(px - 2560, false);
    };
    struct Case {
        const char* name;
        void (*build)(TMHEncoder&);
        std::vector<int> lineBytes;  // lengths of the lines handed on
        bool pageEnds;
    };
    static decltype(eol) sEol = eol;
    static decltype(whiteLine) sWhite = whiteLine;
    const Case cases[] = {
        {"1700 dropped, 1730 cut to 216 bytes, 2048 kept",
         [](TMHEncoder& e) {
             sEol(e); sWhite(e, 1700); sEol(e); sWhite(e, 1730); sEol(e); sWhite(e, 2048);
             sEol(e); sEol(e); sEol(e);
         },
         {216, 256}, true},
        {"codes before the first EOL are ignored",
         [](TMHEncoder& e) { sWhite(e, 1728); sEol(e); sWhite(e, 1728); sEol(e); sEol(e); sEol(e); },
         {216}, true},
        {"only two EOLs at the end: decoded until the data run out",
         [](TMHEncoder& e) { sEol(e); sWhite(e, 1728); sEol(e); sEol(e); },
         {216}, false},
        {"a run that would pass the line buffer is ignored",
         [](TMHEncoder& e) {
             // white make-up 1728, make-up 2560 (would reach byte 536), terminating 0
             sEol(e); e.AddCode(0x9B, 9); e.AddCode(0x1F, 12); e.EncodeRun(0, false);
             sEol(e); sEol(e); sEol(e);
         },
         {216}, true},
        {"a black run ending past byte 511 stays inside the buffer",
         [](TMHEncoder& e) {
             // white 2560 + 1472 + 63 = 4095 pixels, then black 7: bits 4095..4101
             sEol(e); e.AddCode(0x1F, 12); e.AddCode(0x98, 9); e.EncodeRun(63, false);
             e.EncodeRun(7, true);
             sEol(e); sWhite(e, 1728); sEol(e); sEol(e); sEol(e);
         },
         {216}, true},
        {"a bad pattern is skipped and decoding resyncs",
         [](TMHEncoder& e) {
             sEol(e); sWhite(e, 1728);
             sEol(e); e.AddCode(0x1, 10); /* 9 zeros and a 1: no code */
             e.AddCode(0x7, 3); /* 1 bits skipped */ sWhite(e, 1728);
             sEol(e); sWhite(e, 2048); sEol(e); sEol(e); sEol(e);
         },
         {216, 216, 256}, true},
    };
    for (const Case& c : cases) {
        TMHEncoder enc;
        enc.ResetCodedLine();
        c.build(enc);
        std::vector<uint8_t> stream(enc.Data(), enc.Data() + enc.ByteCount() + 2);
        stream.push_back(0x00);
        bool ended = false;
        size_t consumed = 0;
        std::vector<Line> got = decodeAll(stream, &consumed, &ended);
        std::vector<int> lens;
        for (const Line& l : got) lens.push_back(int(l.size()));
        EXPECT_EQ(lens, c.lineBytes) << c.name;
        EXPECT_EQ(ended, c.pageEnds) << c.name;
        if (!c.pageEnds) {
            EXPECT_EQ(consumed, stream.size()) << c.name;
        }
        for (const Line& l : got)
            for (uint8_t b : l) ASSERT_EQ(b, 0) << c.name;  // every line here is white
    }
}

TEST(MhDecoding, StopsAtThreeEols) {
    TMHEncoder enc;
    Line white(216, 0);
    enc.EncodeRasterLine(white.data(), white.size());
    std::vector<uint8_t> stream(enc.Data(), enc.Data() + enc.ByteCount());
    append(stream, kEndOfPageCode, kEndOfPageBytes);
    const size_t pageEnd = stream.size();
    append(stream, enc.Data(), enc.ByteCount());  // the next page's line
    size_t consumed = 0;
    bool ended = false;
    EXPECT_EQ(decodeAll(stream, &consumed, &ended).size(), 1u);
    EXPECT_TRUE(ended);
    EXPECT_LE(consumed, pageEnd);
}

// ---- Cross-check with libtiff's CCITT Group 3 codec ----------------------------------------

namespace {

std::vector<Line> samplePage(int width, int rows) {
    std::vector<Line> page;
    for (int y = 0; y < rows; ++y) {
        Line l(size_t(width / 8), 0);
        switch (y % 6) {
        case 0: break;
        case 1: l = allBlack(width); break;
        case 2:  // single-pixel runs, white first: libtiff's decoder has no room for a
                 // line of single pixels that starts black (it fails on its own coding)
            for (int x = 1; x < width; x += 2) setPixel(l, x);
            break;
        case 3: l = growingRuns(width); break;
        case 4:
            for (int x = y % 97; x < width; x += 131)
                for (int k = 0; k < 40 && x + k < width; ++k) setPixel(l, x + k);
            break;
        case 5: l = lastPixelBlack(width); break;
        }
        page.push_back(l);
    }
    return page;
}

void setG3Fields(TIFF* t, int width, int rows) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(rows));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, uint32_t(GROUP3OPT_FILLBITS));
    TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_CLASSIC);  // the encoder ends with RTC
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rows));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// libtiff reads `data` (one G3 strip with the given options) as `page`.
void expectLibtiffReads(const std::filesystem::path& file, int width, const std::vector<Line>& page,
                        std::vector<uint8_t> data, uint32_t g3options, const std::string& where) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    ASSERT_NE(t, nullptr);
    setG3Fields(t, width, int(page.size()));
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, g3options);
    ASSERT_EQ(TIFFWriteRawStrip(t, 0, data.data(), tmsize_t(data.size())), tmsize_t(data.size()));
    TIFFClose(t);

    t = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(t, nullptr);
    Line row(size_t(TIFFScanlineSize(t)));
    for (size_t y = 0; y < page.size(); ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), uint32_t(y), 0), 1) << where << " row " << y;
        EXPECT_EQ(row, page[y]) << where << " row " << y;
    }
    TIFFClose(t);
}

}  // namespace

TEST(MhCoding, LibtiffReadsOurPages) {
    kvtest::TempDir dir;
    for (int width : {kFaxWidthNormal, kFaxWidthWide}) {
        std::vector<Line> page = samplePage(width, 60);
        TMHEncoder enc;
        enc.SetLineWidth(width);
        std::vector<uint8_t> data;
        for (const Line& l : page) {
            enc.EncodeRasterLine(l.data(), l.size());
            append(data, enc.Data(), enc.ByteCount());
        }
        append(data, kEndOfPageCode, kEndOfPageBytes);

        expectLibtiffReads(dir / ("ours" + std::to_string(width) + ".tif"), width, page, data, GROUP3OPT_FILLBITS,
                           std::to_string(width));
    }
}

TEST(MhCoding, WeReadLibtiffPages) {
    kvtest::TempDir dir;
    for (int width : {kFaxWidthNormal, kFaxWidthWide}) {
        std::vector<Line> page = samplePage(width, 60);
        const std::string path = (dir / ("libtiff" + std::to_string(width) + ".tif")).string();
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        setG3Fields(t, width, int(page.size()));
        for (size_t y = 0; y < page.size(); ++y) {
            Line copy = page[y];
            ASSERT_EQ(TIFFWriteScanline(t, copy.data(), uint32_t(y), 0), 1);
        }
        TIFFClose(t);

        t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        uint64_t* counts = nullptr;
        ASSERT_TRUE(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts));
        std::vector<uint8_t> raw(static_cast<size_t>(counts[0]));
        ASSERT_EQ(TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size())), tmsize_t(raw.size()));
        TIFFClose(t);

        std::vector<Line> got = decodeAll(raw);
        ASSERT_EQ(got.size(), page.size()) << width;
        for (size_t y = 0; y < page.size(); ++y) EXPECT_EQ(got[y], page[y]) << width << " row " << y;
    }
}

// ---- Packing coded lines for the line --------------------------------------------------

namespace {

// The lines of samplePage coded by our coder, one record each, and the end-of-page code.
std::vector<std::vector<uint8_t>> codedRecords(const std::vector<Line>& page, int width) {
    TMHEncoder enc;
    enc.SetLineWidth(width);
    std::vector<std::vector<uint8_t>> recs;
    for (const Line& l : page) {
        enc.EncodeRasterLine(l.data(), l.size());
        recs.emplace_back(enc.Data(), enc.Data() + enc.ByteCount());
    }
    recs.emplace_back(kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes);
    return recs;
}

std::vector<uint8_t> packed(const std::vector<std::vector<uint8_t>>& recs, int minBits) {
    TMHLinePacker p;
    p.SetMinLineBits(minBits);
    std::vector<uint8_t> out;
    for (const auto& r : recs) p.Add(r.data(), r.size(), out);
    p.Flush(out);
    return out;
}

// Bit offsets of the EOLs in a stream (where their eleven 0 bits start).
std::vector<size_t> eolStarts(const std::vector<uint8_t>& data) {
    const std::string bits = streamBits(data.data(), int(data.size()));
    std::vector<size_t> at;
    size_t zeros = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '0') {
            ++zeros;
            continue;
        }
        if (zeros >= 11) at.push_back(i - 11);
        zeros = 0;
    }
    return at;
}

}  // namespace

TEST(MhPacking, GoldenWhiteLinesAndEndOfPage) {
    // EOL, white make-up 1728 and terminating 0 right behind each other (29 bits a line),
    // then the six EOLs of the end of page and 0 bits to the byte's end.
    TMHLinePacker p;
    std::vector<uint8_t> out;
    p.Add(kWhiteLine1728, 6, out);
    p.Add(kWhiteLine1728, 6, out);
    p.Add(kEndOfPageCode, kEndOfPageBytes, out);
    p.Flush(out);
    const std::string line = "000000000001" "010011011" "00110101";
    std::string want = line + line;
    for (int i = 0; i < 7; ++i) want += "000000000001";
    want += std::string(8 - want.size() % 8, '0');
    EXPECT_EQ(streamBits(out.data(), int(out.size())), want);
}

TEST(MhPacking, SameLinesForUsAndLibtiffAtEveryMinimum) {
    kvtest::TempDir dir;
    for (int width : {kFaxWidthNormal, kFaxWidthWide}) {
        const std::vector<Line> page = samplePage(width, 60);
        const auto recs = codedRecords(page, width);
        size_t stored = 0;
        for (const auto& r : recs) stored += r.size();
        // No minimum, 5 ms at 9600, 10 ms at 14400, 40 ms at 14400 bit/s.
        for (int minBits : {0, 48, 144, 576}) {
            const std::string where = std::to_string(width) + " min " + std::to_string(minBits);
            const std::vector<uint8_t> data = packed(recs, minBits);
            if (minBits == 0) {
                EXPECT_LT(data.size(), stored) << where;
            }

            bool ended = false;
            std::vector<Line> got = decodeAll(data, nullptr, &ended);
            EXPECT_TRUE(ended) << where;
            ASSERT_EQ(got.size(), page.size()) << where;
            for (size_t y = 0; y < page.size(); ++y) EXPECT_EQ(got[y], page[y]) << where << " row " << y;

            // Every line with codes lasts the minimum, from its EOL to the next; the EOLs
            // of the end of page follow each other without fill.
            const std::vector<size_t> eols = eolStarts(data);
            ASSERT_EQ(eols.size(), page.size() + 7) << where;
            for (size_t i = 0; i + 1 < eols.size(); ++i) {
                const size_t gap = eols[i + 1] - eols[i];
                if (i < page.size()) EXPECT_GE(gap, size_t(std::max(minBits, 13))) << where << " line " << i;
                else EXPECT_EQ(gap, 12u) << where;
            }
            if (minBits == 0) {
                // No fill at all: a line is its EOL and its codes (up to its last 1 bit in
                // the stored line, less the four bits that align the EOL there, and the few
                // 0 bits a code can end with).
                for (size_t i = 0; i < page.size(); ++i) {
                    const std::string bits = streamBits(recs[i].data(), int(recs[i].size()));
                    const size_t end = bits.find_last_of('1') + 1;
                    EXPECT_GE(eols[i + 1] - eols[i], end - 4) << where << " line " << i;
                    EXPECT_LE(eols[i + 1] - eols[i], end + 3) << where << " line " << i;
                }
            }

            // libtiff reads the stream as G3 without byte-aligned EOLs.
            expectLibtiffReads(dir / ("packed" + std::to_string(width) + "-" + std::to_string(minBits) + ".tif"),
                               width, page, data, 0, where);
        }
    }
}

TEST(MhPacking, BytesThatAreNoCodesGoOutAsTheyAre) {
    // Nine 0 bits and a 1 are neither a code nor an EOL: the record goes out unchanged,
    // from the byte boundary after the packed line before it.
    const uint8_t odd[] = {0x00, 0x02, 0x5A};
    TMHLinePacker p;
    std::vector<uint8_t> out;
    p.Add(kWhiteLine1728, 6, out);
    p.Add(odd, sizeof odd, out);
    const std::string line = "000000000001" "010011011" "00110101";
    std::string want = line + std::string(8 - line.size() % 8, '0') + streamBits(odd, 3);
    EXPECT_EQ(streamBits(out.data(), int(out.size())), want);
    // And packing goes on after it.
    p.Add(kWhiteLine1728, 6, out);
    p.Flush(out);
    want += line + std::string(8 - line.size() % 8, '0');
    EXPECT_EQ(streamBits(out.data(), int(out.size())), want);
}
