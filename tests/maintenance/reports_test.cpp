// The printed reports from the installed templates on real table files: their PDF text as
// pdftotext reads it, pagination, the exports, template errors, and a print job through a
// private CUPS scheduler.
#include "maint_support.h"

#include "maintenance/reports.h"
#include "support/cupsd.h"

#include <cstdio>
#include <fstream>
#include <regex>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

// Returns the command's standard output. The exit status is dropped, so a tool that cannot run
// shows up as empty text; a caller that wants error output adds 2>&1 itself.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Page 0 means the whole document; page 3 adds " -f 3 -l 3". The -layout option keeps the cells of
// a row on one line, and the final "-" sends the text to standard output. The single quotes allow
// spaces in the path, which must hold no single quote itself.
std::string pdfText(const fs::path& pdf, int page = 0) {
    const std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return run("pdftotext -layout" + range + " '" + pdf.string() + "' -");
}

// Gives -1 when pdfinfo prints no page count, which no expected count equals. The output is kept
// in a named string because the match results point into it.
int pdfPages(const fs::path& pdf) {
    std::smatch m;
    const std::string info = run("pdfinfo '" + pdf.string() + "'");
    return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
}

fs::path templateFile(mt::ReportType type) {
    return mt::ReportTemplateFolder(KV_PROGRAM_DIR) / mt::ReportTemplateFile(type);
}

// Loads the installed template and its data as the program would, but with a fixed print time, so
// that the "Printed:" line can be compared literally.
mt::ReportDocument report(kv::db::Database& db, mt::ReportType type) {
    const auto tmpl = mt::LoadReportTemplate(templateFile(type));
    return mt::ReportDocument(tmpl, mt::LoadReportData(db, tmpl), "2026-12-16 09:30:00");
}

struct ReportCase {
    mt::ReportType type;
    const char* insert;
    std::vector<std::string> expected;  // title, captions, cells and totals
};

// The totals follow from the inserted rows: jobs 3 + 4 = 7 pages, sent faxes 5 + 6 + 1 = 12,
// client statistics 30 + 10 = 40 faxes. The number after "Totals:" is the row count.
TEST(Reports, EachInstalledTemplateRendersItsColumnsAndTotals) {
    MaintFolder folder;
    const ReportCase cases[] = {
        {mt::ReportType::Jobs,
         "INSERT INTO jobs (JOB_SUBMITTER, JOB_SENDTO, JOB_FAXPHONE, JOB_PAGESINFAX, JOB_DATESUBMITTED) VALUES "
         "('anna', 'Acme Ltd', '555-0101', 3, '2026-12-01'), ('bert', 'Globex', '555-0102', 4, '2026-12-02')",
         {"Report of Fax Jobs", "Submitted By", "Send To", "Fax Number", "Pages", "Acme Ltd", "555-0102", "Totals: 2", "7"}},
        {mt::ReportType::Sent,
         "INSERT INTO kvssent (FS_SENTTO, FS_FAXNUMBER, FS_PAGESINFAX, FS_RESULT) VALUES "
         "('Acme Ltd', '555-0101', 5, 'Success'), ('Globex', '555-0102', 6, 'Busy'), ('Initech', '555-0103', 1, 'Success')",
         {"Report of Sent Faxes", "Sent To", "Result", "Pages", "Initech", "Busy", "Totals: 3", "12"}},
        {mt::ReportType::Received,
         "INSERT INTO kvsrecv (RF_RECVFROM, RF_PAGESINFAX, RF_RESULT) VALUES ('+1 555 0199', 2, 'Received OK')",
         {"Report of Faxes Received", "Received From", "Result", "+1 555 0199", "Received OK", "Totals: 1", "2"}},
        {mt::ReportType::ClientStats,
         "INSERT INTO kvstats (STATS_MACHINENAME, STATS_SUBMITTEDBY, STATS_FAXESSUBMITTED, STATS_PERCENTSUBMITTED) "
         "VALUES ('WS-01', 'anna', 30, 75), ('WS-02', 'bert', 10, 25)",
         {"Network Client Statistics", "Computer", "Faxes", "Percent", "WS-02", "75.00", "Totals: 2", "40"}},
    };
    // All tables are filled first, through raw connections, before the Database that the reports
    // read from is created.
    for (const auto& c : cases) {
        const std::string table = mt::ReportDatasetTable(mt::LoadReportTemplate(templateFile(c.type)).dataset);
        // Two of the files are spelled differently from their tables, which matters on a
        // case-sensitive file system: jobs lies in Jobs.Dat and kvstats in KVStats.dat.
        const fs::path file = folder.path() / (table == "jobs" ? "Jobs.Dat" : table == "kvstats" ? "KVStats.dat" : table + ".dat");
        ASSERT_EQ(RawConn(file).exec(c.insert), 0) << table;
    }
    kv::db::Database db(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(mt::ReportTemplateFile(c.type));
        const auto doc = report(db, c.type);
        const fs::path pdf = folder.path() / (mt::ReportTemplateFile(c.type) + ".pdf");
        mt::ExportReportPdf(doc, pdf);
        EXPECT_EQ(pdfPages(pdf), 1);
        const std::string text = pdfText(pdf);
        for (const auto& want : c.expected) EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
        EXPECT_NE(text.find("Totals"), std::string::npos) << text;
        EXPECT_NE(text.find("Printed: 2026-12-16 09:30:00"), std::string::npos) << text;
        EXPECT_NE(text.find("Page 1 of 1"), std::string::npos) << text;
    }
}

TEST(Reports, ManyRowsPaginateAndTheExportsHoldTheSameRows) {
    MaintFolder folder;
    {
        RawConn conn(folder.path() / "kvssent.dat");
        std::string sql = "INSERT INTO kvssent (FS_DATESENT, FS_SENTTO, FS_PAGESINFAX, FS_RESULT) VALUES ";
        for (int i = 1; i <= 120; ++i) {
            // The recipient holds a comma, quotes, an ampersand and angle brackets, so both text
            // exports have to escape it. The day 1 + i % 28 stays within 1 to 28: i = 27 gives 28
            // and i = 28 gives 01.
            char row[128];
            std::snprintf(row, sizeof row, "%s('2026-12-%02d', 'Recipient %03d, \"B\" & <C>', 1, 'Success')",
                          i > 1 ? "," : "", 1 + i % 28, i);
            sql += row;
        }
        ASSERT_EQ(conn.exec(sql), 0);
    }
    kv::db::Database db(folder.path());
    const auto doc = report(db, mt::ReportType::Sent);
    ASSERT_EQ(doc.Data().rows.size(), 120u);
    const kv::PaperInfo paper;
    // The same paper goes to the PDF export below; with another one the two page counts would not
    // be comparable.
    const int pages = doc.PageCount(paper);
    ASSERT_GT(pages, 1);

    const fs::path pdf = folder.path() / "sent.pdf", csv = folder.path() / "sent.csv", html = folder.path() / "sent.html";
    mt::ExportReportPdf(doc, pdf, paper);
    mt::ExportReportCsv(doc, csv);
    mt::ExportReportHtml(doc, html);
    ASSERT_EQ(pdfPages(pdf), pages);
    std::string all;
    for (int p = 1; p <= pages; ++p) {
        const std::string text = pdfText(pdf, p);
        EXPECT_NE(text.find("Report of Sent Faxes"), std::string::npos) << p;
        EXPECT_NE(text.find("Page " + std::to_string(p) + " of " + std::to_string(pages)), std::string::npos) << text;
        EXPECT_NE(text.find("Printed: "), std::string::npos) << p;
        // The pages are joined because a recipient may land on any of them.
        all += text;
    }
    const std::string csvText = readFile(csv), htmlText = readFile(html);
    for (int i = 1; i <= 120; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Recipient %03d", i);
        EXPECT_NE(all.find(name), std::string::npos) << name;
        // The comma forces quotes around the CSV field and each inner quote is doubled: Recipient
        // 001, "B" becomes "Recipient 001, ""B"" and so on.
        EXPECT_NE(csvText.find(std::string("\"") + name + ", \"\"B\"\" & <C>\""), std::string::npos) << name;
        EXPECT_NE(htmlText.find(std::string(name) + ", &quot;B&quot; &amp; &lt;C&gt;"), std::string::npos) << name;
    }
    EXPECT_NE(pdfText(pdf, pages).find("Totals: 120"), std::string::npos) << "the totals on the last page";
    // One caption line and 120 rows, each ended by a newline, leave no room for a totals line in
    // the CSV.
    EXPECT_EQ(std::count(csvText.begin(), csvText.end(), '\n'), 121) << "captions and 120 rows";
    size_t rows = 0;
    // The first "<td>" stands for row one. The search then goes on from inside that row, so each
    // later "<tr><td" adds one row and the first is not counted twice. The totals row in the
    // footer must not match this pattern, or the count would be 121.
    for (size_t at = htmlText.find("<td>"); at != std::string::npos; at = htmlText.find("<tr><td", at + 1)) ++rows;
    EXPECT_EQ(rows, 120u);
    EXPECT_NE(htmlText.find("<tfoot>"), std::string::npos);
}

// Covers a last page with room left, one exactly full page and two exactly full pages.
TEST(Reports, TotalsThatDoNotFitUnderAFullLastPageGetAPageOfTheirOwn) {
    const auto tmpl = mt::ParseReportTemplate(
        "title: Totals\ndataset: StatsData\ncolumn: STATS_MACHINENAME | Computer | 5 | text\n"
        "column: STATS_FAXESSUBMITTED | Faxes | 2 | integer\ntotal: STATS_FAXESSUBMITTED | sum\n");
    const kv::PaperInfo paper;
    // The number of rows per page depends on the template and the paper, so an empty data set is
    // enough to ask for it.
    const int per = mt::ReportDocument(tmpl, {}, "").RowsPerPage(paper);
    for (const int rows : {per - 2, per, 2 * per}) {
        mt::ReportData data;
        for (int i = 0; i < rows; ++i) data.rows.push_back({"WS-" + std::to_string(i), "1"});
        // One entry per column: the text column has no total, and the other sums to the row count
        // because each row holds "1".
        data.totals = {"", std::to_string(rows)};
        data.hasTotals = true;
        const mt::ReportDocument doc(tmpl, data, "now");
        const int pages = doc.PageCount(paper);
        // If 40 rows fit on a page, 38 rows give 38 / 40 + 1 = 1 page, 40 give 2 and 80 give 3. In
        // the last two cases the final page holds no rows, only the totals.
        EXPECT_EQ(pages, rows / per + 1) << rows << " rows";
        TempDir dir("kvreport");
        mt::ExportReportPdf(doc, dir.path() / "r.pdf", paper);
        ASSERT_EQ(pdfPages(dir.path() / "r.pdf"), pages);
        const std::string last = pdfText(dir.path() / "r.pdf", pages);
        EXPECT_NE(last.find("Totals"), std::string::npos) << last;
        EXPECT_NE(last.find("Page " + std::to_string(pages) + " of " + std::to_string(pages)), std::string::npos);
    }
}

TEST(Reports, TemplateErrorsNameTheirLineAndFieldsMustBeTheTablesOwn) {
    // Each text has one error, and message is a part of the expected exception text. A width of 0,
    // a missing format and a line without a known key are all reported with their line number,
    // here 2.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"dataset: SentData\ncolumn: FS_SENTTO | To | 0 | text\n", "line 2"},
        {"dataset: Other\n", "unknown data set"},
        {"dataset: SentData\ncolumn: FS_SENTTO | To | 5 | money\n", "unknown format"},
        {"dataset: SentData\ncolumn: FS_SENTTO | To | 5\n", "line 2"},
        {"dataset: SentData\nwhat ever\n", "line 2"},
        {"title: x\n", "no data set"},
        {"dataset: SentData\ncolumn: FS_SENTTO | To | 5 | text\ntotal: FS_RESULT | sum\n", "has no column"},
    };
    for (const auto& b : bad) {
        try {
            mt::ParseReportTemplate(b.text);
            // Reached only if the parser accepts the text. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << b.text;
        } catch (const mt::ReportTemplateError& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
    MaintFolder folder;
    kv::db::Database db(folder.path());
    // A name with a quote and SQL text in it is refused in the same way as a plain unknown one:
    // fields must be columns of the table before a query is run.
    for (const char* field : {"FS_SENTTO\" FROM kvssent; --", "NO_SUCH_FIELD"}) {
        auto t = mt::ParseReportTemplate("dataset: SentData\ncolumn: FS_RESULT | Result | 5 | text\n");
        // The field is changed after parsing, so it is LoadReportData's own check that has to
        // throw.
        t.columns[0].field = field;
        EXPECT_THROW(mt::LoadReportData(db, t), mt::ReportTemplateError) << field;
        // The column is made valid again, which leaves the sort field as the only possible cause
        // of the second exception.
        t.columns[0].field = "FS_RESULT";
        t.sort = {{field, false}};
        EXPECT_THROW(mt::LoadReportData(db, t), mt::ReportTemplateError) << field;
    }
}

TEST(Reports, TemplateFileByTypeAndPageAndTheMissingTemplateText) {
    EXPECT_EQ(mt::ReportTemplateFile(mt::ReportType::Jobs), "JB1.fr3");
    EXPECT_EQ(mt::ReportTemplateFile(mt::ReportType::Sent), "KV1.fr3");
    EXPECT_EQ(mt::ReportTemplateFile(mt::ReportType::Received), "RF1.fr3");
    EXPECT_EQ(mt::ReportTemplateFile(mt::ReportType::ClientStats), "CS1.fr3");
    // Page numbers are not contiguous: client statistics is page 5, not 3, so a type cannot be
    // derived from the page by a cast.
    EXPECT_EQ(mt::ReportTypeForPage(0), mt::ReportType::Jobs);
    EXPECT_EQ(mt::ReportTypeForPage(1), mt::ReportType::Sent);
    EXPECT_EQ(mt::ReportTypeForPage(2), mt::ReportType::Received);
    EXPECT_EQ(mt::ReportTypeForPage(5), mt::ReportType::ClientStats);
    EXPECT_EQ(mt::MissingTemplateText("/opt/kv/Report Templates/RF1.fr3"),
              "The report template: /opt/kv/Report Templates/RF1.fr3 was not found");
}

TEST(ReportsCups, AReportPrintedToAQueueOfAPrivateCupsdIsAReadablePdf) {
    // A missing CUPS part fails the test instead of skipping it, and the message says what was not
    // found.
    ASSERT_EQ(CupsMissing(), "");
    MaintFolder folder;
    ASSERT_EQ(RawConn(folder.path() / "KVStats.dat")
                  .exec("INSERT INTO kvstats (STATS_MACHINENAME, STATS_SUBMITTEDBY, STATS_FAXESSUBMITTED) VALUES "
                        "('WS-01', 'anna', 3)"),
              0);
    kv::db::Database db(folder.path());
    const auto doc = report(db, mt::ReportType::ClientStats);

    TempDir dir("kvcups");
    // There are two queues, so the file name prefix checked below also shows that the job went to
    // the one asked for.
    CupsDaemon cups(dir.path(), {"kvfax", "Reports"});
    ASSERT_TRUE(cups.Start()) << cups.Log();
    // Set up before the print target is created and kept until the end of the test, so that the
    // client side talks to this scheduler's socket.
    CupsClientEnv env(cups.Socket(), dir.path());
    kv::CupsPrintTarget target("Reports", {"iso_a4_210x297mm", false, 1});
    ASSERT_TRUE(doc.Print(target)) << target.LastError() << cups.Log();
    // The scheduler processes the job after Print has returned, so the output file has to be
    // waited for.
    const auto pdf = waitForFile(cups.Output(), "Reports-");
    ASSERT_TRUE(pdf) << cups.Log();
    EXPECT_EQ(pdfPages(*pdf), 1) << run("pdfinfo '" + pdf->string() + "' 2>&1");
    // The job's title is kept beside the PDF under the same name, and it must be the title from
    // the report template.
    EXPECT_EQ(readFile(fs::path(*pdf).replace_extension(".title")), "Network Client Statistics");
    EXPECT_NE(pdfText(*pdf).find("WS-01"), std::string::npos);
    cups.Stop();
}

}  // namespace
}  // namespace kvtest
