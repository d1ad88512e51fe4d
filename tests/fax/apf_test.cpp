// APF files: golden header bytes, the writer's flags and clean-up, the checks on damaged
// headers, page reads bounded by the page length, and merging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"
#include "support/bytes.h"
#include "support/tempdir.h"

using namespace kv::fax;
using kvtest::hex;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytesOf(const fs::path& p) {
    std::string s = kvtest::readFile(p);
    return {s.begin(), s.end()};
}
void writeBytes(const fs::path& p, const std::vector<uint8_t>& b) {
    kvtest::writeFile(p, std::string(b.begin(), b.end()));
}
// Directory iteration has no set order, so the names are sorted for comparison. The tests use the
// full list to catch temporary files left beside the result.
std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file of `pages` pages; page p (from 1) has p + 1 lines with a black bar at p * 10,
// so pages can be told apart.
void writeApf(const fs::path& file, int pages, const std::string& station = "",
              bool highRes = false, int width = kFaxWidthNormal) {
    TApfWriter w;
    w.SetStationId(station);
    w.SetHighResolution(highRes);
    w.SetLineWidth(width);
    ASSERT_EQ(w.CreateApfFile(file.string()), 0);
    TMHEncoder enc;
    enc.SetLineWidth(width);
    for (int p = 1; p <= pages; ++p) {
        for (int l = 0; l <= p; ++l) {
            std::vector<uint8_t> raster(size_t(width / 8), 0);
            // The remainder keeps the bar inside the row: at width 1728 a row is 216 bytes long
            // and page 3 blackens byte 30.
            raster[size_t(p * 10 % (width / 8))] = 0xFF;
            enc.EncodeRasterLine(raster.data(), raster.size());
            ASSERT_EQ(w.WriteApfLine(enc.Data(), enc.ByteCount(), false), 0);
        }
        ASSERT_EQ(w.WriteApfLine(nullptr, 0, true), 0);
    }
    ASSERT_EQ(w.CloseApfFile(), 0);
}

// The page's stored bytes (records or raw data).
std::vector<uint8_t> pageBytes(const fs::path& file, int page) {
    // Uses EXPECT because ASSERT would need a function returning void. Reading ImageLength bytes
    // in one block gives the page without its header, which lets pages be compared across files.
    TApfPageReader r;
    EXPECT_EQ(r.Open(file.string(), page), 0);
    std::vector<uint8_t> out(r.PageHeader().ImageLength);
    if (!out.empty()) {
        EXPECT_EQ(r.ReadBlock(out.data(), int(out.size())), int(out.size()));
    }
    return out;
}

}  // namespace

// Pins the format byte by byte. The 118 bytes are a file header of 64, a page header of 16, three
// line records of 8 (a two-byte count and six data bytes) and an end-of-page record of 14.
TEST(ApfFile, OnePageGoldenBytes) {
    kvtest::TempDir dir;
    const fs::path f = dir / "white.apf";
    TApfWriter w;
    ASSERT_EQ(w.CreateApfFile(f.string()), 0);
    EXPECT_FALSE(fs::exists(f));  // written aside until closed
    for (int i = 0; i < 3; ++i) ASSERT_EQ(w.WriteApfLine(kWhiteLine1728, 6, false), 0);
    ASSERT_EQ(w.WriteApfLine(nullptr, 0, true), 0);
    ASSERT_EQ(w.CloseApfFile(), 0);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"white.apf"});

    std::vector<uint8_t> b = bytesOf(f);
    ASSERT_EQ(b.size(), 64u + 16u + 3u * 8u + 14u);
    EXPECT_EQ(hex(b.data(), 6), "41 50 46 31 30 1A");
    EXPECT_EQ(b[10], 0);  // empty station ID, 20 blanks
    EXPECT_EQ(std::string(b.begin() + 11, b.begin() + 31), std::string(20, ' '));
    EXPECT_EQ(b[31], 0);
    // Numbers are stored low byte first: 01 00 is 1 and 40 00 00 00 is 64.
    EXPECT_EQ(hex(b.data() + 32, 6), "01 00 40 00 00 00");  // PageCount 1, first page at 64
    for (size_t i = 38; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
    // Page header: ImageLength 38, ImageFlags 4 (line records).
    EXPECT_EQ(hex(b.data() + 64, 16), "26 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00");
    // The first record starts at 64 + 16 = 80: count 6, then the six data bytes. The end-of-page
    // record starts at 80 + 3 * 8 = 104, and its count 0C, which is 12, leaves out the two count
    // bytes.
    EXPECT_EQ(hex(b.data() + 80, 8), "06 00 00 80 B2 59 01 00");
    EXPECT_EQ(hex(b.data() + 104, 14), "0C 00 00 80 00 08 80 00 08 80 00 08 80 00");

    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(f.string(), h), 0);
    // The creation time differs from run to run, so it is checked against the clock instead of as
    // fixed bytes. The DOS format holds even seconds only, and the 4 s allowance covers that
    // rounding.
    EXPECT_NE(h.CreatedAt, 0u);
    EXPECT_LE(std::abs(std::difftime(UnpackDosDateTime(h.CreatedAt), std::time(nullptr))), 4.0);
}

// The flags add up: 4 for line records, 1 for high resolution and 2 for the 2048 width, so a wide
// high-resolution page has 7.
TEST(ApfFile, PageFlagsAndStationId) {
    kvtest::TempDir dir;
    struct Case {
        bool highRes;
        int width;
        uint16_t flags;
    } cases[] = {{false, 1728, 4}, {true, 1728, 5}, {false, 2048, 6}, {true, 2048, 7}};
    for (const Case& c : cases) {
        const fs::path f = dir / "p.apf";
        writeApf(f, 1, "+49 30 1234567890123456789", c.highRes, c.width);
        TApfFileHeader h;
        TApfPageHeader ph;
        ASSERT_EQ(ReadApfPageHeader(f.string(), 1, h, ph), 0);
        EXPECT_EQ(ph.ImageFlags, c.flags);
        EXPECT_EQ(h.StationIdent, "+49 30 1234567890123");  // first 20 characters
    }
}

// ReadApfPageHeader and TApfPageReader must answer alike for each damaged file. The page reader is
// left out for page 0, which asks for the file header alone.
TEST(ApfFile, ReadersCheckEveryHeader) {
    kvtest::TempDir dir;
    const fs::path good = dir / "good.apf";
    writeApf(good, 2);
    const std::vector<uint8_t> g = bytesOf(good);
    // Overwrites as many bytes as v holds and keeps the file's length, so a case fails for the
    // patched field and not for a changed size.
    auto patched = [&](size_t at, std::vector<uint8_t> v) {
        std::vector<uint8_t> b = g;
        std::copy(v.begin(), v.end(), b.begin() + long(at));
        return b;
    };
    const uint32_t page1Len = g[64] | (g[65] << 8);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int page;
        int expect;
    };
    // Offset 32 is the page count, 34 the first page's offset and 64 page 1's ImageLength. That
    // length is broken while page 2 is asked for because the walk to page 2 steps over page 1 by
    // it. A count of 65535 lets page 3 through the count check, so the end of the file has to stop
    // the walk. The truncated file keeps 8 of the 16 bytes of page 2's header.
    const Case cases[] = {
        {"good page 2", g, 2, 0},
        {"page 0 reads no page header", g, 0, 0},
        {"page past the count", g, 3, ec::FaxBadFormat},
        {"sixth byte not 0x1A", patched(5, {0x00}), 1, ec::FaxBadFormat},
        {"other version", patched(3, {'2'}), 1, ec::FaxBadFormat},
        {"shorter than a header", std::vector<uint8_t>(g.begin(), g.begin() + 40), 0, ec::FaxBadFormat},
        {"empty file", {}, 0, ec::FaxBadFormat},
        {"first page offset inside the header", patched(34, {0x10, 0, 0, 0}), 1, ec::FaxBadFormat},
        {"first page offset past the end", patched(34, {0, 0, 0, 0x7F}), 1, ec::FaxBadFormat},
        {"page count far above the pages", patched(32, {0xFF, 0xFF}), 3, ec::FaxBadFormat},
        {"page length leaves the file", patched(64, {0xFF, 0xFF, 0xFF, 0xFF}), 2, ec::FaxBadFormat},
        {"truncated inside page 2's header",
         std::vector<uint8_t>(g.begin(), g.begin() + 64 + 16 + long(page1Len) + 8), 2, ec::FaxBadFormat},
    };
    for (const Case& c : cases) {
        const fs::path f = dir / "case.apf";
        writeBytes(f, c.bytes);
        TApfFileHeader h;
        TApfPageHeader ph;
        EXPECT_EQ(ReadApfPageHeader(f.string(), c.page, h, ph), c.expect) << c.name;
        TApfPageReader r;
        if (c.page > 0) {
            EXPECT_EQ(r.Open(f.string(), c.page), c.expect) << c.name;
        }
    }
    TApfFileHeader h;
    TApfPageHeader ph;
    EXPECT_EQ(ReadApfHeader("", h), ec::FileNotFound);
    EXPECT_EQ(ReadApfHeader((dir / "missing.apf").string(), h), ec::FileNotFound);
    EXPECT_EQ(ReadApfPageHeader("", 1, h, ph), ec::FileNotFound);

    // A station ID length above 20 is read as 20.
    writeBytes(dir / "sid.apf", patched(10, {0xFF}));
    ASSERT_EQ(ReadApfHeader((dir / "sid.apf").string(), h), 0);
    EXPECT_EQ(h.StationIdent.size(), 20u);
}

TEST(ApfFile, PageReaderStopsAtThePageLength) {
    kvtest::TempDir dir;
    const fs::path f = dir / "two.apf";
    writeApf(f, 2);
    TApfPageReader r;
    ASSERT_EQ(r.Open(f.string(), 1), 0);
    std::vector<uint8_t> rec;
    int records = 0, last = 0;
    // Zero ends the page and a positive value is the record's length without its count. A negative
    // value would keep the loop going, so the assertion ends the test there.
    while (int n = r.ReadLineRecord(rec)) {
        ASSERT_GT(n, 0);
        ++records;
        last = n;
    }
    EXPECT_EQ(records, 3);  // two lines and the end-of-page record
    EXPECT_EQ(last, kEndOfPageBytes);
    EXPECT_EQ(r.BytesRead(), r.PageHeader().ImageLength);

    // A record count that claims more than the page holds is cut at the page's end.
    std::vector<uint8_t> b = bytesOf(f);
    b[80] = 0xFF;
    b[81] = 0x0F;  // 4095 bytes
    writeBytes(f, b);
    ASSERT_EQ(r.Open(f.string(), 1), 0);
    int n = r.ReadLineRecord(rec);
    // The record takes the rest of the page: ImageLength less the two bytes of its count. Page 2
    // follows in the file, so a reader without this limit would run on into its header.
    EXPECT_EQ(uint32_t(n) + 2, r.PageHeader().ImageLength);
    EXPECT_EQ(r.ReadLineRecord(rec), 0);
}

// Covers the ways a file can end without CloseApfFile: a refused create, a refused line, the
// writer's destruction and an explicit abort. The writer w is used again after its failures and
// has to take a new file each time.
TEST(ApfFile, WriterFailuresLeaveNothing) {
    kvtest::TempDir dir;
    TApfWriter w;
    EXPECT_EQ(w.CreateApfFile((dir / "no" / "such" / "x.apf").string()), ec::PathNotFound);
    EXPECT_EQ(w.CreateApfFile(""), ec::FileNotFound);

    const fs::path f = dir / "aborted.apf";
    kvtest::writeFile(f, "old contents");
    ASSERT_EQ(w.CreateApfFile(f.string()), 0);
    ASSERT_EQ(w.WriteApfLine(kWhiteLine1728, 6, false), 0);
    EXPECT_EQ(w.WriteApfLine(kWhiteLine1728, 5000, false), ec::BadArgument);  // closes and removes
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(kvtest::readFile(f), "old contents");
    {
        TApfWriter dropped;  // never closed: removed with the writer
        ASSERT_EQ(dropped.CreateApfFile((dir / "dropped.apf").string()), 0);
        ASSERT_EQ(dropped.WriteApfLine(kWhiteLine1728, 6, false), 0);
    }
    ASSERT_EQ(w.CreateApfFile(f.string()), 0);
    w.AbortApfFile();
    // The sole name left is the file that was there before, so each route removed its own
    // temporary.
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"aborted.apf"});
}

TEST(ApfMerge, JoinsPagesInOrder) {
    kvtest::TempDir dir;
    const fs::path a = dir / "a.apf", b = dir / "b.apf", c = dir / "c.apf", d = dir / "d.apf";
    writeApf(a, 1, "FIRST");
    writeApf(b, 2, "SECOND");
    writeApf(c, 3, "THIRD");
    // The first source gives the station ID and the creation time, and the count is 1 + 2 + 3. The
    // stored bytes of each page must match those of its source.
    MergeFaxFiles(d.string(), {a.string(), b.string(), c.string()});
    TApfFileHeader ha, hd;
    ASSERT_EQ(ReadApfHeader(a.string(), ha), 0);
    ASSERT_EQ(ReadApfHeader(d.string(), hd), 0);
    EXPECT_EQ(hd.PageCount, 6);
    EXPECT_EQ(hd.StationIdent, "FIRST");
    EXPECT_EQ(hd.CreatedAt, ha.CreatedAt);
    const std::pair<fs::path, int> order[] = {{a, 1}, {b, 1}, {b, 2}, {c, 1}, {c, 2}, {c, 3}};
    for (int p = 1; p <= 6; ++p) {
        EXPECT_EQ(pageBytes(d, p), pageBytes(order[p - 1].first, order[p - 1].second)) << p;
    }
    // One source copies it unchanged.
    MergeFaxFiles(d.string(), {b.string()});
    EXPECT_EQ(bytesOf(d), bytesOf(b));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.apf", "b.apf", "c.apf", "d.apf"}));
}

TEST(ApfMerge, RefusesBadSourcesAndLeavesNoOutput) {
    kvtest::TempDir dir;
    const fs::path a = dir / "a.apf", bad = dir / "bad.apf", out = dir / "out.apf";
    writeApf(a, 2);
    std::vector<uint8_t> b = bytesOf(a);
    // Byte 5 is 0x1A in a good file; the rest is left as it was. The bad source comes second, so
    // the merge fails after a readable one.
    b[5] = 0x1B;
    writeBytes(bad, b);
    try {
        MergeFaxFiles(out.string(), {a.string(), bad.string()});
        ADD_FAILURE() << "no exception";
    } catch (const EFaxBadFormat& e) {
        EXPECT_EQ(e.ErrorCode(), -8001);
    }
    EXPECT_FALSE(fs::exists(out));
    // An existing destination survives a failed merge untouched.
    kvtest::writeFile(out, "previous");
    EXPECT_THROW(MergeFaxFiles(out.string(), {bad.string()}), EFaxBadFormat);
    EXPECT_THROW(MergeFaxFiles(out.string(), {(dir / "missing.apf").string()}), EInOutError);
    EXPECT_THROW(MergeFaxFiles(out.string(), {}), EBadArgument);
    EXPECT_EQ(kvtest::readFile(out), "previous");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.apf", "bad.apf", "out.apf"}));
}

TEST(ApfMerge, PageCountLimitAndFirstPageOffset) {
    kvtest::TempDir dir;
    // 40000 empty pages: two of them would pass the 16-bit page count.
    std::vector<uint8_t> many(64 + 16 * 40000, 0);
    // One such file is within the 16-bit count, while 80000 passes 65535. The zero bytes after the
    // file header read as page headers with ImageLength 0, so each page is just its 16 bytes.
    TApfFileHeader h = TApfFileHeader::Fresh();
    h.PageCount = 40000;
    h.Encode(many.data());
    writeBytes(dir / "many.apf", many);
    const fs::path out = dir / "out.apf";
    try {
        MergeFaxFiles(out.string(), {(dir / "many.apf").string(), (dir / "many.apf").string()});
        ADD_FAILURE() << "merge of 80000 pages went through";
    } catch (const EAPDException& e) {
        EXPECT_EQ(e.ErrorCode(), ec::TooManyPages);
        EXPECT_NE(std::string(e.what()).find("too many pages"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out));

    // A source whose first page is not at 64: its pages are still found and joined.
    const fs::path a = dir / "a.apf", shifted = dir / "shifted.apf";
    writeApf(a, 2);
    std::vector<uint8_t> b = bytesOf(a);
    // Moves the pages from 64 to 96, and the low byte of the first-page offset is set to match. A
    // merge that assumed 64 would start in the 0xEE filler and take it for a page header.
    b.insert(b.begin() + 64, 32, 0xEE);
    b[34] = 96;
    writeBytes(shifted, b);
    MergeFaxFiles(out.string(), {a.string(), shifted.string()});
    TApfFileHeader ho;
    ASSERT_EQ(ReadApfHeader(out.string(), ho), 0);
    EXPECT_EQ(ho.PageCount, 4);
    EXPECT_EQ(pageBytes(out, 3), pageBytes(a, 1));
    EXPECT_EQ(pageBytes(out, 4), pageBytes(shifted, 2));
}

// Readers remember where the chain walk of a file stopped; what they remember must never
// outlive the file it was found in.
TEST(ApfFile, PageWalksFollowTheFileNotItsName) {
    kvtest::TempDir dir;
    const fs::path f = dir / "f.apf", g = dir / "g.apf";
    writeApf(f, 6);
    // g's pages have the same lines but the high-resolution flag, so a header taken from the wrong
    // file shows.
    writeApf(g, 6, "", true);
    // Files written a while ago: readers may keep their marks.
    for (const fs::path& p : {f, g}) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    const std::vector<uint8_t> p5 = pageBytes(f, 5), p2 = pageBytes(f, 2);
    // Forward, backward and interleaved with another file: always the right page.
    for (int page : {1, 5, 6, 3, 2, 6}) {
        TApfFileHeader h;
        TApfPageHeader ph;
        // g is asked for the same page just before f each time, so a position remembered for one
        // must not serve the other.
        ASSERT_EQ(ReadApfPageHeader(g.string(), page, h, ph), 0);
        EXPECT_TRUE(ph.HighResolution());
        const std::vector<uint8_t> want = page == 5 ? p5 : page == 2 ? p2 : pageBytes(f, page);
        EXPECT_EQ(pageBytes(f, page), want) << page;
    }
    EXPECT_EQ(pageBytes(f, 5), p5);
    // The same name rewritten in place (same inode) with other page lengths.
    std::vector<uint8_t> other;
    {
        writeApf(dir / "h.apf", 6, "other", false, kFaxWidthWide);
        other = bytesOf(dir / "h.apf");
        // r+b opens the file without truncating or replacing it, which keeps the inode.
        // resize_file then sets the new length, dropping any tail of the old contents.
        std::FILE* out = std::fopen(f.c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), out), other.size());
        std::fclose(out);
        fs::resize_file(f, other.size());
    }
    for (int page = 1; page <= 6; ++page) EXPECT_EQ(pageBytes(f, page), pageBytes(dir / "h.apf", page)) << page;
    ASSERT_NE(pageBytes(f, 6), p5);
    // Cut short: the walk notices the chain now leaves the file.
    fs::resize_file(f, 64 + 40);
    // The 104 bytes left hold the file header, page 1's header and 24 bytes more, so page 6 lies
    // past the end even though the header still counts six pages.
    TApfPageReader r;
    EXPECT_EQ(r.Open(f.string(), 6), ec::FaxBadFormat);
}

// The one page count every caller uses: the header's count for a good file, the failure's
// negative code for a file cut inside its header, a file that is not a fax file, a
// missing file and no name at all.
TEST(ApfFile, PageCountOrTheFailureCode) {
    kvtest::TempDir dir;
    const fs::path good = dir / "three.apf";
    writeApf(good, 3);
    std::vector<uint8_t> bytes = bytesOf(good);
    const fs::path cut = dir / "cut.apf";
    writeBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
    const fs::path text = dir / "note.apf";
    // The text is longer than a file header, so it must be refused for its contents and not its
    // length.
    kvtest::writeFile(text, std::string(200, 'x'));
    struct Case {
        const char* name;
        std::string path;
        int expect;
    } cases[] = {
        {"good file", good.string(), 3},
        {"cut inside the header", cut.string(), ec::FaxBadFormat},
        {"not a fax file", text.string(), ec::FaxBadFormat},
        {"missing", (dir / "missing.apf").string(), ec::FileNotFound},
        {"no name", "", ec::FileNotFound},
    };
    for (const Case& c : cases) EXPECT_EQ(ApfPageCount(c.path), c.expect) << c.name;
}
