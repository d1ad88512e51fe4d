// Fixtures for the imaging tests: fax pages drawn from a seed, APF files made from them
// through the real converter, TIFF files read back with libtiff, and the poppler tools
// run on PDF output.
#pragma once

#include <tiffio.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "fax/format/mh.h"
#include "fax/imaging/unpacker.h"

namespace kvtest {

// A page with blocks and thin lines spread by the seed, 1 = black.
inline kv::fax::TMonoBitmap patternPage(int width, int height, unsigned seed) {
    kv::fax::TMonoBitmap bm;
    bm.Width = width;
    bm.Height = height;
    bm.Stride = (width + 7) / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(height), 0);
    auto set = [&](int x, int y) { bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7)); };
    unsigned s = seed * 2654435761u + 1;
    auto rnd = [&](int n) {
        s = s * 1103515245u + 12345u;
        return int((s >> 8) % unsigned(n));
    };
    for (int k = 0; k < 40; ++k) {
        const int x0 = rnd(width - 60), y0 = rnd(height - 40), w = 4 + rnd(56), h = 1 + rnd(38);
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) set(x, y);
    }
    for (int y = 0; y < height; y += 50 + int(seed % 7)) set(int(seed * 37) % width, y);
    return bm;
}

// An APF file of `pages` pattern pages (seeds seed, seed+1, ...) at the given resolution.
inline void makeApf(const std::string& path, int pages, bool high, int lines, unsigned seed = 1) {
    std::vector<std::string> parts;
    for (int p = 0; p < pages; ++p) {
        kv::fax::TFxFaxConverter cvt;
        cvt.SetTopMargin(0);
        cvt.SetLeftMargin(0);
        cvt.SetOptions(kv::fax::coYield);
        cvt.SetResolution(high ? kv::fax::frHigh : kv::fax::frNormal);
        cvt.SetOutFileName(pages == 1 ? path : path + ".p" + std::to_string(p));
        cvt.ConvertBitmapToApf(patternPage(1728, lines, seed + unsigned(p)));
        parts.push_back(cvt.OutFileName());
    }
    if (pages > 1) {
        kv::fax::MergeFaxFiles(path, parts);
        for (auto& f : parts) std::remove(f.c_str());
    }
}

struct TiffPage {
    uint32_t width = 0, height = 0;
    uint16_t compression = 0, photometric = 0, bps = 0;
    float xres = 0, yres = 0;
    kv::fax::TMonoBitmap raster;  // 1 = black
};

// Every page of a bilevel TIFF as libtiff reads it.
inline std::vector<TiffPage> readTiff(const std::string& path) {
    std::vector<TiffPage> out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    do {
        TiffPage p;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &p.compression);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bps);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &p.xres);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &p.yres);
        auto& r = p.raster;
        r.Width = int(p.width);
        r.Height = int(p.height);
        r.Stride = (r.Width + 7) / 8;
        r.Bits.assign(size_t(r.Stride) * r.Height, 0);
        std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
        for (uint32_t y = 0; y < p.height && p.bps == 1; ++y) {
            TIFFReadScanline(t, line.data(), y, 0);
            for (int k = 0; k < r.Stride; ++k)
                r.Row(int(y))[k] = p.photometric == PHOTOMETRIC_MINISBLACK ? uint8_t(~line[size_t(k)]) : line[size_t(k)];
        }
        out.push_back(std::move(p));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return out;
}

// Pixels that differ between two bitmaps over their common area, plus the black pixels of
// either one outside it.
inline long differingPixels(const kv::fax::TMonoBitmap& a, const kv::fax::TMonoBitmap& b) {
    long n = 0;
    const int w = std::max(a.Width, b.Width), h = std::max(a.Height, b.Height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool pa = x < a.Width && y < a.Height && a.Black(x, y);
            const bool pb = x < b.Width && y < b.Height && b.Black(x, y);
            n += pa != pb;
        }
    return n;
}

// Pixels where a rendering `seen` disagrees with `expected` beyond the one-pixel shift a
// renderer may give an edge: a black pixel of either with no black pixel of the other
// within one pixel.
inline long renderMismatches(const kv::fax::TMonoBitmap& seen, const kv::fax::TMonoBitmap& expected) {
    auto black = [](const kv::fax::TMonoBitmap& b, int x, int y) {
        return x >= 0 && y >= 0 && x < b.Width && y < b.Height && b.Black(x, y);
    };
    auto near = [&](const kv::fax::TMonoBitmap& b, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (black(b, x + dx, y + dy)) return true;
        return false;
    };
    long n = 0;
    const int w = std::max(seen.Width, expected.Width), h = std::max(seen.Height, expected.Height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool s = black(seen, x, y), e = black(expected, x, y);
            if (s != e) n += !(s ? near(expected, x, y) : near(seen, x, y));
        }
    return n;
}

inline long blackPixels(const kv::fax::TMonoBitmap& a) {
    long n = 0;
    for (int y = 0; y < a.Height; ++y)
        for (int x = 0; x < a.Width; ++x) n += a.Black(x, y);
    return n;
}

// Output of a shell command line built from our own fixed arguments and temp paths.
inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

// A binary PBM (P4) file as a bitmap (1 = black).
inline kv::fax::TMonoBitmap readPbm(const std::string& path) {
    kv::fax::TMonoBitmap bm;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bm;
    int w = 0, h = 0;
    if (std::fscanf(f, "P4 %d %d", &w, &h) == 2 && w > 0 && h > 0) {
        std::fgetc(f);
        bm.Width = w;
        bm.Height = h;
        bm.Stride = (w + 7) / 8;
        bm.Bits.resize(size_t(bm.Stride) * h);
        if (std::fread(bm.Bits.data(), 1, bm.Bits.size(), f) != bm.Bits.size()) bm = {};
    }
    std::fclose(f);
    return bm;
}

// The page as the unpacker component decodes it for viewing: normal-resolution lines
// doubled, then widened to the 1728-pixel fax line.
inline kv::fax::TMonoBitmap unpackedPage(const std::string& apf, int page) {
    kv::fax::TFxFaxUnpacker u;
    u.SetInFileName(apf);
    u.AutoScaleMode = u.IsHighResolution() ? kv::fax::asNone : kv::fax::asDoubleHeight;
    return u.DecodePageToBitmap(page);
}

// An APF file of `pages` pages of one white line each: the smallest pages a client can
// submit, in any number up to the 16-bit page count.
inline void tinyPagesApf(const std::string& path, int pages) {
    kv::fax::TMHEncoder coder;
    coder.SetLineWidth(1728);
    const uint8_t white[216] = {};
    coder.EncodeRasterLine(white, sizeof white);
    kv::fax::TApfWriter w;
    if (w.CreateApfFile(path) != 0) return;
    for (int p = 0; p < pages; ++p) {
        if (w.WriteApfLine(coder.Data(), coder.ByteCount(), false) != 0) return;
        if (w.WriteApfLine(nullptr, 0, true) != 0) return;
    }
    w.CloseApfFile();
}

// A TIFF of `pages` white Group 4 pages of width x height whose directories all point at
// one shared strip: a few kilobytes that stand for any number of full pages.
inline std::string sharedStripTiff(int pages, int width, int height) {
    kv::fax::TMonoBitmap white;
    white.Width = width;
    white.Height = height;
    white.Stride = (width + 7) / 8;
    white.Bits.assign(size_t(white.Stride) * size_t(height), 0);
    std::vector<uint8_t> strip = kv::fax::EncodeG4(white);
    if (strip.size() % 2) strip.push_back(0);
    std::string out;
    auto put16 = [&](uint32_t v) { out.append({char(v & 0xFF), char(v >> 8 & 0xFF)}); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    out = "II";
    put16(42);
    put32(uint32_t(8 + strip.size()));
    out.append(reinterpret_cast<const char*>(strip.data()), strip.size());
    struct Entry {
        uint16_t tag, type;
        uint32_t value;
    };
    const Entry entries[] = {{256, 4, uint32_t(width)}, {257, 4, uint32_t(height)}, {258, 3, 1}, {259, 3, 4},
                             {262, 3, 0},  {273, 4, 8}, {278, 4, uint32_t(height)}, {279, 4, uint32_t(strip.size())}};
    for (int p = 0; p < pages; ++p) {
        put16(uint16_t(std::size(entries)));
        for (const Entry& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(1);
            put32(e.value);  // a SHORT sits in the low half, little-endian
        }
        put32(p + 1 < pages ? uint32_t(out.size() + 4) : 0);
    }
    return out;
}

}  // namespace kvtest
