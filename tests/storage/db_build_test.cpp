// Building a data folder from the scripts, and refusing files that are not ours.
#include "db_test_util.h"
#include "storage/dbregistry.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

namespace {

// Joins the schema SQL of the table files present, in registry order, so two dumps of one folder
// can be compared as text. Absent files are skipped, and rows are not covered.
std::string schemaDump(const fs::path& folder) {
    std::string out;
    for (const auto& t : allTables()) {
        fs::path f = folder / t.fileName;
        if (!fs::exists(f)) continue;
        out += t.fileName + ":";
        for (const auto& sql : RawConn(f).schema()) out += sql;
        out += "\n";
    }
    return out;
}

}  // namespace

TEST(BuildTables, EmptyFolderGetsEveryBaseTableThenNothingChanges) {
    DataFolder df;
    EXPECT_TRUE(df.build.newDatabase);
    EXPECT_TRUE(df.build.failures.empty());
    EXPECT_FALSE(fs::exists(df.path() / "CreateDB.Log"));
    for (const char* name : {"clients.dat", "Filters.dat", "forwarding.dat", "forwardingfilters.dat", "images.dat",
                             "Jobs.Dat", "kvmodems.dat", "kvsoptions.dat", "privacy.dat", "kvsrecv.dat",
                             "kvssent.dat", "KVStats.dat", "patterns.dat", "pemails.dat", "phones.dat", "login.dat",
                             "rejects.dat"})
        EXPECT_TRUE(fs::exists(df.path() / name)) << name;
    // No build leftovers beside the tables.
    for (const auto& e : fs::directory_iterator(df.path()))
        EXPECT_EQ(e.path().extension() == ".dat" || e.path().extension() == ".Dat", true) << e.path();
    RawConn opts(df.path() / "kvsoptions.dat");
    // The options table starts with one row. The schema dump wouldn't notice a second one, so the
    // count is checked again after the repeated build.
    EXPECT_EQ(opts.scalar("SELECT count(*) FROM kvsoptions"), 1);

    std::string before = schemaDump(df.path());
    // With true all the scripts are run. Tables that already exist are left alone, so nothing
    // counts as new.
    BuildResult again = BuildTables(df.path(), true, 0, kvtest::scriptDir());
    EXPECT_FALSE(again.newDatabase);
    EXPECT_EQ(schemaDump(df.path()), before);
    EXPECT_EQ(opts.scalar("SELECT count(*) FROM kvsoptions"), 1);
}

TEST(BuildTables, MissingOrFailingScriptIsLoggedAndOthersStillRun) {
    kvtest::TempDir scripts("kvscripts");
    for (const auto& e : fs::directory_iterator(kvtest::scriptDir()))
        if (e.path().extension() == ".sql") fs::copy_file(e.path(), scripts / e.path().filename().string());
    // Two kinds of failure are set up: one script is absent, and another is present but has a
    // stray comma that makes its SQL invalid.
    fs::remove(scripts / "buildfilters.sql");
    kvtest::writeFile(scripts / "buildlogin.sql", "CREATE TABLE login (COMPUTERNAME VARCHAR(40),);");
    kvtest::TempDir data("kvdata");
    BuildResult r = BuildTables(data.path(), true, 0, scripts.path());
    ASSERT_EQ(r.failures.size(), 2u);
    std::string log = kvtest::readFile(data / "CreateDB.Log");
    // Each failure is logged under its script's name, followed by " --- " and the reason.
    EXPECT_NE(log.find("buildfilters.sql --- "), std::string::npos) << log;
    EXPECT_NE(log.find("buildlogin.sql --- "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(data / "Filters.dat"));
    EXPECT_FALSE(fs::exists(data / "login.dat"));
    EXPECT_TRUE(fs::exists(data / "rejects.dat"));
    // The folder still counts as new, though two of its tables could not be built.
    EXPECT_TRUE(r.newDatabase);
    // Only the failed build's aside file could be left: none is.
    for (const auto& e : fs::directory_iterator(data.path()))
        EXPECT_EQ(e.path().string().find(".build-"), std::string::npos) << e.path();
}

TEST(BuildTables, SingleScriptRuns) {
    struct Case {
        int number;
        bool deleteOptionsFirst;
        bool expectNew;
    };
    // Script 7 rebuilds the options table deleted just before, so something new is reported.
    // Script 5 finds the jobs table already there. Number 99 matches no script, which does nothing
    // and is not a failure.
    for (Case c : {Case{7, true, true}, Case{5, false, false}, Case{99, false, false}}) {
        DataFolder df;
        if (c.deleteOptionsFirst) fs::remove(df.path() / "kvsoptions.dat");
        BuildResult r = BuildTables(df.path(), false, c.number, kvtest::scriptDir());
        EXPECT_EQ(r.newDatabase, c.expectNew) << c.number;
        EXPECT_TRUE(r.failures.empty());
        EXPECT_FALSE(fs::exists(df.path() / "CreateDB.Log"));
    }
}

TEST(TableFiles, ForeignFileIsRefusedAndLeftAsItWas) {
    kvtest::TempDir data("kvdata");
    const std::string foreign = "this is somebody else's file, not a table\n";
    kvtest::writeFile(data / "Jobs.Dat", foreign);
    // An SQLite file that is not ours (no application id) is foreign too.
    { RawConn other(data / "kvssent.dat"); other.exec("CREATE TABLE x(a)"); }
    // The bytes are read only after the scoped connection above has closed, so they show the
    // finished file.
    std::string otherBytes = kvtest::readFile(data / "kvssent.dat");

    BuildResult r = BuildTables(data.path(), true, 0, kvtest::scriptDir());
    std::string log = kvtest::readFile(data / "CreateDB.Log");
    // A foreign file under a table's name counts as a failure of that table's script, and the
    // build leaves it in place.
    EXPECT_NE(log.find("buildjobs.sql --- The file"), std::string::npos) << log;
    EXPECT_NE(log.find("buildsent.sql --- The file"), std::string::npos) << log;

    Database db(data.path());
    Table jobs(db, "jobs");
    // A try block is used because the kind of the error matters, not only that one is thrown.
    try {
        jobs.open();
        FAIL() << "opened a foreign file";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbErrorKind::ForeignFormat);
    }
    // Repairing and recreating would both replace the file's content, so they have to make the
    // same check before they touch it.
    EXPECT_THROW(repairTable(data / "Jobs.Dat"), DbError);
    EXPECT_THROW(recreateTable(data / "kvssent.dat", "CREATE TABLE kvssent(a)"), DbError);
    EXPECT_EQ(kvtest::readFile(data / "Jobs.Dat"), foreign);
    EXPECT_EQ(kvtest::readFile(data / "kvssent.dat"), otherBytes);
}

// The file keeps our application id and only its user_version is raised by one. The refusal
// therefore comes from the version, and it has an error kind of its own, apart from a foreign
// file.
TEST(TableFiles, NewerFileIsRefused) {
    DataFolder df;
    { RawConn c(df.path() / "clients.dat"); c.exec("PRAGMA user_version=" + std::to_string(kFormatVersion + 1)); }
    Database db(df.path());
    Table t(db, "clients.dat");
    try {
        t.open();
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbErrorKind::NewerVersion);
    }
}

TEST(Registry, LooksUpNamesWithoutCase) {
    struct Case {
        const char* name;
        const char* file;
        int script;
    };
    // A table is found by its name or its file name in any letter case, and the result carries the
    // registry's own spelling: "FILTERS.DAT" gives "Filters.dat".
    for (Case c : {Case{"Jobs.Dat", "Jobs.Dat", 5}, Case{"jobs", "Jobs.Dat", 5}, Case{"KVSSent", "kvssent.dat", 10},
                   Case{"Recvlogs", "recvlogs.dat", -1}, Case{"FILTERS.DAT", "Filters.dat", 1},
                   Case{"remotesubmits.dat", "RemoteSubmits.dat", -1}, Case{"PEmails", "pemails.dat", 13}}) {
        const TableInfo* t = findTable(c.name);
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->fileName, c.file);
        EXPECT_EQ(t->scriptIndex, c.script);
    }
    // An unknown name gives a null pointer, so callers have to check before using the result.
    EXPECT_EQ(findTable("nosuch"), nullptr);
    // A file stored under other letter case is found.
    kvtest::TempDir d;
    kvtest::writeFile(d / "JOBS.DAT", "x");
    // The name comes back as it stands on disk, not as the registry spells it. On a file system
    // that tells case apart, "Jobs.Dat" would not open this file.
    EXPECT_EQ(tableFilePath(d.path(), tableInfo("jobs")).filename(), "JOBS.DAT");
}
