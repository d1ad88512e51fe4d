// MH coder and decoder. The code tables are the one-dimensional tables of ITU-T T.4;
// the coder keeps them bit-reversed, joins each run's make-up and terminating codes into
// one, finds a line's colour changes 64 pixels at a time and writes its codes 32 bits at
// a time. The decoder matches whole codes through a
// lookup table on the next 12 or 13 bits, and walks one binary tree per colour a bit at
// a time only where the table cannot decide (fill, EOL starts, bad patterns, the end of
// the data fed), so both ways give the same lines.
#include "fax/format/mh.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kv::fax {

const uint8_t kEndOfPageCode[kEndOfPageBytes] = {0x00, 0x80, 0x00, 0x08, 0x80, 0x00,
                                                  0x08, 0x80, 0x00, 0x08, 0x80, 0x00};
const uint8_t kWhiteLine1728[6] = {0x00, 0x80, 0xB2, 0x59, 0x01, 0x00};

namespace {

struct Code {
    uint16_t bits;  // as written in T.4, first bit most significant
    uint8_t len;
};

// Terminating codes for runs 0..63.
constexpr Code kWhiteTerm[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
constexpr Code kBlackTerm[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},
    {0x03, 5},  {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},
    {0x07, 8},  {0x18, 9},  {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11},
    {0x6C, 11}, {0x37, 11}, {0x28, 11}, {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12},
    {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12}, {0x6A, 12}, {0x6B, 12}, {0xD2, 12},
    {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12}, {0x6C, 12}, {0x6D, 12},
    {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12}, {0x64, 12},
    {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12},
    {0x67, 12},
};
// Make-up codes for 64, 128, ... 1728, then the extended codes 1792 ... 2560 shared by
// both colours: 40 entries each.
constexpr Code kWhiteMakeup[40] = {
    {0x1B, 5},  {0x12, 5},  {0x17, 6},  {0x37, 7},  {0x36, 8},  {0x37, 8},  {0x64, 8},
    {0x65, 8},  {0x68, 8},  {0x67, 8},  {0xCC, 9},  {0xCD, 9},  {0xD2, 9},  {0xD3, 9},
    {0xD4, 9},  {0xD5, 9},  {0xD6, 9},  {0xD7, 9},  {0xD8, 9},  {0xD9, 9},  {0xDA, 9},
    {0xDB, 9},  {0x98, 9},  {0x99, 9},  {0x9A, 9},  {0x18, 6},  {0x9B, 9},  {0x08, 11},
    {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},
    {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};
constexpr Code kBlackMakeup[40] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}, {0x08, 11},
    {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12}, {0x16, 12},
    {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};
constexpr int kMaxRun = 2560;

constexpr uint16_t reverseBits(uint16_t v, int len) {
    uint16_t r = 0;
    for (int i = 0; i < len; ++i) r = uint16_t(r | ((v >> i) & 1) << (len - 1 - i));
    return r;
}

// The tables reversed over their lengths, made by the compiler.
struct ReversedTables {
    Code term[2][64] = {};
    Code makeup[2][40] = {};
    constexpr ReversedTables() {
        for (int i = 0; i < 64; ++i) {
            term[0][i] = {reverseBits(kWhiteTerm[i].bits, kWhiteTerm[i].len), kWhiteTerm[i].len};
            term[1][i] = {reverseBits(kBlackTerm[i].bits, kBlackTerm[i].len), kBlackTerm[i].len};
        }
        for (int i = 0; i < 40; ++i) {
            makeup[0][i] = {reverseBits(kWhiteMakeup[i].bits, kWhiteMakeup[i].len), kWhiteMakeup[i].len};
            makeup[1][i] = {reverseBits(kBlackMakeup[i].bits, kBlackMakeup[i].len), kBlackMakeup[i].len};
        }
    }
};
constexpr ReversedTables kReversed{};

// Decoding tree of one colour: node 0 is the root; leaves carry the run length.
struct Tree {
    struct Node {
        int16_t child[2] = {-1, -1};
        int16_t run = -1;
    };
    std::vector<Node> nodes;
    void add(const Code& c, int run) {
        int n = 0;
        for (int i = c.len - 1; i >= 0; --i) {
            int b = (c.bits >> i) & 1;
            if (nodes[n].child[b] < 0) {
                nodes[n].child[b] = static_cast<int16_t>(nodes.size());
                nodes.emplace_back();
            }
            n = nodes[n].child[b];
        }
        nodes[n].run = static_cast<int16_t>(run);
    }
    Tree(const Code* term, const Code* makeup) {
        nodes.reserve(306);
        nodes.emplace_back();
        for (int i = 0; i < 64; ++i) add(term[i], i);
        for (int i = 0; i < 40; ++i) add(makeup[i], (i + 1) * 64);
    }
};
const Tree& tree(bool black) {
    static const Tree white(kWhiteTerm, kWhiteMakeup);
    static const Tree blk(kBlackTerm, kBlackMakeup);
    return black ? blk : white;
}

// Whole-code lookup per colour, indexed by the next bits of the stream (first bit least
// significant): run length in the low 12 bits, code length in the top 4 (0: no code
// decided within these bits).
constexpr int kWhiteLookupBits = 12;  // the longest white code
constexpr int kBlackLookupBits = 13;  // the longest black code
struct Lookup {
    std::vector<uint16_t> entry[2];
    static void fill(std::vector<uint16_t>& t, const Code* term, const Code* makeup) {
        auto add = [&](const Code& c, int run) {
            const uint32_t rev = reverseBits(c.bits, c.len);
            for (uint32_t i = rev; i < t.size(); i += 1u << c.len)
                t[i] = static_cast<uint16_t>(c.len << 12 | run);
        };
        for (int i = 0; i < 64; ++i) add(term[i], i);
        for (int i = 0; i < 40; ++i) add(makeup[i], (i + 1) * 64);
    }
    Lookup() {
        entry[0].assign(size_t(1) << kWhiteLookupBits, 0);
        entry[1].assign(size_t(1) << kBlackLookupBits, 0);
        fill(entry[0], kWhiteTerm, kWhiteMakeup);
        fill(entry[1], kBlackTerm, kBlackMakeup);
        // A white terminating code and the black terminating code after it, when both fit
        // in the white look-up's bits: the usual pair of short runs in one step.
        pairs.assign(size_t(1) << kWhiteLookupBits, 0);
        for (int w = 0; w < 64; ++w) {
            for (int b = 0; b < 64; ++b) {
                const int lw = kWhiteTerm[w].len, lb = kBlackTerm[b].len;
                if (lw + lb > kWhiteLookupBits) continue;
                const uint32_t rev = uint32_t(reverseBits(kWhiteTerm[w].bits, lw)) |
                                     uint32_t(reverseBits(kBlackTerm[b].bits, lb)) << lw;
                for (uint32_t i = rev; i < pairs.size(); i += 1u << (lw + lb))
                    pairs[i] = static_cast<uint16_t>((lw + lb) << 12 | w << 6 | b);
            }
        }
    }
    // Bits used in the top 4, the white run in the next 6, the black run in the low 6; 0
    // where no such pair starts.
    std::vector<uint16_t> pairs;
};
const Lookup& lookup() {
    static const Lookup l;
    return l;
}

}  // namespace

// ---- Coder --------------------------------------------------------------------------------

TMHEncoder::TMHEncoder() { std::memset(buf_, 0, sizeof buf_); }

void TMHEncoder::SetLineWidth(int width) {
    width_ = width == kFaxWidthWide ? kFaxWidthWide : kFaxWidthNormal;
    if (margin_ >= width_) margin_ = width_ - 1;
}

void TMHEncoder::SetLeftMargin(int pixels) {
    margin_ = pixels < 0 ? 0 : (pixels >= width_ ? width_ - 1 : pixels);
}

void TMHEncoder::ResetCodedLine() {
    std::memset(buf_, 0, sizeof buf_);
    byteOfs_ = bitOfs_ = count_ = 0;
}

namespace {
inline void orReversed(uint8_t* buf, int& byteOfs, int& bitOfs, uint32_t rev, int len) {
    uint32_t v = rev << bitOfs;
    buf[byteOfs] |= static_cast<uint8_t>(v);
    buf[byteOfs + 1] |= static_cast<uint8_t>(v >> 8);
    buf[byteOfs + 2] |= static_cast<uint8_t>(v >> 16);
    bitOfs += len;
    byteOfs += bitOfs >> 3;
    bitOfs &= 7;
}
}  // namespace

void TMHEncoder::AddCode(uint32_t code, int bits) {
    if (bits <= 0 || bits > 16) return;
    if (byteOfs_ + 3 > kCodedLineSize) return;  // never past the buffer
    orReversed(buf_, byteOfs_, bitOfs_, reverseBits(static_cast<uint16_t>(code), bits), bits);
    count_ = byteOfs_ + (bitOfs_ ? 1 : 0);
}

namespace {
// The codes of one run (inline: the coder runs it for every run of every line).
inline void addRun(uint8_t* buf, int& byteOfs, int& bitOfs, int length, int colour) {
    if (length < 0) length = 0;
    if (length > kMaxRun + 63) length = kMaxRun + 63;
    if (byteOfs + 8 > kCodedLineSize) return;
    if (length >= 64) {
        const Code& m = kReversed.makeup[colour][length / 64 - 1];
        orReversed(buf, byteOfs, bitOfs, m.bits, m.len);
        length %= 64;
    }
    const Code& tc = kReversed.term[colour][length];
    orReversed(buf, byteOfs, bitOfs, tc.bits, tc.len);
}
}  // namespace

void TMHEncoder::EncodeRun(int length, bool black) {
    addRun(buf_, byteOfs_, bitOfs_, length, black ? 1 : 0);
    count_ = byteOfs_ + (bitOfs_ ? 1 : 0);
}

namespace {

// The codes of every run a raster line can hold (0 to 2048 pixels) per colour: make-up
// code (for 64 and more) and terminating code joined, bit-reversed, at most 25 bits.
struct RunCodes {
    uint32_t bits[2][kFaxWidthWide + 1] = {};
    uint8_t len[2][kFaxWidthWide + 1] = {};
    constexpr RunCodes() {
        for (int c = 0; c < 2; ++c) {
            for (int l = 0; l <= kFaxWidthWide; ++l) {
                uint32_t b = 0;
                int n = 0;
                if (l >= 64) {
                    const Code& m = kReversed.makeup[c][l / 64 - 1];
                    b = m.bits;
                    n = m.len;
                }
                const Code& t = kReversed.term[c][l % 64];
                bits[c][l] = b | uint32_t(t.bits) << n;
                len[c][l] = uint8_t(n + t.len);
            }
        }
    }
};
constexpr RunCodes kRunCodes{};

inline void storeLE(uint8_t* p, uint64_t v, int bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, size_t(bytes));
    } else {
        for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
    }
}

// Eight raster bytes from byte `at` as one word, first pixel most significant; bytes
// past `rb` read as white.
inline uint64_t rasterWord(const uint8_t* r, size_t rb, size_t at) {
    uint64_t w = 0;
    if (at + 8 <= rb) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&w, r + at, 8);
            return __builtin_bswap64(w);
        }
    }
    for (size_t i = 0; i < 8; ++i) w = w << 8 | (at + i < rb ? r[at + i] : 0);
    return w;
}

}  // namespace

void TMHEncoder::EncodeRasterLine(const uint8_t* raster, size_t rasterBytes) {
    // Clear what the previous line used (and the byte after it).
    std::memset(buf_, 0, static_cast<size_t>(count_ + 1 < kCodedLineSize ? count_ + 1 : kCodedLineSize));
    std::memset(buf_ + byteOfs_, 0, 3);
    // Byte-aligned EOL: four fill bits and 000000000001, the bytes 00 80.
    buf_[0] = 0x00;
    buf_[1] = 0x80;

    // The line is coded from its colour changes, found 64 pixels at a time, into a word
    // that goes out 32 bits at a time. The runs always add up to exactly W: the margin
    // joins the first white run, each image pixel covers `weight` fax pixels, pixels past
    // the raster are white, and a pixel left over with double width is white fill. An
    // all-white line is thus one white run of W.
    const int W = width_;
    const int M = margin_;
    const int weight = doubleWidth_ ? 2 : 1;
    const int n = (W - M) / weight;  // image pixels
    const int real = size_t(n) < rasterBytes * 8 ? n : int(rasterBytes * 8);
    uint8_t* out = buf_ + 2;
    uint64_t acc = 0;
    int have = 0;
    int colour = 0;
    int last = 0;  // fax pixel where the current run began
    auto emit = [&](int to) {
        const int len = to - last;
        acc |= uint64_t(kRunCodes.bits[colour][len]) << have;
        have += kRunCodes.len[colour][len];
        if (have >= 32) {
            storeLE(out, acc, 4);
            out += 4;
            acc >>= 32;
            have -= 32;
        }
        last = to;
        colour ^= 1;
    };
    uint64_t prev = 0;  // the pixel before the word (pixel -1 is white)
    for (int x = 0; x < real; x += 64) {
        const uint64_t w = rasterWord(raster, rasterBytes, size_t(x) >> 3);
        uint64_t d = w ^ (w >> 1 | prev << 63);
        prev = w & 1;
        if (real - x < 64) d &= ~(~uint64_t(0) >> (real - x));  // pixels past the image part
        while (d) {
            const int z = std::countl_zero(d);
            emit(M + (x + z) * weight);
            d ^= uint64_t(1) << 63 >> z;
        }
    }
    if (colour == 1) emit(M + real * weight);  // the last black run; white follows
    if (last < W) emit(W);                     // white up to the end of the line
    storeLE(out, acc, 8);  // the last bits, then 0 bits
    const int bits = int(out - buf_) * 8 + have;
    byteOfs_ = bits >> 3;
    bitOfs_ = bits & 7;
    count_ = byteOfs_ + 2;
}

int TMHEncoder::MakeEndOfPage(uint8_t* dest) {
    ResetCodedLine();
    buf_[0] = 0x00;
    buf_[1] = 0x80;
    byteOfs_ = 2;
    for (int i = 0; i < 7; ++i) AddCode(0x001, 12);
    count_ = byteOfs_;  // 12; the four bits in the thirteenth byte are not part of it
    if (dest) std::memcpy(dest, buf_, static_cast<size_t>(count_));
    return count_;
}

// ---- Line packer ---------------------------------------------------------------------------

namespace {
// Up to 57 bits of `data` (n bytes) from bit `pos` on, first bit least significant; 0
// past the end.
inline uint64_t bitsAt(const uint8_t* data, size_t n, size_t pos) {
    uint64_t v = 0;
    const size_t first = pos >> 3;
    for (size_t i = 0; i < 8 && first + i < n; ++i) v |= uint64_t(data[first + i]) << (8 * i);
    return v >> (pos & 7);
}
}  // namespace

void TMHLinePacker::put(uint64_t bits, int len, std::vector<uint8_t>& out) {
    acc_ |= bits << have_;
    have_ += len;
    while (have_ >= 8) {
        out.push_back(static_cast<uint8_t>(acc_));
        acc_ >>= 8;
        have_ -= 8;
    }
}

void TMHLinePacker::putZeros(long len, std::vector<uint8_t>& out) {
    for (; len > 32; len -= 32) put(0, 32, out);
    if (len > 0) put(0, static_cast<int>(len), out);
}

void TMHLinePacker::Add(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    if (n == 0) return;
    // Read first, so that bytes that are no codes go out untouched.
    const Lookup& lk = lookup();
    constexpr uint64_t mask[2] = {(1u << kWhiteLookupBits) - 1, (1u << kBlackLookupBits) - 1};
    const size_t total = n * 8;
    tokens_.clear();
    bool black = black_;
    bool coded = true;
    size_t pos = 0;
    while (pos < total) {
        const uint64_t w = bitsAt(data, n, pos);
        if (w == 0) {  // 0 bits only, up to the end or to a 1 further on
            size_t one = pos;
            while (one < total && ((data[one >> 3] >> (one & 7)) & 1) == 0) ++one;
            if (one >= total) break;  // fill after the last code
            if (one - pos < 11) {
                coded = false;
                break;
            }
            tokens_.push_back(static_cast<uint32_t>(one) << 5);
            black = false;
            pos = one + 1;
            continue;
        }
        const int zeros = std::countr_zero(w);
        if (zeros >= 11) {  // fill and EOL
            tokens_.push_back(static_cast<uint32_t>(pos + size_t(zeros)) << 5);
            black = false;
            pos += size_t(zeros) + 1;
            continue;
        }
        const int c = black ? 1 : 0;
        const uint16_t e = lk.entry[c][w & mask[c]];
        const int len = e >> 12;
        if (len == 0 || pos + size_t(len) > total) {
            coded = false;
            break;
        }
        tokens_.push_back(static_cast<uint32_t>(pos) << 5 | static_cast<uint32_t>(len));
        if ((e & 0x0FFF) < 64) black = !black;
        pos += size_t(len);
    }
    if (!coded) {
        Flush(out);
        out.insert(out.end(), data, data + n);
        lineBits_ = 0;
        lineCodes_ = false;
        black_ = false;
        return;
    }
    for (uint32_t t : tokens_) {
        const int len = static_cast<int>(t & 31);
        if (len == 0) {
            if (lineCodes_ && lineBits_ < minBits_) putZeros(minBits_ - lineBits_, out);
            put(uint64_t(1) << 11, 12, out);  // EOL: 000000000001
            lineBits_ = 12;
            lineCodes_ = false;
        } else {
            put(bitsAt(data, n, t >> 5) & ((uint64_t(1) << len) - 1), len, out);
            lineBits_ += len;
            lineCodes_ = true;
        }
    }
    black_ = black;
}

void TMHLinePacker::Flush(std::vector<uint8_t>& out) {
    if (have_ > 0) put(0, 8 - have_, out);
    acc_ = 0;
    have_ = 0;
}

// ---- Decoder ------------------------------------------------------------------------------

TMHDecoder::TMHDecoder(LineHandler onLine) : onLine_(std::move(onLine)) {
    (void)tree(false);
    (void)tree(true);
    (void)lookup();
    Reset();
}

void TMHDecoder::Reset() {
    std::memset(line_, 0, sizeof line_);
    pos_ = 0;
    black_ = false;
    seenEol_ = false;
    eolCount_ = 0;
    node_ = 0;
    zeros_ = 0;
    skipOnes_ = false;
    pageEnded_ = false;
    lines_ = 0;
    highWater_ = 0;
}

namespace {
// Sets pixels [from, from + length) of a line buffer of `size` bytes (bounded by it) and
// raises `highWater` past the last byte touched.
inline void setBlack(uint8_t* line, int size, int from, int length, int& highWater) {
    int to = from + length;
    const int limit = size * 8;
    if (to > limit) to = limit;
    if (from >= to) return;
    const int fb = from >> 3, lb = (to - 1) >> 3;
    if (to - from <= 56 && fb + 8 <= size) {  // short runs: one word, no branch on bytes
        const int sh = from & 7;
        const uint64_t mask = (~uint64_t(0) >> sh) & ~(~uint64_t(0) >> (sh + (to - from)));
        uint64_t w;
        std::memcpy(&w, line + fb, 8);
        if constexpr (std::endian::native == std::endian::little) {
            w = __builtin_bswap64(__builtin_bswap64(w) | mask);
        } else {
            w |= mask;
        }
        std::memcpy(line + fb, &w, 8);
    } else {
        const uint8_t head = uint8_t(0xFF >> (from & 7));
        const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
        if (fb == lb) {
            line[fb] |= uint8_t(head & tail);
        } else {
            line[fb] |= head;
            if (lb > fb + 1) std::memset(line + fb + 1, 0xFF, size_t(lb - fb - 1));
            line[lb] |= tail;
        }
    }
    if (lb + 1 > highWater) highWater = lb + 1;
}
}  // namespace

// Inline: it runs for every code decoded.
inline void TMHDecoder::run(int length) {
    eolCount_ = 0;
    if (!seenEol_) return;  // codes before the page's first EOL are ignored
    if (pos_ / 8 + length / 8 >= 512) return;  // would pass the line: ignored, no switch
    if (black_) setBlack(line_, kLineBufferBytes, pos_, length, highWater_);
    pos_ += length;
    if (length < 64) black_ = !black_;
}

size_t TMHDecoder::Feed(const uint8_t* data, size_t n) {
    if (pageEnded_) return 0;
    interrupted_ = false;
    const Lookup& lk = lookup();
    const uint16_t* table[2] = {lk.entry[0].data(), lk.entry[1].data()};
    const uint16_t* white = table[0];
    const uint16_t* blk = table[1];
    const uint16_t* pairs = lk.pairs.data();
    constexpr uint64_t mask[2] = {(1u << kWhiteLookupBits) - 1, (1u << kBlackLookupBits) - 1};
    uint64_t acc = 0;  // bits not yet decoded, the next one least significant
    int have = 0;
    size_t next = 0;
    uint64_t used = 0;  // bits decoded
    auto consume = [&](int k) {
        acc = k >= 64 ? 0 : acc >> k;
        have -= k;
        used += uint64_t(k);
    };
    // Up to 64 bits in hand. Eight bytes are loaded at once where the data last; the bits
    // of a byte only partly taken are the same bits that its whole load adds later on.
    auto refill = [&] {
        if (next + 8 <= n) {  // no branch on the bits in hand: 56 to 63 of them after
            uint64_t w;
            std::memcpy(&w, data + next, 8);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
            acc |= w << have;
            next += size_t((63 - have) >> 3);
            have |= 56;
            return;
        }
        while (have <= 56 && next < n) {
            acc |= uint64_t(data[next++]) << have;
            have += 8;
        }
    };
    for (;;) {
        refill();
        if (have == 0) return n;
        if (node_ == 0 && zeros_ == 0) {  // at the start of a pattern
            if (skipOnes_) {
                const int ones = std::countr_one(acc);
                if (ones >= have) {
                    consume(have);
                    continue;
                }
                consume(ones);
                skipOnes_ = false;
            }
            if (seenEol_) {
                // The codes of a line, one after the other: the common case, with the line's
                // state held here. Anything else (EOL, fill, a bad or cut pattern, a run past
                // the line) is left to the steps below.
                int pos = pos_;
                bool black = black_;
                int highWater = highWater_;
                bool any = false;
                for (;;) {
                    // Each colour its own step, so its table is known without a load.
                    if (!black) {
                        const uint16_t p = pairs[acc & mask[0]];
                        const int w = (p >> 6) & 63, b = p & 63;
                        if (p != 0 && (p >> 12) <= have && pos / 8 + w / 8 < 512 && (pos + w) / 8 + b / 8 < 512) {
                            consume(p >> 12);
                            setBlack(line_, kLineBufferBytes, pos + w, b, highWater);
                            pos += w + b;
                            any = true;
                            refill();
                            continue;
                        }
                        const uint16_t e = white[acc & mask[0]];
                        const int len = e >> 12;
                        const int length = e & 0x0FFF;
                        if (len == 0 || len > have || pos / 8 + length / 8 >= 512) break;
                        consume(len);
                        pos += length;
                        black = length < 64;
                    } else {
                        const uint16_t e = blk[acc & mask[1]];
                        const int len = e >> 12;
                        const int length = e & 0x0FFF;
                        if (len == 0 || len > have || pos / 8 + length / 8 >= 512) break;
                        consume(len);
                        setBlack(line_, kLineBufferBytes, pos, length, highWater);
                        pos += length;
                        black = length >= 64;
                    }
                    any = true;
                    refill();
                }
                pos_ = pos;
                black_ = black;
                highWater_ = highWater;
                if (any) eolCount_ = 0;
                if (have == 0) continue;
            }
            const int c = black_ ? 1 : 0;
            const uint16_t e = table[c][acc & mask[c]];
            const int len = e >> 12;
            if (len != 0 && len <= have) {
                consume(len);
                run(e & 0x0FFF);
                continue;
            }
            const int zeros = std::countr_zero(acc);
            if (zeros >= 11 && zeros < have) {  // fill and EOL in one step
                consume(zeros + 1);
                eol();
                if (pageEnded_ || interrupted_) return size_t((used + 7) / 8);
                continue;
            }
        }
        bit(int(acc & 1));
        consume(1);
        if (pageEnded_ || interrupted_) return size_t((used + 7) / 8);
    }
}

// One bit of the stream. node_ is the position in the current colour's tree; zeros_
// counts the 0 bits of a pattern that has been all zeros so far (-1 once it is not), and
// an all-zero pattern that has left the tree can only be the start of an EOL.
void TMHDecoder::bit(int b) {
    if (skipOnes_) {
        if (b) return;
        skipOnes_ = false;
    }
    const Tree& t = tree(black_ && seenEol_);
    if (zeros_ >= 0) {
        if (b == 0) {
            if (zeros_ < 1000) ++zeros_;  // fill of any length
            if (node_ >= 0) node_ = t.nodes[static_cast<size_t>(node_)].child[0];
            return;  // no code is all zeros
        }
        if (zeros_ >= 11) {
            node_ = 0;
            zeros_ = 0;
            eol();
            return;
        }
        if (node_ < 0) {  // 8 to 10 zeros and a 1: no code, no EOL
            node_ = 0;
            zeros_ = 0;
            skipOnes_ = true;
            return;
        }
        zeros_ = -1;
    }
    const int next = t.nodes[static_cast<size_t>(node_)].child[b];
    if (next < 0) {  // not a code of this colour nor a prefix of one: resync
        node_ = 0;
        zeros_ = 0;
        skipOnes_ = true;
        return;
    }
    const int len = t.nodes[static_cast<size_t>(next)].run;
    if (len >= 0) {
        node_ = 0;
        zeros_ = 0;
        run(len);
    } else {
        node_ = next;
    }
}

void TMHDecoder::eol() {
    seenEol_ = true;
    const int bytes = pos_ / 8;
    if (pos_ > 0 && (bytes == kFaxWidthNormal / 8 || bytes == kFaxWidthWide / 8)) {
        ++lines_;
        if (onLine_) onLine_(line_, bytes);
    }
    std::memset(line_, 0, static_cast<size_t>(highWater_));
    highWater_ = 0;
    pos_ = 0;
    black_ = false;
    if (++eolCount_ >= 3) pageEnded_ = true;
}

}  // namespace kv::fax

// ---- Group 4 ------------------------------------------------------------------------------

namespace kv::fax {

namespace {

// Codes written first bit first into bytes filled from the most significant bit.
class MsbBitWriter {
public:
    explicit MsbBitWriter(std::vector<uint8_t>& out) : out_(out) {}
    // At most 32 bits at a time; whole 32-bit groups go out at once.
    void put(uint32_t code, int len) {
        acc_ = acc_ << len | code;
        n_ += len;
        if (n_ >= 32) {
            n_ -= 32;
            const uint32_t v = uint32_t(acc_ >> n_);
            const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            out_.insert(out_.end(), b, b + 4);
        }
    }
    // `count` one bits: the V0 codes of a line that repeats its reference line.
    void ones(size_t count) {
        for (; count >= 24; count -= 24) put(0xFFFFFF, 24);
        if (count) put((1u << count) - 1, int(count));
    }
    void put(const Code& c) { put(c.bits, c.len); }
    // Both colours' codes for a run: make-up codes, then the terminating code.
    void run(int span, const Code* term, const Code* makeup) {
        while (span >= 2624) {
            put(makeup[39]);  // 2560
            span -= 2560;
        }
        if (span >= 64) {
            put(makeup[span / 64 - 1]);
            span %= 64;
        }
        put(term[span]);
    }
    void finish() {  // zero bits up to the byte's end
        if (n_ % 8) put(0, 8 - n_ % 8);
        drain();
    }

private:
    void drain() {
        while (n_ >= 8) {
            out_.push_back(uint8_t(acc_ >> (n_ - 8)));
            n_ -= 8;
        }
    }
    std::vector<uint8_t>& out_;
    uint64_t acc_ = 0;
    int n_ = 0;
};

constexpr Code kPass = {0x1, 4};   // 0001
constexpr Code kHoriz = {0x1, 3};  // 001
constexpr Code kEol = {0x1, 12};
// Vertical modes by b1 - a1 + 3: VR3, VR2, VR1, V0, VL1, VL2, VL3.
constexpr Code kVertical[7] = {{0x03, 7}, {0x03, 6}, {0x3, 3}, {0x1, 1}, {0x2, 3}, {0x02, 6}, {0x02, 7}};

// The changing pixels of a line: every x where the colour differs from pixel x - 1 (pixel
// -1 white), so the first change turns black, the second white, and so on; then the line
// width three times, so that the look-ups after the last change find it.
// Found 64 pixels at a time: a pixel differing from its left neighbour is a set bit of
// word ^ (word >> 1, with the previous word's last pixel shifted in).
// `out` holds n + 3 places; returns the count written, the three ends included.
size_t changesOf(const uint8_t* row, size_t stride, int n, int* out) {
    int* p = out;
    uint64_t last = 0;  // pixel -1: white
    for (int x = 0; x < n; x += 64) {
        const size_t at = size_t(x) >> 3;
        uint64_t w = 0;
        std::memcpy(&w, row + at, std::min<size_t>(8, stride - at));
        w = __builtin_bswap64(w);  // first pixel most significant
        uint64_t d = w ^ (w >> 1 | last << 63);
        last = w & 1;
        if (n - x < 64) d &= ~(~uint64_t(0) >> (n - x));  // pixels past the width are not looked at
        while (d) {
            const int z = std::countl_zero(d);
            *p++ = x + z;
            d &= ~(uint64_t(1) << 63 >> z);
        }
    }
    p[0] = p[1] = p[2] = n;
    return size_t(p - out) + 3;
}

}  // namespace

std::vector<uint8_t> EncodeGroup4(const uint8_t* rows, int width, int height, size_t stride) {
    std::vector<uint8_t> out;
    if (!rows || width <= 0 || height <= 0 || stride < size_t(width + 7) / 8) return out;
    out.reserve(size_t(height) * 16 + 16);
    MsbBitWriter w(out);
    const int n = width;
    // Each line's changes are found once: as the coding line, then as the next one's
    // reference line (the line above the first is white: no changes).
    std::vector<int> lines(2 * (size_t(n) + 3), n);
    int* cur = lines.data();
    int* ref = cur + n + 3;
    size_t refCount = 3;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rows + size_t(y) * stride;
        if (y > 0 && std::memcmp(row, row - stride, stride) == 0) {
            // A repeated line (doubled normal-resolution lines): every change, and the line's
            // end, sits right below its twin's, so each is coded V0 and the reference stays.
            w.ones(refCount - 2);
            continue;
        }
        const size_t curCount = changesOf(row, stride, n, cur);
        int a0 = -1;  // before the line: the imaginary white pixel
        int colour = 0;
        size_t ia = 0, ib = 0;  // first change past a0 on the coding and the reference line
        for (;;) {
            // cur[ia] > a0 holds throughout: each mode below moves ia past its new a0.
            while (ref[ib] <= a0) ++ib;
            const int a1 = cur[ia];
            // b1 turns the reference line to the colour opposite a0's: even changes turn
            // black, odd ones white.
            const size_t j = ib + ((ib & 1) != size_t(colour) ? 1 : 0);
            const int b1 = ref[j], b2 = ref[j + 1];
            const int from = a0 < 0 ? 0 : a0;
            if (b2 < a1) {  // pass mode
                w.put(kPass);
                a0 = b2;  // still short of a1
            } else if (b1 - a1 >= -3 && b1 - a1 <= 3) {  // vertical mode
                w.put(kVertical[b1 - a1 + 3]);
                a0 = a1;
                ++ia;
                colour ^= 1;
            } else {  // horizontal mode
                const int a2 = cur[ia + 1];
                w.put(kHoriz);
                if (colour == 0) {
                    w.run(a1 - from, kWhiteTerm, kWhiteMakeup);
                    w.run(a2 - a1, kBlackTerm, kBlackMakeup);
                } else {
                    w.run(a1 - from, kBlackTerm, kBlackMakeup);
                    w.run(a2 - a1, kWhiteTerm, kWhiteMakeup);
                }
                a0 = a2;
                ia += 2;
            }
            if (a0 >= n) break;
        }
        std::swap(cur, ref);
        refCount = curCount;
    }
    w.put(kEol);  // end of facsimile block
    w.put(kEol);
    w.finish();
    return out;
}

}  // namespace kv::fax
