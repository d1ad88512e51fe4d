// The main data module on a real data folder: opening, the error handlers, the
// cascades, and the table helpers.
#include "db_test_util.h"
#include "storage/datamod.h"
#include "storage/tablefuncs.h"
#include "storage/upgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kv::db;
using kvtest::RawConn;

namespace {

// A data folder brought up to date and then opened through the data module. The folder is declared
// before the module, so it is destroyed after it. The log callback holds a pointer to this object,
// so an OpenedDm must stay where it was built.
struct OpenedDm {
    kvtest::DataFolder df;
    Tdm dm;
    std::vector<std::string> logged;
    explicit OpenedDm(LockSettings locks = {}) {
        dm.setDataFolder(df.path(), locks);
        std::vector<std::string> fileLog;
        // Upgrade messages go to a list of their own, so "logged" holds only what the module
        // itself reports afterwards.
        UpgradeContext ctx{dm.database(), fileLog};
        EXPECT_TRUE(AddAllNewDataTableFields(ctx));
        dm.log = [this](const std::string& l) { logged.push_back(l); };
        dm.ForceAllTablesOpen();
    }
};

}  // namespace

TEST(DataModule, NewFolderOpensEveryTableInOrder) {
    OpenedDm o;
    std::vector<std::string> names;
    // The names are collected in the order tables() gives them, so the comparison below fixes the
    // order as well as the set.
    for (Table* t : o.dm.tables()) {
        EXPECT_TRUE(t->active()) << t->name();
        names.push_back(t->info().sqlName);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"kvssent", "kvsrecv", "jobs", "kvmodems", "kvsoptions", "filters",
                                               "clients", "kvstats", "forwarding", "forwardingfilters", "privacy",
                                               "patterns", "pemails", "phones", "login", "rejects", "sentlogs",
                                               "recvlogs"}));
    // Every table has its own place among the components, the last one last.
    const auto& places = Tdm::TableComponentPlaces();
    ASSERT_EQ(places.size(), names.size());
    // Sorted with no equal neighbours means strictly rising, so two tables can't share a place.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()) &&
                std::adjacent_find(places.begin(), places.end()) == places.end());
    EXPECT_EQ(places.back(), Tdm::kComponentCount);
    EXPECT_EQ(o.dm.OptTable->recordCount(), 1);
    EXPECT_EQ(Tdm::BaseScriptIndex(*o.dm.JobTable), 5);
    EXPECT_EQ(Tdm::BaseScriptIndex(*o.dm.SendTable), 10);
    // -1 marks a table that no numbered base script builds.
    EXPECT_EQ(Tdm::BaseScriptIndex(*o.dm.SentLogTable), -1);
}

TEST(DataModule, PostErrorsSilentOnlyForKeyViolationsOfTheNamedTables) {
    OpenedDm o;
    struct Case {
        Table* table;
        const char* column;
        const char* value;
        bool logged;
    };
    // One row is put into each table first, so that the same key value collides in the cases
    // below.
    for (Table* t : {o.dm.PhonesTable.get(), o.dm.LoginTable.get()}) {
        const char* col = t == o.dm.PhonesTable.get() ? "PHONE_NUMBER" : "COMPUTERNAME";
        t->append();
        t->set(col, "5551234");
        t->post();
    }
    // The first two cases repeat an existing key and must stay silent. The third posts a null key,
    // which is a different error, so it is swallowed too but has to be logged.
    for (Case c : {Case{o.dm.PhonesTable.get(), "PHONE_NUMBER", "5551234", false},
                   Case{o.dm.LoginTable.get(), "COMPUTERNAME", "5551234", false},
                   Case{o.dm.PhonesTable.get(), "PHONE_NUMBER", nullptr, true}}) {
        o.logged.clear();
        c.table->append();
        c.table->set(c.column, c.value ? Value(c.value) : Value());
        EXPECT_NO_THROW(c.table->post());
        // After a rejected post the table is back in Browse and the new row is gone, which is why
        // the count stays at 1 through all the cases.
        EXPECT_EQ(c.table->state(), TableState::Browse);
        EXPECT_EQ(c.table->recordCount(), 1);
        EXPECT_EQ(!o.logged.empty(), c.logged) << c.table->name();
    }
    // Login names compare without case: another spelling is the same workstation.
    o.dm.LoginTable->append();
    o.dm.LoginTable->set("COMPUTERNAME", "5551234");
    o.dm.LoginTable->post();
    EXPECT_EQ(o.dm.LoginTable->recordCount(), 1);
    // Other tables pass key violations on.
    Table& p = *o.dm.PatternTable;
    p.append();
    p.set("PATTERN", "1%");
    p.post();
    p.append();
    p.set("PATTERN", "1%");
    // Here the error reaches the caller, who has to cancel the pending row itself.
    EXPECT_THROW(p.post(), DbError);
    p.cancel();
}

TEST(DataModule, EditOfARowLockedTooLongGivesUpAndLogs) {
    OpenedDm o(LockSettings{2, std::chrono::milliseconds(50)});
    // This bounds the whole wait for a locked row. With 800 ms the edit must take at least 700,
    // which leaves a little room for a last attempt that ends early; the upper limit is wide so
    // that a slow machine doesn't fail the test.
    o.dm.editRetryBound = std::chrono::milliseconds(800);
    Table& jobs = *o.dm.JobTable;
    jobs.append();
    jobs.post();
    // A second connection takes the exclusive lock on the jobs file, as another workstation would.
    RawConn other(o.df.path() / "Jobs.Dat");
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    auto start = std::chrono::steady_clock::now();
    bool edited = true;
    EXPECT_NO_THROW(edited = jobs.edit());
    EXPECT_FALSE(edited);  // the caller is told, and keeps its work for later
    // The failed edit left the table in Browse, so setting a field raises an error. A caller that
    // ignores the false result can't write by mistake.
    EXPECT_THROW(jobs.set("JOB_PROCESSED", 1), DbError);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(jobs.state(), TableState::Browse);
    EXPECT_GE(ms, 700);
    EXPECT_LT(ms, 30000) << "bounded";
    ASSERT_FALSE(o.logged.empty());
    EXPECT_NE(o.logged.back().find("Edit abandoned"), std::string::npos);
    // This releases the lock, so that the check below and the second edit can go through.
    other.exec("COMMIT");
    // Nothing was written, so the job is still due; once the holder lets go the edit
    // goes through.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM jobs WHERE JOB_PROCESSED = 1"), 0);
    ASSERT_TRUE(jobs.edit());
    EXPECT_EQ(jobs.state(), TableState::Edit);
    jobs.cancel();
}

TEST(DataModule, CascadesLookupsAndModemEvents) {
    OpenedDm o;
    Tdm& dm = o.dm;
    for (const char* p : {"555%", "777%"}) {
        dm.PatternTable->append();
        dm.PatternTable->set("PATTERN", p);
        dm.PatternTable->post();
        // Only EMAIL is set here. PATTERN is filled in from the current row of PatternTable, which
        // the counts by pattern below depend on.
        for (const char* e : {"a@x", "b@x", "c@x"}) {
            dm.PemailTable->append();
            dm.PemailTable->set("EMAIL", e);
            dm.PemailTable->post();
        }
    }
    ASSERT_TRUE(dm.PatternTable->findKey({"555%"}));
    dm.PatternTable->deleteRecord();
    // A raw connection counts the rows in the file itself, so no filter of PemailTable can hide
    // rows left behind. Of six addresses, the three of "777%" must remain.
    RawConn pem(o.df.path() / "pemails.dat");
    EXPECT_EQ(pem.scalar("SELECT count(*) FROM pemails WHERE PATTERN = '555%'"), 0);
    EXPECT_EQ(pem.scalar("SELECT count(*) FROM pemails WHERE PATTERN = '777%'"), 3);

    dm.Clienttable->append();
    dm.Clienttable->set("CLIENT_NAME", "SALES-PC");
    dm.Clienttable->set("CLIENT_PRIORITY", 7);
    dm.Clienttable->post();
    // The first machine differs from the client's name only in case and still finds its priority;
    // the second matches no client, so its priority is null.
    for (const char* machine : {"sales-pc", "nobody"}) {
        dm.JobTable->append();
        dm.JobTable->set("JOB_SUBMITTERCOMPUTERNAME", machine);
        dm.JobTable->post();
    }
    dm.JobTable->first();
    // JOB_PRIORITY is looked up for the current job, so moving to the next row changes the answer.
    EXPECT_EQ(dm.JOB_PRIORITY().asInt(), 7);
    dm.JobTable->next();
    EXPECT_TRUE(dm.JOB_PRIORITY().isNull());

    int changes = 0;
    dm.ModemTable->append();
    dm.ModemTable->set("MODEM_NUMBER", 1);
    dm.ModemTable->post();  // no settings dialog: nothing to tell
    // The callback is set only after the first post, so the count covers the edited modem and the
    // deleted one: 2.
    dm.modemsChanged = [&] { ++changes; };
    ASSERT_TRUE(dm.ModemTable->edit());
    dm.ModemTable->set("MODEM_COMPORT", 2);
    dm.ModemTable->post();
    dm.ModemTable->deleteRecord();
    EXPECT_EQ(changes, 2);
}

TEST(TableFuncs, PurgeRemoteSubmitsKeepsExactlyTheOpenOnes) {
    kvtest::DataFolder df;
    ASSERT_TRUE(runBuildScript(df.path(), "RemoteSubmits", kvtest::scriptDir()));
    RawConn rs(df.path() / "RemoteSubmits.dat");
    // A row goes only when both flags are set and its date is before the cut-off. Jobs 1, 4 and 6
    // meet both conditions. Jobs 2 and 3 each lack one flag, and job 5 is dated on the cut-off day
    // itself, so these three stay.
    ASSERT_EQ(rs.exec("INSERT INTO remotesubmits (JOB, DATERECEIVED, SUBMITACKED, PROCACKED) VALUES"
                      " (1, '2024-05-01', 1, 1), (2, '2024-05-01', 1, 0), (3, '2024-05-01', 0, 1),"
                      " (4, '2024-05-09', 1, 1), (5, '2024-05-10', 1, 1), (6, '2024-04-30', 1, 1)"),
              SQLITE_OK);
    PurgeRemoteSubmits(df.path(), "2024-05-10");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(rs.db, "SELECT group_concat(JOB) FROM (SELECT JOB FROM remotesubmits ORDER BY JOB)", -1, &st,
                       nullptr);
    sqlite3_step(st);
    // The text belongs to the statement, so it has to be compared before the statement is
    // finalized.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2,3,5");
    sqlite3_finalize(st);
    // The default cut-off is two days back: yesterday's row stays.
    std::time_t t = std::time(nullptr) - 24 * 3600;
    std::tm tm{};
    // The date is built in local time; 16 bytes hold its ten characters and the closing zero.
    localtime_r(&t, &tm);
    char yesterday[16];
    std::strftime(yesterday, sizeof yesterday, "%Y-%m-%d", &tm);
    ASSERT_EQ(rs.exec(std::string("INSERT INTO remotesubmits (JOB, DATERECEIVED, SUBMITACKED, PROCACKED) VALUES (7, '") +
                      yesterday + "', 1, 1)"),
              SQLITE_OK);
    PurgeRemoteSubmits(df.path());
    // Jobs 2, 3 and 7 are left. Job 5 survived the first purge but is older than the default
    // cut-off, so this one takes it.
    EXPECT_EQ(rs.scalar("SELECT count(*) FROM remotesubmits"), 3);
    // No gateway table: nothing happens, nothing is raised.
    kvtest::TempDir empty;
    EXPECT_NO_THROW(PurgeRemoteSubmits(empty.path(), "2024-05-10"));
}

TEST(TableFuncs, FieldDefExistsAndTryRepairTable) {
    kvtest::DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    // Column names are matched without case. A table without a file raises an error, so false
    // means only that the column is absent.
    EXPECT_TRUE(FieldDefExists(jobs, "job_onhold"));
    EXPECT_FALSE(FieldDefExists(jobs, "JOB_NOSUCH"));
    Table logs(db, "sentlogs");  // no file yet
    EXPECT_THROW(FieldDefExists(logs, "FS_LOG"), DbError);

    {
        Transaction tx(db, {"jobs"});
        // 300 blobs of 2000 bytes make about 600,000 bytes, so the damage written below at 122,880
        // to 131,072 falls well inside the file.
        for (int i = 0; i < 300; ++i)
            tx.execute("INSERT INTO jobs (JOB_SENDTO, JOB_APFBLOB) VALUES ('x', ?)", {Blob{std::string(2000, 'b')}});
        tx.commit();
    }
    // An open connection could still answer from its cache or hold the file, so all are closed
    // before the bytes are overwritten.
    db.closeConnections();
    {
        std::fstream f(df.path() / "Jobs.Dat", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096L * 30);
        std::string junk(4096L * 2, '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // The index is chosen before the repair to show that the table comes back open and with the
    // same order.
    jobs.setIndexName("BYPROCESSED");
    EXPECT_TRUE(TryRepairTable(jobs, kvtest::scriptDir()));
    EXPECT_TRUE(jobs.active());
    EXPECT_EQ(jobs.indexName(), "BYPROCESSED");
    // Rows on the overwritten pages may be lost. The limit allows up to 49 of the 300 to go, so it
    // proves a rescue of the rest and not an empty rebuilt table.
    EXPECT_GT(jobs.recordCount(), 250);
    // A file that is not ours is never repaired.
    kvtest::writeFile(df.path() / "rejects.dat", "not a table");
    Table rejects(db, "rejects");
    EXPECT_FALSE(TryRepairTable(rejects, kvtest::scriptDir()));
    EXPECT_EQ(kvtest::readFile(df.path() / "rejects.dat"), "not a table");
}
