// The HTML fax report both report makers share (the report thread and the report dialog):
// the selection of received faxes, the image file of each fax, the page and the test
// whether a new page differs from the one already published.
#pragma once

#include "maintenance/reportftp.h"
#include "maintenance/services.h"
#include "platform/datetime.h"
#include "storage/db.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::maintenance {

// The page's look and its first heading, read from the report settings.
struct HtmlPageStyle {
    std::string company;          // HTMLCompany
    std::string font = "Tahoma";  // HTMLFont
    std::string color = "#0000FF";  // HTMLColor
    bool tableBorder = false;     // HTMLUseTableBorder
};

// The work folder of the report under the data folder.
constexpr const char* kHtmlWorkFolder = "HTMLWork";
// Where the published page is fetched to for comparison.
constexpr const char* kOldPageName = "oldhtml.htm";

// "mmddyyyyhhmmssam" + modem + ".pdf": the receive date's day with the receive time's
// time of day, hours 12-hour style.
std::string ReportImageName(TDateTime date, TDateTime time, int64_t modem);

// The report keys: received-fax keys and their image names, in the same order.
struct ReportKeys {
    std::vector<int64_t> keys;
    std::vector<std::string> images;
    bool empty() const { return keys.empty(); }
};

// Both ends of a range of receive dates, included.
struct DateRange {
    TDateTime first = 0;
    TDateTime last = 0;
};

// The faxes received with the result "ok" (any letter case), newest date first; only
// those received within `range` when one is given.
ReportKeys QueryReportFaxes(db::Database& db, const std::optional<DateRange>& range = std::nullopt);

// The line under the headings naming what the page lists (without its font end tag).
std::string AllFaxesLine();
std::string DateRangeLine(const DateRange& range);

// Writes the page for the report keys to `pagePath`. True when it lists at least one fax;
// otherwise no page file is left. `now` fills the "Last Updated:" line.
bool BuildHtmlReport(db::Database& db, const ReportKeys& keys, const HtmlPageStyle& style,
                     const std::string& listingLine, const std::filesystem::path& pagePath, TDateTime now);

// True when the new page equals the previous one apart from its "Last Updated:" line; a
// missing previous page counts as changed.
bool IsReportUnchanged(const std::filesystem::path& newPage, const std::filesystem::path& oldPage);
// The report's work folder, made when missing. It lies in the data folder, where clients
// write: a link planted at its name goes (named in the log) and a real folder is made, so
// nothing is written, compared or deleted through it. False when no real folder is there.
bool PrepareReportWorkFolder(const std::filesystem::path& folder);
// A copy of `from` (the published page) at `to` in the work folder, replacing what lies
// there; a link at `to` goes itself. False when the copy could not be made.
bool CopyIntoWorkFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `name` is among the published files, without letter case.
bool IsImageOnServer(const std::vector<std::string>& published, const std::string& name);

// The files one image needs beside each other in the work folder.
struct ImagePaths {
    std::filesystem::path apf, tif, pdf;
};
ImagePaths ReportImagePaths(const std::filesystem::path& workFolder, const std::string& imageName);

// Makes the PDF image of one received fax: its stored fax file unpacked to a TIFF and
// the TIFF converted. Every file made is handed to `made` as it appears (they are
// temporary). True when the PDF exists.
bool MakeReportImage(db::Database& db, int64_t key, const std::filesystem::path& workFolder,
                     const std::string& imageName, const std::function<void(const std::filesystem::path&)>& made,
                     std::string* errorText = nullptr);

// Mails one contact that the published report changed; false with the mailer's reason.
bool SendReportNotification(const HtmlSettings& s, const std::string& contact, std::string& error);

// The report's FTP account as the client logs in with it.
FtpLogin ReportFtpLogin(const HtmlSettings& s);

}  // namespace kv::maintenance
