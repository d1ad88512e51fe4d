// The merge and client import windows on real data folders.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/mergeimport.h"

#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "support/processstate.h"

namespace {

struct PromptsFixture {
    kvtest::ProcessState state;
    std::shared_ptr<kv::HeadlessPrompter> prompts =
        std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
    PromptsFixture() {
        kvtest::uiApp();
        state.prompter(prompts);
    }
    std::string last() const { return prompts->records().empty() ? "" : prompts->records().back().text; }
};

TEST(MergeWindow, TickedRowsAreMergedAndTheKindRelabelsTheList) {
    PromptsFixture p;
    kvtest::DataFolder server, other;
    kvtest::RawConn src(other.path() / "kvssent.dat");
    ASSERT_EQ(src.exec("INSERT INTO kvssent (FS_SENTTO, FS_RESULT) VALUES ('a', 'OK'), ('b', 'Busy'), ('c', 'ok')"),
              SQLITE_OK);
    kv::ui::MergeDataDialog dlg(server.path());
    EXPECT_FALSE(dlg.mergeButton()->isEnabled());
    dlg.chooseFolder(server.path().string());
    EXPECT_EQ(p.last(), "You cannot import from the fax server's current data path");
    dlg.chooseFolder(other.path().string());
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 3);
    EXPECT_EQ(dlg.recordCount()->text(), "Record Count: 3");
    dlg.list()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    dlg.list()->topLevelItem(2)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(dlg.selected()->text(), "2 Records selected");
    dlg.show();
    kvtest::screenshot(dlg, "merge-data");
    dlg.merge();
    EXPECT_EQ(p.last(), "Changes were saved");
    EXPECT_EQ(dlg.list()->topLevelItem(1)->text(7), "Skipped");
    EXPECT_EQ(dlg.list()->topLevelItem(2)->text(7), "Merged");
    EXPECT_FALSE(dlg.mergeButton()->isEnabled());
    kvtest::RawConn dst(server.path() / "kvssent.dat");
    EXPECT_EQ(dst.texts("SELECT FS_SENTTO FROM kvssent ORDER BY 1"), (std::vector<std::string>{"a", "c"}));

    dlg.setReceived(true);
    EXPECT_EQ(dlg.list()->headerItem()->text(1), "Received From");
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 0);
}

TEST(ImportWindow, AFolderWithoutTheClientsSentFileIsRefused) {
    PromptsFixture p;
    kvtest::DataFolder server;
    kvtest::TempDir client("kvclientui");
    kv::ui::ImportClientDialog dlg(server.path());
    EXPECT_FALSE(dlg.importButton()->isEnabled());
    EXPECT_TRUE(dlg.sentData()->isChecked());
    dlg.chooseFolder(client.path().string());
    EXPECT_EQ(p.last(), "The data files were not found in the specified path.");
    EXPECT_FALSE(dlg.importButton()->isEnabled());
    EXPECT_TRUE(dlg.path()->text().isEmpty());
    dlg.show();
    kvtest::screenshot(dlg, "import-client");
}

}  // namespace
