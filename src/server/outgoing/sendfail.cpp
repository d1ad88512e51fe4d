// How a send attempt ends before its call: a failure of the job's own goes through the same
// finish message a finished call posts, with the server's code; a full disk holds the job
// without charging it an attempt; a start that fails at the port, line device, database or
// send component costs the job nothing and leaves it due.
#include "server/outgoing/outgoingroad.h"

#include "delivery/sendjournal.h"
#include "fax/format/faxcodes.h"
#include "platform/ignored.h"
#include "server/modems/sendstatus.h"
#include "server/outgoing/sendprep.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <filesystem>

namespace kv::server {

namespace {

constexpr const char* kNoRoomReason = "No space left on device for the fax's work files";
// Room that must come back on the disk before the hold of a full disk ends early.
constexpr uintmax_t kRoomAgain = 1024 * 1024;
constexpr int kDefaultRetryWait = 60;  // seconds, as a modem row gets it

}  // namespace

void OutgoingRoad::FailSendJob(int modemNumber, int64_t jobIndex, const std::string& message, int code,
                               const std::string& finalReason, const std::string& reason) {
    if (!message.empty()) core_.LogMessage("[SendFaxJob]Fax Job: " + std::to_string(jobIndex) + message);
    try {
        core_.dm().database().execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?", {jobIndex});
    } catch (const std::exception& e) {
        core_.LogMessage("[SendFaxJob]Fax Job: " + std::to_string(jobIndex) + " could not be updated: " + e.what());
    }
    EndAttempt(modemNumber, code, finalReason, reason);
}

void OutgoingRoad::EndAttempt(int modemNumber, int code, const std::string& finalReason, const std::string& reason) {
    auto* s = modems_.FindSenderByModem(modemNumber);
    if (!s) return;
    // The sender stays taken until the completion has handed this result over, so no
    // other job can be put on it in between.
    s->DurationEnd = TimeOfDayNow();
    ShowSenderStatus(s);
    s->FaxErrorCode = code;
    s->FinalFailure = finalReason;
    s->FailureReason = reason;
    s->FaxFinished = true;
    PostSendFinished(s);
}

namespace {
int FailureCode(const std::exception& e) {
    const int code = fax::ExceptionToCode(e);
    return code >= 0 ? fax::ExceptionToCode(std::exception()) : code;  // a failure, never read as success
}
}  // namespace

bool OutgoingRoad::IsDocumentOrNoRoomFault(int modemNumber, const std::exception& e) const {
    const int code = FailureCode(e);
    return code == fax::ec::FaxBadFormat || code == fax::ec::DiskFull ||
           IsNoRoomFailure(delivery::SendWorkFolder(DataPath, modemNumber), e.what());
}

void OutgoingRoad::AbandonStart(int modemNumber, int64_t jobIndex) {
    // The outcome's space was set aside for a call that never came. The fax's work files
    // stay, as after any attempt: the next one on this modem makes them again.
    ForceDeleteFile(delivery::SendOutcomeSparePath(delivery::SendOutcomePath(DataPath, modemNumber, jobIndex)));
    ResetJobFlagsOrLeaveToNextScan(jobIndex);
    auto* s = modems_.FindSenderByModem(modemNumber);
    if (!s) return;
    s->FaxFinished = true;
    s->InUse = false;
    s->StartFailed = true;
    StartFailedThisScan.insert(modemNumber);
    core_.LogMessage("[SendFaxJob] Sender on Modem: " + std::to_string(modemNumber) + " Flagged Not in Use");
    ShowSenderStatus(s);
    s->JobIndex = 0;
    s->FaxFile.clear();
    s->CoverFile.clear();
}

void OutgoingRoad::FailSendJobByException(int modemNumber, int64_t jobIndex, const std::exception& e) {
    const std::string why = e.what();
    const int code = FailureCode(e);
    if (code == fax::ec::FaxBadFormat) {
        // The document (or the cover made from the job) is no fax file: no try can send it.
        FailSendJob(modemNumber, jobIndex, {}, code, kUnusablePrefix + why);
        return;
    }
    if (code == fax::ec::DiskFull ||
        IsNoRoomFailure(delivery::SendWorkFolder(DataPath, modemNumber), why)) {
        HoldJobForNoRoom(modemNumber, jobIndex, "its preparation failed: " + why);
        return;
    }
    FailSendJob(modemNumber, jobIndex, {}, code, {}, why);
}

void OutgoingRoad::HoldForNoRoom(int modemNumber) {
    int wait = kDefaultRetryWait;
    try {
        auto rows = core_.dm().database().select(
            {"kvmodems"}, "SELECT FAX_DIALRETRYWAIT FROM kvmodems WHERE MODEM_NUMBER = ?", {modemNumber});
        if (!rows.empty() && rows[0][0].asInt() > 0) wait = static_cast<int>(std::min<int64_t>(rows[0][0].asInt(), 86400));
    } catch (...) {
        kv::ignoreError("the usual wait serves when the modem row cannot be read");
    }
    std::error_code ec;
    const auto space = std::filesystem::space(DataPath, ec);
    NoRoom = NoRoomHold{core_.clock().now() + std::chrono::seconds(wait), ec ? 0 : space.available};
    if (NoRoomSpell) return;
    NoRoomSpell = true;
    core_.LogMessage("[SendAvailableFaxes] No space left on device for the fax's work files: no job is prepared "
                     "until room comes back, and no attempt is counted meanwhile");
}

void OutgoingRoad::HoldJobForNoRoom(int modemNumber, int64_t jobIndex, const std::string& cause) {
    // Said once per job and spell, with what failed; the retries while it lasts say nothing.
    if (NoRoomJobsHeld.insert(jobIndex).second)
        core_.LogMessage("[SendFaxJob]Fax Job: " + std::to_string(jobIndex) +
                         " held: no room on the data folder's disk" + (cause.empty() ? "" : "; " + cause));
    HoldForNoRoom(modemNumber);
    // What was made of the fax only takes room; the next try makes it again.
    const std::string folder = AddTrailingBackslash(delivery::SendWorkFolder(DataPath, modemNumber));
    const std::string job = std::to_string(jobIndex);
    ForceDeleteFile(folder + "TempApf" + job + ".apf");
    ForceDeleteFile(folder + "CoverApf" + job + ".apf");
    ForceDeleteFile(delivery::SendOutcomeSparePath(delivery::SendOutcomePath(DataPath, modemNumber, jobIndex)));
    if (auto* s = modems_.FindSenderByModem(modemNumber)) {
        s->NoRoomHeld = true;
        s->FaxFile.clear();
        s->CoverFile.clear();
    }
    // No write to the full disk for the job's row: its mark, were it set, goes at the hand-off.
    EndAttempt(modemNumber, fax::ec::DiskFull, {}, kNoRoomReason);
}

void OutgoingRoad::EndNoRoomSpell() {
    if (!NoRoomSpell) return;
    NoRoomSpell = false;
    NoRoom.reset();
    NoRoomJobsHeld.clear();
    core_.LogMessage("[SendAvailableFaxes] Room is back on the data folder's disk");
}

bool OutgoingRoad::HeldForNoRoom() {
    if (!NoRoom) return false;
    std::error_code ec;
    const auto space = std::filesystem::space(DataPath, ec);
    if (!ec && space.available >= NoRoom->freeAtFailure + kRoomAgain) {
        EndNoRoomSpell();
        return false;
    }
    // The wait is over: the next job looks at the disk again, without a word unless it
    // gets past it.
    if (core_.clock().now() >= NoRoom->until) NoRoom.reset();
    return NoRoom.has_value();
}

}  // namespace kv::server
