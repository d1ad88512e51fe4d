// Fax file speed: APF faxes of letter-like pages (normal resolution) decoded, converted to
// a Group 4 TIFF and to PDF by our helpers, against libtiff's own tools on the same pages
// (tiffcp -c none and -c g4 from a Group 3 TIFF, tiff2pdf from the G4 TIFF), ours in
// process and, through the kvconv driver built beside it, as a process too. After the
// benchmarks it prints the median ratios of alternating runs at 20 and 200 pages, and the
// peak memory of conversions of 20 and 2,000 pages. Our conversions prepare pages on
// helper threads; the processor time of one APF-to-PDF conversion is printed beside.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "bench_support.h"

#include "fax/format/apf.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "fax/imaging/unpacker.h"

namespace fs = std::filesystem;
using namespace kv::fax;

namespace {

constexpr int kPages = 20;  // the Google benchmarks; the summary also runs 200

struct Files {
    fs::path dir;
    std::string apf, rawTif, g3Tif, g4Tif;
};

TMonoBitmap letterPage(unsigned seed) {
    std::mt19937 rng(seed);
    TMonoBitmap bm;
    bm.Width = 1728;
    bm.Height = 1100;
    bm.Stride = 216;
    bm.Bits.assign(size_t(bm.Stride) * bm.Height, 0);
    for (int y = 100; y < 1000; ++y) {
        if (y % 24 >= 16) continue;
        for (int x = 150; x < 1550; x += 10) {
            if (rng() % 5 == 0) continue;
            const int len = 1 + int(rng() % 5);
            for (int k = 0; k < len; ++k) bm.Row(y)[(x + k) / 8] |= uint8_t(0x80 >> ((x + k) % 8));
        }
    }
    return bm;
}

kvbench::ScratchDir& scratch() {
    static kvbench::ScratchDir dir{"kvimgbench"};
    return dir;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The APF file of `pages` letter pages and the same pages as TIFF: Group 4 (ours, the
// input of tiff2pdf), Group 3 (the input of tiffcp) and uncompressed.
Files makeFiles(int pages) {
    Files f;
    f.dir = scratch().path / std::to_string(pages);
    fs::create_directories(f.dir);
    f.apf = (f.dir / "fax.apf").string();
    std::vector<std::string> parts;
    for (int p = 0; p < pages; ++p) {
        TFxFaxConverter cvt;
        cvt.SetTopMargin(0);
        cvt.SetLeftMargin(0);
        cvt.SetOptions(coYield);
        cvt.SetOutFileName((f.dir / ("p" + std::to_string(p) + ".apf")).string());
        cvt.ConvertBitmapToApf(letterPage(unsigned(p % 20 + 1)));
        parts.push_back(cvt.OutFileName());
    }
    MergeFaxFiles(f.apf, parts);
    for (auto& p : parts) fs::remove(p);
    f.g4Tif = (f.dir / "g4.tif").string();
    UnpackApfToTiff(f.apf, f.g4Tif);
    f.rawTif = (f.dir / "raw.tif").string();
    f.g3Tif = (f.dir / "g3.tif").string();
    sh("tiffcp -c none '" + f.g4Tif + "' '" + f.rawTif + "'");
    sh("tiffcp -c g3 '" + f.g4Tif + "' '" + f.g3Tif + "'");
    return f;
}

const Files& files() {
    static Files f = makeFiles(kPages);
    return f;
}

// Decode figures, 8-core machine shared with other builds, medians of alternating runs,
// ours/tiffcp -c none wall (processor time): before the faster MH decoder 0.58-0.65 at 20
// pages, 0.45-0.67 (0.58) at 200; after, same TIFF bytes, load 6-11: 0.35 (0.31) at 20
// pages, 0.43 (0.36) at 200.
// Our side of the MH decode, the same work as tiffcp -c none from the G3 TIFF: every
// page through the unpacker at 200 x 200 dpi (normal lines doubled) and written as an
// uncompressed TIFF page.
bool decodeToTiff(const Files& f, const std::string& out) {
    TApfFileHeader h;
    if (ReadApfHeader(f.apf, h) != 0) return false;
    constexpr int kStride = 216;
    std::vector<uint8_t> page;
    TFaxUnpacker u([&](bool starting, bool ending, const uint8_t* line, int n, int) {
        if (starting || ending) return 0;
        const size_t at = page.size();
        page.resize(at + kStride, 0);
        if (n > 0) std::memcpy(page.data() + at, line, size_t(std::min(n, kStride)));
        return 0;
    });
    u.ClearFlag(TFaxUnpacker::ufYield);
    TIFF* t = TIFFOpen(out.c_str(), "w");
    if (!t) return false;
    bool ok = true;
    for (int p = 1; ok && p <= h.PageCount; ++p) {
        page.clear();
        if (u.DecodePage(f.apf, p) != 0) ok = false;
        const uint32_t rows = uint32_t(page.size() / kStride);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(1728));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
        ok = ok && TIFFWriteEncodedStrip(t, 0, page.data(), tmsize_t(page.size())) >= 0 && TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return ok;
}

// Peak resident memory (kB) of a child process running `run`.
long peakRssKb(const std::function<bool()>& run) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(run() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

std::map<std::string, double> seconds;  // mean time per run of each benchmark
std::map<std::string, uintmax_t> bytes;  // output size of each benchmark

template <class F>
void timed(benchmark::State& state, const std::string& name, const std::string& out, F&& run) {
    double total = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    if (n) seconds[name] = total / double(n);
    std::error_code ec;
    bytes[name] = fs::file_size(out, ec);
    state.counters["bytes"] = double(bytes[name]);
}

void BM_OursApfToTiffG4(benchmark::State& state) {
    const std::string out = (files().dir / "ours.tif").string();
    timed(state, "ours tiff", out, [&] { benchmark::DoNotOptimize(UnpackApfToTiff(files().apf, out)); });
}

void BM_TiffcpG4(benchmark::State& state) {
    const std::string out = (files().dir / "tiffcp.tif").string();
    const std::string cmd = "tiffcp -c g4 '" + files().rawTif + "' '" + out + "'";
    timed(state, "tiffcp", out, [&] { benchmark::DoNotOptimize(std::system(cmd.c_str())); });
}

void BM_OursApfToPdf(benchmark::State& state) {
    const std::string out = (files().dir / "ours.pdf").string();
    std::string err;
    timed(state, "ours pdf", out, [&] { benchmark::DoNotOptimize(ConvertFaxToPdf(files().apf, out, err)); });
}

void BM_OursTiffToPdf(benchmark::State& state) {
    const std::string out = (files().dir / "ours2.pdf").string();
    std::string err;
    timed(state, "ours tiff->pdf", out,
          [&] { benchmark::DoNotOptimize(ConvertFaxToPdf(files().g4Tif, out, err)); });
}

void BM_Tiff2pdf(benchmark::State& state) {
    const std::string out = (files().dir / "tiff2pdf.pdf").string();
    const std::string cmd = "tiff2pdf -o '" + out + "' '" + files().g4Tif + "'";
    timed(state, "tiff2pdf", out, [&] { benchmark::DoNotOptimize(std::system(cmd.c_str())); });
}

BENCHMARK(BM_OursApfToTiffG4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffcpG4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursApfToPdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTiffToPdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tiff2pdf)->Unit(benchmark::kMillisecond);

// Median ratios of alternating runs on `pages` pages.
bool summary(int pages) {
    const Files f = pages == kPages ? files() : makeFiles(pages);
    const std::string d = f.dir.string() + "/";
    std::string err;
    const int pairs = pages > 100 ? 5 : 9;
    bool ok = true;
    auto line = [&](const char* what, auto ours, const std::string& peerCmd, const char* peer) {
        const auto v = kvbench::alternate(pairs, ours, [&] { return sh(peerCmd); });
        ok = kvbench::printAlternating(what, v, peer, pairs) && ok;
    };
    std::printf("\n%d pages, ours over libtiff's tools; ours in process, the tools as processes:\n", pages);
    std::printf("  (decode: both write an uncompressed 1728-wide 200 x 200 dpi TIFF of every page; G4 TIFF: both\n"
                "   write a Group 4 TIFF of the same; PDF: both write one PDF with every page a CCITT G4 image;\n"
                "   APF to PDF decodes MH and codes G4 on both sides, G4 TIFF to PDF copies the G4 data)\n");
    line("MH decode to an uncompressed 200 dpi TIFF vs tiffcp -c none from G3: ",
         [&] { return decodeToTiff(f, d + "ours-none.tif"); },
         "tiffcp -c none '" + f.g3Tif + "' '" + d + "none.tif'", "tiffcp");
    line("APF to G4 TIFF vs tiffcp -c g4 from G3: ", [&] { return UnpackApfToTiff(f.apf, d + "ours.tif"); },
         "tiffcp -c g4 '" + f.g3Tif + "' '" + d + "tiffcp.tif'", "tiffcp");
    // APF to PDF decodes MH and codes G4: the peer does the same from the G3 TIFF.
    const std::string g3ToPdf = "tiffcp -c g4 '" + f.g3Tif + "' '" + d + "chain.tif' && tiff2pdf -o '" + d +
                                "tiff2pdf.pdf' '" + d + "chain.tif'";
    line("APF to PDF vs tiffcp -c g4 from G3, then tiff2pdf: ",
         [&] { return ConvertFaxToPdf(f.apf, d + "ours.pdf", err); }, g3ToPdf, "tiffcp+tiff2pdf");
    line("G4 TIFF to PDF vs tiff2pdf: ", [&] { return ConvertFaxToPdf(f.g4Tif, d + "ours2.pdf", err); },
         "tiff2pdf -o '" + d + "tiff2pdf.pdf' '" + f.g4Tif + "'", "tiff2pdf");
    // The same conversions with both sides a process of their own.
    const std::string kvconv = "'" + kvbench::besideMe("kvconv") + "' ";
    std::printf("  whole processes (ours through bench's kvconv driver):\n");
    line("APF to G4 TIFF, kvconv apf2tiff vs tiffcp -c g4 from G3: ",
         [&] { return sh(kvconv + "apf2tiff '" + f.apf + "' '" + d + "ours-p.tif'"); },
         "tiffcp -c g4 '" + f.g3Tif + "' '" + d + "tiffcp.tif'", "tiffcp");
    // A TIFF made into a fax file decodes G4 and codes MH: the peer decodes G4 and codes G3.
    // 200 pages, load 12: 1.46 while each page's bitmap was copied into the converter (every
    // page's buffers came fresh from the kernel, 35,000 page faults), 0.67 since it is moved.
    line("G4 TIFF to fax file, kvconv tiff2fax vs tiffcp -c g3 from G4: ",
         [&] { return sh(kvconv + "tiff2fax '" + f.g4Tif + "' '" + d + "ours-p.apf'"); },
         "tiffcp -c g3 '" + f.g4Tif + "' '" + d + "g3-p.tif'", "tiffcp");
    line("APF to PDF, kvconv fax2pdf vs tiffcp -c g4 from G3, then tiff2pdf: ",
         [&] { return sh(kvconv + "fax2pdf '" + f.apf + "' '" + d + "ours-p.pdf'"); }, g3ToPdf, "tiffcp+tiff2pdf");
    line("G4 TIFF to PDF, kvconv fax2pdf vs tiff2pdf: ",
         [&] { return sh(kvconv + "fax2pdf '" + f.g4Tif + "' '" + d + "ours2-p.pdf'"); },
         "tiff2pdf -o '" + d + "tiff2pdf.pdf' '" + f.g4Tif + "'", "tiff2pdf");
    // Our conversions make pages ready on helper threads: their processor time, all
    // threads together, shows the work itself.
    auto cpuMs = [] {
        struct rusage ru {};
        ::getrusage(RUSAGE_SELF, &ru);
        return (double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    };
    const double c0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    ConvertFaxToPdf(f.apf, d + "ours.pdf", err);
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  APF to PDF, ours: %.2f ms processor time in %.2f ms (%u cores)\n", cpuMs() - c0, wallMs,
                std::thread::hardware_concurrency());
    std::error_code ec;
    std::printf("  sizes: our PDF %ju bytes, tiff2pdf's %ju bytes\n", uintmax_t(fs::file_size(d + "ours.pdf", ec)),
                uintmax_t(fs::file_size(d + "tiff2pdf.pdf", ec)));
    return ok;
}

// Peak memory of the conversions of `small` and `large` pages.
void memory(int small, int large) {
    const Files a = small == kPages ? files() : makeFiles(small);
    Files b;  // the small file's pages again and again
    b.dir = scratch().path / ("many" + std::to_string(large));
    fs::create_directories(b.dir);
    b.apf = (b.dir / "fax.apf").string();
    MergeFaxFiles(b.apf, std::vector<std::string>(size_t(large / small), a.apf));
    std::printf("\nPeak RSS of a conversion, %d pages against %d:\n", small, large);
    for (const char* kind : {"TIFF", "PDF"}) {
        auto conv = [&](const Files& f) {
            std::string err;
            return kind[0] == 'T' ? UnpackApfToTiff(f.apf, f.dir.string() + "/mem.tif")
                                  : ConvertFaxToPdf(f.apf, f.dir.string() + "/mem.pdf", err);
        };
        const long x = peakRssKb([&] { return conv(a); });
        const long y = peakRssKb([&] { return conv(b); });
        std::printf("  APF to %s: %ld kB at %d pages, %ld kB at %d pages, growth %ld kB\n", kind, x, small, y, large,
                    y - x);
    }
}

// G4 TIFF to PDF as the files grow: the pages of the 20-page file again and again, against
// tiff2pdf on the same file, both whole processes (ours the kvconv driver), with the time
// per 1,000 pages, and the peak memory of the smallest and largest conversions.
bool tiffToPdfScale() {
    const Files& a = files();
    std::printf("\nG4 TIFF to PDF by file size, whole processes, kvconv fax2pdf vs tiff2pdf (both write one PDF of\n"
                "the file's pages, each page the file's Group 4 data as a CCITT image):\n");
    const std::string kvconv = "'" + kvbench::besideMe("kvconv") + "' ";
    bool ok = true;
    std::map<int, std::string> tifs;
    for (int pages : {20, 200, 2000}) {
        std::string tif = a.g4Tif;
        if (pages != kPages) {
            const fs::path dir = scratch().path / ("scale" + std::to_string(pages));
            fs::create_directories(dir);
            const std::string apf = (dir / "fax.apf").string();
            MergeFaxFiles(apf, std::vector<std::string>(size_t(pages / kPages), a.apf));
            tif = (dir / "g4.tif").string();
            if (!UnpackApfToTiff(apf, tif)) return false;
        }
        tifs[pages] = tif;
        const std::string d = fs::path(tif).parent_path().string() + "/";
        const int pairs = pages >= 2000 ? 5 : pages > 100 ? 7 : 11;
        const auto v = kvbench::alternate(
            pairs, [&] { return sh(kvconv + "fax2pdf '" + tif + "' '" + d + "ours3.pdf'"); },
            [&] { return sh("tiff2pdf -o '" + d + "tiff2pdf.pdf' '" + tif + "'"); });
        const std::string what = std::to_string(pages) + " pages: ";
        ok = kvbench::printAlternating(what.c_str(), v, "tiff2pdf", pairs) && ok;
        if (v.ok)
            std::printf("    ours %.3f s per 1,000 pages, tiff2pdf %.3f s per 1,000 pages\n", v.ours / pages,
                        v.theirs / pages);
    }
    auto conv = [](const std::string& tif) {
        return [tif] {
            std::string err;
            return ConvertFaxToPdf(tif, fs::path(tif).parent_path().string() + "/mem3.pdf", err);
        };
    };
    const long x = peakRssKb(conv(tifs[20]));
    const long y = peakRssKb(conv(tifs[2000]));
    std::printf("  peak RSS: %ld kB at 20 pages, %ld kB at 2000 pages, growth %ld kB\n", x, y, y - x);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool ok = summary(kPages);
    ok = summary(200) && ok;
    memory(20, 2000);
    ok = tiffToPdfScale() && ok;
    return ok ? 0 : 1;
}
