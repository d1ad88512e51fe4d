// Report templates, their data, page layout and exports.
#include "maintenance/reports.h"

#include "maintenance/threadpurge.h"
#include "platform/text.h"
#include "storage/db.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// Layout in points.
constexpr double kTitleHeight = 24;
constexpr double kInfoHeight = 16;
constexpr double kCaptionHeight = 16;
constexpr double kLineHeight = 13;
// Room for the rule and the row below it: DrawPage moves down 5 points and then draws one 13 point
// line, 18 of these 26 points.
constexpr double kTotalsHeight = 2 * kLineHeight;
// Rows advance by kLineHeight whatever the font, so a larger size here needs a larger line height
// or the rows overlap.
constexpr const char* kBodyFont = "DejaVu Sans 8";
constexpr const char* kBoldFont = "DejaVu Sans Bold 8";
constexpr const char* kTitleFont = "DejaVu Sans Bold 14";

// The cast to unsigned char in the test matters: isspace is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(trim(part));
    // getline reports no empty part after a final separator, so it is added here: "A|B|" gives
    // three parts, the last one empty. An empty string gives no parts at all.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

bool knownFormat(const std::string& f) {
    static const std::set<std::string> formats{"text", "date", "time", "integer", "number", "yesno"};
    return formats.count(f) != 0;
}

bool rightAligned(const std::string& format) { return format == "integer" || format == "number"; }

std::string formatNumber(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string formatCell(const db::Value& v, const std::string& format) {
    // A null shows as an empty cell in every format, not as 0 or "No". Formats other than the
    // three below, dates and times included, show the stored text as it is.
    if (v.isNull()) return {};
    if (format == "integer") return FormatCount(v.asInt());
    if (format == "number") return formatNumber(v.asReal());
    if (format == "yesno") return v.asBool() ? "Yes" : "No";
    if (v.isBlob()) return {};
    return v.asString();
}

void showText(cairo_t* cr, const std::string& text, const char* font, double x, double y, double width,
              bool right = false, bool center = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.c_str(), -1);
    // Pango counts in units of 1/PANGO_SCALE point, so the width is scaled. Text wider than this
    // is cut with an ellipsis, and single paragraph mode keeps line breaks in the data from
    // spilling into the next row.
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_alignment(layout, right ? PANGO_ALIGN_RIGHT : center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

void rule(cairo_t* cr, double y, double width, double lineWidth) {
    cairo_set_line_width(cr, lineWidth);
    cairo_move_to(cr, 0, y);
    cairo_line_to(cr, width, y);
    cairo_stroke(cr);
}

// Comes to 60 points: 24 + 16 + 16 + 4. RowsPerPage and PageCount reckon with this height, so it
// must stay at least as large as what DrawPage uses above the first row, at present 58.
double headerHeight() { return kTitleHeight + kInfoHeight + kCaptionHeight + 4; }

std::string csvField(const std::string& s) {
    // Only a field with a comma, a quote or a line break is put in quotes, and a quote inside it
    // is doubled: a"b becomes "a""b".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the test below and not unnoticed in
    // the destructor. A file that could not be opened fails the same test.
    out.close();
    if (!out) throw std::runtime_error("Cannot write file " + file.string());
}

// The totals row as shown: its first cell says what the row is.
std::vector<std::string> totalsLine(const ReportData& data) {
    std::vector<std::string> totals = data.totals;
    // Needs at least one column, which ParseReportTemplate ensures. When the first column has a
    // total of its own, say 12, the cell reads "Totals: 12".
    totals[0] = totals[0].empty() ? "Totals" : "Totals: " + totals[0];
    return totals;
}

}  // namespace

std::string ReportTemplateFile(ReportType type) {
    switch (type) {
        case ReportType::Jobs: return "JB1.fr3";
        case ReportType::Sent: return "KV1.fr3";
        case ReportType::Received: return "RF1.fr3";
        case ReportType::ClientStats: return "CS1.fr3";
    }
    // Reached only by a value outside the enumerators; it falls back to the same report as
    // ReportTypeForPage does for an unknown page.
    return "CS1.fr3";
}

ReportType ReportTypeForPage(int pageIndex) {
    switch (pageIndex) {
        case 0: return ReportType::Jobs;
        case 1: return ReportType::Sent;
        case 2: return ReportType::Received;
        default: return ReportType::ClientStats;
    }
}

fs::path ReportTemplateFolder(const fs::path& programFolder) { return programFolder / "Report Templates"; }

std::string MissingTemplateText(const fs::path& file) {
    return "The report template: " + file.string() + " was not found";
}

// An empty result means an unknown data set, and both the parser and LoadReportData test for it.
// The names returned go into the SQL text unquoted, so they must stay plain fixed identifiers.
std::string ReportDatasetTable(const std::string& dataset) {
    if (dataset == "JobsData") return "jobs";
    if (dataset == "SentData") return "kvssent";
    if (dataset == "RecvData") return "kvsrecv";
    if (dataset == "StatsData") return "kvstats";
    return {};
}

// One "key: value" per line; "#" starts a comment line.
//   title: <text>            dataset: JobsData | SentData | RecvData | StatsData
//   column: FIELD | Caption | width | format      sort: FIELD [desc], ...
//   total: FIELD | sum | count
ReportTemplate ParseReportTemplate(const std::string& text) {
    // Keys may come in any order and are matched without regard to case. Columns, sort fields and
    // totals add up in the order given, while a repeated title or data set replaces the earlier
    // one.
    ReportTemplate t;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Throws, so the code after a call to it does not run. The number counts blank and comment
    // lines too and matches what an editor shows.
    const auto fail = [&](const std::string& why) {
        throw ReportTemplateError("Report template line " + std::to_string(number) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first colon only, so a value may hold more: "title: Jobs: open" has the
        // title "Jobs: open".
        const auto colon = line.find(':');
        if (colon == std::string::npos) fail("expected \"key: value\"");
        const std::string key = lowerAscii(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        if (key == "title") {
            t.title = value;
        } else if (key == "dataset") {
            if (ReportDatasetTable(value).empty()) fail("unknown data set \"" + value + "\"");
            t.dataset = value;
        } else if (key == "column") {
            const auto parts = split(value, '|');
            if (parts.size() != 4 || parts[0].empty()) fail("a column is FIELD | Caption | width | format");
            ReportColumn c{parts[0], parts[1], 0, lowerAscii(parts[3])};
            try {
                c.width = std::stod(parts[2]);
            } catch (const std::exception&) {
                fail("width \"" + parts[2] + "\" is not a number");
            }
            // Written as a negation so that NaN, which stod accepts as a number, is refused along
            // with zero and negative widths. DrawPage divides by the sum of the widths.
            if (!(c.width > 0)) fail("a column's width must be above 0");
            if (!knownFormat(c.format)) fail("unknown format \"" + parts[3] + "\"");
            t.columns.push_back(c);
        } else if (key == "sort") {
            for (const auto& s : split(value, ',')) {
                // Splits at each single space, so two spaces between field and direction make
                // three words and are refused. A comma at the end of the list leaves an empty
                // field, refused as well.
                const auto words = split(s, ' ');
                if (words.empty() || words[0].empty() || words.size() > 2 ||
                    (words.size() == 2 && lowerAscii(words[1]) != "desc" && lowerAscii(words[1]) != "asc"))
                    fail("a sort field is FIELD [asc|desc]");
                t.sort.emplace_back(words[0], words.size() == 2 && lowerAscii(words[1]) == "desc");
            }
        } else if (key == "total") {
            const auto parts = split(value, '|');
            if (parts.size() != 2 || (lowerAscii(parts[1]) != "sum" && lowerAscii(parts[1]) != "count"))
                fail("a total is FIELD | sum or FIELD | count");
            t.totals.push_back({parts[0], lowerAscii(parts[1])});
        } else {
            fail("unknown key \"" + key + "\"");
        }
    }
    // These checks wait for the end of the text, because a total may stand above the column it
    // refers to.
    if (t.dataset.empty()) throw ReportTemplateError("Report template: no data set");
    if (t.columns.empty()) throw ReportTemplateError("Report template: no columns");
    for (const auto& total : t.totals) {
        const bool shown = std::any_of(t.columns.begin(), t.columns.end(),
                                       [&](const ReportColumn& c) {
                                           return lowerAscii(c.field) == lowerAscii(total.field);
                                       });
        if (!shown) throw ReportTemplateError("Report template: the total of " + total.field + " has no column");
    }
    return t;
}

ReportTemplate LoadReportTemplate(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ReportTemplateError(MissingTemplateText(file));
    std::ostringstream s;
    s << in.rdbuf();
    return ParseReportTemplate(s.str());
}

ReportData LoadReportData(db::Database& db, const ReportTemplate& tmpl) {
    const std::string table = ReportDatasetTable(tmpl.dataset);
    if (table.empty()) throw ReportTemplateError("Report template: unknown data set \"" + tmpl.dataset + "\"");
    // Only the table's own column names reach the SQL text.
    std::map<std::string, std::string> columns;  // lower case -> as declared
    // The table's real columns are read first, and each field of the template is looked up among
    // them. Text from the template thus serves only as a lookup key; what enters the SQL is the
    // declared name, quoted.
    for (const auto& r : db.select({table}, "SELECT name FROM pragma_table_info('" + table + "')"))
        columns[lowerAscii(r[0].asString())] = r[0].asString();
    const auto column = [&](const std::string& field) {
        const auto it = columns.find(lowerAscii(field));
        if (it == columns.end())
            throw ReportTemplateError("Report template: the data set " + tmpl.dataset + " has no field " + field);
        return db::quoteIdent(it->second);
    };
    std::string sql = "SELECT ";
    // The columns are selected in template order, so result column i belongs to tmpl.columns[i] in
    // the loops below.
    for (size_t i = 0; i < tmpl.columns.size(); ++i) sql += (i ? ", " : "") + column(tmpl.columns[i].field);
    sql += " FROM " + table;
    for (size_t i = 0; i < tmpl.sort.size(); ++i)
        sql += (i ? ", " : " ORDER BY ") + column(tmpl.sort[i].first) + (tmpl.sort[i].second ? " DESC" : "");

    ReportData out;
    std::vector<double> sums(tmpl.columns.size(), 0);
    for (const auto& r : db.select({table}, sql)) {
        std::vector<std::string> cells;
        for (size_t i = 0; i < tmpl.columns.size(); ++i) {
            cells.push_back(formatCell(r[i], tmpl.columns[i].format));
            // Summed from the raw value, not the formatted text, so rounding in the cells does not
            // add up. Each column is summed, but only those with a total are shown.
            sums[i] += r[i].asReal();
        }
        out.rows.push_back(std::move(cells));
    }
    // One entry per column, empty where there is no total, so the totals line up with the columns
    // when drawn.
    out.totals.assign(tmpl.columns.size(), {});
    for (const auto& total : tmpl.totals) {
        for (size_t i = 0; i < tmpl.columns.size(); ++i) {
            // The search does not stop at the first match: a field shown in two columns gets its
            // total in both.
            if (lowerAscii(tmpl.columns[i].field) != lowerAscii(total.field)) continue;
            const std::string& f = tmpl.columns[i].format;
            if (total.kind == "count")
                out.totals[i] = FormatCount(static_cast<int64_t>(out.rows.size()));
            else
                out.totals[i] = f == "number" ? formatNumber(sums[i]) : FormatCount(std::llround(sums[i]));
            out.hasTotals = true;
        }
    }
    return out;
}

ReportDocument::ReportDocument(ReportTemplate tmpl, ReportData data, std::string printTime)
    : tmpl_(std::move(tmpl)), data_(std::move(data)), printTime_(std::move(printTime)) {}

int ReportDocument::RowsPerPage(const PaperInfo& paper) const {
    // With a print height of 780 points, (780 - 60) / 13 is 55.4, so 55 rows fit. The minimum of 1
    // keeps PageCount from dividing by zero on very small paper.
    return std::max(1, static_cast<int>((paper.PrintHeightPt - headerHeight()) / kLineHeight));
}

int ReportDocument::PageCount(const PaperInfo& paper) const {
    const int per = RowsPerPage(paper);
    const int rows = static_cast<int>(data_.rows.size());
    // Rounds up, and an empty report still has one page: at 55 rows a page, 55 rows need one page
    // and 56 need two.
    int pages = std::max(1, (rows + per - 1) / per);
    if (data_.hasTotals) {
        // The totals go below the last row; a full last page pushes them onto one more.
        const int onLast = rows - (pages - 1) * per;
        // On 780 points, 53 rows end at 60 + 689 and the totals at 775, which fits; with 54 rows
        // they would end at 788, so a page is added that holds the totals alone.
        if (rows > 0 && headerHeight() + onLast * kLineHeight + kTotalsHeight > paper.PrintHeightPt) ++pages;
    }
    return pages;
}

// Draws in points with the origin at the top left of the printable area; the caller sets the
// scale. `page` counts from 0, though the printed number starts at 1.
void ReportDocument::DrawPage(cairo_t* cr, const PaperInfo& paper, int page) const {
    const double width = paper.PrintWidthPt;
    const int pages = PageCount(paper);
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    showText(cr, tmpl_.title, kTitleFont, 0, 0, width, false, true);
    double y = kTitleHeight;
    showText(cr, "Printed: " + printTime_, kBodyFont, 0, y, width / 2);
    showText(cr, "Page " + std::to_string(page + 1) + " of " + std::to_string(pages), kBodyFont, width / 2, y,
             width / 2, true);
    y += kInfoHeight;

    double totalWidth = 0;
    for (const auto& c : tmpl_.columns) totalWidth += c.width;
    std::vector<double> xs, ws;
    double x = 0;
    for (const auto& c : tmpl_.columns) {
        xs.push_back(x);
        // Template widths are shares, not points: widths 10 and 30 on a 400 point line become 100
        // and 300, so the columns always fill the line.
        ws.push_back(c.width / totalWidth * width);
        x += ws.back();
    }
    // Takes y by reference, so each call draws at the current height; the caller moves y on. Cells
    // are inset by 2 points on both sides to keep neighbours apart.
    const auto row = [&](const std::vector<std::string>& cells, const char* font) {
        for (size_t i = 0; i < cells.size() && i < xs.size(); ++i)
            showText(cr, cells[i], font, xs[i] + 2, y, ws[i] - 4, rightAligned(tmpl_.columns[i].format));
    };
    std::vector<std::string> captions;
    for (const auto& c : tmpl_.columns) captions.push_back(c.caption);
    row(captions, kBoldFont);
    y += kCaptionHeight;
    rule(cr, y - 2, width, 0.8);
    y += 4 - 2;

    const int per = RowsPerPage(paper);
    // On a page added for the totals this lies at or past the last row, so the loop draws nothing
    // and the totals follow the captions directly.
    const size_t first = static_cast<size_t>(page) * static_cast<size_t>(per);
    for (size_t r = first; r < data_.rows.size() && r < first + static_cast<size_t>(per); ++r) {
        row(data_.rows[r], kBodyFont);
        y += kLineHeight;
    }
    if (data_.hasTotals && page == pages - 1) {
        rule(cr, y + 2, width, 0.8);
        y += 5;
        row(totalsLine(data_), kBoldFont);
    }
    cairo_restore(cr);
}

bool ReportDocument::Print(PrintTarget& target) const {
    if (!target.BeginDocument(tmpl_.title)) return false;
    const PaperInfo paper = target.Paper();
    const int pages = PageCount(paper);
    // Asks the target before each page, so a job stopped meanwhile ends at the next page boundary.
    // The first page is already there after BeginDocument; NewPage is for the later ones.
    for (int p = 0; p < pages && target.Printing(); ++p) {
        if (p > 0) target.NewPage();
        cairo_t* cr = target.Canvas();
        cairo_save(cr);
        // Turns points into device dots: at 600 dots per inch one point is 8.33 dots. The
        // surrounding save and restore keep the scale from multiplying from page to page.
        const double scale = paper.DotsPerInch / 72.0;
        cairo_scale(cr, scale, scale);
        DrawPage(cr, paper, p);
        cairo_restore(cr);
    }
    if (!target.Printing()) {
        target.Abort();
        return false;
    }
    return target.EndDocument();
}

void ExportReportPdf(const ReportDocument& doc, const fs::path& file, const PaperInfo& paper) {
    PdfPrintTarget target(file.string(), paper);
    // Print reports failure by its result alone, so it is turned into an exception here, as the
    // other exports do through writeFile.
    if (!doc.Print(target)) throw std::runtime_error("Cannot write file " + file.string());
}

void ExportReportCsv(const ReportDocument& doc, const fs::path& file) {
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csvField(cells[i]);
        out += "\r\n";
    };
    std::vector<std::string> captions;
    for (const auto& c : doc.Template().columns) captions.push_back(c.caption);
    line(captions);
    // Writes the cells as formatted for the page, so a yesno column holds "Yes" or "No". The
    // totals row is not part of this export.
    for (const auto& r : doc.Data().rows) line(r);
    writeFile(file, out);
}

void ExportReportHtml(const ReportDocument& doc, const fs::path& file) {
    const auto& t = doc.Template();
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(t.title) +
                      "</title></head>\n<body>\n<h1>" + htmlEscape(t.title) + "</h1>\n<p>Printed: " +
                      htmlEscape(doc.PrintTime()) + "</p>\n<table border=\"1\" cellspacing=\"0\" cellpadding=\"3\">\n<thead><tr>";
    for (const auto& c : t.columns) out += "<th>" + htmlEscape(c.caption) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    const auto cells = [&](const std::vector<std::string>& row, const char* tag) {
        std::string s = "<tr>";
        for (size_t i = 0; i < row.size(); ++i) {
            // Finds the format by position, so a row must not have more cells than the template
            // has columns; LoadReportData builds rows and totals to that length.
            s += std::string("<") + tag + (rightAligned(t.columns[i].format) ? " align=\"right\"" : "") + ">" +
                 htmlEscape(row[i]) + "</" + tag + ">";
        }
        return s + "</tr>\n";
    };
    for (const auto& r : doc.Data().rows) out += cells(r, "td");
    out += "</tbody>\n";
    if (doc.Data().hasTotals) {
        out += "<tfoot>" + cells(totalsLine(doc.Data()), "th") + "</tfoot>\n";
    }
    out += "</table>\n</body></html>\n";
    writeFile(file, out);
}

std::string ReportPrintTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace kv::maintenance
