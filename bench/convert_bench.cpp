// Text-to-fax conversion speed: our converter (built-in font, MH, APF file) against the
// efix program of the efax package converting the same text to 1-D coded fax pages; both
// write 12 normal-resolution pages 1728 x 960 of 60 lines of 16 rows (efix is told the
// resolution and the page height, so it neither scales nor pads to A4). Prints our time over efix's at the end, with
// ours in process, and again with ours a process too (the bench's kvconv driver).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fax/imaging/converter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Work {
    kvbench::ScratchDir scratch{"kv_convert_bench_"};
    fs::path dir = scratch.path;
    fs::path text;
    Work() {
        text = dir / "letter.txt";
        std::ofstream out(text, std::ios::binary);
        for (int i = 1; i <= 720; ++i) {
            out << "Line " << i << "\tof a long letter: the quick brown fox jumps over the lazy dog, "
                << (i * 7919 % 100000) << "\r\n";
            if (i % 60 == 0) out << "\f";
        }
    }
};

Work& work() {
    static Work w;
    return w;
}

bool ours() {
    auto rec = kv::fax::InitTextConverter();
    kv::fax::SetTextLinesPerPage(*rec, 60);
    return kv::fax::ConvertDocument(*rec, work().text.string(), (work().dir / "ours.apf").string()) == 0;
}

bool spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool efix() {
    const std::string pattern = (work().dir / "efix.%03d").string();
    return spawn({"efix", "-i", "text", "-o", "fax", "-l", "60", "-R", "204x98", "-r", "204x98", "-p", "215x248.8mm",
                  "-v", "", "-n", pattern, work().text.string()});
}

bool oursProcess() {
    return spawn({kvbench::besideMe("kvconv"), "text2fax", work().text.string(),
                  (work().dir / "ours-p.apf").string(), "60", "normal"});
}

void BM_TextToFax_Ours(benchmark::State& s) {
    for (auto _ : s)
        if (!ours()) s.SkipWithError("conversion failed");
}
void BM_TextToFax_Efix(benchmark::State& s) {
    for (auto _ : s)
        if (!efix()) s.SkipWithError("efix failed or is missing");
}
BENCHMARK(BM_TextToFax_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToFax_Efix)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int kPairs = 7;
    const auto v = kvbench::alternate(kPairs, ours, efix);
    std::printf("\nText to fax, 12 normal-resolution pages 1728 x 960 of 60 lines (ours: one APF file of MH\n"
                "pages; efix: a file of MH data per page):\n");
    bool ok = kvbench::printAlternating("ours in process: ", v, "efix", kPairs);
    const auto p = kvbench::alternate(kPairs, oursProcess, efix);
    ok = kvbench::printAlternating("both processes (kvconv text2fax): ", p, "efix", kPairs) && ok;
    return ok ? 0 : 1;
}
