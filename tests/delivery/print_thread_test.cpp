// The printer thread printing to PDF files: pages in order on the job's printer at the
// right size and place, paper from the settings, files deleted after the last job that
// names them, original-size printing of the APF twin, and the failure paths.
#include "delivery/prtthread.h"

#include "print_support.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;
using namespace std::chrono_literals;
using kv::server::TPrinterRecord;

namespace {

// ThreadWindow stores a log line as source, bar, text. This is the source part, matched letter by
// letter, so it has to stay equal to what the thread reports.
constexpr const char* kSource = "Printer Thead|";

// Remembers whether the watched files existed when each job began.
class WatchingPrinters : public PdfPrinters {
public:
    using PdfPrinters::PdfPrinters;
    // Filled by a test before start(), so that the list is complete when the first job begins.
    std::vector<fs::path> watched;
    // One row for each MakeTarget call, with one flag for each watched file in the same order.
    std::vector<std::vector<bool>> seen;
    // Takes its snapshot before the base class records the job, so a row shows what earlier jobs
    // left behind. A job that never asks for a target, such as one whose file is missing, adds no
    // row.
    std::unique_ptr<PrintTarget> MakeTarget(const std::string& printer, const CupsJobSettings& job) override {
        std::vector<bool> now;
        for (const auto& f : watched) now.push_back(fs::exists(f));
        seen.push_back(now);
        return PdfPrinters::MakeTarget(printer, job);
    }
};

// Runs a real printer thread against an event loop pumped by the test. A test queues jobs with
// add(), starts a run with process(), and then looks at the window's lines, the recorded jobs and
// the PDF files.
class PrintThread : public ::testing::Test {
protected:
    TempDir dir{"kvprint"};
    evl::EventLoop loop;
    evl::WorkerRegistry registry;
    // Registers itself with the loop and keeps a reference to it, so it must be declared after
    // `loop`.
    ThreadWindow window{loop};
    std::shared_ptr<WatchingPrinters> printers;

    void SetUp() override {
        // The PDF files get a folder of their own, apart from the faxes and the rendered pages
        // that inkBoxes() puts directly into `dir`.
        fs::create_directories(dir / "out");
        printers = std::make_shared<WatchingPrinters>(dir / "out", std::vector<std::string>{"Front Desk", "Back Office"});
    }
    // Runs before the fixture's members are destroyed, so the worker is stopped while the loop,
    // the window and the folder it uses still exist.
    void TearDown() override { registry.stopAll(10s); }

    // In these tests paper size 1 prints on letter, 4 picks letter or legal by the page's length,
    // and 6 prints the APF twin at its original size.
    std::shared_ptr<TPrinterThread> start(int32_t paperSize = 1, std::string defaultPrinter = {}) {
        auto t = std::make_shared<TPrinterThread>(loop, std::move(defaultPrinter), paperSize, printers);
        // The window and the log sink are set before the thread starts; otherwise its first line,
        // "Printer Thread Started", could be lost and the exact comparison of lines would fail.
        t->setThreadWindow(window.id);
        t->setLogSink(server::ThreadWindowLogSink(loop, window.id));
        t->start(registry);
        return t;
    }
    // Only queues a job: the record moves into the message, and nothing is printed until
    // WM_PROCESSPRINTJOBS is posted.
    static void add(TPrinterThread& t, const std::string& printer, const fs::path& file, bool deleteAfter) {
        auto r = std::make_unique<TPrinterRecord>();
        r->printer = printer;
        r->file = file.string();
        r->deleteAfterPrint = deleteAfter;
        t.post(evl::Message(server::WM_ADDPRINTJOB, 0, 0, std::move(r)));
    }
    // Asks for a print run and waits for the n-th end of one (or for an exception line).
    void process(TPrinterThread& t, int run = 1) {
        t.post(evl::Message(server::WM_PROCESSPRINTJOBS));
        // The window's lines are never cleared, so the count runs over the whole test and a second
        // run has to wait for 2. A failed run ends with the exception line in place of the
        // acknowledgement, which is why both are counted.
        ASSERT_TRUE(loop.waitUntil(
            [&] {
                return window.count("WM_PROCESSPRINTJOBS Acknowledged") + window.count("Print Thread Exception") >= run;
            },
            60s));
    }
    // Put into failure messages, so that a failed check shows what the thread reported.
    std::string dump() const {
        std::string s;
        for (const auto& l : window.lines) s += l + "\n";
        return s;
    }
};

TEST_F(PrintThread, PrintsEveryPageInOrderOnTheJobsPrinter) {
    const fs::path fax = dir / "fax.tif";
    writeTiff(fax, {framedPage(1728, 2200, 1), framedPage(1728, 2000, 2), framedPage(1728, 1800, 3)});
    auto t = start(1);
    add(*t, "Back Office", fax, false);
    process(*t);

    const std::string f = fax.string();
    // The whole log in exact order: one "printed to" line for each page, not for each job, and a
    // single busy and idle pair around the run. Idle comes before the acknowledgement process()
    // waits for, so the list is complete when it is compared.
    const std::vector<std::string> expected = {
        std::string(kSource) + "Printer Thread Started",
        std::string(kSource) + "Printer Thread: WM_ADDPRINTJOB Acknowledged, Job Count: 1",
        "busy",
        std::string(kSource) + "Printer Thread: " + f + " printed to: Back Office",
        std::string(kSource) + "Printer Thread: " + f + " printed to: Back Office",
        std::string(kSource) + "Printer Thread: " + f + " printed to: Back Office",
        "idle",
        std::string(kSource) + "Printer Thread: WM_PROCESSPRINTJOBS Acknowledged, Job Count: 0",
    };
    EXPECT_EQ(window.lines, expected);

    const auto jobs = printers->Jobs();
    // Three pages but one target: the document is opened once for the job and not again for each
    // page.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].printer, "Back Office");
    EXPECT_EQ(jobs[0].settings.Media, "na_letter_8.5x11in");
    EXPECT_FALSE(jobs[0].settings.Landscape);
    EXPECT_TRUE(fs::exists(fax)) << "not asked to delete";

    // One document of three letter sheets, the pages in their order.
    const PdfFacts facts = pdfFacts(jobs[0].file);
    ASSERT_EQ(facts.pages, 3);
    for (const auto& [w, h] : facts.sizes) {
        // PDF sizes are in points, 72 to the inch: 8.5 * 72 = 612 and 11 * 72 = 792.
        EXPECT_NEAR(w, 612, 0.5);
        EXPECT_NEAR(h, 792, 0.5);
    }
    const std::string images = runCommand("pdfimages -list '" + jobs[0].file + "'");
    // The list follows the order of the pages, so the position of each size in the text tells the
    // page order. The three heights differ so that no page can be taken for another.
    const size_t p1 = images.find("1728  2200"), p2 = images.find("1728  2000"), p3 = images.find("1728  1800");
    ASSERT_NE(p1, std::string::npos) << images;
    ASSERT_NE(p2, std::string::npos) << images;
    ASSERT_NE(p3, std::string::npos) << images;
    EXPECT_LT(p1, p2);
    EXPECT_LT(p2, p3);

    // Each page fills the printable width from its top-left corner, in its proportions.
    const PaperInfo paper = paperForMedia("na_letter_8.5x11in", false, printers->Dpi());
    const TPrinterMetrics m = MetricsFromPaper(paper);
    const auto boxes = inkBoxes(jobs[0].file, printers->Dpi(), dir.path());
    ASSERT_EQ(boxes.size(), 3u);
    const int heights[] = {2200, 2000, 1800};
    for (int i = 0; i < 3; ++i) {
        // The rectangle counts from the corner of the printable area and the ink box from the
        // corner of the sheet, so the offset is added. Right and Bottom lie just past the last dot
        // while the box includes it, hence the - 1: at 100 dpi the right edge is 25 + 800 - 1 =
        // 824.
        const TPrintRect r = ComputePrintRect({1}, m, 1728, heights[i], 200, 200, i == 0);
        EXPECT_NEAR(boxes[size_t(i)][0], m.OffsetX + r.Left, 1) << "page " << i + 1;
        EXPECT_NEAR(boxes[size_t(i)][1], m.OffsetY + r.Top, 1) << "page " << i + 1;
        EXPECT_NEAR(boxes[size_t(i)][2], m.OffsetX + r.Right - 1, 1) << "page " << i + 1;
        EXPECT_NEAR(boxes[size_t(i)][3], m.OffsetY + r.Bottom - 1, 1) << "page " << i + 1;
    }
}

TEST_F(PrintThread, PaperFromTheSettingsAndOrientationFromThePage) {
    // Letter or legal by the page's length; a wide page on turned paper.
    const fs::path shortFax = dir / "short.tif", longFax = dir / "long.tif", wideFax = dir / "wide.tif";
    // At 200 dpi 2200 rows are 11 inches and 2800 rows are 14, the lengths of letter and legal.
    writeTiff(shortFax, {framedPage(1728, 2200, 1)});
    writeTiff(longFax, {framedPage(1728, 2800, 1)});
    writeTiff(wideFax, {framedPage(2200, 1728, 1)});
    auto t = start(4);
    add(*t, "Front Desk", shortFax, false);
    add(*t, "Front Desk", longFax, false);
    add(*t, "Front Desk", wideFax, false);
    process(*t);

    const auto jobs = printers->Jobs();
    // Unlike the pages of one file, each file gets its own job, so paper and orientation can
    // change from one to the next.
    ASSERT_EQ(jobs.size(), 3u) << dump();
    struct Want {
        const char* media;
        bool landscape;
        double w, h;
    } want[] = {{"na_letter_8.5x11in", false, 612, 792}, {"na_legal_8.5x14in", false, 612, 1008},
                {"na_letter_8.5x11in", true, 792, 612}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(jobs[i].settings.Media, want[i].media) << i;
        EXPECT_EQ(jobs[i].settings.Landscape, want[i].landscape) << i;
        const PdfFacts f = pdfFacts(jobs[i].file);
        ASSERT_EQ(f.sizes.size(), 1u) << i;
        EXPECT_NEAR(f.sizes[0].first, want[i].w, 0.5) << i;
        EXPECT_NEAR(f.sizes[0].second, want[i].h, 0.5) << i;
    }
    // The wide page fits the turned sheet's printable area.
    const TPrinterMetrics m = MetricsFromPaper(paperForMedia("na_letter_8.5x11in", true, printers->Dpi()));
    const TPrintRect r = ComputePrintRect({1}, m, 2200, 1728, 200, 200, true);
    EXPECT_EQ(r.Bottom, m.VertRes) << "the height limits it";
    const auto boxes = inkBoxes(jobs[2].file, printers->Dpi(), dir.path());
    ASSERT_EQ(boxes.size(), 1u);
    // Compares sizes and not places. Left and Top are 0 here, so Right and Bottom are the width
    // and height themselves.
    EXPECT_NEAR(boxes[0][2] - boxes[0][0] + 1, r.Right, 1);
    EXPECT_NEAR(boxes[0][3] - boxes[0][1] + 1, r.Bottom, 1);
}

TEST_F(PrintThread, AFileIsDeletedAfterTheLastJobThatNamesIt) {
    const fs::path shared = dir / "shared.tif", mixed = dir / "mixed.tif", kept = dir / "kept.tif";
    for (const auto& f : {shared, mixed, kept}) writeTiff(f, {framedPage(1728, 1100, 1)});
    // `kept` is not watched; its job comes last and supplies the row that shows `mixed` already
    // gone.
    printers->watched = {shared, mixed};
    auto t = start(1);
    // A received fax on three printers, all asking for the file to go.
    add(*t, "Front Desk", shared, true);
    add(*t, "Back Office", shared, true);
    add(*t, "Front Desk", shared, true);
    // The first job asks for deletion, the last one does not: it still goes after the last.
    add(*t, "Front Desk", mixed, true);
    // An earlier job's wish to delete is remembered for the file, so this later job without the
    // flag does not cancel it, but the file has to last until this job is printed.
    add(*t, "Back Office", mixed, false);
    add(*t, "Back Office", kept, false);
    process(*t);

    ASSERT_EQ(printers->Jobs().size(), 6u) << dump();
    // One row per job, as {shared, mixed}. `shared` is there for jobs 1 to 3 and gone when job 4
    // begins; `mixed` is there for jobs 4 and 5 and gone at job 6. Deletion therefore happens
    // between jobs and not at the end of the run.
    const std::vector<std::vector<bool>> expected = {
        {true, true}, {true, true}, {true, true}, {false, true}, {false, true}, {false, false}};
    EXPECT_EQ(printers->seen, expected);
    EXPECT_FALSE(fs::exists(shared));
    EXPECT_FALSE(fs::exists(mixed));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(PrintThread, MissingFileAndUnknownPrinter) {
    const fs::path fax = dir / "fax.tif", missing = dir / "gone.tif";
    writeTiff(fax, {framedPage(1728, 1100, 1)});
    auto t = start(1, "Back Office");
    add(*t, "Front Desk", missing, true);
    add(*t, "Nowhere", fax, false);  // not installed: the default printer
    add(*t, "", fax, false);         // no printer named: the configured one
    process(*t);

    // A missing file is only reported: the run goes on to the two jobs behind it.
    EXPECT_TRUE(window.has("Printer Thread: " + missing.string() + " does not exist")) << dump();
    // The log names the printer the job asked for, although the target was made for the default
    // one.
    EXPECT_TRUE(window.has("Printer Thread: " + fax.string() + " printed to: Nowhere")) << dump();
    EXPECT_TRUE(window.has("Printer Thread: " + fax.string() + " printed to: Back Office")) << dump();
    const auto jobs = printers->Jobs();
    // The missing file never reached the factory, so these are the second and third jobs.
    ASSERT_EQ(jobs.size(), 2u);
    // An empty name stands for the system's default printer. The configured "Back Office" is used
    // just for a job that names no printer, not for one whose printer is unknown.
    EXPECT_EQ(jobs[0].printer, "");
    EXPECT_EQ(jobs[1].printer, "Back Office");
    EXPECT_EQ(pdfFacts(jobs[0].file).pages, 1);
}

TEST_F(PrintThread, AFailedJobEndsTheRunAndLeavesTheRestQueued) {
    const fs::path bad = dir / "bad.tif", good = dir / "good.tif";
    std::ofstream(bad) << "II*\0 this is no TIFF";
    writeTiff(good, {framedPage(1728, 1100, 1)});
    auto t = start(1);
    add(*t, "Front Desk", bad, true);
    add(*t, "Front Desk", good, true);
    process(*t);

    // The file exists, so the job gets past the check for missing files and fails with an
    // exception instead.
    EXPECT_TRUE(window.has("Printer Thead|Print Thread Exception: ")) << dump();
    EXPECT_EQ(window.count("busy"), 1);
    // process() returns at the exception line, and idle may arrive after it, so it needs a wait of
    // its own.
    ASSERT_TRUE(loop.waitUntil([&] { return window.count("idle") == 1; }, 10s)) << "idle also after a failure";
    EXPECT_TRUE(fs::exists(bad)) << "a failed job keeps its file";
    EXPECT_TRUE(fs::exists(good));
    // The failure came before a target was asked for, and the good job behind it was not begun.
    EXPECT_TRUE(printers->Jobs().empty());

    // The next run prints what was left.
    process(*t, 2);
    EXPECT_TRUE(window.has("Printer Thread: WM_PROCESSPRINTJOBS Acknowledged, Job Count: 0")) << dump();
    // The failed job is not tried again: it left the queue when it failed, and just the good one
    // remained for this run.
    EXPECT_EQ(printers->Jobs().size(), 1u);
    EXPECT_FALSE(fs::exists(good));
    EXPECT_TRUE(fs::exists(bad));

    // Jobs still queued at the end are dropped and their files stay.
    add(*t, "Front Desk", bad, true);
    // No WM_PROCESSPRINTJOBS is posted for this last job, so it is still queued when the thread
    // ends. Waiting for finished() makes sure the thread can't touch the file after the checks.
    t->quit();
    ASSERT_TRUE(loop.waitUntil([&] { return t->finished(); }, 10s));
    EXPECT_TRUE(fs::exists(bad));
    EXPECT_EQ(printers->Jobs().size(), 1u);
}

TEST_F(PrintThread, OriginalSizePrintsTheApfTwinOnEachJobsPrinter) {
    const fs::path fax = dir / "recv.tif", twin = dir / "recv.apf", lone = dir / "lone.tif";
    // The twin has the fax's name with the extension .apf. It prints two pages and the TIFF holds
    // one, so the page count below tells which of them was printed.
    makeApf(twin.string(), 2, true, 2200);
    writeTiff(fax, {framedPage(1728, 1100, 1)});
    writeTiff(lone, {framedPage(1728, 1100, 1)});
    printers->watched = {twin};
    auto t = start(6);
    ASSERT_TRUE(t->FaxPrinterFlag());
    add(*t, "Front Desk", fax, true);
    add(*t, "Back Office", fax, true);
    add(*t, "Front Desk", lone, false);
    process(*t);

    const auto jobs = printers->Jobs();
    // `lone` has no twin and gets no job at all; its TIFF is not printed instead.
    ASSERT_EQ(jobs.size(), 2u) << dump();
    EXPECT_EQ(jobs[0].printer, "Front Desk");
    EXPECT_EQ(jobs[1].printer, "Back Office");
    // No media name is sent in this mode, which leaves the choice of paper to the printer.
    EXPECT_EQ(jobs[0].settings.Media, "") << "the printer's own paper at true size";
    const std::vector<std::vector<bool>> seen = {{true}, {true}};
    EXPECT_EQ(printers->seen, seen) << "the twin stays for the second printer";
    for (const auto& j : jobs) EXPECT_EQ(pdfFacts(j.file).pages, 2);
    // The twin goes together with the TIFF it belongs to, after the last job that names the fax.
    EXPECT_FALSE(fs::exists(twin));
    EXPECT_FALSE(fs::exists(fax));
    EXPECT_TRUE(window.has("Apf file: " + (dir / "lone.apf").string() + " does not exist")) << dump();
    EXPECT_TRUE(fs::exists(lone));
}

}  // namespace

namespace {

// The page printer inside a job the caller runs (the print preview and print commands):
// it only draws, here in a fixed box moved by the margins.
TEST(PagePrinter, DrawsIntoTheCallersJob) {
    TempDir dir{"kvpage"};
    const PaperInfo paper = paperForMedia("iso_a4_210x297mm", false, 100);
    PdfPrintTarget target((dir / "job.pdf").string(), paper);
    ASSERT_TRUE(target.BeginDocument("preview"));
    TDibGraphicPrinter printer(nullptr);
    // The caller has begun the document and ends it, so the printer must do neither; several pages
    // could then share one job.
    printer.ManageDocument = false;
    printer.SetTarget(&target);
    printer.SetPrintMode(4);
    printer.WidthInInches = 3;
    printer.HeightInInches = 2;
    printer.LeftMargin = 1;
    printer.TopMargin = 1.5;
    // Margins are applied on the first page only, so without FirstPage the box would sit in the
    // corner of the printable area.
    printer.FirstPage = printer.LastPage = true;
    fax::TImagePage page = framedPage(1728, 2200, 1);
    printer.PrintGraphic(page);
    ASSERT_TRUE(target.EndDocument());

    const TPrinterMetrics m = MetricsFromPaper(paper);
    const auto boxes = inkBoxes(dir / "job.pdf", 100, dir.path());
    // Margins count from the sheet's edge: at 100 dpi one inch is 100 dots, of which 25 are the
    // unprintable strip, so the box starts 75 dots into the printable area and its ink at 100.
    // Three by two inches give 300 by 200 dots, whatever the page's proportions.
    ASSERT_EQ(boxes.size(), 1u);
    // One inch and an inch and a half from the sheet's edges, three by two inches.
    EXPECT_NEAR(boxes[0][0], 100, 1);
    EXPECT_NEAR(boxes[0][1], 150, 1);
    EXPECT_NEAR(boxes[0][2] - boxes[0][0] + 1, 300, 1);
    EXPECT_NEAR(boxes[0][3] - boxes[0][1] + 1, 200, 1);
    EXPECT_EQ(m.OffsetX, 25);
}

}  // namespace
