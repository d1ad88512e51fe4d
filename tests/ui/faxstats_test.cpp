// The statistics window under the offscreen platform on a real data folder.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/faxstats.h"

#include "platform/prompter.h"
#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/upgrade.h"
#include "support/tempdir.h"
#include "support/processstate.h"

#include <QPieSeries>
#include <QPieSlice>

namespace {

// Fills a scratch data folder through a raw connection, builds the statistics dialog on it and
// compares its lists and pie series with the stored FS_RESULT values. The rows go in before the
// Database and the dialog exist, since the tests read the lists after show() without asking for a
// refresh. The first test covers a filled and an empty table, the second a table whose file has
// been removed.
TEST(FaxStatsWindow, ListsAndPiesShowEachResultAndAnEmptyTableHasItsRow) {
    kvtest::uiApp();
    kvtest::DataFolder data;
    kvtest::RawConn(data.path() / "kvssent.dat")
        .exec("INSERT INTO kvssent (FS_RESULT) VALUES ('Success'), ('Busy'), ('Success'), ('No Answer')");
    kv::db::Database db(data.path());
    kv::ui::FaxStatsDialog dlg(db);
    EXPECT_EQ(dlg.windowTitle(), "Fax Data Statistics");
    dlg.show();
    QTreeWidget* sent = dlg.sentList();
    // Two of the four rows hold the same result, so three entries remain. Success is expected last
    // with 2 of 4, shown as 50.00, and an entry with one row as 25.00.
    ASSERT_EQ(sent->topLevelItemCount(), 3);
    EXPECT_EQ(sent->headerItem()->text(2), "Percentage");
    EXPECT_EQ(sent->topLevelItem(2)->text(0), "Success");
    EXPECT_EQ(sent->topLevelItem(2)->text(1), "2");
    EXPECT_EQ(sent->topLevelItem(2)->text(2), "50.00");
    EXPECT_EQ(sent->topLevelItem(0)->text(2), "25.00");
    ASSERT_EQ(dlg.sentSeries()->count(), 3);
    EXPECT_EQ(dlg.sentSeries()->slices()[2]->value(), 2.0);
    EXPECT_EQ(dlg.sentSeries()->slices()[2]->label(), "Success");

    ASSERT_EQ(dlg.recvList()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.recvList()->topLevelItem(0)->text(0), "No records in table");
    // The row for an empty table belongs to the list alone: the pie gets no slice.
    EXPECT_EQ(dlg.recvSeries()->count(), 0);

    kvtest::screenshot(dlg, "faxstats_table");
    dlg.pages()->setCurrentIndex(1);
    kvtest::screenshot(dlg, "faxstats_chart");
}

TEST(FaxStatsWindow, AFailingQueryKeepsWhatWasFilledAndShowsTheError) {
    kvtest::uiApp();
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    kvtest::ProcessState state;
    state.prompter(prompts);
    kvtest::DataFolder data;
    kvtest::RawConn(data.path() / "kvssent.dat").exec("INSERT INTO kvssent (FS_RESULT) VALUES ('Success')");
    // Removed before the Database is made, so the query on received faxes fails after the sent
    // list has been filled.
    std::filesystem::remove(data.path() / "kvsrecv.dat");
    kv::db::Database db(data.path());
    kv::ui::FaxStatsDialog dlg(db);
    dlg.show();
    EXPECT_EQ(dlg.sentList()->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.recvList()->topLevelItemCount(), 0);
    kvtest::screenshot(dlg, "faxstats_failed_query");
    ASSERT_EQ(prompts->records().size(), 1u);
    EXPECT_EQ(prompts->records()[0].kind, kv::PromptKind::Error);
}

}  // namespace
