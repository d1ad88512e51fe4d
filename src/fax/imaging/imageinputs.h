// The converter's picture inputs: bilevel TIFF (read through libtiff), PCX, multi-page
// DCX and BMP files (our own readers), and in-memory bitmaps. Each input decides at open
// whether the picture is widened, halved in height or centred on the fax line, and
// delivers one picture row per raster line. Every header is checked before use; a file
// the inputs cannot take gives -8002, never an oversized allocation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fax/imaging/converter.h"
#include "fax/imaging/unpacker.h"

namespace kv::fax {

// A colour picture: Height rows of Width pixels, three bytes (red, green, blue) each,
// top row first.
struct TRgbBitmap {
    int Width = 0;
    int Height = 0;
    std::vector<uint8_t> Pixels;

    bool Empty() const { return Width <= 0 || Height <= 0; }
    const uint8_t* Pixel(int x, int y) const { return Pixels.data() + (size_t(y) * Width + x) * 3; }
};

// Limits of what the picture inputs accept (far beyond any fax page).
constexpr int kMaxPictureSide = 32768;
constexpr int64_t kMaxPicturePixels = int64_t(1) << 25;

std::unique_ptr<TFaxConvertRec> InitTiffConverter();    // default extension "TIF"
std::unique_ptr<TFaxConvertRec> InitPcxConverter();     // "PCX"
std::unique_ptr<TFaxConvertRec> InitDcxConverter();     // "DCX"
std::unique_ptr<TFaxConvertRec> InitBmpConverter();     // "BMP"
std::unique_ptr<TFaxConvertRec> InitBitmapConverter();  // none

// Gives a bitmap record its picture (copied, or moved from a bitmap the caller gives up:
// a page of a long document then costs no second buffer). -1002 for a record of another
// kind or an empty bitmap.
int UseBitmap(TFaxConvertRec& rec, TMonoBitmap bitmap);
int UseBitmap(TFaxConvertRec& rec, TRgbBitmap bitmap);

// The colour reader's threshold for pixel column x and row y (both from 0): a pixel is
// black when red + green + blue is below it. Values 0 to 310 in steps of 10.
int DitherThreshold(int x, int y);

// Placement of a picture `width` pixels wide (the table of the picture inputs): sets the
// record's double-width and half-height flags and its centring offset. `bitmapRule`
// selects the rule of BMP files and bitmaps, which also keeps the left margin free.
void DecidePlacement(TFaxConvertRec& rec, int width, bool bitmapRule);

}  // namespace kv::fax
