// The gateway's attachment conversion: hostile file and entry names, zip bombs and
// archives of too many entries stay inside the mail's folder and within the caps; every
// handled type becomes fax pages, joined and zipped for the job; TIFF pages of any size
// are drawn onto fine letter-size pages at the fax width.
#include "delivery/raattach.h"
#include "gateway_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <set>

namespace {

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;
namespace fs = std::filesystem;

// Every file below a folder, as relative paths.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// ---- TIFF pages and the fax pages they become ----------------------------------------------

using Box = std::array<int, 4>;  // left, top, right, bottom (the last two excluded)

struct Sheet {
    int width, height;
    float xres, yres;
    std::vector<Box> black;
};

void fillBox(kv::fax::TMonoBitmap& bm, const Box& b) {
    for (int y = b[1]; y < b[3]; ++y)
        for (int x = b[0]; x < b[2]; ++x) bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

// The tags of one page of the sheet's size and resolution.
void setPageTags(TIFF* t, const Sheet& s, uint16_t samples, uint16_t bits, uint16_t compression,
                 uint16_t photometric, uint32_t rowsPerStrip) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(s.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(s.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, s.xres);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, s.yres);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

// The sheets as one bilevel TIFF (min-is-white), written by libtiff.
void writeBilevelTiff(const fs::path& path, const std::vector<Sheet>& sheets, uint16_t compression) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    for (const Sheet& s : sheets) {
        kv::fax::TMonoBitmap bm;
        bm.Width = s.width, bm.Height = s.height, bm.Stride = (s.width + 7) / 8;
        bm.Bits.assign(size_t(bm.Stride) * size_t(s.height), 0);
        for (const Box& b : s.black) fillBox(bm, b);
        setPageTags(t, s, 1, 1, compression, PHOTOMETRIC_MINISWHITE, uint32_t(s.height));
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        for (int y = 0; y < s.height; ++y) ASSERT_EQ(TIFFWriteScanline(t, bm.Row(y), uint32_t(y), 0), 1);
        ASSERT_TRUE(TIFFWriteDirectory(t));
    }
    TIFFClose(t);
}

// A page of 8-bit RGB: white with black boxes.
void writeRgbTiff(const fs::path& path, const Sheet& s) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    setPageTags(t, s, 3, 8, COMPRESSION_LZW, PHOTOMETRIC_RGB, 16);
    std::vector<uint8_t> row(size_t(s.width) * 3);
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            bool black = false;
            for (const Box& b : s.black) black |= x >= b[0] && x < b[2] && y >= b[1] && y < b[3];
            std::fill_n(row.begin() + x * 3, 3, black ? 0 : 255);
        }
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
    }
    TIFFClose(t);
}

// A page of the job document as its header and its decoded lines tell it.
struct FaxPage {
    bool high = false, wide = false;
    int lines = 0;
    int otherWidths = 0;  // lines not 1728 pixels wide
    kv::fax::TMonoBitmap bits;
};

// Every page of the APF held in the job's zip, unzipped into `into`.
std::vector<FaxPage> pagesOfJobZip(const std::string& jobZip, const fs::path& into) {
    std::vector<FaxPage> out;
    int err = 0;
    zip_t* z = zip_open(jobZip.c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    zip_stat_t st;
    zip_file_t* f = zip_stat(z, "JobBlobApf.apf", 0, &st) == 0 ? zip_fopen(z, "JobBlobApf.apf", 0) : nullptr;
    std::string bytes(f ? size_t(st.size) : 0, '\0');
    const bool read = f && zip_fread(f, bytes.data(), bytes.size()) == zip_int64_t(bytes.size());
    if (f) zip_fclose(f);
    zip_discard(z);
    if (!read) return out;
    const std::string apf = (into / "unzipped.apf").string();
    writeFile(apf, bytes);
    const int count = kv::fax::ApfPageCount(apf);
    for (int p = 1; p <= count; ++p) {
        FaxPage page;
        kv::fax::TApfFileHeader fh;
        kv::fax::TApfPageHeader ph;
        EXPECT_EQ(kv::fax::ReadApfPageHeader(apf, p, fh, ph), 0);
        page.high = ph.HighResolution();
        page.wide = ph.Wide();
        page.bits.Width = kv::fax::kFaxWidthNormal;
        page.bits.Stride = kv::fax::kFaxWidthNormal / 8;
        kv::fax::TFaxUnpacker unpacker([&page](bool, bool, const uint8_t* line, int n, int) {
            ++page.lines;
            if (n != page.bits.Stride) {
                ++page.otherWidths;
                n = std::min(n, page.bits.Stride);
            }
            page.bits.Bits.insert(page.bits.Bits.end(), line, line + n);
            page.bits.Bits.resize(size_t(page.lines) * size_t(page.bits.Stride), 0);
            return 0;
        });
        unpacker.ClearFlag(kv::fax::TFaxUnpacker::ufDoubleHeight);  // lines as stored
        EXPECT_EQ(unpacker.DecodePage(apf, p), 0);
        page.bits.Height = page.lines;
        out.push_back(std::move(page));
    }
    return out;
}

// Where a box of a page `w` x `h` lands on the 1728 x 2236 fax page.
Box stretched(const Box& b, int w, int h) {
    return {b[0] * 1728 / w, b[1] * 2236 / h, b[2] * 1728 / w, b[3] * 2236 / h};
}

// Pixels of the page that contradict the boxes beyond `slack` pixels at their edges:
// white ones well inside a box, black ones well away from every box.
struct Strays {
    long whiteInside = 0, blackOutside = 0;
};
Strays straysOf(const kv::fax::TMonoBitmap& page, const std::vector<Box>& boxes, int slack) {
    Strays s;
    for (int y = 0; y < page.Height; ++y)
        for (int x = 0; x < page.Width; ++x) {
            bool inside = false, near = false;
            for (const Box& b : boxes) {
                inside |= x >= b[0] + slack && x < b[2] - slack && y >= b[1] + slack && y < b[3] - slack;
                near |= x >= b[0] - slack && x < b[2] + slack && y >= b[1] - slack && y < b[3] + slack;
            }
            const bool black = page.Black(x, y);
            s.whiteInside += inside && !black;
            s.blackOutside += !near && black;
        }
    return s;
}

// Black runs met along a column (or a row) of the page between `from` and `to`.
int runsAlong(const kv::fax::TMonoBitmap& page, bool column, int at, int from, int to) {
    int runs = 0;
    bool before = false;
    for (int i = from; i < to; ++i) {
        const bool black = column ? page.Black(at, i) : page.Black(i, at);
        runs += black && !before;
        before = black;
    }
    return runs;
}

class GatewayAttachments : public ::testing::Test {
protected:
    TempDir root{"kvgwatt"};
    fs::path folder = root.path() / "Attachments" / "msg1";
    fs::path work = root.path() / "working";
    std::vector<std::string> logged;
    void SetUp() override {
        fs::create_directories(folder);
        fs::create_directories(work);
        fs::create_directories(root.path() / "etc");
    }
    TRAAttachments make(AttachmentLimits limits = {}) {
        return TRAAttachments(folder.string(), work.string(), [this](const std::string& t) { logged.push_back(t); },
                              std::chrono::milliseconds(0), limits);
    }
    int pagesOfJob(const AttachmentResult& r) {
        int err = 0;
        zip_t* z = zip_open(r.jobZip.c_str(), ZIP_RDONLY, &err);
        if (!z) return -1;
        EXPECT_EQ(zip_get_num_entries(z, 0), 1);
        EXPECT_STREQ(zip_get_name(z, 0, 0), "JobBlobApf.apf");
        zip_discard(z);
        return make().PagesInApfFile((folder / "JobBlobApf.apf").string());
    }
};

TEST_F(GatewayAttachments, NamesFromOutsideBecomeBaseNamesOrAreRefused) {
    struct Case {
        std::string name;
        std::optional<std::string> safe;
    } cases[] = {
        {"report.txt", "report.txt"}, {"../x", "x"},     {"/etc/x", "x"},       {"a\\..\\x", "x"},
        {"dir/sub/", std::nullopt},   {"..", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
        {"-rf.txt", std::nullopt},    {"a\nb.txt", std::nullopt}, {"tab\t.txt", std::nullopt},
        {std::string(256, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeAttachmentName(c.name), c.safe) << c.name;
}

TEST_F(GatewayAttachments, HostileNamesWriteNothingOutsideTheMailFolder) {
    const auto before = treeOf(root.path());
    // A link planted under an attachment's name is replaced, not followed.
    fs::create_symlink(root.path() / "etc" / "target", folder / "x");
    const std::string zip = zipFile(root.path(), {{"../../evil.txt", "evil"}, {"/abs/abs.txt", "abs"},
                                                  {"sub\\..\\..\\win.txt", "win"}, {"dir/", ""}, {"..", "dots"}});
    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments({{"../x", "one"}, {"/etc/x", "two"}, {"a\\..\\x", "three"},
                                           {"..", "refused"}, {"-rf", "refused"}, {"bundle.zip", zip}},
                                          r));
    auto after = treeOf(root.path());
    for (const auto& p : before) after.erase(p);
    // Only the mail's own folder changed.
    for (const auto& p : after) EXPECT_TRUE(p.starts_with("Attachments/msg1/")) << p;
    EXPECT_FALSE(fs::exists(root.path() / "etc" / "target"));
    EXPECT_EQ(readFile(folder / "x"), "three");  // the last of the same name wins
    EXPECT_FALSE(fs::is_symlink(folder / "x"));
    EXPECT_EQ(readFile(folder / "evil.txt"), "evil");
    EXPECT_EQ(readFile(folder / "abs.txt"), "abs");
    EXPECT_EQ(readFile(folder / "win.txt"), "win");
    EXPECT_EQ(r.pages, 3);  // the three text files, one page each
}

TEST_F(GatewayAttachments, ZipBombAndTooManyEntriesFailWithinTheCaps) {
    AttachmentLimits limits;
    limits.maxUnpackedBytes = 1 << 20;
    AttachmentResult r;
    const std::string bomb = zipFile(root.path(), {{"small.txt", "hello"}, {"bomb.txt", std::string(8 << 20, '\0')}});
    EXPECT_LT(bomb.size(), 64u << 10);
    EXPECT_FALSE(make(limits).ProcessAttachments({{"bomb.zip", bomb}}, r));
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(folder)) total += fs::file_size(e.path());
    EXPECT_LT(total, (1u << 20) + bomb.size() + 1);
    EXPECT_FALSE(fs::exists(folder / "bomb.txt"));

    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i) + ".dat", "x"});
    EXPECT_FALSE(make().ProcessAttachments({{"many.zip", zipFile(root.path(), many)}}, r));
    size_t files = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u);  // the archive itself, nothing unpacked
    bool told = false;
    for (const auto& l : logged) told |= l.find("more than 1000 entries") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(GatewayAttachments, EveryHandledTypeBecomesPagesOfOneDocument) {
    AttachmentResult r;
    const std::string zip = zipFile(root.path(), {{"inner/b.txt", "zipped text\r\n"}, {"c.tif", sharedStripTiff(1, 1728, 1100)}});
    ASSERT_TRUE(make().ProcessAttachments({{"a.TXT", "plain text\r\nsecond line\r\n"},
                                           {"d.tif", sharedStripTiff(3, 1728, 2200)},
                                           {"e.pcx", pcxFile(300, 200)},
                                           {"f.dcx", dcxFile({pcxFile(200, 100), pcxFile(100, 50)})},
                                           {"g.bmp", bmpFile(200, 120)},
                                           {"h.rtf", rtfFile(20)},
                                           {"bundle.zip", zip},
                                           {"ignored.doc", "not handled"},
                                           {"cover.fcp", "cover template"}},
                                          r))
        << ::testing::PrintToString(logged);
    // a, b (zipped), c (zipped), d x3, e, f x2, g, h
    EXPECT_EQ(r.pages, 11);
    EXPECT_EQ(pagesOfJob(r), 11);
    EXPECT_TRUE(r.coverFound);
    EXPECT_EQ(fs::path(r.coverPath).filename(), "cover.fcp");
    EXPECT_TRUE(fs::exists(folder / "zzzh.txt"));
    // The TIFF's page files are gone from the work folder.
    EXPECT_TRUE(fs::is_empty(work));
}

// Whatever its size and resolution, every TIFF page is drawn onto a fine letter page at the
// fax width, its marks where the stretch puts them.
TEST_F(GatewayAttachments, TiffPagesBecomeFineLetterPagesAtTheFaxWidth) {
    struct Source {
        std::string name;
        uint16_t compression;
        std::vector<Sheet> sheets;
    };
    const std::vector<Source> sources = {
        {"1fax.tif", COMPRESSION_CCITTFAX3,  // standard resolution
         {{1728, 1100, 204, 98, {{300, 150, 900, 200}}},
          {1728, 1100, 204, 98, {{300, 400, 900, 450}}},
          {1728, 1100, 204, 98, {{300, 650, 900, 700}, {1600, 1000, 1700, 1090}}}}},
        {"2a4.tif", COMPRESSION_CCITTFAX4, {{1654, 2339, 200, 200, {{400, 1000, 800, 1100}}}}},  // A4
        {"3letter.tiff", COMPRESSION_NONE, {{850, 1100, 100, 100, {{100, 500, 300, 550}}}}},
    };
    std::vector<GatewayAttachment> mail;
    std::vector<std::pair<const Sheet*, std::string>> expected;  // in page order
    for (const auto& src : sources) {
        const fs::path file = root.path() / src.name;
        writeBilevelTiff(file, src.sheets, src.compression);
        mail.push_back({src.name, readFile(file)});
        for (const auto& sheet : src.sheets)
            expected.emplace_back(&sheet, src.name + " page " + std::to_string(expected.size() + 1));
    }
    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments(mail, r)) << ::testing::PrintToString(logged);
    EXPECT_EQ(r.pages, 5);
    const auto pages = pagesOfJobZip(r.jobZip, root.path());
    ASSERT_EQ(pages.size(), 5u);
    for (size_t i = 0; i < pages.size(); ++i) {
        const FaxPage& page = pages[i];
        const Sheet& sheet = *expected[i].first;
        SCOPED_TRACE(expected[i].second);
        EXPECT_TRUE(page.high);
        EXPECT_FALSE(page.wide);
        EXPECT_EQ(page.lines, 2236);
        EXPECT_EQ(page.otherWidths, 0);
        std::vector<Box> marks;
        for (const Box& b : sheet.black) marks.push_back(stretched(b, sheet.width, sheet.height));
        const Strays strays = straysOf(page.bits, marks, 2);
        EXPECT_EQ(strays.whiteInside, 0);
        EXPECT_EQ(strays.blackOutside, 0);
    }
    // No page bitmap or page APF is left behind.
    EXPECT_TRUE(fs::is_empty(work));
}

// Shrinking a denser page keeps its one-pixel lines, each as a line of its own; a colour
// page is made black and white where its marks are.
TEST_F(GatewayAttachments, ShrunkAndColourPagesKeepTheirMarks) {
    // A letter page at 400 dpi: 40 thin rows and 40 thin columns, 9 pixels apart.
    Sheet dense{3400, 4400, 400, 400, {}};
    for (int k = 0; k < 40; ++k) {
        dense.black.push_back({1000, 1000 + 9 * k, 2000, 1001 + 9 * k});
        dense.black.push_back({2400 + 9 * k, 2500, 2401 + 9 * k, 3500});
    }
    writeBilevelTiff(root.path() / "dense.tif", {dense}, COMPRESSION_CCITTFAX4);
    const Sheet colour{1275, 1650, 150, 150, {{200, 300, 700, 400}}};
    writeRgbTiff(root.path() / "colour.tif", colour);

    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments(
        {{"a.tif", readFile(root.path() / "colour.tif")}, {"b.tif", readFile(root.path() / "dense.tif")}}, r))
        << ::testing::PrintToString(logged);
    const auto pages = pagesOfJobZip(r.jobZip, root.path());
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& page : pages) {
        EXPECT_EQ(page.lines, 2236);
        EXPECT_TRUE(page.high);
    }

    const auto& shrunk = pages[1].bits;
    const Box rows = stretched({1000, 1000, 2000, 1000 + 9 * 40}, dense.width, dense.height);
    const Box cols = stretched({2400, 2500, 2400 + 9 * 40, 3500}, dense.width, dense.height);
    EXPECT_EQ(runsAlong(shrunk, true, (rows[0] + rows[2]) / 2, rows[1] - 2, rows[3] + 2), 40);
    EXPECT_EQ(runsAlong(shrunk, false, (cols[1] + cols[3]) / 2, cols[0] - 2, cols[2] + 2), 40);
    EXPECT_EQ(straysOf(shrunk, {rows, cols}, 2).blackOutside, 0);

    // The colour page goes through the converter's dither: a black mark stays almost all black.
    const Box mark = stretched(colour.black.front(), colour.width, colour.height);
    const Strays strays = straysOf(pages[0].bits, {mark}, 2);
    const long inside = long(mark[2] - mark[0] - 4) * (mark[3] - mark[1] - 4);
    EXPECT_LT(strays.whiteInside, inside / 20);
    EXPECT_EQ(strays.blackOutside, 0);
    EXPECT_TRUE(fs::is_empty(work));
}

// A few bytes can stand for thousands of pages: a document over the cap is refused, a TIFF
// before any of its pages is made.
TEST_F(GatewayAttachments, MorePagesThanTheCapMakeNoDocument) {
    AttachmentLimits cap;
    cap.maxPages = 3;
    struct Case {
        std::string what;
        std::vector<GatewayAttachment> files;
        bool over;
    } cases[] = {
        {"3 pages in all", {{"a.txt", "1\f2"}, {"d.tif", sharedStripTiff(1, 1728, 100)}}, false},
        {"a text of 4 pages", {{"a.txt", "1\f2\f3\f4"}}, true},
        {"two texts of 2 pages", {{"a.txt", "1\f2"}, {"b.txt", "3\f4"}}, true},
        {"a TIFF of 4 pages", {{"d.tif", sharedStripTiff(4, 1728, 100)}}, true},  // last: see below
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        logged.clear();
        AttachmentResult r;
        EXPECT_EQ(make(cap).ProcessAttachments(c.files, r), !c.over) << c.what << ::testing::PrintToString(logged);
        EXPECT_EQ(r.tooManyPages, c.over) << c.what;
        EXPECT_EQ(fs::exists(folder / "JobBlobZip.Zip"), !c.over) << c.what;
        if (!c.over) {
            EXPECT_EQ(r.pages, 3) << c.what;
        }
        EXPECT_TRUE(fs::is_empty(work)) << c.what;
    }
    EXPECT_FALSE(fs::exists(folder / "d.apf"));  // the TIFF over the cap was never converted
}

TEST_F(GatewayAttachments, CoverOnlyAndBrokenFiles) {
    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments({{"cover.fcp", "cover template"}, {"notes.doc", "x"}}, r));
    EXPECT_EQ(r.pages, 0);
    EXPECT_TRUE(r.coverFound);
    EXPECT_FALSE(fs::exists(r.jobZip));

    // A TIFF whose second page is damaged (its width 0): its first page alone is no document.
    std::string damaged = sharedStripTiff(2, 1728, 100);
    const size_t lastDirectory = damaged.size() - (2 + 8 * 12 + 4);
    damaged[lastDirectory + 2 + 8] = damaged[lastDirectory + 2 + 9] = '\0';
    for (const auto& bad : std::vector<GatewayAttachment>{{"broken.tif", "not a tiff"}, {"broken.zip", "not a zip"},
                                                          {"broken.pcx", "no"}, {"broken.apf", "no apf"},
                                                          {"page2.tif", damaged}}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        EXPECT_FALSE(make().ProcessAttachments({{"fine.txt", "fine"}, bad}, r)) << bad.fileName;
        EXPECT_TRUE(fs::is_empty(work)) << bad.fileName;
    }
    EXPECT_FALSE(fs::exists(folder / "page2.apf"));
}

}  // namespace
