// The printed reports: a report template (our own declarative text format) names the data
// set, the columns with their captions, widths and formats, the sort and the totals; the
// rows are read from the data folder's tables and laid out on pages with cairo and pango,
// each page carrying the title, the print time and "Page n of m". A report is previewed,
// printed on a PrintTarget as one job, or exported to PDF, CSV or HTML.
#pragma once

#include "platform/printtarget.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::db {
class Database;
}

namespace kv::maintenance {

// A template that cannot be read or does not fit its data set.
class ReportTemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ReportType { Jobs, Sent, Received, ClientStats };

// The template file of a report type: "JB1.fr3", "KV1.fr3", "RF1.fr3", "CS1.fr3".
std::string ReportTemplateFile(ReportType type);
// The type preselected for a main-window page: 0 jobs, 1 sent, 2 received, else clients.
ReportType ReportTypeForPage(int pageIndex);
// "Report Templates" in the program folder.
std::filesystem::path ReportTemplateFolder(const std::filesystem::path& programFolder);
// "The report template: <full file name> was not found".
std::string MissingTemplateText(const std::filesystem::path& file);

struct ReportColumn {
    std::string field;
    std::string caption;
    double width = 1;          // share of the line, relative to the other columns
    std::string format = "text";  // text, date, time, integer, number, yesno
};

struct ReportTotal {
    std::string field;
    std::string kind;  // "sum" or "count"
};

struct ReportTemplate {
    std::string title;
    std::string dataset;  // JobsData, SentData, RecvData or StatsData
    std::vector<ReportColumn> columns;
    std::vector<std::pair<std::string, bool>> sort;  // field, descending
    std::vector<ReportTotal> totals;
};

// Parses a template; throws ReportTemplateError naming the line that is wrong.
ReportTemplate ParseReportTemplate(const std::string& text);
ReportTemplate LoadReportTemplate(const std::filesystem::path& file);
// The table a data set reads ("jobs", "kvssent", "kvsrecv", "kvstats"); empty when unknown.
std::string ReportDatasetTable(const std::string& dataset);

struct ReportData {
    std::vector<std::vector<std::string>> rows;  // formatted cells, one per column
    std::vector<std::string> totals;             // per column; empty where none
    bool hasTotals = false;
};

// Reads the template's rows, sorted, with their totals. Fields are checked against the
// table's columns before any SQL is built; a field it lacks is a ReportTemplateError.
ReportData LoadReportData(db::Database& db, const ReportTemplate& tmpl);

// The laid-out report.
class ReportDocument {
public:
    ReportDocument(ReportTemplate tmpl, ReportData data, std::string printTime);

    const ReportTemplate& Template() const { return tmpl_; }
    const ReportData& Data() const { return data_; }
    const std::string& PrintTime() const { return printTime_; }

    // Rows of the body that fit one page of the paper's printable area.
    int RowsPerPage(const PaperInfo& paper) const;
    int PageCount(const PaperInfo& paper) const;
    // Draws page `page` (0-based) in points, origin at the printable area's top-left.
    void DrawPage(cairo_t* cr, const PaperInfo& paper, int page) const;
    // Every page as one job on the target. False when the target could not begin or end it.
    bool Print(PrintTarget& target) const;

private:
    ReportTemplate tmpl_;
    ReportData data_;
    std::string printTime_;
};

// Exports; each throws std::runtime_error when the file cannot be written.
void ExportReportPdf(const ReportDocument& doc, const std::filesystem::path& file, const PaperInfo& paper = {});
void ExportReportCsv(const ReportDocument& doc, const std::filesystem::path& file);
void ExportReportHtml(const ReportDocument& doc, const std::filesystem::path& file);

// The current local time as the report header shows it.
std::string ReportPrintTime();

}  // namespace kv::maintenance
