// The logic of the backup and restore dialog: the group rule, entry types, the set list
// from the history, and restores from a backup set and from another zip archive on real
// table files.
#include "maint_support.h"

#include "maintenance/backuprestore.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "storage/datamod.h"
#include "storage/settings.h"

#include <cstdlib>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

// Builds listing rows from bare names, each typed by SetEntryType and starting unselected; the two
// zeros are filler, since the rule tests look only at names and selection.
std::vector<mt::RestoreRow> rowsNamed(const std::vector<std::string>& names) {
    std::vector<mt::RestoreRow> rows;
    for (const auto& n : names) rows.push_back({n, 0, 0, mt::SetEntryType(n), false});
    return rows;
}

// Keeps the order of the rows, so an expected list must be written in listing order and not in the
// order of selection.
std::vector<std::string> selectedNames(const std::vector<mt::RestoreRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        if (r.selected) out.push_back(r.name);
    return out;
}

// Each case puts all rows in one state, changes one row as a click in the dialog would, and lets
// ApplyGroupRule carry that change to the rest of the group. The names left selected and the count
// text are then compared.
TEST(RestoreRules, ATableAndItsPartnerLogTableAreSelectedTogether) {
    // Three files per table, except that Jobs.Dat has no index or blob beside it, so the rule must
    // cope with group members that are not in the list.
    const std::vector<std::string> threeFiles = {
        "kvssent.dat", "kvssent.idx", "kvssent.blb", "sentlogs.dat", "sentlogs.idx", "sentlogs.blb",
        "kvsrecv.dat", "kvsrecv.idx", "kvsrecv.blb", "recvlogs.dat", "recvlogs.idx", "recvlogs.blb",
        "Jobs.Dat",    "readme.txt"};
    // One file per table, spelled in mixed case, so partners are found only if the rule ignores
    // case.
    const std::vector<std::string> oneFile = {"KVSSent.dat", "Sentlogs.dat", "kvsrecv.dat", "recvlogs.dat", "Jobs.Dat"};
    struct Case {
        const char* what;
        const std::vector<std::string>* list;
        bool allSelectedBefore;
        std::string changed;
        bool state;
        std::vector<std::string> selectedAfter;
    };
    const Case cases[] = {
        {"an index file checks its table and the log table", &threeFiles, false, "kvssent.idx", true,
         {"kvssent.dat", "kvssent.idx", "kvssent.blb", "sentlogs.dat", "sentlogs.idx", "sentlogs.blb"}},
        {"a log table's blob unchecks both tables", &threeFiles, true, "recvlogs.blb", false,
         {"kvssent.dat", "kvssent.idx", "kvssent.blb", "sentlogs.dat", "sentlogs.idx", "sentlogs.blb", "Jobs.Dat",
          "readme.txt"}},
        {"the log table's data file checks the fax table", &threeFiles, false, "sentlogs.dat", true,
         {"kvssent.dat", "kvssent.idx", "kvssent.blb", "sentlogs.dat", "sentlogs.idx", "sentlogs.blb"}},
        {"a table without partner stands alone, missing files skipped", &threeFiles, false, "Jobs.Dat", true,
         {"Jobs.Dat"}},
        {"a file of another kind stands alone", &threeFiles, false, "readme.txt", true, {"readme.txt"}},
        {"names compare without case", &oneFile, false, "KVSSent.dat", true, {"KVSSent.dat", "Sentlogs.dat"}},
        {"received faxes and their logs in a set of one file per table", &oneFile, false, "recvlogs.dat", true,
         {"kvsrecv.dat", "recvlogs.dat"}},
    };
    for (const auto& c : cases) {
        auto rows = rowsNamed(*c.list);
        size_t at = 0;
        // The comparison here is exact and "at" stays 0 when nothing matches, so a new case must
        // spell its changed name just as the list does, or it would test the first row instead.
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].selected = c.allSelectedBefore;
            if (rows[i].name == c.changed) at = i;
        }
        // The row gets its new state before the rule runs, and the rule copies that state to its
        // partners. In the second case all 14 rows are on and recvlogs.blb goes off: the six
        // received-fax rows are cleared, which leaves 8 and the text "8 File(s) Selected".
        rows[at].selected = c.state;
        mt::ApplyGroupRule(rows, at);
        EXPECT_EQ(selectedNames(rows), c.selectedAfter) << c.what;
        EXPECT_EQ(mt::SelectionCountText(rows), std::to_string(c.selectedAfter.size()) + " File(s) Selected") << c.what;
    }
}

// In a set, a name that is neither index nor blob counts as a data file; in another zip such a
// name counts as a blob unless it ends in .dat. JOBS.DAT shows that the extension is compared
// without case.
TEST(RestoreRules, EntryTypesDifferBetweenASetAndAnyOtherZip) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"kvssent.dat", "Data File", "Data File"},  {"kvssent.idx", "Index File", "Index File"},
        {"kvssent.blb", "Blob File", "Blob File"},  {"readme.txt", "Data File", "Blob File"},
        {"JOBS.DAT", "Data File", "Data File"},     {"noextension", "Data File", "Blob File"},
    };
    for (const auto& [name, set, zip] : cases) {
        EXPECT_EQ(mt::SetEntryType(name), set) << name;
        EXPECT_EQ(mt::ZipEntryType(name), zip) << name;
    }
}

// A set exists when its folder holds a file named kBackupSetName, so both folders get one with
// dummy content.
TEST(RestoreRules, TheSetListRunsNewestFirstEachExistingSetOnce) {
    TempDir dir("kvsets");
    for (const char* f : {"a", "b"}) {
        fs::create_directories(dir.path() / f);
        writeFile(dir.path() / f / mt::kBackupSetName, "set");
    }
    const std::string a = (dir.path() / "a").string(), b = (dir.path() / "b").string();
    // Oldest row first, with folder "a" used twice and "gone" never created. Read from the end,
    // the list takes a (12/04) and b (12/03), drops "gone" for want of an archive and drops the
    // older row of a, which leaves two sets.
    const std::vector<mt::HistoryRow> history = {{"12/01/2026 09:00", a, "1", "1", "1", "1.0:1"},
                                                 {"12/02/2026 09:00", (dir.path() / "gone").string(), "1", "1", "1", "1.0:1"},
                                                 {"12/03/2026 09:00", b, "1", "1", "1", "1.0:1"},
                                                 {"12/04/2026 09:00", a, "1", "1", "1", "1.0:1"}};
    const auto sets = mt::BuildSetList(history);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].archive, (fs::path(a) / mt::kBackupSetName).string());
    // Of two rows for the same folder the newer gives the date, as the later backup is the one
    // whose archive is there now.
    EXPECT_EQ(sets[0].created, "12/04/2026 09:00");
    EXPECT_EQ(sets[1].archive, (fs::path(b) / mt::kBackupSetName).string());
    // Saving and loading keeps all four rows, even the one whose folder is missing: the filtering
    // belongs to BuildSetList, not to the history file.
    mt::SaveHistory(dir.path() / "backuphistory.log", history);
    const auto back = mt::LoadHistory(dir.path() / "backuphistory.log");
    ASSERT_EQ(back.size(), history.size());
    EXPECT_EQ(back[1].location, history[1].location);
    EXPECT_EQ(back[3].ratio, "1.0:1");
    // Total size comes first, packed size second. 325 / 100 = 3.25 is shown as 3.3, a ratio below
    // one has no leading zero, and a packed size of 0 gives "?:?" instead of a division by zero.
    EXPECT_EQ(mt::RatioText(325, 100), "3.3:1");
    EXPECT_EQ(mt::RatioText(50, 100), ".5:1");
    EXPECT_EQ(mt::RatioText(12000, 1000), "12.0:1");
    EXPECT_EQ(mt::RatioText(5, 0), "?:?");
    // A trailing separator or a detour through ".." still names the same folder, so a plain
    // comparison of the path texts would not do.
    EXPECT_TRUE(mt::IsDataFolder(dir.path() / "a" / "", dir.path() / "a"));
    EXPECT_TRUE(mt::IsDataFolder(dir.path() / "b" / ".." / "a", dir.path() / "a"));
    EXPECT_FALSE(mt::IsDataFolder(dir.path() / "b", dir.path() / "a"));
}

// A data folder whose main data module is open, with jobs to back up and restore.
struct RestoreFixture {
    // Members are destroyed in reverse order, so temp and dm go before the data folder that dm
    // works on.
    MaintFolder folder;
    kv::db::Tdm dm;
    TempDir temp{"kvrestoretmp"};
    std::string oldTmp;
    RestoreFixture() {
        // TMPDIR points at a folder of the fixture's own, so restoreFolders counts only what this
        // test left behind. An unset and an empty TMPDIR both leave oldTmp empty, and the
        // destructor then unsets the variable.
        if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        // The folder must be known before the tables are opened in it.
        dm.setDataFolder(folder.path());
        dm.ForceAllTablesOpen();
    }
    // The tables are closed here because this body runs before the members, and with them the
    // folders, are destroyed.
    ~RestoreFixture() {
        dm.closeAll();
        if (oldTmp.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
    // The memo doubles as a label by which jobs() later counts the rows of one batch.
    void addJobs(const std::string& memo, int n) {
        for (int i = 0; i < n; ++i) dm.database().execute({"jobs"}, "INSERT INTO jobs (JOB_MEMO) VALUES (?)", {memo});
    }
    // Private restore folders left in the temporary folder.
    int restoreFolders() const {
        int n = 0;
        // rfind with position 0 matches only at the start of the name, and the resulting bool adds
        // 0 or 1.
        for (const auto& e : fs::directory_iterator(temp.path())) n += e.path().filename().string().rfind("kv-restore-", 0) == 0;
        return n;
    }
    int64_t jobs(const std::string& memo) {
        // count(*) returns one row even when nothing matches, so front() has a row to read.
        return dm.database().select({"jobs"}, "SELECT count(*) FROM jobs WHERE JOB_MEMO = ?", {memo}).front()[0].asInt();
    }
};

TEST(Restore, ChosenTablesOfASetComeBackInPlaceAndOthersStayAsTheyAre) {
    RestoreFixture f;
    f.addJobs("before", 3);
    TempDir backups("kvbackup");
    const auto out = mt::BackupTableFiles({(f.folder.path() / "Jobs.Dat").string(), (f.folder.path() / "kvssent.dat").string()},
                                          f.folder.path(), backups.path(), 9, mt::OnCopyFailure::PackTheRest);
    ASSERT_TRUE(out.complete());
    // Both tables change after the backup. The new jobs must vanish when Jobs.Dat is restored,
    // while the new fax must stay because its table is not chosen.
    f.addJobs("after", 2);
    f.dm.database().execute({"kvssent"}, "INSERT INTO kvssent (FS_SENTTO) VALUES ('kept')");
    const fs::path set = backups.path() / mt::kBackupSetName;
    // The history row of the set, and a row written without sizes filled in again.
    const auto row = mt::MakeHistoryRow("12/15/2026 10:00", backups.path(), out.packed);
    EXPECT_EQ(row.files, "2");
    EXPECT_NE(row.totalSize, "0");
    // The size is display text, made up of digits and thousands commas only.
    EXPECT_EQ(row.compressedSize.find_first_not_of("0123456789,"), std::string::npos);
    std::vector<mt::HistoryRow> history{{row.when, row.location, row.files, "0", "0", "0:1"}};
    // Works on the rows in place: the zeros are replaced by sizes found from the set at the row's
    // location.
    mt::RefreshHistorySizes(history);
    EXPECT_EQ(history[0].totalSize, row.totalSize);
    EXPECT_NE(history[0].compressedSize, "0");
    auto rows = mt::ListSetFiles(set);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Jobs.Dat");
    EXPECT_GT(rows[0].size, 0u);
    // Only the first row, Jobs.Dat, is chosen; the check of its name above guards this index.
    rows[0].selected = true;
    std::vector<std::string> statuses, warnings;
    // The open data module is handed over because its tables are in use during the restore;
    // JobTable must be active again afterwards. Of the three callbacks the first takes status
    // texts, the second is left empty and the third takes warnings.
    const auto restored = mt::RestoreFiles(set, rows, f.folder.path(), &f.dm,
                                           {[&](const std::string& s) { statuses.push_back(s); }, {},
                                            [&](const std::string& s) { warnings.push_back(s); }});
    EXPECT_EQ(restored.restored, 1);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(f.jobs("before"), 3);
    EXPECT_EQ(f.jobs("after"), 0);
    EXPECT_EQ(f.dm.database().select({"kvssent"}, "SELECT count(*) FROM kvssent").front()[0].asInt(), 1);
    EXPECT_TRUE(f.dm.JobTable->active());
    // Both files of the set are unpacked though one was chosen, so this text says 2 while the
    // restored count is 1.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "2 files extracted"), statuses.end());
    EXPECT_EQ(f.restoreFolders(), 0);  // the private folder and what it held are gone
}

TEST(Restore, AManualBackupOfTheDataModuleIsRecordedInTheHistoryAndTheSettings) {
    TempDir config("kvmanualcfg");
    ProcessState state;
    // SettingsIni and Settings then work in a temporary home, which must outlive the fixture in
    // the block below.
    state.home(config.path());
    {
        RestoreFixture f;
        f.addJobs("backed up", 1);
        TempDir target("kvmanual");
        std::vector<mt::HistoryRow> history;
        const auto r = mt::ManualBackup(f.dm, target.path(), 7, "12/15/2026 10:00 AM", history);
        ASSERT_TRUE(r.complete) << r.failure;
        // One file is copied for each table of the data module.
        EXPECT_EQ(r.outcome.copied, int(f.dm.tables().size()));
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].location, target.path().string());
        // The new row goes both into the caller's list and into the history file in the data
        // folder.
        EXPECT_EQ(mt::LoadHistory(mt::HistoryFile(f.folder.path())).size(), 1u);
        EXPECT_EQ(kv::SettingsIni().readString("backup", "lastlocation"), target.path().string());
        EXPECT_EQ(kv::SettingsIni().readString("backup", "lastbackup"), "12/15/2026 10:00 AM");
        // The pack level passed to the backup is also kept as a setting.
        EXPECT_EQ(kv::Settings().ManualBackupPackLevel, 7);
        EXPECT_EQ(mt::BuildSetList(history).front().archive, (target.path() / mt::kBackupSetName).string());
    }
}

// A table file that cannot be copied ends a manual backup: what was copied stays for the
// administrator, and no set of the rest is packed that a restore would offer as whole.
TEST(Restore, AManualBackupWhoseCopyFailsLeavesItsCopiesAndPacksNoSet) {
    TempDir config("kvmanualcfg");
    ProcessState state;
    state.home(config.path());
    RestoreFixture f;
    std::vector<std::string> names;
    // File names in the order of tables(), which is also the order of copying: the test relies on
    // it to know which two copies exist when the third fails.
    for (kv::db::Table* t : f.dm.tables()) names.push_back(f.dm.database().filePath(t->name()).filename().string());
    // At least a fourth table is needed to show that copying stops at the failure and does not go
    // on with the rest.
    ASSERT_GT(names.size(), 3u);
    TempDir target("kvmanual");
    // A folder that is not empty stands where the third file's copy would go.
    fs::create_directory(target.path() / names[2]);
    // An empty folder could be removed out of the way; one with a file in it resists a plain
    // remove or rename.
    writeFile(target.path() / names[2] / "kept", "not ours");
    // An earlier row stands in both the list and the file, so a row added by the failed backup
    // would show in either.
    const mt::HistoryRow earlier{"12/01/2026 09:00 AM", "/elsewhere", "1", "1", "1", "1.0:1"};
    std::vector<mt::HistoryRow> history{earlier};
    mt::SaveHistory(mt::HistoryFile(f.folder.path()), history);
    std::vector<mt::BackupStep::Kind> steps;
    const auto r = mt::ManualBackup(f.dm, target.path(), 4, "12/15/2026 10:00 AM", history,
                                    [&](const mt::BackupStep& s) { steps.push_back(s.kind); });
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.failure, "Backup is aborting, copy phase failed");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(target.path())) left.push_back(e.path().filename().string());
    // Directory iteration has no set order, so both lists are sorted before they are compared.
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{names[0], names[1], names[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);  // the two copies made and the folder in the way; no set
    // The copies made before the failure must be whole tables, not merely files with the right
    // names.
    for (int i : {0, 1}) EXPECT_EQ(kv::db::checkTable(target.path() / names[size_t(i)]), std::vector<std::string>{"ok"});
    for (auto kind : steps) EXPECT_TRUE(kind != mt::BackupStep::Packing && kind != mt::BackupStep::Deleting) << kind;
    ASSERT_EQ(history.size(), 1u);
    const auto saved = mt::LoadHistory(mt::HistoryFile(f.folder.path()));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].when, earlier.when);
    EXPECT_EQ(kv::SettingsIni().readString("backup", "lastbackup"), "");
}

TEST(Restore, AFileThatCannotBeRestoredIsReportedByNameAndTheOthersGoOn) {
    RestoreFixture f;
    f.addJobs("live", 2);
    // Another program's zip: a "Jobs.Dat" that is no table of ours, a sound sent-faxes
    // table and a plain text file.
    TempDir src("kvzipsrc");
    writeFile(src.path() / "Jobs.Dat", "not a table file");
    std::string error;
    // The sound table is a snapshot of the live one, taken while the data module has it open.
    ASSERT_TRUE(mt::SnapshotTableFile(f.folder.path() / "kvssent.dat", src.path() / "kvssent.dat", error)) << error;
    writeFile(src.path() / "notes.txt", "notes");
    ASSERT_EQ(mt::ZipBackupSet(src.path(), {src.path() / "Jobs.Dat", src.path() / "kvssent.dat", src.path() / "notes.txt"}, 4), 3);
    const fs::path zip = src.path() / mt::kBackupSetName;
    // The archive is packed with the set's own function but listed and typed as a foreign zip,
    // which is why notes.txt becomes a blob file.
    auto rows = mt::ListZipFiles(zip);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].type, "Blob File");
    for (auto& r : rows) r.selected = true;
    std::vector<std::string> warnings;
    const auto restored =
        mt::RestoreFiles(zip, rows, f.folder.path(), &f.dm, {{}, {}, [&](const std::string& s) { warnings.push_back(s); }});
    // Three rows are chosen; Jobs.Dat fails, yet the two others are still put in place.
    EXPECT_EQ(restored.restored, 2);
    EXPECT_EQ(restored.failed, std::vector<std::string>{"Jobs.Dat"});
    EXPECT_EQ(warnings, std::vector<std::string>{"File: Jobs.Dat could not be replaced"});
    EXPECT_EQ(f.jobs("live"), 2);  // the live table is untouched
    // The bad file must be refused before it takes the place of the live table, not noticed
    // afterwards.
    EXPECT_EQ(kv::db::checkTable(f.folder.path() / "Jobs.Dat"), std::vector<std::string>{"ok"});
    // A file that is no table is copied into the data folder as it is.
    EXPECT_EQ(readFile(f.folder.path() / "notes.txt"), "notes");
    EXPECT_EQ(f.restoreFolders(), 0);
}

}  // namespace
}  // namespace kvtest
