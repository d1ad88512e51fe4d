// The picture inputs: TIFF files written by libtiff, PCX, DCX and BMP files written byte
// by byte, and in-memory bitmaps, converted and read back; placement, dithering and the
// checks on malformed headers.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fax/convert_support.h"
#include "fax/imaging/converter.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/imageinputs.h"
#include "support/tempdir.h"

using namespace kv::fax;
using kvtest::decodeApf;
using kvtest::DecodedPage;

namespace {

using Pattern = std::function<bool(int x, int y)>;

// Builds small pictures in several formats, converts them, and compares the decoded raster lines
// with lines computed separately. The builders draw a Pattern, a function telling whether a pixel
// is black; convert() runs one converter and decodes its output, and expectedLine() applies
// margin, offset and doubling to the same Pattern. This default pattern has a solid left column
// and diagonals seven pixels apart; as seven does not divide eight, a shift by one byte shows up.
bool testPattern(int x, int y) { return (x + y) % 7 == 0 || x == 0; }

// Picture rows as 1 = black bytes.
std::vector<uint8_t> packRow(int w, int y, const Pattern& p) {
    // The width is rounded up to whole bytes: 100 pixels take 13 bytes, and the last four bits
    // stay 0, which is white here.
    std::vector<uint8_t> row(size_t((w + 7) / 8), 0);
    for (int x = 0; x < w; ++x)
        if (p(x, y)) row[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    return row;
}

// Writes the low byte first whatever the host's byte order, and keeps only the low 16 bits of v.
void putLe16(std::string& s, int v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
// Negative values arrive as two's complement: a height of -6 is written as FA FF FF FF.
void putLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// The tests fill this by position, as in {800, 10, COMPRESSION_PACKBITS, ...}, so reordering the
// fields would silently change the cases.
struct TiffSpec {
    int width = 100, height = 10;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    int rowsPerStrip = 0;  // 0: one strip
    int pages = 1;
    uint16_t bits = 1;
};

// Must return void because the ASSERT macros leave with a plain return. A failed one ends this
// helper, not the calling test.
void writeTiff(const std::string& path, const TiffSpec& s, const Pattern& p = testPattern) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (int page = 0; page < s.pages; ++page) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(s.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(s.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
        // Three rows per strip at height 10 gives strips of 3, 3, 3 and 1 rows, which exercises a
        // short last strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(s.rowsPerStrip ? s.rowsPerStrip : s.height));
        if (s.pages > 1) TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // The scanline size follows from the width, depth and sample tags, so they must be set
        // first. The buffer starts at zero, and with 8-bit samples those zeros are what gets
        // written.
        std::vector<uint8_t> buf(size_t(TIFFScanlineSize(t)));
        for (int y = 0; y < s.height; ++y) {
            if (s.bits == 1) {
                // Each further page is drawn one row lower in the pattern, so the pages differ,
                // while page 0 still matches the pattern unshifted.
                std::vector<uint8_t> row = packRow(s.width, y + page, p);
                // packRow uses 1 for black, which is what min-is-white stores. For min-is-black
                // all bits are inverted, including those past the width, so the padding still
                // reads as white.
                for (size_t i = 0; i < row.size(); ++i)
                    buf[i] = s.photometric == PHOTOMETRIC_MINISWHITE ? row[i] : uint8_t(~row[i]);
            }
            ASSERT_EQ(TIFFWriteScanline(t, buf.data(), uint32_t(y), 0), 1);
        }
        // Ends the current page; the tags set on the next pass then describe a new directory.
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

// PCX header plus run-length rows (runs of equal bytes, and every byte of 192 or more, as
// count/data pairs). PCX stores white as 1.
std::string makePcx(int w, int h, const Pattern& p, int version = 5, int extraLineBytes = 0,
                    int padByte = 0x00) {
    // The header is 128 bytes, and fields left at zero include the minimum coordinates.
    std::string s(128, '\0');
    s[0] = 10;
    s[1] = char(version);
    s[2] = 1;
    s[3] = 1;
    // The header stores the last column and row, not the size: a width of 100 is written as 99.
    s[8] = char((w - 1) & 0xFF);
    s[9] = char((w - 1) >> 8);
    s[10] = char((h - 1) & 0xFF);
    s[11] = char((h - 1) >> 8);
    s[65] = 1;
    // For 100 pixels and one extra byte this is 13 + 1 = 14, so the line is longer than the
    // picture needs.
    int bpl = (w + 7) / 8 + extraLineBytes;
    s[66] = char(bpl & 0xFF);
    s[67] = char(bpl >> 8);
    for (int y = 0; y < h; ++y) {
        std::vector<uint8_t> row = packRow(w, y, p);
        std::vector<uint8_t> line;
        // Inverting turns the unused bits of the last picture byte into 1, which is white in PCX.
        for (uint8_t b : row) line.push_back(uint8_t(~b));
        line.resize(size_t(bpl), uint8_t(padByte));
        // Runs are found within one line, so none crosses into the next. A count has six bits
        // beside the 0xC0 marker, hence the limit of 63. Three bytes of FF become C3 FF, and a
        // lone 3F is stored as it is.
        for (size_t i = 0; i < line.size();) {
            size_t n = 1;
            while (i + n < line.size() && line[i + n] == line[i] && n < 63) ++n;
            // A single byte of 192 or more needs a count of 1, or a reader would take it for a
            // count: F0 becomes C1 F0.
            if (n > 1 || line[i] >= 192) {
                s.push_back(char(0xC0 | n));
            }
            s.push_back(char(line[i]));
            i += n;
        }
    }
    return s;
}

// Pages are stored in the order given, while order decides which page each table slot points to.
// When it is not empty it needs an entry for every page.
std::string makeDcx(const std::vector<std::string>& pages, const std::vector<int>& order = {}) {
    std::string s;
    putLe32(s, 987654321);
    std::vector<uint32_t> offsets;
    // Page data starts after the 4-byte identifier and 1024 four-byte offsets, so the first page
    // is at 4100.
    uint32_t at = 4 + 4 * 1024;
    for (const auto& p : pages) {
        offsets.push_back(at);
        at += uint32_t(p.size());
    }
    // The table is written at full length whatever the page count. Unused slots hold 0, so a file
    // without pages has 0 in its first slot.
    for (size_t i = 0; i < 1024; ++i) {
        uint32_t v = 0;
        if (i < pages.size()) v = order.empty() ? offsets[i] : offsets[size_t(order[i])];
        putLe32(s, v);
    }
    for (const auto& p : pages) s += p;
    return s;
}

// Also filled by position in the tests. makeBmp draws pixels for depths 1, 8 and 24; the
// compression value only goes into the header, and the rows stay uncompressed.
struct BmpSpec {
    int width = 40, height = 6;
    int bpp = 1;
    bool topDown = false;
    bool invertedPalette = false;  // 1 bpp: index 0 white, 1 black
    uint32_t compression = 0;
};

// BMP with a 40-byte info header. `rgb(x, y)` gives each pixel's colour for colour files;
// 1-bpp files draw `p`.
std::string makeBmp(const BmpSpec& b, const Pattern& p = testPattern,
                    std::function<uint32_t(int, int)> rgb = {}) {
    // Rows are padded to a multiple of four bytes: 40 pixels at 1 bit give (40 + 31) / 32 * 4 = 8
    // bytes, of which 5 hold pixels.
    int stride = (b.width * b.bpp + 31) / 32 * 4;
    int paletteEntries = b.bpp <= 8 ? (1 << b.bpp) : 0;
    uint32_t dataOffset = 14 + 40 + 4 * paletteEntries;
    std::string s = "BM";
    putLe32(s, dataOffset + uint32_t(stride * b.height));
    putLe32(s, 0);
    putLe32(s, dataOffset);
    putLe32(s, 40);
    putLe32(s, uint32_t(b.width));
    // A negative height is how BMP marks rows stored from the top down.
    putLe32(s, uint32_t(b.topDown ? -b.height : b.height));
    putLe16(s, 1);
    putLe16(s, b.bpp);
    putLe32(s, b.compression);
    putLe32(s, uint32_t(stride * b.height));
    putLe32(s, 2835);
    putLe32(s, 2835);
    // A colour count of zero means the full palette for the depth, which matches the 1 << bpp
    // entries written below.
    putLe32(s, 0);
    putLe32(s, 0);
    for (int i = 0; i < paletteEntries; ++i) {
        // With 1 bit, index 0 is black and index 1 white unless the palette is inverted. With 8
        // bits, i * 255 / 255 makes each index equal to its grey level.
        uint8_t v;
        if (b.bpp == 1)
            v = (i == 0) != b.invertedPalette ? 0 : 255;
        else
            v = uint8_t(i * 255 / (paletteEntries - 1));  // grey ramp
        s.push_back(char(v));
        s.push_back(char(v));
        s.push_back(char(v));
        s.push_back(0);
    }
    for (int r = 0; r < b.height; ++r) {
        // In the bottom-up layout the first stored row is the picture's last: with height 6, r = 0
        // draws y = 5.
        int y = b.topDown ? r : b.height - 1 - r;
        // Padding stays 0, which is palette index 0 and therefore black in the usual 1-bit
        // palette. A converter reading beyond the width would draw it, and the comparison would
        // fail.
        std::string row(size_t(stride), '\0');
        for (int x = 0; x < b.width; ++x) {
            if (b.bpp == 1) {
                bool black = p(x, y);
                bool bit = black == b.invertedPalette;  // index of the pixel's colour
                if (bit) row[size_t(x / 8)] |= char(0x80 >> (x % 8));
            } else {
                // Colour files need the rgb callback; calling an empty std::function throws.
                uint32_t c = rgb(x, y);
                uint8_t R = uint8_t(c >> 16), G = uint8_t(c >> 8), B = uint8_t(c);
                if (b.bpp == 24) {
                    // BMP stores the components of a pixel as blue, green, red.
                    row[size_t(x * 3)] = char(B);
                    row[size_t(x * 3 + 1)] = char(G);
                    row[size_t(x * 3 + 2)] = char(R);
                } else if (b.bpp == 8) {
                    // Only red is used, so an 8-bit picture is right just for greys, where the
                    // three components are equal.
                    row[size_t(x)] = char(R);  // grey ramp index = level
                }
            }
        }
        s += row;
    }
    return s;
}

// The raster line a picture row should become: margin, centring offset, doubling.
std::vector<uint8_t> expectedLine(int W, int M, int ofsBytes, bool dw, int w, int y, const Pattern& p) {
    std::vector<uint8_t> line(size_t(W / 8), 0);
    for (int x = 0; x < w; ++x) {
        if (!p(x, y)) continue;
        for (int k = 0; k < (dw ? 2 : 1); ++k) {
            // Doubling applies to the centring offset as well, but not to the margin. With margin
            // 50 and offset 4, pixel 0 lands on columns 50 + 64 = 114 and 115.
            int fx = M + (dw ? 2 * (ofsBytes * 8 + x) + k : ofsBytes * 8 + x);
            // Columns beyond the line are dropped: at margin 50 a 1720-pixel row loses its pixels
            // from 1678 on.
            if (fx < W) line[size_t(fx / 8)] |= uint8_t(0x80 >> (fx % 8));
        }
    }
    return line;
}

// The pages are filled only when rc is 0, so tests check rc before they index them.
struct Converted {
    int rc = 0;
    std::vector<DecodedPage> pages;
};

Converted convert(std::unique_ptr<TFaxConvertRec> rec, const std::string& in, const std::string& out,
                  const std::function<void(TFaxConvertRec&)>& setup = {}) {
    if (setup) setup(*rec);
    // A file left by an earlier call would spoil the existence check below, and tests reuse one
    // output name.
    std::filesystem::remove(out);
    Converted c;
    c.rc = ConvertDocument(*rec, in, out);
    if (c.rc == 0) c.pages = decodeApf(out);
    // The output must exist exactly when conversion succeeds, so each test of a damaged input also
    // proves that no partial file stays behind.
    EXPECT_EQ(std::filesystem::exists(out), c.rc == 0);
    return c;
}

}  // namespace

TEST(PictureInputs, TiffPlacementTable) {
    struct Case {
        const char* name;
        TiffSpec tiff;
        bool high;
        uint16_t options;
        int margin;
        bool dw;
        // Counted in bytes before doubling. Doubled 800 pixels leave 128 free, so 128 / 32 = 4
        // bytes, or 64 raster pixels on the left.
        int ofs;
        bool halfHeight;
    };
    // Width 1000 is not doubled despite coDoubleWidth, since 2000 pixels exceed the line; its
    // offset is 728 / 16 = 45 bytes, rounded down. Width 1720 leaves 8 pixels, and 8 / 16 rounds
    // to no offset.
    const Case cases[] = {
        {"narrow: doubled and centred", {800, 12}, false, kDefaultCvtOptions, 50, true, (1728 - 1600) / 32, false},
        {"packbits, short last strip", {800, 10, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISWHITE, 3}, false,
         kDefaultCvtOptions, 50, true, 4, false},
        {"high resolution: never doubled", {800, 12}, true, kDefaultCvtOptions, 50, false, (1728 - 800) / 16, false},
        {"min-is-black 1700 wide at the edge", {1700, 8, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK}, false,
         coYield, 0, false, 0, false},
        {"half height", {1000, 9}, false, coHalfHeight | coDoubleWidth | coCenterImage, 50, false, 45, true},
        {"too wide to centre", {1720, 4}, false, kDefaultCvtOptions, 50, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        const std::string in = (dir / "p.tif").string();
        writeTiff(in, c.tiff);
        auto r = convert(InitTiffConverter(), in, (dir / "p.apf").string(), [&](TFaxConvertRec& rec) {
            rec.Flags = c.options;
            SetFaxConverterResolution(rec, c.high);
            SetFaxConverterMargins(rec, c.margin, 0);
        });
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_EQ(r.pages[0].high, c.high);
        // Half height keeps the even rows: 9 rows become 0, 2, 4, 6 and 8.
        std::vector<int> rows;
        for (int y = 0; y < c.tiff.height; ++y)
            if (!c.halfHeight || y % 2 == 0) rows.push_back(y);
        // This has to stop the test on failure, because the loop below indexes the lines by the
        // expected count.
        ASSERT_EQ(r.pages[0].lines.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i)
            ASSERT_EQ(r.pages[0].lines[i],
                      expectedLine(1728, c.margin, c.ofs, c.dw, c.tiff.width, rows[i], testPattern))
                << "row " << rows[i];
    }
}

TEST(PictureInputs, TiffGivesOnlyItsFirstPageAndRefusesWhatItCannotTake) {
    kvtest::TempDir dir;
    const std::string out = (dir / "t.apf").string();
    TiffSpec multi{200, 5};
    multi.pages = 3;
    writeTiff((dir / "multi.tif").string(), multi);
    auto r = convert(InitTiffConverter(), (dir / "multi.tif").string(), out);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.pages.size(), 1u);
    // Five lines, not fifteen: pages two and three must not be appended to the first.
    EXPECT_EQ(r.pages[0].lines.size(), 5u);

    TiffSpec g4{200, 5, COMPRESSION_CCITTFAX4};
    writeTiff((dir / "g4.tif").string(), g4);
    EXPECT_EQ(convert(InitTiffConverter(), (dir / "g4.tif").string(), out).rc, ec::BadGraphicsFormat);
    TiffSpec grey{20, 5};
    grey.bits = 8;
    writeTiff((dir / "grey.tif").string(), grey);
    EXPECT_EQ(convert(InitTiffConverter(), (dir / "grey.tif").string(), out).rc, ec::BadGraphicsFormat);

    // Damaged headers, byte by byte.
    std::string good = kvtest::readFile(dir / "multi.tif");
    struct Bad {
        const char* name;
        std::string bytes;
        int code;
    };
    std::string badOrder = good;
    badOrder[0] = 'X';
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, so the value appended
    // here points far beyond the end.
    std::string farIfd = good.substr(0, 4);
    putLe32(farIfd, 0x7FFFFFF0);
    std::string hugeCount = good.substr(0, 8);
    putLe16(hugeCount, 0xFFFF);
    const Bad bad[] = {
        {"byte order", badOrder, ec::BadGraphicsFormat},
        {"empty", "", ec::BadGraphicsFormat},
        {"header only", good.substr(0, 8), ec::BadGraphicsFormat},
        {"directory past the end", farIfd, ec::BadGraphicsFormat},
        {"entry count past the end", hugeCount, ec::BadGraphicsFormat},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        kvtest::writeFile(dir / "bad.tif", b.bytes);
        EXPECT_EQ(convert(InitTiffConverter(), (dir / "bad.tif").string(), out).rc, b.code);
    }
    // Strip data cut off: the read fails, the output is removed.
    TiffSpec one{1728, 400};
    writeTiff((dir / "big.tif").string(), one);
    std::string big = kvtest::readFile(dir / "big.tif");
    // libtiff writes the strip before the directory: drop the middle of the strip.
    kvtest::writeFile(dir / "cut.tif", big.substr(0, 8) + big.substr(8 + 40000));
    // The strip holds 216 * 400 = 86400 bytes, and 40000 of them are gone. The header still gives
    // the directory's old position, so the refusal may come from the directory or from the data,
    // and both codes are accepted.
    int rc = convert(InitTiffConverter(), (dir / "cut.tif").string(), out).rc;
    EXPECT_TRUE(rc == ec::DeviceReadError || rc == ec::BadGraphicsFormat) << rc;
    EXPECT_EQ(convert(InitTiffConverter(), (dir / "missing.tif").string(), out).rc, ec::FileNotFound);
}

TEST(PictureInputs, PcxAndDcx) {
    kvtest::TempDir dir;
    const std::string out = (dir / "p.apf").string();
    // Version 5 with a padding byte per line that reads as black once inverted: it must
    // stay white, like the bits past the width.
    kvtest::writeFile(dir / "a.pcx", makePcx(100, 7, testPattern, 5, 1, 0x00));
    auto r = convert(InitPcxConverter(), (dir / "a.pcx").string(), out);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.pages.size(), 1u);
    ASSERT_EQ(r.pages[0].lines.size(), 7u);
    // Doubling makes the picture 200 pixels wide, and (1728 - 200) / 32 rounds down to an offset
    // of 47 bytes.
    for (int y = 0; y < 7; ++y)
        EXPECT_EQ(r.pages[0].lines[size_t(y)], expectedLine(1728, 50, (1728 - 200) / 32, true, 100, y, testPattern));

    // DCX: three pages of different widths, listed out of file order.
    Pattern stripes = [](int x, int) { return x % 3 == 0; };
    std::vector<std::string> pages = {makePcx(64, 3, testPattern), makePcx(1000, 4, stripes),
                                      makePcx(300, 5, testPattern)};
    // Slot 0 points to the third stored page, slot 1 to the first and slot 2 to the second. The
    // heights 3, 4 and 5 differ, so the line counts 5, 3, 4 below prove that the table order is
    // followed.
    kvtest::writeFile(dir / "d.dcx", makeDcx(pages, {2, 0, 1}));
    r = convert(InitDcxConverter(), (dir / "d.dcx").string(), out);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.pages.size(), 3u);
    EXPECT_EQ(r.pages[0].lines.size(), 5u);
    EXPECT_EQ(r.pages[1].lines.size(), 3u);
    EXPECT_EQ(r.pages[2].lines.size(), 4u);
    // The 1000-pixel page is not doubled (1678 < 2000); the 64-pixel one is.
    EXPECT_EQ(r.pages[2].lines[0], expectedLine(1728, 50, (1728 - 1000) / 16, false, 1000, 0, stripes));
    EXPECT_EQ(r.pages[1].lines[1], expectedLine(1728, 50, (1728 - 128) / 32, true, 64, 1, testPattern));

    std::string good = makePcx(100, 7, testPattern);
    // Each case changes one byte in a fresh copy of a valid file, so a refusal can be traced to
    // that field.
    auto patched = [&](size_t at, int v) {
        std::string s = good;
        s[at] = char(v);
        return s;
    };
    std::string bpl0 = patched(66, 0);
    bpl0[67] = 0;
    // The maximum column is 99, so a minimum of 200 lies beyond it.
    std::string xminAboveXmax = patched(4, 200);
    std::string tooWide = patched(9, 0x07);  // XMax 1891 > 1728
    const std::pair<const char*, std::string> badPcx[] = {
        {"manufacturer", patched(0, 11)},     {"encoding", patched(2, 0)},
        {"bits per pixel", patched(3, 8)},    {"bytes per line 0", bpl0},
        {"xmin above xmax", xminAboveXmax},   {"wider than the line", tooWide},
        {"short header", good.substr(0, 60)},
    };
    for (const auto& [name, bytes] : badPcx) {
        SCOPED_TRACE(name);
        kvtest::writeFile(dir / "bad.pcx", bytes);
        EXPECT_EQ(convert(InitPcxConverter(), (dir / "bad.pcx").string(), out).rc, ec::BadGraphicsFormat);
    }
    std::string badId = makeDcx(pages);
    badId[0] = 0;
    std::string noPages = makeDcx({});
    std::string pastEnd = makeDcx(pages);
    // Changes the lowest and highest bytes of the second slot, which makes the offset at least
    // 0x7F0000FF. The first page remains valid, so a refusal must also leave no output from it.
    pastEnd[4 + 4 * 1] = char(0xFF);
    pastEnd[4 + 4 * 1 + 3] = char(0x7F);
    const std::pair<const char*, std::string> badDcx[] = {
        {"identifier", badId}, {"no pages", noPages}, {"offset past the end", pastEnd},
        {"page header damaged", makeDcx({pages[0], patched(0, 3)})}, {"short", badId.substr(0, 3)},
    };
    for (const auto& [name, bytes] : badDcx) {
        SCOPED_TRACE(name);
        kvtest::writeFile(dir / "bad.dcx", bytes);
        EXPECT_EQ(convert(InitDcxConverter(), (dir / "bad.dcx").string(), out).rc, ec::BadGraphicsFormat);
    }
}

TEST(PictureInputs, BmpFilesMonochromeAndColour) {
    kvtest::TempDir dir;
    const std::string out = (dir / "b.apf").string();
    auto bmpConvert = [&](const std::string& bytes, uint16_t options = kDefaultCvtOptions, bool high = false,
                          int margin = 50) {
        kvtest::writeFile(dir / "b.bmp", bytes);
        return convert(InitBmpConverter(), (dir / "b.bmp").string(), out, [&](TFaxConvertRec& rec) {
            rec.Flags = options;
            SetFaxConverterResolution(rec, high);
            SetFaxConverterMargins(rec, margin, 0);
        });
    };
    // Monochrome: bottom-up, top-down and a reversed palette all give the same picture.
    for (BmpSpec spec : {BmpSpec{}, BmpSpec{40, 6, 1, true}, BmpSpec{40, 6, 1, false, true}}) {
        auto r = bmpConvert(makeBmp(spec));
        ASSERT_EQ(r.rc, 0);
        // For width 40 and margin 50 the offset is 1548 / 32 = 48 bytes. The rule used for TIFF
        // would give 1648 / 32 = 51, so the two must not be merged.
        ASSERT_EQ(r.pages[0].lines.size(), 6u);
        // Bitmap rule: doubled when W - 2M >= 2w; offset (W - 2(w + M)) / 32.
        for (int y = 0; y < 6; ++y)
            EXPECT_EQ(r.pages[0].lines[size_t(y)],
                      expectedLine(1728, 50, (1728 - 2 * (40 + 50)) / 32, true, 40, y, testPattern));
    }
    // 1000 wide, high resolution, margin 0: offset (1728 - 1000) / 16 = 45 bytes.
    BmpSpec wide{1000, 3};
    auto r = bmpConvert(makeBmp(wide), kDefaultCvtOptions, true, 0);
    ASSERT_EQ(r.rc, 0);
    // The pattern is black at x = 0, so the first black pixel marks the picture's left edge.
    EXPECT_EQ(r.pages[0].firstBlack(0), 45 * 8);

    // Colour: black stays black, light grey turns white, dark grey (sum 150) is black
    // where the threshold is above 150.
    BmpSpec colour{96, 32, 24};
    // Three bands of 32 pixels, the period of the threshold table, so each band meets every
    // threshold position once. Their component sums are 0, 600 and 150.
    auto colours = [](int x, int) -> uint32_t {
        if (x < 32) return 0x000000;
        if (x < 64) return 0xC8C8C8;
        return 0x323232;
    };
    // These options neither centre nor double, and the margin is 0, so raster column x is picture
    // column x and can be passed to DitherThreshold.
    r = bmpConvert(makeBmp(colour, testPattern, colours), coYield, true, 0);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.pages[0].lines.size(), 32u);
    // darker150 is counted in the black band but serves as the expected count for the dark band
    // and the 8-bit file, which see the same thresholds.
    int black[3] = {}, darker150 = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 96; ++x) {
            bool b = r.pages[0].black(y, x);
            if (b) ++black[x / 32];
            // Each pixel is compared with the threshold of its own column and row.
            if (x < 32) {
                // A pixel is black only when the threshold is strictly above its sum. The
                // threshold at (0, 0) is 0, so even a black pixel comes out white there.
                EXPECT_EQ(b, DitherThreshold(x, y) > 0) << x << "," << y;
                darker150 += DitherThreshold(x, y) > 150;
            } else if (x >= 64) {
                EXPECT_EQ(b, DitherThreshold(x, y) > 150) << x << "," << y;
            }
        }
    EXPECT_GT(black[0], 32 * 32 * 9 / 10);  // black stays (almost all) black
    EXPECT_EQ(black[1], 0);                  // light grey is above every threshold
    EXPECT_EQ(black[2], darker150);
    EXPECT_GT(black[2], 0);
    EXPECT_LT(black[2], black[0]);
    // An 8-bit palette file reads through its palette the same way.
    BmpSpec grey8{32, 32, 8};
    // Level 0x32 selects palette entry 50, whose components sum to 150 like the dark band. The 32
    // by 32 picture covers the threshold table once, so the totals must match.
    r = bmpConvert(makeBmp(grey8, testPattern, [](int, int) { return 0x323232u; }), coYield, true, 0);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.pages[0].blackCount(), darker150);

    // Damaged and unsupported files.
    std::string good = makeBmp(BmpSpec{});
    // Overwrites a four-byte little-endian header field in a copy, leaving the rest of the file
    // valid.
    auto patched32 = [&](size_t at, uint32_t v) {
        std::string s = good;
        for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
        return s;
    };
    std::string bpp2 = good;
    bpp2[28] = 2;
    const std::pair<const char*, std::string> badBmp[] = {
        {"signature", "XX" + good.substr(2)},
        {"header size", patched32(14, 7)},
        {"data past the end", patched32(10, 100000)},
        {"width huge", patched32(18, 1u << 30)},
        {"width zero", patched32(18, 0)},
        {"height past the data", patched32(22, 5000)},
        {"run-length compressed", patched32(30, 1)},
        {"2 bits per pixel", bpp2},
        {"cut short", good.substr(0, 30)},
    };
    for (const auto& [name, bytes] : badBmp) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bmpConvert(bytes).rc, ec::BadGraphicsFormat);
    }
}

TEST(PictureInputs, BitmapsAndThresholds) {
    // The first argument is held fixed while the second runs from 0 to 7, so swapping the
    // arguments would fail here.
    const int firstRowA0[] = {0, 240, 120, 280, 60, 300, 140, 300};
    const int firstRowA1[] = {160, 80, 280, 120, 220, 140, 300, 140};
    for (int b = 0; b < 8; ++b) {
        EXPECT_EQ(DitherThreshold(0, b), firstRowA0[b]);
        EXPECT_EQ(DitherThreshold(1, b), firstRowA1[b]);
    }
    // Covers two periods in each direction. The limit of 310 is also why a light grey with sum 600
    // can never turn black.
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b) {
            int t = DitherThreshold(a, b);
            ASSERT_TRUE(t >= 0 && t <= 310 && t % 10 == 0) << t;
            ASSERT_EQ(t, DitherThreshold(a + 32, b + 32));  // repeats every 32 pixels
        }

    kvtest::TempDir dir;
    TMonoBitmap m;
    m.Width = 64;
    m.Height = 7;
    m.Stride = 8;
    // Seven rows of 8 bytes make 56. The value 0xAA sets every other pixel, so no row is blank.
    m.Bits.assign(56, 0xAA);
    auto rec = InitBitmapConverter();
    SetFaxConverterMargins(*rec, 0, 3);
    // An empty bitmap is refused, and the same record must still accept a valid one afterwards.
    EXPECT_EQ(UseBitmap(*rec, TMonoBitmap{}), ec::BadArgument);
    ASSERT_EQ(UseBitmap(*rec, m), 0);
    // The picture comes from memory, so UseBitmap has to succeed before this call.
    ASSERT_EQ(ConvertDocument(*rec, "", (dir / "m.apf").string()), 0);
    auto pages = decodeApf((dir / "m.apf").string());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].lines.size(), 3u + 7u);  // top margin plus one line per row
    auto text = InitTextConverter();
    // The bitmap that was just converted is refused by a text converter, so the record's kind
    // decides here, not the data.
    EXPECT_EQ(UseBitmap(*text, m), ec::BadArgument);
}
