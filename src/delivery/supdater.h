// The sent-fax updater: one worker thread per sending modem that takes each finished
// transmission attempt off the main thread, counts it on the job row, decides whether the
// job is tried again, records a finished job in the sent-faxes table, and asks the main
// thread for the print, the serial update, the grid refresh and the submitter notice.
#pragma once

#include "delivery/outcopies.h"
#include "delivery/services.h"
#include "delivery/updaterthread.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv::delivery {

class TSUpdaterThread : public UpdaterThread {
public:
    // Make with std::make_shared; set the thread window (and a log sink other than the
    // default, which posts WM_THREADMESSAGE to it), then start().
    TSUpdaterThread(evl::EventLoop& mainLoop, SUpdaterSettings settings);

    // FS_RESULT and the notice's "Status: " text of a result code.
    static std::string SentResultText(int code);
    // Page count of an APF file; 0 when it is missing or unreadable.
    static int PagesInApfFile(const std::string& path);
    // Whether an attempt with this result code (after the no-bytes rule) and this many
    // attempts made is tried again under the modem's retry limit.
    static bool TriedAgain(int resultCode, int tries, int retryLimit);

protected:
    void execute() override;
    void handleMessage(evl::Message& message) override;

private:
    enum class Settled { Recorded, NothingToRecord, Later };
    // Settles the attempt; Later when the tables could not be written (locked past the
    // bound, disk full): the job keeps its marks and the attempt is tried again.
    Settled UpdateSentFax(server::TSUpdaterRecord& record);
    // Handles one attempt and keeps it for later when it could not be settled.
    void Settle(server::TSUpdaterRecord& record);
    void RetryPending();
    // Joins the cover in front of the fax in the fax file's place; false (both files as
    // they were) when it could not, e.g. on a full disk.
    bool PrependCoverPage(const std::string& coverFile, const std::string& faxFile);
    void ApplyProperties(const server::TSUpdaterProperties& properties);

    SUpdaterSettings settings_;
    std::shared_ptr<CopySerial> serial_;
    // Attempts whose job could not be settled yet, oldest first, with the pause before the
    // next try (growing while the tables stay out of reach).
    std::vector<server::TSUpdaterRecord> pending_;
    Duration retryPause_ = std::chrono::seconds(1);
};

}  // namespace kv::delivery
