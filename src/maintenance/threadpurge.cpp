// The purge threads. Keys are collected first and each row is then removed in a short
// transaction of its own, so that the fax clients, the updaters and the archive thread
// writing the same tables are never held up for more than one row.
#include "maintenance/threadpurge.h"

#include "maintenance/threadlog.h"
#include "common/threadmsgs.h"
#include "storage/db.h"
#include "storage/dbdates.h"

namespace kv::maintenance {

const PurgeKind kPurgeIncoming{"Auto Purge Thread (Incoming)",
                               "kvsrecv",
                               "recvlogs",
                               "RF_INDEX",
                               "RF_DATERECV",
                               "RF_APFBLOB",
                               "RF_LOG",
                               server::WM_STARTPURGEIN,
                               server::WM_PURGEINREADY,
                               server::WM_PURGEINCOMPLETE,
                               "PurgeIn Thread Started",
                               " Incoming Fax Records Purged",
                               "Purge In Thread Exception: "};

const PurgeKind kPurgeOutgoing{"Auto Purge Thread (Outgoing)",
                               "kvssent",
                               "sentlogs",
                               "FS_INDEX",
                               "FS_DATESENT",
                               "FS_APFBLOB",
                               "FS_LOG",
                               server::WM_STARTPURGEOUT,
                               server::WM_PURGEOUTREADY,
                               server::WM_PURGEOUTCOMPLETE,
                               "PurgeOut Thread Started",
                               " Outgoing Fax Records Purged",
                               "Purge Out Thread Exception: "};

std::string PurgeCutOff(TDateTime now, int32_t ageInDays) {
    return db::DbDate(dateOf(now) - ageInDays);
}

std::string FormatCount(int64_t n) {
    const bool negative = n < 0;
    std::string digits = std::to_string(negative ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

TPurgeThread::TPurgeThread(const PurgeKind& kind, evl::EventLoop& mainLoop, PurgeSettings settings)
    : QuitAwareWorker(kind.source, mainLoop), kind_(kind), settings_(std::move(settings)) {
    setLogSink(server::threadMessageSink(*this));
}

void TPurgeThread::execute() {
    // The session is opened by each run, so a data folder that cannot be reached now shows
    // as a failed run (and a report) rather than a thread that never says it is ready.
    log(kind_.startText);
    reportReady(evl::Message(kind_.readyReport));
    evl::Message m;
    while (nextMessage(m))
        if (m.id == kind_.workMessage) RunPurge();
}

void TPurgeThread::RunPurge() {
    postBusyState(*this, true);
    purgedCount_ = 0;
    bool failed = false;
    try {
        db::Database db(settings_.dataFolder);
        const std::string cutOff = PurgeCutOff(nowDateTime(), settings_.ageInDays);
        std::vector<int64_t> keys;
        for (const db::Row& r : db.select({kind_.mainTable},
                                          "SELECT " + std::string(kind_.keyColumn) + ", " + kind_.dateColumn +
                                              " FROM " + kind_.mainTable + " WHERE " + kind_.dateColumn + " < ?",
                                          {cutOff}))
            keys.push_back(r[0].asInt());
        PurgeRows(db, keys);
        log(FormatCount(purgedCount_) + kind_.resultText);
    } catch (const std::exception& e) {
        // Rows purged before the error stay purged; the report still goes, so the schedule
        // lets go of this thread and tries again.
        log(kind_.failurePrefix + std::string(e.what()));
        failed = true;
    }
    postToMain(evl::Message(kind_.doneReport, failed ? 1 : 0));
    postBusyState(*this, false);
}

bool PurgeFaxRow(db::Database& db, const PurgeKind& kind, int64_t key, bool hasLogs) {
    const std::string main = kind.mainTable;
    const std::string logs = kind.logTable;
    const std::string keyColumn = kind.keyColumn;
    std::vector<std::string> tables{main};
    if (hasLogs) tables.push_back(logs);
    db::Transaction tx(db, tables);
    tx.execute("UPDATE " + main + " SET " + kind.imageBlob + " = NULL WHERE " + keyColumn + " = ?", {key});
    if (tx.execute("DELETE FROM " + main + " WHERE " + keyColumn + " = ?", {key}) == 0) return false;  // gone meanwhile
    if (hasLogs) {
        tx.execute("UPDATE " + logs + " SET " + kind.logBlob + " = NULL WHERE " + keyColumn + " = ?", {key});
        tx.execute("DELETE FROM " + logs + " WHERE " + keyColumn + " = ?", {key});
    }
    tx.commit();
    return true;
}

void TPurgeThread::PurgeRows(db::Database& db, const std::vector<int64_t>& keys) {
    // A data folder without the log table (never upgraded) still has its faxes purged.
    const bool hasLogs = db.tableFileExists(kind_.logTable);
    for (int64_t k : keys) {
        if (QuitWaiting()) break;
        if (!PurgeFaxRow(db, kind_, k, hasLogs)) continue;
        ++purgedCount_;
        pauseOnLoopClock(*this, kPurgeRowPause);
    }
}

}  // namespace kv::maintenance
