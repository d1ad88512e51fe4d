// Picture inputs of the converter: TIFF through libtiff (the bilevel, uncompressed or
// PackBits subset), PCX and DCX with their run-length rows, BMP files and in-memory
// bitmaps with the threshold matrix for colour. All reads are bounded by checked sizes.
#include "fax/imaging/imageinputs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "fax/format/faxcodes.h"
#include "fax/imaging/tifflib.h"

namespace kv::fax {
namespace {

// Copies a picture row of 1 = black bytes into the raster at the centring offset,
// clipped to the raster buffer.
void placeRow(const TFaxConvertRec& rec, uint8_t* raster, const uint8_t* row, int bytes) {
    // CenterOfs counts bytes, so a picture is placed in steps of 8 pixels. Raster bytes outside
    // the copied range keep what they held, so the margins are white only if the raster was
    // cleared before the call.
    int ofs = rec.CenterOfs;
    if (ofs >= kCodedLineSize) return;
    int n = std::min(bytes, kCodedLineSize - ofs);
    if (n > 0) std::memcpy(raster + ofs, row, size_t(n));
}

uint8_t lastByteMask(int width) {
    // Keeps the leftmost width % 8 pixels of a row's last byte. A width of 11 leaves r = 3 and
    // gives 0xE0, three pixels kept and five cleared; a multiple of 8 keeps the whole byte.
    int r = width % 8;
    return r == 0 ? 0xFF : uint8_t(0xFF << (8 - r));
}

// The bytes are assembled one by one, so the result depends neither on the host's byte order nor
// on the alignment of p.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A read-only file with its size; reads through the stdio buffer (8192 bytes).
class InFile {
public:
    ~InFile() { close(); }
    // Returns 0 or an error code mapped from errno. The size is found by seeking to the end and
    // back, so on success reading starts at byte 0. An object can be reused, since a file still
    // open from an earlier call is closed first.
    int open(const std::string& path) {
        close();
        f_ = std::fopen(path.c_str(), "rb");
        if (!f_) return IoErrorCode(errno, false);
        std::setvbuf(f_, nullptr, _IOFBF, 8192);
        if (std::fseek(f_, 0, SEEK_END) != 0) return IoErrorCode(errno, false);
        long s = std::ftell(f_);
        if (s < 0 || std::fseek(f_, 0, SEEK_SET) != 0) return IoErrorCode(errno, false);
        size_ = s;
        return 0;
    }
    void close() {
        if (f_) std::fclose(f_);
        f_ = nullptr;
    }
    int64_t size() const { return size_; }
    int seek(int64_t pos) {
        // A position equal to the size is accepted; the next read then simply returns no bytes.
        // Positions outside the file are refused here because fseek itself would allow a seek past
        // the end.
        if (pos < 0 || pos > size_ || std::fseek(f_, long(pos), SEEK_SET) != 0) return ec::DeviceReadError;
        return 0;
    }
    // Up to n bytes; returns the count read.
    size_t read(void* p, size_t n) { return std::fread(p, 1, n, f_); }
    int getByte() { return std::fgetc(f_); }

private:
    FILE* f_ = nullptr;
    int64_t size_ = 0;
};

// ---- TIFF --------------------------------------------------------------------------

int silentTiffHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Reads one bilevel image through libtiff, a scanline per ReadLine call. Open must succeed before
// ReadLine, because it sets the handle, the row buffer and the row count that ReadLine relies on.
class TiffInput final : public TFaxInput {
public:
    ~TiffInput() override { release(); }

    int Open(TFaxConvertRec& rec, const std::string& fileName) override {
        release();
        {
            // This first look separates a file that cannot be opened, which returns its I/O code,
            // from one that is not a TIFF. The inner block closes the file before libtiff opens it
            // again by name.
            InFile f;
            if (int rc = f.open(fileName)) return rc;
            uint8_t sig[2] = {};
            if (f.read(sig, 2) != 2 || !((sig[0] == 'I' && sig[1] == 'I') || (sig[0] == 'M' && sig[1] == 'M')))
                return ec::BadGraphicsFormat;
        }
        try {
            // Called just to find out whether the library can be loaded. Doing it here turns the
            // exception into a return code before any libtiff function is needed.
            Tiff();
        } catch (const ELibraryUnavailable&) {
            return ec::BadGraphicsFormat;  // no TIFF reading without libtiff
        }
        TIFFOpenOptions* opts = Tiff().TIFFOpenOptionsAlloc();
        // The handlers return 1, which tells libtiff that the message is dealt with, so nothing is
        // passed on to its global handlers. Failures show up through return values instead.
        Tiff().TIFFOpenOptionsSetErrorHandlerExtR(opts, silentTiffHandler, nullptr);
        Tiff().TIFFOpenOptionsSetWarningHandlerExtR(opts, silentTiffHandler, nullptr);
        Tiff().TIFFOpenOptionsSetMaxSingleMemAlloc(opts, 16 * 1024 * 1024);
        // The "m" in the mode turns off memory mapping, so the file is read with ordinary I/O.
        tif_ = Tiff().TIFFOpenExt(fileName.c_str(), "rm", opts);
        Tiff().TIFFOpenOptionsFree(opts);
        if (!tif_) return ec::BadGraphicsFormat;

        uint32_t width = 0, length = 0;
        uint16_t bits = 1, samples = 1, compression = COMPRESSION_NONE, photometric = 0;
        uint64_t* offsets = nullptr;
        Tiff().TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
        Tiff().TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &length);
        // The defaulted getter fills in the standard's value when the tag is absent, so a bilevel
        // file that omits bits per sample or samples per pixel still passes the check below.
        Tiff().TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
        Tiff().TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &samples);
        Tiff().TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
        Tiff().TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric);
        bool haveOffsets = Tiff().TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) && offsets;
        if (width == 0 || length == 0 || !haveOffsets || Tiff().TIFFIsTiled(tif_) || bits != 1 ||
            samples != 1 || (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS) ||
            width > uint32_t(kMaxPictureSide * 2) || length > uint32_t(kMaxPictureSide * 2) ||
            offsets[0] == 0) {
            release();
            return ec::BadGraphicsFormat;
        }
        width_ = int(width);
        length_ = int(length);
        rowBytes_ = (width_ + 7) / 8;
        // TIFFReadScanline writes a full scanline into row_, which holds rowBytes_ bytes. A
        // different size would overrun the buffer or leave part of it unset, so such a file is
        // refused.
        if (Tiff().TIFFScanlineSize64(tif_) != uint64_t(rowBytes_)) {
            release();
            return ec::BadGraphicsFormat;
        }
        // The raster uses 1 = black. Min-is-white data already has that sense and is copied as it
        // is; other data is inverted row by row in ReadLine.
        invert_ = photometric != PHOTOMETRIC_MINISWHITE;
        mask_ = lastByteMask(width_);
        row_.assign(size_t(rowBytes_), 0);
        current_ = 0;
        rec.BytesToRead = int64_t(rowBytes_) * length_;
        rec.BytesRead = 0;
        DecidePlacement(rec, width_, false);
        return 0;
    }

    int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                 bool& morePages) override {
        morePages = false;
        byteCount = 0;
        // The end of the page is reported by a separate call that delivers no row: the call after
        // the last scanline sets endOfPage and leaves byteCount at 0.
        if (current_ >= length_) {
            endOfPage = true;
            return 0;
        }
        if (Tiff().TIFFReadScanline(tif_, row_.data(), uint32_t(current_), 0) < 0) return ec::DeviceReadError;
        ++current_;
        if (invert_) {
            for (uint8_t& b : row_) b = uint8_t(~b);
            // Inverting also flips the unused bits after the last pixel, so zero padding would
            // become a black edge. The mask clears them again.
            row_.back() &= mask_;
        }
        placeRow(rec, raster, row_.data(), rowBytes_);
        rec.BytesRead += rowBytes_;
        byteCount = rowBytes_;
        endOfPage = false;
        return 0;
    }

    void Close(TFaxConvertRec&) override { release(); }

private:
    void release() {
        // The handle is tested before Tiff() is called, so releasing an object that never opened a
        // file does not try to load the library.
        if (tif_) Tiff().TIFFClose(tif_);
        tif_ = nullptr;
    }
    TIFF* tif_ = nullptr;
    int width_ = 0, length_ = 0, rowBytes_ = 0, current_ = 0;
    bool invert_ = false;
    uint8_t mask_ = 0xFF;
    std::vector<uint8_t> row_;
};

// ---- PCX and DCX -------------------------------------------------------------------

constexpr int kPcxHeaderSize = 128;
constexpr uint32_t kDcxId = 987654321;
constexpr int kDcxMaxPages = 1024;

// Reads a single PCX picture or the pages of a DCX file, which is a table of offsets followed by
// PCX pictures. Both cases become a list of pages, and a plain PCX is one page covering the whole
// file.
class PcxInput final : public TFaxInput {
public:
    explicit PcxInput(bool dcx) : dcx_(dcx) {}

    int Open(TFaxConvertRec& rec, const std::string& fileName) override {
        if (int rc = file_.open(fileName)) return rc;
        rec.BytesRead = 0;
        pages_.clear();
        page_ = 0;
        if (!dcx_) {
            pages_.push_back({0, file_.size()});
        } else {
            uint8_t head[4 + 4 * kDcxMaxPages] = {};
            size_t got = file_.read(head, sizeof head);
            // At least 8 bytes are needed: the 4-byte identifier and one table entry. A short file
            // may end inside the table's maximum size, so the loop below stops at the bytes
            // actually read.
            if (got < 8 || le32(head) != kDcxId) return ec::BadGraphicsFormat;
            std::vector<int64_t> offsets;
            for (size_t i = 0; i < kDcxMaxPages && 4 + 4 * i + 4 <= got; ++i) {
                uint32_t o = le32(head + 4 + 4 * i);
                // A zero entry ends the table.
                if (o == 0) break;
                offsets.push_back(o);
            }
            if (offsets.empty()) return ec::BadGraphicsFormat;
            // Each page runs to the next page that follows it in the file.
            std::vector<int64_t> sorted = offsets;
            // The table need not be in file order, so sizes come from a sorted copy while pages_
            // keeps the table's order. With offsets 9000 and 4100 in a file of 12000 bytes, page
            // one is 3000 bytes long and page two 4900.
            std::sort(sorted.begin(), sorted.end());
            for (int64_t o : offsets) {
                auto next = std::upper_bound(sorted.begin(), sorted.end(), o);
                int64_t end = next == sorted.end() ? file_.size() : *next;
                pages_.push_back({o, end - o});
            }
        }
        int64_t total = 0;
        for (const Page& p : pages_) {
            // An offset beyond the end of the file yields a negative size above, so this check
            // catches it as well as pages too short for a header.
            if (p.offset < 0 || p.size < kPcxHeaderSize || p.offset + p.size > file_.size())
                return ec::BadGraphicsFormat;
            total += p.size - kPcxHeaderSize;
        }
        rec.BytesToRead = total;
        return openPage(rec, 0);
    }

    int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                 bool& morePages) override {
        byteCount = 0;
        morePages = false;
        // A page ends when its compressed bytes are used up; the height in the header is not
        // consulted. If another page follows, it is opened at once, so the caller finds its
        // placement already in rec on the next call.
        if (imageLeft_ <= 0) {
            endOfPage = true;
            if (page_ + 1 < int(pages_.size())) {
                morePages = true;
                return openPage(rec, page_ + 1);
            }
            return 0;
        }
        endOfPage = false;
        // 0 is white here, so when the data runs out in the middle of a line the rest of the row
        // stays white and the row is still delivered.
        std::fill(row_.begin(), row_.end(), 0);
        int produced = 0;
        while (produced < bytesPerLine_ && imageLeft_ > 0) {
            int b = nextByte(rec);
            if (b < 0) return ec::DeviceReadError;
            int count = 1;
            // A byte with both top bits set is a run: its low six bits give the count and the next
            // byte the value. 0xC5 followed by 0x00 means five zero bytes, stored as five black
            // ones after inversion. Lower bytes stand for themselves.
            if (b >= 192) {
                count = b & 63;
                if (imageLeft_ <= 0) break;
                b = nextByte(rec);
                if (b < 0) return ec::DeviceReadError;
            }
            // A run is cut at the end of the line and its remainder dropped. produced counts the
            // file's line bytes, including padding beyond imageBytes_, so the decoder stays in
            // step although padding is not stored.
            for (int k = 0; k < count && produced < bytesPerLine_; ++k, ++produced)
                if (produced < imageBytes_) row_[produced] = uint8_t(~b);  // PCX: 1 = white
        }
        // Padding bytes and bits beyond the picture's width stay white.
        row_[imageBytes_ - 1] &= mask_;
        placeRow(rec, raster, row_.data(), imageBytes_);
        byteCount = bytesPerLine_;
        return 0;
    }

    void Close(TFaxConvertRec&) override { file_.close(); }

private:
    struct Page {
        int64_t offset;
        int64_t size;
    };

    int nextByte(TFaxConvertRec& rec) {
        // A failed read leaves both counters alone; a successful one moves the page's remaining
        // bytes and the overall progress together.
        int b = file_.getByte();
        if (b == EOF) return -1;
        --imageLeft_;
        ++rec.BytesRead;
        return b;
    }

    int openPage(TFaxConvertRec& rec, int index) {
        page_ = index;
        const Page& p = pages_[size_t(index)];
        if (int rc = file_.seek(p.offset)) return rc;
        uint8_t h[kPcxHeaderSize];
        if (file_.read(h, kPcxHeaderSize) != size_t(kPcxHeaderSize)) return ec::BadGraphicsFormat;
        int xmin = le16(h + 4), xmax = le16(h + 8);
        bytesPerLine_ = le16(h + 66);
        // xmax is inclusive, so xmax equal to xmin is a picture one pixel wide. Rejecting a zero
        // line length matters, since imageBytes_ would be 0 and ReadLine masks the byte at
        // imageBytes_ - 1.
        if (h[0] != 10 || h[2] != 1 || h[3] != 1 || xmax < xmin || xmax - xmin > rec.LineWidth ||
            bytesPerLine_ == 0)
            return ec::BadGraphicsFormat;
        int width = xmax - xmin + 1;
        imageBytes_ = std::min((width + 7) / 8, bytesPerLine_);
        // A width of 10 needs 2 bytes, and 16 bits exceed 10, so the mask is 0xC0. If the file's
        // lines hold just 1 byte, all 8 of its bits belong to the picture and nothing is masked.
        mask_ = imageBytes_ * 8 > width ? lastByteMask(width) : 0xFF;
        row_.assign(size_t(imageBytes_), 0);
        imageLeft_ = p.size - kPcxHeaderSize;
        DecidePlacement(rec, width, false);
        return 0;
    }

    bool dcx_;
    InFile file_;
    std::vector<Page> pages_;
    int page_ = 0;
    int bytesPerLine_ = 0;
    int imageBytes_ = 0;
    uint8_t mask_ = 0xFF;
    int64_t imageLeft_ = 0;
    std::vector<uint8_t> row_;
};

// ---- Bitmaps and BMP files ---------------------------------------------------------

// A picture in memory, as monochrome rows (1 = black) or colour pixels.
struct Picture {
    bool mono = true;
    TMonoBitmap monoBits;  // Width = picture width, Stride = (Width + 7) / 8
    TRgbBitmap rgb;
    int width() const { return mono ? monoBits.Width : rgb.Width; }
    int height() const { return mono ? monoBits.Height : rgb.Height; }
};

// Delivers a picture already in memory row by row. UseBitmap fills Pic directly, while the BMP
// reader overrides load to fill it from a file; Open and ReadLine are the same for both.
class BitmapInput : public TFaxInput {
public:
    Picture Pic;
    bool Loaded = false;

    int Open(TFaxConvertRec& rec, const std::string& fileName) override {
        // The base load does nothing and returns 0, so without an earlier UseBitmap call the
        // Loaded test is what stops Open.
        if (int rc = load(fileName)) return rc;
        if (!Loaded) return ec::BadArgument;
        int w = Pic.width();
        int bytesPerRow = Pic.mono ? Pic.monoBits.Stride : w * 3;
        rec.BytesToRead = int64_t(bytesPerRow) * Pic.height();
        rec.BytesRead = 0;
        row_ = 0;
        DecidePlacement(rec, w, true);
        line_.assign(size_t((w + 7) / 8), 0);
        return 0;
    }

    int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                 bool& morePages) override {
        morePages = false;
        byteCount = 0;
        if (row_ >= Pic.height()) {
            endOfPage = true;
            return 0;
        }
        endOfPage = false;
        int w = Pic.width();
        if (Pic.mono) {
            const TMonoBitmap& m = Pic.monoBits;
            std::memcpy(line_.data(), m.Row(row_), line_.size());
            // Bits past the picture's width may be set in the source, for instance when a BMP
            // palette turns zero padding black, so they are cleared in the copy.
            line_.back() &= lastByteMask(w);
            rec.BytesRead += m.Stride;
        } else {
            std::fill(line_.begin(), line_.end(), 0);
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = Pic.rgb.Pixel(x, row_);
                // The channel sum runs from 0 to 765, and a pixel turns black when it lies below
                // the threshold for its position. The same colour can thus give black at one
                // position and white at another.
                if (int(p[0]) + p[1] + p[2] < DitherThreshold(x, row_))
                    line_[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
            }
            rec.BytesRead += int64_t(w) * 3;
        }
        placeRow(rec, raster, line_.data(), int(line_.size()));
        ++row_;
        byteCount = rec.LineWidth / 8;
        return 0;
    }

    void Close(TFaxConvertRec&) override { line_.clear(); }

protected:
    virtual int load(const std::string&) { return 0; }

private:
    int row_ = 0;
    std::vector<uint8_t> line_;
};

// Reads BMP files: core (12-byte) and info (40 to 124-byte) headers, 1, 4, 8, 16, 24 and
// 32 bits per pixel, uncompressed or with bit-field masks, bottom-up or top-down.
class BmpInput final : public BitmapInput {
protected:
    int load(const std::string& fileName) override {
        // Earlier contents are dropped first and Loaded is set again as the last step, so a load
        // that fails part-way leaves no picture that Open would accept.
        Loaded = false;
        Pic = Picture{};
        InFile f;
        if (int rc = f.open(fileName)) return rc;
        uint8_t fh[14];
        if (f.read(fh, 14) != 14 || fh[0] != 'B' || fh[1] != 'M') return ec::BadGraphicsFormat;
        int64_t dataOffset = le32(fh + 10);
        uint8_t ih[124] = {};
        if (f.read(ih, 4) != 4) return ec::BadGraphicsFormat;
        uint32_t headerSize = le32(ih);
        if (headerSize != 12 && (headerSize < 40 || headerSize > 124)) return ec::BadGraphicsFormat;
        if (f.read(ih + 4, headerSize - 4) != headerSize - 4) return ec::BadGraphicsFormat;
        int64_t width, height;
        int bpp;
        uint32_t compression = 0, colorsUsed = 0;
        int paletteEntry = 4;
        if (headerSize == 12) {
            width = le16(ih + 4);
            height = int16_t(le16(ih + 6));
            bpp = le16(ih + 10);
            paletteEntry = 3;
        } else {
            width = int32_t(le32(ih + 4));
            height = int32_t(le32(ih + 8));
            bpp = le16(ih + 14);
            compression = le32(ih + 16);
            colorsUsed = le32(ih + 32);
        }
        bool topDown = height < 0;
        // A negative height marks rows stored top to bottom. The value is held in 64 bits, so
        // negating the lowest 32-bit number does not overflow, nor does the pixel product below.
        if (topDown) height = -height;
        if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
            width * height > kMaxPicturePixels)
            return ec::BadGraphicsFormat;
        uint32_t masks[3] = {0, 0, 0};
        bool bitfields = compression == 3;
        if (compression != 0 && !(bitfields && (bpp == 16 || bpp == 32))) return ec::BadGraphicsFormat;
        if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
            return ec::BadGraphicsFormat;
        int64_t paletteAt = 14 + headerSize;
        if (bitfields) {
            // Headers of 52 bytes or more contain the three colour masks. With a shorter one they
            // follow the header as 12 extra bytes, which moves the earliest position of the
            // palette or pixels.
            if (headerSize >= 52) {
                for (int i = 0; i < 3; ++i) masks[i] = le32(ih + 40 + 4 * i);
            } else {
                uint8_t m[12];
                if (f.read(m, 12) != 12) return ec::BadGraphicsFormat;
                for (int i = 0; i < 3; ++i) masks[i] = le32(m + 4 * i);
                paletteAt += 12;
            }
        } else if (bpp == 16) {
            masks[0] = 0x7C00;
            masks[1] = 0x03E0;
            masks[2] = 0x001F;
        } else if (bpp == 32) {
            masks[0] = 0xFF0000;
            masks[1] = 0x00FF00;
            masks[2] = 0x0000FF;
        }
        // Palette.
        std::vector<uint8_t> palette;  // 3 bytes (r, g, b) per entry
        if (bpp <= 8) {
            uint32_t entries = colorsUsed ? colorsUsed : (1u << bpp);
            if (entries > (1u << bpp)) entries = 1u << bpp;
            std::vector<uint8_t> raw(size_t(entries) * paletteEntry);
            if (f.seek(paletteAt) || f.read(raw.data(), raw.size()) != raw.size())
                return ec::BadGraphicsFormat;
            // The table gets an entry for each index the bit depth can express, not just those in
            // the file, so a pixel pointing past a short palette reads black instead of going out
            // of bounds.
            palette.assign(size_t(1u << bpp) * 3, 0);
            for (uint32_t i = 0; i < entries; ++i) {
                palette[i * 3] = raw[i * paletteEntry + 2];
                palette[i * 3 + 1] = raw[i * paletteEntry + 1];
                palette[i * 3 + 2] = raw[i * paletteEntry];
            }
        }
        // Rows are padded to a multiple of 4 bytes. Ten pixels of 24 bits take 30 bytes, and 271 /
        // 32 * 4 gives 32.
        int64_t stride = (width * bpp + 31) / 32 * 4;
        // Comparing with the file size before allocating keeps the buffer no larger than the file,
        // whatever dimensions the header claims.
        if (dataOffset < paletteAt || dataOffset + stride * height > f.size()) return ec::BadGraphicsFormat;
        std::vector<uint8_t> data(size_t(stride * height));
        if (f.seek(dataOffset) || f.read(data.data(), data.size()) != data.size())
            return ec::BadGraphicsFormat;

        int w = int(width), h = int(height);
        auto srcRow = [&](int y) {
            return data.data() + size_t(topDown ? y : h - 1 - y) * size_t(stride);
        };
        if (bpp == 1) {
            // Monochrome: palette entries decide which bit value is black.
            auto dark = [&](int i) { return palette[i * 3] + palette[i * 3 + 1] + palette[i * 3 + 2] < 383; };
            // The masks translate eight pixels at a time: set bits pass through mask1 and clear
            // bits through mask0. With entry 0 black and entry 1 white the result is the inverted
            // byte; with two dark entries the row is solid black.
            uint8_t mask0 = dark(0) ? 0xFF : 0x00, mask1 = dark(1) ? 0xFF : 0x00;
            Pic.mono = true;
            TMonoBitmap& m = Pic.monoBits;
            m.Width = w;
            m.Height = h;
            m.Stride = (w + 7) / 8;
            m.Bits.assign(size_t(m.Stride) * h, 0);
            for (int y = 0; y < h; ++y) {
                const uint8_t* s = srcRow(y);
                for (int i = 0; i < m.Stride; ++i)
                    m.Row(y)[i] = uint8_t((s[i] & mask1) | (~s[i] & mask0));
            }
        } else {
            Pic.mono = false;
            TRgbBitmap& rgb = Pic.rgb;
            rgb.Width = w;
            rgb.Height = h;
            rgb.Pixels.assign(size_t(w) * h * 3, 0);
            for (int y = 0; y < h; ++y) {
                const uint8_t* s = srcRow(y);
                uint8_t* d = rgb.Pixels.data() + size_t(y) * w * 3;
                for (int x = 0; x < w; ++x, d += 3) {
                    if (bpp <= 8) {
                        // With 4 bits per pixel the even pixel is in the high half of the byte and
                        // the odd one in the low half.
                        int idx = bpp == 8 ? s[x] : (s[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F;
                        std::memcpy(d, &palette[size_t(idx) * 3], 3);
                    } else if (bpp == 24) {
                        d[0] = s[x * 3 + 2];
                        d[1] = s[x * 3 + 1];
                        d[2] = s[x * 3];
                    } else {
                        uint32_t v = bpp == 16 ? le16(s + x * 2) : le32(s + x * 4);
                        for (int c = 0; c < 3; ++c) d[c] = maskedChannel(v, masks[c]);
                    }
                }
            }
        }
        Loaded = true;
        return 0;
    }

private:
    static uint8_t maskedChannel(uint32_t v, uint32_t mask) {
        // Without this test the search below would find no set bit to stop at.
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        uint32_t max = mask >> shift;
        // Scales the channel to 0 to 255 by the mask's own maximum. Under mask 0x7C00 the shift is
        // 10 and the maximum 31, so a stored 16 becomes 16 * 255 / 31 = 131.
        return uint8_t(((v & mask) >> shift) * 255 / max);
    }
};

}  // namespace

int DitherThreshold(int x, int y) {
    int a = x & 31, b = y & 31, g = 0;
    // Each pass doubles g and adds 0 to 3 taken from the next higher bit of x and y, so the lowest
    // bits weigh most. At (1, 0) g goes 2, 4, 8, 16 and the result is 160; at (0, 1) it goes 3, 6,
    // 12, 24 and gives 240.
    for (int i = 0; i < 4; ++i) {
        g = (g << 1) | (((a ^ b) & 1) << 1) | (b & 1);
        a >>= 1;
        b >>= 1;
    }
    return 10 * g;
}

void DecidePlacement(TFaxConvertRec& rec, int w, bool bitmapRule) {
    const int W = rec.LineWidth, M = rec.LeftMargin;
    bool normal = !rec.HighRes;
    // Doubling applies at normal resolution and only if twice the width still fits; the bitmap
    // rule reserves the margin on both sides, the other rule once. Halving the height is the
    // alternative, used when requested and the width is not doubled.
    bool dw = (rec.Flags & coDoubleWidth) && normal &&
              (bitmapRule ? W - 2 * M >= 2 * w : W - M >= 2 * w);
    rec.DoubleWidth = dw;
    rec.HalfHeight = (rec.Flags & coHalfHeight) && normal && !dw;
    int ofs = 0;
    // The offset is half the free space in bytes, hence 16, or 32 when each pixel will take two
    // dots. By the file rule, W = 1728 and w = 600 give 1128 / 16 = 70 bytes, or 528 / 32 = 16
    // when doubled.
    if (rec.Flags & coCenterImage) {
        if (bitmapRule)
            ofs = dw ? (W - 2 * (w + M)) / 32 : (W - w - M) / 16;
        else if (W - w > 15)
            ofs = dw ? (W - 2 * w) / 32 : (W - w) / 16;
    }
    // A picture wider than the line can make the bitmap rule negative. placeRow adds this value to
    // a pointer, so it must not fall below 0.
    rec.CenterOfs = std::max(ofs, 0);
}

std::unique_ptr<TFaxConvertRec> InitTiffConverter() {
    return InitConvertRec(std::make_unique<TiffInput>(), "TIF");
}
std::unique_ptr<TFaxConvertRec> InitPcxConverter() {
    return InitConvertRec(std::make_unique<PcxInput>(false), "PCX");
}
std::unique_ptr<TFaxConvertRec> InitDcxConverter() {
    return InitConvertRec(std::make_unique<PcxInput>(true), "DCX");
}
std::unique_ptr<TFaxConvertRec> InitBmpConverter() {
    return InitConvertRec(std::make_unique<BmpInput>(), "BMP");
}
// The converter starts without a picture: UseBitmap has to supply one before Open, which otherwise
// returns BadArgument.
std::unique_ptr<TFaxConvertRec> InitBitmapConverter() {
    return InitConvertRec(std::make_unique<BitmapInput>(), "");
}

int UseBitmap(TFaxConvertRec& rec, TMonoBitmap bitmap) {
    auto* in = dynamic_cast<BitmapInput*>(rec.Input.get());
    // A BMP reader is refused although it derives from BitmapInput, because its load would discard
    // the picture given here. The stride and size checks matter because ReadLine copies (Width +
    // 7) / 8 bytes per row without testing again.
    if (!in || dynamic_cast<BmpInput*>(in) || bitmap.Empty() || bitmap.Stride * 8 < bitmap.Width ||
        bitmap.Bits.size() < size_t(bitmap.Stride) * bitmap.Height)
        return ec::BadArgument;
    in->Pic = Picture{};
    in->Pic.mono = true;
    in->Pic.monoBits = std::move(bitmap);
    in->Loaded = true;
    return 0;
}

int UseBitmap(TFaxConvertRec& rec, TRgbBitmap bitmap) {
    auto* in = dynamic_cast<BitmapInput*>(rec.Input.get());
    if (!in || dynamic_cast<BmpInput*>(in) || bitmap.Empty() ||
        bitmap.Pixels.size() < size_t(bitmap.Width) * bitmap.Height * 3)
        return ec::BadArgument;
    in->Pic = Picture{};
    in->Pic.mono = false;
    in->Pic.rgb = std::move(bitmap);
    // Close keeps the picture and this flag, so the same converter can be opened again without
    // supplying the bitmap a second time.
    in->Loaded = true;
    return 0;
}

}  // namespace kv::fax
