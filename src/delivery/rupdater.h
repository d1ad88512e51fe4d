// The received-fax updater: one worker thread per receiving modem that takes each finished
// reception off the main thread, records it in the received-faxes table, tells the network
// clients through their ".imf" files, saves the folder copy (optionally split into pages),
// prepares the fax-to-e-mail file and asks the main thread to mail and print it. A fax
// kept aside because its row could not be written is recorded by the same thread once the
// data folder's disk has room again, without a restart.
#pragma once

#include "delivery/services.h"
#include "delivery/updaterthread.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::delivery {

class TRUpdaterThread : public UpdaterThread {
public:
    // Make with std::make_shared; set the thread window (and a log sink other than the
    // default, which posts WM_THREADMESSAGE to it), then start().
    TRUpdaterThread(evl::EventLoop& mainLoop, RUpdaterSettings settings);

    // Before start(): how often (and how far apart) the row of a received fax is tried
    // before the fax is kept aside.
    void setRecordAttempts(int attempts, std::chrono::milliseconds pause) {
        recordAttempts_ = attempts < 1 ? 1 : attempts;
        recordPause_ = pause;
    }
    // Before start(): how often the disk is looked at for room while kept faxes wait, and
    // the pause after a try that had room yet left a fax kept (doubling, up to ten times it).
    void setKeptPauses(Duration check, Duration retry) {
        keptCheckPause_ = check;
        keptFirstRetryPause_ = retry;
    }

    // Where received faxes whose row could not be written are kept, with a description
    // beside each; the thread records them when it starts, and while it runs as soon as the
    // disk has room for them.
    static std::string KeptFolder(const std::string& dataFolder, int modemNumber);
    // The room set aside beside the kept folder (in the folder that holds it, so that no
    // fax is ever taken for it) for the description of a fax kept while the disk is full.
    static std::string DescriptionSparePath(const std::string& dataFolder, int modemNumber);
    // Makes the kept folder and that room while the disk has space: when a call starts and
    // when the updater starts or finds room again. False when either could not be made.
    static bool PrepareKeptRoom(const std::string& dataFolder, int modemNumber);
    // Moves a received fax (and its log) that could not be recorded into that folder with
    // its description; returns the line that says where it went (or that it could not).
    // When the fax was kept but its description could not be written (a full disk),
    // `unwrittenDescription`, if given, is set to the description's path and `record` then
    // names the kept files, so that the caller can write it later. `notKept`, if given, is
    // set when the fax could not be moved there and still lies where it was.
    static std::string KeepReceivedFax(const std::string& dataFolder, int modemNumber,
                                       server::TFaxUpdaterRecord& record, const std::string& error,
                                       std::string* unwrittenDescription = nullptr, bool* notKept = nullptr);
    // Before the modem's updater starts: what a stopped run left in the kept folder that no
    // description names. A log, an empty or unreadable fax and a half-written work file go;
    // a fax that a row of the received table already holds goes; any other fax gets a
    // description, so that it is recorded. The line that says what was done; empty: nothing.
    static std::string TidyKeptFolder(const std::string& dataFolder, int modemNumber, db::Database& db);
    // The mark written beside a received fax just before its row is written and removed
    // after the fax's files: a start that finds one cannot tell whether the row went in.
    static std::string RecordingMark(const std::string& apfFile);
    // Reads a mark into `record` (the call as received, `recordingStarted` set); false
    // when there is no readable mark.
    static bool ReadRecordingMark(const std::string& mark, server::TFaxUpdaterRecord& record);
    // Writes every page of the image at `path` to its own file beside it ("fax-pg1.tif"
    // ...), in the format of the file's extension. The pages are read from `source` (the
    // TIFF the copy was made from); empty: from `path` itself.
    static void SplitFaxPages(const std::string& path, const std::string& source = {});

protected:
    void execute() override;
    void handleMessage(evl::Message& message) override;

private:
    // `keptDescription`: the description file when the fax comes from the kept folder.
    void UpdateReceivedFax(server::TFaxUpdaterRecord& record, const std::string& keptDescription = {});
    void RecordKeptFaxes();
    // While kept faxes wait: records them when the disk has room for them. A try that had
    // room and still left some waits for more room, or a growing pause, before the next.
    void RetryKeptFaxes();
    // Writes the descriptions a full disk kept from being written; true when none is left.
    bool WriteKeptDescriptions();
    // Moves into the kept folder the faxes the full disk left where they were received.
    void KeepStrandedFaxes();
    // Whether a kept fax waits for its row: a description in the kept folder or one unwritten.
    bool KeptFaxesWait() const;
    void KeepUnrecorded(server::TFaxUpdaterRecord& record, const std::string& error);
    // Marks the record as being written (the mark beside a received fax, or the kept
    // description) so a stop right after the commit cannot have it recorded twice.
    void MarkRecordingStarted(const server::TFaxUpdaterRecord& record, const std::string& keptDescription);
    void NotifyClientsOfNewFax(int64_t index);
    void LoadClientNames(db::Database& db);
    bool WriteClientNewFaxKey(const std::string& clientName, int64_t index);
    void ApplyProperties(const server::TRUpdaterProperties& properties);

    RUpdaterSettings settings_;
    int recordAttempts_ = 3;
    std::chrono::milliseconds recordPause_{1000};
    std::vector<std::string> clientNames_;
    // Faxes kept whose description a full disk refused: the call as received, with the kept
    // files, and where its description goes. Written before they are recorded; a stop
    // writes them when it can, else the next start describes the kept fax as recovered.
    struct UnwrittenKept {
        server::TFaxUpdaterRecord record;
        std::string description;
    };
    std::vector<UnwrittenKept> unwritten_;
    // Faxes that could not even be moved to the kept folder: the call as received and why it
    // was not recorded (in `description`), kept as soon as the disk lets them.
    std::vector<UnwrittenKept> stranded_;
    bool keptWaiting_ = false;
    Duration keptCheckPause_ = std::chrono::seconds(5);
    Duration keptFirstRetryPause_ = std::chrono::minutes(1);
    // After a try with room that left faxes kept: not again before `keptRetryAfter_` unless
    // the disk has gained room since (`keptFreeAtFailure_`), the pause doubling each time.
    std::optional<TimePoint> keptRetryAfter_;
    uintmax_t keptFreeAtFailure_ = 0;
    Duration keptRetryPause_{};
};

}  // namespace kv::delivery
