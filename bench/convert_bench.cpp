// Text-to-fax conversion speed: our converter (built-in font, MH, APF file) against the
// efix program of the efax package converting the same text to 1-D coded fax pages. Both
// draw every line of the text, 66 lines of 16 rows to a normal-resolution page of 1728 x
// 1056 pixels (efix lays out 66 lines a page whatever its -l says, so ours is set to 66
// and efix's page is cut to exactly those 66 lines: neither scales, pads nor drops text).
// Prints our time over efix's for 11 and 220 pages, with ours in process, and again with
// ours a process too (the bench's kvconv driver).
// Then, whole processes: the start of our tools doing no conversion against efix's, and
// Group 4 TIFF to PDF against tiff2pdf at 20, 200 and 2,000 pages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tiffio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerPage = 66;
// efix's page: 66 lines of 16 rows at 98 lines per inch, 1056 rows.
constexpr const char* kEfixPage = "215x273.7mm";

struct Work {
    fs::path dir;
    fs::path text;
    int pages;
    Work(const fs::path& root, int pageCount) : dir(root / std::to_string(pageCount)), pages(pageCount) {
        fs::create_directories(dir);
        text = dir / "letter.txt";
        std::ofstream out(text, std::ios::binary);
        for (int i = 1; i <= pages * kLinesPerPage; ++i)
            out << "Line " << i << "\tof a long letter: the quick brown fox jumps over the lazy dog, "
                << (i * 7919 % 100000) << "\r\n";
    }
};

kvbench::ScratchDir& scratch() {
    static kvbench::ScratchDir dir{"kv_convert_bench_"};
    return dir;
}

Work& small() {
    static Work w(scratch().path, 11);
    return w;
}

bool ours(const Work& w) {
    auto rec = kv::fax::InitTextConverter();
    kv::fax::SetTextLinesPerPage(*rec, kLinesPerPage);
    return kv::fax::ConvertDocument(*rec, w.text.string(), (w.dir / "ours.apf").string()) == 0;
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

bool efix(const Work& w) {
    const std::string pattern = (w.dir / "efix.%03d").string();
    return spawn({"efix", "-i", "text", "-o", "fax", "-r", "204x98", "-p", kEfixPage, "-v", "", "-n", pattern,
                  w.text.string()});
}

bool oursProcess(const Work& w) {
    return spawn({kvbench::besideMe("kvconv"), "text2fax", w.text.string(), (w.dir / "ours-p.apf").string(),
                  std::to_string(kLinesPerPage), "normal"});
}

// A whole process that only has to start and end: any exit status counts, the output
// goes nowhere.
bool start(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status);
}

// The start of each tool against efix's, both printing their usage and converting nothing.
bool toolStarts() {
    std::printf("\nTool start, whole processes that convert nothing (ours: the tool printing its usage; efix -h:\n"
                "efix printing its usage):\n");
    const fs::path bench = fs::path(kvbench::besideMe("kvconv")).parent_path();
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"kvconv, no arguments: ", {(bench / "kvconv").string()}},
        {"faxcall --help: ", {(bench.parent_path() / "bin" / "faxcall").string(), "--help"}},
        {"submitjob --help: ", {(bench.parent_path() / "bin" / "submitjob").string(), "--help"}},
    };
    constexpr int pairs = 101;
    bool ok = true;
    for (const auto& [what, args] : tools) {
        const auto v = kvbench::alternate(pairs, [&] { return start(args); }, [] { return start({"efix", "-h"}); });
        ok = kvbench::printAlternating(what.c_str(), v, "efix", pairs) && ok;
    }
    return ok;
}

// The pages of the Group 4 TIFF `from` written `times` over into `to`, each page's data
// copied as it is (raw strips) under the fields our TIFF writer gives a page.
bool repeatTiff(const std::string& from, const std::string& to, int times) {
    struct Page {
        uint32_t width = 0, height = 0, rowsPerStrip = 0;
        uint16_t compression = 0, fillOrder = FILLORDER_MSB2LSB, resUnit = RESUNIT_INCH;
        float xres = 0, yres = 0;
        std::vector<std::vector<uint8_t>> strips;
    };
    std::vector<Page> pages;
    TIFF* in = TIFFOpen(from.c_str(), "r");
    if (!in) return false;
    bool ok = true;
    do {
        Page p;
        ok = TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &p.width) && TIFFGetField(in, TIFFTAG_IMAGELENGTH, &p.height) &&
             TIFFGetField(in, TIFFTAG_COMPRESSION, &p.compression) && p.compression == COMPRESSION_CCITTFAX4 &&
             TIFFGetFieldDefaulted(in, TIFFTAG_ROWSPERSTRIP, &p.rowsPerStrip) &&
             TIFFGetFieldDefaulted(in, TIFFTAG_FILLORDER, &p.fillOrder) &&
             TIFFGetFieldDefaulted(in, TIFFTAG_RESOLUTIONUNIT, &p.resUnit) &&
             TIFFGetField(in, TIFFTAG_XRESOLUTION, &p.xres) && TIFFGetField(in, TIFFTAG_YRESOLUTION, &p.yres);
        for (uint32_t s = 0; ok && s < TIFFNumberOfStrips(in); ++s) {
            std::vector<uint8_t>& strip = p.strips.emplace_back(size_t(TIFFRawStripSize(in, s)));
            ok = !strip.empty() && TIFFReadRawStrip(in, s, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size());
        }
        pages.push_back(std::move(p));
    } while (ok && TIFFReadDirectory(in));
    TIFFClose(in);
    if (!ok) return false;
    TIFF* out = TIFFOpen(to.c_str(), "w");
    if (!out) return false;
    for (int i = 0; ok && i < times; ++i) {
        for (const Page& p : pages) {
            TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(out, TIFFTAG_IMAGEWIDTH, p.width);
            TIFFSetField(out, TIFFTAG_IMAGELENGTH, p.height);
            TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
            TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
            TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(out, TIFFTAG_FILLORDER, p.fillOrder);
            TIFFSetField(out, TIFFTAG_COMPRESSION, p.compression);
            TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip);
            TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, p.resUnit);
            TIFFSetField(out, TIFFTAG_XRESOLUTION, p.xres);
            TIFFSetField(out, TIFFTAG_YRESOLUTION, p.yres);
            for (size_t s = 0; ok && s < p.strips.size(); ++s)
                ok = TIFFWriteRawStrip(out, uint32_t(s), const_cast<uint8_t*>(p.strips[s].data()),
                                       tmsize_t(p.strips[s].size())) >= 0;
            ok = ok && TIFFWriteDirectory(out);
            if (!ok) break;
        }
    }
    TIFFClose(out);
    return ok;
}

// A Group 4 TIFF of `pages` letter pages (the text converted and unpacked in process),
// then ours (kvconv fax2pdf) and tiff2pdf each making a PDF of it as whole processes.
// The 2,000 pages would be a fax file over the conversion size limit, so that TIFF is the
// 200 distinct pages' TIFF ten times over.
bool tiffToPdf() {
    std::printf("\nGroup 4 TIFF to PDF, whole processes, kvconv fax2pdf vs tiff2pdf (both: a new PDF file, one page\n"
                "per TIFF page at the page's size from its resolution, the page's Group 4 data as a CCITT image):\n");
    constexpr int kDistinctPages = 200;
    bool ok = true;
    for (int pages : {20, 200, 2000}) {
        const fs::path dir = scratch().path / ("pdf" + std::to_string(pages));
        const int distinct = std::min(pages, kDistinctPages);
        Work w(dir, distinct);
        auto rec = kv::fax::InitTextConverter();
        kv::fax::SetTextLinesPerPage(*rec, kLinesPerPage);
        const std::string apf = (w.dir / "letter.apf").string(), tif = (w.dir / "letter.tif").string();
        const std::string distinctTif = pages > distinct ? (w.dir / "distinct.tif").string() : tif;
        if (kv::fax::ConvertDocument(*rec, w.text.string(), apf) != 0 ||
            !kv::fax::UnpackApfToTiff(apf, distinctTif) ||
            (pages > distinct && !repeatTiff(distinctTif, tif, pages / distinct))) {
            std::printf("  %d pages: the G4 TIFF could not be made\n", pages);
            ok = false;
            continue;
        }
        const int pairs = pages >= 2000 ? 5 : pages >= 200 ? 11 : 21;
        // Each run writes a new file, its side's previous one removed first: replacing a file
        // costs each side differently (a file put in place over another has its data flushed
        // by some file systems), and converting is what is compared.
        const fs::path ours = w.dir / "ours.pdf", theirs = w.dir / "tiff2pdf.pdf";
        const auto v = kvbench::alternate(
            pairs,
            [&] {
                std::error_code ec;
                fs::remove(ours, ec);
                return spawn({kvbench::besideMe("kvconv"), "fax2pdf", tif, ours.string()});
            },
            [&] {
                std::error_code ec;
                fs::remove(theirs, ec);
                return spawn({"tiff2pdf", "-o", theirs.string(), tif});
            });
        std::string what = std::to_string(pages) + " pages of 1728 x 2112";
        if (pages > distinct) what += " (" + std::to_string(distinct) + " distinct)";
        what += ": ";
        ok = kvbench::printAlternating(what.c_str(), v, "tiff2pdf", pairs) && ok;
        std::error_code ec;
        fs::remove_all(w.dir, ec);
    }
    return ok;
}

void BM_TextToFax_Ours(benchmark::State& s) {
    for (auto _ : s)
        if (!ours(small())) s.SkipWithError("conversion failed");
}
void BM_TextToFax_Efix(benchmark::State& s) {
    for (auto _ : s)
        if (!efix(small())) s.SkipWithError("efix failed or is missing");
}
BENCHMARK(BM_TextToFax_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextToFax_Efix)->Unit(benchmark::kMillisecond);

}  // namespace

// Figures, 8-core machine shared with other builds, medians of alternating runs, ours/efix
// wall (processor time): before the faster coder and glyph rows, whole processes, 0.70 at 11
// pages, 0.40-0.45 (0.71) at 200-220; after, same APF bytes, load 8-11: 0.63 (0.58) at 11
// pages, start-up bound; 0.29 (0.30) at 220, in process 0.38 (0.32); load 17-19: 0.15 (0.29).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool ok = true;
    for (int pages : {11, 220}) {
        Work big(scratch().path, pages);
        const Work& w = pages == small().pages ? small() : big;
        const int pairs = pages > 100 ? 5 : 9;
        std::printf("\nText to fax, %d normal-resolution pages of 1728 x 1056, 66 lines of 16 rows each (ours: one\n"
                    "APF file of MH pages; efix: a file of MH data per page):\n",
                    pages);
        const auto v = kvbench::alternate(pairs, [&] { return ours(w); }, [&] { return efix(w); });
        ok = kvbench::printAlternating("ours in process: ", v, "efix", pairs) && ok;
        const auto p = kvbench::alternate(pairs, [&] { return oursProcess(w); }, [&] { return efix(w); });
        ok = kvbench::printAlternating("both processes (kvconv text2fax): ", p, "efix", pairs) && ok;
    }
    ok = toolStarts() && ok;
    ok = tiffToPdf() && ok;
    return ok ? 0 : 1;
}
