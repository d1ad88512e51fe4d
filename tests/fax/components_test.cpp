// The converter and unpacker components: properties, exceptions with their codes, user
// input, bitmap conversion, the resolution change of whole files and unpacker sizes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "fax/convert_support.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxcvtcomp.h"
#include "support/tempdir.h"

using namespace kv::fax;
using kvtest::decodeApf;

namespace {

// Tests pick `n` against the default of 60 lines per page: 80 lines fill two pages (60 and 20),
// 130 lines fill three (60, 60 and 10).
std::string textLines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "Line " + std::to_string(i) + " of the letter\r\n";
    return s;
}

// Runs `f` and returns the code of the EAPDException it raises (0 when none).
template <class F>
int raisedCode(F&& f) {
    // Only EAPDException and its descendants are turned into a code; an exception of another type
    // passes through and fails the calling test. Since 0 stands for "nothing raised", callers
    // compare with a nonzero code.
    try {
        f();
    } catch (const EAPDException& e) {
        return e.ErrorCode();
    }
    return 0;
}

}  // namespace

TEST(ConverterComponent, PropertiesFollowTheirRules) {
    TFxFaxConverter c;
    EXPECT_EQ(c.Options(), kDefaultCvtOptions);
    EXPECT_EQ(c.LeftMargin(), 50u);
    EXPECT_EQ(c.LinesPerPage(), 60u);
    EXPECT_EQ(c.FontFile(), "FAXFONT.FNT");
    // Asking for coYieldOften alone reads back with coYield added, so the frequent yield cannot be
    // set without the basic one.
    c.SetOptions(coYieldOften);
    EXPECT_EQ(c.Options(), coYield | coYieldOften);
    c.SetDocumentFile("/data/Letter.txt");
    EXPECT_EQ(c.OutFileName(), "/data/Letter.APF");
    c.Loading = true;
    c.SetDocumentFile("/data/Other.txt");
    EXPECT_EQ(c.OutFileName(), "/data/Letter.APF");  // not while loading

    TFxFaxUnpacker u;
    u.SetInFileName("/in/FAX0001.APF");
    EXPECT_EQ(u.OutFileName(), "/in/FAX0001");
    // "kept" is a marker: a setter that went through with the next name would replace it with one
    // derived from the input, as it did above with "/in/FAX0001".
    u.SetOutFileName("kept");
    u.SetInFileName("/in/fax0001.apf");  // same name but for case: nothing changes
    EXPECT_EQ(u.OutFileName(), "kept");
    u.SetHorizMult(3);
    // A multiplier of 0 is ignored without an error and the earlier 3 stays.
    u.SetHorizMult(0);
    EXPECT_EQ(u.HorizMult(), 3u);
}

TEST(ConverterComponent, FailuresRaiseWithTheirRealCodes) {
    kvtest::TempDir dir;
    TFxFaxConverter c;
    // The name is set but the file is not written yet; the FileNotFound check below depends on
    // that.
    c.SetDocumentFile((dir / "a.txt").string());
    // No input kind: EBadArgument before anything is written.
    try {
        // Written out with try and catch, not raisedCode, because the exact exception class
        // matters here as well as its code.
        c.ConvertDocumentToApf();
        FAIL() << "no exception";
    } catch (const EBadArgument& e) {
        EXPECT_EQ(e.ErrorCode(), ec::BadArgument);
    }
    // A bitmap has no document file to read, so this kind is refused here; bitmaps go in through
    // ConvertBitmapToApf.
    c.SetInputDocumentType(idBitmap);
    EXPECT_EQ(raisedCode([&] { c.ConvertDocumentToApf(); }), ec::BadArgument);
    EXPECT_FALSE(std::filesystem::exists(c.OutFileName()));

    c.SetInputDocumentType(idText);
    EXPECT_EQ(raisedCode([&] { c.ConvertDocumentToApf(); }), ec::FileNotFound);  // missing input
    // Eighty lines make a second page, so the handler below aborts when page 1 is already
    // converted and there is partial output to clean up.
    kvtest::writeFile(dir / "a.txt", textLines(80));
    c.OnStatus = [](TFxCustomFaxConverter*, bool, bool, int pages, int, int, int, bool& abort) {
        abort = pages == 2;
    };
    try {
        c.ConvertDocumentToApf();
        FAIL() << "no exception";
    } catch (const EConvertAbort& e) {
        EXPECT_EQ(e.ErrorCode(), ec::ConvertAbort);
    }
    EXPECT_FALSE(std::filesystem::exists(c.OutFileName()));
    // The same component is used again after the abort. The handler has to go first, or it would
    // stop this run at page 2 too.
    c.OnStatus = nullptr;
    ASSERT_NO_THROW(c.ConvertDocumentToApf());
    EXPECT_EQ(decodeApf(c.OutFileName()).size(), 2u);

    kvtest::writeFile(dir / "bad.pcx", "not a picture");
    c.SetInputDocumentType(idPcx);
    c.SetDocumentFile((dir / "bad.pcx").string());
    EXPECT_THROW(c.ConvertDocumentToApf(), EBadGraphicsFormat);

    // While the component is loaded, codes are returned instead (nothing raised).
    c.Loading = true;
    // The input is still bad.pcx, which raised just above, so the silence here comes from
    // `Loading` and not from a good file.
    EXPECT_NO_THROW(c.ConvertDocumentToApf());
}

TEST(ConverterComponent, UserInputAndItsErrors) {
    kvtest::TempDir dir;
    TFxFaxConverter c;
    c.SetInputDocumentType(idUser);
    c.SetDefUserExtension("RAW");
    c.SetOutFileName((dir / "u.apf").string());
    c.SetDocumentFile("");
    std::string opened;
    bool closed = false;
    int delivered = 0;
    c.OnOpenUserFile = [&](TFxCustomFaxConverter*, const std::string& name) { opened = name; };
    c.OnCloseUserFile = [&](TFxCustomFaxConverter*) { closed = true; };
    // The first five calls each deliver one line of a single byte; the sixth delivers none and
    // sets `eop`. `more` is false from the first call, yet lines are taken until `eop`, and the
    // result is one page of five lines.
    c.OnReadUserLine = [&](TFxCustomFaxConverter*, uint8_t* data, int& len, bool& eop, bool& more) {
        more = false;
        eop = delivered == 5;
        if (!eop) {
            data[0] = 0xF0;
            len = 1;
            ++delivered;
        }
    };
    c.SetDocumentFile((dir / "source").string());
    // Setting the document file derives a new output name from it, so the output name must be set
    // again after it.
    c.SetOutFileName((dir / "u.apf").string());
    ASSERT_NO_THROW(c.ConvertDocumentToApf());
    EXPECT_EQ(opened, (dir / "source.RAW").string());
    EXPECT_TRUE(closed);
    auto pages = decodeApf((dir / "u.apf").string());
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].lines.size(), 5u);
    // The top bit of a byte is its leftmost pixel, so 0xF0 starts black at once and the first
    // black pixel falls right at the default left margin of 50.
    EXPECT_EQ(pages[0].firstBlack(0), 50);

    // An exception in a handler ends the conversion with a failure code, never with 0.
    c.OnReadUserLine = [](TFxCustomFaxConverter*, uint8_t*, int&, bool&, bool&) {
        throw std::runtime_error("scanner jammed");
    };
    // The runtime_error does not come out as itself: raisedCode sees an EAPDException carrying the
    // general code -9999. An EAPDException from a handler, as below, keeps its own code.
    EXPECT_EQ(raisedCode([&] { c.ConvertDocumentToApf(); }), -9999);
    c.OnReadUserLine = [](TFxCustomFaxConverter*, uint8_t*, int&, bool&, bool&) {
        throw EFaxBadFormat(ec::FaxBadFormat, "bad");
    };
    EXPECT_EQ(raisedCode([&] { c.ConvertDocumentToApf(); }), ec::FaxBadFormat);
}

TEST(ConverterComponent, BitmapConversionRestoresTheInputKind) {
    kvtest::TempDir dir;
    TFxFaxConverter c;
    // A kind other than idBitmap, so that a failure to restore it after the bitmap conversion
    // would show.
    c.SetInputDocumentType(idTiff);
    c.SetOutFileName((dir / "b.apf").string());
    TRgbBitmap rgb;
    rgb.Width = 10;
    rgb.Height = 4;
    rgb.Pixels.assign(10 * 4 * 3, 0);
    ASSERT_NO_THROW(c.ConvertBitmapToApf(rgb));
    EXPECT_EQ(c.InputDocumentType(), idTiff);
    ASSERT_EQ(decodeApf((dir / "b.apf").string()).at(0).lines.size(), 4u);
    // An empty bitmap is refused, and the input kind must come back on this failing path as well.
    EXPECT_THROW(c.ConvertBitmapToApf(TMonoBitmap{}), EBadArgument);
    EXPECT_EQ(c.InputDocumentType(), idTiff);
}

// The same text is converted at high and at normal resolution. The high file is then reduced in
// place and must match the normal one line for line, which checks the reduction against an
// independent result.
TEST(ConverterComponent, ChangeApfResolutionRewritesInPlace) {
    kvtest::TempDir dir;
    kvtest::writeFile(dir / "doc.txt", textLines(130));
    TFxFaxConverter c;
    c.SetInputDocumentType(idText);
    c.SetDocumentFile((dir / "doc.txt").string());
    c.SetResolution(frHigh);
    ASSERT_NO_THROW(c.ConvertDocumentToApf());
    // The name is copied because the output name changes below, while this file is still needed.
    const std::string fine = c.OutFileName();
    c.SetResolution(frNormal);
    c.SetOutFileName((dir / "normal.apf").string());
    ASSERT_NO_THROW(c.ConvertDocumentToApf());

    TFxFaxUnpacker u;
    u.SetInFileName(fine);
    EXPECT_TRUE(u.IsHighResolution());
    EXPECT_FALSE(u.IsWidePage());
    ASSERT_EQ(u.GetPageCount(), 3);
    // Decoded now, since the conversion below overwrites this very file.
    auto before = decodeApf(fine);

    // Another marker: the conversion works on the file named in its argument and must leave the
    // component's own output name as it was.
    c.SetOutFileName("keep.apf");
    ASSERT_NO_THROW(c.ConvertApfToNormalResolution(fine));
    EXPECT_EQ(c.Resolution(), frNormal);
    EXPECT_EQ(c.OutFileName(), "keep.apf");
    EXPECT_EQ(c.LeftMargin(), 50u);
    // The same unpacker, with its file name unchanged, now answers differently, so it has to read
    // the header again and not keep its first answer.
    EXPECT_FALSE(u.IsHighResolution());
    ASSERT_EQ(u.GetPageCount(), 3);
    // Every page has half its lines and reads exactly as the normal-resolution conversion.
    auto after = decodeApf(fine);
    auto normal = decodeApf((dir / "normal.apf").string());
    ASSERT_EQ(after.size(), 3u);
    for (size_t p = 0; p < 3; ++p) {
        // A full page of 60 text lines goes from 1920 raster lines to 960, the last page of 10
        // from 320 to 160.
        EXPECT_EQ(after[p].lines.size(), before[p].lines.size() / 2);
        EXPECT_EQ(after[p].lines, normal[p].lines) << "page " << p + 1;
    }
    // Only the documents remain in the folder: no temporary page files.
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"doc.txt", "doc.APF", "normal.apf"}));

    // A file that is no APF file: the format error, and the file is left alone.
    kvtest::writeFile(dir / "junk.apf", std::string(100, 'x'));
    EXPECT_THROW(c.ChangeApfResolution((dir / "junk.apf").string(), frNormal), EFaxBadFormat);
    EXPECT_EQ(kvtest::readFile(dir / "junk.apf"), std::string(100, 'x'));
    EXPECT_EQ(c.Resolution(), frNormal);
}

TEST(UnpackerComponent, SizesAndErrors) {
    kvtest::TempDir dir;
    kvtest::writeFile(dir / "d.txt", "X\r\n");
    TFxFaxConverter c;
    c.SetInputDocumentType(idText);
    c.SetDocumentFile((dir / "d.txt").string());
    // Without the margin the page width depends on the glyph alone, which the widths below rely
    // on.
    c.SetLeftMargin(0);
    ASSERT_NO_THROW(c.ConvertDocumentToApf());

    TFxFaxUnpacker u;
    u.SetInFileName(c.OutFileName());
    EXPECT_EQ(u.GetPageCount(), 1);
    // One text line is 16 raster lines; normal resolution is doubled by default. The
    // glyph's black content ends within the first 20 pixels: one 16-pixel step and a bit.
    TMonoBitmap doubled = u.DecodePageToBitmap(1);
    EXPECT_EQ(doubled.Height, 32);
    EXPECT_EQ(doubled.Width, 32);
    u.AutoScaleMode = asNone;
    EXPECT_EQ(u.DecodePageToBitmap(1).Height, 16);
    // Halving the width brings 32 down to 16 and leaves the height at its undoubled 16 lines.
    u.AutoScaleMode = asHalfWidth;
    TMonoBitmap half = u.DecodePageToBitmap(1);
    EXPECT_EQ(half.Height, 16);
    EXPECT_EQ(half.Width, 16);

    // A page number past the end counts as a format error, not as a bad argument.
    EXPECT_THROW(u.DecodePageToBitmap(2), EFaxBadFormat);
    u.WhitespaceCompression = true;
    u.WhitespaceFrom = 1;
    u.WhitespaceTo = 5;
    // The whitespace settings are plain fields, so the pair 1 and 5 is accepted when assigned and
    // refused only on decoding. Page 1 decoded without trouble just before, so the settings alone
    // cause the error.
    EXPECT_EQ(raisedCode([&] { u.DecodePageToBitmap(1); }), ec::BadArgument);

    // The zero bytes are added as a counted string because a plain literal would end at the first
    // of them. The file is thus 106 bytes long and starts much like an APF file, yet must be
    // refused.
    kvtest::writeFile(dir / "not.apf", "APF10?" + std::string(100, '\0'));
    TFxFaxUnpacker bad;
    bad.SetInFileName((dir / "not.apf").string());
    EXPECT_THROW(bad.GetPageCount(), EFaxBadFormat);
    EXPECT_THROW(bad.IsHighResolution(), EFaxBadFormat);
    // A file that cannot be opened gives the input/output error, distinct from the format error
    // for a file with wrong content.
    bad.SetInFileName((dir / "missing.apf").string());
    EXPECT_THROW(bad.GetPageCount(), EInOutError);
}
