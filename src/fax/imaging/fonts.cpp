// Builds the fax font blob from the glyph art: one five-by-eight design per character,
// widened to 2-pixel columns for the small font and to 3-pixel columns and doubled rows
// for the standard font, so every stroke stays solid on a normal-resolution page.
#include "fax/imaging/fonts.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string>

namespace kv::fax {
namespace {

#include "fax/imaging/faxfontglyphs.inc"

constexpr int kArtCols = 5;
constexpr int kArtRows = 8;

// One design: eight rows of five cells, bit 4 = leftmost cell.
using Art = std::array<uint8_t, kArtRows>;

uint8_t parseRow(const char* row) {
    uint8_t bits = 0;
    for (int c = 0; c < kArtCols; ++c)
        if (row[c] == '#') bits |= uint8_t(1 << (kArtCols - 1 - c));
    return bits;
}

std::array<Art, 256> parseArt() {
    std::array<Art, 256> art{};
    const char* p = kGlyphArt;
    while (*p) {
        if (*p != '@') {  // skip to the next header line
            const char* nl = std::strchr(p, '\n');
            if (!nl) break;
            p = nl + 1;
            continue;
        }
        unsigned code = std::stoul(std::string(p + 1, 2), nullptr, 16);
        p = std::strchr(p, '\n') + 1;
        for (int r = 0; r < kArtRows; ++r) {
            art[code][r] = parseRow(p);
            p = std::strchr(p, '\n') + 1;
        }
    }
    for (const ComposedGlyph& g : kComposedGlyphs) {
        const Art& base = art[static_cast<unsigned char>(g.base)];
        Art out = base;
        if (g.mark == mkCedilla) {
            out[7] = parseRow(kMarkRows[g.mark][0]);
        } else {
            if (std::isupper(static_cast<unsigned char>(g.base))) {
                // Capitals fill rows 0-6: drop their second row and move them down to
                // rows 2-7 under the mark, one row taller than lower case so that
                // accented capitals never look like their lower-case letters.
                static constexpr int keep[6] = {0, 2, 3, 4, 5, 6};
                for (int r = 0; r < 6; ++r) out[2 + r] = base[keep[r]];
            }
            out[0] = parseRow(kMarkRows[g.mark][0]);
            out[1] = parseRow(kMarkRows[g.mark][1]);
        }
        art[g.code] = out;
    }
    return art;
}

// Draws a design into a glyph of `m`: each cell becomes `cellWidth` pixels starting at
// `leftPad` and `rowRepeat` rows.
void drawGlyph(const Art& art, const TFaxFontMetrics& m, int leftPad, int cellWidth,
               int rowRepeat, uint8_t* glyph) {
    for (int r = 0; r < kArtRows; ++r) {
        for (int c = 0; c < kArtCols; ++c) {
            if (!(art[r] & (1 << (kArtCols - 1 - c)))) continue;
            for (int k = 0; k < cellWidth; ++k) {
                int x = leftPad + c * cellWidth + k;
                for (int rr = 0; rr < rowRepeat; ++rr) {
                    int y = r * rowRepeat + rr;
                    glyph[y * m.BytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
                }
            }
        }
    }
}

std::array<uint8_t, kFaxFontResourceSize> buildBlob() {
    std::array<uint8_t, kFaxFontResourceSize> blob{};
    const std::array<Art, 256> art = parseArt();
    for (int ch = 0; ch < 256; ++ch) {
        drawGlyph(art[ch], kSmallFontMetrics, 1, 2, 1,
                  blob.data() + kSmallFontOffset + ch * kSmallFontMetrics.BytesPerGlyph);
        drawGlyph(art[ch], kStandardFontMetrics, 2, 3, 2,
                  blob.data() + kStandardFontOffset + ch * kStandardFontMetrics.BytesPerGlyph);
    }
    return blob;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::span<const uint8_t> FaxFontResource() {
    static const std::array<uint8_t, kFaxFontResourceSize> blob = buildBlob();
    return {blob.data(), blob.size()};
}

std::span<const uint8_t> FindFontResource(std::string_view type, std::string_view name) {
    if (!equalsNoCase(type, "AWFAXFONT") || !equalsNoCase(name, "FAXFONT")) return {};
    return FaxFontResource();
}

}  // namespace kv::fax
