// The backup and restore dialog under the offscreen platform on a real data folder.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/backupdialog.h"

#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/settings.h"
#include "storage/upgrade.h"
#include "support/processstate.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using kv::ui::BackupRestoreDialog;

// Answers as told, and lets a test look at the dialog while an information box is open.
struct Prompts : kv::HeadlessPrompter {
    using HeadlessPrompter::HeadlessPrompter;
    // Called before the base class handles the text, so a test that reads the dialog here sees it
    // as it was when the box came up; left empty, it is skipped.
    std::function<void(const std::string&)> onInfo;
    void info(const std::string& text) override {
        if (onInfo) onInfo(text);
        HeadlessPrompter::info(text);
    }
};

// Members are destroyed in reverse order, so dm goes before the data folder it works on, and state
// goes last.
struct BackupFixture {
    kvtest::ProcessState state;
    kvtest::TempDir config{"kvbackupui"};
    kvtest::DataFolder data;
    kvtest::TempDir target{"kvbackupuiset"};
    kv::db::Tdm dm;
    std::shared_ptr<Prompts> prompts;
    // The application object has to exist before a test builds a widget. The two log tables are
    // created before ForceAllTablesOpen, so that their files are there when it opens the tables.
    BackupFixture() {
        kvtest::uiApp();
        state.home(config.path());
        kv::db::createTableFile(data.path() / "sentlogs.dat", kv::db::sentLogsCreateSql());
        kv::db::createTableFile(data.path() / "recvlogs.dat", kv::db::recvLogsCreateSql());
        dm.setDataFolder(data.path());
        dm.ForceAllTablesOpen();
        answer(true);
    }
    // This body runs before any member is destroyed, so the tables are closed while their folder
    // still exists.
    ~BackupFixture() {
        state.prompter(nullptr);
        dm.closeAll();
    }
    // Installs a new prompter instead of changing the old one. The records therefore start empty
    // and onInfo is unset again, so prompted() returns only what was asked since the last call.
    void answer(bool yes) {
        prompts = std::make_shared<Prompts>(kv::HeadlessPrompter::Answers{yes, yes, {}, {}});
        state.prompter(prompts);
    }
    // The texts come back in the order they were prompted, so back() is the latest one of that
    // kind.
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
    int64_t jobs() { return dm.database().select({"jobs"}, "SELECT count(*) FROM jobs").front()[0].asInt(); }
    // Compares the file name in column 1 with letter case, so a caller has to spell it as the list
    // does, as in "Jobs.Dat"; -1 means no such row.
    int rowOf(BackupRestoreDialog::FileList& l, const std::string& name) {
        for (int i = 0; i < l.tree->topLevelItemCount(); ++i)
            if (l.tree->topLevelItem(i)->text(1).toStdString() == name) return i;
        return -1;
    }
};

// The steps build on each other: the set made by the first backup is the one later refused,
// listed, restored from and opened as a plain zip.
TEST(BackupDialog, ABackupIsListedAndItsChosenTablesRestoredByTheGroupRule) {
    BackupFixture f;
    f.dm.database().execute({"jobs"}, "INSERT INTO jobs (JOB_MEMO) VALUES ('in the set')");
    BackupRestoreDialog dlg(f.dm);
    EXPECT_EQ(dlg.windowTitle(), "Backup or Restore Data Files");
    EXPECT_EQ(dlg.lastBackup()->text(), "No Backups Performed");
    EXPECT_EQ(dlg.level()->value(), 4);
    EXPECT_FALSE(dlg.startBackupButton()->isEnabled());

    // The added slash makes the text differ from the folder's own path, so the refusal must come
    // from comparing folders and not spellings.
    dlg.chooseLocation(f.data.path().string() + "/");
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"Backup to the application data folder is not allowed, please choose another folder."});
    EXPECT_TRUE(dlg.location()->text().isEmpty());
    dlg.chooseLocation(f.target.path().string());
    ASSERT_TRUE(dlg.startBackupButton()->isEnabled());
    // Each step of the backup in the status text, the bar beside it, as it happens.
    dlg.show();
    std::vector<std::string> steps;
    int packedPercent = -1, deletedPercent = -1;
    // QStatusBar also sends messageChanged with an empty text when its message is cleared, which
    // is why the expected list ends in "".
    QObject::connect(dlg.backupStatus(), &QStatusBar::messageChanged, &dlg, [&](const QString& text) {
        steps.push_back(text.toStdString());
        if (text == "Compressing Files...") {
            EXPECT_TRUE(dlg.backupProgress()->isVisible());
            EXPECT_EQ(dlg.backupProgress()->value(), 0);
        }
    });
    // The bar does not say which phase it is measuring, so each value is put down to the latest
    // status text. Both percentages start at -1, which tells a bar that never moved from one that
    // stopped at 0.
    QObject::connect(dlg.backupProgress(), &QProgressBar::valueChanged, &dlg, [&](int value) {
        if (!steps.empty() && steps.back() == "Compressing Files...") {
            packedPercent = value;
            if (value == 100) kvtest::screenshot(dlg, "backup-compressing");
        }
        if (!steps.empty() && steps.back() == "Deleting temporary files...") deletedPercent = value;
    });
    std::string statusAtComplete;
    // Taken while the completion box is up: the last step is still in the status bar then, and the
    // clearing comes after the box.
    f.prompts->onInfo = [&](const std::string&) {
        statusAtComplete = dlg.backupStatus()->currentMessage().toStdString();
    };
    dlg.startBackupButton()->click();
    // Two messages for each table in the order of dm.tables(), then four closing ones: three
    // tables, for example, would give 2 * 3 + 4 = 10.
    std::vector<std::string> expected;
    for (kv::db::Table* t : f.dm.tables()) {
        const std::string file = f.dm.database().filePath(t->name()).filename().string();
        expected.push_back("Copying " + file + "...");
        expected.push_back(file + " Copied");
    }
    expected.insert(expected.end(), {"Copy complete", "Compressing Files...", "Deleting temporary files...", ""});
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(packedPercent, 100);
    EXPECT_EQ(deletedPercent, 100);
    EXPECT_EQ(statusAtComplete, "Deleting temporary files...");
    // The copies went once packed: the folder holds the set alone.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(f.target.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{kv::maintenance::kBackupSetName});
    EXPECT_FALSE(dlg.backupProgress()->isVisible());
    EXPECT_EQ(f.prompted(kv::PromptKind::Info), std::vector<std::string>{"Backup Complete"});
    // The last backup on show is this one, as the settings file now records it.
    EXPECT_NE(dlg.lastBackup()->text(), "No Backups Performed");
    EXPECT_EQ(dlg.lastBackup()->text().toStdString(), kv::SettingsIni().readString("backup", "lastbackup", ""));
    ASSERT_EQ(dlg.history()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.history()->topLevelItem(0)->text(1).toStdString(), f.target.path().string());
    EXPECT_EQ(dlg.history()->topLevelItem(0)->text(2).toStdString(), std::to_string(f.dm.tables().size()));
    EXPECT_EQ(dlg.lastLocation()->text().toStdString(), f.target.path().string());
    ASSERT_EQ(dlg.sets()->topLevelItemCount(), 1);
    kvtest::screenshot(dlg, "backup-page");

    // A second backup into the same folder asks first; No leaves the set and history alone.
    f.answer(false);
    dlg.startBackupButton()->click();
    EXPECT_EQ(dlg.history()->topLevelItemCount(), 1);
    EXPECT_TRUE(fs::exists(f.target.path() / kv::maintenance::kBackupSetName));

    // The table now holds two jobs while the set holds one, so a count of 1 after the restore can
    // only come from the set.
    f.dm.database().execute({"jobs"}, "INSERT INTO jobs (JOB_MEMO) VALUES ('after the set')");
    dlg.showSet(0);
    auto& files = dlg.setFiles();
    ASSERT_EQ(files.tree->topLevelItemCount(), int(f.dm.tables().size()));
    EXPECT_FALSE(files.restore->isEnabled());
    const int sent = f.rowOf(files, "kvssent.dat");
    ASSERT_GE(sent, 0);
    // Ticking kvssent.dat alone must also tick sentlogs.dat, which makes the count 2: the two
    // files are restored together or not at all.
    files.tree->topLevelItem(sent)->setCheckState(0, Qt::Checked);  // as a click does
    EXPECT_EQ(files.tree->topLevelItem(f.rowOf(files, "sentlogs.dat"))->checkState(0), Qt::Checked);
    EXPECT_EQ(files.count->text(), "2 File(s) Selected");
    dlg.navigation()->setCurrentRow(1);
    kvtest::screenshot(dlg, "restore-page");
    files.uncheckAll->click();
    EXPECT_EQ(files.count->text(), "0 File(s) Selected");
    // Jobs.Dat brings no other file with it, so exactly one file is restored below.
    dlg.setChecked(files, f.rowOf(files, "Jobs.Dat"), true);
    EXPECT_TRUE(files.restore->isEnabled());
    f.answer(true);
    EXPECT_EQ(dlg.restore(files), 1);
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(), "1 Files were restored");
    EXPECT_EQ(f.jobs(), 1);
    // The restore replaces the table's file, and the table has to be open again for the program to
    // go on using it.
    EXPECT_TRUE(f.dm.JobTable->active());

    // Any zip archive lists with its own types.
    dlg.chooseZip((f.target.path() / kv::maintenance::kBackupSetName).string());
    EXPECT_EQ(dlg.zipFiles().rows.size(), f.dm.tables().size());
    EXPECT_TRUE(dlg.zipFiles().restore->isEnabled());
    // The level moves from 4 to 8, and a Settings object built after accept() must read the new
    // value, which shows that it was stored.
    dlg.level()->setValue(8);
    dlg.accept();
    EXPECT_EQ(kv::Settings().ManualBackupPackLevel, 8);
}

}  // namespace
