// The network clients as the Client Status and Network Statistics pages show them: the
// login table kept in line with the clients table, each client's share of the submitted
// faxes, and the two grids' columns and rows read from the data module's tables. UI-free;
// the pages in ui/clientviews.h show it.
#pragma once

#include "server/core/logs.h"
#include "storage/db.h"
#include "ui/gridcolumns.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {
class Tdm;
class Table;
}  // namespace kv::db

namespace kv::ui {

// The client status grid on the login table, and the statistics grid.
const GridSpec& ClientStatusGrid();
const GridSpec& StatsGrid();

// One value per column of `spec`, for every row of the open table, first to last. Leaves
// the table on its first row.
std::vector<std::vector<db::Value>> ReadGridRows(db::Table& table, const GridSpec& spec);

class NetworkClients {
public:
    // `waitTick` lets the window handle its messages for one tick; the reconciliation
    // calls it after each client.
    explicit NetworkClients(db::Tdm& dm, std::function<void()> waitTick = {});

    // Adds a login row for each client that has none and deletes the login rows of
    // computers that are not clients, then re-reads the login table.
    void RefreshClientStatus();
    // Whether the login table has a row for the computer, or the clients table one for the
    // client, the name compared without case; false when the query fails.
    bool LoginRowExists(const std::string& name);
    bool ClientRowExists(const std::string& name);
    // The faxes of every statistics row together; 0 when it cannot be read.
    int64_t SumFaxesSubmitted();
    // Each statistics row's share of all submitted faxes, in percent; 0 when none were.
    void UpdateStatsPercentages();

    // "Refresh Client Status" and the Client Status node: the login table opened when
    // closed and read again, nothing added or removed.
    void RefreshLoginTable();

    // The rows of the two grids as the tables hold them now.
    std::vector<std::vector<db::Value>> loginRows();
    std::vector<std::vector<db::Value>> statsRows();

    server::Notifier loginChanged;  // the login table was read again
    server::Notifier statsChanged;  // the statistics table was read again

private:
    std::optional<bool> rowExists(const std::string& table, const std::string& column, const std::string& name);
    db::Table& open(db::Table& t);
    db::Tdm& dm_;
    std::function<void()> waitTick_;
};

}  // namespace kv::ui
