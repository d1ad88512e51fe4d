// Links planted in the data folder by a client: the storage layer's writers (start log,
// build log, blobs saved and extracted, folders ensured, emptied and files deleted) never
// reach through them, and each is named.
#include <gtest/gtest.h>

#include "db_test_util.h"
#include "platform/sharedfiles.h"
#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/upgrade.h"
#include "storage/zipblob.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Every entry below a folder: bytes and mode, so that any write or grant shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        files[fs::relative(it->path(), root).string()] =
            (it->is_regular_file() ? kvtest::readFile(it->path()) : std::string("<entry>")) + " mode " +
            std::to_string(st.st_mode & 07777);
    }
    return files;
}

struct Case {
    const char* what;
    const char* link;    // in the data folder
    const char* target;  // in the outside folder
    std::function<void(const fs::path& data, db::Table& jobs)> act;
};

TEST(PlantedLinks, StorageWritersNeitherFollowNorStopAtThem) {
    kvtest::DataFolder df;
    kvtest::TempDir outside("kvoutside");
    fs::create_directories(outside / "folder");
    kvtest::writeFile(outside / "folder" / "tmpl.cpt", "outside template");
    kvtest::writeFile(outside / "victim.txt", "outside file");
    ::chmod((outside / "victim.txt").c_str(), 0600);  // writable, so a write through a link shows without privileges too
    ::chmod((outside / "folder" / "tmpl.cpt").c_str(), 0600);

    std::vector<std::string> lines;
    const int ticket = setLinkRefusalSink([&](const std::string& l) { lines.push_back(l); });

    db::Database db(df.path());
    db::Table jobs(db, "jobs");
    jobs.open();
    jobs.append();
    jobs.setBlob("JOB_COVERBLOB", "template row bytes");
    jobs.post();
    {
        const fs::path apf = df.path() / "doc.apf";
        kvtest::writeFile(apf, "document");
        ASSERT_TRUE(jobs.edit());
        ASSERT_TRUE(db::CompressFileToBlob(jobs, "JOB_APFBLOB", apf));
        jobs.post();
        fs::remove(apf);
    }

    const std::vector<Case> cases = {
        {"start log", "FileLog.log", "victim.txt",
         [](const fs::path& d, db::Table&) { db::saveFileLog(d, {"Field X exists in y"}); }},
        {"build log", "CreateDB.Log", "victim.txt",
         [](const fs::path& d, db::Table&) {
             kvtest::TempDir noScripts("kvnoscripts");
             db::BuildTables(d, false, 5, noScripts.path());  // the missing script is logged
         }},
        {"template blob into a linked cover-page folder", "CoverPages1", "folder",
         [](const fs::path& d, db::Table& t) {
             EXPECT_THROW(t.saveBlobToFile("JOB_COVERBLOB", d / "CoverPages1" / "tmpl.cpt"), db::DbError);
         }},
        {"document extracted into a linked work folder", "SendingOnModem1", "folder",
         [](const fs::path& d, db::Table& t) {
             EXPECT_FALSE(db::ExtractBlobToFile(t, "JOB_APFBLOB", d / "SendingOnModem1" / "TempApf1.apf"));
         }},
        {"linked folder ensured (grants on its files)", "CoverPages2", "folder",
         [](const fs::path& d, db::Table&) { EnsureFolder((d / "CoverPages2").string()); }},
        {"file deleted through a linked folder", "CoverPages3", "folder",
         [](const fs::path& d, db::Table&) { EXPECT_FALSE(ForceDeleteFile((d / "CoverPages3" / "tmpl.cpt").string())); }},
        {"linked folder emptied", "Receiving", "folder",
         [](const fs::path& d, db::Table&) { DeleteFolderContents((d / "Receiving").string()); }},
        {"folder ensured inside a linked folder", "Sending", "folder",
         [](const fs::path& d, db::Table&) { EnsureFolder((d / "Sending" / "SendingOnModem2").string()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path link = df.path() / c.link;
        fs::create_symlink(outside / c.target, link);
        const auto before = snapshot(outside.path());
        lines.clear();
        c.act(df.path(), jobs);
        EXPECT_EQ(snapshot(outside.path()), before);
        bool named = false;
        for (const auto& l : lines) named = named || l.find(link.string()) != std::string::npos;
        EXPECT_TRUE(named);
    }
    clearLinkRefusalSink(ticket);

    // The work goes on: the same writers work in real folders beside the links.
    fs::create_directories(df.path() / "working");
    db::saveFileLog(df.path() / "working", {"line"});
    EXPECT_EQ(kvtest::readFile(df.path() / "working" / "FileLog.log"), "line\n");
    EnsureFolder((df.path() / "CoverPages9").string());
    jobs.saveBlobToFile("JOB_COVERBLOB", df.path() / "CoverPages9" / "tmpl.cpt");
    EXPECT_EQ(kvtest::readFile(df.path() / "CoverPages9" / "tmpl.cpt"), "template row bytes");
}

}  // namespace

namespace {

// A copy of a real table kept outside, and a link to it planted at the table's name: the
// rows a client or a server session would write never reach the copy. Every connection
// (one table, attached tables, a snapshot into a linked folder) is refused and the link is
// named once however often it is met; the next build removes the link, names it, and the
// table is made anew beside it.
TEST(PlantedLinks, TableFilesAreNeverOpenedThroughALink) {
    kvtest::DataFolder df;
    kvtest::TempDir outside("kvoutside");
    for (const char* table : {"kvssent.dat", "Jobs.Dat"}) {
        fs::copy_file(df.path() / table, outside.path() / table);
        fs::remove(df.path() / table);
        fs::create_symlink(outside.path() / table, df.path() / table);
    }
    fs::create_directories(outside.path() / "day");
    kvtest::writeFile(outside.path() / "day" / "kvsrecv.dat", "not a table");
    fs::create_symlink(outside.path() / "day", df.path() / "day");
    const auto before = snapshot(outside.path());

    std::vector<std::string> lines;
    const int ticket = setLinkRefusalSink([&](const std::string& l) { lines.push_back(l); });
    {
        db::Database db(df.path());
        for (int round = 0; round < 3; ++round) {
            EXPECT_THROW(db.execute({"kvssent"}, "INSERT INTO kvssent (FS_JOB) VALUES (7)"), db::DbError);
            db.closeConnections();
            // Attached beside a sound table.
            EXPECT_THROW(db.select({"kvsrecv", "jobs"}, "SELECT count(*) FROM jobs"), db::DbError);
            db.closeConnections();
        }
        EXPECT_EQ(db.select({"kvsrecv"}, "SELECT count(*) FROM kvsrecv")[0][0].asInt(), 0);  // the others work on
        EXPECT_THROW(db::copyTableFile(df.path() / "kvsrecv.dat", df.path() / "day" / "kvsrecv.dat"), db::DbError);
        EXPECT_THROW(db::recreateTable(df.path() / "Jobs.Dat", "CREATE TABLE jobs (JOB_INDEX INTEGER)"), db::DbError);
    }
    EXPECT_EQ(snapshot(outside.path()), before);
    for (const char* table : {"kvssent.dat", "Jobs.Dat"}) {
        const std::string line = linkRefusalText((df.path() / table).string());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << table;
    }

    // A start's build takes the links away (named) and builds the tables as missing ones.
    lines.clear();
    db::BuildTables(df.path(), true, 0, kvtest::scriptDir());
    for (const char* table : {"kvssent.dat", "Jobs.Dat"}) {
        EXPECT_FALSE(fs::is_symlink(df.path() / table)) << table;
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Removed link: " + (df.path() / table).string()), lines.end());
    }
    clearLinkRefusalSink(ticket);
    db::Database db(df.path());
    db.execute({"kvssent"}, "INSERT INTO kvssent (FS_JOB) VALUES (7)");
    EXPECT_EQ(db.select({"kvssent", "jobs"}, "SELECT count(*) FROM kvssent")[0][0].asInt(), 1);
    EXPECT_EQ(snapshot(outside.path()), before);
}

}  // namespace
