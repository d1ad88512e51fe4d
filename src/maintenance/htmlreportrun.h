// The on-demand HTML report: the contact list the report mails (kept in the settings
// file), and one run of the report dialog: a chosen date range or all faxes, the images
// not yet published, the page published when it changed, the contacts mailed. The window
// only shows what the run reports through its progress hooks; warnings and messages go
// through the prompter.
#pragma once

#include "maintenance/htmlreport.h"
#include "maintenance/reportftp.h"
#include "maintenance/services.h"
#include "platform/inifile.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {
struct SettingsVariables;
}

namespace kv::maintenance {

// The settings-file section holding one key per contact address.
constexpr const char* kContactsSection = "Remote Assistant Contacts";

// The report's settings as the settings variables hold them (passwords decoded).
HtmlSettings ReportSettingsFrom(const SettingsVariables& s, const std::string& dataFolder);

class ReportContacts {
public:
    void Load(const IniFile& ini);
    // Erases the section and writes one key per contact with an empty value, in order.
    void Save(IniFile& ini) const;
    // Whether the text may be offered for adding: not empty and holding "@".
    static bool CanAdd(const std::string& address);
    // Adds at the end; the warning text when the address is listed already (in any case).
    std::optional<std::string> Add(const std::string& address);
    void Remove(size_t index);
    const std::vector<std::string>& items() const { return items_; }

private:
    std::vector<std::string> items_;
};

// The four fixed lines of the progress tree.
enum class ReportStep { Server = 0, ProcessImages = 1, BuildReport = 2, NotifyContacts = 3 };
constexpr const char* kReportStepNames[] = {"Server", "Process Images", "Build HTML Report", "Notify Contacts"};

struct ReportProgress {
    // Adds a line under a fixed line; its id for setLine.
    std::function<int(ReportStep, const std::string&)> addLine;
    std::function<void(int, const std::string&)> setLine;
    std::function<void(const std::string&)> status;
    // Transfer bars: shown or hidden, the file's and the overall percentage.
    std::function<void(bool visible, int filePercent, int overallPercent)> bars;
};

struct ReportRequest {
    bool allFaxes = true;
    TDateTime begin = 0, end = 0;
    bool notify = true;
};

enum class ReportRunResult {
    Stopped,    // a warning stopped it before anything was published
    Changed,    // "Processing complete"
    Unchanged,  // no page or an unchanged one
};

class HtmlReportRun {
public:
    HtmlReportRun(db::Database& db, HtmlSettings settings, HtmlPageStyle style, ReportProgress progress);

    const std::filesystem::path& workFolder() const { return workFolder_; }
    // The whole run; FTP and file errors end it with an error message.
    ReportRunResult Run(const ReportRequest& request, const std::vector<std::string>& contacts);
    // Deletes every file of the work folder (at each start and when the window closes).
    void EmptyWorkFolder() const;

private:
    bool ConnectReportFtp();
    void WriteReportImages();
    void SendReportNotifications(const std::vector<std::string>& contacts);
    void OpenFtpFolder();
    int line(ReportStep step, const std::string& text);
    void status(const std::string& text);

    db::Database& db_;
    HtmlSettings settings_;
    HtmlPageStyle style_;
    ReportProgress progress_;
    std::filesystem::path workFolder_, pagePath_, oldPagePath_;
    ReportKeys keys_;
    std::vector<std::string> published_;
    std::vector<std::filesystem::path> newImages_;
    ReportFtp ftp_;
};

}  // namespace kv::maintenance
