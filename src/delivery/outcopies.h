// What the sent-fax updater does for a fax besides recording it: the copy saved into the
// administrator's folder for outgoing faxes (TIFF or PDF, optional per-submitter and dated
// subfolders, time-stamped or serial names) and the confirmation or error report mailed to
// the submitter.
#pragma once

#include "platform/datetime.h"
#include "platform/evl.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kv::delivery {

// ---- the outgoing copy serial ------------------------------------------------------------

// The serial number of outgoing copies, one per data folder for the whole process, so
// that two sent-fax updaters never hand out the same number. Each advance is reported
// to the thread window (which writes it to the settings file) while the counter is still
// held, so the reports arrive in the order the numbers were taken.
class CopySerial {
public:
    // The counter of a data folder; made with `initial` (the settings' OutSerial) the
    // first time. A later caller with a higher value moves it on, never back.
    static std::shared_ptr<CopySerial> forFolder(const std::string& dataFolder, int32_t initial);

    int32_t current() const;
    // Returns the number to use now and advances the counter; `report` is called with
    // the new value before the counter is let go.
    int32_t take(const std::function<void(int32_t next)>& report);

private:
    explicit CopySerial(int32_t initial) : next_(initial) {}
    mutable std::mutex mutex_;
    int32_t next_;
};

// ---- folder copies ---------------------------------------------------------------------

struct OutgoingCopySettings {
    std::string saveFolder;        // OPTS_SAVEOUTGOINGFOLDERNAME
    bool nameFolders = false;      // OPTS_USEOUTGOINGNAMEFOLDERS
    bool datedFolders = false;     // OPTS_USEOUTGOINGSUBFOLDERS
    bool pdf = false;              // OPTS_USEOUTGOINGPDFFORMAT
};

// Saves the copy of a sent fax; `serial` names it when set. Returns the file written
// (TIFF, or PDF when asked and the conversion worked), empty when nothing was saved.
// Failures are silent: the caller's record and notice do not depend on the copy.
std::string SaveOutgoingToFolder(const std::string& faxFile, const std::string& submitterComputer,
                                 const OutgoingCopySettings& settings, std::optional<int32_t> serial);

// ---- submitter notices -----------------------------------------------------------------

struct SubmitterContact {
    bool wantsNotice = false;
    std::string address;
    int attachType = 0;  // CLIENT_ATTACHTYPE
};

// The first client row (in table order) whose name, trimmed and without case, is the
// submitting computer's.
SubmitterContact FindSubmitterEmail(db::Database& db, const std::string& submitterComputer);

// What the notice tells of one attempt.
struct NoticeFacts {
    int resultCode = 0;  // after the no-bytes rule
    std::string resultText;
    TDateTime dateSent = 0;
    TDateTime timeSent = 0;
    int pages = 0;
    TDateTime duration = 0;
    std::string recipient;
    std::string faxNumber;
    int modemNumber = 0;
    int64_t jobNumber = 0;
    std::string submitter;
};

// The notice without attachment: address, body lines 1 to 13 and subject.
std::unique_ptr<server::TThreadNotifierRecord> BuildNotice(const NoticeFacts& facts, const std::string& address);

// Makes the attachment of `attachType` from the sent APF file in `attachFolder` (made
// when missing) and sets it on the notice, falling back to the TIFF or PDF when zipping
// or the PDF conversion fails. When the fax cannot be converted the notice gets the
// lines "" and "Image attachment failed", no attachment, and `logLine` the log text.
void AttachSentFax(server::TThreadNotifierRecord& notice, const std::string& faxFile, const std::string& attachFolder,
                   int attachType, std::string& logLine);

}  // namespace kv::delivery
