// The built-in fonts: blob layout, coverage, glyph bounds, stroke width and the loader.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "fax/imaging/converter.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/fonts.h"

using namespace kv::fax;

namespace {

// Checks the two built-in fonts bit by bit, reading glyphs straight from the shared resource blob,
// and then checks that loading and rendering agree with it. A FontCase ties a font's offset in the
// blob to its metrics; glyph() turns that and a character code into an address, and the pixel,
// blank and byte-string helpers build on it. The last test leaves the raw bytes and compares rows
// drawn by a default text converter with rows drawn after LoadFaxFont.
struct FontCase {
    const char* name;
    size_t offset;
    TFaxFontMetrics m;
};
const FontCase kFonts[] = {{"small", kSmallFontOffset, kSmallFontMetrics},
                           {"standard", kStandardFontOffset, kStandardFontMetrics}};

// Glyphs lie one after another in code order, so the address is a plain multiplication. Nothing is
// range checked: ch must stay within 0 to 255.
const uint8_t* glyph(const FontCase& f, int ch) {
    return FaxFontResource().data() + f.offset + size_t(ch) * f.m.BytesPerGlyph;
}
// The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 of the row, shifted right by
// 5.
bool pixel(const FontCase& f, int ch, int row, int x) {
    return (glyph(f, ch)[row * f.m.BytesPerRow + x / 8] >> (7 - x % 8)) & 1;
}
bool blank(const FontCase& f, int ch) {
    for (int i = 0; i < f.m.BytesPerGlyph; ++i)
        if (glyph(f, ch)[i]) return false;
    return true;
}
// The length is passed explicitly because glyphs contain zero bytes, which would end a C string
// early.
std::string bytes(const FontCase& f, int ch) {
    return std::string(reinterpret_cast<const char*>(glyph(f, ch)), size_t(f.m.BytesPerGlyph));
}

}  // namespace

TEST(FaxFont, ResourceIsFoundByTypeAndNameOnly) {
    EXPECT_EQ(FaxFontResource().size(), kFaxFontResourceSize);
    // Comparing addresses shows that a lower-case lookup reaches the same memory, not merely equal
    // bytes.
    EXPECT_EQ(FindFontResource("awfaxfont", "FaxFont").data(), FaxFontResource().data());
    EXPECT_TRUE(FindFontResource("AWFAXFONT", "OTHER").empty());
    EXPECT_TRUE(FindFontResource("RCDATA", "FAXFONT").empty());
}

TEST(FaxFont, CoverageAndBoundsInBothFonts) {
    const std::string accented = "\xC0\xC9\xD1\xD6\xDC\xE0\xE7\xE9\xF1\xF6\xFC\xFF\x8A\x9A\xDF\x80\xA3";
    for (const FontCase& f : kFonts) {
        SCOPED_TRACE(f.name);
        // The set is new for each font and spans both loops below, so an accented glyph must
        // differ from the ASCII glyphs too.
        std::set<std::string> seen;
        for (int ch = 0; ch < 256; ++ch) {
            // Nothing is drawn past the glyph width in the last byte of a row.
            for (int r = 0; r < f.m.Rows; ++r)
                for (int x = f.m.GlyphWidth; x < f.m.BytesPerRow * 8; ++x)
                    ASSERT_FALSE(pixel(f, ch, r, x)) << "code " << ch;
            if (ch < 0x20 || ch == 0x20 || ch == 0x7F || ch == 0xA0) { EXPECT_TRUE(blank(f, ch)) << ch; }
        }
        for (int ch = 0x21; ch < 0x7F; ++ch) {
            EXPECT_FALSE(blank(f, ch)) << char(ch);
            EXPECT_TRUE(seen.insert(bytes(f, ch)).second) << "duplicate glyph " << char(ch);
        }
        // The unsigned type matters: where plain char is signed, 0xE9 would become a negative
        // glyph index.
        for (unsigned char ch : accented) {
            EXPECT_FALSE(blank(f, ch)) << int(ch);
            EXPECT_TRUE(seen.insert(bytes(f, ch)).second) << "duplicate glyph " << int(ch);
        }
    }
}

TEST(FaxFont, StandardStrokesAreAtLeastTwoPixelsWide) {
    const FontCase& f = kFonts[1];
    for (int ch = 0x21; ch < 256; ++ch) {
        for (int r = 0; r < f.m.Rows; ++r) {
            int run = 0;
            // The loop runs one step past the glyph width, and that step counts as white, so a run
            // touching the right edge is closed and checked too. The width test comes first, which
            // keeps pixel() inside the glyph.
            for (int x = 0; x <= f.m.GlyphWidth; ++x) {
                bool b = x < f.m.GlyphWidth && pixel(f, ch, r, x);
                if (b) {
                    ++run;
                } else {
                    if (run == 1) FAIL() << "one-pixel stroke in glyph " << ch << " row " << r;
                    run = 0;
                }
            }
        }
    }
}

TEST(FaxFont, AccentedLettersKeepTheirBaseLetter) {
    const FontCase& f = kFonts[0];
    // Lower case: the mark replaces the top rows only.
    for (auto [accented, base] : {std::pair{0xE9, 'e'}, {0xFC, 'u'}, {0xF1, 'n'}}) {
        // Rows 0 and 1 belong to the mark, so the comparison with the base letter starts at row 2.
        for (int r = 2; r < f.m.Rows; ++r)
            for (int x = 0; x < f.m.GlyphWidth; ++x)
                EXPECT_EQ(pixel(f, accented, r, x), pixel(f, base, r, x)) << accented << " row " << r;
        bool mark = false;
        for (int x = 0; x < f.m.GlyphWidth; ++x) mark |= pixel(f, accented, 0, x) || pixel(f, accented, 1, x);
        EXPECT_TRUE(mark) << accented;
    }
    // Capitals keep their top row, moved down under the mark.
    for (int x = 0; x < f.m.GlyphWidth; ++x) EXPECT_EQ(pixel(f, 0xC9, 2, x), pixel(f, 'E', 0, x));
}

TEST(FaxFont, LoaderPicksFontsAndDoublesRows) {
    auto rec = InitTextConverter();
    EXPECT_EQ(LoadFaxFont(*rec, "ignored.fnt", 17, false), ec::FontNotFound);
    ASSERT_EQ(LoadFaxFont(*rec, "FAXFONT.FNT", 48, true), 0);
    // Row 2k and 2k+1 of the doubled glyph are row k of the resource glyph.
    uint8_t single[kCodedLineSize] = {}, doubled0[kCodedLineSize] = {}, doubled1[kCodedLineSize] = {};
    for (int r = 0; r < 16; ++r) {
        // The buffers are cleared on each pass so that no bits from the previous row can take part
        // in the comparison.
        std::fill(std::begin(single), std::end(single), 0);
        std::fill(std::begin(doubled0), std::end(doubled0), 0);
        std::fill(std::begin(doubled1), std::end(doubled1), 0);
        // A converter with no font loaded supplies the reference rows, so the test also relies on
        // its default being the undoubled form of the font loaded above.
        auto plain = InitTextConverter();
        RenderTextRow(*plain, "Ag", r, single);
        RenderTextRow(*rec, "Ag", 2 * r, doubled0);
        RenderTextRow(*rec, "Ag", 2 * r + 1, doubled1);
        EXPECT_EQ(0, std::memcmp(single, doubled0, 8)) << r;
        EXPECT_EQ(0, std::memcmp(single, doubled1, 8)) << r;
    }
    auto picture = InitConvertRec(nullptr, "TIF");
    // A picture converter refuses a font name and height that a text converter accepted.
    EXPECT_EQ(LoadFaxFont(*picture, "FAXFONT.FNT", 48, false), ec::FontNotFound);
}
