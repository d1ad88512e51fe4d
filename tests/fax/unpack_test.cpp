// The unpacker: bitmap sizes (doubling, width rounding, scaling), white-space
// compression, abort, raw pages bounded by their length, and APF -> bitmap -> APF.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"
#include "fax/imaging/unpacker.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

namespace {

using Raster = std::vector<uint8_t>;

// Writes one APF page per entry of `pages`, each a list of raster lines.
void writePages(const fs::path& file, const std::vector<std::vector<Raster>>& pages, bool highRes,
                int width = kFaxWidthNormal) {
    TApfWriter w;
    w.SetHighResolution(highRes);
    w.SetLineWidth(width);
    ASSERT_EQ(w.CreateApfFile(file.string()), 0);
    TMHEncoder enc;
    enc.SetLineWidth(width);
    for (const auto& page : pages) {
        for (const Raster& r : page) {
            enc.EncodeRasterLine(r.data(), r.size());
            ASSERT_EQ(w.WriteApfLine(enc.Data(), enc.ByteCount(), false), 0);
        }
        ASSERT_EQ(w.WriteApfLine(nullptr, 0, true), 0);
    }
    ASSERT_EQ(w.CloseApfFile(), 0);
}

Raster blank() { return Raster(216, 0); }
Raster bar(int fromByte, int toByte) {
    Raster r = blank();
    for (int i = fromByte; i < toByte; ++i) r[size_t(i)] = 0xFF;
    return r;
}
std::vector<Raster> lines(int n, const Raster& r) { return std::vector<Raster>(size_t(n), r); }

std::vector<uint8_t> code(const Raster& r) {
    TMHEncoder enc;
    enc.EncodeRasterLine(r.data(), r.size());
    return {enc.Data(), enc.Data() + enc.ByteCount()};
}

// A file whose pages are raw MH streams, as the receive side stores them.
void writeRawPages(const fs::path& file, const std::vector<std::vector<uint8_t>>& pages, uint16_t flags,
                   uint32_t lengthExtra = 0) {
    std::vector<uint8_t> out(64);
    TApfFileHeader h = TApfFileHeader::Fresh();
    h.PageCount = static_cast<uint16_t>(pages.size());
    h.Encode(out.data());
    for (const auto& data : pages) {
        TApfPageHeader ph;
        ph.ImageLength = uint32_t(data.size()) + lengthExtra;
        ph.ImageFlags = flags;
        uint8_t b[16];
        ph.Encode(b);
        out.insert(out.end(), b, b + 16);
        out.insert(out.end(), data.begin(), data.end());
    }
    kvtest::writeFile(file, std::string(out.begin(), out.end()));
}

}  // namespace

TEST(Unpacker, BitmapSizes) {
    kvtest::TempDir dir;
    const fs::path normal = dir / "normal.apf", fine = dir / "fine.apf";
    // Black only in the first 100 pixels (13 bytes): 14 bytes wide, 112 pixels.
    Raster r = blank();
    for (int x = 0; x < 100; ++x) r[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    writePages(normal, {lines(1100, r)}, false);
    writePages(fine, {lines(2200, r)}, true);
    struct Case {
        const char* name;
        const fs::path& file;
        unsigned vDiv;
        uint16_t scaleFlag;
        int width, height;
    } cases[] = {
        {"normal, double height", normal, 1, TFaxUnpacker::ufDoubleHeight, 112, 2200},
        {"fine, double height", fine, 1, TFaxUnpacker::ufDoubleHeight, 112, 2200},
        {"normal, double height, halved", normal, 2, TFaxUnpacker::ufDoubleHeight, 112, 1100},
        {"fine, halved", fine, 2, TFaxUnpacker::ufDoubleHeight, 112, 1100},
        {"normal, half width", normal, 1, TFaxUnpacker::ufHalfWidth, 64, 1100},
        {"normal, no scaling", normal, 1, 0, 112, 1100},
    };
    for (const Case& c : cases) {
        TFaxUnpacker u;
        u.ClearFlag(TFaxUnpacker::ufDoubleHeight);
        if (c.scaleFlag) u.SetFlag(c.scaleFlag);
        u.SetUnpackScaling(1, 1, 1, c.vDiv);
        TMonoBitmap bm;
        ASSERT_EQ(u.UnpackPageToBitmap(c.file.string(), 1, bm), 0) << c.name;
        EXPECT_EQ(bm.Width, c.width) << c.name;
        EXPECT_EQ(bm.Height, c.height) << c.name;
        // Black stays black through every path: the first and 100th pixels, not the 101st.
        const int right = c.scaleFlag == TFaxUnpacker::ufHalfWidth ? 49 : 99;
        EXPECT_TRUE(bm.Black(0, bm.Height - 1)) << c.name;
        EXPECT_TRUE(bm.Black(right, 0)) << c.name;
        EXPECT_FALSE(bm.Black(right + 1, 0)) << c.name;
    }
}

TEST(Unpacker, FlagsAndArguments) {
    TFaxUnpacker u;
    EXPECT_EQ(u.Flags(), TFaxUnpacker::ufYield | TFaxUnpacker::ufDoubleHeight);
    u.SetFlag(TFaxUnpacker::ufHalfWidth);  // replaces double height
    EXPECT_EQ(u.Flags(), TFaxUnpacker::ufYield | TFaxUnpacker::ufHalfWidth);
    u.SetFlag(TFaxUnpacker::ufHalfWidth | TFaxUnpacker::ufDoubleHeight);  // both: ignored
    EXPECT_EQ(u.Flags(), TFaxUnpacker::ufYield | TFaxUnpacker::ufHalfWidth);
    EXPECT_EQ(u.SetUnpackWhitespace(2, 10), ec::BadArgument);
    EXPECT_EQ(u.SetUnpackWhitespace(0, 1), ec::BadArgument);
    EXPECT_EQ(u.SetUnpackWhitespace(10, 2), 0);
    EXPECT_EQ(u.SetUnpackWhitespace(0, 0), 0);
}

TEST(Unpacker, WhitespaceCompression) {
    kvtest::TempDir dir;
    const fs::path f = dir / "ws.apf";
    const Raster text = bar(10, 20);
    std::vector<Raster> page = {text};
    for (int i = 0; i < 25; ++i) page.push_back(blank());
    page.push_back(text);
    for (int i = 0; i < 5; ++i) page.push_back(blank());
    page.push_back(text);
    for (int i = 0; i < 12; ++i) page.push_back(blank());  // at the end of the page
    writePages(f, {page}, true);

    TFaxUnpacker u;
    std::vector<int> counts;  // byte count of every line handed on
    u.SetOutputHandler([&](bool s, bool e, const uint8_t*, int n, int) {
        if (!s && !e) counts.push_back(n);
        return 0;
    });
    ASSERT_EQ(u.SetUnpackWhitespace(10, 2), 0);
    ASSERT_EQ(u.DecodePage(f.string(), 1), 0);
    const std::vector<int> expect = {216, 0, 0, 216, 0, 0, 0, 0, 0, 216, 0, 0};
    EXPECT_EQ(counts, expect);
}

TEST(Unpacker, PageErrorsAndAbort) {
    kvtest::TempDir dir;
    const fs::path f = dir / "two.apf";
    writePages(f, {lines(300, bar(0, 30)), lines(10, bar(0, 30))}, true);
    TFaxUnpacker u;
    TMonoBitmap bm;
    EXPECT_EQ(u.UnpackPageToBitmap(f.string(), 3, bm), ec::FaxBadFormat);
    EXPECT_TRUE(bm.Empty());
    EXPECT_EQ(u.UnpackPageToBitmap("", 1, bm), ec::FileNotFound);

    // A status handler that sets the abort flag ends the page early without an error.
    u.SetStatusHandler([&](const std::string&, int, uint32_t done, uint32_t total) {
        EXPECT_LE(done, total);
        if (done > 200) u.SetFlag(TFaxUnpacker::ufAbort);
    });
    ASSERT_EQ(u.UnpackPageToBitmap(f.string(), 1, bm), 0);
    EXPECT_GT(bm.Height, 0);
    EXPECT_LT(bm.Height, 300);

    // A quit message seen while yielding ends the decode with its code.
    TFaxUnpacker y;
    y.SetYieldHandler([] { return ec::GotQuitMsg; });
    EXPECT_EQ(y.UnpackPageToBitmap(f.string(), 1, bm), ec::GotQuitMsg);
}

// Decoding runs on whole blocks, yet the yield comes after the page's first byte and after
// every 16th line, and an abort set while a line is handed on stops right after that line;
// for line-record pages and raw pages alike.
TEST(Unpacker, YieldEverySixteenLinesAndAbortAfterTheLine) {
    kvtest::TempDir dir;
    const fs::path records = dir / "records.apf", raw = dir / "raw.apf";
    writePages(records, {lines(100, bar(0, 30))}, true);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 100; ++i) {
        auto c = code(bar(i % 50, 60));
        stream.insert(stream.end(), c.begin(), c.end());
    }
    stream.insert(stream.end(), kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes);
    writeRawPages(raw, {stream}, apfHighResolution);
    for (const fs::path& f : {records, raw}) {
        SCOPED_TRACE(f.filename().string());
        TFaxUnpacker u;
        int handed = 0;
        std::vector<int> yieldsAt;
        u.SetOutputHandler([&](bool s, bool e, const uint8_t*, int, int) {
            if (!s && !e && ++handed == 40) u.SetFlag(TFaxUnpacker::ufAbort);
            return 0;
        });
        u.SetYieldHandler([&] {
            yieldsAt.push_back(handed);
            return 0;
        });
        ASSERT_EQ(u.DecodePage(f.string(), 1), 0);
        EXPECT_EQ(handed, 40);
        EXPECT_EQ(yieldsAt, (std::vector<int>{0, 16, 32}));

        u.ClearFlag(TFaxUnpacker::ufAbort);
        handed = 0;
        yieldsAt.clear();
        u.SetOutputHandler([&](bool s, bool e, const uint8_t*, int, int) {
            handed += !s && !e;
            return 0;
        });
        ASSERT_EQ(u.DecodePage(f.string(), 1), 0);
        EXPECT_EQ(handed, 100);
        EXPECT_EQ(yieldsAt.size(), 7u);  // after the first byte and lines 16 ... 96
    }
}

TEST(Unpacker, RawPagesStopAtTheirLength) {
    kvtest::TempDir dir;
    const Raster a = bar(0, 10), b = bar(100, 110);
    // Page 1 is damaged: three lines and no end-of-page code. Page 2 follows at once.
    std::vector<uint8_t> p1, p2;
    for (int i = 0; i < 3; ++i) {
        auto c = code(a);
        p1.insert(p1.end(), c.begin(), c.end());
    }
    for (int i = 0; i < 4; ++i) {
        auto c = code(b);
        p2.insert(p2.end(), c.begin(), c.end());
    }
    p2.insert(p2.end(), kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes);
    const fs::path f = dir / "raw.apf";
    writeRawPages(f, {p1, p2}, apfHighResolution);

    TFaxUnpacker u;
    TMonoBitmap bm;
    ASSERT_EQ(u.UnpackPageToBitmap(f.string(), 1, bm), 0);
    // Two lines end at an EOL inside the page; the third would need page 2's data.
    EXPECT_EQ(bm.Height, 2);
    EXPECT_EQ(bm.Width, 80);
    TMonoBitmap page2;
    ASSERT_EQ(u.UnpackPageToBitmap(f.string(), 2, page2), 0);
    EXPECT_EQ(page2.Height, 4);
    EXPECT_TRUE(page2.Black(800, 3));

    // A raw page that ends in the file before its length and its end-of-page code.
    const fs::path cut = dir / "cut.apf";
    writeRawPages(cut, {p1}, apfHighResolution, 1000);
    EXPECT_EQ(u.UnpackPageToBitmap(cut.string(), 1, bm), ec::FaxBadFormat);

    // The same lines as a raw page and as line records decode alike.
    const fs::path rec = dir / "rec.apf";
    writePages(rec, {lines(4, b)}, true);
    TMonoBitmap fromRecords;
    ASSERT_EQ(u.UnpackPageToBitmap(rec.string(), 1, fromRecords), 0);
    EXPECT_EQ(fromRecords.Bits, page2.Bits);
    EXPECT_EQ(fromRecords.Height, page2.Height);
}

TEST(Unpacker, ApfToBitmapToApf) {
    kvtest::TempDir dir;
    std::vector<Raster> page;
    for (int y = 0; y < 200; ++y) {
        Raster r(256, 0);
        for (int x = (y * 7) % 50; x < 2048; x += 37 + y % 11) r[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        page.push_back(r);
    }
    const fs::path first = dir / "first.apf", second = dir / "second.apf";
    writePages(first, {page}, true, kFaxWidthWide);
    TFaxUnpacker u;
    TMonoBitmap bm;
    ASSERT_EQ(u.UnpackPageToBitmap(first.string(), 1, bm), 0);
    ASSERT_EQ(bm.Height, 200);
    for (int y = 0; y < bm.Height; ++y)
        for (int x = 0; x < bm.Width; ++x)
            ASSERT_EQ(bm.Black(x, y), bool(page[size_t(y)][size_t(x / 8)] & (0x80 >> (x % 8)))) << x << "," << y;

    std::vector<Raster> rows;
    for (int y = 0; y < bm.Height; ++y) rows.emplace_back(bm.Row(y), bm.Row(y) + bm.Stride);
    writePages(second, {rows}, true, kFaxWidthWide);
    TMonoBitmap again;
    ASSERT_EQ(u.UnpackPageToBitmap(second.string(), 1, again), 0);
    EXPECT_EQ(again.Width, bm.Width);
    EXPECT_EQ(again.Height, bm.Height);
    EXPECT_EQ(again.Bits, bm.Bits);
}
