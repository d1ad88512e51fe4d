// The database-tool dialogs under the offscreen platform on a real data folder; prompts are
// answered and kept by a headless prompter.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/dbtools.h"

#include "platform/accessrights.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/settings.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/upgrade.h"
#include "storage/zipblob.h"
#include "support/processstate.h"
#include "support/tempdir.h"

#include <QApplication>

#include <map>

namespace {

namespace fs = std::filesystem;
using namespace kv::ui;

// The prompter here has its default answers, under which a question is answered No; a test that
// needs Yes has to install another one.
struct ToolsFixture {
    kvtest::ProcessState state;
    kvtest::DataFolder data;
    kv::db::Tdm dm;
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    // The log tables are created first because ForceAllTablesOpen opens every table, and the
    // prompter goes in last, so its records hold nothing from this set-up.
    ToolsFixture() {
        kvtest::uiApp();
        kv::db::createTableFile(data.path() / "sentlogs.dat", kv::db::sentLogsCreateSql());
        kv::db::createTableFile(data.path() / "recvlogs.dat", kv::db::recvLogsCreateSql());
        dm.setDataFolder(data.path());
        dm.ForceAllTablesOpen();
        state.prompter(prompts);
    }
    // The tables are closed here, while the data folder still exists; it is removed only when the
    // members are destroyed after this body.
    ~ToolsFixture() {
        state.prompter(nullptr);
        dm.closeAll();
    }
    // Reads whichever prompter the fixture holds now, so prompts kept by a replaced one are no
    // longer seen.
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
};

TEST(DbTools, RepairListsTheTablesAtFirstShowingAndReportsEachStep) {
    ToolsFixture f;
    RepairDialog dlg(f.dm, kvtest::programDir());
    EXPECT_EQ(dlg.windowTitle(), "Repair / Optimize Data Files");
    EXPECT_EQ(dlg.repairButton()->text(), "Repair && Optimize Now");
    EXPECT_EQ(dlg.closeButton()->text(), "Cancel");
    // The list is filled by showing the dialog, so the rows can be counted only after this call.
    dlg.show();
    ASSERT_EQ(dlg.tables()->topLevelItemCount(), int(f.dm.tables().size()));
    EXPECT_EQ(dlg.tables()->topLevelItem(0)->text(0), "KVSSent");
    EXPECT_EQ(dlg.tables()->topLevelItem(0)->text(1), "");
    // The whole repair runs inside the click, which is why the results can be checked straight
    // after it without waiting for events.
    dlg.repairButton()->click();
    kvtest::screenshot(dlg, "repair-dialog");
    for (int i = 0; i < dlg.tables()->topLevelItemCount(); ++i)
        EXPECT_EQ(dlg.tables()->topLevelItem(i)->text(1), "Optimized") << i;
    EXPECT_EQ(dlg.statusText()->text(), "Repair/Optimize Complete");
    EXPECT_EQ(dlg.allTables()->value(), 100);
    EXPECT_EQ(dlg.closeButton()->text(), "Close");
    EXPECT_EQ(f.prompted(kv::PromptKind::Info), std::vector<std::string>{"Repair/Optimize Complete"});
    // The tables must be open again once the repair is over, or the rest of the program could not
    // use them.
    EXPECT_TRUE(f.dm.JobTable->active());
}

TEST(DbTools, DatabaseStatusOpensClosedTablesOnRequest) {
    ToolsFixture f;
    // Closed before the dialog is built, so that one row reads "No" and the button to open closed
    // tables has something to do.
    f.dm.JobTable->close();
    TableStatusDialog dlg(f.dm);
    dlg.show();
    EXPECT_EQ(dlg.pathLabel()->text().toStdString(), f.data.path().string());
    ASSERT_EQ(dlg.tables()->topLevelItemCount(), int(f.dm.tables().size()));
    EXPECT_EQ(dlg.tables()->topLevelItem(2)->text(0), "Jobs.Dat");
    EXPECT_EQ(dlg.tables()->topLevelItem(2)->text(3), "No");
    EXPECT_EQ(dlg.tables()->topLevelItem(1)->text(0), "kvsrecv.dat");
    EXPECT_TRUE(dlg.openClosedButton()->isEnabled());
    kvtest::screenshot(dlg, "database-status");
    // One click has to do three things: open the table, bring its row up to date and disable the
    // button, as no closed table is left.
    dlg.openClosedButton()->click();
    EXPECT_TRUE(f.dm.JobTable->active());
    EXPECT_EQ(dlg.tables()->topLevelItem(2)->text(3), "Yes");
    EXPECT_FALSE(dlg.openClosedButton()->isEnabled());
}

TEST(DbTools, MaintenanceLogIsLoadedAtEveryShowing) {
    ToolsFixture f;
    MaintenanceLogDialog dlg(f.data.path());
    dlg.show();
    // A missing log gives one error prompt and no exception, and the dialog can be shown again
    // afterwards.
    EXPECT_EQ(f.prompted(kv::PromptKind::Error).size(), 1u);  // no log yet
    dlg.hide();
    // Written while the dialog is hidden, so the text can appear only if the second showing reads
    // the file again.
    kvtest::writeFile(f.data.path() / "FileLog.log", "Create (if not exists) sentlogs.dat\n");
    dlg.show();
    EXPECT_EQ(dlg.text()->toPlainText(), "Create (if not exists) sentlogs.dat\n");
    kvtest::screenshot(dlg, "maintenance-log");
    EXPECT_EQ(dlg.pathLabel()->text().toStdString(), (f.data.path() / "FileLog.log").string());
}

// The log is stored as the program keeps it, a zip in the RF_LOG column, so the dialog has to
// unpack it. The title gives the unpacked size: 12345 characters show as 12,345 bytes, not the
// size of the zip.
TEST(DbTools, TransmissionLogShowsTheUnpackedLogOrClosesWhenThereIsNone) {
    ToolsFixture f;
    kvtest::TempDir work("kvtrxui");
    kvtest::writeFile(work.path() / "call.log", std::string(12345, 'x'));
    ASSERT_TRUE(kv::db::ZipFile(work.path() / "call.log", work.path() / "log.zip"));
    f.dm.database().execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_INDEX, RF_LOG) VALUES (5, ?)",
                            {kv::db::Blob{kvtest::readFile(work.path() / "log.zip")}});
    {
        TransmissionLogDialog dlg(f.dm, false, 5);
        dlg.show();
        EXPECT_EQ(dlg.windowTitle(), "Transmission Log 12,345 bytes");
        kvtest::screenshot(dlg, "transmission-log");
        EXPECT_TRUE(dlg.saveTo(work.path() / "saved.txt"));
        EXPECT_EQ(kvtest::readFile(work.path() / "saved.txt"), std::string(12345, 'x'));
    }
    // The same index with the flag turned to true: the row is in kvsrecv only, so nothing is found
    // this time.
    TransmissionLogDialog missing(f.dm, true, 5);
    missing.show();
    kvtest::screenshot(missing, "transmission-log-none");
    // The dialog closes itself through the event loop, not inside show(), so it is still visible
    // until the pending events have run.
    QApplication::processEvents();
    EXPECT_FALSE(missing.isVisible());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning), std::vector<std::string>{"No Transmission log found for that item"});
}

// Shares kept in memory: none of the share program runs in a test.
class MemoryShares : public kv::ShareManager {
public:
    std::map<std::string, std::string> shares;
    bool ShareExists(const std::string& n) override { return shares.count(n) > 0; }
    // Looks the name up with count() first, because operator[] on a map adds an entry for a
    // missing key, and ShareExists would then report a share that nobody created.
    std::string GetSharePath(const std::string& n) override { return shares.count(n) ? shares[n] : std::string(); }
    std::string FindShareForFolder(const std::string&) override { return {}; }
    // An existing name is pointed at the new folder without an error, so creating a share twice
    // moves it.
    bool CreateShare(const std::string& folder, const std::string& n) override {
        shares[n] = folder;
        return true;
    }
    bool DeleteShare(const std::string& n) override {
        shares.erase(n);
        return true;
    }
    std::string lastError() const override { return {}; }
};

TEST(DbTools, RelocateChecksTheChosenFolderAndMovesTheDataAfterTheQuestion) {
    // The configuration folder and the shares are declared outside the inner block, so they
    // outlive the fixture that uses them.
    kvtest::TempDir config("kvrelocui");
    auto shares = std::make_shared<MemoryShares>();
    {
        ToolsFixture f;
        f.state.home(config.path()).shares(shares);
        RelocateDialog dlg(f.dm);
        EXPECT_EQ(dlg.currentLocation()->text().toStdString(), f.data.path().string());
        // The slash at the end must not hide that this is the current folder. The message repeats
        // the text as chosen, with its slash.
        dlg.choose(f.data.path().string() + "/");
        EXPECT_EQ(f.prompted(kv::PromptKind::Error),
                  std::vector<std::string>{"The data files are already in " + f.data.path().string() + "/"});
        EXPECT_TRUE(dlg.desiredLocation()->text().isEmpty());
        // The root folder is turned down with a warning, not an error, and the button stays
        // disabled because no usable folder has been chosen yet.
        dlg.choose("/");
        EXPECT_EQ(f.prompted(kv::PromptKind::Warning).size(), 1u);
        EXPECT_FALSE(dlg.relocateButton()->isEnabled());
        kvtest::TempDir target("kvrelocated");
        dlg.choose(target.path().string());
        EXPECT_TRUE(dlg.relocateButton()->isEnabled());
        kvtest::screenshot(dlg, "relocate-dialog");
        EXPECT_FALSE(dlg.relocate());  // the question is answered No: nothing moves
        EXPECT_TRUE(fs::is_empty(target.path()));
        // A new prompter that answers Yes replaces the one that said No, and its records start
        // empty.
        f.prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
        f.state.prompter(f.prompts);
        EXPECT_TRUE(dlg.relocate());
        // After the move the open database, the saved data path and the share must all name the
        // new folder; if one were left behind, the server and its clients would work on different
        // data.
        EXPECT_EQ(f.dm.database().folder(), target.path());
        EXPECT_EQ(kv::ReadDataPath(), target.path().string());
        EXPECT_EQ(shares->shares["KORVELFAXSERVER"], target.path().string());
        EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(),
                  "Relocate data files is complete, please shutdown and restart the fax server.");
    }
}

}  // namespace
