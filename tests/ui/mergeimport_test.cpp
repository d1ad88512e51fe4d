// The merge and client import windows on real data folders.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "bands_support.h"
#include "ui/mergeimport.h"

#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "storage/zipblob.h"
#include "support/processstate.h"

namespace {

// Drives the merge dialog and the client import dialog through their own widgets, then checks
// labels, list rows, prompts and database contents. A merge test writes rows into a source folder
// over a raw connection, picks that folder or a zip of its table, ticks rows and calls merge().
// Questions and messages go to the prompter installed in the process state, whose records the
// tests read back. A WatchingPrompter callback runs in the middle of merge(), so a test can look
// at the window while the commit is still undecided. The fixture comes first in each test, because
// Qt needs its application object before the first widget.
struct PromptsFixture {
    kvtest::ProcessState state;
    std::shared_ptr<kv::HeadlessPrompter> prompts =
        std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
    PromptsFixture() {
        kvtest::uiApp();
        state.prompter(prompts);
    }
    // Reads through the prompts member, not the process state. A test that installs another
    // prompter must also assign it here, or last() keeps looking at the old one. With nothing
    // recorded it gives an empty string.
    std::string last() const { return prompts->records().empty() ? "" : prompts->records().back().text; }
};

// Answers Yes to every question and looks at the window first.
struct WatchingPrompter : kv::HeadlessPrompter {
    WatchingPrompter() : HeadlessPrompter(Answers{true, true, {}, {}}) {}
    // Called before the base class answers, so the window is seen as it stands while the question
    // is open. It may stay unset; askYesNo checks first because calling an empty std::function
    // throws.
    std::function<void(const std::string&)> onQuestion;
    bool askYesNo(const std::string& text) override {
        if (onQuestion) onQuestion(text);
        return HeadlessPrompter::askYesNo(text);
    }
};

TEST(MergeWindow, TickedRowsAreMergedAndTheKindRelabelsTheList) {
    PromptsFixture p;
    auto watching = std::make_shared<WatchingPrompter>();
    // The same object goes to both places: the process state, where the dialog finds it, and the
    // fixture, where last() reads it.
    p.prompts = watching;
    p.state.prompter(watching);
    kvtest::DataFolder server, other;
    kvtest::RawConn src(other.path() / "kvssent.dat");
    // Rows a and c get ticked below; b stays unticked to show that it is left out of the target.
    ASSERT_EQ(src.exec("INSERT INTO kvssent (FS_SENTTO, FS_RESULT) VALUES ('a', 'OK'), ('b', 'Busy'), ('c', 'ok')"),
              SQLITE_OK);
    kv::ui::MergeDataDialog dlg(server.path());
    EXPECT_FALSE(dlg.mergeButton()->isEnabled());
    dlg.chooseFolder(server.path().string());
    // The refusal does not block the dialog: the next choice, in the same window, is accepted.
    EXPECT_EQ(p.last(), "You cannot import from the fax server's current data path");
    dlg.chooseFolder(other.path().string());
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 3);
    EXPECT_EQ(dlg.recordCount()->text(), "Record Count: 3");
    dlg.list()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    dlg.list()->topLevelItem(2)->setCheckState(0, Qt::Checked);
    EXPECT_EQ(dlg.selected()->text(), "2 Records selected");
    dlg.show();
    kvtest::screenshot(dlg, "merge-data");
    // The administrator decides on the commit seeing each row's status.
    std::vector<std::string> statusAtCommit;
    watching->onQuestion = [&](const std::string& question) {
        // Other questions must pass by, since each run of the loop below would append three more
        // statuses.
        if (question != "Do you want to commit the merged records ?") return;
        for (int i = 0; i < dlg.list()->topLevelItemCount(); ++i)
            statusAtCommit.push_back(dlg.list()->topLevelItem(i)->text(7).toStdString());
        kvtest::screenshot(dlg, "merge-data-commit");
    };
    dlg.merge();
    // Column 7 holds the status. The unticked row already reads "Skipped" when the commit question
    // comes, not only after it.
    EXPECT_EQ(statusAtCommit, (std::vector<std::string>{"Merged", "Skipped", "Merged"}));
    EXPECT_EQ(p.last(), "Changes were saved");
    EXPECT_EQ(dlg.list()->topLevelItem(1)->text(7), "Skipped");
    EXPECT_EQ(dlg.list()->topLevelItem(2)->text(7), "Merged");
    EXPECT_FALSE(dlg.mergeButton()->isEnabled());
    // Reads the target table itself, so the result does not rest on what the list claims.
    kvtest::RawConn dst(server.path() / "kvssent.dat");
    EXPECT_EQ(dst.texts("SELECT FS_SENTTO FROM kvssent ORDER BY 1"), (std::vector<std::string>{"a", "c"}));

    dlg.setReceived(true);
    EXPECT_EQ(dlg.list()->headerItem()->text(1), "Received From");
    // The source folder is still chosen, but the list now shows its received faxes, and this test
    // added none.
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 0);
}

// The band row over the list: "Select" over the tick, "Fax Record Data" over the record,
// "Status" over the merge's status, as the list's columns change width, caption and
// visibility.
TEST(MergeWindow, BandsStandOverTheirColumnsThroughStatusesRelabelAndHiddenColumns) {
    PromptsFixture p;
    kvtest::DataFolder server, other;
    ASSERT_EQ(kvtest::RawConn(other.path() / "kvssent.dat")
                  .exec("INSERT INTO kvssent (FS_SENTTO, FS_FAXNUMBER, FS_DATESENT, FS_TIMESENT, FS_RESULT) VALUES "
                        "('Northern Supplies', '555-0100', '2026-01-05', '09:30', 'OK'), "
                        "('Harbour Office', '555-0101', '2026-01-05', '10:15', 'Busy')"),
              SQLITE_OK);
    ASSERT_EQ(kvtest::RawConn(other.path() / "kvsrecv.dat")
                  .exec("INSERT INTO kvsrecv (RF_RECVFROM, RF_DATERECV, RF_TIMERECV, RF_RESULT) VALUES "
                        "('555-0199', '2026-01-06', '14:00', 'OK')"),
              SQLITE_OK);
    kv::ui::MergeDataDialog dlg(server.path());
    dlg.resize(900, 480);
    // Shown before the checks because isVisible() is false for a child of a hidden window.
    dlg.show();
    dlg.chooseFolder(other.path().string());
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 2);
    const kv::ui::BandHeader& bands = *dlg.bands();
    const QTreeWidget& list = *dlg.list();
    using Captions = std::vector<std::vector<std::string>>;
    // Takes one inner list of column captions per band, from left to right. A failed ASSERT in
    // here leaves only the lambda, so the test goes on; the text in when tells which stage failed.
    const auto expectBands = [&](const Captions& under, const std::string& when) {
        // Lets pending layout and resize events run first; otherwise the positions measured below
        // could be out of date.
        QApplication::processEvents();
        ASSERT_TRUE(bands.isVisible()) << when;
        EXPECT_EQ(kvtest::bandTitles(bands), (std::vector<std::string>{"Select", "Fax Record Data", "Status"}));
        // The band row lies right above the list's column captions.
        EXPECT_EQ(bands.mapTo(&dlg, QPoint(0, bands.height())).y(), list.mapTo(&dlg, QPoint(0, 0)).y()) << when;
        EXPECT_EQ(kvtest::columnsUnderBands(bands, list, dlg), under) << when;
        EXPECT_EQ(kvtest::cutBandCaptions(bands), std::vector<std::string>{}) << when;
    };
    // These are list columns 1 to 6, between the tick in column 0 and the status in column 7.
    const std::vector<std::string> sentRecord = {"Sent To", "Fax Number", "Date", "Time", "Result", "Key"};
    expectBands({{"Merge ?"}, sentRecord, {"Merge Status"}}, "listed");

    // The statuses the merge writes stay on show under "Status".
    dlg.list()->topLevelItem(0)->setCheckState(0, Qt::Checked);
    dlg.merge();
    EXPECT_EQ(list.topLevelItem(0)->text(7), "Merged");
    EXPECT_EQ(list.topLevelItem(1)->text(7), "Skipped");
    expectBands({{"Merge ?"}, sentRecord, {"Merge Status"}}, "merged");
    kvtest::screenshot(dlg, "merge-data-bands");

    // A hidden column leaves its band, and the bands around it keep theirs.
    dlg.list()->setColumnHidden(6, true);
    expectBands({{"Merge ?"}, {"Sent To", "Fax Number", "Date", "Time", "Result"}, {"Merge Status"}}, "key hidden");
    dlg.setReceived(true);
    ASSERT_EQ(list.topLevelItemCount(), 1);
    // "Key" is still missing: the hidden column stays hidden when the kind changes, and only the
    // caption of column 1 differs.
    expectBands({{"Merge ?"}, {"Received From", "Fax Number", "Date", "Time", "Result"}, {"Merge Status"}},
                "received");
    kvtest::screenshot(dlg, "merge-data-bands-received");
    // With every column of a band hidden the band is not drawn and takes no room.
    dlg.list()->setColumnHidden(0, true);
    // The hidden band keeps its place in the titles and in this list, with no columns under it.
    expectBands({{}, {"Received From", "Fax Number", "Date", "Time", "Result"}, {"Merge Status"}}, "tick hidden");
    EXPECT_TRUE(bands.bandRect(0).isEmpty());
}

// What the progress label says each time the bar moves, and whether both are on show.
struct ProgressWatch {
    std::vector<std::string> steps;
    bool allShown = true;
    explicit ProgressWatch(kv::ui::MergeDataDialog& dlg) {
        // The connection has no context object and captures this, so it does not end with the
        // watch. Disconnect it before the watch goes away if the bar can still move.
        QObject::connect(dlg.progressBar(), &QProgressBar::valueChanged, [this, &dlg](int value) {
            // The label is read at the moment the bar changes, so the dialog has to set the text
            // before the value; the other order would pair a new percentage with the old text.
            steps.push_back(dlg.progressLabel()->text().toStdString() + " " + std::to_string(value) + "%");
            // Once false it stays false, so a single hidden step fails the check at the end.
            allShown = allShown && dlg.progressLabel()->isVisible() && dlg.progressBar()->isVisible();
        });
    }
};

TEST(MergeWindow, MergingAndUnpackingShowTheirProgressAndHideItAfter) {
    PromptsFixture p;
    auto watching = std::make_shared<WatchingPrompter>();
    // The fixture's own pointer is not replaced here, so this test reads watching->records()
    // instead of last().
    p.state.prompter(watching);
    kvtest::DataFolder server, other;
    kvtest::RawConn(other.path() / "kvssent.dat")
        .exec("INSERT INTO kvssent (FS_SENTTO, FS_RESULT) VALUES ('a', 'OK'), ('b', 'OK'), ('c', 'OK')");
    kv::ui::MergeDataDialog dlg(server.path());
    dlg.show();
    EXPECT_FALSE(dlg.progressLabel()->isVisible());
    EXPECT_FALSE(dlg.progressBar()->isVisible());

    // Unpacking a zip archive: "Extracting..." with the entry's bar, gone once it is listed.
    kvtest::TempDir zips("kvmergezip");
    const auto zip = zips.path() / "old.zip";
    ASSERT_TRUE(kv::db::ZipFile(other.path() / "kvssent.dat", zip));
    {
        ProgressWatch watch(dlg);
        bool pictured = false;
        // The bar may move many times; the flag keeps it to one picture, taken at the first move.
        QObject::connect(dlg.progressBar(), &QProgressBar::valueChanged, &dlg, [&] {
            if (!pictured) kvtest::screenshot(dlg, "merge-data-extracting");
            pictured = true;
        });
        dlg.chooseZip(zip.string());
        // Has to stop the test when empty, because back() on an empty vector is undefined.
        ASSERT_FALSE(watch.steps.empty());
        EXPECT_TRUE(watch.allShown);
        EXPECT_EQ(watch.steps.back(), "Extracting... 100%");
        for (const auto& step : watch.steps) EXPECT_EQ(step.rfind("Extracting... ", 0), 0u) << step;
        // Drops both lambdas from the bar. They refer to watch and pictured, which end with this
        // block, and the merge below moves the same bar again.
        QObject::disconnect(dlg.progressBar(), nullptr, nullptr, nullptr);
    }
    EXPECT_FALSE(dlg.progressLabel()->isVisible());
    EXPECT_FALSE(dlg.progressBar()->isVisible());
    ASSERT_EQ(dlg.list()->topLevelItemCount(), 3);

    // Merging: "Working on i of n" over the bar of the rows merged, on show up to the commit.
    for (int i = 0; i < 3; ++i) dlg.list()->topLevelItem(i)->setCheckState(0, Qt::Checked);
    ProgressWatch watch(dlg);
    std::string atCommit;
    watching->onQuestion = [&](const std::string& question) {
        if (question.find("commit") == std::string::npos) return;
        atCommit = dlg.progressLabel()->text().toStdString() + " " + std::to_string(dlg.progressBar()->value()) +
                   "%" + (dlg.progressBar()->isVisible() ? " shown" : " hidden");
        kvtest::screenshot(dlg, "merge-data-progress");
    };
    dlg.merge();
    // Whole percentages, rounded down: 1 of 3 is 33, 2 of 3 is 66, 3 of 3 is 100. The list is
    // compared whole, so a reset to 0 during the merge would show up as an extra step.
    EXPECT_EQ(watch.steps, (std::vector<std::string>{"Working on 1 of 3 33%", "Working on 2 of 3 66%",
                                                     "Working on 3 of 3 100%"}));
    EXPECT_TRUE(watch.allShown);
    EXPECT_EQ(atCommit, "Working on 3 of 3 100% shown");
    EXPECT_FALSE(dlg.progressLabel()->isVisible());
    EXPECT_FALSE(dlg.progressBar()->isVisible());
    EXPECT_EQ(watching->records().back().text, "Changes were saved");
}

// Browsing to a folder whose sent-faxes table is another program's: a warning, and the
// window stays open with no source chosen.
TEST(MergeWindow, AForeignTableIsWarnedAboutAndTheWindowStays) {
    PromptsFixture p;
    kvtest::DataFolder server;
    // A plain temporary folder, so that the test can create its own kvssent table with nothing but
    // an id column.
    kvtest::TempDir other("kvmergeforeign");
    {
        kvtest::RawConn c(other.path() / "kvssent.dat");
        ASSERT_EQ(c.exec("CREATE TABLE kvssent (id INTEGER); INSERT INTO kvssent VALUES (1)"), SQLITE_OK);
    }
    // The third answer is the folder handed back when Browse... asks for one.
    p.prompts = std::make_shared<kv::HeadlessPrompter>(
        kv::HeadlessPrompter::Answers{true, true, other.path().string(), {}});
    p.state.prompter(p.prompts);
    kv::ui::MergeDataDialog dlg(server.path());
    dlg.show();
    QPushButton* browse = nullptr;
    for (auto* b : dlg.findChildren<QPushButton*>())
        if (b->text() == "Browse...") browse = b;
    ASSERT_NE(browse, nullptr);
    // Takes the whole path from the button through the folder prompt, where the other tests call
    // chooseFolder() directly.
    browse->click();
    ASSERT_FALSE(p.prompts->records().empty());
    EXPECT_EQ(p.prompts->records().back().kind, kv::PromptKind::Warning);
    EXPECT_NE(p.last().find("is not a table file of this server"), std::string::npos) << p.last();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.list()->topLevelItemCount(), 0);
    EXPECT_TRUE(dlg.sourceLabel()->text().isEmpty());
    EXPECT_FALSE(dlg.mergeButton()->isEnabled());
    kvtest::screenshot(dlg, "merge-data-foreign");
}

TEST(ImportWindow, AFolderWithoutTheClientsSentFileIsRefused) {
    PromptsFixture p;
    kvtest::DataFolder server;
    // Left empty on purpose, so the client's sent file cannot be found.
    kvtest::TempDir client("kvclientui");
    kv::ui::ImportClientDialog dlg(server.path());
    EXPECT_FALSE(dlg.importButton()->isEnabled());
    EXPECT_TRUE(dlg.sentData()->isChecked());
    dlg.chooseFolder(client.path().string());
    EXPECT_EQ(p.last(), "The data files were not found in the specified path.");
    EXPECT_FALSE(dlg.importButton()->isEnabled());
    // A refused folder is not kept, so the path stays empty and the import button stays off.
    EXPECT_TRUE(dlg.path()->text().isEmpty());
    dlg.show();
    kvtest::screenshot(dlg, "import-client");
}

}  // namespace
