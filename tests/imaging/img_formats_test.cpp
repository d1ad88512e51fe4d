// PDF, BMP and JPEG output and the image facts: PDF pages checked with poppler and qpdf and
// rendered back against the fax raster; the first page's BMP and JPEG read back; the
// output format chosen by the destination's extension.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "fax/format/faxcodes.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/kvimgadmin.h"
#include "imaging_support.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

namespace {

// "Page    2 size: 622.08 x 792 pts" lines of pdfinfo.
std::vector<std::pair<double, double>> pdfPageSizes(const std::string& pdf, int pages) {
    std::vector<std::pair<double, double>> out;
    const std::string info =
        kvtest::runCommand("pdfinfo -f 1 -l " + std::to_string(pages) + " '" + pdf + "'");
    // The page number is matched but not captured, so sizes come back in the order printed. Output
    // without such lines gives an empty vector, which is why callers check the count before they
    // index.
    std::regex re(R"(Page\s+\d+\s+size:\s+([0-9.]+) x ([0-9.]+) pts)");
    for (std::sregex_iterator it(info.begin(), info.end(), re), end; it != end; ++it)
        out.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return out;
}

// Smoothing is off and the scale is fixed at 1728 x 2200, so the result can be set pixel by pixel
// against a fax page of that size. With -singlefile pdftoppm adds no page number to the name, and
// base + ".pbm" is the file to read.
kv::fax::TMonoBitmap renderPage(const std::string& pdf, int page, const fs::path& dir) {
    const std::string base = (dir / ("r" + std::to_string(page))).string();
    kvtest::runCommand("pdftoppm -mono -aa no -aaVector no -scale-to-x 1728 -scale-to-y 2200 -singlefile -f " +
                       std::to_string(page) + " -l " +
                       std::to_string(page) + " '" + pdf + "' '" + base + "'");
    return kvtest::readPbm(base + ".pbm");
}

}  // namespace

TEST(ImgPdf, ThreePagesAtTheirTrueSizeMatchTheFaxRaster) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string(), tif = (dir / "fax.tif").string();
    // Normal resolution (doubled) and fine pages.
    kvtest::makeApf(apf, 3, false, 1100, 5);
    ASSERT_TRUE(UnpackApfToTiff(apf, tif));

    struct Case {
        const char* name;
        std::string source;
    } cases[] = {{"from TIFF", tif}, {"from APF", apf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sources write to this name, so the second round also has to replace the PDF left by
        // the first.
        const std::string pdf = (dir / "out.pdf").string();
        std::string err;
        ASSERT_TRUE(ConvertFaxToPdf(c.source, pdf, err)) << err;
        int status = 0;
        const std::string check = kvtest::runCommand("qpdf --check '" + pdf + "'", &status);
        EXPECT_EQ(status, 0) << check;
        const auto sizes = pdfPageSizes(pdf, 3);
        ASSERT_EQ(sizes.size(), 3u);
        for (const auto& s : sizes) {
            // Points are pixels / dpi * 72: 1728 / 200 * 72 = 622.08 wide and 2200 / 200 * 72 =
            // 792 high.
            EXPECT_NEAR(s.first, 1728 / 200.0 * 72, 0.01);  // 8.64 in
            EXPECT_NEAR(s.second, 2200 / 200.0 * 72, 0.01);  // 11 in
        }
        // Lossless and small: three pages of CCITT data, far below the raw bitmaps.
        EXPECT_LT(fs::file_size(pdf), 3 * 1728 * 2200 / 8 / 10);
        for (int p = 1; p <= 3; ++p) {
            // The APF is the reference in both rounds, so a pixel lost on the way through the TIFF
            // would show here too.
            const auto expected = kvtest::unpackedPage(apf, p);
            const auto seen = renderPage(pdf, p, dir.path());
            ASSERT_EQ(seen.Width, 1728);
            ASSERT_EQ(seen.Height, 2200);
            // A render may stray by fewer than one pixel per thousand black ones. The division is
            // in whole numbers and the comparison strict, so a page with under 1000 black pixels
            // could not pass.
            EXPECT_LT(kvtest::renderMismatches(seen, expected), kvtest::blackPixels(expected) / 1000) << "page " << p;
            // The embedded image itself is the exact page.
            const std::string img = (dir.path() / ("img" + std::to_string(p))).string();
            // pdfimages takes out the stored image without page scaling, hence the demand for no
            // differing pixel at all. It adds "-000.pbm" to the given root for the first image.
            kvtest::runCommand("pdfimages -f " + std::to_string(p) + " -l " + std::to_string(p) + " '" + pdf + "' '" +
                               img + "'");
            EXPECT_EQ(kvtest::differingPixels(kvtest::readPbm(img + "-000.pbm"), expected), 0) << "page " << p;
        }
    }
}

TEST(ImgPdf, PageSizeFollowsTheTiffResolution) {
    kvtest::TempDir dir;
    const std::string tif = (dir / "in.tif").string(), pdf = (dir / "in.pdf").string();
    {
        TTiffPageWriter w(tif);
        TImagePage p;
        p.Mono = kvtest::patternPage(1728, 1100, 3);
        // Unequal resolutions bring a mix-up of the axes to light: the page must measure 1728 /
        // 204 * 72 = 609.88 by 1100 / 98 * 72 = 808.16 points.
        p.XRes = 204;
        p.YRes = 98;
        w.AddPage(p);
        w.Commit();
    }
    // If the conversion returned true but left this text in place, pdfinfo would find no page size
    // in it and the count below would fail.
    kvtest::writeFile(pdf, "an older file that must go");
    TKVImgAdmin img;
    ASSERT_TRUE(img.ConvertToPdf(tif, pdf));
    const auto sizes = pdfPageSizes(pdf, 1);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_NEAR(sizes[0].first, 1728 / 204.0 * 72, 0.01);
    EXPECT_NEAR(sizes[0].second, 1100 / 98.0 * 72, 0.01);
    EXPECT_FALSE(img.ConvertToPdf((dir / "none.tif").string(), pdf));
}

// Pages of their own sizes in one file, a colour page among them: each renders whole at its
// own resolution, the last rows of a page whose height is no whole number of points included.
TEST(ImgPdf, MixedPagesRenderWholeAtTheirOwnSize) {
    kvtest::TempDir dir;
    const std::string tif = (dir / "mixed.tif").string(), pdf = (dir / "mixed.pdf").string();
    TImagePage full, strip, colour;
    // These two pages keep the default resolution, which the expected height of 37 / 200 * 72
    // points takes to be 200 dpi.
    full.Mono = kvtest::patternPage(1728, 1100, 7);
    strip.Mono = kvtest::patternPage(1728, 100, 8);
    // Height and Bits are cut together, so the buffer still holds exactly Stride bytes for each of
    // the 37 rows.
    strip.Mono.Height = 37;  // 13.32 points high
    strip.Mono.Bits.resize(size_t(strip.Mono.Stride) * 37);
    for (int y = 35; y < 37; ++y) std::fill_n(strip.Mono.Row(y), 100, uint8_t(0xFF));  // 800 black pixels
    colour.Rgb.Width = 60;
    colour.Rgb.Height = 40;
    colour.XRes = colour.YRes = 100;
    colour.Rgb.Pixels.resize(size_t(60) * 40 * 3);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) {
            // Three bytes per pixel and no padding between rows: pixel (50, 35) starts at byte (35
            // * 60 + 50) * 3 = 6450 and gets 0, 200, 255.
            uint8_t* px = &colour.Rgb.Pixels[(size_t(y) * 60 + size_t(x)) * 3];
            px[0] = x < 30 ? 255 : 0;  // red left, blue right, a green band below
            px[1] = y >= 30 ? 200 : 0;
            px[2] = x < 30 ? 0 : 255;
        }
    {
        TTiffPageWriter w(tif);
        w.AddPage(full);
        w.AddPage(strip);
        w.AddPage(colour);
        w.Commit();
    }
    std::string err;
    ASSERT_TRUE(ConvertFaxToPdf(tif, pdf, err)) << err;
    int status = 0;
    const std::string check = kvtest::runCommand("qpdf --check '" + pdf + "'", &status);
    EXPECT_EQ(status, 0) << check;
    const auto sizes = pdfPageSizes(pdf, 3);
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_NEAR(sizes[1].second, 37 / 200.0 * 72, 0.01);
    EXPECT_NEAR(sizes[2].first, 60 / 100.0 * 72, 0.01);
    const std::string list = kvtest::runCommand("pdfimages -list '" + pdf + "'");
    // The black and white pages must stay fax coded even though a colour page shares the file.
    EXPECT_NE(list.find("ccitt"), std::string::npos) << list;

    struct Mono {
        int page;
        const TMonoBitmap& expected;
    } mono[] = {{1, full.Mono}, {2, strip.Mono}};
    for (const auto& m : mono) {
        SCOPED_TRACE("page " + std::to_string(m.page));
        const std::string base = (dir.path() / ("m" + std::to_string(m.page))).string();
        // The output height is the page's own, one output row per raster row. A strip page rounded
        // down to 13 points would have room for only about 36 of its 37 rows.
        kvtest::runCommand("pdftoppm -mono -aa no -aaVector no -scale-to-x 1728 -scale-to-y " +
                           std::to_string(m.expected.Height) + " -singlefile -f " + std::to_string(m.page) + " -l " +
                           std::to_string(m.page) + " '" + pdf + "' '" + base + "'");
        const auto seen = kvtest::readPbm(base + ".pbm");
        ASSERT_EQ(seen.Width, 1728);
        ASSERT_EQ(seen.Height, m.expected.Height);
        EXPECT_LT(kvtest::renderMismatches(seen, m.expected), kvtest::blackPixels(m.expected) / 1000);
        // The page's last row is there, not cut off at a whole number of points.
        int lastRowBlack = 0;
        // Counts the black pixels among the first 800 of the last row. Only the strip page has a
        // known last row, all 800 black, and the limit of 790 leaves a little room for the
        // renderer.
        for (int x = 0; x < 800; ++x) lastRowBlack += seen.Black(x, seen.Height - 1);
        if (m.page == 2) {
            EXPECT_GT(lastRowBlack, 790);
        }
    }
    const std::string base = (dir.path() / "c").string();
    // At 60 x 40 one output pixel stands for one source pixel, so colours can be looked up by
    // their source coordinates.
    kvtest::runCommand("pdftoppm -scale-to-x 60 -scale-to-y 40 -singlefile -f 3 -l 3 '" + pdf + "' '" + base + "'");
    const std::string ppm = kvtest::readFile(base + ".ppm");
    const std::string head = "P6\n60 40\n255\n";
    ASSERT_EQ(ppm.substr(0, head.size()), head);
    auto at = [&](int x, int y) {
        // The pixel data starts right after the header, which the check above has pinned down to
        // its exact bytes.
        const size_t k = head.size() + (size_t(y) * 60 + size_t(x)) * 3;
        return std::array<int, 3>{uint8_t(ppm[k]), uint8_t(ppm[k + 1]), uint8_t(ppm[k + 2])};
    };
    // The sampled points lie at least five pixels from a colour border, so blending at the borders
    // cannot reach them. Exact equality also means the colours must come through without loss.
    EXPECT_EQ(at(5, 5), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(at(50, 5), (std::array<int, 3>{0, 0, 255}));
    EXPECT_EQ(at(50, 35), (std::array<int, 3>{0, 200, 255}));
}

namespace {

struct JpegInfo {
    int width = 0, height = 0, components = 0, xdpi = 0;
};

// Reads the header only and decodes no pixels. A file that cannot be opened gives an info of
// zeros, which fails the caller's size checks.
JpegInfo readJpeg(const std::string& path) {
    JpegInfo info;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return info;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // libjpeg needs its error manager in place before jpeg_create_decompress, which may already
    // report through it.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    if (jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK) {
        info.width = int(d.image_width);
        info.height = int(d.image_height);
        info.components = d.num_components;
        // Unit 1 means dots per inch; with other units the density is no dpi value and 0 is
        // returned.
        info.xdpi = d.density_unit == 1 ? d.X_density : 0;
    }
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return info;
}

// Puts four bytes together, lowest first: C0 06 00 00 gives 0x6C0 = 1728. The cast to uint8_t
// keeps a signed char such as C0 from spreading its sign into the higher bits. The caller makes
// sure that at + 3 lies inside the string.
uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace

TEST(ImgConvert, TheDestinationExtensionChoosesTheFormat) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string(), tif = (dir / "fax.tif").string();
    kvtest::makeApf(apf, 3, false, 1100, 9);
    ASSERT_TRUE(UnpackApfToTiff(apf, tif));

    TKVImgAdmin img;
    // BMP: first page only, 1 bit per pixel, at the page's size and resolution.
    ASSERT_TRUE(img.ConvertImage(tif, (dir / "p1.BMP").string()));
    const std::string bmp = kvtest::readFile(dir / "p1.BMP");
    // 62 bytes are the 14-byte file header, the 40-byte info header and two 4-byte palette
    // entries. This check must stop the test first, as the fixed offsets below are read without
    // one.
    ASSERT_GT(bmp.size(), 62u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 18), 1728u);
    EXPECT_EQ(le32(bmp, 22), 2200u);
    EXPECT_EQ(uint8_t(bmp[28]), 1);
    // 200 / 0.0254 = 7874.02, stored as a whole number.
    EXPECT_EQ(le32(bmp, 38), 7874u);  // 200 dpi in pixels per metre
    // BMP rows are padded to 4 bytes; 1728 is a multiple of 32, so a row is 54 * 4 = 216 bytes and
    // the file 62 + 475200 = 475262.
    EXPECT_EQ(bmp.size(), 62u + (1728 / 32 * 4) * 2200u);
    // The bottom-up rows hold the page: compare its first row with the TIFF's.
    const auto pages = kvtest::readTiff(tif);
    // The page's first row is stored last, after 2199 others: 62 + 2199 * 216 = 475046.
    const size_t topRow = 62 + size_t(2199) * (1728 / 8);
    EXPECT_EQ(bmp.substr(topRow, 216), std::string(reinterpret_cast<const char*>(pages[0].raster.Row(0)), 216));

    // JPEG: first page in 256 grey levels.
    ASSERT_TRUE(img.ConvertImage(tif, (dir / "p1.jpg").string()));
    const JpegInfo j = readJpeg((dir / "p1.jpg").string());
    EXPECT_EQ(j.width, 1728);
    EXPECT_EQ(j.height, 2200);
    EXPECT_EQ(j.components, 1);
    EXPECT_EQ(j.xdpi, 200);

    // TIFF copy: every page; PDF: one file of three pages.
    ASSERT_TRUE(img.ConvertImage(tif, (dir / "copy.tif").string()));
    EXPECT_EQ(kvtest::readTiff((dir / "copy.tif").string()).size(), 3u);
    // The mixed case here, like the capitals of p1.BMP, shows that the extension is matched
    // without regard to case.
    ASSERT_TRUE(img.ConvertImage(tif, (dir / "all.Pdf").string()));
    EXPECT_EQ(pdfPageSizes((dir / "all.Pdf").string(), 3).size(), 3u);

    // Other extensions write nothing.
    for (const char* name : {"x.tiff", "x.png", "x"}) {
        EXPECT_FALSE(img.ConvertImage(tif, (dir / name).string())) << name;
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    // A source that is no image gives false; for a TIFF copy it raises.
    kvtest::writeFile(dir / "junk.tif", "junk");
    EXPECT_FALSE(img.ConvertImage((dir / "junk.tif").string(), (dir / "j.bmp").string()));
    EXPECT_FALSE(img.LastError().empty());
    EXPECT_THROW(img.ConvertImage((dir / "junk.tif").string(), (dir / "j.tif").string()), EBadGraphicsFormat);
    std::string err;
    EXPECT_FALSE(ConvertFaxToPdf((dir / "junk.tif").string(), (dir / "j.pdf").string(), err));
    EXPECT_NE(err.find("Unsupported graphics"), std::string::npos) << err;
}

TEST(ImgInfo, FactsOfTiffAndApfFiles) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string(), tif = (dir / "fax.tif").string();
    kvtest::makeApf(apf, 3, false, 1100, 2);
    ASSERT_TRUE(UnpackApfToTiff(apf, tif));
    // The same bytes under another extension: the table below expects one page for this copy and
    // three for the .tif, so the page count depends on the name.
    fs::copy_file(tif, dir / "fax.dat");

    struct Case {
        std::string file;
        int pages;
    } cases[] = {{tif, 3}, {(dir / "fax.dat").string(), 1}, {apf, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new object for each file, so no facts can carry over from the one before.
        TKVImgAdmin img;
        img.LoadImageInfo(c.file);
        EXPECT_EQ(img.FileName(), c.file);
        EXPECT_EQ(img.PageCount(), c.pages);
        EXPECT_EQ(img.Width(), 1728);
        // The APF was made with 1100 lines, yet it must report the doubled height and 200 dpi,
        // just as its TIFF does.
        EXPECT_EQ(img.Height(), 2200);
        EXPECT_EQ(img.HorzResolution(), 200);
        EXPECT_EQ(img.VertResolution(), 200);
        EXPECT_EQ(img.ImageFormat(), ifBlackWhite);
        EXPECT_EQ(img.BitsPerPixel(), 1);
    }
    TKVImgAdmin img;
    // A missing file raises nothing here; it shows as zero pages and an empty name.
    img.LoadImageInfo((dir / "none.tif").string());
    EXPECT_EQ(img.PageCount(), 0);
    EXPECT_EQ(img.FileName(), "");
}
