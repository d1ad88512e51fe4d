// The window's handlers behind the one guard: a handler that throws is logged and shown as
// an error and goes no further; a dialog whose table fails under a handler says so and
// stays open.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/archivemanagerdialog.h"
#include "ui/clientsdialog.h"
#include "ui/dbtools.h"
#include "ui/faxstats.h"
#include "ui/fwdoptions.h"
#include "ui/guard.h"
#include "ui/htmlreportdialog.h"
#include "ui/imgprintpreview.h"
#include "ui/mailrecipients.h"
#include "ui/mergeimport.h"
#include "ui/setup/serversetup.h"
#include "ui/smallwindows.h"
#include "ui/wizard.h"

#include "../maintenance/html_support.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/archivelist.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/dbregistry.h"
#include "storage/settings.h"
#include "storage/upgrade.h"
#include "support/processstate.h"
#include "support/tempdir.h"

#include <QPushButton>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// Makes handlers fail and checks what the user is left with. The first test wraps one lambda in
// the guard and follows its exception to the log and the prompter; Prompts is its set-up, a
// prompter that records messages. The rest is table-driven: each row of kDialogs builds a window
// on a DialogGround and returns a closure that presses its handler. The parameterised test breaks
// the row's table between building and pressing, then reads the messages recorded since. That
// order matters, because the windows are built while their tables are still whole.
struct Prompts {
    kvtest::ProcessState state;
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    Prompts() {
        kvtest::uiApp();
        state.prompter(prompts);
    }
    std::vector<kv::HeadlessPrompter::Record> shown() const { return prompts->records(); }
};

TEST(Guard, AThrowingHandlerIsLoggedAndShownAndGoesNoFurther) {
    Prompts p;
    std::vector<std::string> logged;
    kv::ui::setGuardLog([&logged](const std::string& line) { logged.push_back(line); });
    QPushButton button("Go");
    int ran = 0;
    // The guard wraps the lambda into an ordinary slot that still takes the clicked signal's bool.
    QObject::connect(&button, &QPushButton::clicked, &button, kv::ui::guard("GoClick", [&ran](bool) {
                         ++ran;
                         throw std::runtime_error("the table is locked");
                     }));
    // click() runs the slot before it returns, so an exception that got past the guard would
    // surface here, and the results can be read at once.
    EXPECT_NO_THROW(button.click());
    EXPECT_EQ(ran, 1);
    // The log line carries the handler's name in brackets; the message shown to the user is the
    // exception's text alone.
    EXPECT_EQ(logged, std::vector<std::string>{"[GoClick] the table is locked"});
    ASSERT_EQ(p.shown().size(), 1u);
    EXPECT_EQ(p.shown()[0].kind, kv::PromptKind::Error);
    EXPECT_EQ(p.shown()[0].text, "the table is locked");

    // A handler that succeeds reports nothing.
    EXPECT_TRUE(kv::ui::Guarded("Quiet", [] {}));
    EXPECT_EQ(logged.size(), 1u);
    // The log function holds a reference to the local vector, so it has to be taken back before
    // the vector goes.
    kv::ui::setGuardLog(nullptr);
}

// A data folder whose table of `name` stops being one under an open window: the table is
// renamed inside its file, as another program might.
void breakTable(const fs::path& data, const std::string& name) {
    // A connection of its own, apart from the session and the data module the window works with.
    kvtest::RawConn c(kv::db::tableFilePath(data, kv::db::tableInfo(name)));
    // The rows stay in the file, but a statement naming the table no longer finds it: "jobs"
    // becomes "jobs_gone". The name is joined into the SQL unquoted, so it must be a plain
    // identifier.
    ASSERT_EQ(c.exec("ALTER TABLE " + name + " RENAME TO " + name + "_gone"), SQLITE_OK);
}

// What a row's dialog is made on: a data folder with every table, a session on it and the
// server's data module, the settings and program folders of a test.
struct DialogGround {
    fs::path data;
    // Only a reference: the session must outlive the ground and the dialog made on it.
    kv::db::Database& db;
    std::shared_ptr<kv::db::Tdm> dm;  // made on first use
    fs::path home;                    // a scratch folder of the test
    std::shared_ptr<void> keep;       // what the dialog needs; it goes after the dialog
    // Members are destroyed in reverse order, so as the last one the dialog goes before keep and
    // dm, which it may still refer to. Keep it last.
    std::unique_ptr<QDialog> dialog;

    // Builds the data module on the first call and hands out the same one afterwards. The two log
    // tables are created and the folder is set before every table is opened. Rows that only need
    // the session never call this.
    kv::db::Tdm& module() {
        if (!dm) {
            kv::db::createTableFile(data / "sentlogs.dat", kv::db::sentLogsCreateSql());
            kv::db::createTableFile(data / "recvlogs.dat", kv::db::recvLogsCreateSql());
            // The deleter closes the tables before the module is deleted, whichever way the test
            // ends.
            dm = std::shared_ptr<kv::db::Tdm>(new kv::db::Tdm, [](kv::db::Tdm* m) {
                m->closeAll();
                delete m;
            });
            dm->setDataFolder(data);
            dm->ForceAllTablesOpen();
        }
        return *dm;
    }
    // Takes ownership of the dialog and hands back the same pointer with its own type, so a row
    // can reach members that QDialog lacks. A second call would delete the first dialog.
    template <class D>
    D* hold(D* d) {
        dialog.reset(d);
        return d;
    }
};

// One row of the test table. The work is split in two so that the test can break the table after
// build has run and before the returned press does.
struct DialogCase {
    // Also the suffix of the test's name and of its screenshot, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    // The table that fails under the handler; none when the row makes its own failure.
    const char* table;
    // The handler is the window's first showing (it fills itself from the table then).
    bool onShow;
    // Builds the dialog and returns the press of the handler that reads the table.
    std::function<std::function<void()>(DialogGround&)> build;
};

const DialogCase kDialogs[] = {
    {"Clients", "clients", false,
     [](DialogGround& g) -> std::function<void()> {
         g.db.execute({"clients"}, "INSERT INTO clients (CLIENT_NAME) VALUES ('DESK1')");
         auto* dlg = g.hold(new kv::ui::TFmClients(g.db));
         // The plain pointer stays good in the closure because the ground owns the dialog until
         // after the press.
         return [dlg] { dlg->btnsave->click(); };
     }},
    {"HtmlReport", "kvsrecv", false,
     [](DialogGround& g) -> std::function<void()> {
         kvtest::addReceivedFax(g.data, {"2024-03-01", "10:00:00", "from a caller"});
         kv::maintenance::HtmlSettings settings;
         settings.databaseFolder = g.data.string();
         settings.ftpUpload = false;
         settings.netPath = (g.data / "published").string();
         settings.reportFile = "faxreport.htm";
         // Made in advance so that a missing output folder cannot be the failure that gets
         // reported.
         fs::create_directories(settings.netPath);
         auto* dlg = g.hold(new kv::ui::HtmlReportDialog(g.db, settings));
         return [dlg] { dlg->startButton()->click(); };
     }},
    {"DatabaseStatus", "jobs", false,
     [](DialogGround& g) -> std::function<void()> {
         kv::db::Tdm& dm = g.module();
         // Closed while the table is still whole; the rename comes later, so it is the reopening
         // that fails.
         dm.JobTable->close();  // "Open Closed Tables" opens it again
         auto* dlg = g.hold(new kv::ui::TableStatusDialog(dm));
         return [dlg] { dlg->openClosedButton()->click(); };
     }},
    {"Repair", "jobs", false,
     [](DialogGround& g) -> std::function<void()> {
         auto* dlg = g.hold(new kv::ui::RepairDialog(g.module(), kvtest::programDir()));
         return [dlg] { dlg->repairButton()->click(); };
     }},
    {"TransmissionLog", "kvssent", true,
     [](DialogGround& g) -> std::function<void()> {
         auto* dlg = g.hold(new kv::ui::TransmissionLogDialog(g.module(), true, 1));
         return [dlg] { dlg->show(); };
     }},
    {"FaxStatistics", "kvssent", true,
     [](DialogGround& g) -> std::function<void()> {
         auto* dlg = g.hold(new kv::ui::FaxStatsDialog(g.db));
         return [dlg] { dlg->show(); };
     }},
    {"Settings", "clients", false,
     [](DialogGround& g) -> std::function<void()> {
         auto ctx = std::make_shared<kv::ui::setup::SetupContext>(
             kv::ui::setup::defaultSetupContext(g.data, kvtest::programDir()));
         // Fixed answers stand in for the machine's devices, printers and autostart, so the
         // outcome does not depend on where the test runs.
         ctx->serialDevices = [] { return std::vector<std::string>{"/dev/ttyS0"}; };
         ctx->deviceExists = [](const std::string&) { return true; };
         ctx->lineDevices = [] { return std::vector<std::string>{}; };
         ctx->printers = [] { return std::vector<std::string>{}; };
         ctx->setAutostart = [](bool) {};
         // The dialog is given the object, not the shared pointer. Without this share the context
         // would be gone when build returns.
         g.keep = ctx;
         auto* dlg = g.hold(new kv::ui::setup::TFmServerSetup(*ctx));
         return [dlg] { dlg->okButton()->click(); };
     }},
    {"ForwardingOptions", "kvmodems", true,
     [](DialogGround& g) -> std::function<void()> {
         auto ctx = std::make_shared<kv::ui::FwdContext>(
             kv::ui::FwdContext{g.db, kv::GetSettingsIniPath(), g.home, [] {}, [](const fs::path&) { return true; }});
         g.keep = ctx;
         auto* dlg = g.hold(new kv::ui::TFmFaxForwardingOptions(*ctx));
         return [dlg] { dlg->show(); };
     }},
    {"MailRecipients", "kvmodems", true,
     [](DialogGround& g) -> std::function<void()> {
         auto* dlg = g.hold(new kv::ui::TFmMailRecipients(g.db, kv::prompter()));
         return [dlg] { dlg->show(); };
     }},
    {"ArchiveManager", "kvssent", false,
     [](DialogGround& g) -> std::function<void()> {
         // The archive calls below are given an archive's name and no data folder, so the global
         // path is set first.
         kv::DataPath = g.data.string();
         std::string message;
         const std::string folder = kv::GetArchivePath(kv::kDefaultArchive);
         EXPECT_TRUE(kv::CreateArchiveTables(folder, "S", message)) << message;
         EXPECT_TRUE(kv::CreateArchiveTables(folder, "R", message)) << message;
         kv::AddArchive(kv::kDefaultArchive, folder);
         // The archived row lives in the archive's own database, which the rename does not touch.
         // The window can still list it, and the failure comes when restoring needs kvssent in the
         // data folder.
         kv::db::Database(folder).execute(
             {"sentarchive"}, "INSERT INTO sentarchive (FS_DATEARCHIVED, FS_SENTTO, FS_RESULT, FOLDER) VALUES "
                              "('2026-01-05', 'Customer', 'OK', 'Customers')");
         auto* dlg = g.hold(new kv::ui::ArchiveManagerDialog(g.data));
         dlg->progressShown = [](kv::ui::TFmprogress& w) { kvtest::screenshot(w, "guard_ArchiveManager_progress"); };
         dlg->OpenArchive(kv::kDefaultArchive);
         const auto node = dlg->navigation()->findItems("Customers", Qt::MatchExactly | Qt::MatchRecursive);
         // ASSERT_TRUE would not compile in a lambda that returns a value, so the check only
         // records the failure and the next line guards front() against an empty list.
         EXPECT_FALSE(node.isEmpty());
         if (!node.isEmpty()) dlg->navigation()->setCurrentItem(node.front());
         return [dlg] {
             ASSERT_EQ(dlg->sentGrid()->topLevelItemCount(), 1);
             dlg->sentGrid()->topLevelItem(0)->setSelected(true);
             dlg->restoreButton()->click();
         };
     }},
    {"Merge", "kvssent", false,
     [](DialogGround& g) -> std::function<void()> {
         // The folder to merge from keeps a whole kvssent; the table that breaks is the one in
         // g.data, where the merge is going.
         auto other = std::make_shared<kvtest::DataFolder>();
         g.keep = other;
         kvtest::RawConn(other->path() / "kvssent.dat").exec("INSERT INTO kvssent (FS_SENTTO, FS_RESULT) VALUES ('a', 'OK')");
         auto* dlg = g.hold(new kv::ui::MergeDataDialog(g.data));
         dlg->chooseFolder(other->path().string());
         EXPECT_EQ(dlg->list()->topLevelItemCount(), 1);
         if (dlg->list()->topLevelItemCount() > 0) dlg->list()->topLevelItem(0)->setCheckState(0, Qt::Checked);
         return [dlg] { dlg->mergeButton()->click(); };
     }},
    {"ImagePreview", nullptr, true,
     [](DialogGround& g) -> std::function<void()> {
         const fs::path image = g.home / "fax.tif";
         // The file exists and has an image's extension, so it is the content that makes the
         // preview fail.
         kvtest::writeFile(image, "not an image of any kind");
         auto* dlg = g.hold(new kv::ui::ImgPrintPreview(image.string(), 1, nullptr));
         return [dlg] { dlg->show(); };
     }},
    {"Wizard", nullptr, false,
     [](DialogGround& g) -> std::function<void()> {
         kv::ui::WizardEnvironment env;
         // The process's prompter is by now the recording one, which the test installs before it
         // calls build.
         env.prompts = &kv::prompter();
         env.dataFolder = g.data.string();
         env.computerName = "FAXSERVER";
         env.iniPath = kv::GetSettingsIniPath();
         // The serial devices cannot be listed (the settings file's port map is unreadable).
         env.ports = []() -> std::vector<kv::ui::WizardPort> { throw std::runtime_error("the port map cannot be read"); };
         // The remaining lookups succeed with empty answers, which leaves the port list as the
         // only one that throws.
         env.probe = [](const std::string&) { return kv::ui::WizardProbeResult{}; };
         env.lineDevices = [] { return std::vector<std::pair<std::string, std::string>>{}; };
         env.search = [] { return std::vector<std::string>{}; };
         env.printers = [] { return std::vector<std::string>{}; };
         env.defaultPrinter = [] { return std::string(); };
         auto* dlg = g.hold(new kv::ui::TFmWizard(env));
         return [dlg] {
             dlg->btnFind->click();
             EXPECT_TRUE(dlg->btnFind->isEnabled()) << "the search can be tried again";
         };
     }},
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class DialogGuard : public ::testing::TestWithParam<DialogCase> {};

// Everything is declared in order of dependence, so that the ground with its dialog is destroyed
// before the session, the folders and the process state it uses.
TEST_P(DialogGuard, AThrowingTableIsReportedAndTheWindowStays) {
    const DialogCase& c = GetParam();
    kvtest::uiApp();
    kvtest::ProcessState state;
    auto prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
    kvtest::TempDir home("kvguardcfg");
    state.home(home.path() / "config").program(kvtest::programDir()).prompter(prompts);
    kvtest::DataFolder data;
    kv::db::Database db(data.path());
    DialogGround g{data.path(), db, nullptr, home.path(), nullptr, nullptr};
    std::function<void()> press = c.build(g);
    ASSERT_TRUE(g.dialog && press);
    // These windows are shown while the table is whole, so that only the press can fail. For the
    // onShow rows, showing is the press itself.
    if (!c.onShow) g.dialog->show();
    if (c.table) breakTable(data.path(), c.table);
    // Messages from building and first showing do not count: with one record before and three
    // after, only indexes 1 and 2 are looked at.
    const size_t before = prompts->records().size();
    EXPECT_NO_THROW(press());
    const auto records = prompts->records();
    bool reported = false;
    for (size_t i = before; i < records.size(); ++i)
        reported = reported || records[i].kind == kv::PromptKind::Error || records[i].kind == kv::PromptKind::Warning;
    EXPECT_TRUE(reported) << "the failure was not shown";
    // The window must be neither closed by the failure nor left disabled, as it might be if a
    // handler disabled it for the length of its work.
    EXPECT_TRUE(g.dialog->isVisible());
    EXPECT_TRUE(g.dialog->isEnabled());
    kvtest::screenshot(*g.dialog, std::string("guard_") + c.name);
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogGuard, ::testing::ValuesIn(kDialogs),
                         [](const ::testing::TestParamInfo<DialogCase>& i) { return std::string(i.param.name); });

}  // namespace
