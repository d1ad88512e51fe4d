// The archive manager window under the offscreen platform on real archive tables: browsing,
// restore and delete with their progress windows, an archived fax in the print preview.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "bands_support.h"
#include "ui/archivemanagerdialog.h"
#include "ui/imgprintpreview.h"
#include "ui/smallwindows.h"

#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/archivelist.h"
#include "storage/db_test_util.h"
#include "storage/dbtable.h"
#include "storage/settings.h"
#include "storage/zipblob.h"
#include "support/processstate.h"
#include "support/stripedapf.h"
#include "support/tempdir.h"

#include <QHeaderView>
#include <QTimer>

namespace {

namespace fs = std::filesystem;
using kv::ui::ArchiveManagerDialog;

// Holds a default archive with four sent faxes and one received fax, on which the counts in the
// tests rest. The members go in reverse order, so `state` is cleared last, after the temporary
// folders are removed.
struct ArchiveUiFixture {
    kvtest::ProcessState state;
    kvtest::TempDir home{"kvarchui"};
    kvtest::DataFolder data;
    std::shared_ptr<kv::HeadlessPrompter> prompts;
    ArchiveUiFixture() {
        kvtest::uiApp();
        // The settings folder goes under the temporary home, and this has to be set before the
        // archive calls below use any settings or folders.
        state.home(home.path() / "config").program(kvtest::scriptDir());
        kv::DataPath = data.path().string();
        std::string message;
        const std::string folder = kv::GetArchivePath(kv::kDefaultArchive);
        EXPECT_TRUE(kv::CreateArchiveTables(folder, "S", message)) << message;
        EXPECT_TRUE(kv::CreateArchiveTables(folder, "R", message)) << message;
        kv::AddArchive(kv::kDefaultArchive, folder);
        kv::db::Database db(folder);
        // Customers 1 to 3 are filed under Customers\North and customer 4 has no folder, so the
        // "North" node shows three rows while the archive counts four sent faxes.
        for (int k = 1; k <= 4; ++k)
            db.execute({"sentarchive"},
                       "INSERT INTO sentarchive (FS_DATEARCHIVED, FS_DATESENT, FS_SENTTO, FS_RESULT, FOLDER) VALUES "
                       "('2026-01-05', '2025-11-0" + std::to_string(k) + "', ?, 'OK', ?)",
                       {"Customer " + std::to_string(k), k <= 3 ? "Customers\\North" : ""});
        db.execute({"recvarchive"}, "INSERT INTO recvarchive (RF_RECVFROM, RF_RESULT) VALUES ('555-0100', 'OK')");
        // Customer 1's fax keeps its two-page image, zipped as every stored fax is.
        const fs::path apf = home.path() / "two-pages.apf";
        kvtest::writeStripedApf(apf.string(), 2, 40);
        kv::db::Table t(db, "sentarchive");
        t.open();
        // Only this record gets an image; the others serve as rows that cannot be viewed.
        EXPECT_TRUE(t.locate("FS_INDEX", int64_t{1}));
        EXPECT_TRUE(kv::db::CompressFileToBlob(t, "FS_APFBLOB", apf));
        t.post();
        // Answers the program's questions without a window and records each message, which the
        // tests read back through records().
        prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
        state.prompter(prompts);
    }
};

// Searches the nested nodes as well and returns the first exact match, or null when there is none.
QTreeWidgetItem* findNode(QTreeWidget* tree, const QString& text) {
    const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
}

// Follows the sent rows through the window: three in "North", two restored to the sent fax table,
// the last one deleted. The steps build on each other, so their order matters.
TEST(ArchiveManagerWindow, BrowsesFoldersAndRestoresTheSelectedRows) {
    ArchiveUiFixture f;
    ArchiveManagerDialog dlg(f.data.path());
    dlg.OpenArchive(kv::kDefaultArchive);
    EXPECT_EQ(dlg.location()->text().toStdString(), "Location: " + kv::GetArchivePath(kv::kDefaultArchive));
    EXPECT_TRUE(dlg.pages()->currentWidget()->isAncestorOf(dlg.recvGrid())) << "Incoming Faxes is selected first";
    EXPECT_EQ(dlg.itemCount()->text(), "1 Item(s)");
    ASSERT_TRUE(findNode(dlg.navigation(), "North"));
    dlg.navigation()->setCurrentItem(findNode(dlg.navigation(), "North"));
    ASSERT_TRUE(dlg.pages()->currentWidget()->isAncestorOf(dlg.sentGrid()));
    ASSERT_EQ(dlg.sentGrid()->topLevelItemCount(), 3);
    EXPECT_FALSE(dlg.restoreButton()->isEnabled());
    // Rows 0 and 2 leave a gap on purpose in the selection: the restore must take customers 1 and
    // 3 and leave customer 2 between them.
    dlg.sentGrid()->topLevelItem(0)->setSelected(true);
    dlg.sentGrid()->topLevelItem(2)->setSelected(true);
    EXPECT_TRUE(dlg.restoreButton()->isEnabled());
    dlg.show();
    kvtest::screenshot(dlg, "archive-manager");
    std::vector<std::string> progress;  // caption and last text of each progress window
    // Set before the buttons are clicked, since the progress windows come up during the click. It
    // adds one entry per call, so the final comparison also checks how often a window was
    // reported.
    dlg.progressShown = [&](kv::ui::TFmprogress& w) {
        kvtest::screenshot(w, "archive-progress-" + std::to_string(progress.size()));
        progress.push_back(w.windowTitle().toStdString() + ": " + w.Label1->text().toStdString());
    };
    dlg.restoreButton()->click();
    EXPECT_EQ(dlg.sentGrid()->topLevelItemCount(), 1);
    EXPECT_TRUE(dlg.manager().sentRestored);
    // Reads the live sent table directly, so the check does not depend on what the dialog
    // displays.
    kvtest::RawConn sent(f.data.path() / "kvssent.dat");
    EXPECT_EQ(sent.texts("SELECT FS_SENTTO FROM kvssent ORDER BY 1"),
              (std::vector<std::string>{"Customer 1", "Customer 3"}));
    ASSERT_EQ(dlg.summary()->topLevelItemCount(), 1);
    // Column 3 is the sent count: four rows in the fixture less the two restored leaves 2, which
    // shows that the summary follows a restore.
    EXPECT_EQ(dlg.summary()->topLevelItem(0)->text(3), "2");
    dlg.sentGrid()->topLevelItem(0)->setSelected(true);
    dlg.deleteButton()->click();
    EXPECT_EQ(dlg.sentGrid()->topLevelItemCount(), 0);
    // Two rows were restored but there is a single restore entry, with the text of the first row:
    // the callback runs once per window, not once per record.
    EXPECT_EQ(progress, (std::vector<std::string>{"Restoring records: Restoring 1 of 2",
                                                  "Deleting Records: Deleting item 1 of 1"}));

    dlg.navigation()->setCurrentItem(findNode(dlg.navigation(), "Archive Summary"));
    EXPECT_EQ(dlg.itemCount()->text(), "Archives Summary");
    kvtest::screenshot(dlg, "archive-summary");
    // Index 0 is the default archive, the only one the fixture adds. The refusal arrives as a
    // recorded message.
    dlg.deleteArchive(0);
    ASSERT_FALSE(f.prompts->records().empty());
    EXPECT_EQ(f.prompts->records().back().text, "You cannot delete the default archive");
}

// Visits each page in turn and compares the band titles, their position and the columns beneath
// them with the table of cases. The summary comes last and stays open for the geometry checks that
// follow the loop.
TEST(ArchiveManagerWindow, EveryPageShowsItsBandsOverTheColumnsTheyCover) {
    ArchiveUiFixture f;
    ArchiveManagerDialog dlg(f.data.path());
    dlg.OpenArchive(kv::kDefaultArchive);
    dlg.resize(1100, 520);
    dlg.show();
    using Captions = std::vector<std::vector<std::string>>;
    const struct {
        const char* node;
        QTreeWidget* grid;
        kv::ui::BandHeader* bands;
        std::vector<std::string> titles;
        Captions under;
        const char* picture;
    } cases[] = {
        {"North", dlg.sentGrid(), dlg.sentBands(), {"When Archived", "Fax Details"},
         {{"Date", "Time"},
          {"Date Sent", "Time Sent", "Sent To", "Fax Number", "Sent From", "Result", "# Pages"}},
         "archive-bands-sent"},
        {"Incoming Faxes", dlg.recvGrid(), dlg.recvBands(), {"When Archived", "Fax Details"},
         {{"Date", "Time"}, {"Date", "Time", "From", "# Pages", "Result"}}, "archive-bands-received"},
        // The summary's two counts share a caption; only their bands tell them apart.
        {"Archive Summary", dlg.summary(), dlg.summaryBands(), {"Archive Information", "Incoming", "Outgoing"},
         {{"Archive Name", "Location"}, {"# Records"}, {"# Records"}}, "archive-bands-summary"},
    };
    for (const auto& c : cases) {
        dlg.navigation()->setCurrentItem(findNode(dlg.navigation(), c.node));
        // Lets the page change and its layout take effect before positions are measured.
        QApplication::processEvents();
        // Asserted rather than expected, as the positions of a hidden grid or band row would say
        // nothing.
        ASSERT_TRUE(c.grid->isVisible()) << c.node;
        ASSERT_TRUE(c.bands->isVisible()) << c.node;
        EXPECT_EQ(kvtest::bandTitles(*c.bands), c.titles) << c.node;
        // The band row lies right above the grid's column captions.
        EXPECT_EQ(c.bands->mapTo(&dlg, QPoint(0, c.bands->height())).y(), c.grid->mapTo(&dlg, QPoint(0, 0)).y());
        EXPECT_EQ(kvtest::columnsUnderBands(*c.bands, *c.grid, dlg), c.under) << c.node;
        kvtest::screenshot(dlg, c.picture);
    }
    // The two "# Records" columns differ only by their band: the received count (one row in
    // the fixture) under "Incoming", the sent count (four rows) under "Outgoing".
    const QTreeWidget& list = *dlg.summary();
    const kv::ui::BandHeader& bands = *dlg.summaryBands();
    // Finds the band over a column by the column's middle, with both brought into the dialog's
    // coordinates. A column starting at 300 and 80 wide has its middle at 340, so a band from 290
    // with width 100 covers it. The result is empty when no band does.
    const auto bandOver = [&](int column) {
        const int mid = list.viewport()->mapTo(&dlg, QPoint(list.header()->sectionViewportPosition(column), 0)).x() +
                        list.header()->sectionSize(column) / 2;
        for (int b = 0; b < bands.bandCount(); ++b) {
            const QRect r = bands.bandRect(b);
            const int left = bands.mapTo(&dlg, r.topLeft()).x();
            // The right edge is excluded, so a point on the border of two adjoining bands belongs
            // to the right one only.
            if (mid >= left && mid < left + r.width()) return bands.bandTitle(b).toStdString();
        }
        return std::string();
    };
    ASSERT_EQ(list.topLevelItemCount(), 1);
    const struct {
        int column;
        const char* band;
        const char* count;
    } counts[] = {{2, "Incoming", "1"}, {3, "Outgoing", "4"}};
    for (const auto& c : counts) {
        EXPECT_EQ(bandOver(c.column), c.band) << c.column;
        EXPECT_EQ(list.topLevelItem(0)->text(c.column), c.count) << c.column;
    }
}

// Opens the one fax that has an image through a double click, then asks for one without an image
// and expects a message instead of a preview.
TEST(ArchiveManagerWindow, DoubleClickShowsTheArchivedFaxInThePrintPreview) {
    ArchiveUiFixture f;
    ArchiveManagerDialog dlg(f.data.path());
    dlg.OpenArchive(kv::kDefaultArchive);
    dlg.show();
    dlg.navigation()->setCurrentItem(findNode(dlg.navigation(), "North"));
    QTreeWidget* grid = dlg.sentGrid();
    ASSERT_EQ(grid->topLevelItemCount(), 3);
    grid->setCurrentItem(grid->topLevelItem(0));
    // The row's stored number must be 1, the FS_INDEX of the record that got the image; otherwise
    // the page count below would test the wrong fax.
    ASSERT_EQ(grid->currentItem()->data(0, Qt::UserRole).toLongLong(), 1);
    // The panel at the bottom tells how to view an item: under the grids, above the status line.
    QLabel* hint = dlg.viewHint();
    EXPECT_EQ(hint->text(), "  Double click an item to view it");
    EXPECT_TRUE(hint->isVisible());
    // Positions are mapped to the dialog because the widgets may have different parents. The hint
    // must start at or below the bottom of the grids and end at or above the top of the location
    // line.
    const int gridsBottom = dlg.pages()->mapTo(&dlg, QPoint(0, dlg.pages()->height())).y();
    EXPECT_GE(hint->mapTo(&dlg, QPoint(0, 0)).y(), gridsBottom);
    EXPECT_LE(hint->mapTo(&dlg, QPoint(0, hint->height())).y(), dlg.location()->mapTo(&dlg, QPoint(0, 0)).y());
    kvtest::screenshot(dlg, "archive-view-row");
    int pages = 0;
    std::string shown;
    // Set up before the double click, because the preview is modal and has to be inspected and
    // closed while it is open. The values are copied out for the checks after it has gone.
    kvtest::whenModal<kv::ui::ImgPrintPreview>([&](kv::ui::ImgPrintPreview& p) {
        pages = p.pageCount();
        shown = p.windowTitle().toStdString();
        EXPECT_FALSE(p.statusOptionShown());
        kvtest::screenshot(p, "archive-view-preview");
        p.reject();
    });
    // Emitting the signal directly avoids working out a mouse position over the row.
    emit grid->itemDoubleClicked(grid->currentItem(), 1);
    // Two pages, as written by the fixture; the count would still be 0 if no preview had opened.
    EXPECT_EQ(pages, 2) << shown;
    EXPECT_TRUE(f.prompts->records().empty());

    // A row without an image says so and shows nothing.
    grid->setCurrentItem(grid->topLevelItem(1));
    dlg.viewFocused();
    // Exactly one message: the successful view above left the record list empty.
    ASSERT_EQ(f.prompts->records().size(), 1u);
    EXPECT_EQ(f.prompts->records().back().text, "The image could not be extracted");
}

// Walks the dialog from empty to accepted: a name alone keeps OK disabled, a name in use is
// refused on the click, and a new name goes through.
TEST(ArchiveManagerWindow, CreateDialogNeedsBothFieldsAndRefusesAKnownName) {
    ArchiveUiFixture f;
    kv::ui::CreateArchiveDialog dlg;
    EXPECT_FALSE(dlg.okButton()->isEnabled());
    dlg.nameEdit()->setText("default archive");
    EXPECT_FALSE(dlg.okButton()->isEnabled());
    // With both fields filled OK is enabled even though the name is taken, so that check happens
    // only on the click.
    dlg.pathEdit()->setText(QString::fromStdString((f.home.path() / "a2026").string()));
    ASSERT_TRUE(dlg.okButton()->isEnabled());
    dlg.show();
    kvtest::screenshot(dlg, "create-archive");
    dlg.okButton()->click();
    EXPECT_FALSE(dlg.created());
    EXPECT_EQ(f.prompts->records().back().text,
              "You already have an archive named: default archive, please choose another name.");
    // Only the name changes; the path from the refused attempt is still in its field and is used
    // for the second one.
    dlg.nameEdit()->setText("2026");
    dlg.okButton()->click();
    EXPECT_TRUE(dlg.created());
    // Looks the archive up by name outside the dialog, so created() is not the only evidence.
    EXPECT_TRUE(kv::ArchiveExists("2026"));
}

}  // namespace
