// Fax output speed and size: a 20-page APF fax (letter-like pages, normal resolution)
// converted to a Group 4 TIFF and to PDF by our helpers, against libtiff's own tools on
// the same pages (tiffcp -c g4 from an uncompressed TIFF, tiff2pdf from the G4 TIFF).
// After the benchmarks it prints our time and size over theirs.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "fax/apf.h"
#include "fax/faxconvfuncs.h"
#include "fax/faxcvtcomp.h"
#include "fax/kvimgadmin.h"

namespace fs = std::filesystem;
using namespace kv::fax;

namespace {

constexpr int kPages = 20;

struct Files {
    fs::path dir;
    std::string apf, rawTif, g4Tif;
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

const Files& files() {
    static Files f = [] {
        Files f;
        f.dir = fs::temp_directory_path() / ("kvimgbench" + std::to_string(::getpid()));
        fs::create_directories(f.dir);
        f.apf = (f.dir / "fax.apf").string();
        std::vector<std::string> parts;
        for (int p = 0; p < kPages; ++p) {
            TFxFaxConverter cvt;
            cvt.SetTopMargin(0);
            cvt.SetLeftMargin(0);
            cvt.SetOptions(coYield);
            cvt.SetOutFileName((f.dir / ("p" + std::to_string(p) + ".apf")).string());
            cvt.ConvertBitmapToApf(letterPage(unsigned(p + 1)));
            parts.push_back(cvt.OutFileName());
        }
        MergeFaxFiles(f.apf, parts);
        for (auto& p : parts) fs::remove(p);
        // The same pages, uncompressed, for tiffcp; and our G4 TIFF for tiff2pdf.
        f.g4Tif = (f.dir / "g4.tif").string();
        UnpackApfToTiff(f.apf, f.g4Tif);
        f.rawTif = (f.dir / "raw.tif").string();
        std::system(("tiffcp -c none '" + f.g4Tif + "' '" + f.rawTif + "'").c_str());
        return f;
    }();
    return f;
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

void ratio(const char* what, const std::string& ours, const std::string& theirs) {
    if (!seconds.count(ours) || !seconds.count(theirs) || seconds[theirs] <= 0 || bytes[theirs] == 0) return;
    std::printf("%-34s time %.2fx  size %.2fx\n", what, seconds[ours] / seconds[theirs],
                double(bytes[ours]) / double(bytes[theirs]));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%d pages, ours over libtiff's tools (the tools' times include starting them):\n", kPages);
    ratio("APF to G4 TIFF vs tiffcp -c g4", "ours tiff", "tiffcp");
    ratio("APF to PDF vs tiff2pdf", "ours pdf", "tiff2pdf");
    ratio("G4 TIFF to PDF vs tiff2pdf", "ours tiff->pdf", "tiff2pdf");
    std::error_code ec;
    fs::remove_all(files().dir, ec);
    return 0;
}
