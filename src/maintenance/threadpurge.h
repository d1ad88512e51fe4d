// The automatic purge threads: one run per start removes the received or sent faxes older
// than the age limit, row by row with a pause between rows so that clients keep access to
// the tables, and reports its count. The two threads differ only in their table values.
#pragma once

#include "maintenance/services.h"
#include "platform/datetime.h"
#include "maintenance/threadlog.h"
#include "platform/worker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv::db {
class Database;
}

namespace kv::maintenance {

// What tells the incoming purge from the outgoing one.
struct PurgeKind {
    const char* source;      // log source
    const char* mainTable;   // kvsrecv / kvssent
    const char* logTable;    // recvlogs / sentlogs
    const char* keyColumn;   // RF_INDEX / FS_INDEX
    const char* dateColumn;  // RF_DATERECV / FS_DATESENT
    const char* imageBlob;   // RF_APFBLOB / FS_APFBLOB
    const char* logBlob;     // RF_LOG / FS_LOG
    uint32_t workMessage;    // WM_STARTPURGEIN / WM_STARTPURGEOUT
    uint32_t readyReport;    // WM_PURGEINREADY / WM_PURGEOUTREADY
    uint32_t doneReport;     // WM_PURGEINCOMPLETE / WM_PURGEOUTCOMPLETE
    const char* startText;
    const char* resultText;     // after the count
    const char* failurePrefix;  // before an exception's message
};

extern const PurgeKind kPurgeIncoming;
extern const PurgeKind kPurgeOutgoing;

// The pause after every purged row.
constexpr auto kPurgeRowPause = std::chrono::milliseconds(100);

// The cut-off date of a purge as stored in the tables: today minus the age, "YYYY-MM-DD".
// Rows dated before it go.
std::string PurgeCutOff(TDateTime now, int32_t ageInDays);

// Removes one fax row and its log row (when the log table exists) in one transaction, so
// no log row outlives its fax. False when the fax row was already gone.
bool PurgeFaxRow(db::Database& db, const PurgeKind& kind, int64_t key, bool hasLogs);

// A count with thousands separated by ",", as the result line shows it ("1,234").
std::string FormatCount(int64_t n);

class TPurgeThread : public QuitAwareWorker {
public:
    TPurgeThread(const PurgeKind& kind, evl::EventLoop& mainLoop, PurgeSettings settings);

    // Rows purged by the last run.
    int32_t purgedCount() const { return purgedCount_; }

protected:
    void execute() override;

private:
    // One purge: busy, the rows, the count line, the done report, idle. The done report
    // carries 0 when the run finished (also when a waiting quit stopped it early) and 1
    // when an error ended it, so that the schedule tries again.
    void RunPurge();
    // Deletes the keys' rows one by one; stops when a quit waits.
    void PurgeRows(db::Database& db, const std::vector<int64_t>& keys);

    const PurgeKind& kind_;
    PurgeSettings settings_;
    int32_t purgedCount_ = 0;
};

class TPurgeIncomingThread : public TPurgeThread {
public:
    TPurgeIncomingThread(evl::EventLoop& mainLoop, PurgeSettings settings)
        : TPurgeThread(kPurgeIncoming, mainLoop, std::move(settings)) {}
};

class TPurgeOutgoingThread : public TPurgeThread {
public:
    TPurgeOutgoingThread(evl::EventLoop& mainLoop, PurgeSettings settings)
        : TPurgeThread(kPurgeOutgoing, mainLoop, std::move(settings)) {}
};

}  // namespace kv::maintenance
