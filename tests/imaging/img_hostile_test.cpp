// Crafted fax and image files against the conversion helpers: many tiny pages, a page too
// tall for PDF, a few kilobytes of TIFF that stand for a huge document, and failed
// conversions that must leave an existing output file as it was.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/imageinputs.h"
#include "fax/imaging/kvimgadmin.h"
#include "imaging_support.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

TEST(ImgHostile, ManyTinyPagesReachTiffAndPdfPageForPage) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "tiny.apf").string();
    kvtest::tinyPagesApf(apf, 1500);
    ASSERT_TRUE(UnpackApfToTiff(apf, (dir / "tiny.tif").string()));
    const auto pages = kvtest::readTiff((dir / "tiny.tif").string());
    ASSERT_EQ(pages.size(), 1500u);
    EXPECT_EQ(pages.back().height, 2u);  // one normal-resolution line, doubled
    std::string err;
    ASSERT_TRUE(ConvertFaxToPdf(apf, (dir / "tiny.pdf").string(), err)) << err;
    TKVImgAdmin info;
    info.LoadImageInfo(apf);
    EXPECT_EQ(info.PageCount(), 1500);
}

TEST(ImgHostile, FailedConversionsLeaveTheExistingOutput) {
    kvtest::TempDir dir;
    const std::string broken = (dir / "broken.apf").string();
    // A sound header whose only page lies past the end of the file.
    std::string bytes(64, '\0');
    TApfFileHeader h = TApfFileHeader::Fresh();
    h.PageCount = 1;
    h.Encode(reinterpret_cast<uint8_t*>(bytes.data()));
    kvtest::writeFile(broken, bytes);
    for (const char* junk : {"broken.apf", "text.apf"}) {
        if (std::string(junk) == "text.apf") kvtest::writeFile(dir / junk, std::string(300, 'x'));
        const std::string src = (dir / junk).string();
        kvtest::writeFile(dir / "out.tif", "old tiff");
        kvtest::writeFile(dir / "out.pdf", "old pdf");
        std::string err;
        EXPECT_FALSE(UnpackApfToTiffWithError(src, (dir / "out.tif").string(), err)) << junk;
        EXPECT_FALSE(err.empty());
        err.clear();
        EXPECT_FALSE(ConvertFaxToPdf(src, (dir / "out.pdf").string(), err)) << junk;
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(kvtest::readFile(dir / "out.tif"), "old tiff") << junk;
        EXPECT_EQ(kvtest::readFile(dir / "out.pdf"), "old pdf") << junk;
    }
}

TEST(ImgHostile, APageTooTallForPdfSaysSo) {
    kvtest::TempDir dir;
    const std::string tif = (dir / "tall.tif").string(), pdf = (dir / "tall.pdf").string();
    kvtest::writeFile(tif, kvtest::sharedStripTiff(1, 1024, 32768));
    kvtest::writeFile(pdf, "old pdf");
    std::string err;
    EXPECT_FALSE(ConvertFaxToPdf(tif, pdf, err));
    EXPECT_NE(err.find("32768"), std::string::npos) << err;
    EXPECT_NE(err.find("at most 32767"), std::string::npos) << err;
    EXPECT_EQ(kvtest::readFile(pdf), "old pdf");
    // One row less is a page PDF takes.
    kvtest::writeFile(tif, kvtest::sharedStripTiff(1, 1024, 32767));
    EXPECT_TRUE(ConvertFaxToPdf(tif, pdf, err)) << err;
}

TEST(ImgHostile, AFewKilobytesOfTiffStopAtTheConversionSizeLimit) {
    kvtest::TempDir dir;
    const std::string tif = (dir / "bomb.tif").string(), apf = (dir / "bomb.apf").string();
    const fs::path work = dir / "work";
    fs::create_directories(work);
    // 800 full pages in under 90 KB; each comes to some 9 KB of fax lines.
    kvtest::writeFile(tif, kvtest::sharedStripTiff(800, 1728, 2200));
    ASSERT_LT(fs::file_size(tif), 90u * 1024);
    EXPECT_EQ(ConversionSizeLimit(), kDefaultConversionSizeLimit);
    SetConversionSizeLimit(256 * 1024);
    try {
        ConvertImageToApf(tif, apf, work.string());
        ADD_FAILURE() << "the conversion went through";
    } catch (const EAPDException& e) {
        EXPECT_EQ(e.ErrorCode(), ec::ConversionTooLarge);
        EXPECT_NE(std::string(e.what()).find("exceeds the size limit"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(apf));
    EXPECT_TRUE(fs::is_empty(work));  // no work files left
    // Under a limit it can keep, the same kind of file converts.
    kvtest::writeFile(tif, kvtest::sharedStripTiff(3, 1728, 2200));
    ConvertImageToApf(tif, apf, work.string());
    SetConversionSizeLimit(0);
    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(apf, h), 0);
    EXPECT_EQ(h.PageCount, 3);
    EXPECT_TRUE(fs::is_empty(work));
}

// One limit for the fax file of every conversion, told in the same words, whichever road
// the document takes: TIFF or text, through the helpers, the converter component or the
// engine itself (the road of submitjob).
TEST(ImgHostile, EveryConversionStopsAtTheSameSizeLimitInTheSameWords) {
    struct LimitGuard {
        ~LimitGuard() { SetConversionSizeLimit(0); }
    } guard;

    kvtest::TempDir dir;
    const std::string tif = (dir / "big.tif").string(), txt = (dir / "big.txt").string();
    // A Group 4 TIFF of patterned fine pages, as a scanner or a fax program writes it.
    kvtest::makeApf((dir / "pages.apf").string(), 3, true, 2200);
    ASSERT_TRUE(UnpackApfToTiff((dir / "pages.apf").string(), tif));
    fs::remove(dir / "pages.apf");
    // The engine's own TIFF input reads uncompressed pages only.
    const std::string rawTif = (dir / "raw.tif").string();
    kvtest::runCommand("tiffcp -c none '" + tif + "' '" + rawTif + "'");
    ASSERT_TRUE(fs::exists(rawTif));
    std::string text;
    for (int i = 0; i < 1200; ++i) text += std::string(84, i % 2 ? 'W' : 'M') + "\r\n";
    kvtest::writeFile(txt, text);
    ASSERT_LT(fs::file_size(txt), 128u * 1024);

    SetConversionSizeLimit(16 * 1024);  // less than any fine page: 2,200 lines of 8 bytes or more
    const std::string expected = "The converted document exceeds the size limit of 16384 bytes";
    ASSERT_EQ(LookupErrorText(ec::ConversionTooLarge), expected);

    struct Case {
        const char* name;
        std::function<void(const std::string& out)> convert;  // raises or returns a code
    };
    const auto engine = [](std::unique_ptr<TFaxConvertRec> rec, const std::string& in) {
        return [rec = std::shared_ptr<TFaxConvertRec>(std::move(rec)), in](const std::string& out) {
            RaiseForCode(ConvertDocument(*rec, in, out));
        };
    };
    const auto component = [](TFaxInputDocumentType type, const std::string& in) {
        return [type, in](const std::string& out) {
            TFxFaxConverter c;
            c.SetInputDocumentType(type);
            c.SetDocumentFile(in);
            c.SetOutFileName(out);
            c.ConvertDocumentToApf();
        };
    };
    const Case cases[] = {
        {"TIFF helper", [&](const std::string& out) { ConvertImageToApf(tif, out, dir.path().string()); }},
        {"TIFF engine", engine(InitTiffConverter(), rawTif)},
        {"TIFF component", component(idTiff, rawTif)},
        {"text engine", engine(InitTextConverter(), txt)},
        {"text component", component(idText, txt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = (dir / (std::string(c.name) + ".apf")).string();
        try {
            c.convert(out);
            ADD_FAILURE() << "the conversion went through";
        } catch (const EAPDException& e) {
            EXPECT_EQ(e.ErrorCode(), ec::ConversionTooLarge);
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_FALSE(fs::exists(out));
    }
    // Nothing but the inputs is left in the folder: no work files, no partial outputs.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);

    // The same documents convert under a limit that holds them.
    SetConversionSizeLimit(64ull * 1024 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = (dir / (std::string(c.name) + ".apf")).string();
        EXPECT_NO_THROW(c.convert(out));
        EXPECT_GT(ApfPageCount(out), 0);
    }
}
