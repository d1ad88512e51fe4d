// Our Group 4 coder against libtiff's: the same bytes for the same rows, whatever the
// width (bits past it in the last byte ignored), and libtiff reads our TIFF strips back
// to the very raster.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>
#include <vector>

#include "fax/imaging/kvimgadmin.h"
#include "fax/format/mh.h"
#include "imaging_support.h"
#include "support/tempdir.h"

using namespace kv::fax;

namespace {

// The strip libtiff's own coder makes of the rows.
std::vector<uint8_t> libtiffG4(const TMonoBitmap& bm, const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(bm.Width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(bm.Height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    // With this photometric a set bit is black, as in TMonoBitmap, so the rows go in without being
    // inverted.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    // One strip holds the whole page. Group 4 codes a row against the one above and starts afresh
    // at a strip, so more strips would give other bytes than EncodeG4.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(bm.Height));
    // TIFFWriteScanline takes a buffer it may write to, so it gets a copy and the const bitmap
    // stays untouched.
    std::vector<uint8_t> row(size_t(bm.Stride));
    for (int y = 0; y < bm.Height; ++y) {
        std::copy(bm.Row(y), bm.Row(y) + bm.Stride, row.begin());
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    // Closing writes out the coded strip and the directory; only then can the file be opened again
    // to fetch the strip's bytes undecoded.
    TIFFClose(t);
    t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> out(size_t(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(t);
    return out;
}

// Pages of several kinds: noise, stripes, sparse dots, wide blocks, nearly all black.
TMonoBitmap page(int width, int height, int kind, unsigned seed) {
    // A fixed seed gives the same page on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    TMonoBitmap bm;
    bm.Width = width;
    bm.Height = height;
    bm.Stride = (width + 7) / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(height), 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool black = kind == 0   ? rng() % 2 == 0
                               : kind == 1 ? (x / 7 + y / 5) % 3 == 0
                               : kind == 2 ? rng() % 60 == 0
                               : kind == 3 ? x > width / 3 && x < width / 2 + y % 9
                                           : rng() % 100 < 98;
            // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
            if (black) bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        // For width 7 this sets 0xFF >> 7 = 0x01, the one spare bit. About half the rows get such
        // stray bits, which must not change the code.
        if (width % 8 && rng() % 2) bm.Row(y)[bm.Stride - 1] |= uint8_t(0xFF >> (width % 8));  // past the width
    }
    return bm;
}

}  // namespace

TEST(ImgGroup4, SameBytesAsLibtiffAndReadBack) {
    kvtest::TempDir dir;
    struct Size {
        int width, height;
    };
    // The longest single make-up code stands for 2560 pixels, so runs in the widest pages can need
    // it repeated: 5200 = 2 * 2560 + 80. Width 2049 leaves one pixel in its last byte.
    const Size sizes[] = {{1, 1}, {7, 3}, {1728, 40}, {2048, 12}, {2049, 9}, {3000, 6}, {5200, 4}};
    unsigned seed = 1;
    for (const Size& s : sizes) {
        for (int kind = 0; kind < 5; ++kind) {
            SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + " kind " + std::to_string(kind));
            const TMonoBitmap bm = page(s.width, s.height, kind, seed++);
            EXPECT_EQ(EncodeG4(bm), libtiffG4(bm, (dir / "lib.tif").string()));

            const std::string ours = (dir / "ours.tif").string();
            TImagePage p;
            p.Mono = bm;
            TTiffPageWriter w(ours);
            w.AddPage(p);
            w.Commit();
            const auto back = kvtest::readTiff(ours);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].compression, COMPRESSION_CCITTFAX4);
            EXPECT_EQ(kvtest::differingPixels(back[0].raster, bm), 0);
        }
    }
}
