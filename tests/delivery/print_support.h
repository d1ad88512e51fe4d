// Helpers of the printing and receipt tests: printers that write each job into a PDF file,
// fax pages with a frame to find them again, TIFF files of such pages, the poppler tools
// on what was printed, and a thread window that collects what the printer thread reports.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "delivery/tifprint.h"
#include "fax/imaging/kvimgadmin.h"
#include "imaging/imaging_support.h"
#include "platform/evl.h"
#include "platform/printtarget.h"
#include "common/threadmsgs.h"

namespace kvtest {

namespace fs = std::filesystem;

// A sheet with a quarter-inch margin all round (a little more at the bottom).
inline kv::PaperInfo paperForMedia(const std::string& media, bool landscape, int dpi) {
    int w = 21000, h = 29700;  // A4, also for the printer's own paper
    if (media == "na_letter_8.5x11in") w = 21590, h = 27940;
    if (media == "na_legal_8.5x14in") w = 21590, h = 35560;
    return kv::PaperFromCupsSize(w, h, 1270, 635, 635, 635, dpi, landscape);
}

struct PdfJob {
    std::string printer;  // as asked for; empty: the default printer
    kv::CupsJobSettings settings;
    std::string file;
};

// Installed printers by name; each job becomes "<printer or default>-<n>.pdf" in `folder`.
class PdfPrinters : public kv::delivery::PrintTargetFactory {
public:
    PdfPrinters(fs::path folder, std::vector<std::string> names, int dpi = 100)
        : folder_(std::move(folder)), names_(std::move(names)), dpi_(dpi) {}

    std::vector<std::string> PrinterNames() override { return names_; }
    std::unique_ptr<kv::PrintTarget> MakeTarget(const std::string& printer, const kv::CupsJobSettings& job) override {
        std::lock_guard<std::mutex> g(mutex_);
        const std::string file =
            (folder_ / ((printer.empty() ? std::string("default") : printer) + "-" + std::to_string(jobs_.size() + 1) + ".pdf"))
                .string();
        jobs_.push_back({printer, job, file});
        return std::make_unique<kv::PdfPrintTarget>(file, paperForMedia(job.Media, job.Landscape, dpi_));
    }
    std::vector<PdfJob> Jobs() {
        std::lock_guard<std::mutex> g(mutex_);
        return jobs_;
    }
    int Dpi() const { return dpi_; }

private:
    fs::path folder_;
    std::vector<std::string> names_;
    int dpi_;
    std::mutex mutex_;
    std::vector<PdfJob> jobs_;
};

// A fax page of `width` x `height` at 200 dpi with a 6-pixel black frame on its edges and a
// block whose place tells the page number.
inline kv::fax::TImagePage framedPage(int width, int height, int number, double xres = 200, double yres = 200) {
    kv::fax::TImagePage page;
    page.XRes = xres;
    page.YRes = yres;
    auto& bm = page.Mono;
    bm.Width = width;
    bm.Height = height;
    bm.Stride = (width + 7) / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(height), 0);
    auto set = [&](int x, int y) { bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7)); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x < 6 || y < 6 || x >= width - 6 || y >= height - 6) set(x, y);
    for (int y = 100 * number; y < 100 * number + 60 && y < height; ++y)
        for (int x = 200; x < 400 && x < width; ++x) set(x, y);
    return page;
}

inline void writeTiff(const fs::path& file, const std::vector<kv::fax::TImagePage>& pages) {
    kv::fax::TTiffPageWriter w(file.string());
    for (const auto& p : pages) w.AddPage(p);
    w.Commit();
}

// Page count and the size of every page in points, as pdfinfo reads them.
struct PdfFacts {
    int pages = 0;
    std::vector<std::pair<double, double>> sizes;
};
inline PdfFacts pdfFacts(const fs::path& pdf) {
    PdfFacts f;
    std::string out = runCommand("pdfinfo -f 1 -l 999 '" + pdf.string() + "'");
    size_t at = 0;
    while ((at = out.find('\n', at)) != std::string::npos) {
        ++at;
        int page = 0;
        double w = 0, h = 0;
        if (std::sscanf(out.c_str() + at, "Page %d size: %lf x %lf", &page, &w, &h) == 3) f.sizes.emplace_back(w, h);
        if (std::sscanf(out.c_str() + at, "Pages: %d", &page) == 1) f.pages = page;
    }
    return f;
}

// The bounding box of the ink of each page, rendered at `dpi` (left, top, right, bottom
// inclusive; all -1 for a blank page).
inline std::vector<std::array<int, 4>> inkBoxes(const fs::path& pdf, int dpi, const fs::path& work) {
    std::vector<std::array<int, 4>> out;
    const std::string prefix = (work / "ink").string();
    runCommand("pdftoppm -mono -r " + std::to_string(dpi) + " '" + pdf.string() + "' '" + prefix + "'");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().filename().string().rfind("ink", 0) == 0 && e.path().extension() == ".pbm") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::array<int, 4> box{-1, -1, -1, -1};
        const kv::fax::TMonoBitmap bm = readPbm(f.string());
        for (int y = 0; y < bm.Height; ++y)
            for (int x = 0; x < bm.Width; ++x)
                if (bm.Black(x, y)) {
                    if (box[0] < 0 || x < box[0]) box[0] = x;
                    if (box[1] < 0) box[1] = y;
                    box[2] = std::max(box[2], x);
                    box[3] = y;
                }
        fs::remove(f);
        out.push_back(box);
    }
    return out;
}

// The thread window of the tests: log lines and busy and idle reports, in arrival order.
struct ThreadWindow {
    explicit ThreadWindow(kv::evl::EventLoop& loop) : loop(loop) {
        id = loop.addTarget("ThreadWindow", [this](kv::evl::Message& m) {
            if (m.id == kv::server::WM_THREADMESSAGE) {
                if (auto* t = m.payloadAs<kv::server::TThreadMessage>()) lines.push_back(t->source + "|" + t->text);
            } else if (m.id == kv::server::WM_THREADBUSY) {
                lines.push_back("busy");
            } else if (m.id == kv::server::WM_THREADIDLE) {
                lines.push_back("idle");
            }
            return 0;
        });
    }
    // Pumps the loop until a line holding `text` has come.
    bool waitFor(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(60)) {
        return loop.waitUntil([&] { return has(text); }, bound);
    }
    bool has(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    kv::evl::EventLoop& loop;
    kv::evl::TargetId id = 0;
    std::vector<std::string> lines;
};

}  // namespace kvtest
