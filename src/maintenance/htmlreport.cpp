// The HTML fax report's selection, images, page and comparison.
#include "maintenance/htmlreport.h"

#include "mail/indymailer.h"
#include "fax/imaging/faxconvfuncs.h"
#include "maintenance/threadpurge.h"
#include "platform/datetime.h"
#include "platform/sharedfiles.h"
#include "platform/text.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"
#include "platform/ignored.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// Turns received faxes into a web page with a PDF for each fax, and tells whether the page differs
// from the published one. QueryReportFaxes picks the keys and names the images; BuildHtmlReport
// links those names and MakeReportImage creates files under them, so both have to work from the
// same ReportKeys. The image name is also how an already published PDF is recognised. Page,
// fetched copy and images lie in one work folder, where a file is replaced and not written through
// a link.
std::string fontTag(const HtmlPageStyle& style, int size) {
    return "<font face=\"" + htmlEscape(style.font) + "\" color=\"" + htmlEscape(style.color) + "\" size=\"" +
           std::to_string(size) + "\">";
}

// Reading in binary leaves the carriage return on the line, so it is removed by hand; pages with
// either kind of line end then compare equal. A file that cannot be opened gives no lines.
std::vector<std::string> loadLines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

}  // namespace

std::string ReportImageName(TDateTime date, TDateTime time, int64_t modem) {
    const CivilDateTime c = decodeDateTime(dateOf(date) + timeOf(time));
    // Hours 0 and 12 both show as 12, and the suffix tells them apart. A fax of 14:07:09 on modem
    // 2 has a name ending in "020709pm2.pdf", one of 00:07:09 in "120709am2.pdf".
    const int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d%s", c.month, c.day, c.year, h12, c.minute, c.second,
                  c.hour < 12 ? "am" : "pm");
    return std::string(buf) + std::to_string(modem) + ".pdf";
}

ReportKeys QueryReportFaxes(db::Database& db, const std::optional<DateRange>& range) {
    std::string sql =
        "SELECT RF_INDEX, RF_DATERECV, RF_TIMERECV, RF_MODEMRECEIVER FROM kvsrecv WHERE lower(RF_RESULT) = 'ok'";
    db::Params params;
    if (range) {
        sql += " AND RF_DATERECV >= ? AND RF_DATERECV <= ?";
        // Both ends lose their time of day, so a range that starts and ends within one day still
        // covers that day.
        params.push_back(db::DbDate(dateOf(range->first)));
        params.push_back(db::DbDate(dateOf(range->last)));
    }
    sql += " ORDER BY RF_DATERECV DESC";
    ReportKeys out;
    for (const db::Row& r : db.select({"kvsrecv"}, sql, params)) {
        out.keys.push_back(r[0].asInt());
        // A date or time that cannot be read counts as 0 and the fax stays in, which keeps both
        // vectors the same length; BuildHtmlReport relies on that when it indexes them together.
        out.images.push_back(
            ReportImageName(db::ReadDbDate(r[1]).value_or(0.0), db::ReadDbTime(r[2]).value_or(0.0), r[3].asInt()));
    }
    return out;
}

std::string AllFaxesLine() { return "All Faxes Received"; }

std::string DateRangeLine(const DateRange& range) {
    const std::string first = longDateText(dateOf(range.first));
    const std::string last = longDateText(dateOf(range.last));
    // Days are compared, not moments, so two times on the same day give the single-day wording.
    if (dateOf(range.first) == dateOf(range.last)) return "Faxes Received on " + first;
    return "Faxes Received from " + first + " to " + last;
}

bool BuildHtmlReport(db::Database& db, const ReportKeys& keys, const HtmlPageStyle& style,
                     const std::string& listingLine, const fs::path& pagePath, TDateTime now) {
    const std::string f1 = fontTag(style, 1), f2 = fontTag(style, 2), f3 = fontTag(style, 3);
    std::vector<std::string> lines = {
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">",
        "<html>",
        "<head>",
        "<title>Fax Server Incoming Faxes</title>",
        "</head>",
        "<body>",
        f3,
        "<b>" + htmlEscape(style.company) + "</font></b>",
        "<br>",
        f3,
        "<b>Listing - Faxes Received</font></b>",
        "<br>",
        f1,
        htmlEscape(listingLine) + "</font>",
        "<br>",
        "#####",
        "<br>",
        "@@@@@",
        "<br>",
        "<!-- Fax Server Table data start -->",
        std::string("<table width=\"100%\" ") + (style.tableBorder ? "BORDER=\"1\"" : "BORDER=\"0\"") + ">",
    };
    const char* const headers[] = {"Job #", "Date", "Time", "From", "Pages", "Duration", "Image"};
    for (const char* h : headers)
        lines.push_back(std::string("<td align=\"") + (h == headers[0] ? "left" : "center") + "\">" + f2 + h +
                        "</font></td>");

    int64_t written = 0;
    for (size_t i = 0; i < keys.keys.size(); ++i) {
        // Each fax is read again by its key. One deleted since the selection is skipped and not
        // counted in `written`.
        const auto rows = db.select({"kvsrecv"},
                                    "SELECT RF_INDEX, RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_PAGESINFAX, "
                                    "RF_DURATION FROM kvsrecv WHERE RF_INDEX = ?",
                                    {keys.keys[i]});
        if (rows.empty()) continue;
        const db::Row& r = rows.front();
        const auto cell = [&](const std::string& text) {
            return "<td align=\"center\">" + f2 + text + "</font></td>";
        };
        lines.push_back("<tr>");
        lines.push_back("<td align=\"left\">" + f2 + std::to_string(r[0].asInt()) + "</font></td>");
        lines.push_back(cell(shortDateText(db::ReadDbDate(r[1]).value_or(0.0))));
        lines.push_back(cell(shortTimeText(db::ReadDbTime(r[2]).value_or(0.0))));
        // The sender's text is free text from the table, so markup characters in it must be
        // escaped; the neighbouring cells are built from numbers, dates and times.
        lines.push_back(cell(htmlEscape(r[3].asString())));
        lines.push_back(cell(std::to_string(r[4].asInt())));
        lines.push_back(cell(durationText(db::ReadDbTime(r[5]).value_or(0.0))));
        lines.push_back("<td align=\"center\"><a href=\"" + htmlEscape(keys.images[i]) + "\">" + f2 +
                        "View Fax Image </font></a></td>");
        lines.push_back("</td>");
        ++written;
    }
    lines.push_back("</table>");
    lines.push_back("<!-- Fax Server Table data end -->");
    lines.push_back("</body>");
    lines.push_back("</html>");

    // The number of items is known only after the table is built, so a marker line held its place
    // above the table. The first line equal to the marker is replaced.
    for (std::string& l : lines)
        if (l == "#####") {
            l = f1 + FormatCount(written) + " items listed</font>";
            break;
        }
    for (std::string& l : lines)
        if (l == "@@@@@") {
            // IsReportUnchanged looks for the words "Last Updated:" in this line. If the wording
            // changed here alone, a new page would differ from the published one by its time.
            l = f1 + "Last Updated: " + shortDateText(now) + " " + longTimeTextAmPm(now) + "</font>";
            break;
        }
    std::string page;
    for (const std::string& l : lines) page += l + "\r\n";
    // The page is the work folder's own: whatever lies at its name (a planted link) goes
    // itself, and the page is written as a new file, never through a link.
    removeFileNoFollow(pagePath.string());
    if (!writeWholeFile(pagePath.string(), page)) return false;
    // A page that lists no fax is taken away again, so the caller finds no empty report to
    // publish.
    if (written == 0) {
        removeFileNoFollow(pagePath.string());
        return false;
    }
    return true;
}

bool PrepareReportWorkFolder(const fs::path& folder) {
    std::error_code ec;
    // A link is removed here only when sharedFolderOf returns something for the path. What remains
    // at the name is left to makeFoldersNoFollow, whose answer is the result.
    if (fs::is_symlink(folder, ec) && !sharedFolderOf(folder.string()).empty()) removeFileNoFollow(folder.string());
    return makeFoldersNoFollow(folder.string());
}

bool CopyIntoWorkFolder(const fs::path& from, const fs::path& to) {
    // Removing first also means that a failed copy does not leave an earlier page behind to be
    // compared as if it were the published one.
    removeFileNoFollow(to.string());
    return copyFileInto(from.string(), to.string());
}

bool IsReportUnchanged(const fs::path& newPage, const fs::path& oldPage) {
    const std::vector<std::string> fresh = loadLines(newPage);
    std::error_code ec;
    if (!fs::exists(oldPage, ec)) return false;
    const std::vector<std::string> old = loadLines(oldPage);
    // Lines are compared by position, so an added or removed line already settles the answer.
    if (fresh.size() != old.size()) return false;
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (trimBlanks(fresh[i]) == trimBlanks(old[i])) continue;
        // Only the new page's line is looked at; whatever the old page has at that position is
        // accepted.
        if (fresh[i].find("Last Updated:") != std::string::npos) continue;
        return false;
    }
    return true;
}

bool IsImageOnServer(const std::vector<std::string>& published, const std::string& name) {
    const std::string wanted = lowerAscii(name);
    for (const std::string& p : published)
        if (lowerAscii(p) == wanted) return true;
    return false;
}

ImagePaths ReportImagePaths(const fs::path& workFolder, const std::string& imageName) {
    ImagePaths p;
    p.pdf = workFolder / imageName;
    // All three files share one stem and differ in the extension: "x.pdf" goes with "x.apf" and
    // "x.tif".
    p.apf = p.pdf;
    p.apf.replace_extension(".apf");
    p.tif = p.pdf;
    p.tif.replace_extension(".tif");
    return p;
}

// The stages run in order, each reading the file the one before wrote: blob to APF, APF to TIFF,
// TIFF to PDF. The first stage that fails ends the work with its reason in `errorText`, when the
// caller passed one.
bool MakeReportImage(db::Database& db, int64_t key, const fs::path& workFolder, const std::string& imageName,
                     const std::function<void(const fs::path&)>& made, std::string* errorText) {
    const ImagePaths p = ReportImagePaths(workFolder, imageName);
    std::string error;
    const auto fail = [&](const std::string& why) {
        if (errorText) *errorText = why;
        return false;
    };
    {
        // The table object lives only in this block, so it is gone before the unpacking and the
        // conversion, which work on files alone.
        db::Table table(db, "kvsrecv");
        table.open();
        if (!table.findKey({key})) return fail("Fax " + std::to_string(key) + " not found");
        const bool extracted = db::ExtractBlobToFileChecked(table, "RF_APFBLOB", p.apf, error);
        // Told before the result is checked, so the caller also hears of a file that a failed step
        // left half written. The later stages do the same.
        if (made) made(p.apf);
        if (!extracted) return fail(error);
    }
    const bool unpacked = fax::UnpackApfToTiffWithError(p.apf.string(), p.tif.string(), error);
    if (made) made(p.tif);
    std::error_code ec;
    // A fax with a page left out is reported with its other pages; one without any is not.
    if (!unpacked) return fail(error);
    bool converted = false;
    try {
        converted = fax::ConvertFaxToPdf(p.tif.string(), p.pdf.string(), error);
    } catch (const std::exception& e) {
        // A thrown error is turned into the same outcome as a returned one, so the PDF is still
        // handed to `made` below.
        error = e.what();
    }
    if (made) made(p.pdf);
    // The converter's word is not enough; the PDF must also be there.
    if (!converted || !fs::exists(p.pdf, ec)) return fail(error);
    return true;
}

FtpLogin ReportFtpLogin(const HtmlSettings& s) {
    // Filled by position, so the order has to follow FtpLogin's own; two swapped strings would
    // still compile.
    return {s.ftpAddress, s.ftpPort, s.ftpUser, s.ftpPassword, s.ftpRequireTls, s.ftpAllowUntrustedHost};
}

bool SendReportNotification(const HtmlSettings& s, const std::string& contact, std::string& error) {
    mail::TMyIndyMailer mailer;
    const mail::MailerSettings& m = s.mail;
    mailer.Host = m.smtpServer;
    mailer.Port = m.smtpPort;
    mailer.UserName = m.smtpUser;
    mailer.Password = m.smtpPassword;
    mailer.FromAddress = m.fromAddress;
    if (m.smtpLogin) mailer.AuthenticationType = mail::atLogin;
    if (m.popBeforeSmtp) {
        mailer.UsePopBeforeSmtp = true;
        mailer.PopHost = m.popServer;
        mailer.PopUserName = m.popUser;
        mailer.PopPassword = m.popPassword;
    }
    mailer.SetUseSSL(m.useSsl);
    mailer.AllowUntrustedHost = m.allowUntrustedHost;
    mailer.Subject = "Fax Report Update Notification";
    mailer.Body = {"The Incoming Fax Report for " + s.company + " has been updated ", "", s.webUrl};
    mailer.Recipients = {contact};
    bool sent = false;
    try {
        // `sent` stays false when this throws, so thrown and returned failures both take their
        // text from LastError.
        sent = mailer.SendMail();
    } catch (const mail::MailError&) {
        kv::ignoreError("the mailer's LastError carries the reason of the failed notification");
    }
    if (!sent) error = mailer.LastError();
    return sent;
}

}  // namespace kv::maintenance
