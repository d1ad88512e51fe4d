// The login reconciliation and the statistics percentages run on the data module's tables;
// the existence checks and the total are single queries with the name bound.
#include "ui/networkclients.h"

#include "platform/datetime.h"
#include "platform/ignored.h"
#include "storage/datamod.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"

#include <cstdio>

namespace kv::ui {

const GridSpec& ClientStatusGrid() { return GridSpecOf(GridKind::ClientStatus); }
const GridSpec& StatsGrid() { return GridSpecOf(GridKind::Stats); }

std::vector<std::vector<db::Value>> ReadGridRows(db::Table& table, const GridSpec& spec) {
    std::vector<std::vector<db::Value>> rows;
    for (table.first(); !table.eof(); table.next()) {
        std::vector<db::Value> row;
        for (const auto& c : spec.columns) row.push_back(table.field(c.field));
        rows.push_back(std::move(row));
    }
    table.first();
    return rows;
}

NetworkClients::NetworkClients(db::Tdm& dm, std::function<void()> waitTick)
    : dm_(dm), waitTick_(std::move(waitTick)) {}

db::Table& NetworkClients::open(db::Table& t) {
    if (!t.active()) t.open();
    return t;
}

std::optional<bool> NetworkClients::rowExists(const std::string& table, const std::string& column,
                                              const std::string& name) {
    try {
        return !dm_.database()
                    .select({table}, "SELECT 1 FROM " + table + " WHERE " + column + " = ? COLLATE NOCASE LIMIT 1",
                            {name})
                    .empty();
    } catch (const std::exception&) {
        ignoreError("a failed existence check answers that the row is missing");
        return std::nullopt;
    }
}

bool NetworkClients::LoginRowExists(const std::string& name) {
    return rowExists("login", "COMPUTERNAME", name).value_or(false);
}

bool NetworkClients::ClientRowExists(const std::string& name) {
    return rowExists("clients", "CLIENT_NAME", name).value_or(false);
}

void NetworkClients::RefreshClientStatus() {
    db::Table& clients = open(*dm_.Clienttable);
    db::Table& login = open(*dm_.LoginTable);
    // The names first: the wait after each client lets other handlers move the cursor.
    std::vector<std::string> names;
    for (clients.first(); !clients.eof(); clients.next()) names.push_back(clients.asString("CLIENT_NAME"));
    for (const auto& name : names) {
        if (!LoginRowExists(name)) {
            login.append();
            login.set("COMPUTERNAME", name);
            login.post();
        }
        if (waitTick_) waitTick_();
    }
    clients.first();
    // A login row stays when its computer could not be looked up: only a computer known
    // not to be a client loses its row.
    login.first();
    while (!login.eof()) {
        const auto isClient = rowExists("clients", "CLIENT_NAME", login.asString("COMPUTERNAME"));
        if (isClient && !*isClient)
            login.deleteRecord();  // the next row takes its place
        else
            login.next();
    }
    login.first();
    RefreshLoginTable();
}

int64_t NetworkClients::SumFaxesSubmitted() {
    try {
        const auto rows = dm_.database().select({"kvstats"}, "SELECT SUM(STATS_FAXESSUBMITTED) FROM kvstats");
        if (rows.empty() || rows[0][0].isNull()) return 0;
        return rows[0][0].asInt();
    } catch (const std::exception&) {
        ignoreError("an unreadable total sets every share to 0");
        return 0;
    }
}

void NetworkClients::UpdateStatsPercentages() {
    const int64_t total = SumFaxesSubmitted();
    db::Table& stats = open(*dm_.StatsTable);
    for (stats.first(); !stats.eof(); stats.next()) {
        const int64_t n = stats.asInt("STATS_FAXESSUBMITTED");
        if (!stats.edit()) continue;  // a row a client holds keeps its old share
        stats.set("STATS_PERCENTSUBMITTED", total > 0 ? static_cast<double>(n) * 100.0 / static_cast<double>(total) : 0.0);
        stats.post();
    }
    stats.refresh();
    statsChanged.notify();
}

void NetworkClients::RefreshLoginTable() {
    open(*dm_.LoginTable).refresh();
    loginChanged.notify();
}

std::vector<std::vector<db::Value>> NetworkClients::loginRows() {
    return ReadGridRows(open(*dm_.LoginTable), ClientStatusGrid());
}

std::vector<std::vector<db::Value>> NetworkClients::statsRows() {
    return ReadGridRows(open(*dm_.StatsTable), StatsGrid());
}

}  // namespace kv::ui
