// Page access in fax files of many tiny pages: converting APF files of 2,000 and 65,535
// one-line pages to TIFF and to PDF. Every pass over the pages must be linear, so the
// time per 1,000 pages printed at the end should be about the same for both sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "../tests/imaging/imaging_support.h"
#include "bench_support.h"
#include "fax/imaging/faxconvfuncs.h"

namespace {

namespace fs = std::filesystem;

kvbench::ScratchDir& scratch() {
    static kvbench::ScratchDir dir{"kv_apf_pages_bench_"};
    return dir;
}

// The APF file of n tiny pages, made once.
std::string tinyApf(int n) {
    static std::map<int, std::string> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    const std::string path = (scratch().path / ("tiny" + std::to_string(n) + ".apf")).string();
    kvtest::tinyPagesApf(path, n);
    // Submitted a while ago: readers keep their page marks only for files that have been
    // still for a few seconds (the first seconds of a fresh file walk from page 1).
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return made[n] = path;
}

bool toTiff(int n) { return kv::fax::UnpackApfToTiff(tinyApf(n), (scratch().path / "out.tif").string()); }
bool toPdf(int n) {
    std::string err;
    return kv::fax::ConvertFaxToPdf(tinyApf(n), (scratch().path / "out.pdf").string(), err);
}

void BM_TinyPagesToTiff(benchmark::State& s) {
    for (auto _ : s)
        if (!toTiff(int(s.range(0)))) s.SkipWithError("conversion failed");
    s.SetItemsProcessed(s.iterations() * s.range(0));
}
void BM_TinyPagesToPdf(benchmark::State& s) {
    for (auto _ : s)
        if (!toPdf(int(s.range(0)))) s.SkipWithError("conversion failed");
    s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_TinyPagesToTiff)->Arg(2000)->Arg(65535)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TinyPagesToPdf)->Arg(2000)->Arg(65535)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nTiny-page APF files, seconds per 1,000 pages (best of 2):\n");
    int status = 0;
    for (const char* kind : {"TIFF", "PDF"}) {
        double perK[2];
        const int sizes[2] = {2000, 65535};
        for (int i = 0; i < 2; ++i) {
            const int n = sizes[i];
            const double ms = kvbench::bestOfMs(2, [&] { return kind[0] == 'T' ? toTiff(n) : toPdf(n); });
            if (ms < 0) {
                std::printf("  %s: the conversion of %d pages failed\n", kind, n);
                return 1;
            }
            perK[i] = ms / 1000.0 / (n / 1000.0);
        }
        const double ratio = perK[1] / perK[0];
        std::printf("  %s: %.3f s at 2,000 pages, %.3f s at 65,535 pages, ratio %.2f\n", kind, perK[0], perK[1],
                    ratio);
        if (ratio > 3) status = 1;  // no longer linear
    }
    return status;
}
