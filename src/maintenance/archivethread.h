// The automatic archive thread: on each work message it moves the received faxes and then
// the sent faxes older than their age limits out of the working tables into the chosen
// archive. Each row is copied (every column but the key, by name, blobs byte for byte) and
// deleted in one transaction over both files, so a row is never in both tables or in
// neither. An archive table made by an older version gets the missing columns first.
#pragma once

#include "maintenance/services.h"
#include "maintenance/threadlog.h"
#include "platform/worker.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kv::db {
class Connection;
}

namespace kv::maintenance {

// What tells the received pass from the sent one.
struct ArchiveKind {
    const char* sourceTable;   // kvsrecv / kvssent
    const char* archiveTable;  // recvarchive / sentarchive
    const char* logTable;      // recvlogs / sentlogs: logs not yet moved back into their rows
    const char* keyColumn;     // RF_INDEX / FS_INDEX
    const char* dateColumn;    // RF_DATERECV / FS_DATESENT
    const char* logColumn;     // RF_LOG / FS_LOG
};

extern const ArchiveKind kArchiveReceived;
extern const ArchiveKind kArchiveSent;

// The pause after every archived row, leaving the tables to the other users.
constexpr auto kArchiveRowPause = std::chrono::milliseconds(10);

// Adds to the archive table (schema `archiveSchema` of the connection) every column of the
// source table (schema `sourceSchema`) that it lacks, with the source's type and a plain
// default. Returns the names added.
std::vector<std::string> UpgradeArchiveTable(db::Connection& c, const std::string& sourceSchema,
                                             const std::string& sourceTable, const std::string& archiveSchema,
                                             const std::string& archiveTable);

class TArchiveThread : public QuitAwareWorker {
public:
    TArchiveThread(evl::EventLoop& mainLoop, ArchiveSettings settings);

    static constexpr auto kReadyAnswerWait = std::chrono::seconds(10);

protected:
    void execute() override;

private:
    // One pass: received then sent; WM_ARCHIVECOMPLETE with the counts, or with -1 for both
    // after an error (rows moved before it stay moved), or with kArchivePassNoArchive for
    // both when the archive's folder is not there (logged for the first such pass only).
    void RunPass();
    std::string CutOff(const ArchiveKind& kind) const;
    bool HasRowsToArchive(const ArchiveKind& kind);
    int32_t ArchiveTable(const ArchiveKind& kind);

    ArchiveSettings settings_;
    bool missingReported_ = false;  // the archive's absence was logged
    int32_t recvCount_ = 0;
    int32_t sentCount_ = 0;
};

}  // namespace kv::maintenance
