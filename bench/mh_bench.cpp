// MH coding speed: our coder and decoder against libtiff's CCITT Group 3 (1-D) codec on
// the same set of pages (a text letter, a dense form, a mostly blank cover; fine
// resolution, 1728 pixels). After the benchmarks it prints our time over libtiff's.
// Decode, medians of alternating runs on a shared 8-core machine: 0.57 of libtiff's time
// before the decoder took pairs of short runs in one step, 0.35 after (same lines).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "fax/format/mh.h"

using namespace kv::fax;

namespace {

using Raster = std::vector<uint8_t>;
constexpr int kWidth = kFaxWidthNormal;
constexpr int kRows = 2200;

// Sets pixels from..from+len-1 to black, bit 7 of each byte being the leftmost pixel: x = 10 lands
// in byte 1 under mask 0x20. Runs are ORed in, so they may overlap, and are cut at the right edge;
// `from` must not be negative.
void setRun(Raster& r, int from, int len) {
    for (int x = from; x < from + len && x < kWidth; ++x) r[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
}

// Three pages that look like what fax servers carry.
std::vector<Raster> makePages() {
    // The fixed seed gives the same pages in every run, so timings can be compared. Adding or
    // removing a draw changes all the random lines after it.
    std::mt19937 rng(1234);
    std::vector<Raster> lines;
    // A letter: lines of text 32 rows high with glyph-like strokes, wide margins.
    for (int y = 0; y < kRows; ++y) {
        Raster r(kWidth / 8, 0);
        // Each 48-row step has 32 rows of text and 16 blank ones. Strokes are drawn anew for every
        // row, so they do not line up vertically.
        const int band = y % 48;
        if (y > 200 && y < 2000 && band < 32) {
            for (int x = 150; x < 1550; x += 20) {
                if ((rng() % 7) == 0) continue;  // spaces between words
                const int stroke = 2 + int(rng() % 4);
                // Strokes are 2 to 5 pixels wide and start 0 to 5 pixels into the cell, so the
                // first ends at x + 9 at the latest and can touch the one at x + 10 but never
                // overlap it.
                setRun(r, x + int(rng() % 6), stroke);
                if (rng() % 3 == 0) setRun(r, x + 10, stroke);
            }
        }
        lines.push_back(r);
    }
    // A form: ruled boxes and dense small print.
    for (int y = 0; y < kRows; ++y) {
        Raster r(kWidth / 8, 0);
        if (y % 80 == 0 || y % 80 == 1) setRun(r, 100, 1528);
        // Five uprights, at 100, 482, 864, 1246 and 1628; the last stands just right of the
        // horizontal rule, which ends at 1627.
        for (int x = 100; x <= 1628; x += 382) setRun(r, x, 2);
        // Runs of 1 to 3 pixels on a 9-pixel pitch never merge, which gives the coder many short
        // runs per line.
        if (y % 80 > 10 && y % 80 < 60)
            for (int x = 120; x < 1600; x += 9)
                if (rng() % 2) setRun(r, x, 1 + int(rng() % 3));
        lines.push_back(r);
    }
    // A cover page: a logo and a few words, the rest white.
    for (int y = 0; y < kRows; ++y) {
        Raster r(kWidth / 8, 0);
        if (y > 100 && y < 400) setRun(r, 600, 500);
        if (y > 500 && y < 540)
            for (int x = 300; x < 1400; x += 25) setRun(r, x, 12);
        lines.push_back(r);
    }
    return lines;
}

// Built on the first call and then shared, so both codecs work on the very same lines.
const std::vector<Raster>& pages() {
    static const std::vector<Raster> p = makePages();
    return p;
}

// One encoder serves all lines, and its buffer is copied out after each one, before the next line
// is coded. The three pages become a single stream with one end-of-page code after the last line.
std::vector<uint8_t> ourEncode(const std::vector<Raster>& lines) {
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    TMHEncoder enc;
    for (const Raster& r : lines) {
        enc.EncodeRasterLine(r.data(), r.size());
        out.insert(out.end(), enc.Data(), enc.Data() + enc.ByteCount());
    }
    out.insert(out.end(), kEndOfPageCode, kEndOfPageCode + kEndOfPageBytes);
    return out;
}

// Adding up byte 10 of each line makes the result depend on the decoded pixels; libtiffDecode
// reads the same byte, so both sides carry the same extra work.
long ourDecode(const std::vector<uint8_t>& data) {
    long n = 0;
    TMHDecoder dec([&](const uint8_t* l, int) { n += l[10]; });
    dec.Feed(data.data(), data.size());
    return n + dec.LinesDecoded();
}

// An in-memory TIFF for libtiff.
struct MemFile {
    std::vector<uint8_t> data;
    toff_t pos = 0;
};
// Reads are cut at the end of the data: with 100 bytes and pos 90, a request for 20 returns 10. A
// position beyond the end returns 0.
tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    tmsize_t avail = tmsize_t(m->data.size()) - tmsize_t(m->pos);
    if (n > avail) n = avail < 0 ? 0 : avail;
    std::memcpy(buf, m->data.data() + m->pos, size_t(n));
    m->pos += toff_t(n);
    return n;
}
tmsize_t memWrite(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    // Grows only when the write passes the end, so libtiff can go back and patch earlier bytes
    // without shortening the file; a gap left by a seek is filled with zeros.
    if (m->pos + toff_t(n) > m->data.size()) m->data.resize(size_t(m->pos) + size_t(n));
    std::memcpy(m->data.data() + m->pos, buf, size_t(n));
    m->pos += toff_t(n);
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    if (whence == SEEK_SET) m->pos = off;
    else if (whence == SEEK_CUR) m->pos += off;
    else m->pos = m->data.size() + off;
    return m->pos;
}
// Closing leaves the bytes in the MemFile, whose owner reads them after TIFFClose.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 tells libtiff that mapping is unavailable, so it goes through memRead.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// The handle is the address of `m`, so `m` must stay in place until TIFFClose.
TIFF* memOpen(MemFile& m, const char* mode) {
    m.pos = 0;
    return TIFFClientOpen("mem", mode, &m, memRead, memWrite, memSeek, memClose, memSize, memMap, memUnmap);
}

void libtiffEncode(const std::vector<Raster>& lines, MemFile& m) {
    // Without this a shorter result would keep the old tail, as memWrite never shrinks the data.
    m.data.clear();
    TIFF* t = memOpen(m, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(lines.size()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, uint32_t(GROUP3OPT_FILLBITS));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(lines.size()));
    Raster row(kWidth / 8);
    for (size_t y = 0; y < lines.size(); ++y) {
        row = lines[y];  // libtiff may modify the row it is given
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    // Closing flushes the strip and writes the directory; only then is `m` a complete TIFF.
    TIFFClose(t);
}

long libtiffDecode(MemFile& m) {
    TIFF* t = memOpen(m, "r");
    uint32_t rows = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rows);
    Raster row(size_t(TIFFScanlineSize(t)));
    long n = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        TIFFReadScanline(t, row.data(), y, 0);
        n += row[10];
    }
    TIFFClose(t);
    return n + rows;
}

void BM_MhEncode_Ours(benchmark::State& s) {
    for (auto _ : s) benchmark::DoNotOptimize(ourEncode(pages()));
    // An item is one raster line, 6,600 per iteration, so the rate shown is lines per second.
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(pages().size()));
}
void BM_MhEncode_Libtiff(benchmark::State& s) {
    MemFile m;
    for (auto _ : s) {
        libtiffEncode(pages(), m);
        benchmark::DoNotOptimize(m.data.data());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(pages().size()));
}
void BM_MhDecode_Ours(benchmark::State& s) {
    // Coded before the loop so that only decoding is timed.
    const std::vector<uint8_t> data = ourEncode(pages());
    for (auto _ : s) benchmark::DoNotOptimize(ourDecode(data));
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(pages().size()));
    s.counters["coded_bytes"] = double(data.size());
}
void BM_MhDecode_Libtiff(benchmark::State& s) {
    MemFile m;
    libtiffEncode(pages(), m);
    for (auto _ : s) benchmark::DoNotOptimize(libtiffDecode(m));
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(pages().size()));
}
BENCHMARK(BM_MhEncode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MhEncode_Libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MhDecode_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MhDecode_Libtiff)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    MemFile m;
    const std::vector<uint8_t> ours = ourEncode(pages());
    libtiffEncode(pages(), m);
    constexpr int kPairs = 9;
    const auto enc = kvbench::alternate(
        kPairs, [] { benchmark::DoNotOptimize(ourEncode(pages())); }, [&] { libtiffEncode(pages(), m); });
    // The encode pairs above have rewritten `m` from the same pages, so it holds a complete file
    // for these decodes and for the size printed below.
    const auto dec = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(ourDecode(ours)); },
        [&] { benchmark::DoNotOptimize(libtiffDecode(m)); });
    std::printf("\nMH on %zu lines (encode: both code every line 1-D with byte-aligned EOLs into memory, ours as\n"
                "coded lines, libtiff as a G3 strip of an in-memory TIFF; decode: both turn that back into the\n"
                "raster lines):\n",
                pages().size());
    kvbench::printAlternating("encode: ", enc, "libtiff", kPairs);
    kvbench::printAlternating("decode: ", dec, "libtiff", kPairs);
    std::printf("  coded size: ours %zu bytes, libtiff file %zu bytes\n", ours.size(), m.data.size());
    return 0;
}
