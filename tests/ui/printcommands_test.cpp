// Print preview, batch print, the transmission-log hint and "Move Faxes to Archive" on
// real tables with real fax images: what each does to the rows, and that no fax image is
// left behind in the data folder.
#include "../server/admin_fixture.h"
#include "delivery/print_support.h"
#include "fax/format/apf.h"
#include "fax/imaging/kvimgadmin.h"
#include "ui_support.h"

#include "platform/folders.h"
#include "storage/archivelist.h"
#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"
#include "storage/settings.h"
#include "storage/zipblob.h"
#include "support/processstate.h"
#include "support/stripedapf.h"
#include "support/tempdir.h"
#include "ui/printcommands.h"

#include <QComboBox>
#include <QRadioButton>
#include <QSpinBox>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using kv::ui::PrintCmdGrid;
using kv::ui::PrintCmdTable;
using kv::ui::PrintCommands;

// Fax images anywhere below a folder.
std::vector<fs::path> imagesBelow(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A folder that can't be opened gives the end iterator through `ec` instead of an exception,
    // so a missing folder counts as holding no images. Extensions are compared as written, so
    // "fax.TIF" would not be found.
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
        const auto ext = it->path().extension().string();
        if (ext == ".apf" || ext == ".tif") out.push_back(it->path());
    }
    return out;
}

// Both paths are made canonical first, so a symbolic link in the temp path can't hide a match. The
// added "/" makes "/tmp/data2/x" fall outside "/tmp/data", and the folder itself does not count as
// below itself.
bool below(const fs::path& file, const fs::path& folder) {
    const auto f = fs::weakly_canonical(file).string(), d = fs::weakly_canonical(folder).string();
    return f.rfind(d + "/", 0) == 0;
}

// Member order matters here: `db` opens the folder `data` made, and `cmd` is built from `core`,
// `db` and that same folder. Destruction runs the other way, so the commands go before what they
// were built from.
class PrintCommandsTest : public ::testing::Test {
protected:
    ProcessState state;
    TempDir home{"kvprintcmd"};
    TempDir images{"kvprintimg"};
    DataFolder data;
    kv::db::Database db{data.path()};
    BareCore core;
    PrintCommands cmd{core.admin(), db, data.path()};
    // The fixed clock behind the commands. Ages in addSent() and the archive date are both
    // measured from it, so the results don't depend on the day the tests run.
    const kv::TDateTime now = kv::encodeDateTime({2026, 12, 17, 10, 0, 0});

    void SetUp() override {
        uiApp();
        state.home(home.path() / "config").program(scriptDir());
        kv::DataPath = data.path().string();
        cmd.now = [this] { return now; };
    }

    // A received fax with a one-page image; its key.
    int64_t addReceived(const std::string& status) {
        // RF_INDEX is left for the table to assign; withImage() reads it back.
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_DATERECV, RF_RECVFROM, RF_STATUS) VALUES ('2026-12-01', ?, ?)",
                   {"555 0100", status});
        return withImage("kvsrecv", "RF_INDEX", "RF_APFBLOB");
    }
    // A sent fax dated `age` days before today, with an image; its key.
    int64_t addSent(int age) {
        // FS_SENTTO carries the age as text, so the archive test can tell from the row itself
        // which fax it is: age 45 is dated 2 December minus 30 days, 2 November 2026, and sent to
        // "45".
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_DATESENT, FS_SENTTO, FS_RESULT) VALUES (?, ?, 'OK')",
                   {kv::db::DbDate(now - age), std::to_string(age)});
        return withImage("kvssent", "FS_INDEX", "FS_APFBLOB");
    }
    // Fills the row inserted last and returns its key. The highest key is that row only because
    // keys rise and nothing else inserts in between. Table and column names are joined into the
    // SQL since parameters can't stand for identifiers.
    int64_t withImage(const std::string& table, const std::string& key, const std::string& blob) {
        const int64_t k = db.select({table}, "SELECT max(" + key + ") FROM " + table)[0][0].asInt();
        // The source file sits outside the data folder and is overwritten by each call. That way
        // an image found below the data folder can only come from the command under test.
        const fs::path apf = images.path() / "fax.apf";
        writeStripedApf(apf.string(), 1, 40);
        kv::db::Table t(db, table);
        t.open();
        // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
        // returning a key can't do.
        EXPECT_TRUE(t.gotoRowid(k));
        EXPECT_TRUE(kv::db::CompressFileToBlob(t, blob, apf));
        t.post();
        return k;
    }
    // The key must belong to an existing row, as the first cell is read without checking that
    // there is one.
    std::string status(int64_t key) {
        return db.select({"kvsrecv"}, "SELECT RF_STATUS FROM kvsrecv WHERE RF_INDEX = ?", {key})[0][0].asString();
    }
    // The first key becomes the current row and the whole list the selection, so `keys` must not
    // be empty. The lambda holds copies, which lets callers pass a temporary list.
    void focus(PrintCmdTable table, std::vector<int64_t> keys) {
        cmd.focusedGrid = [table, keys] { return std::optional<PrintCmdGrid>(PrintCmdGrid{table, keys.front(), keys}); };
    }
};

// Viewing changes R to V and P to Q, so a printed fax stays distinct from one that was only
// viewed, while V and Q stay as they are. The other checks cover where the image lies and how the
// timer is switched around the preview.
TEST_F(PrintCommandsTest, PreviewMarksTheFaxViewedInAPrivateFolder) {
    struct Case {
        const char* before;
        const char* after;
    } const cases[] = {{"R", "V"}, {"P", "Q"}, {"V", "V"}, {"Q", "Q"}};
    for (const auto& c : cases) {
        const int64_t key = addReceived(c.before);
        focus(PrintCmdTable::Received, {key});
        fs::path shown;
        // The image must be examined inside this hook, because its folder is gone once
        // PrintPreview() returns. Returning false means the preview was closed without printing.
        cmd.preview = [&](const std::string& tiff, const std::string& text, bool option) {
            shown = tiff;
            EXPECT_TRUE(fs::exists(tiff));
            EXPECT_FALSE(below(tiff, data.path())) << tiff;
            EXPECT_TRUE(text.empty());
            EXPECT_FALSE(option);
            return false;
        };
        // The core keeps its switch record across the cases, so only entries added after this
        // count are compared below.
        const size_t switches = core.timerSwitches().size();
        cmd.PrintPreview();
        EXPECT_EQ(status(key), c.after) << c.before;
        // Without this stop, a preview that never opened would pass the next check: an empty path
        // has an empty parent, which does not exist either.
        ASSERT_FALSE(shown.empty());
        EXPECT_FALSE(fs::exists(shown.parent_path())) << "the private folder goes with the preview";
        EXPECT_TRUE(imagesBelow(data.path()).empty());
        // Kept in one variable so that both iterators below belong to the same container.
        const auto all = core.timerSwitches();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(switches), all.end()),
                  (std::vector<std::string>{"PrintPreview1Click off", "PrintPreview1Click on"}));
    }
}

TEST_F(PrintCommandsTest, PreviewOfAFaxWithAnUndecodablePageShowsItsOtherPagesAndLogsTheOneLeftOut) {
    // The one-page image stored here is replaced by the damaged one further down.
    const int64_t key = addReceived("R");
    // Three pages, the last one cut short in the file as a dropped line leaves it.
    const fs::path apf = images.path() / "cut.apf";
    writeStripedApf(apf.string(), 3, 40);
    kv::fax::TApfFileHeader fh;
    kv::fax::TApfPageHeader ph;
    uint64_t dataAt = 0;
    // Finds where the third page's data begins and how long it is, so the cut can be placed inside
    // that page and nowhere else.
    ASSERT_EQ(kv::fax::ReadApfPageHeader(apf.string(), 3, fh, ph, &dataAt), 0);
    // Keeps half of page 3: with data at byte 1000 and a length of 400 the file would end at 1200.
    // Pages 1 and 2 and the third page's header stay whole.
    fs::resize_file(apf, dataAt + ph.ImageLength / 2);
    {
        // The inner scope ends the table object before the preview reads the row.
        kv::db::Table t(db, "kvsrecv");
        t.open();
        ASSERT_TRUE(t.gotoRowid(key));
        ASSERT_TRUE(kv::db::CompressFileToBlob(t, "RF_APFBLOB", apf));
        t.post();
    }
    focus(PrintCmdTable::Received, {key});
    // Counted inside the hook, while the file still exists; 2 of the 3 pages are expected.
    int shownPages = 0;
    cmd.preview = [&](const std::string& tiff, const std::string&, bool) {
        shownPages = kv::fax::OpenImagePages(tiff)->PageCount();
        return false;
    };
    cmd.PrintPreview();
    EXPECT_EQ(shownPages, 2);
    EXPECT_EQ(status(key), "V");
    EXPECT_TRUE(core.prompts.shown.empty()) << "no error: the fax is shown";
    bool named = false;
    // Only the start of a line is compared, so whatever follows the page number may vary, and
    // other log lines may stand around it.
    for (const auto& l : untimedLines(core.w))
        named = named || l.rfind("[PrintPreview]Page left out of the preview: UnPackPageToBitmap(3)", 0) == 0;
    EXPECT_TRUE(named);
}

// Returning true from the preview is what leads on to the receipt. The fax image must still exist
// when makeReceipt runs, and the finished receipt goes to submitPrintJob exactly once.
TEST_F(PrintCommandsTest, APrintedPreviewWithAlwaysReceiptSendsTheReceiptToThePrinterThread) {
    const int64_t key = addSent(3);
    focus(PrintCmdTable::Sent, {key});
    cmd.preview = [](const std::string&, const std::string&, bool) { return true; };
    cmd.alwaysPrintReceipt = [] { return true; };
    int64_t receiptOf = 0;
    cmd.makeReceipt = [&](bool sent, int64_t k, const std::string& tiff, std::string&) {
        EXPECT_TRUE(sent);
        EXPECT_TRUE(fs::exists(tiff));
        receiptOf = k;
        return true;
    };
    std::vector<std::string> printed;
    cmd.submitPrintJob = [&](const std::string& file) {
        printed.push_back(file);
        // The file passes to whoever takes the job, so the hook has to delete it before the data
        // folder is searched for leftovers. Removing a file that isn't there is not an error.
        fs::remove(file);  // as the printer thread does once it has printed
    };
    cmd.PrintPreview();
    EXPECT_TRUE(cmd.lastPreviewPrinted);
    EXPECT_EQ(receiptOf, key);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(imagesBelow(data.path()).empty());
}

// R, V and Q all end as P, so a batch print replaces the viewed mark instead of combining with it.
TEST_F(PrintCommandsTest, BatchPrintMarksEveryFaxPrintedAndLeavesNoImage) {
    const std::vector<int64_t> keys{addReceived("R"), addReceived("V"), addReceived("Q")};
    focus(PrintCmdTable::Received, keys);
    std::vector<fs::path> printed;
    cmd.printTiff = [&](const std::string& tiff, const std::string&) {
        EXPECT_TRUE(fs::exists(tiff));
        EXPECT_FALSE(below(tiff, data.path())) << tiff;
        printed.push_back(tiff);
    };
    cmd.BatchPrint();
    ASSERT_EQ(printed.size(), 3u);
    for (int64_t k : keys) EXPECT_EQ(status(k), "P");
    EXPECT_FALSE(fs::exists(printed.front().parent_path()));
    EXPECT_TRUE(imagesBelow(data.path()).empty());
    // The counter goes up once per run, not per fax: three faxes were printed and it stands at 1.
    EXPECT_EQ(cmd.batchCounter, 1);

    // A row gone meanwhile is warned about and the others are printed.
    printed.clear();
    // The absent key 999 is put in the middle, so a run that stopped there would print one fax
    // instead of two.
    focus(PrintCmdTable::Received, {keys[0], 999, keys[1]});
    cmd.BatchPrint();
    EXPECT_EQ(printed.size(), 2u);
    // The prompts were not cleared between the runs, so this also proves that the first run asked
    // and warned about nothing.
    EXPECT_EQ(core.prompts.shown, (std::vector<std::string>{"warning: Could not Locate Record"}));
}

// Modem 1 keeps logs and gets the plain warning, modem 2 does not and gets the hint as well. Modem
// 7 has no configuration row and is treated like modem 2.
TEST_F(PrintCommandsTest, TransmissionLogHintNamesTheOptionOnlyWhenTheModemKeepsNoLogs) {
    const std::string first = "warning: There is no transmission log data available for this record\n\n";
    const std::string hint =
        "To enable transmission logs, check the option 'Keep transmission logs'\nin the modem's configuration record "
        "in the fax server's settings";
    db.execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_USELOGS) VALUES (1, 1), (2, 0)");
    struct Case {
        int modem;
        std::string shown;
    } const cases[] = {{1, first}, {2, first + hint}, {7, first + hint}};
    for (const auto& c : cases) {
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_RECVFROM, RF_MODEMRECEIVER) VALUES ('x', ?)", {c.modem});
        const int64_t key = db.select({"kvsrecv"}, "SELECT max(RF_INDEX) FROM kvsrecv")[0][0].asInt();
        focus(PrintCmdTable::Received, {key});
        core.prompts.shown.clear();
        bool opened = false;
        cmd.transmissionLog = [&](bool, int64_t) { opened = true; };
        cmd.ViewTransmissionLog(false);
        EXPECT_FALSE(opened);
        EXPECT_EQ(core.prompts.shown, (std::vector<std::string>{c.shown})) << c.modem;
    }
}

// The limit is strict: with 30 days, the faxes aged 45 and 31 move while the one aged exactly 30
// stays with 29 and 0.
TEST_F(PrintCommandsTest, MoveToArchiveOlderThanThirtyMovesExactlyThoseRows) {
    std::string message;
    const std::string folder = kv::GetArchivePath(kv::kDefaultArchive);
    ASSERT_TRUE(kv::CreateArchiveTables(folder, "S", message)) << message;
    ASSERT_TRUE(kv::CreateArchiveTables(folder, "R", message)) << message;
    kv::AddArchive(kv::kDefaultArchive, folder);
    for (int age : {45, 31, 30, 29, 0}) addSent(age);
    // Key 1 is the fax aged 45, the first row of a new table. Only it is selected, yet the one
    // aged 31 moves too, because the choice `Older` goes by date and not by selection.
    focus(PrintCmdTable::Sent, {1});
    cmd.selectArchive = [](bool rowsSelected) {
        EXPECT_TRUE(rowsSelected);
        kv::ui::PrintCmdArchiveChoice c;
        c.which = kv::ui::PrintCmdArchiveChoice::Which::Older;
        c.archive = kv::kDefaultArchive;
        c.days = 30;
        return std::optional(c);
    };
    // No moves nothing.
    EXPECT_EQ(cmd.MoveToArchive(true), 0);
    // One yes for the second call's question. The first call found no answer waiting, which counts
    // as No.
    core.prompts.answers = {true};
    EXPECT_EQ(cmd.MoveToArchive(true), 2);
    std::vector<std::string> left;
    for (const auto& r : db.select({"kvssent"}, "SELECT FS_SENTTO FROM kvssent ORDER BY FS_INDEX")) left.push_back(r[0].asString());
    EXPECT_EQ(left, (std::vector<std::string>{"30", "29", "0"}));
    kv::db::Database archive(folder);
    // The blob's length is read in place of the blob, enough to show that the image arrived.
    const auto moved = archive.select({"sentarchive"},
                                      "SELECT FS_SENTTO, FS_DATEARCHIVED, length(FS_APFBLOB) FROM sentarchive ORDER BY FS_INDEX");
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0][0].asString(), "45");
    EXPECT_EQ(moved[1][0].asString(), "31");
    for (const auto& r : moved) {
        EXPECT_EQ(r[1].asString(), kv::db::DbDate(now));
        EXPECT_GT(r[2].asInt(), 0);  // the image went with the row
    }
}

// Each job takes the paper its pages ask for, on the printer named; original size prints the
// APF twin unscaled. Printers' stored defaults are never touched: only jobs carry paper.
TEST(PrintTiffFile, ChoosesPaperPerJobAndPrintsTheApfTwinAtOriginalSize) {
    TempDir dir{"kvprinttif"};
    const fs::path tif = dir.path() / "fax.tif";
    writeTiff(tif, {framedPage(1728, 2200, 1), framedPage(1728, 2200, 2)});
    struct Case {
        int paperSize;
        bool twin;
        std::string media;  // of the job; "twin" for the unscaled APF job
        // The TIFF has two pages and the twin three, so the page count tells which of the two
        // files was printed.
        int pages;
    } const cases[] = {
        {1, false, kv::delivery::MediaForPaperCode(1), 2},
        {2, false, kv::delivery::MediaForPaperCode(2), 2},
        {4, false, kv::delivery::MediaForPaperCode(1), 2},  // letter by the page's length
        {6, false, kv::delivery::MediaForPaperCode(6), 2},  // no twin: the pages as they are
        {6, true, "twin", 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path out = dir.path() / ("jobs" + std::to_string(++n));
        fs::create_directories(out);
        PdfPrinters printers(out, {"Office"});
        const fs::path apf = dir.path() / "fax.apf";
        // Clears the twin an earlier case may have written; otherwise a case without one could
        // print the wrong file.
        fs::remove(apf);
        if (c.twin) writeStripedApf(apf.string(), 3, 40);
        kv::ui::PrintTiffFile(printers, tif.string(), "Office", "", c.paperSize);
        const auto jobs = printers.Jobs();
        ASSERT_EQ(jobs.size(), 1u) << c.paperSize;
        EXPECT_EQ(jobs[0].printer, "Office");
        // For the twin no media is compared; "twin" is only a label, and the three pages are the
        // proof.
        if (!c.twin) {
            EXPECT_EQ(jobs[0].settings.Media, c.media) << c.paperSize;
        }
        EXPECT_EQ(pdfFacts(jobs[0].file).pages, c.pages) << c.paperSize;
    }
}

// With rows selected, the dialog starts on the selected rows and the remembered archive. With none
// it starts on `Older` at 30 days, and a remembered name no longer in the list gives way to the
// first entry.
TEST(SelectArchiveDialog, PreselectsBySelectionAndFallsBackToTheFirstArchive) {
    uiApp();
    kv::ui::TFmSelectArchive withRows({"Default Archive", "Old"}, "Old", true);
    screenshot(withRows, "select_archive");
    EXPECT_EQ(withRows.archives()->currentText(), "Old");
    EXPECT_TRUE(withRows.selected()->isChecked());
    kv::ui::TFmSelectArchive noRows({"Default Archive", "Old"}, "Gone", false);
    EXPECT_EQ(noRows.choice().archive, "Default Archive");
    EXPECT_EQ(noRows.choice().which, kv::ui::PrintCmdArchiveChoice::Which::Older);
    EXPECT_EQ(noRows.choice().days, 30);
}

}  // namespace
}  // namespace kvtest
