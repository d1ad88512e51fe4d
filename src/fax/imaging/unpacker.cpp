// The unpacker engine: page decode loop, white-space compression, line doubling and
// halving, and the bitmap builder with its black-preserving scaling.
#include "fax/imaging/unpacker.h"

#include <cstring>
#include <new>

#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"

namespace kv::fax {

namespace {
constexpr int kStride = 256;       // bytes per row while building: the widest fax line
constexpr int kGrowRows = 1024;
// A page taller than this cannot be a fax page; refuse it rather than allocate without end
// (a small damaged page can otherwise expand a hundredfold into rows).
constexpr int kMaxRows = 65536;
}  // namespace

TFaxUnpacker::TFaxUnpacker(OutputHandler output) : output_(std::move(output)) {}

void TFaxUnpacker::SetFlag(uint16_t flag) {
    const uint16_t scale = ufDoubleHeight | ufHalfWidth;
    if ((flag & scale) == scale) flag &= static_cast<uint16_t>(~scale);  // both: ignored
    if ((flag & scale) && (flags_ & scale)) flags_ &= static_cast<uint16_t>(~scale);
    flags_ |= flag;
}

void TFaxUnpacker::ClearFlag(uint16_t flag) { flags_ &= static_cast<uint16_t>(~flag); }

int TFaxUnpacker::SetUnpackWhitespace(unsigned from, unsigned to) {
    if (from < to || (from == 0 && to != 0)) return ec::BadArgument;
    wsFrom_ = from;
    wsTo_ = to;
    return 0;
}

void TFaxUnpacker::SetUnpackScaling(unsigned hMul, unsigned hDiv, unsigned vMul, unsigned vDiv) {
    hMul_ = hMul ? hMul : 1;
    hDiv_ = hDiv ? hDiv : 1;
    vMul_ = vMul ? vMul : 1;
    vDiv_ = vDiv ? vDiv : 1;
}

int TFaxUnpacker::outputLine(const uint8_t* line, int bytes) {
    if (!output_) return 0;
    if (!pageHighRes_) {
        if (flags_ & ufDoubleHeight) {
            int rc = output_(false, false, line, bytes, page_);
            if (rc != 0) return rc;
        } else if ((flags_ & ufHalfWidth) && bytes > 0) {
            // Each pair of neighbouring pixels becomes one: black when either is.
            const int half = bytes / 2;
            for (int i = 0; i < half; ++i) {
                uint8_t out = 0;
                for (int k = 0; k < 2; ++k) {
                    const uint8_t b = line[2 * i + k];
                    for (int p = 0; p < 4; ++p) {
                        if (b & (0xC0 >> (2 * p))) out |= static_cast<uint8_t>(0x80 >> (4 * k + p));
                    }
                }
                half_[i] = out;
            }
            return output_(false, false, half_, half, page_);
        }
    }
    return output_(false, false, line, bytes, page_);
}

int TFaxUnpacker::flushBlank(bool /*endOfPage*/) {
    // Held blank lines: all of them when fewer than From, else To of them. The same rule
    // holds at the end of the page, also when From equals To.
    const unsigned n = (wsFrom_ != 0 && blankHeld_ >= wsFrom_) ? wsTo_ : blankHeld_;
    blankHeld_ = 0;
    for (unsigned i = 0; i < n; ++i) {
        int rc = outputLine(nullptr, 0);
        if (rc != 0) return rc;
    }
    return 0;
}

int TFaxUnpacker::endOfLine(const uint8_t* line, int bytes) {
    if (wsFrom_ != 0 && wsTo_ != 0) {
        bool blank = true;
        for (int i = 0; i < bytes; ++i) {
            if (line[i]) {
                blank = false;
                break;
            }
        }
        if (blank) {
            ++blankHeld_;
            return 0;
        }
        int rc = flushBlank(false);
        if (rc != 0) return rc;
    }
    return outputLine(line, bytes);
}

int TFaxUnpacker::DecodePage(const std::string& fileName, int page) {
    TApfPageReader reader;
    int rc = reader.Open(fileName, page);
    if (rc != 0) return rc;
    page_ = page;
    pageHighRes_ = reader.PageHeader().HighResolution();
    blankHeld_ = 0;
    error_ = 0;
    const uint32_t toUnpack = reader.PageHeader().ImageLength;

    // Whole blocks go to the decoder. The checks due after each input byte (abort, the
    // yield every 16 lines) are made from the line handler, as only a finished line can
    // change what they see; the status goes out after each block, whose bytes all report
    // the same count read.
    long lastYield = -1;
    bool stop = false;
    TMHDecoder decoder;
    auto afterLine = [&]() -> bool {
        if (flags_ & ufAbort) {
            stop = true;
            return true;
        }
        if ((flags_ & ufYield) && yield_ && decoder.LinesDecoded() % 16 == 0 && decoder.LinesDecoded() != lastYield) {
            lastYield = decoder.LinesDecoded();
            error_ = yield_();
            if (error_ != 0) return true;
        }
        return false;
    };
    decoder.SetLineHandler([&](const uint8_t* line, int bytes) {
        if (error_ == 0) error_ = endOfLine(line, bytes);
        if (error_ != 0 || afterLine()) decoder.Interrupt();
    });
    std::vector<uint8_t> chunk;
    bool first = true;
    while (!stop) {
        const int n = reader.ReadMH(chunk);
        if (n < 0) return n;
        if (n == 0) break;  // the page's own length is reached
        size_t from = 0;
        if (first) {  // the checks after the page's first byte, before any line
            first = false;
            decoder.Feed(chunk.data(), 1);
            from = 1;
            if (afterLine()) {
                if (error_ != 0) return error_;
                break;
            }
            if (status_) status_(fileName, page, reader.BytesRead(), toUnpack);
            if (decoder.PageEnded()) break;
        }
        if (from < size_t(n)) {
            decoder.Feed(chunk.data() + from, size_t(n) - from);
            if (error_ != 0) return error_;
            if (stop) break;
            if (status_) status_(fileName, page, reader.BytesRead(), toUnpack);
        }
        if ((flags_ & ufAbort) || decoder.PageEnded()) stop = true;
    }
    if (wsFrom_ != 0 && wsTo_ != 0) {
        rc = flushBlank(true);
        if (rc != 0) return rc;
    }
    if (status_) status_(fileName, page, reader.BytesRead(), toUnpack);
    return 0;
}

int TFaxUnpacker::UnpackPageToBitmap(const std::string& fileName, int page, TMonoBitmap& out) {
    out = TMonoBitmap{};
    std::vector<uint8_t> rows;
    int count = 0;
    int widest = 1;
    OutputHandler saved = std::move(output_);
    output_ = [&](bool, bool, const uint8_t* line, int bytes, int) -> int {
        if (count >= kMaxRows) return ec::OutOfMemory;
        try {
            if (count % kGrowRows == 0) rows.resize(size_t(count + kGrowRows) * kStride, 0);
        } catch (const std::bad_alloc&) {
            return ec::OutOfMemory;
        }
        uint8_t* row = rows.data() + size_t(count) * kStride;
        const int n = bytes < kStride ? bytes : kStride;
        if (n > 0) std::memcpy(row, line, static_cast<size_t>(n));
        int used = n;
        while (used > 0 && row[used - 1] == 0) --used;
        if (used > widest) widest = used;
        ++count;
        return 0;
    };
    int rc = DecodePage(fileName, page);
    output_ = std::move(saved);
    if (rc != 0) return rc;
    if (count == 0) return 0;  // no rows: no bitmap

    const int stride = (widest + 1) & ~1;  // even number of bytes: 16-pixel steps
    TMonoBitmap bm;
    bm.Width = stride * 8;
    bm.Height = count;
    bm.Stride = stride;
    try {
        bm.Bits.resize(size_t(stride) * size_t(count));
    } catch (const std::bad_alloc&) {
        return ec::OutOfMemory;
    }
    for (int y = 0; y < count; ++y) {
        std::memcpy(bm.Row(y), rows.data() + size_t(y) * kStride, static_cast<size_t>(stride));
    }
    rows.clear();
    rows.shrink_to_fit();

    if (hMul_ != hDiv_ || vMul_ != vDiv_) {
        const long w = long(hMul_) * bm.Width / long(hDiv_);
        const long h = long(bm.Height) * long(vMul_) / long(vDiv_);
        if (w <= 0 || h <= 0 || w > 65536 || h > kMaxRows * 4L) return ec::CantMakeBitmap;
        TMonoBitmap sc;
        sc.Width = static_cast<int>(w);
        sc.Height = static_cast<int>(h);
        sc.Stride = (sc.Width + 7) / 8;
        try {
            sc.Bits.assign(size_t(sc.Stride) * size_t(sc.Height), 0);
        } catch (const std::bad_alloc&) {
            return ec::OutOfMemory;
        }
        // Stretch keeping black: a target pixel is black when any source pixel it covers
        // is; enlarging repeats pixels.
        std::vector<int> x0(size_t(sc.Width)), x1(size_t(sc.Width));
        for (int x = 0; x < sc.Width; ++x) {
            x0[size_t(x)] = int(long(x) * bm.Width / sc.Width);
            int e = int(long(x + 1) * bm.Width / sc.Width);
            x1[size_t(x)] = e > x0[size_t(x)] ? e : x0[size_t(x)] + 1;
        }
        for (int y = 0; y < sc.Height; ++y) {
            const int y0 = int(long(y) * bm.Height / sc.Height);
            int y1 = int(long(y + 1) * bm.Height / sc.Height);
            if (y1 <= y0) y1 = y0 + 1;
            uint8_t* dst = sc.Row(y);
            for (int x = 0; x < sc.Width; ++x) {
                bool black = false;
                for (int sy = y0; sy < y1 && !black; ++sy) {
                    for (int sx = x0[size_t(x)]; sx < x1[size_t(x)]; ++sx) {
                        if (bm.Black(sx, sy)) {
                            black = true;
                            break;
                        }
                    }
                }
                if (black) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
        bm = std::move(sc);
    }
    out = std::move(bm);
    return 0;
}

}  // namespace kv::fax
