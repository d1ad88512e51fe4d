// The database status list, the maintenance log and the transmission log on real files.
#include "maint_support.h"

#include "maintenance/threadpurge.h"
#include "maintenance/viewers.h"
#include "storage/datamod.h"
#include "storage/zipblob.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

// The name must match exactly, case included. The pointer leads into s.rows, so it is valid only
// while that status lives; null means no such row, hence the ASSERT_TRUE after each call.
const mt::TableStatusRow* rowNamed(const mt::TableStatus& s, const std::string& name) {
    for (const auto& r : s.rows)
        if (r.name == name) return &r;
    return nullptr;
}

TEST(Viewers, TableStatusListsEveryTableWithItsCountsFileAndState) {
    MaintFolder folder;
    kv::db::Tdm dm;
    dm.setDataFolder(folder.path());
    dm.ForceAllTablesOpen();
    EXPECT_FALSE(mt::BuildTableStatus(dm).someClosed);
    // Written through a separate connection, past the data module, so the record count must come
    // from the table as it now stands.
    RawConn(folder.path() / "kvssent.dat").exec("INSERT INTO kvssent (FS_SENTTO) VALUES ('a'), ('b')");
    dm.JobTable->close();
    // Replaces the whole mode: read for owner and group, nothing for others. The table is already
    // open at this point, yet its row must report the new state.
    fs::permissions(folder.path() / "kvsrecv.dat", fs::perms::owner_read | fs::perms::group_read);
    const auto status = mt::BuildTableStatus(dm);
    EXPECT_EQ(status.dataPath, folder.path().string());
    EXPECT_EQ(status.rows.size(), dm.tables().size());
    EXPECT_TRUE(status.someClosed);

    const auto* sent = rowNamed(status, "KVSSent.dat");  // no extension: ".dat" added
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->records, "2");
    // The size is grouped text, so the expected value goes through the same FormatCount.
    EXPECT_EQ(sent->fileSize, mt::FormatCount(int64_t(fs::file_size(folder.path() / "kvssent.dat"))));
    EXPECT_EQ(sent->open, "Yes");
    EXPECT_EQ(sent->exclusive, "No");
    EXPECT_EQ(sent->readWrite, "Yes");
    EXPECT_EQ(sent->fields, std::to_string(RawConn(folder.path() / "kvssent.dat").scalar("SELECT count(*) FROM pragma_table_info('kvssent')")));
    EXPECT_EQ(sent->security.rfind("owner ", 0), 0u) << sent->security;
    // Owner, group and others each end in a semicolon, which makes three.
    EXPECT_EQ(std::count(sent->security.begin(), sent->security.end(), ';'), 3);

    const auto* jobs = rowNamed(status, "Jobs.Dat");  // listed under its own name
    ASSERT_TRUE(jobs);
    // A closed table keeps its row and only its state changes.
    EXPECT_EQ(jobs->open, "No");
    const auto* recv = rowNamed(status, "kvsrecv.dat");
    ASSERT_TRUE(recv);
    EXPECT_EQ(recv->readWrite, "No");
    EXPECT_NE(recv->security.find("group "), std::string::npos);
    EXPECT_NE(recv->security.find(" r--;others ---;"), std::string::npos) << recv->security;
    dm.closeAll();
}

TEST(Viewers, MaintenanceLogIsReadWholeAndAMissingOneIsAnError) {
    TempDir dir("kvlog");
    // With no log in the folder the call throws; it does not return an empty text that could pass
    // for an empty log.
    EXPECT_THROW(mt::ReadMaintenanceLog(dir.path()), std::runtime_error);
    writeFile(dir.path() / "FileLog.log", "line one\nline two\n");
    const auto log = mt::ReadMaintenanceLog(dir.path());
    EXPECT_EQ(log.path, dir.path() / "FileLog.log");
    EXPECT_EQ(log.text, "line one\nline two\n");
}

TEST(Viewers, TransmissionLogComesOutOfItsRowOrSaysWhyNot) {
    MaintFolder folder;
    TempDir work("kvtrx");
    // The length is chosen for the caption: 12345 bytes appear as "12,345", the size of the
    // unpacked text and not of the zip in the row.
    const std::string text(12345, 'l');
    writeFile(work.path() / "call.log", text);
    ASSERT_TRUE(kv::db::ZipFile(work.path() / "call.log", work.path() / "one.zip"));
    const std::string oneFile = readFile(work.path() / "one.zip");
    kv::db::Database db(folder.path());
    // Row 1 holds a real zip and row 2 bytes that are none, for the found but not extracted case.
    db.execute({"kvssent"}, "INSERT INTO kvssent (FS_INDEX, FS_LOG) VALUES (1, ?), (2, ?)",
               {kv::db::Blob{oneFile}, kv::db::Blob{"not a zip archive"}});
    // Index 7 is not used among the sent faxes, so a lookup in the wrong table would find nothing.
    db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_INDEX, RF_LOG) VALUES (7, ?)", {kv::db::Blob{oneFile}});

    // The flag picks the table: true searches kvssent by FS_INDEX, false searches kvsrecv by
    // RF_INDEX.
    const auto sent = mt::LoadTransmissionLog(db, true, 1);
    EXPECT_TRUE(sent.found);
    EXPECT_TRUE(sent.extracted);
    EXPECT_EQ(sent.text, text);
    EXPECT_EQ(sent.caption, "Transmission Log 12,345 bytes");
    EXPECT_TRUE(mt::LoadTransmissionLog(db, false, 7).extracted);

    const auto damaged = mt::LoadTransmissionLog(db, true, 2);
    // The two flags are separate, so a viewer can tell a damaged log from a fax that has no row.
    EXPECT_TRUE(damaged.found);
    EXPECT_FALSE(damaged.extracted);
    EXPECT_FALSE(mt::LoadTransmissionLog(db, true, 99).found);
    EXPECT_FALSE(mt::LoadTransmissionLog(db, false, 1).found);
}

}  // namespace
}  // namespace kvtest
