// The report choice, the missing-template warning and the report previews under the
// offscreen platform, on a real data folder and the installed templates.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/reports.h"

#include "delivery/tifprint.h"
#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "support/tempdir.h"
#include "support/processstate.h"

#include <cstdio>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;
using kv::ui::ReportPreviewDialog;
using kv::ui::SelectReportDialog;

// Printers whose jobs become PDF files in a folder.
class PdfPrinters : public kv::delivery::PrintTargetFactory {
public:
    explicit PdfPrinters(fs::path folder) : folder_(std::move(folder)) {}
    // The single name fixes the preview's printer list for the test below, which picks "Office" at
    // index 1.
    std::vector<std::string> PrinterNames() override { return {"Office"}; }
    // Files are numbered by how many were made so far, across all printers, so no job overwrites
    // another: the first for Office is "Office-1.pdf", and a job without a printer name arriving
    // second is "default-2.pdf". The job settings are ignored.
    std::unique_ptr<kv::PrintTarget> MakeTarget(const std::string& printer, const kv::CupsJobSettings&) override {
        files.push_back(folder_ / ((printer.empty() ? "default" : printer) + "-" + std::to_string(files.size() + 1) + ".pdf"));
        return std::make_unique<kv::PdfPrintTarget>(files.back().string());
    }
    // In the order the targets were made, so the last entry is the newest job.
    std::vector<fs::path> files;

private:
    fs::path folder_;
};

// A plain struct that each test builds for itself, giving it its own data folder, templates and
// prompts. The constructor uses EXPECT because the ASSERT macros can't return from a constructor.
struct ReportFixture {
    kvtest::ProcessState state;
    kvtest::DataFolder data;
    kvtest::TempDir program{"kvprog"};
    // Shared, since the process state is handed the prompter while the tests go on reading its
    // records.
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    ReportFixture() {
        kvtest::uiApp();
        // The tests delete and overwrite templates, so they work on a copy. Without the recursive
        // option only the files directly in the folder are copied.
        fs::copy(mt::ReportTemplateFolder(KV_PROGRAM_DIR), mt::ReportTemplateFolder(program.path()));
        state.prompter(prompts);
        // Each of the three strings becomes a single INSERT with 120 rows, which needs one call
        // per table instead of 120.
        std::string sent = "INSERT INTO kvssent (FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_PAGESINFAX, FS_RESULT) VALUES ";
        std::string jobs = "INSERT INTO jobs (JOB_SUBMITTER, JOB_DATESUBMITTED, JOB_SENDTO, JOB_FAXPHONE, JOB_PAGESINFAX) VALUES ";
        std::string recv = "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_PAGESINFAX, RF_RESULT) VALUES ";
        for (int i = 1; i <= 120; ++i) {
            char row[200];
            // The comma goes before each row but the first, so none is left at the end of the
            // statement.
            const char* sep = i > 1 ? "," : "";
            // The remainders vary the data within valid ranges; days stay between 1 and 28. Row 30
            // gives 3 December, 10:30, "Customer 030", "555-0030", 3 pages and "Busy", as does
            // each fifth row; the others succeed.
            std::snprintf(row, sizeof row, "%s('2026-12-%02d', '10:%02d:00', 'Customer %03d', '555-%04d', %d, '%s')", sep,
                          1 + i % 28, i % 60, i, i, 1 + i % 4, i % 5 ? "Success" : "Busy");
            sent += row;
            // The jobs are spread over three submitters, user0 to user2, with 1 to 3 pages each.
            std::snprintf(row, sizeof row, "%s('user%d', '2026-12-%02d', 'Customer %03d', '555-%04d', %d)", sep, i % 3,
                          1 + i % 28, i, i, 1 + i % 3);
            jobs += row;
            std::snprintf(row, sizeof row, "%s('2026-12-%02d', '11:%02d:00', '+1 555 %04d', %d, 'Received OK')", sep,
                          1 + i % 28, i % 60, i, 1 + i % 2);
            recv += row;
        }
        // Each table lives in its own file, so each needs its own connection. A result of 0 means
        // the statement succeeded.
        EXPECT_EQ(kvtest::RawConn(data.path() / "kvssent.dat").exec(sent), 0);
        EXPECT_EQ(kvtest::RawConn(data.path() / "Jobs.Dat").exec(jobs), 0);
        EXPECT_EQ(kvtest::RawConn(data.path() / "kvsrecv.dat").exec(recv), 0);
        // No columns are named, so the values must match the table's columns in number and order.
        EXPECT_EQ(kvtest::RawConn(data.path() / "KVStats.dat")
                      .exec("INSERT INTO kvstats VALUES ('WS-01', 'anna', 30, 60, '2026-12-01', '09:00:00'), "
                            "('WS-02', 'bert', 20, 40, '2026-12-02', '10:00:00')"),
                  0);
    }
    // The texts of one kind of prompt, in the order they appeared. Comparing the whole list
    // therefore also catches an extra prompt.
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
};

// Cancelling must end the command with neither a preview nor a prompt. After that, one template is
// deleted and the choice accepted, which must give a single warning and still no preview.
TEST(ReportUi, ThePagePreselectsTheTypeAndAMissingTemplateIsWarnedWithItsFullPath) {
    ReportFixture f;
    const struct {
        int page;
        mt::ReportType type;
    } cases[] = {{0, mt::ReportType::Jobs}, {1, mt::ReportType::Sent}, {2, mt::ReportType::Received}, {4, mt::ReportType::ClientStats}};
    for (const auto& c : cases) {
        bool shown = false;
        kv::ui::PrintReportHooks hooks;
        hooks.ask = [&](SelectReportDialog& d) {
            EXPECT_EQ(d.windowTitle(), "Select Report");
            EXPECT_EQ(d.selected(), c.type) << c.page;
            return false;  // Cancel
        };
        hooks.show = [&](ReportPreviewDialog&) { shown = true; };
        kv::ui::RunPrintReport(c.page, f.program.path(), f.data.path(), nullptr, hooks);
        EXPECT_FALSE(shown);
    }
    EXPECT_TRUE(f.prompts->records().empty());

    // RF1.fr3 serves the received faxes, the type that page 2 preselects, so accepting the dialog
    // unchanged leads to the deleted file.
    const fs::path missing = mt::ReportTemplateFolder(f.program.path()) / "RF1.fr3";
    fs::remove(missing);
    bool shown = false;
    kv::ui::PrintReportHooks hooks;
    hooks.ask = [](SelectReportDialog&) { return true; };
    hooks.show = [&](ReportPreviewDialog&) { shown = true; };
    kv::ui::RunPrintReport(2, f.program.path(), f.data.path(), nullptr, hooks);
    EXPECT_FALSE(shown);
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"The report template: " + missing.string() + " was not found"});
}

TEST(ReportUi, EachPreviewPagesThroughItsReportPrintsAndExports) {
    ReportFixture f;
    kvtest::TempDir out("kvreportout");
    auto printers = std::make_shared<PdfPrinters>(out.path());
    for (int page : {0, 1, 2, 3}) {
        // The template's name also names the exports and screenshots, which keeps the four
        // reports' files apart in the shared folder.
        const std::string name = mt::ReportTemplateFile(mt::ReportTypeForPage(page));
        SCOPED_TRACE(name);
        bool shown = false;
        kv::ui::PrintReportHooks hooks;
        hooks.printers = printers;
        hooks.ask = [](SelectReportDialog&) { return true; };
        // The dialog is driven from inside the hook. An ASSERT that fails here leaves only the
        // hook, not the test, and the loop goes on with the next report.
        hooks.show = [&](ReportPreviewDialog& p) {
            shown = true;
            const int count = p.pageCount();
            EXPECT_EQ(p.pageLabel()->text(), QString("Page 1 of %1").arg(count));
            EXPECT_FALSE(p.firstButton()->isEnabled());
            EXPECT_EQ(p.nextButton()->isEnabled(), count > 1);
            p.show();
            kvtest::screenshot(p, "report_" + name.substr(0, 3));
            if (page != 3) {
                EXPECT_GT(count, 1) << "120 rows";
                p.lastButton()->click();
                // currentPage() counts from 0 while the label counts from 1: with 3 pages the last
                // one is 2 and reads "Page 3 of 3", and stepping back gives 1.
                EXPECT_EQ(p.currentPage(), count - 1);
                EXPECT_EQ(p.pageLabel()->text(), QString("Page %1 of %1").arg(count));
                EXPECT_FALSE(p.nextButton()->isEnabled());
                kvtest::screenshot(p, "report_" + name.substr(0, 3) + "_last");
                p.previousButton()->click();
                EXPECT_EQ(p.currentPage(), count - 2);
            }
            // Doubling at 200 holds only if the preview opens at 100 per cent. The tolerance of 2
            // pixels leaves room for rounding.
            const int width = p.pageImage().width();
            p.setZoom(200);
            EXPECT_NEAR(p.pageImage().width(), 2 * width, 2);
            p.printerBox()->setCurrentIndex(1);  // "Office"
            // The printers are shared by all four reports, so the job is recognised by the growth
            // of the list and not by its size.
            const size_t before = printers->files.size();
            ASSERT_TRUE(p.print());
            ASSERT_EQ(printers->files.size(), before + 1);
            EXPECT_EQ(printers->files.back().filename().string().rfind("Office-", 0), 0u);
            EXPECT_TRUE(fs::file_size(printers->files.back()) > 0);
            EXPECT_TRUE(p.exportTo(ReportPreviewDialog::ExportKind::Csv, out.path() / (name + ".csv")));
            EXPECT_TRUE(p.exportTo(ReportPreviewDialog::ExportKind::Html, out.path() / (name + ".html")));
            EXPECT_TRUE(p.exportTo(ReportPreviewDialog::ExportKind::Pdf, out.path() / (name + ".pdf")));
            // The folder "no" does not exist, so this export must fail. It leaves one error prompt
            // per report, the four counted at the end.
            EXPECT_FALSE(p.exportTo(ReportPreviewDialog::ExportKind::Csv, out.path() / "no" / "such.csv"));
        };
        kv::ui::RunPrintReport(page, f.program.path(), f.data.path(), nullptr, hooks);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(fs::exists(out.path() / (name + ".html")));
    }
    EXPECT_EQ(f.prompted(kv::PromptKind::Error).size(), 4u) << "only the unwritable exports";
}

TEST(ReportUi, ATemplateThatDoesNotFitItsDataEndsWithAnError) {
    ReportFixture f;
    // The temporary stream replaces the template and is closed at the end of the statement, so the
    // text is on disk before the report reads it. The file parses as a template but names a field
    // the sent faxes don't have.
    std::ofstream(mt::ReportTemplateFolder(f.program.path()) / "KV1.fr3")
        << "title: Broken\ndataset: SentData\ncolumn: NO_SUCH_FIELD | Nothing | 5 | text\n";
    bool shown = false;
    kv::ui::PrintReportHooks hooks;
    hooks.ask = [](SelectReportDialog&) { return true; };
    hooks.show = [&](ReportPreviewDialog&) { shown = true; };
    kv::ui::RunPrintReport(1, f.program.path(), f.data.path(), nullptr, hooks);
    EXPECT_FALSE(shown);
    const auto errors = f.prompted(kv::PromptKind::Error);
    // Stops here unless there is exactly one error, as the next line reads the first entry.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("NO_SUCH_FIELD"), std::string::npos) << errors[0];
}

}  // namespace

