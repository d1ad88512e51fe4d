// Repair and optimisation over the main data module on real table files: a sound table,
// damaged rows rebuilt, damaged definitions made anew from the script with the damaged
// file kept aside, and a file that is not ours left alone.
#include "maint_support.h"

#include "maintenance/repair.h"
#include "storage/datamod.h"

#include <fstream>
#include <map>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

// Overwrites `length` bytes at `offset` with a pattern.
void scribble(const fs::path& file, std::streamoff offset, size_t length) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    const std::string junk(length, '\x5a');
    f.write(junk.data(), std::streamsize(junk.size()));
}

std::vector<fs::path> asideCopies(const fs::path& folder, const std::string& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n != file && n.rfind(file + ".", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".bak")
            out.push_back(e.path());
    }
    return out;
}

struct RepairRun {
    std::map<std::string, std::vector<std::string>> statuses;
    std::vector<std::string> warnings, bar;
    std::vector<int> overall;
    void run(kv::db::Tdm& dm) {
        mt::RepairAndOptimize(dm, programDir(),
                              {[this](const std::string& t, const std::string& s) { statuses[t].push_back(s); },
                               [this](const std::string& s) { bar.push_back(s); },
                               [this](int p) { overall.push_back(p); },
                               [this](const std::string& s) { warnings.push_back(s); }});
    }
};

TEST(Repair, DamagedTablesAreRebuiltOrMadeAnewWithTheDamagedFileKeptAsideAndEveryTableOpensAgain) {
    MaintFolder folder;
    kv::db::Tdm dm;
    dm.setDataFolder(folder.path());
    dm.ForceAllTablesOpen();
    dm.SendTable->setIndexName("BYDATE");
    {
        RawConn c(folder.path() / "kvssent.dat");
        RawConn r(folder.path() / "kvsrecv.dat");
        c.exec("BEGIN");
        r.exec("BEGIN");
        for (int i = 1; i <= 300; ++i) {
            c.exec("INSERT INTO kvssent (FS_SENTTO, FS_APFBLOB) VALUES ('to " + std::to_string(i) +
                   "', zeroblob(1500))");
            r.exec("INSERT INTO kvsrecv (RF_RECVFROM) VALUES ('from " + std::to_string(i) + "')");
        }
        c.exec("COMMIT");
        r.exec("COMMIT");
    }
    dm.database().closeConnections();
    // Rows of the sent faxes damaged in the middle of the file; the received faxes' table
    // definitions (page 1 past the file header) damaged; the options a file of another program.
    const fs::path sent = folder.path() / "kvssent.dat";
    const fs::path recv = folder.path() / "kvsrecv.dat";
    const fs::path opts = folder.path() / "kvsoptions.dat";
    scribble(sent, std::streamoff(fs::file_size(sent) / 2), 6000);
    scribble(recv, 100, 3000);
    const std::string damagedRecv = readFile(recv);
    writeFile(opts, "plain text of another program, not a table");

    RepairRun run;
    run.run(dm);

    EXPECT_EQ(run.statuses["kvsrecv"], (std::vector<std::string>{"Closing...", "Opened Exclusive...", "Repair Failed",
                                                                 "Repair Failed/Rebuilt"}));
    EXPECT_NE(std::find(run.warnings.begin(), run.warnings.end(),
                        "Corruption in Table: kvsrecv could not be repaired.  A new (empty) file will be created."),
              run.warnings.end());
    const auto recvAside = asideCopies(folder.path(), "kvsrecv.dat");
    ASSERT_FALSE(recvAside.empty());
    EXPECT_TRUE(std::any_of(recvAside.begin(), recvAside.end(), [&](const fs::path& p) { return readFile(p) == damagedRecv; }));
    EXPECT_EQ(kv::db::checkTable(recv), std::vector<std::string>{"ok"});

    EXPECT_EQ(run.statuses["KVSSent"], (std::vector<std::string>{"Closing...", "Opened Exclusive...", "Repaired",
                                                                "Optimized"}));
    EXPECT_FALSE(asideCopies(folder.path(), "kvssent.dat").empty());
    EXPECT_EQ(kv::db::checkTable(sent), std::vector<std::string>{"ok"});
    const int64_t kept = RawConn(sent).scalar("SELECT count(*) FROM kvssent");
    EXPECT_GT(kept, 0);  // the readable rows survive
    EXPECT_LE(kept, 300);

    ASSERT_EQ(run.statuses["kvsoptions"].size(), 3u);
    EXPECT_EQ(run.statuses["kvsoptions"][2].rfind("Repair Failed - ", 0), 0u) << run.statuses["kvsoptions"][2];
    EXPECT_EQ(readFile(opts), "plain text of another program, not a table");
    EXPECT_TRUE(asideCopies(folder.path(), "kvsoptions.dat").empty());

    EXPECT_EQ(run.statuses["Jobs.Dat"].back(), "Optimized");
    EXPECT_TRUE(asideCopies(folder.path(), "Jobs.Dat").empty());  // a sound table is only compacted
    EXPECT_EQ(run.bar.back(), "Repair/Optimize Complete");
    EXPECT_EQ(run.overall.back(), 100);

    // Every table but the foreign one is open again, the sent faxes with their index.
    for (auto* t : dm.tables())
        if (t->name() != "kvsoptions") {
            EXPECT_TRUE(t->active()) << t->name();
        }
    EXPECT_EQ(dm.SendTable->indexName(), "BYDATE");
    dm.closeAll();
}

}  // namespace
}  // namespace kvtest
