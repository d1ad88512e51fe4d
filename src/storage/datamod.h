// `Tdm`, the main thread's data module: one session on the data folder and one table
// cursor per table the server core and the main window use, in a fixed order, with the
// edit- and post-error handling and the cascades of the tables. Worker threads never
// use it; each opens its own `Database`.
#pragma once

#include "platform/clock.h"
#include "storage/dbtable.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::db {

class Tdm {
public:
    Tdm() = default;
    Tdm(const Tdm&) = delete;
    Tdm& operator=(const Tdm&) = delete;

    // Points the session at a data folder; every table is closed afterwards.
    void setDataFolder(const std::filesystem::path& folder, LockSettings locks = {});
    bool hasFolder() const { return session != nullptr; }
    Database& database() { return *session; }

    std::unique_ptr<Database> session;  // DBISAMSession1 with DBISAMDatabase1
    std::unique_ptr<Table> SendTable, RecvTable, JobTable, ModemTable, OptTable, FilterTable, Clienttable,
        StatsTable, ForwardingTable, ForwardFilterTable, PrivacyTable, PatternTable, PemailTable, PhonesTable,
        LoginTable, RejectTable, SentLogTable, RecvLogTable;

    // The table components in creation order.
    std::vector<Table*> tables() const;
    // The module's components (tables, their data sources, the session and the database)
    // in all, and the place (from 1) of each of tables() among them in creation order: the
    // start-up's progress counts components, not tables.
    static constexpr int kComponentCount = 38;
    static const std::vector<int>& TableComponentPlaces();
    // The build-script number of a table component, -1 for the log tables.
    static int BaseScriptIndex(const Table& t) { return t.info().scriptIndex; }

    // Opens every closed table, in order. Errors reach the caller.
    void ForceAllTablesOpen();
    void closeAll();

    // JOB_PRIORITY: CLIENT_PRIORITY of the client that submitted the current job; null
    // when the computer is not a client.
    Value JOB_PRIORITY();

    // Wiring to the rest of the server.
    std::function<void(const std::string&)> log;  // lines for the message log
    std::function<void()> modemsChanged;          // set while the settings dialog shows
    Clock* clock = &systemClock();
    std::chrono::milliseconds editRetryBound{10000};

    // Handlers (bound by setDataFolder).
    ErrorAction SendTableEditError(Table& t, const DbError& e) { return retryEdit(t, e); }
    ErrorAction RecvTableEditError(Table& t, const DbError& e) { return retryEdit(t, e); }
    ErrorAction JobTableEditError(Table& t, const DbError& e) { return retryEdit(t, e); }
    ErrorAction ModemTableEditError(Table& t, const DbError& e);
    ErrorAction PhonesTablePostError(Table& t, const DbError& e);
    void PatternTableBeforeDelete(Table& t);
    void ModemTableAfterDelete(Table& t);

private:
    ErrorAction retryEdit(Table& t, const DbError& e);
    void say(const std::string& line) {
        if (log) log(line);
    }
    Table* editing_ = nullptr;
    TimePoint editStart_{};
    TimePoint lastEditError_{};
};

// The main thread's single instance.
extern Tdm dm;

}  // namespace kv::db
