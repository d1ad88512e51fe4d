// The unpacker engine: decodes one page of an APF file into raster lines and builds a
// monochrome bitmap of it, doubling normal-resolution lines or halving their width,
// dropping runs of blank lines and scaling on request. Every view of a fax (printing,
// TIFF and PDF output, resolution change) decodes its pages here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fax/format/apf.h"

namespace kv::fax {

// A monochrome page bitmap: Height rows of Stride bytes, leftmost pixel in the MSB of
// each row, 1 = black (TIFF's min-is-white sense). Width pixels of each row are used.
struct TMonoBitmap {
    int Width = 0;
    int Height = 0;
    int Stride = 0;
    std::vector<uint8_t> Bits;

    bool Empty() const { return Width == 0 || Height == 0; }
    const uint8_t* Row(int y) const { return Bits.data() + size_t(y) * Stride; }
    uint8_t* Row(int y) { return Bits.data() + size_t(y) * Stride; }
    bool Black(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};

class TFaxUnpacker {
public:
    // Flag bits.
    static constexpr uint16_t ufYield = 1;
    static constexpr uint16_t ufDoubleHeight = 2;
    static constexpr uint16_t ufHalfWidth = 4;
    static constexpr uint16_t ufAbort = 8;

    // Output handler: Starting, Ending, or one line (bytes, count 0 = blank line).
    using OutputHandler = std::function<int(bool starting, bool ending, const uint8_t* line,
                                            int bytes, int page)>;
    // Status: file name, page, bytes unpacked, bytes to unpack.
    using StatusHandler = std::function<void(const std::string& file, int page,
                                             uint32_t unpacked, uint32_t toUnpack)>;
    // Processes one pending message of the caller's loop while decoding; returns 0 or
    // -1003 when a quit message was seen.
    using YieldHandler = std::function<int()>;

    explicit TFaxUnpacker(OutputHandler output = {});

    uint16_t Flags() const { return flags_; }
    void SetFlag(uint16_t flag);    // double height and half width exclude each other
    void ClearFlag(uint16_t flag);
    bool TestFlag(uint16_t flag) const { return flags_ & flag; }

    void SetOutputHandler(OutputHandler h) { output_ = std::move(h); }
    void SetStatusHandler(StatusHandler h) { status_ = std::move(h); }
    void SetYieldHandler(YieldHandler h) { yield_ = std::move(h); }

    // 0, or -1002 when From < To, or From = 0 and To != 0.
    int SetUnpackWhitespace(unsigned from, unsigned to);
    void SetUnpackScaling(unsigned hMul, unsigned hDiv, unsigned vMul, unsigned vDiv);

    // Decodes page `page` and hands every line to the output handler. 0 or a negative code.
    int DecodePage(const std::string& fileName, int page);

    // Decodes page `page` into a bitmap as wide as its black content (rounded up to 16
    // pixels), scaled as set. 0 or a negative code; on failure `out` is empty.
    int UnpackPageToBitmap(const std::string& fileName, int page, TMonoBitmap& out);

private:
    int endOfLine(const uint8_t* line, int bytes);
    int flushBlank(bool endOfPage);
    int outputLine(const uint8_t* line, int bytes);

    uint16_t flags_ = ufYield | ufDoubleHeight;
    OutputHandler output_;
    StatusHandler status_;
    YieldHandler yield_;
    unsigned wsFrom_ = 0, wsTo_ = 0;
    unsigned hMul_ = 1, hDiv_ = 1, vMul_ = 1, vDiv_ = 1;
    // Per-page state.
    int page_ = 0;
    bool pageHighRes_ = false;
    unsigned blankHeld_ = 0;
    int error_ = 0;
    uint8_t half_[256] = {};
};

}  // namespace kv::fax
