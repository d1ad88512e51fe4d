// One-dimensional Modified Huffman coding (ITU-T T.4) of fax raster lines: the coder
// that turns raster lines into byte-aligned coded lines, the end-of-page code, and the
// bit-by-bit decoder that turns an MH stream back into raster lines.
// Raster line: one byte per 8 pixels, leftmost pixel in the MSB, 1 = black.
// Coded data: the first bit of the stream is the least significant bit of each byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::fax {

constexpr int kFaxWidthNormal = 1728;  // pixels; 216 bytes
constexpr int kFaxWidthWide = 2048;    // pixels; 256 bytes
constexpr int kCodedLineSize = 4096;   // coded-line and raster buffers
constexpr int kEndOfPageBytes = 12;

// The end-of-page code: byte-aligned EOL, six further EOLs, eight 0 bits.
extern const uint8_t kEndOfPageCode[kEndOfPageBytes];
// A coded all-white 1728-pixel line: 00 80 B2 59 01 00.
extern const uint8_t kWhiteLine1728[6];

// Coder state: coded-line buffer with the next free bit, line width, left margin and
// double width. Each coded line is the byte-aligned EOL, runs adding up to exactly the
// line width, and at least eight 0 bits.
class TMHEncoder {
public:
    TMHEncoder();

    void SetLineWidth(int width);            // 2048 selects wide, anything else 1728
    int LineWidth() const { return width_; }
    void SetLeftMargin(int pixels);          // clamped below the line width
    int LeftMargin() const { return margin_; }
    void SetDoubleWidth(bool on) { doubleWidth_ = on; }
    bool DoubleWidth() const { return doubleWidth_; }

    void ResetCodedLine();
    void AddCode(uint32_t code, int bits);   // code as written in T.4, at most 16 bits
    void EncodeRun(int length, bool black);  // make-up (if >= 64) then terminating code

    // Codes one raster line. `raster` holds the image part of the line (pixel 1 first);
    // pixels beyond `rasterBytes` read as white. The margin adds white at the left; with
    // double width each image pixel becomes two fax pixels (the margin is not doubled).
    void EncodeRasterLine(const uint8_t* raster, size_t rasterBytes);

    // Builds the end-of-page code, copies it to `dest` (12 bytes) and returns 12.
    int MakeEndOfPage(uint8_t* dest);

    const uint8_t* Data() const { return buf_; }
    // Bytes of the coded line (after EncodeRasterLine: up to the next free bit plus 2;
    // after AddCode/EncodeRun: the bytes that hold codes so far).
    int ByteCount() const { return count_; }

private:
    uint8_t buf_[kCodedLineSize + 8];
    int byteOfs_ = 0;
    int bitOfs_ = 0;
    int count_ = 0;
    int width_ = kFaxWidthNormal;
    int margin_ = 0;
    bool doubleWidth_ = false;
};

// Joins coded lines into the stream that goes on the line: each EOL follows the previous
// line's last code at once, with 0 fill only where a line is shorter than the minimum
// (the receiver's minimum scan time), so the byte alignment and the trailing 0 bits of
// stored lines are not sent. Takes lines as TMHEncoder codes them, or any bytes holding
// EOLs and MH codes (the end-of-page code too); bytes that hold anything else go out as
// they are, from the next byte boundary.
class TMHLinePacker {
public:
    // Minimum bits from the start of a line's EOL to the start of the next (0: none).
    void SetMinLineBits(int bits) { minBits_ = bits < 0 ? 0 : bits; }
    // Adds `n` bytes of coded lines; the stream's whole bytes are appended to `out`.
    void Add(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
    // The last bits, with 0 bits up to the byte boundary (the end of a page).
    void Flush(std::vector<uint8_t>& out);

private:
    void put(uint64_t bits, int len, std::vector<uint8_t>& out);
    void putZeros(long len, std::vector<uint8_t>& out);

    uint64_t acc_ = 0;  // bits not yet out, the next one least significant
    int have_ = 0;
    int minBits_ = 0;
    long lineBits_ = 0;     // of the line being added, from the start of its EOL
    bool lineCodes_ = false;  // it holds codes (the EOLs of the end-of-page code do not)
    bool black_ = false;    // colour of the next code
    std::vector<uint32_t> tokens_;  // one line's codes while it is read: start << 5 | length (0: EOL)
};

// Streaming MH decoder for one page. Feed it the page's MH bytes; it hands on every line
// of exactly 1728 or 2048 pixels (216 or 256 bytes) and drops lines of other lengths.
// Three EOLs in a row end the page. Bad codes are skipped, never fatal.
class TMHDecoder {
public:
    // Line handler: the line's bytes (raster layout) and their count (216 or 256).
    using LineHandler = std::function<void(const uint8_t* line, int bytes)>;

    static constexpr int kLineBufferBytes = 528;  // the decoder uses 512 of them

    explicit TMHDecoder(LineHandler onLine = {});
    void SetLineHandler(LineHandler onLine) { onLine_ = std::move(onLine); }

    // Back to the start of a page (before the first EOL, white, empty line).
    void Reset();

    // Decodes `n` bytes. Returns the number of bytes consumed: all of them, or fewer when
    // the page ended (three consecutive EOLs) inside them.
    size_t Feed(const uint8_t* data, size_t n);

    bool PageEnded() const { return pageEnded_; }
    long LinesDecoded() const { return lines_; }

    // For a line handler whose caller stops decoding the page: Feed returns after the byte
    // that ended the line, the rest of that byte undecoded.
    void Interrupt() { interrupted_ = true; }

private:
    void bit(int b);
    inline void run(int length);
    void eol();

    LineHandler onLine_;
    uint8_t line_[kLineBufferBytes];
    int pos_ = 0;           // pixel position within the line
    bool black_ = false;    // colour of the next run
    bool seenEol_ = false;  // the first EOL of the page has been met
    int eolCount_ = 0;      // consecutive EOLs
    int node_ = 0;          // position in the current colour's code tree
    int zeros_ = 0;         // 0 bits in the current pattern while it is all zeros
    bool skipOnes_ = false; // resync after a bad pattern
    bool pageEnded_ = false;
    bool interrupted_ = false;
    long lines_ = 0;
    int highWater_ = 0;     // bytes of line_ that may be non-zero
};

// Group 4 (ITU-T T.6) coding of `height` raster lines `stride` bytes apart, `width` pixels
// each, 1 = black: the data of one TIFF strip or PDF image, first bit in the most
// significant bit, ending with the end-of-facsimile-block code and zero bits up to the
// byte's end. Empty for no rows.
std::vector<uint8_t> EncodeGroup4(const uint8_t* rows, int width, int height, size_t stride);

}  // namespace kv::fax
