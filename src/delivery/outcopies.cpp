// Folder copies of sent faxes, the submitter notice with its attachment, the shared copy
// serial.
#include "delivery/outcopies.h"

#include "fax/imaging/faxconvfuncs.h"
#include "platform/accessrights.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"
#include "platform/sharedfiles.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <map>

namespace fs = std::filesystem;

namespace kv::delivery {

// ---- the outgoing copy serial ------------------------------------------------------------

std::shared_ptr<CopySerial> CopySerial::forFolder(const std::string& dataFolder, int32_t initial) {
    // The registry holds weak references: callers share one counter while anyone keeps it, and
    // once the last holder lets go the next call starts again from its own initial value.
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<CopySerial>> registry;
    std::error_code ec;
    // Different spellings of one folder, through links or "..", must give the same key, or two
    // counters would hand out the same numbers. If resolving fails, the path is tidied as text
    // only.
    fs::path key = fs::weakly_canonical(fs::path(dataFolder), ec);
    if (ec) key = fs::path(dataFolder).lexically_normal();
    std::string k = key.string();
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    // Held until the return, so two callers cannot both find the slot empty and create separate
    // counters.
    std::lock_guard<std::mutex> g(registryMutex);
    auto& slot = registry[k];
    auto counter = slot.lock();
    if (!counter) {
        counter.reset(new CopySerial(initial));
        slot = counter;
    } else {
        std::lock_guard<std::mutex> c(counter->mutex_);
        // Raises but does not lower: with next_ at 120, an initial of 100 changes nothing and 150
        // moves it to 150. Going back would repeat numbers already taken.
        if (initial > counter->next_) counter->next_ = initial;
    }
    return counter;
}

int32_t CopySerial::current() const {
    std::lock_guard<std::mutex> g(mutex_);
    return next_;
}

int32_t CopySerial::take(const std::function<void(int32_t next)>& report) {
    std::lock_guard<std::mutex> g(mutex_);
    const int32_t used = next_++;
    // With next_ at 41 the caller gets 41 and the report gets 42. The report runs under the lock,
    // so reports arrive in number order; it must not call current() or take() on this object, or
    // forFolder() for the same folder, which would lock the mutex again.
    if (report) report(next_);
    return used;
}

// ---- folder copies ---------------------------------------------------------------------

std::string SaveOutgoingToFolder(const std::string& faxFile, const std::string& submitterComputer,
                                 const OutgoingCopySettings& settings, std::optional<int32_t> serial) {
    std::error_code ec;
    // An empty path is the answer for "no copy made", here and on each failure below.
    if (settings.saveFolder.empty() || !fs::is_regular_file(faxFile, ec)) return {};
    try {
        std::string folder = settings.saveFolder;
        const std::string submitterFolder = toPathComponent(trimBlanks(submitterComputer));
        // Folders nest as save folder, submitter, date, each level depending on its setting. A
        // submitter name that is blank adds no level.
        if (settings.nameFolders && !submitterFolder.empty()) {
            folder = AddTrailingBackslash(folder) + submitterFolder;
            EnsureFolder(folder);
        }
        std::string name;
        if (settings.datedFolders) {
            folder = AddTrailingBackslash(folder) + folderDateText(nowDateTime());
            EnsureFolder(folder);
            name = fileTimeStamp(false);
        } else {
            name = fileTimeStamp(true);
        }
        // The serial replaces the time stamp as file name but leaves the chosen folder as it is.
        if (serial) name = ZeroPadNumber(*serial);
        const std::string tiff = AddTrailingBackslash(folder) + name + ".tif";
        std::string error;
        if (!fax::UnpackApfToTiffLogged(faxFile, tiff, error) || !fs::is_regular_file(tiff, ec)) return {};
        GrantFullAccess(tiff);
        if (!settings.pdf) return tiff;
        const std::string pdf = AddTrailingBackslash(folder) + name + ".pdf";
        // If the PDF cannot be made, the TIFF stays as the copy. It is deleted further down, after
        // the PDF exists, so a failed conversion does not lose the fax.
        if (!fax::ConvertFaxToPdf(tiff, pdf, error)) return tiff;
        GrantFullAccess(pdf);
        ForceDeleteFile(tiff);
        return pdf;
    } catch (const std::exception&) {
        return {};
    }
}

// ---- submitter notices -----------------------------------------------------------------

SubmitterContact FindSubmitterEmail(db::Database& db, const std::string& submitterComputer) {
    SubmitterContact contact;
    const std::string wanted = lowerAscii(trimBlanks(submitterComputer));
    // The sorted order settles which row wins when several names are equal after trimming and
    // lowering case: the first match ends the search.
    const auto rows = db.select({"clients"},
                                "SELECT CLIENT_NAME, CLIENT_NOTIFY, CLIENT_EMAIL, CLIENT_ATTACHTYPE FROM clients "
                                "ORDER BY CLIENT_NAME");
    for (const auto& row : rows) {
        if (lowerAscii(trimBlanks(row["CLIENT_NAME"].asString())) != wanted) continue;
        contact.address = row["CLIENT_EMAIL"].asString();
        contact.attachType = int(row["CLIENT_ATTACHTYPE"].asInt());
        // A client who asks for notices but has no address counts as not wanting one. With no
        // matching client the contact is returned as it was constructed.
        contact.wantsNotice = row["CLIENT_NOTIFY"].asBool() && !contact.address.empty();
        break;
    }
    return contact;
}

std::unique_ptr<server::TThreadNotifierRecord> BuildNotice(const NoticeFacts& f, const std::string& address) {
    auto notice = std::make_unique<server::TThreadNotifierRecord>();
    notice->address = address;
    // Result code 0 means success; the title serves as both the subject and the second body line.
    const std::string title = f.resultCode == 0 ? "Sent Fax Confirmation" : "Sent Fax Error Report";
    notice->body = {
        "Korvel Fax Network Server",
        title,
        std::string(25, '-'),
        "Status: " + f.resultText,
        "Date: " + shortDateText(f.dateSent),
        "Time: " + shortTimeText(f.timeSent),
        "Pages: " + std::to_string(f.pages),
        "Duration: " + durationText(f.duration),
        "Sent To: " + f.recipient,
        "Fax Number: " + f.faxNumber,
        "Modem Number: " + std::to_string(f.modemNumber),
        "Server Job #: " + std::to_string(f.jobNumber),
        "Submitted By: " + f.submitter,
    };
    notice->subject = title;
    return notice;
}

void AttachSentFax(server::TThreadNotifierRecord& notice, const std::string& faxFile, const std::string& attachFolder,
                   int attachType, std::string& logLine) {
    logLine.clear();
    // 1 is TIFF, 2 zipped TIFF, 3 PDF, 4 zipped PDF. Any other type leaves the notice untouched
    // and the log line empty.
    if (attachType < 1 || attachType > 4) return;
    EnsureFolder(attachFolder);
    // The attachment takes the fax file's name without its last extension: 12.apf gives 12.tif,
    // 12.pdf or 12.zip.
    const std::string stem = fs::path(faxFile).stem().string();
    const std::string base = AddTrailingBackslash(attachFolder) + stem;
    const std::string tiff = base + ".tif", pdf = base + ".pdf", zip = base + ".zip";
    std::string error;
    // Without a TIFF nothing can be attached, but the notice remains usable: its text gains a
    // remark, and logLine carries the reason to the caller.
    if (!fax::UnpackApfToTiffLogged(faxFile, tiff, error)) {
        notice.body.push_back("");
        notice.body.push_back("Image attachment failed");
        logLine = "ConvertAPFToTif Fail: " + error;
        return;
    }
    // Moves on only when a step succeeds, so the best file made so far is attached. For type 4, a
    // failed zip leaves the PDF and a failed PDF leaves the TIFF; neither sets logLine.
    std::string chosen = tiff;
    if (attachType == 2) {
        if (db::ZipFile(tiff, zip)) chosen = zip;
    } else if (attachType == 3 || attachType == 4) {
        if (fax::ConvertFaxToPdf(tiff, pdf, error)) {
            chosen = pdf;
            if (attachType == 4 && db::ZipFile(pdf, zip)) chosen = zip;
        }
    }
    notice.attachment = chosen;
}

}  // namespace kv::delivery
