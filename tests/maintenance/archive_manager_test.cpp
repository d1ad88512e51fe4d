// The archive manager on real archive and working tables: restore of selected rows with new
// keys, moves between archives, deletes, the folder tree, and the refusals of creating and
// deleting archives.
#include "maint_support.h"

#include "maintenance/archivemanager.h"
#include "platform/folders.h"
#include "storage/archivelist.h"
#include "storage/settings_fixture.h"

namespace kvtest {
namespace {

namespace mt = kv::maintenance;
namespace fs = std::filesystem;
using mt::ArchivePage;

// The explicit length of 7 keeps the zero byte, at which a plain C string would end; with the 500
// filler characters the blob is 507 bytes. A copy that went through text would shorten or change
// it.
const std::string kImage = std::string("II*\0\xff\r\n", 7) + std::string(500, 'x');

// Each test gets a fresh home with its own data folder and one listed, empty default archive.
// Tests add archived rows with addSent and read the table files back over separate connections, so
// they check what is on disk and not what the manager reports.
class ArchiveManagerTest : public CleanHome {
protected:
    MaintFolder data;
    void SetUp() override {
        CleanHome::SetUp();
        kv::DataPath = data.path().string();
        // The scripts are copied into the test's own program folder, so a test can move one away
        // to provoke the missing-script refusal without touching the source tree.
        for (const char* script : {"BuildSentArchive.sql", "BuildRecvArchive.sql"})
            fs::copy_file(scriptDir() / script, dir.path() / "program" / script);
        makeArchive(kv::kDefaultArchive, kv::GetArchivePath(kv::kDefaultArchive));
    }
    // Both tables are made before the name is listed, so a listed archive has its files. The
    // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    fs::path makeArchive(const std::string& name, const fs::path& folder) {
        std::string message;
        EXPECT_TRUE(kv::CreateArchiveTables(folder.string(), "S", message)) << message;
        EXPECT_TRUE(kv::CreateArchiveTables(folder.string(), "R", message)) << message;
        EXPECT_TRUE(kv::AddArchive(name, folder.string()));
        return folder;
    }
    // The caller picks the key, so a test can name rows by number later. The archive date is fixed
    // so that a move can be checked to carry it along. An empty faxFolder puts the row at the root
    // of the folder tree.
    static void addSent(const fs::path& folder, int key, const std::string& to, const std::string& faxFolder = "") {
        kv::db::Database db(folder);
        db.execute({"sentarchive"},
                   "INSERT INTO sentarchive (FS_INDEX, FS_DATEARCHIVED, FS_SENTTO, FS_APFBLOB, FOLDER) VALUES (?, "
                   "'2026-01-02', ?, ?, ?)",
                   {key, to, kv::db::Blob{kImage}, faxFolder});
    }
    static std::vector<std::string> texts(const fs::path& file, const std::string& sql) { return RawConn(file).texts(sql); }
    // Builds a confirmation callback that gives one fixed reply and records the question. The
    // vector is held by pointer and must outlive the callback.
    static mt::Ask answer(bool yes, std::vector<std::string>* asked) {
        return [yes, asked](const std::string& q) {
            asked->push_back(q);
            return yes;
        };
    }
};

// The working table already holds keys 1 and 2, so archived rows 2, 4 and 5 must get keys 3, 4 and
// 5. Reusing the archive keys would make row 2 collide with W2.
TEST_F(ArchiveManagerTest, RestoreMovesExactlyTheSelectedRowsUnderNewKeys) {
    const fs::path archive = kv::GetArchivePath(kv::kDefaultArchive);
    for (int k = 1; k <= 5; ++k) addSent(archive, k, "A" + std::to_string(k), "Customers\\2026");
    RawConn work(data.path() / "kvssent.dat");
    ASSERT_EQ(work.exec("INSERT INTO kvssent (FS_INDEX, FS_SENTTO) VALUES (1, 'W1'), (2, 'W2')"), SQLITE_OK);

    mt::ArchiveManager m(data.path());
    // The odd capitals check that an archive is found by name regardless of case.
    ASSERT_TRUE(m.OpenArchive("default ARCHIVE"));
    std::vector<std::string> progress;
    // Key 99 does not exist. It still takes a progress step, giving "4 of 4", but is not counted
    // in the result, which is 3.
    EXPECT_EQ(m.RestoreRows(ArchivePage::Sent, {2, 4, 5, 99},
                            [&](int, int, const std::string& text) { progress.push_back(text); }),
              3);
    EXPECT_EQ(progress, (std::vector<std::string>{"Restoring 1 of 4", "Restoring 2 of 4", "Restoring 3 of 4",
                                                  "Restoring 4 of 4"}));
    EXPECT_TRUE(m.sentRestored);
    EXPECT_FALSE(m.receivedRestored);
    // In SQL, joining with NULL gives NULL, so "1/W1/" also shows that a row inserted without a
    // folder holds an empty string.
    EXPECT_EQ(work.texts("SELECT FS_INDEX || '/' || FS_SENTTO || '/' || FOLDER FROM kvssent ORDER BY FS_INDEX"),
              (std::vector<std::string>{"1/W1/", "2/W2/", "3/A2/Customers\\2026", "4/A4/Customers\\2026",
                                        "5/A5/Customers\\2026"}));
    // The expected blob is spelled as a hex literal so the engine compares it byte for byte. The
    // loop uses unsigned char because 0xff in a signed char would give a negative table index. W1
    // and W2 have no blob, which leaves the three restored rows.
    EXPECT_EQ(work.scalar("SELECT count(*) FROM kvssent WHERE FS_APFBLOB = x'" + [] {
        std::string h;
        for (unsigned char ch : kImage) {
            static const char* d = "0123456789ABCDEF";
            h += d[ch >> 4];
            h += d[ch & 15];
        }
        return h;
    }() + "'"),
              3);
    EXPECT_EQ(texts(archive / "sentarchive.dat", "SELECT FS_INDEX FROM sentarchive ORDER BY 1"),
              (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(m.Rows(ArchivePage::Sent, "Customers\\2026").size(), 2u);
    // The root lists only rows whose own folder is empty; rows in subfolders do not show up there.
    EXPECT_TRUE(m.Rows(ArchivePage::Sent, "").empty());
    EXPECT_EQ(m.Summary().at(0).sentCount, "2");
}

TEST_F(ArchiveManagerTest, MoveAndDeleteSelectedRows) {
    const fs::path from = kv::GetArchivePath(kv::kDefaultArchive);
    const fs::path to = dir.path() / "2025";
    fs::create_directories(to);
    // The target archive as an older version made it: no FS_RAJOB yet.
    ASSERT_TRUE(kv::db::createTableFile(to / "sentarchive.dat",
                                        "CREATE TABLE sentarchive (FS_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "FS_DATEARCHIVED DATE, FS_TIMEARCHIVED TIME, FS_DATESENT DATE, FS_TIMESENT "
                                        "TIME, FS_SENTTO VARCHAR(60), FS_FAXNUMBER VARCHAR(100), FS_SENTFROM "
                                        "VARCHAR(60), FS_APFBLOB BLOB, FS_RESULT VARCHAR(60), FS_PAGESINFAX INTEGER, "
                                        "FS_COMSENDER INTEGER, FS_JOB INTEGER, FS_DURATION TIME, "
                                        "FS_RETRIEVEDBYSUBMITTER BOOLEAN, FS_WHENRETRIEVED TIMESTAMP, FF_FORWARDED "
                                        "BOOLEAN, FS_RECEIPT TEXT, FS_SUBMITTERCOMPUTERNAME VARCHAR(40), FS_BILLCODE "
                                        "VARCHAR(40), FS_COMPANY VARCHAR(40), FS_MEMO VARCHAR(60), FS_MODEMSENDER "
                                        "INTEGER, FS_LOG BLOB, FOLDER VARCHAR(250))"));
    std::string message;
    // Only the received table is built here, since the sent table was made by hand above in its
    // older shape.
    ASSERT_TRUE(kv::CreateArchiveTables(to.string(), "R", message));
    ASSERT_TRUE(kv::AddArchive("2025", to.string()));
    for (int k = 1; k <= 4; ++k) addSent(from, k, "S" + std::to_string(k));

    mt::ArchiveManager m(data.path());
    ASSERT_TRUE(m.OpenArchive(kv::kDefaultArchive));
    EXPECT_EQ(m.MoveQuestion("2025"), "The selected items will be moved from archive: Default Archive\nto archive: "
                                      "2025, Continue ?");
    std::string warning;
    // The target lacks a column that the source has, so a result of 2 with no warning shows that
    // the move copes with the difference.
    EXPECT_EQ(m.MoveRows(ArchivePage::Sent, {1, 3}, "2025", warning), 2);
    EXPECT_EQ(warning, "");
    // The archive date travels with the row.
    EXPECT_EQ(texts(to / "sentarchive.dat", "SELECT FS_SENTTO || '/' || FS_DATEARCHIVED FROM sentarchive ORDER BY 1"),
              (std::vector<std::string>{"S1/2026-01-02", "S3/2026-01-02"}));
    EXPECT_EQ(m.MoveRows(ArchivePage::Sent, {2}, "Nowhere", warning), 0);
    // An unlisted archive has an empty path, hence the two spaces after "directory:". Row 2 stays
    // where it was, and the delete below relies on that.
    EXPECT_EQ(warning, "The destination directory:  for archive: Nowhere does not exist !");

    std::vector<std::string> progress;
    // Key 3 was moved away above, so two of the three selected rows are deleted. The step number
    // counts deleted rows while the total is the selection size, so the last text is "2 of 3".
    // RestoreRows differs: it reports a step for a missing key too.
    EXPECT_EQ(m.DeleteRows(ArchivePage::Sent, {2, 3, 4}, [&](int, int, const std::string& t) { progress.push_back(t); }),
              2);
    EXPECT_EQ(progress, (std::vector<std::string>{"Deleting item 1 of 3", "Deleting item 2 of 3"}));
    EXPECT_TRUE(texts(from / "sentarchive.dat", "SELECT FS_INDEX FROM sentarchive").empty());
    EXPECT_EQ(mt::ArchiveManager::DeleteQuestion(3), "Delete 3 item(s), Are You Sure ?");
}

TEST_F(ArchiveManagerTest, CreateAndDeleteRefusals) {
    std::vector<std::string> asked;
    // Create.
    auto out = mt::CreateArchive("DEFAULT archive", (dir.path() / "x").string(), answer(true, &asked));
    // The name check ignores case, and the message repeats the name as typed, not as listed.
    EXPECT_EQ(out.warning, "You already have an archive named: DEFAULT archive, please choose another name.");
    const std::string folder = (dir.path() / "new" / "arch").string();
    out = mt::CreateArchive("2024", folder, answer(false, &asked));
    EXPECT_FALSE(out.done);
    // Declining the question is a cancel, not an error: nothing is done and there is no warning to
    // show.
    EXPECT_EQ(out.warning, "");
    EXPECT_EQ(asked.back(), "The folder: " + folder + " does not exist, do you want to create it ?");
    EXPECT_FALSE(fs::exists(folder));
    fs::rename(dir.path() / "program" / "BuildSentArchive.sql", dir.path() / "BuildSentArchive.sql");
    out = mt::CreateArchive("2024", folder, answer(true, &asked));
    EXPECT_EQ(out.warning, "The SQL File: " + (kv::programFolder() / "BuildSentArchive.sql").string() +
                               " could not be found");
    fs::rename(dir.path() / "BuildSentArchive.sql", dir.path() / "program" / "BuildSentArchive.sql");
    // The same name and folder succeed once the script is back, so the failed attempt cannot have
    // left "2024" on the list, where it would now be refused as a duplicate.
    out = mt::CreateArchive("2024", folder, answer(true, &asked));
    EXPECT_TRUE(out.done) << out.warning;
    EXPECT_EQ(out.information, "Archive: 2024 has been created");
    EXPECT_TRUE(kv::ArchiveExists("2024"));

    // Delete.
    mt::ArchiveManager m(data.path());
    ASSERT_TRUE(m.OpenArchive("2024"));
    // Both names are passed to DeleteArchive and may be rewritten by it. They start at the archive
    // to be deleted, so the fallback to the default can be seen at the end.
    std::string last = "2024", autoName = "2024";
    const auto summary = m.Summary();
    ASSERT_EQ(summary.size(), 2u);
    out = m.DeleteArchive(summary[0], answer(true, &asked), last, autoName);
    EXPECT_EQ(out.warning, "You cannot delete the default archive");
    addSent(folder, 1, "kept");
    out = m.DeleteArchive(m.Summary()[1], answer(true, &asked), last, autoName);
    EXPECT_EQ(out.warning,
              "The Archive: 2024 is not empty.\n\nYou cannot delete an archive that contains data, \neither delete the "
              "records from the archive or \nrestore the records to the korvel fax database\nand then delete the "
              "archive.");
    // A summary read before the automatic thread filled the archive still does not delete it.
    out = m.DeleteArchive({"2024", folder, "0", "0"}, answer(true, &asked), last, autoName);
    EXPECT_FALSE(out.done);
    EXPECT_NE(out.warning, "");
    // Empties the archive again, so that from here only the answer to the question decides whether
    // it is deleted.
    ASSERT_EQ(m.DeleteRows(ArchivePage::Sent, {1}), 1);

    // Comparing the size before and after proves that exactly one question was asked; back() alone
    // could return an older one.
    const size_t before = asked.size();
    out = m.DeleteArchive(m.Summary()[1], answer(false, &asked), last, autoName);
    EXPECT_FALSE(out.done);
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_EQ(asked.back(), "Delete Archive: 2024, Are You Sure ?");
    EXPECT_TRUE(kv::ArchiveExists("2024"));

    out = m.DeleteArchive(m.Summary()[1], answer(true, &asked), last, autoName);
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.information, "The archive: 2024 has been deleted and the directory: " + folder + " has been removed");
    EXPECT_FALSE(fs::exists(folder));
    // After the delete the name resolves to an empty path. Both remembered names and the manager's
    // open archive fall back to the default, so none of them still points at the removed folder.
    EXPECT_EQ(kv::GetArchivePath("2024"), "");
    EXPECT_EQ(last, "Default Archive");
    EXPECT_EQ(autoName, "Default Archive");
    EXPECT_EQ(m.currentName(), "Default Archive");
}

TEST(ArchiveFolders, TreeAndNodePaths) {
    // "E" is not in the list by itself, yet it must appear as the parent of "F": missing levels
    // are created from the longer path.
    const auto tree = mt::BuildFolderTree({"A", "A\\B", "A\\B\\C", "A\\D", "E\\F"});
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].text, "A");
    ASSERT_EQ(tree[0].children.size(), 2u);
    EXPECT_EQ(tree[0].children[0].text, "B");
    EXPECT_EQ(tree[0].children[0].children.at(0).text, "C");
    EXPECT_EQ(tree[0].children[1].text, "D");
    EXPECT_EQ(tree[1].text, "E");
    EXPECT_EQ(tree[1].children.at(0).text, "F");

    // The leading "Archives" and a following "Incoming Faxes" or "Outgoing Faxes" are dropped. A
    // page node alone gives the root folder "", and a path without a page loses only its first
    // part.
    const std::pair<const char*, const char*> paths[] = {
        {"Archives\\Incoming Faxes\\A\\B", "A\\B"},
        {"Archives\\Outgoing Faxes\\Customers", "Customers"},
        {"Archives\\Outgoing Faxes", ""},
        {"Archives\\X", "X"},
    };
    for (const auto& [path, folder] : paths) EXPECT_EQ(mt::FolderOfNodePath(path), folder) << path;
    EXPECT_EQ(mt::FormatRecordCount(1234567), "1,234,567");
}

}  // namespace
}  // namespace kvtest
