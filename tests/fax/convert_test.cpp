// The document-to-fax converter with the text inputs: paging, line ends, form feeds,
// tabs, cutting, resolution, top margin, status, abort, yielding and output clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fax/convert_support.h"
#include "fax/imaging/converter.h"
#include "fax/format/faxcodes.h"
#include "support/tempdir.h"

using namespace kv::fax;
using kvtest::decodeApf;
using kvtest::DecodedPage;

namespace {

std::string lines(int n, const std::string& end = "\r\n", const std::string& prefix = "line ") {
    std::string s;
    for (int i = 1; i <= n; ++i) s += prefix + std::to_string(i) + end;
    return s;
}

// Converts `text` as plain text and returns the decoded pages.
std::vector<DecodedPage> convertText(const kvtest::TempDir& dir, const std::string& text,
                                     int linesPerPage = 60, bool high = false, int* rcOut = nullptr) {
    auto in = dir / "doc.txt";
    kvtest::writeFile(in, text);
    auto rec = InitTextConverter();
    SetTextLinesPerPage(*rec, linesPerPage);
    SetFaxConverterResolution(*rec, high);
    if (high) LoadFaxFont(*rec, "", 48, true);
    int rc = ConvertDocument(*rec, in.string(), (dir / "out.apf").string());
    if (rcOut) *rcOut = rc;
    return rc ? std::vector<DecodedPage>{} : decodeApf((dir / "out.apf").string());
}

// Text lines per page (16 raster lines each at normal resolution).
std::vector<int> textLinesPerPage(const std::vector<DecodedPage>& pages) {
    std::vector<int> out;
    for (const auto& p : pages) out.push_back(int(p.lines.size()) / 16);
    return out;
}

}  // namespace

TEST(TextConvert, PagingTable) {
    struct Case {
        const char* name;
        std::string text;
        int linesPerPage;
        std::vector<int> pages;  // text lines on each page
    };
    const std::string sixty = lines(60);
    const std::vector<Case> cases = {
        {"crlf", "a\r\nb\r\n", 60, {2}},
        {"lf", "a\nb\n", 60, {2}},
        {"cr", "a\rb\r", 60, {2}},
        {"no final line end", "a\nb", 60, {2}},
        {"mixed ends", "a\r\nb\nc\rd", 60, {4}},
        {"blank line only", "\r\n", 60, {1}},
        {"blank lines kept", "a\n\n\nb\n", 60, {4}},
        {"61 lines", lines(61), 60, {60, 1}},
        {"61 lines, last unterminated", lines(60) + "last", 60, {60, 1}},
        {"three pages", lines(150), 60, {60, 60, 30}},
        {"no limit", lines(100), 0, {100}},
        {"form feed inside a line", "abc\fdef\r\n", 60, {1, 1}},
        {"form feed at the very end", "abc\f", 60, {1}},
        {"form feed then final line end", "abc\f\r\n", 60, {1}},
        {"form feed then more lines", "abc\f\r\nx\r\ny\r\n", 60, {1, 2}},
        {"two form feeds in a line", "a\fb\fc\n", 60, {1, 1, 1}},
        {"form feed ending line 60", lines(59) + "line 60\f\r\n" + lines(60), 60, {60, 60}},
        {"form feed where the count ends the page", sixty + "\fnext\r\n", 60, {60, 1}},
        {"lone form feed line after a full page", sixty + "\f\r\nnext\r\n", 60, {60, 1}},
        {"long line", std::string(300, 'x') + "\n", 60, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        int rc = -1;
        auto pages = convertText(dir, c.text, c.linesPerPage, false, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(textLinesPerPage(pages), c.pages);
        for (const auto& p : pages) EXPECT_EQ(p.lines.size() % 16, 0u);
    }
}

TEST(TextConvert, EmptyFileGivesOnePageWithOneWhiteLine) {
    kvtest::TempDir dir;
    auto pages = convertText(dir, "");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].lines.size(), 1u);
    EXPECT_EQ(pages[0].blackCount(), 0);
}

TEST(TextConvert, TabsCutsAndGlyphPlacement) {
    kvtest::TempDir dir;
    // A tab pads to the next multiple of 4; a line is cut at 84 characters.
    auto tabbed = convertText(dir, "a\tb\r\nabcd\tx\r\n" + std::string(100, 'W') + "\r\n");
    auto spaced = convertText(dir, "a   b\r\nabcd    x\r\n" + std::string(84, 'W') + "\r\n");
    ASSERT_EQ(tabbed.size(), 1u);
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_EQ(tabbed[0].lines, spaced[0].lines);
    EXPECT_EQ(ExpandTabs("abcd\tx", 4), "abcd    x");
    EXPECT_EQ(ExpandTabs(std::string(300, '\t'), 8).size(), 255u);

    // The left margin (50 pixels) comes first; glyphs are 20 pixels apart.
    auto h = convertText(dir, "HH\r\n");
    ASSERT_EQ(h.size(), 1u);
    int first = h[0].firstBlack(0);
    EXPECT_GE(first, 50);
    EXPECT_LT(first, 55);
    EXPECT_TRUE(h[0].black(0, first + 20));
    // Nothing is drawn beyond 84 characters.
    auto wide = convertText(dir, std::string(100, 'W') + "\r\n");
    for (size_t i = 0; i < wide[0].lines.size(); ++i)
        for (int x = 50 + 84 * 20; x < 1728; ++x) ASSERT_FALSE(wide[0].black(int(i), x));
}

TEST(TextConvert, HighResolutionDoublesGlyphRows) {
    kvtest::TempDir dir;
    auto normal = convertText(dir, "Fax\r\n", 60, false);
    auto high = convertText(dir, "Fax\r\n", 60, true);
    ASSERT_EQ(normal.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_FALSE(normal[0].high);
    EXPECT_TRUE(high[0].high);
    ASSERT_EQ(normal[0].lines.size(), 16u);
    ASSERT_EQ(high[0].lines.size(), 32u);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(high[0].lines[2 * i], normal[0].lines[i]);
        EXPECT_EQ(high[0].lines[2 * i + 1], normal[0].lines[i]);
    }
}

TEST(TextConvert, TopMarginLinesMatchThePageWidth) {
    for (int width : {kFaxWidthNormal, kFaxWidthWide}) {
        kvtest::TempDir dir;
        kvtest::writeFile(dir / "t.txt", "x\r\n");
        auto rec = InitTextConverter();
        SetFaxConverterMargins(*rec, 50, 5);
        SetFaxConverterWidth(*rec, width);
        ASSERT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), (dir / "t.apf").string()), 0);
        auto pages = decodeApf((dir / "t.apf").string());
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].wide, width == kFaxWidthWide);
        ASSERT_EQ(pages[0].lines.size(), 5u + 16u);  // a line of another width would be lost
        for (int i = 0; i < 5; ++i) EXPECT_EQ(pages[0].firstBlack(i), -1);
    }
}

TEST(TextConvert, StatusAbortYieldAndFailuresLeaveNoOutput) {
    kvtest::TempDir dir;
    kvtest::writeFile(dir / "t.txt", lines(70));
    const std::string out = (dir / "t.apf").string();

    // Status: Starting once, then once per raster line, Ending once.
    {
        auto rec = InitTextConverter();
        SetTextLinesPerPage(*rec, 60);
        int starting = 0, ending = 0, perLine = 0;
        int64_t lastBytes = 0, total = 0;
        rec->Status = [&](const TFaxConvertRec& r, bool s, bool e) {
            starting += s;
            ending += e;
            if (!s && !e) ++perLine;
            lastBytes = r.BytesRead;
            total = r.BytesToRead;
            return false;
        };
        ASSERT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), out), 0);
        EXPECT_EQ(starting, 1);
        EXPECT_EQ(ending, 1);
        // 70 text lines of 16 rows, plus the reads that end each of the 2 pages.
        EXPECT_EQ(perLine, 70 * 16 + 2);
        EXPECT_EQ(lastBytes, total);
        EXPECT_EQ(total, int64_t(lines(70).size()));
    }
    // Abort from the status callback: -8003 and the earlier output is not replaced by a
    // partial one; a fresh name gets no file at all.
    {
        auto rec = InitTextConverter();
        int calls = 0;
        rec->Status = [&](const TFaxConvertRec&, bool, bool) { return ++calls == 100; };
        const std::string fresh = (dir / "aborted.apf").string();
        EXPECT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), fresh), ec::ConvertAbort);
        EXPECT_FALSE(std::filesystem::exists(fresh));
    }
    // Yielding: once per page with coYield, every 16 lines with coYieldOften as well; a
    // quit message ends the run with -1003.
    {
        auto rec = InitTextConverter();
        SetTextLinesPerPage(*rec, 60);
        int yields = 0;
        rec->Yield = [&] { ++yields; return 0; };
        ClearFaxConverterOption(*rec, coYieldOften);
        ASSERT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), out), 0);
        EXPECT_EQ(yields, 2);
        yields = 0;
        SetFaxConverterOption(*rec, coYieldOften);
        ASSERT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), out), 0);
        EXPECT_EQ(yields, 2 + 70);  // lines 16, 32, ... of each page's 960 and 160 rows
        rec->Yield = [] { return ec::GotQuitMsg; };
        const std::string quit = (dir / "quit.apf").string();
        EXPECT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), quit), ec::GotQuitMsg);
        EXPECT_FALSE(std::filesystem::exists(quit));
    }
    // A missing input: the file error's code, no output, nothing left in the folder.
    {
        auto rec = InitTextConverter();
        EXPECT_EQ(ConvertDocument(*rec, (dir / "missing.txt").string(), (dir / "m.apf").string()),
                  ec::FileNotFound);
        EXPECT_FALSE(std::filesystem::exists(dir / "m.apf"));
    }
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);  // t.txt and t.apf only: no temporary leftovers
}

TEST(TextConvert, OutputNamesAndDefaultExtension) {
    EXPECT_EQ(ApfOutputName("/d/Letter.txt", ""), "/d/Letter.APF");
    EXPECT_EQ(ApfOutputName("/d/Letter.txt", "/e/out"), "/e/out.APF");
    EXPECT_EQ(ApfOutputName("/d/Letter.txt", "/e/out.fax"), "/e/out.fax");
    kvtest::TempDir dir;
    kvtest::writeFile(dir / "memo.TXT", "hello\r\n");
    auto rec = InitTextConverter();
    // The default extension is added to an input name without one.
    ASSERT_EQ(ConvertDocument(*rec, (dir / "memo").string(), ""), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "memo.APF"));
}

TEST(TextConvert, EnhancedTextWithSystemFont) {
    kvtest::TempDir dir;
    kvtest::writeFile(dir / "e.txt", "Hello, fax \xE9t\xE9\r\nsecond line\r\n");
    auto convert = [&](bool high, const TFont& font, int* rc) {
        auto rec = InitEnhancedTextConverter();
        *rc = SetEnhancedFont(*rec, font, high);
        if (*rc) return std::vector<DecodedPage>{};
        *rc = ConvertDocument(*rec, (dir / "e.txt").string(), (dir / "e.apf").string());
        return decodeApf((dir / "e.apf").string());
    };
    int rc = 0;
    TFont font{"DejaVu Sans", 10, false, false};
    auto normal = convert(false, font, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(normal.size(), 1u);
    int rows = int(normal[0].lines.size()) / 2;
    EXPECT_GT(rows, 8);
    EXPECT_LT(rows, 30);
    EXPECT_GT(normal[0].blackCount(), 200);
    EXPECT_GE(normal[0].firstBlack(rows / 2), 50);  // after the left margin
    auto high = convert(true, font, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_TRUE(high[0].high);
    EXPECT_NEAR(double(high[0].lines.size()), 2.0 * normal[0].lines.size(), 6.0);
    // A font whose text line does not fit the row buffer is refused before converting.
    auto huge = convert(false, TFont{"DejaVu Sans", 200, false, false}, &rc);
    EXPECT_EQ(rc, ec::EnhFontTooLarge);
}


// Text files are UTF-8 when the whole file is valid UTF-8, else the code page: the same
// characters from either kind of file give the same page, in the built-in font (which maps
// them to its code page, "?" for what it lacks) and in a system font.
TEST(TextConvert, Utf8AndCodePageFilesDrawTheSameCharacters) {
    enum Kind { Plain, Enhanced };
    auto convert = [](Kind kind, const std::string& bytes) {
        kvtest::TempDir dir;
        kvtest::writeFile(dir / "t.txt", bytes);
        auto rec = kind == Plain ? InitTextConverter() : InitEnhancedTextConverter();
        if (kind == Enhanced) { EXPECT_EQ(SetEnhancedFont(*rec, TFont{"DejaVu Sans", 10, false, false}, false), 0); }
        EXPECT_EQ(ConvertDocument(*rec, (dir / "t.txt").string(), (dir / "t.apf").string()), 0);
        return decodeApf((dir / "t.apf").string());
    };
    // 65,535 bytes of ASCII lines, so that the next character straddles a 64 KB block.
    std::string filler;
    while (filler.size() + 100 <= 65535) filler += std::string(99, 'a') + "\n";
    filler += std::string(65535 - filler.size(), 'b');
    struct Case {
        const char* name;
        std::string a, b;
        bool same;
    };
    const std::vector<Case> common = {
        {"UTF-8 against the code page", "\xE2\x80\x94 caf\xC3\xA9 Stra\xC3\x9F" "e\r\n", "\x97 caf\xE9 Stra\xDF" "e\r\n", true},
        {"not drawn as its bytes", "\xE2\x80\x94\r\n", "\xC3\xA2\xE2\x82\xAC\xE2\x80\x9D\r\n", false},
        {"one stray byte makes the file the code page", "\xC3\xA9\r\n\xE9\r\n", "\xC3\x83\xC2\xA9\r\n\xC3\xA9\r\n", true},
        {"a character across a block end", filler + "\xC3\xA9\r\n", filler + "\xE9\r\n", true},
        {"tab columns count characters", "\xC3\xA9\xC3\xA9\tx\r\n", "\xC3\xA9\xC3\xA9  x\r\n", true},
    };
    for (Kind kind : {Plain, Enhanced}) {
        std::vector<Case> cases = common;
        // An arrow is not in the code page: "?" in the built-in font, itself in a system font.
        cases.push_back({"outside the code page", "\xE2\x86\x92\r\n", "?\r\n", kind == Plain});
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind == Plain ? "built-in font: " : "system font: ") + c.name);
            const auto a = convert(kind, c.a), b = convert(kind, c.b);
            ASSERT_FALSE(a.empty());
            ASSERT_EQ(a.size(), b.size());
            EXPECT_GT(a.back().blackCount(), 0);
            bool same = true;
            for (size_t p = 0; p < a.size(); ++p) same = same && a[p].lines == b[p].lines;
            EXPECT_EQ(same, c.same);
        }
    }
}

// The header line of a sent page is the program's own UTF-8 text.
TEST(TextConvert, HeaderRowsDrawUtf8Text) {
    for (bool enhanced : {false, true}) {
        SCOPED_TRACE(enhanced ? "system font" : "built-in font");
        auto rec = enhanced ? InitEnhancedTextConverter() : InitTextConverter();
        if (enhanced) { ASSERT_EQ(SetEnhancedFont(*rec, TFont{"DejaVu Sans", 10, false, false}, false), 0); }
        auto rows = [&](const std::string& text) {
            std::vector<uint8_t> all;
            for (int r = 0; r < TextRowsPerLine(*rec); ++r) {
                uint8_t raster[kCodedLineSize] = {};
                RenderTextRow(*rec, text, r, raster);
                all.insert(all.end(), raster, raster + 216);
            }
            return all;
        };
        EXPECT_NE(rows("caf\xC3\xA9"), rows("caf\xC3\x83\xC2\xA9"));  // "é", not "Ã©"
        EXPECT_NE(rows("\xE2\x80\x94"), rows(""));                   // the em dash is drawn
    }
}

// Crafted texts with no page length set: every page stays within what the readers take
// (16383 lines at normal resolution, 32767 at high), or the document fails with a clear
// code and leaves no output.
TEST(TextConvert, CraftedTextsGiveReadablePagesOrAClearError) {
    std::string randomBytes(32 * 1024, '\0');
    uint32_t s = 12345;
    for (char& c : randomBytes) {
        s = s * 1103515245u + 12345u;
        c = char(s >> 16);
    }
    std::string badUtf8;
    for (int i = 0; i < 4000; ++i) badUtf8 += "\xC3\x28\xFF\xFE\x80 caf\xE9\n";
    struct Case {
        const char* name;
        std::string text;
        bool high;
        int rc;
        long rasterLines;  // every raster line of the document; 0: not checked
    };
    const Case cases[] = {
        // Just past one page's worth of rows: the break is what matters, not the bulk.
        {"line ends", std::string(1100, '\n'), false, 0, 1100L * 16},
        {"line ends, high resolution", std::string(1100, '\r'), true, 0, 1100L * 32},
        {"invalid UTF-8", badUtf8, false, 0, 4000L * 16},
        {"random bytes", randomBytes, false, 0, 0},
        {"form feeds", [] {
             std::string s;
             for (int i = 0; i < 70000; ++i) s += "\fx\n";
             return s;
         }(), false, ec::TooManyPages, 0},
    };
    for (const Case& c : cases) {
        kvtest::TempDir dir;
        const auto in = dir / "doc.txt", out = dir / "out.apf";
        kvtest::writeFile(in, c.text);
        auto rec = InitTextConverter();
        SetTextLinesPerPage(*rec, 0);
        SetFaxConverterResolution(*rec, c.high);
        if (c.high) LoadFaxFont(*rec, "", 48, true);
        const int rc = ConvertDocument(*rec, in.string(), out.string());
        ASSERT_EQ(rc, c.rc) << c.name << ": " << LookupErrorText(rc);
        if (rc != 0) {
            EXPECT_NE(LookupErrorText(rc).find("too many pages"), std::string::npos) << c.name;
            EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
            continue;
        }
        TApfFileHeader h;
        ASSERT_EQ(ReadApfHeader(out.string(), h), 0) << c.name;
        const int maxLines = c.high ? 32767 : 16383;
        long total = 0;
        for (int p = 1; p <= h.PageCount; ++p) {
            int count = 0;
            TFaxUnpacker u([&](bool starting, bool ending, const uint8_t*, int, int) {
                if (!starting && !ending) ++count;
                return 0;
            });
            u.ClearFlag(TFaxUnpacker::ufYield | TFaxUnpacker::ufDoubleHeight);
            ASSERT_EQ(u.DecodePage(out.string(), p), 0) << c.name << " page " << p;
            EXPECT_LE(count, maxLines) << c.name << " page " << p;
            total += count;
        }
        if (c.rasterLines) { EXPECT_EQ(total, c.rasterLines) << c.name; }
        EXPECT_GT(h.PageCount, c.rasterLines > maxLines ? 1 : 0) << c.name;
    }
}
