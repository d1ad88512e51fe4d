// The network clients on a real data folder: the login reconciliation, the statistics
// shares, and the Client Status and Network Statistics pages that show them.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/clientviews.h"

#include "storage/datamod.h"
#include "storage/db_test_util.h"

#include <QChartView>
#include <QHeaderView>
#include <QPieSeries>
#include <QPieSlice>
#include <QSplitter>

#include <algorithm>
#include <filesystem>

namespace {

using namespace kv::ui;

// NetworkClients is built on dm and a callback that raises ticks, so both are declared before it
// and outlive it. The destructor closes the tables while the data folder is still there.
struct Clients {
    kvtest::DataFolder data;
    kv::db::Tdm dm;
    int ticks = 0;
    NetworkClients clients{dm, [this] { ++ticks; }};
    Clients() {
        kvtest::uiApp();
        dm.setDataFolder(data.path());
    }
    ~Clients() { dm.closeAll(); }
    // Writes through a connection of its own, past dm, as another program would; a page that is
    // already open shows the change only once it reads again. A failed ASSERT_EQ leaves only this
    // helper, and the test itself runs on.
    void sql(const char* file, const std::string& statement) {
        ASSERT_EQ(kvtest::RawConn(data.path() / file).exec(statement), 0) << statement;
    }
    // Ordering by rowid shows the order of insertion, so a row that was added later comes last.
    std::vector<std::string> loginNames() {
        return kvtest::RawConn(data.path() / "login.dat").texts("SELECT COMPUTERNAME FROM login ORDER BY rowid");
    }
};

// Reads what the grid displays, in the model's row order, which need not be the order in the file.
std::vector<std::string> column(const ClientGridModel& m, int c) {
    std::vector<std::string> out;
    for (int r = 0; r < m.rowCount(); ++r) out.push_back(m.index(r, c).data().toString().toStdString());
    return out;
}

// The strangers are neighbours on purpose: a pass that steps on after a delete without care would
// skip the second one.
TEST(ClientViews, ReconciliationAddsMissingClientsAndDropsStrangersInOnePass) {
    Clients f;
    f.sql("clients.dat", "INSERT INTO clients (CLIENT_NAME) VALUES ('DESK-A'), ('desk-b'), ('DESK-C')");
    // Two strangers one after the other, and client A known under another letter case.
    f.sql("login.dat",
          "INSERT INTO login (COMPUTERNAME, LOGGEDIN, LASTLOGINDATE, LASTLOGINTIME) VALUES "
          "('desk-a', 1, '2024-03-05', '08:15:00'), ('OLD-1', 0, '', ''), ('OLD-2', 0, '', ''), "
          "('DESK-C', 0, '', '')");
    ClientStatusTab page(f.clients);
    EXPECT_EQ(page.model()->rowCount(), 4);
    int notices = 0;
    // Subscribed after the page is built, so only notices from the refresh are counted.
    f.clients.loginChanged.subscribe([&notices] { ++notices; });

    page.RefreshClientStatus();
    // The row desk-a is kept with its own spelling because it matches DESK-A without regard to
    // case. OLD-1 and OLD-2 are gone, and the missing desk-b is added at the end.
    EXPECT_EQ(f.loginNames(), (std::vector<std::string>{"desk-a", "DESK-C", "desk-b"}));
    EXPECT_EQ(f.ticks, 3);  // one tick after each client
    EXPECT_EQ(notices, 1);
    // The key order ignores case as well: compared by bytes, DESK-C would come before both
    // lower-case names.
    EXPECT_EQ(column(*page.model(), 0), (std::vector<std::string>{"desk-a", "desk-b", "DESK-C"}));  // in key order
    EXPECT_EQ(page.model()->index(0, 2).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(page.model()->index(2, 2).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    // The date is stored year first and shown month first, so 2024-03-05 becomes 03/05/2024.
    EXPECT_EQ(page.model()->index(0, 3).data().toString(), "03/05/2024");
    EXPECT_EQ(page.model()->index(0, 4).data().toString(), "08:15:00");
    EXPECT_FALSE(page.model()->flags(page.model()->index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the hourglass is gone again

    page.RefreshClientStatus();  // in line already: nothing changes
    EXPECT_EQ(f.loginNames(), (std::vector<std::string>{"desk-a", "DESK-C", "desk-b"}));
}

// The two checks look at different tables, so each name is tried against both: Desk-A is only a
// client and DESK-B only a login.
TEST(ClientViews, ExistenceChecksIgnoreCaseAndAnswerNoWhenTheyFail) {
    Clients f;
    f.sql("clients.dat", "INSERT INTO clients (CLIENT_NAME) VALUES ('Desk-A')");
    f.sql("login.dat", "INSERT INTO login (COMPUTERNAME) VALUES ('DESK-B')");
    EXPECT_TRUE(f.clients.ClientRowExists("desk-a"));
    EXPECT_FALSE(f.clients.ClientRowExists("desk-b"));
    EXPECT_TRUE(f.clients.LoginRowExists("desk-b"));
    EXPECT_FALSE(f.clients.LoginRowExists("Desk-A"));
    EXPECT_FALSE(f.clients.LoginRowExists("x' OR '1'='1"));  // the name is a value, never SQL
    // The tables and the connections are closed before the file is removed, so that the next check
    // has to open login.dat afresh and fails.
    f.dm.closeAll();
    f.dm.database().closeConnections();
    std::filesystem::remove(f.data.path() / "login.dat");
    // DESK-B was found a moment ago; now that its table cannot be read the answer is false and not
    // an exception. The clients table is a file of its own and still answers.
    EXPECT_FALSE(f.clients.LoginRowExists("DESK-B"));
    EXPECT_TRUE(f.clients.ClientRowExists("desk-a"));
}

TEST(ClientViews, RefreshClientStatusLinkReReadsTheLoginTableWithoutReconciling) {
    Clients f;
    f.sql("clients.dat", "INSERT INTO clients (CLIENT_NAME) VALUES ('DESK-A'), ('DESK-B')");
    f.sql("login.dat", "INSERT INTO login (COMPUTERNAME, LOGGEDIN) VALUES ('DESK-A', 0)");
    ClientStatusTab page(f.clients);
    ASSERT_EQ(page.model()->rowCount(), 1);
    // A workstation logs in, and a row of a computer that is no client appears.
    f.sql("login.dat", "UPDATE login SET LOGGEDIN = 1, LASTLOGINTIME = '09:30:00' WHERE COMPUTERNAME = 'DESK-A'");
    f.sql("login.dat", "INSERT INTO login (COMPUTERNAME) VALUES ('STRANGER')");
    // The page still shows its first reading, because nothing has told it about the two writes.
    EXPECT_EQ(page.model()->rowCount(), 1);
    // Emits the label's signal directly, which runs the same handler as a click on the link.
    emit page.Label4()->linkActivated("#");
    ASSERT_EQ(page.model()->rowCount(), 2);
    EXPECT_EQ(page.model()->index(0, 2).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(page.model()->index(0, 4).data().toString(), "09:30:00");
    EXPECT_EQ(f.loginNames(), (std::vector<std::string>{"DESK-A", "STRANGER"}));  // DESK-B not added
    // Ticks come only from the reconciling pass, so zero shows that the link did not start one;
    // the stranger being kept and DESK-B staying absent show the same.
    EXPECT_EQ(f.ticks, 0);
    EXPECT_EQ(page.Label4()->text().contains("Refresh Client Status"), true);
}

// Rows start with a share of 99, which no case expects, so a share that was not recomputed stands
// out.
TEST(ClientViews, StatisticsSharesFollowTheCounts) {
    struct Case {
        const char* name;
        std::string rows;  // (machine, user, count, stale share), empty for none
        std::vector<std::string> percents;
        int64_t total;
    };
    // With counts 3, 1 and 0 the total is 4, which gives 75.00, 25.00 and 0.00. Where all the
    // counts are zero there is no total to divide by, and the shares must be 0.00.
    const Case cases[] = {
        {"counts", "('DESK-A', 'ann', 3, 99), ('DESK-B', 'bob', 1, 99), ('DESK-C', 'cy', 0, 99)",
         {"75.00", "25.00", "0.00"}, 4},
        {"all zero", "('DESK-A', 'ann', 0, 99), ('DESK-B', 'bob', 0, 99)", {"0.00", "0.00"}, 0},
        {"thirds", "('DESK-A', 'ann', 1, 99), ('DESK-B', 'bob', 2, 99)", {"33.33", "66.67"}, 3},
        {"empty table", "", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clients f;
        // An INSERT with nothing after VALUES is not valid SQL, so the empty table is left as it
        // is.
        if (!c.rows.empty())
            f.sql("KVStats.dat",
                  "INSERT INTO kvstats (STATS_MACHINENAME, STATS_SUBMITTEDBY, STATS_FAXESSUBMITTED, "
                  "STATS_PERCENTSUBMITTED) VALUES " + c.rows);
        // The page is built while the shares are still stale, so the check of column 3 also shows
        // that it follows the update.
        StatsTab page(f.clients);
        EXPECT_EQ(f.clients.SumFaxesSubmitted(), c.total);
        f.clients.UpdateStatsPercentages();
        EXPECT_EQ(column(*page.model(), 3), c.percents);
        // The file is read separately from the page, with the same rounding to two decimals, so a
        // share that was shown but not stored would fail here.
        EXPECT_EQ(kvtest::RawConn(f.data.path() / "KVStats.dat")
                      .texts("SELECT printf('%.2f', STATS_PERCENTSUBMITTED) FROM kvstats ORDER BY rowid"),
                  c.percents);
        ASSERT_EQ(page.series()->count(), static_cast<int>(c.percents.size()));
        // An empty table has no slices, so there is no first one to look at.
        if (c.percents.empty()) continue;
        EXPECT_EQ(page.series()->slices()[0]->label(), "DESK-A");
        EXPECT_TRUE(page.series()->slices()[0]->isLabelVisible());
    }
}

// A total past the integer range cannot be read: every share becomes 0.
TEST(ClientViews, AnUnreadableTotalSetsEveryShareToZero) {
    Clients f;
    f.sql("KVStats.dat",
          "INSERT INTO kvstats (STATS_MACHINENAME, STATS_FAXESSUBMITTED, STATS_PERCENTSUBMITTED) VALUES "
          "('A', 9223372036854775807, 50), ('B', 9223372036854775807, 50)");
    // Either count fits in a signed 64-bit integer but their sum does not. The total is then given
    // as 0, the same answer as for an empty table.
    EXPECT_EQ(f.clients.SumFaxesSubmitted(), 0);
    f.clients.UpdateStatsPercentages();
    // Both shares started at 50, so the zeros were written by the update; "0.0" is how SQLite
    // prints a zero stored as a real number.
    EXPECT_EQ(kvtest::RawConn(f.data.path() / "KVStats.dat").texts("SELECT STATS_PERCENTSUBMITTED FROM kvstats"),
              (std::vector<std::string>{"0.0", "0.0"}));
}

TEST(ClientViews, PagesShowTheirBandsAndTheChart) {
    Clients f;
    f.sql("clients.dat", "INSERT INTO clients (CLIENT_NAME) VALUES ('FRONT-DESK'), ('ACCOUNTS-2'), ('WAREHOUSE')");
    f.sql("login.dat",
          "INSERT INTO login (COMPUTERNAME, IP, LOGGEDIN, LASTLOGINDATE, LASTLOGINTIME, LASTLOGOUTDATE, "
          "LASTLOGOUTTIME) VALUES ('FRONT-DESK', '10.0.0.5', 1, '2024-03-05', '08:15:00', '2024-03-04', '17:02:11'), "
          "('ACCOUNTS-2', '10.0.0.7', 0, '2024-03-04', '09:00:00', '2024-03-04', '12:30:45')");
    f.sql("KVStats.dat",
          "INSERT INTO kvstats (STATS_MACHINENAME, STATS_SUBMITTEDBY, STATS_FAXESSUBMITTED, STATS_LASTFAXDATE, "
          "STATS_LASTFAXTIME) VALUES ('FRONT-DESK', 'Ann Baker', 42, '2024-03-05', '08:40:00'), "
          "('ACCOUNTS-2', 'Bob Cole', 17, '2024-03-01', '15:10:30'), ('WAREHOUSE', 'Cy Dunn', 6, '2024-02-27', "
          "'11:05:00')");
    ClientStatusTab status(f.clients);
    // WAREHOUSE is a client without a login row, so this refresh gives it one before the page is
    // shown.
    status.RefreshClientStatus();
    status.resize(760, 300);
    status.show();
    const auto* header = status.dxDBGrid1()->view()->horizontalHeader();
    EXPECT_TRUE(header->isSectionHidden(1));  // IP Address
    EXPECT_EQ(status.model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Logged In ?");
    // Each band spans its visible columns, side by side.
    const QRect client = status.dxDBGrid1()->bandRect(0), login = status.dxDBGrid1()->bandRect(1),
                logout = status.dxDBGrid1()->bandRect(2);
    // Column 1 is hidden and adds no width, so the first band covers columns 0 and 2 alone.
    EXPECT_EQ(client.width(), header->sectionSize(0) + header->sectionSize(2));
    // QRect::right() is the last pixel inside the rectangle, left + width - 1, so a band that
    // follows without a gap starts at right() + 1.
    EXPECT_EQ(login.left(), client.right() + 1);
    EXPECT_EQ(logout.left(), login.right() + 1);
    EXPECT_EQ(logout.width(), header->sectionSize(5) + header->sectionSize(6));
    kvtest::screenshot(status, "client_status");

    StatsTab stats(f.clients);
    f.clients.UpdateStatsPercentages();
    stats.resize(760, 520);
    stats.show();
    // The total is 42 + 17 + 6 = 65, so the shares are 42 / 65 = 64.62, 17 / 65 = 26.15 and 6 / 65
    // = 9.23 percent.
    EXPECT_EQ(column(*stats.model(), 3), (std::vector<std::string>{"64.62", "26.15", "9.23"}));
    EXPECT_EQ(stats.model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "# Submitted");
    EXPECT_EQ(stats.dxStats()->view()->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(stats.dxStats()->view()->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(stats.DBChart1()->chart()->title(), "Client Statistics");
    EXPECT_EQ(stats.DBChart1()->rubberBand(), QChartView::NoRubberBand);
    ASSERT_EQ(stats.series()->count(), 3);
    EXPECT_EQ(stats.series()->slices()[1]->label(), "ACCOUNTS-2");
    // A slice holds the count itself and not the percentage; the chart works out the angles from
    // the counts.
    EXPECT_EQ(stats.series()->slices()[1]->value(), 17.0);
    kvtest::screenshot(stats, "client_statistics");
}

}  // namespace
