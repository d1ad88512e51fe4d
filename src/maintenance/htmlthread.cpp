// The HTML report thread.
#include "maintenance/htmlthread.h"

#include "maintenance/threadlog.h"
#include "platform/datetime.h"
#include "platform/sharedfiles.h"
#include "common/threadmsgs.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {
// Serves one update request at a time: it selects the faxes, learns what the destination already
// holds, makes and publishes the missing images, then builds the page and publishes it only if it
// differs from the old one. The steps hand their results on in keys_, published_, newImages_ and
// tempFiles_, so their order matters. settings_.ftpUpload picks FTP or the network folder at each
// publishing step. What a step throws ends the update in handleMessage, which logs it, cleans up
// and still answers.
constexpr auto kImagePause = std::chrono::milliseconds(10);
constexpr auto kContactPause = std::chrono::milliseconds(20);
}  // namespace

// The parameter has been moved into settings_ when the body runs, so the body reads the member.
// SetReportFileName needs settings_.databaseFolder.
THtmlThread::THtmlThread(evl::EventLoop& mainLoop, HtmlSettings settings)
    : HtmlThreadBase(std::string(server::kHtmlReportSource), mainLoop), settings_(std::move(settings)) {
    setQuitAcknowledgement("Quit Acknowledged");
    setLogSink(server::threadMessageSink(*this));
    style_.company = settings_.company;
    style_.font = settings_.font;
    style_.color = settings_.color;
    style_.tableBorder = settings_.tableBorder;
    SetReportFileName(settings_.reportFile);
}

void THtmlThread::SetReportFileName(const std::string& name) {
    // Set once; a later call changes only the page name.
    if (workFolder_.empty()) workFolder_ = fs::path(settings_.databaseFolder) / kHtmlWorkFolder;
    PrepareReportWorkFolder(workFolder_);
    // The page name from the settings names a file in the work folder, nothing above it.
    pagePath_ = workFolder_ / fs::path(name).filename();
    oldPagePath_ = workFolder_ / kOldPageName;
}

void THtmlThread::execute() {
    try {
        log("HTML Thread Started");
        reportReady(evl::Message(server::WM_HTMLREADY));
        Worker::execute();
    } catch (const std::exception& e) {
        log(std::string("Execute: \"") + e.what() + "\"");
    }
    // Reached after a normal end and after a caught exception alike.
    ftp_.Logout();
}

void THtmlThread::handleMessage(evl::Message& message) {
    if (message.id != server::WM_UPDATEHTMLREPORT) return;
    log("Processing HTML Fax Report Updates...");
    // Caught here so that a failed update is logged and the finished message below is still
    // posted.
    try {
        UpdateHtmlReport();
    } catch (const std::exception& e) {
        log(std::string("While Execute: \"") + e.what() + "\"");
    }
    // Closes the session an exception may have left open between login and logout. It also runs
    // when no session was opened, as with a network folder.
    ftp_.Logout();
    // The work files go before the answer, so a new request finds a clean folder.
    DeleteTempFiles();
    postToMain(evl::Message(server::WM_HTMLFINISHED));
}

void THtmlThread::UpdateHtmlReport() {
    db::Database db(settings_.databaseFolder);
    keys_ = QueryReportFaxes(db);
    // With no faxes nothing is built or published, and the page at the destination stays as it is.
    if (keys_.empty()) return;
    if (!PrepareReportWorkFolder(workFolder_)) {
        log("The work folder " + workFolder_.string() + " could not be made");
        return;
    }
    // Must come before the images and the comparison: it fills published_ and fetches the old
    // page.
    ConnectReportFtp();
    WriteReportImages(db);
    const bool made = BuildHtmlReport(db, keys_, style_, AllFaxesLine(), pagePath_, nowDateTime());
    if (!made) return;
    // Registered only once the page is made; DeleteTempFiles removes it after the request.
    tempFiles_.push_back(pagePath_);
    const bool changed = !IsReportUnchanged(pagePath_, oldPagePath_);
    if (changed && settings_.ftpUpload) {
        // A new login is needed because the earlier steps each logged out.
        OpenFtpFolder();
        ftp_.Upload(pagePath_, pagePath_.filename().string());
        ftp_.Logout();
        log("A New HTML Fax Report was uploaded");
    } else if (changed) {
        CopyToNetwork(pagePath_);
        log("A New HTML Fax Report was uploaded to the server");
    }
    // A failed upload or copy throws before this point, so contacts are mailed only about a page
    // that was published.
    if (changed)
        SendReportNotifications();
    else
        log("The HTML Fax Report was unchanged");
}

void THtmlThread::OpenFtpFolder() {
    ftp_.Login(ReportFtpLogin(settings_));
    ftp_.ChangeDir(settings_.ftpPath);
}

void THtmlThread::CopyToNetwork(const fs::path& file) {
    fs::copy_file(file, fs::path(settings_.netPath) / file.filename(), fs::copy_options::overwrite_existing);
}

// A failed login or folder change is only logged here and the run goes on; OpenFtpFolder tries
// again when there is something to publish, and its failure ends the update.
void THtmlThread::ConnectReportFtp() {
    if (!settings_.ftpUpload) {
        // What the network folder holds; its page, when there, is the one to compare with,
        // so an unchanged report is neither copied nor announced again.
        published_.clear();
        std::error_code ec;
        // With the error code, a missing or unreadable folder ends the loop instead of throwing.
        for (fs::directory_iterator it(settings_.netPath, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            const std::string name = it->path().filename().string();
            std::string ext = it->path().extension().string();
            // The cast keeps tolower defined for bytes above 127. Only the extension is lowered:
            // "A.PDF" is listed under that name.
            for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".pdf") published_.push_back(name);
        }
        const fs::path old = fs::path(settings_.netPath) / pagePath_.filename();
        if (fs::is_regular_file(old, ec)) {
            CopyIntoWorkFolder(old, oldPagePath_);
            tempFiles_.push_back(oldPagePath_);
        }
        return;
    }
    try {
        ftp_.Login(ReportFtpLogin(settings_));
    } catch (const std::exception& e) {
        log(std::string("FTP Login failed with message: ") + e.what());
        return;
    }
    bool reached = false;
    try {
        ftp_.ChangeDir(settings_.ftpPath);
        reached = true;
    } catch (const std::exception& e) {
        log("FTP Navigate to path: " + settings_.ftpPath + " failed with message: " + e.what());
    }
    // Without the folder change the listing would describe some other folder.
    if (reached) {
        published_ = ftp_.List();
        if (IsImageOnServer(published_, pagePath_.filename().string())) {
            // Registered before the download, so a partly written file is deleted too if the
            // transfer throws.
            tempFiles_.push_back(oldPagePath_);
            ftp_.Download(pagePath_.filename().string(), oldPagePath_);
        }
    }
    ftp_.Logout();
}

void THtmlThread::WriteReportImages(db::Database& db) {
    newImages_.clear();
    // keys and images run in parallel: images[i] is the image name of keys[i].
    for (size_t i = 0; i < keys_.keys.size(); ++i) {
        pauseOnLoopClock(*this, kImagePause);
        if (IsImageOnServer(published_, keys_.images[i])) continue;
        // Two faxes of the same second and modem share one image.
        const fs::path pdf = ReportImagePaths(workFolder_, keys_.images[i]).pdf;
        if (std::find(newImages_.begin(), newImages_.end(), pdf) != newImages_.end()) continue;
        // The callback registers files for deletion. A fax whose image can't be made is left out
        // and the loop goes on.
        if (MakeReportImage(db, keys_.keys[i], workFolder_, keys_.images[i],
                            [this](const fs::path& p) { tempFiles_.push_back(p); }))
            newImages_.push_back(pdf);
    }
    int published = 0;
    if (!newImages_.empty()) {
        // One session carries all the images.
        if (settings_.ftpUpload) OpenFtpFolder();
        for (const fs::path& image : newImages_) {
            pauseOnLoopClock(*this, kImagePause);
            std::error_code ec;
            // A vanished file is skipped and not counted: three new images with one gone are
            // logged as 2.
            if (!fs::exists(image, ec)) continue;
            if (settings_.ftpUpload)
                ftp_.Upload(image, image.filename().string());
            else
                CopyToNetwork(image);
            ++published;
        }
        ftp_.Logout();
    }
    if (published == 0)
        log("No new image files were uploaded");
    else
        log(std::to_string(published) + " new image files were uploaded");
}

void THtmlThread::SendReportNotifications() {
    // A local copy, so the loop doesn't depend on the shared list while mails go out.
    const std::vector<std::string> recipients = contacts.get();
    if (recipients.empty()) {
        log("No notifications being sent, contact list is empty");
        return;
    }
    log("Sending update notifications...");
    for (const std::string& contact : recipients) {
        pauseOnLoopClock(*this, kContactPause);
        std::string error;
        const bool sent = SendReportNotification(settings_, contact, error);
        // A contact that can't be mailed is logged and the next one is still tried.
        if (!sent) log("Notification to: " + contact + " failed with: " + error);
    }
}

void THtmlThread::DeleteTempFiles() {
    for (const fs::path& p : tempFiles_) removeFileNoFollow(p.string());
    // Emptied so that the next request starts with its own files only.
    tempFiles_.clear();
}

}  // namespace kv::maintenance
