// The report dialog's run and its contact list.
#include "maintenance/htmlreportrun.h"

#include "mail/mailaccount.h"
#include "platform/prompter.h"
#include "platform/sharedfiles.h"
#include "storage/settings.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

}  // namespace

// Carries one report run from the request to the published page, and keeps the list of mail
// contacts. Run empties the work folder, selects the faxes, lets ConnectReportFtp find out what is
// already published, has WriteReportImages make and deliver the missing PDFs, and then builds the
// page and delivers it when it changed. keys_, published_ and newImages_ hand results from step to
// step, so the order is fixed. The ftpUpload setting decides between an FTP server and a network
// folder. Images go out before the page that links to them.
HtmlSettings ReportSettingsFrom(const SettingsVariables& s, const std::string& dataFolder) {
    HtmlSettings hs;
    hs.databaseFolder = dataFolder;
    hs.ftpAddress = s.HTMLFTPAddress;
    hs.ftpUser = s.HTMLFTPUser;
    hs.ftpPassword = s.HTMLFTPPass;
    hs.ftpPort = s.HTMLFTPPort;
    hs.ftpPath = s.HTMLFTPPath;
    // The two targets exclude each other: netPath is filled only when the FTP upload is off.
    hs.ftpUpload = !s.HTMLWebOnNetwork;
    if (s.HTMLWebOnNetwork) hs.netPath = s.HTMLNetPath;
    hs.webUrl = s.HTMLWebURL;
    hs.reportFile = s.HTMLFile;
    hs.ftpRequireTls = s.HTMLFTPRequireTLS;
    hs.ftpAllowUntrustedHost = s.HTMLFTPAllowUntrustedHost;
    hs.company = s.HTMLCompany;
    hs.font = s.HTMLFont;
    hs.color = s.HTMLColor;
    hs.tableBorder = s.HTMLUseTableBorder;
    hs.mail = mail::F2EmailAccount(s);  // every field: the report's mailer picks what it uses
    return hs;
}

void ReportContacts::Load(const IniFile& ini) { items_ = ini.sectionKeys(kContactsSection); }

void ReportContacts::Save(IniFile& ini) const {
    ini.update([&](IniDocument& doc) {
        // The section is rebuilt from nothing, as a contact removed from the list would otherwise
        // stay in the file. Each address becomes a key, which is what Load reads back.
        doc.eraseSection(kContactsSection);
        for (const std::string& c : items_) doc.set(kContactsSection, c, "");
    });
}

// Asks only for some text with an "@" in it; duplicates are left to Add.
bool ReportContacts::CanAdd(const std::string& address) {
    return !address.empty() && address.find('@') != std::string::npos;
}

// Returns the message when the address is refused and nullopt when it was added. Letter case is
// ignored in the comparison, but the address is kept as typed.
std::optional<std::string> ReportContacts::Add(const std::string& address) {
    const std::string wanted = lowerAscii(address);
    for (const std::string& c : items_)
        if (lowerAscii(c) == wanted) return address + " is already in your contacts list";
    items_.push_back(address);
    return std::nullopt;
}

void ReportContacts::Remove(size_t index) {
    // An index past the end, such as from a list without a selection, is ignored.
    if (index < items_.size()) items_.erase(items_.begin() + long(index));
}

HtmlReportRun::HtmlReportRun(db::Database& db, HtmlSettings settings, HtmlPageStyle style, ReportProgress progress)
    : db_(db), settings_(std::move(settings)), style_(std::move(style)), progress_(std::move(progress)) {
    workFolder_ = fs::path(settings_.databaseFolder) / kHtmlWorkFolder;
    // Only the file name of the setting counts here, so a report file given with folders still
    // lands in the work folder.
    pagePath_ = workFolder_ / fs::path(settings_.reportFile).filename();
    oldPagePath_ = workFolder_ / kOldPageName;
}

// The returned id is what setLine needs later to change the same line; it is -1 when nobody
// listens.
int HtmlReportRun::line(ReportStep step, const std::string& text) {
    return progress_.addLine ? progress_.addLine(step, text) : -1;
}

void HtmlReportRun::status(const std::string& text) {
    if (progress_.status) progress_.status(text);
}

void HtmlReportRun::EmptyWorkFolder() const {
    // Only a real work folder is emptied: a link at its name went in PrepareReportWorkFolder.
    if (!PrepareReportWorkFolder(workFolder_)) return;
    std::error_code ec;
    // With error codes in place of exceptions, a folder that cannot be read ends the loop early
    // and the run goes on.
    for (fs::directory_iterator it(workFolder_, ec), end; !ec && it != end; it.increment(ec))
        removeTreeNoFollow(it->path().string());
}

ReportRunResult HtmlReportRun::Run(const ReportRequest& request, const std::vector<std::string>& contacts) {
    // Compared by day, and also when all faxes are requested, so the caller has to pass an ordered
    // pair in either case.
    if (dateOf(request.end) < dateOf(request.begin)) {
        prompter().warning("The ending date must be after the beginning date");
        return ReportRunResult::Stopped;
    }
    // Must come before ConnectReportFtp: a fetched page left by an earlier run would otherwise be
    // compared as the published one when the target holds none.
    EmptyWorkFolder();
    status("Generating Keys...");
    std::optional<DateRange> range;
    if (!request.allFaxes) range = DateRange{request.begin, request.end};
    keys_ = QueryReportFaxes(db_, range);
    status(std::to_string(keys_.keys.size()) + " Keys Generated");
    if (keys_.empty()) {
        prompter().warning("There are no matching records to process");
        return ReportRunResult::Stopped;
    }
    bool changed = false;
    try {
        // The user has already been told the reason when this returns false, so no second message
        // follows.
        if (!ConnectReportFtp()) return ReportRunResult::Stopped;
        WriteReportImages();
        line(ReportStep::BuildReport, "Building: " + pagePath_.filename().string());
        const std::string listing = range ? DateRangeLine(*range) : AllFaxesLine();
        const bool made = BuildHtmlReport(db_, keys_, style_, listing, pagePath_, nowDateTime());
        if (made) {
            changed = !IsReportUnchanged(pagePath_, oldPagePath_);
            if (settings_.ftpUpload && !changed) {
                line(ReportStep::Server, "HTML Report not uploaded, report has not changed");
            } else if (settings_.ftpUpload) {
                const int id = line(ReportStep::Server, "Uploading: " + pagePath_.string());
                OpenFtpFolder();
                ftp_.Upload(pagePath_, pagePath_.filename().string());
                ftp_.Logout();
                if (progress_.setLine) progress_.setLine(id, pagePath_.string() + " uploaded");
            } else if (changed) {
                fs::copy_file(pagePath_, fs::path(settings_.netPath) / pagePath_.filename(),
                              fs::copy_options::overwrite_existing);
            }
            // Reached only when publishing did not throw, so nobody is told of a page that failed
            // to arrive.
            if (request.notify) {
                if (!changed)
                    line(ReportStep::NotifyContacts, "No notifications sent, HTML report has not changed");
                else
                    SendReportNotifications(contacts);
            }
        }
    } catch (const std::exception& e) {
        // The error may come from any step above, so the session is closed and the bars are hidden
        // whether or not they were in use. Images delivered before it stay, and the next run finds
        // them by name.
        ftp_.Logout();
        if (progress_.bars) progress_.bars(false, 0, 0);
        prompter().error(e.what());
        return ReportRunResult::Stopped;
    }
    status("");
    if (changed) {
        prompter().info("Processing complete");
        return ReportRunResult::Changed;
    }
    prompter().info("Processing complete.  HTML file was unchanged, no notifications sent");
    return ReportRunResult::Unchanged;
}

// ConnectReportFtp and WriteReportImages log out when they finish, so each batch of uploads logs
// in and changes directory anew. No session has to last while images are being converted.
void HtmlReportRun::OpenFtpFolder() {
    ftp_.Login(ReportFtpLogin(settings_));
    ftp_.ChangeDir(settings_.ftpPath);
}

// Fills published_ and, when the target holds an earlier page, puts a copy at oldPagePath_ for Run
// to compare. A failed login or directory change is shown here and gives false; errors from the
// listing or the download are thrown on to Run.
bool HtmlReportRun::ConnectReportFtp() {
    std::set<std::string> names;
    if (!settings_.ftpUpload) {
        // The network folder's page, when there, is compared like the FTP one, so an
        // unchanged report is neither copied nor announced again.
        std::error_code ec;
        // If the folder cannot be read, the list stays empty and the images count as not yet
        // published. The set leaves the names sorted.
        for (fs::directory_iterator it(settings_.netPath, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fe;
            if (it->is_regular_file(fe) && lowerAscii(it->path().extension().string()) == ".pdf")
                names.insert(it->path().filename().string());
        }
        published_.assign(names.begin(), names.end());
        const fs::path old = fs::path(settings_.netPath) / pagePath_.filename();
        if (fs::is_regular_file(old, ec)) CopyIntoWorkFolder(old, oldPagePath_);
        return true;
    }
    line(ReportStep::Server, "Login to: " + settings_.ftpAddress);
    try {
        ftp_.Login(ReportFtpLogin(settings_));
    } catch (const std::exception& e) {
        prompter().warning(std::string("FTP Login failed with message: ") + e.what());
        line(ReportStep::Server, "Login Failed, Process Aborted");
        return false;
    }
    line(ReportStep::Server, "Login successful");
    line(ReportStep::Server, "Change Directory: " + settings_.ftpPath);
    try {
        ftp_.ChangeDir(settings_.ftpPath);
    } catch (const std::exception& e) {
        ftp_.Logout();
        prompter().warning("FTP Navigate to path: " + settings_.ftpPath + " failed with message: " + e.what());
        line(ReportStep::Server, "Change Directory Failed, Process Aborted");
        return false;
    }
    status("Retreiving File List from FTP Server");
    line(ReportStep::Server, "Retreiving File List from FTP Server");
    for (std::string& n : ftp_.List()) names.insert(std::move(n));
    published_.assign(names.begin(), names.end());
    const std::string found = std::to_string(published_.size()) + " File(s) found on server";
    status(found);
    line(ReportStep::Server, found);
    // The page is fetched only when the listing has it. Without a fetched page IsReportUnchanged
    // reports a change, so a first report is published.
    if (IsImageOnServer(published_, pagePath_.filename().string()))
        ftp_.Download(pagePath_.filename().string(), oldPagePath_);
    ftp_.Logout();
    return true;
}

void HtmlReportRun::WriteReportImages() {
    std::error_code ec;
    PrepareReportWorkFolder(workFolder_);
    newImages_.clear();
    for (size_t i = 0; i < keys_.keys.size(); ++i) {
        const std::string& name = keys_.images[i];
        // The name is made of receive date, time and modem, so a published file of that name is
        // taken for this fax and the conversion is saved.
        if (IsImageOnServer(published_, name)) {
            line(ReportStep::ProcessImages, name + " found on server, skipped");
            continue;
        }
        line(ReportStep::ProcessImages, "Processing: " + name);
        const fs::path pdf = ReportImagePaths(workFolder_, name).pdf;
        // Two faxes received in the same second on the same modem share a name; the PDF made first
        // is kept and goes out once.
        if (std::find(newImages_.begin(), newImages_.end(), pdf) != newImages_.end()) continue;
        // When this returns false the image is left out and the run goes on with the next fax.
        if (MakeReportImage(db_, keys_.keys[i], workFolder_, name, {})) newImages_.push_back(pdf);
    }
    // With nothing to deliver, no FTP session is opened.
    if (newImages_.empty()) return;
    if (settings_.ftpUpload) {
        OpenFtpFolder();
        status("Uploading PDF Files to Server...");
    }
    if (progress_.bars) progress_.bars(true, 0, 0);
    int handled = 0, done = 0;
    for (const fs::path& image : newImages_) {
        // Counts images looked at, while `done` counts those delivered. The overall bar uses this
        // one, so it still reaches 100 when a file is missing.
        ++handled;
        if (!fs::exists(image, ec)) continue;
        if (settings_.ftpUpload) {
            // Shows the images finished before this one: for the third of 4 it is (3 - 1) * 100 /
            // 4 = 50, and 75 once that image is through.
            const int overall = (handled - 1) * 100 / int(newImages_.size());
            if (progress_.bars) progress_.bars(true, 0, overall);
            const int id = line(ReportStep::Server, "Uploading " + image.string());
            // An unknown or zero size leaves the file's bar alone, which also avoids a division by
            // zero. The bytes sent are capped at the size: 512 of 2048 give 25, and the bar cannot
            // pass 100.
            const uint64_t size = fs::file_size(image, ec);
            ftp_.Upload(image, image.filename().string(), [&](uint64_t sent) {
                // The file's bar follows the bytes sent.
                if (!ec && size >= 1 && progress_.bars)
                    progress_.bars(true, int(std::min(sent, size) * 100 / size), overall);
            });
            if (progress_.setLine) progress_.setLine(id, image.string() + " uploaded");
        } else {
            fs::copy_file(image, fs::path(settings_.netPath) / image.filename(), fs::copy_options::overwrite_existing);
        }
        ++done;
        if (progress_.bars) progress_.bars(true, 100, handled * 100 / int(newImages_.size()));
    }
    if (progress_.bars) progress_.bars(false, 100, 100);
    if (settings_.ftpUpload) {
        ftp_.Logout();
        const std::string text = std::to_string(done) + " pdf files uploaded";
        line(ReportStep::Server, text);
        status(text);
    } else {
        status(std::to_string(done) + " pdf files copied to server");
    }
}

void HtmlReportRun::SendReportNotifications(const std::vector<std::string>& contacts) {
    for (const std::string& contact : contacts) {
        line(ReportStep::NotifyContacts, "Send Notification to: " + contact);
        std::string error;
        // A failed mail is noted as a line and the next contact is still tried; the result of the
        // run does not depend on it.
        const bool sent = SendReportNotification(settings_, contact, error);
        if (sent)
            line(ReportStep::NotifyContacts, "Notification sent to: " + contact);
        else
            line(ReportStep::NotifyContacts, "Notification to: " + contact + " failed with: " + error);
    }
}

}  // namespace kv::maintenance
