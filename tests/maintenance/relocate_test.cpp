// Relocation of the data folder on real table files, with a share manager that keeps its
// shares in memory: success moves data module, share and DataPath together; every failure
// leaves all three where they were.
#include "maint_support.h"

#include "maintenance/relocate.h"
#include "platform/accessrights.h"
#include "platform/folders.h"
#include "storage/datamod.h"
#include "storage/settings.h"

#include <map>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

// Shares live in a map from share name to folder, so a test can set them up and read them back
// directly.
class MemoryShares : public kv::ShareManager {
public:
    std::map<std::string, std::string> shares;
    // When set, DeleteShare fails and leaves the map as it was, so the old share can still be
    // checked afterwards.
    bool refuseDelete = false;
    bool ShareExists(const std::string& n) override { return shares.count(n) > 0; }
    // The count check comes first because operator[] would insert an empty entry for an unknown
    // name, and ShareExists would then report it.
    std::string GetSharePath(const std::string& n) override { return shares.count(n) ? shares[n] : std::string(); }
    std::string FindShareForFolder(const std::string&) override { return {}; }
    bool CreateShare(const std::string& folder, const std::string& n) override {
        // A name already in use succeeds only for the same folder and is never pointed elsewhere,
        // so moving a share takes a DeleteShare first.
        if (shares.count(n)) return shares[n] == folder;
        shares[n] = folder;
        return true;
    }
    bool DeleteShare(const std::string& n) override {
        if (refuseDelete) return false;
        shares.erase(n);
        return true;
    }
    std::string lastError() const override { return {}; }
};

// Members are destroyed in reverse order, so the data module goes before the temporary folders its
// tables lie in.
struct RelocateFixture {
    TempDir config{"kvrelocatecfg"};
    MaintFolder old;
    TempDir newParent{"kvrelocatenew"};
    // Must stay below newParent, whose path this initializer reads.
    fs::path target = newParent.path() / "data";
    kv::db::Tdm dm;
    MemoryShares shares;
    std::vector<std::string> warnings, information;
    ProcessState state;
    RelocateFixture() {
        // Comes before WriteDataPath, so that the path is stored with the temporary home in force.
        state.home(config.path());
        kv::DataPath = old.path().string();
        kv::WriteDataPath(kv::DataPath);
        fs::create_directories(target);
        shares.shares[mt::kDataShareName] = old.path().string();
        dm.setDataFolder(old.path());
        dm.ForceAllTablesOpen();
        // A marker row: the success test looks for it in the target to tell the relocated table
        // from the one that was there before.
        dm.database().execute({"jobs"}, "INSERT INTO jobs (JOB_MEMO) VALUES ('moved with the data')");
    }
    ~RelocateFixture() {
        dm.closeAll();
    }
    bool relocate() {
        return mt::RelocateData(dm, target, shares,
                                {{}, [this](const std::string& s) { warnings.push_back(s); },
                                 [this](const std::string& s) { information.push_back(s); }});
    }
    // Checks the global DataPath and the stored one separately, since either could change alone.
    // The active job table shows that the module is usable again after the failure.
    void expectStillOld() {
        EXPECT_EQ(dm.database().folder(), old.path());
        EXPECT_EQ(kv::DataPath, old.path().string());
        EXPECT_EQ(kv::ReadDataPath(), old.path().string());
        EXPECT_EQ(shares.GetSharePath(mt::kDataShareName), old.path().string());
        EXPECT_TRUE(dm.JobTable->active());
    }
};

TEST(Relocate, SuccessMovesTablesShareDataModuleAndDataPathTogether) {
    RelocateFixture f;
    // A table of that name already in the target is replaced without a question.
    {
        MaintFolder other;
        // The connection is a temporary and ends with this statement, before the file is copied.
        RawConn(other.path() / "Jobs.Dat").exec("INSERT INTO jobs (JOB_MEMO) VALUES ('stale')");
        fs::copy_file(other.path() / "Jobs.Dat", f.target / "Jobs.Dat");
    }
    ASSERT_TRUE(f.relocate()) << (f.warnings.empty() ? "" : f.warnings.front());
    EXPECT_TRUE(f.warnings.empty());
    EXPECT_EQ(f.information.back(), "Relocate data files is complete, please shutdown and restart the fax server.");
    EXPECT_EQ(f.dm.database().folder(), f.target);
    EXPECT_EQ(kv::DataPath, f.target.string());
    EXPECT_EQ(kv::ReadDataPath(), f.target.string());
    EXPECT_EQ(f.shares.GetSharePath(mt::kDataShareName), f.target.string());
    for (auto* t : f.dm.tables()) {
        EXPECT_TRUE(fs::exists(f.target / t->info().fileName)) << t->name();
        EXPECT_TRUE(fs::exists(f.old.path() / t->info().fileName)) << t->name();  // the old folder keeps its copy
        EXPECT_TRUE(t->active()) << t->name();
    }
    // Exactly one row, the marker, proves that the target's table was replaced and not merged with
    // the stale one.
    const auto rows = f.dm.database().select({"jobs"}, "SELECT JOB_MEMO FROM jobs");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].asString(), "moved with the data");
}

TEST(Relocate, AFailedCopyOrAShareThatCannotMoveLeavesTheOldFolderShareAndDataPathInUse) {
    {
        // Each failure has its own scope, so the first fixture is torn down before the second sets
        // the home and DataPath again.
        RelocateFixture f;
        // A file of another program under a table's name in the target: the copy fails.
        writeFile(f.target / "kvsrecv.dat", "another program's file");
        EXPECT_FALSE(f.relocate());
        EXPECT_EQ(f.warnings, std::vector<std::string>{"File move failed"});
        f.expectStillOld();
        // Unlike the stale Jobs.Dat in the success test, which is a real table, a foreign file is
        // not overwritten.
        EXPECT_EQ(readFile(f.target / "kvsrecv.dat"), "another program's file");
    }
    {
        RelocateFixture f;
        f.shares.refuseDelete = true;
        EXPECT_FALSE(f.relocate());
        EXPECT_EQ(f.warnings, std::vector<std::string>{"The share KORVELFAXSERVER COULD NOT be re-assigned"});
        f.expectStillOld();
        // The share is dealt with before any file is copied, so a refusal there leaves the target
        // untouched.
        EXPECT_TRUE(fs::is_empty(f.target));  // nothing copied
    }
}

TEST(Relocate, ChoosingAFolder) {
    TempDir dir("kvchoice");
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "new");
    const fs::path data = dir.path() / "data";
    struct Case {
        fs::path choice, shown;
        mt::RelocateChoice expected;
    };
    // A trailing slash or a detour through ".." still counts as the data folder. The folder "new"
    // gives Unchanged when it is already the one shown, and Take when nothing is shown.
    const Case cases[] = {
        {data, {}, mt::RelocateChoice::AlreadyThere},
        {data / "", {}, mt::RelocateChoice::AlreadyThere},
        {dir.path() / "new" / ".." / "data", {}, mt::RelocateChoice::AlreadyThere},
        {dir.path() / "new", dir.path() / "new", mt::RelocateChoice::Unchanged},
        {"/", {}, mt::RelocateChoice::Root},
        {dir.path() / "new", {}, mt::RelocateChoice::Take},
    };
    for (const auto& c : cases) EXPECT_EQ(mt::CheckRelocateChoice(c.choice, data, c.shown), c.expected) << c.choice;
}

}  // namespace
}  // namespace kvtest
