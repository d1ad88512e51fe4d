// The built-in fax fonts: a small font (12 x 8) for the header line of sent pages and a
// standard font (20 x 16) for text pages, 256 glyphs each, held in one 16,384-byte blob
// laid out as the "FAXFONT" resource: small glyphs at offset 0, standard at 4096.
// Glyph rows run top to bottom, leftmost pixel in the most significant bit, 1 = black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv::fax {

enum TFaxFont { ffStandard, ffSmall };

constexpr size_t kFaxFontResourceSize = 16384;
constexpr size_t kSmallFontOffset = 0;
constexpr size_t kStandardFontOffset = 4096;

struct TFaxFontMetrics {
    int BytesPerGlyph;
    int GlyphWidth;   // pixels
    int BytesPerRow;
    int Rows;
};

constexpr TFaxFontMetrics kSmallFontMetrics{16, 12, 2, 8};
constexpr TFaxFontMetrics kStandardFontMetrics{48, 20, 3, 16};

// The font resource by type and name ("AWFAXFONT", "FAXFONT", letter case ignored); an
// empty span for any other resource. Built once from the glyph art, thread-safe.
std::span<const uint8_t> FindFontResource(std::string_view type, std::string_view name);

// The whole blob (same as FindFontResource("AWFAXFONT", "FAXFONT")).
std::span<const uint8_t> FaxFontResource();

}  // namespace kv::fax
