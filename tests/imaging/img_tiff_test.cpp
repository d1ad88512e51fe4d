// APF to TIFF and TIFF to APF: page sizes, coding and resolution as libtiff reads them,
// rasters against the unpacker, lost pages reported, and round trips over TIFF variants.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/kvimgadmin.h"
#include "imaging_support.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

// Converts faxes to TIFF and TIFF files to faxes, and compares the pictures pixel by pixel. For
// generated faxes the reference is the page as unpackedPage decodes it; for generated TIFF files
// it is the bitmap that was drawn, which writeFixture hands back. Faxes that are cut short,
// missing or not faxes at all show what each conversion variant returns, reports and leaves on
// disk. The remaining tests read TIFF pages out of order and run two conversions at once. Each
// test works in a temporary folder of its own, which lets some of them count the files left there.
TEST(ImgApfToTiff, NormalPagesAreDoubledGroup4At200DpiAndMatchTheUnpacker) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string(), tif = (dir / "fax.tif").string();
    kvtest::makeApf(apf, 3, /*high=*/false, 1100, 7);
    ASSERT_TRUE(UnpackApfToTiff(apf, tif));
    const auto pages = kvtest::readTiff(tif);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(pages[i].width, 1728u);
        // A normal resolution page has half the lines of a fine one, so the 1100 lines are written
        // twice each, giving 2200 lines and the same 200 dpi both ways.
        EXPECT_EQ(pages[i].height, 2200u);
        EXPECT_EQ(pages[i].compression, COMPRESSION_CCITTFAX4);
        EXPECT_FLOAT_EQ(pages[i].xres, 200.f);
        EXPECT_FLOAT_EQ(pages[i].yres, 200.f);
        const auto expected = kvtest::unpackedPage(apf, int(i) + 1);
        // The floor on black pixels keeps the comparison below from succeeding on two blank pages.
        EXPECT_GT(kvtest::blackPixels(expected), 1000);
        EXPECT_EQ(kvtest::differingPixels(pages[i].raster, expected), 0);
    }
    // No work files are left beside the fax.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Fine pages are not doubled: 2000 lines in the fax stay 2000 in the TIFF.
TEST(ImgApfToTiff, HighResolutionPagesKeepTheirLineCount) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fine.apf").string(), tif = (dir / "fine.tif").string();
    kvtest::makeApf(apf, 1, /*high=*/true, 2000, 3);
    // The text starts out non-empty to show that a successful conversion clears it.
    std::string err = "old";
    ASSERT_TRUE(UnpackApfToTiffWithError(apf, tif, err));
    EXPECT_EQ(err, "");
    const auto pages = kvtest::readTiff(tif);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].height, 2000u);
    EXPECT_EQ(kvtest::differingPixels(pages[0].raster, kvtest::unpackedPage(apf, 1)), 0);
}

// A fax of `pages` pages whose last page is cut short in the file, as a dropped line leaves it.
static void makeFaxWithDamagedPage(const std::string& apf, int pages) {
    kvtest::makeApf(apf, pages, false, 600, 11);
    TApfFileHeader fh;
    TApfPageHeader ph;
    uint64_t dataAt = 0;
    // An ASSERT returns from this helper and not from the test that called it, and it needs the
    // void return type.
    ASSERT_EQ(ReadApfPageHeader(apf, pages, fh, ph, &dataAt), 0);
    fs::resize_file(apf, dataAt + ph.ImageLength / 2);
}

// What each variant makes of a damaged page: the first two keep the good pages and answer
// true, naming the page left out; the logged variant stops at it.
TEST(ImgApfToTiff, APageThatCannotBeDecodedIsLeftOutAndTheOtherPagesAreKept) {
    struct Case {
        int pages, damaged;  // the last page is the damaged one
    };
    // One fax has two good pages before the damaged one, the other has a single good page.
    for (const Case c : {Case{3, 3}, Case{2, 2}}) {
        SCOPED_TRACE(std::to_string(c.damaged) + " of " + std::to_string(c.pages));
        kvtest::TempDir dir;
        const std::string apf = (dir / "bad.apf").string(), tif = (dir / "bad.tif").string();
        makeFaxWithDamagedPage(apf, c.pages);
        // Error texts are compared by their beginning, the failed step with the page number, such
        // as "UnPackPageToBitmap(3)"; what follows is left open.
        const std::string named = "UnPackPageToBitmap(" + std::to_string(c.damaged) + ")";

        // The good pages in order, each the page the unpacker decodes.
        auto expectGoodPages = [&] {
            const auto pages = kvtest::readTiff(tif);
            ASSERT_EQ(pages.size(), size_t(c.pages - 1));
            // Two counters are needed because TIFF pages are numbered without the page left out,
            // while p follows the numbering of the fax.
            int at = 0;
            for (int p = 1; p <= c.pages; ++p) {
                if (p == c.damaged) continue;
                EXPECT_EQ(kvtest::differingPixels(pages[size_t(at++)].raster, kvtest::unpackedPage(apf, p)), 0) << p;
            }
        };
        EXPECT_TRUE(UnpackApfToTiff(apf, tif));
        expectGoodPages();

        std::string err;
        // Success and an error text come together here: the result says that a TIFF was written,
        // the text that it lacks a page.
        EXPECT_TRUE(UnpackApfToTiffWithError(apf, tif, err));
        EXPECT_EQ(err.rfind(named, 0), 0u) << err;
        expectGoodPages();

        err.clear();
        // The TIFF of the call before is still in place, so this failing call also shows whether
        // the old output survives.
        EXPECT_FALSE(UnpackApfToTiffLogged(apf, tif, err));
        EXPECT_EQ(err.rfind(named, 0), 0u) << err;
        expectGoodPages();  // a failed conversion leaves what was there
    }
}

// With its one page damaged the fax has nothing to keep, so the two tolerant variants fail as
// well, and no empty TIFF may be left behind.
TEST(ImgApfToTiff, AFaxWithoutAnyGoodPageStillFails) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "bad.apf").string(), tif = (dir / "bad.tif").string();
    makeFaxWithDamagedPage(apf, 1);
    EXPECT_FALSE(UnpackApfToTiff(apf, tif));
    std::string err;
    EXPECT_FALSE(UnpackApfToTiffWithError(apf, tif, err));
    EXPECT_EQ(err.rfind("UnPackPageToBitmap(1)", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(tif));
}

TEST(ImgApfToTiff, MissingOrBrokenInput) {
    kvtest::TempDir dir;
    const std::string missing = (dir / "none.apf").string(), tif = (dir / "keep.tif").string();
    // An output file from before lets the test see that a conversion failing on its input does not
    // touch it.
    kvtest::writeFile(tif, "old tiff");
    std::string err;
    EXPECT_FALSE(UnpackApfToTiffLogged(missing, tif, err));
    EXPECT_EQ(err, "Inputfile: " + missing + " does not exist");
    EXPECT_EQ(kvtest::readFile(tif), "old tiff");

    EXPECT_FALSE(UnpackApfToTiffWithError(missing, tif, err));
    EXPECT_FALSE(err.empty());

    const std::string notApf = (dir / "text.apf").string();
    kvtest::writeFile(notApf, std::string(200, 'x'));
    EXPECT_FALSE(UnpackApfToTiffWithError(notApf, tif, err));
    // A file that exists but is no fax is reported with the text looked up for the format error
    // code, unlike the missing file above, whose message names the path.
    EXPECT_EQ(err, LookupErrorText(ec::FaxBadFormat));
}

// ---- TIFF to APF and back ----------------------------------------------------------------

struct TiffFixture {
    const char* name;
    int width, height;
    float xres, yres;
    uint16_t compression;
    uint16_t photometric;
    uint32_t rowsPerStrip;  // 0: one strip
    uint16_t fillOrder;
    int pages;
};

// Writes the file page by page and appends each bitmap to drawn in the same order, so drawn[0] is
// what page 1 must show.
static void writeFixture(const std::string& path, const TiffFixture& f,
                         std::vector<kv::fax::TMonoBitmap>& drawn) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (int p = 0; p < f.pages; ++p) {
        // The last argument changes with the page, 20 for the first and 21 for the second, so that
        // a mix-up of pages can show in the comparison.
        auto bm = kvtest::patternPage(f.width, f.height, unsigned(20 + p));
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(f.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(f.height));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        // The tags that describe a page have to be set before its first scanline is written;
        // libtiff refuses to change them afterwards.
        TIFFSetField(t, TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, f.photometric);
        TIFFSetField(t, TIFFTAG_FILLORDER, f.fillOrder);
        // One strip is expressed as a strip as high as the page. With 64 rows a strip, a page of
        // 900 lines takes 15 strips, the last one partly filled.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.rowsPerStrip ? f.rowsPerStrip : uint32_t(f.height));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, f.xres);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, f.yres);
        // Rows pass through a buffer of their own, so the inversion below leaves the bitmap
        // unchanged for the later comparison.
        std::vector<uint8_t> row(size_t(bm.Stride));
        for (int y = 0; y < f.height; ++y) {
            // A set bit is black in the bitmap, as min-is-white wants it. For min-is-black the
            // bits are turned over, 0xF0 becoming 0x0F, so both kinds of file show the same
            // picture.
            for (int k = 0; k < bm.Stride; ++k)
                row[size_t(k)] = f.photometric == PHOTOMETRIC_MINISBLACK ? uint8_t(~bm.Row(y)[k]) : bm.Row(y)[k];
            ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 0);
        }
        // This finishes the page and makes the following tags belong to the next one. The bitmap
        // is moved away after its last use.
        TIFFWriteDirectory(t);
        drawn.push_back(std::move(bm));
    }
    TIFFClose(t);
}

// The variants go from TIFF to fax to TIFF. They cover the codings, strip sizes, bit orders,
// resolutions and widths under which the picture must come through unchanged.
TEST(ImgTiffToApf, RoundTripKeepsTheRaster) {
    const TiffFixture fixtures[] = {
        {"fine G4", 1728, 2200, 200, 200, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, FILLORDER_MSB2LSB, 1},
        {"normal G3 three pages", 1728, 1100, 204, 98, COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 0,
         FILLORDER_MSB2LSB, 3},
        {"uncompressed strips min-is-black", 1728, 900, 200, 200, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 64,
         FILLORDER_MSB2LSB, 2},
        {"narrow packbits odd width", 1700, 700, 300, 300, COMPRESSION_PACKBITS, PHOTOMETRIC_MINISWHITE, 37,
         FILLORDER_MSB2LSB, 1},
        {"lzw reversed fill order", 1728, 500, 200, 100, COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE, 100,
         FILLORDER_LSB2MSB, 1},
        {"wider than a fax line", 2000, 400, 200, 200, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0,
         FILLORDER_MSB2LSB, 1},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        kvtest::TempDir dir;
        const std::string src = (dir / "in.tif").string(), apf = (dir / "out.apf").string(),
                          back = (dir / "back.tif").string();
        std::vector<kv::fax::TMonoBitmap> drawn;
        writeFixture(src, f, drawn);
        ConvertImageToApf(src, apf, (dir / "work").string());
        ASSERT_TRUE(fs::exists(apf));
        EXPECT_FALSE(fs::exists(dir / "work"));  // pages go straight into the fax file: no work files
        ASSERT_TRUE(UnpackApfToTiff(apf, back));
        const auto pages = kvtest::readTiff(back);
        ASSERT_EQ(pages.size(), size_t(f.pages));
        for (int p = 0; p < f.pages; ++p) {
            // A fax line has a fixed width whatever the source had: the 1700 pixel page gains 28
            // columns and the 2000 pixel page loses 272. WidenBitmap brings the drawn page to the
            // same width for the comparison.
            EXPECT_EQ(pages[size_t(p)].width, 1728u);
            // The line count is that of the source at low resolutions too: the 98 dpi page of 1100
            // lines must not come back as 2200.
            EXPECT_EQ(pages[size_t(p)].height, uint32_t(f.height));
            // The fax line holds the first 1728 pixels of each row.
            EXPECT_EQ(kvtest::differingPixels(pages[size_t(p)].raster, WidenBitmap(drawn[size_t(p)], 1728)), 0)
                << "page " << p + 1;
        }
    }
}

// Pages are read from the directory after the current one when asked for in order; any
// other order (back, the same page again, a jump ahead) must still give the page asked for.
TEST(ImgTiffPages, PagesInAnyOrderAreThePagesAskedFor) {
    kvtest::TempDir dir;
    const std::string src = (dir / "in.tif").string();
    const TiffFixture f{"g4", 1728, 300, 200, 200, COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0,
                        FILLORDER_MSB2LSB, 5};
    std::vector<kv::fax::TMonoBitmap> drawn;
    writeFixture(src, f, drawn);
    auto pages = OpenTiffPages(src);
    ASSERT_EQ(pages->PageCount(), 5);
    // The sequence goes forward to 3, back to 2, asks for 2 again, jumps to 5, returns to 1, jumps
    // to 4, moves on to 5 and goes back to 3.
    for (int p : {1, 2, 3, 2, 2, 5, 1, 4, 5, 3}) {
        SCOPED_TRACE(p);
        const TImagePage page = pages->Page(p);
        EXPECT_EQ(kvtest::differingPixels(page.Mono, drawn[size_t(p - 1)]), 0);
        // CodedPage asks once more for the page just read, and must give the same Group 4 data as
        // Page and as a fresh encoding of the drawn bitmap.
        const TImagePage coded = pages->CodedPage(p);
        EXPECT_EQ(coded.G4, page.G4);
        EXPECT_EQ(coded.G4, EncodeG4(drawn[size_t(p - 1)]));
    }
    EXPECT_THROW(pages->Page(6), EInvalidPageNumber);
    // A refused page number must leave the reader usable, so page 1 is read again after the
    // exception.
    EXPECT_EQ(kvtest::differingPixels(pages->Page(1).Mono, drawn[0]), 0);
}

// A missing source and an unreadable one raise different exception types, which lets a caller tell
// them apart; neither may leave a fax file behind.
TEST(ImgTiffToApf, MissingOrUnreadableSourceRaises) {
    kvtest::TempDir dir;
    EXPECT_THROW(ConvertImageToApf((dir / "none.tif").string(), (dir / "x.apf").string(), dir.path().string()),
                 EInOutError);
    kvtest::writeFile(dir / "bad.tif", "not a tiff at all");
    EXPECT_THROW(ConvertImageToApf((dir / "bad.tif").string(), (dir / "x.apf").string(), dir.path().string()),
                 EBadGraphicsFormat);
    EXPECT_FALSE(fs::exists(dir / "x.apf"));
}

// Page counts, heights and resolutions of the two faxes differ, so pages that end up in the wrong
// conversion show as a wrong count or picture. From the second round on the conversions also
// replace existing outputs.
TEST(ImgConcurrent, TwoConversionsInOneFolderKeepTheirOwnPages) {
    kvtest::TempDir dir;
    const std::string a = (dir / "a.apf").string(), b = (dir / "b.apf").string();
    kvtest::makeApf(a, 3, false, 800, 100);
    kvtest::makeApf(b, 2, true, 1200, 200);
    for (int round = 0; round < 3; ++round) {
        // Each thread writes to its own flags and text, and the test reads them after both joins,
        // so no lock is needed. The checks stay on the main thread.
        bool okA = false, okB = false, okPdfA = false, okPdfB = false;
        std::string errA, errB;
        std::thread ta([&] {
            okA = UnpackApfToTiff(a, (dir / "a.tif").string());
            okPdfA = ConvertFaxToPdf(a, (dir / "a.pdf").string(), errA);
        });
        std::thread tb([&] {
            okB = UnpackApfToTiff(b, (dir / "b.tif").string());
            okPdfB = ConvertFaxToPdf(b, (dir / "b.pdf").string(), errB);
        });
        ta.join();
        tb.join();
        ASSERT_TRUE(okA && okB && okPdfA && okPdfB) << errA << errB;
        const auto pa = kvtest::readTiff((dir / "a.tif").string());
        const auto pb = kvtest::readTiff((dir / "b.tif").string());
        ASSERT_EQ(pa.size(), 3u);
        ASSERT_EQ(pb.size(), 2u);
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(kvtest::differingPixels(pa[size_t(p)].raster, kvtest::unpackedPage(a, p + 1)), 0);
        for (int p = 0; p < 2; ++p)
            EXPECT_EQ(kvtest::differingPixels(pb[size_t(p)].raster, kvtest::unpackedPage(b, p + 1)), 0);
    }
    // Only the inputs and the four outputs remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}
