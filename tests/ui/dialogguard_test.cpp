// The window's handlers behind the one guard: a handler that throws is logged and shown as
// an error and goes no further; a dialog whose table fails under a handler says so and
// stays open.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/clientsdialog.h"
#include "ui/dbtools.h"
#include "ui/guard.h"
#include "ui/htmlreportdialog.h"

#include "../maintenance/html_support.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/dbregistry.h"
#include "storage/settings.h"
#include "storage/upgrade.h"
#include "support/processstate.h"

#include <QPushButton>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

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
    QObject::connect(&button, &QPushButton::clicked, &button, kv::ui::guard("GoClick", [&ran](bool) {
                         ++ran;
                         throw std::runtime_error("the table is locked");
                     }));
    EXPECT_NO_THROW(button.click());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(logged, std::vector<std::string>{"[GoClick] the table is locked"});
    ASSERT_EQ(p.shown().size(), 1u);
    EXPECT_EQ(p.shown()[0].kind, kv::PromptKind::Error);
    EXPECT_EQ(p.shown()[0].text, "the table is locked");

    // A handler that succeeds reports nothing.
    EXPECT_TRUE(kv::ui::Guarded("Quiet", [] {}));
    EXPECT_EQ(logged.size(), 1u);
    kv::ui::setGuardLog(nullptr);
}

// A data folder whose table of `name` stops being one under an open window: the table is
// renamed inside its file, as another program might.
void breakTable(const fs::path& data, const std::string& name) {
    kvtest::RawConn c(kv::db::tableFilePath(data, kv::db::tableInfo(name)));
    ASSERT_EQ(c.exec("ALTER TABLE " + name + " RENAME TO " + name + "_gone"), SQLITE_OK);
}

struct DialogCase {
    const char* name;
    const char* table;  // the table that fails under the handler
    // Builds the dialog on the data folder, with what it needs kept in `keep`; returns the
    // button whose handler reads the table.
    std::function<QPushButton*(const fs::path& data, kv::db::Database& db, std::unique_ptr<QDialog>& dialog,
                               std::shared_ptr<void>& keep)>
        build;
};

const DialogCase kDialogs[] = {
    {"Clients", "clients",
     [](const fs::path&, kv::db::Database& db, std::unique_ptr<QDialog>& d, std::shared_ptr<void>&) {
         db.execute({"clients"}, "INSERT INTO clients (CLIENT_NAME) VALUES ('DESK1')");
         auto* dlg = new kv::ui::TFmClients(db);
         d.reset(dlg);
         return dlg->btnsave;
     }},
    {"HtmlReport", "kvsrecv",
     [](const fs::path& data, kv::db::Database& db, std::unique_ptr<QDialog>& d, std::shared_ptr<void>&) {
         kvtest::addReceivedFax(data, {"2024-03-01", "10:00:00", "from a caller"});
         kv::maintenance::HtmlSettings settings;
         settings.databaseFolder = data.string();
         settings.ftpUpload = false;
         settings.netPath = (data / "published").string();
         settings.reportFile = "faxreport.htm";
         fs::create_directories(settings.netPath);
         auto* dlg = new kv::ui::HtmlReportDialog(db, settings);
         d.reset(dlg);
         return dlg->startButton();
     }},
    {"DatabaseStatus", "jobs",
     [](const fs::path& data, kv::db::Database&, std::unique_ptr<QDialog>& d, std::shared_ptr<void>& keep) {
         kv::db::createTableFile(data / "sentlogs.dat", kv::db::sentLogsCreateSql());
         kv::db::createTableFile(data / "recvlogs.dat", kv::db::recvLogsCreateSql());
         auto dm = std::shared_ptr<kv::db::Tdm>(new kv::db::Tdm, [](kv::db::Tdm* m) {
             m->closeAll();
             delete m;
         });
         dm->setDataFolder(data);
         dm->ForceAllTablesOpen();
         dm->JobTable->close();  // "Open Closed Tables" opens it again
         keep = dm;
         auto* dlg = new kv::ui::TableStatusDialog(*dm);
         d.reset(dlg);
         return dlg->openClosedButton();
     }},
};

class DialogGuard : public ::testing::TestWithParam<DialogCase> {};

TEST_P(DialogGuard, AThrowingTableIsReportedAndTheWindowStays) {
    const DialogCase& c = GetParam();
    Prompts p;
    kvtest::TempDir config("kvguardcfg");
    p.state.home(config.path());
    kvtest::DataFolder data;
    kv::db::Database db(data.path());
    std::shared_ptr<void> keep;
    std::unique_ptr<QDialog> dialog;
    QPushButton* button = c.build(data.path(), db, dialog, keep);
    ASSERT_NE(button, nullptr);
    dialog->show();
    breakTable(data.path(), c.table);
    EXPECT_NO_THROW(button->click());
    bool reported = false;
    for (const auto& r : p.shown()) reported = reported || r.kind == kv::PromptKind::Error || r.kind == kv::PromptKind::Warning;
    EXPECT_TRUE(reported) << "the failure was not shown";
    EXPECT_TRUE(dialog->isVisible());
    kvtest::screenshot(*dialog, std::string("guard_") + c.name);
    dialog.reset();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogGuard, ::testing::ValuesIn(kDialogs),
                         [](const ::testing::TestParamInfo<DialogCase>& i) { return std::string(i.param.name); });

}  // namespace
