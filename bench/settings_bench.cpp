// Reading a large settings file: listing a section of 80,000 keys and an archive list of
// 4,000 archives (each looked up again by name), against one plain parse of the same
// file. Reads parse the file once per change of it, so both lists should cost about one
// parse, and well under a second. Saving the settings into a file of 1 to 15 MB that lacks
// their keys grows linearly with the file (one parse, one pass, one write).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "storage/archivelist.h"
#include "storage/settings.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKeys = 80000;
constexpr int kArchives = 4000;

struct Home {
    kvbench::ScratchDir scratch{"kv_settings_bench_"};
    std::string bytes;
    Home() {
        kv::setSettingsHomeOverride(scratch.path / "config");
        kv::setProgramFolderOverride(scratch.path / "program");
        kv::setExecutableNameOverride("kvserver");
        fs::create_directories(scratch.path / "program");
        kv::ResetFolderVariablesForTest();
        kv::DataPath = (scratch.path / "data").string();
        const fs::path ini = kv::GetSettingsIniPath();
        bytes = "[settings]\nDataPath=" + kv::DataPath + "\n\n[Big Section]\n";
        for (int i = 0; i < kKeys; ++i) bytes += "Key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
        bytes += "\n[Archives]\n";
        for (int i = 0; i < kArchives; ++i) {
            const fs::path folder = scratch.path / "archives" / std::to_string(i);
            fs::create_directories(folder);
            std::fclose(std::fopen((folder / "sentarchive.dat").c_str(), "w"));
            std::fclose(std::fopen((folder / "recvarchive.dat").c_str(), "w"));
            bytes += "Archive " + std::to_string(i) + "=" + folder.string() + "\n";
        }
        kv::writeFileAtomically(ini, bytes);
        // A settings file is read long after it was written.
        struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
        ::utimensat(AT_FDCWD, ini.c_str(), times, 0);
    }
};

Home& home() {
    static Home h;
    return h;
}

bool listKeys() { return kv::SettingsIni().sectionKeys("Big Section").size() == size_t(kKeys); }
bool listArchives() {
    std::vector<std::string> list;
    kv::GetArchiveList(list);
    return list.size() == size_t(kArchives);
}
bool plainParse() { return !kv::IniDocument::parse(home().bytes).sections().empty(); }

void BM_ListSectionKeys(benchmark::State& s) {
    home();
    for (auto _ : s)
        if (!listKeys()) s.SkipWithError("wrong key count");
}
void BM_ListArchives(benchmark::State& s) {
    home();
    for (auto _ : s)
        if (!listArchives()) s.SkipWithError("wrong archive count");
}
void BM_PlainParse(benchmark::State& s) {
    home();
    for (auto _ : s)
        if (!plainParse()) s.SkipWithError("parse failed");
}
// A settings file of about `size` bytes of other lines: every key of the settings is new to it.
std::string paddedSettings(size_t size) {
    std::string bytes = "[settings]\nDataPath=" + kv::DataPath + "\n\n[Padding]\n";
    for (int i = 0; bytes.size() < size; ++i) bytes += "Line" + std::to_string(i) + "=" + std::string(80, 'p') + "\n";
    return bytes;
}

void BM_SaveSettingsIntoLargeFile(benchmark::State& s) {
    home();
    const fs::path ini = kv::GetSettingsIniPath();
    const std::string bytes = paddedSettings(static_cast<size_t>(s.range(0)));
    for (auto _ : s) {
        s.PauseTiming();
        kv::writeFileAtomically(ini, bytes);
        s.ResumeTiming();
        kv::SaveSettings();
    }
    s.SetComplexityN(s.range(0));
    kv::writeFileAtomically(ini, home().bytes);  // the file the other measurements read
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSectionKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListArchives)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSettingsIntoLargeFile)
    ->Unit(benchmark::kMillisecond)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(15 << 20)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    home();
    constexpr int kPairs = 9;
    const auto keys = kvbench::alternate(kPairs, listKeys, plainParse);
    const auto archives = kvbench::alternate(kPairs, listArchives, plainParse);
    std::printf("\nSettings file of %zu bytes, %d keys in one section, %d archives:\n", home().bytes.size(), kKeys,
                kArchives);
    // Saving into 15 MB against the least any save costs: one parse and one write of the file.
    const fs::path ini = kv::GetSettingsIniPath();
    const std::string large = paddedSettings(15u << 20);
    const auto save = kvbench::alternate(
        5,
        [&] {
            kv::writeFileAtomically(ini, large);
            kv::SaveSettings();
            return true;
        },
        [&] {
            kv::writeFileAtomically(ini, large);
            kv::writeFileAtomically(ini, kv::IniDocument::parse(large).serialize());
            return true;
        });
    kv::writeFileAtomically(ini, home().bytes);
    bool ok = kvbench::printAlternating("section keys: ", keys, "one parse", kPairs);
    ok = kvbench::printAlternating("settings saved into 15 MB: ", save, "one parse and write", 5) && ok;
    ok = kvbench::printAlternating("archive list: ", archives, "one parse", kPairs) && ok;
    if (!ok) return 1;
    return keys.ours < 1000 && archives.ours < 1000 ? 0 : 1;
}
