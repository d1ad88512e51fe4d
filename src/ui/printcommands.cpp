/*
 * Carries out the print, receipt, transmission log and archive commands on the rows of the active
 * fax grid. PrintCommands reaches the window through function members that it tests before use;
 * installPrintCommands fills them and binds the menu handlers. Preview, batch print and receipt
 * take the same path: find the row by key, write its image blob to an APF file, unpack that to
 * TIFF and hand the TIFF on. Archiving instead opens its own connection on the table files and
 * moves one row at a time.
 */
#include "ui/printcommands.h"

#include "delivery/services.h"
#include "delivery/tifprint.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/faxprinter.h"
#include "fax/imaging/kvimgadmin.h"
#include "maintenance/archivecopy.h"
#include "maintenance/archivethread.h"
#include "maintenance/threadpurge.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "server/admin/admin.h"
#include "storage/archivelist.h"
#include "storage/db.h"
#include "storage/dbdates.h"
#include "storage/dbregistry.h"
#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/zipblob.h"
#include "ui/archivemanagerdialog.h"
#include "ui/corecontrol.h"
#include "ui/dbtools.h"
#include "ui/faxstats.h"
#include "ui/gridmodel.h"
#include "ui/imgprintpreview.h"
#include "ui/maintcommands.h"
#include "ui/mainwindow.h"
#include "ui/reports.h"
#include "ui/settingscommand.h"
#include "ui/setup/serversetup.h"
#include "ui/smallwindows.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

namespace kv::ui {

namespace fs = std::filesystem;

namespace {

// The columns a command needs of each fax table.
struct PrintCmdColumns {
    const char* table;
    // The same number is passed to gotoRowid and compared with this column in SQL, so the column
    // has to hold the row's rowid.
    const char* key;
    const char* blob;
    // Empty for jobs, as is the modem column. The functions that build SQL from these two choose
    // between sent and received only.
    const char* log;
    const char* modem;
};

const PrintCmdColumns& columnsOf(PrintCmdTable t) {
    static const PrintCmdColumns jobs{"jobs", "JOB_INDEX", "JOB_APFBLOB", "", ""};
    static const PrintCmdColumns sent{"kvssent", "FS_INDEX", "FS_APFBLOB", "FS_LOG", "FS_MODEMSENDER"};
    static const PrintCmdColumns recv{"kvsrecv", "RF_INDEX", "RF_APFBLOB", "RF_LOG", "RF_MODEMRECEIVER"};
    return t == PrintCmdTable::Jobs ? jobs : t == PrintCmdTable::Sent ? sent : recv;
}

// Viewing turns "R" (new) into "V" and "P" (printed) into "Q"; other marks stay.
std::string ViewedStatus(const std::string& status) {
    // The results "V" and "Q" are not changed again, so viewing the same fax a second time leaves
    // its mark alone.
    if (status == "R") return "V";
    if (status == "P") return "Q";
    return status;
}

}  // namespace

// Prints the fax file as it is, with no header, footer or scaling. The printer object gets only a
// raw pointer to the target, so the target has to live until PrintFaxFile returns.
void PrintApfFileUnscaled(delivery::PrintTargetFactory& printers, const std::string& apfFile, const std::string& printer) {
    fax::TFxFaxPrinter faxPrinter;
    faxPrinter.FaxHeader.Enabled = false;
    faxPrinter.FaxFooter.Enabled = false;
    faxPrinter.PrintScale = fax::psNone;
    faxPrinter.SetFileName(apfFile);
    auto target = printers.MakeTarget(delivery::SelectPrinterByName(printers, printer), CupsJobSettings{});
    faxPrinter.SetTarget(target.get());
    faxPrinter.PrintFaxFile();
}

void PrintTiffFile(delivery::PrintTargetFactory& printers, const std::string& file, const std::string& printer,
                   const std::string& statusText, int paperSize) {
    // The fax file of the same name beside the TIFF: "TempFile3.tif" has the twin "TempFile3.apf".
    // BatchPrint leaves both in its folder, so with paper size 6 the twin is printed and the TIFF
    // is not opened. An error in the existence check counts as no twin.
    const std::string twin = fs::path(file).replace_extension(".apf").string();
    std::error_code ec;
    if (paperSize == 6 && fs::exists(twin, ec)) return PrintApfFileUnscaled(printers, twin, printer);
    auto pages = fax::OpenImagePages(file);
    const int count = pages->PageCount();
    // Shared printers keep their defaults: the paper goes with this job only.
    std::shared_ptr<delivery::PrintTargetFactory> shared(&printers, [](delivery::PrintTargetFactory*) {});
    delivery::TDibGraphicPrinter out(shared);
    out.PrinterName = printer;
    for (int i = 1; i <= count; ++i) {
        fax::TImagePage page = pages->Page(i);
        // The first page's height decides the paper for the whole job; later pages do not change
        // it.
        if (i == 1) out.Media = delivery::MediaForPaperCode(ChoosePaperSize(page.Height(), paperSize));
        if (!statusText.empty()) StampStatusText(page, statusText);
        out.SetPrintMode(1);
        // In a job of three pages, page 1 is first, page 2 only starts a new page, and page 3
        // starts a new page and is last. A single page is both first and last, and with no pages
        // nothing is printed.
        out.FirstPage = i == 1;
        out.LastPage = i == count;
        out.NewPage = i > 1;
        out.PrintGraphic(page);
    }
}

// Collects the keys before a row is moved, so the moves cannot disturb the query. Without
// olderThan it takes the whole table. With it the comparison is strict: a fax dated exactly at the
// cut-off stays, and so does one without a date, since NULL is not less than anything in SQL.
std::vector<int64_t> SelectKeysToArchive(db::Database& db, bool sent, std::optional<int> olderThan, TDateTime now) {
    const auto& c = columnsOf(sent ? PrintCmdTable::Sent : PrintCmdTable::Received);
    const std::string table = c.table, key = c.key;
    std::vector<db::Row> rows;
    if (olderThan)
        rows = db.select({table}, "SELECT " + key + " FROM " + table + " WHERE " + (sent ? "FS_DATESENT" : "RF_DATERECV") +
                                      " < ? ORDER BY " + key,
                         {maintenance::PurgeCutOff(now, *olderThan)});
    else
        rows = db.select({table}, "SELECT " + key + " FROM " + table + " ORDER BY " + key);
    std::vector<int64_t> keys;
    for (const auto& r : rows) keys.push_back(r[0].asInt());
    return keys;
}

// Moves one fax from the live table to the archive, stamps it with the archive date and time, and
// takes its transmission log along from the separate log table. Returns false when MoveRow reports
// 0. The connection belongs to this one call, so archiving many rows opens the files again for
// each.
bool ArchiveRecord(const fs::path& dataFolder, const fs::path& archiveFolder, bool sent, int64_t key, TDateTime now) {
    const auto& c = columnsOf(sent ? PrintCmdTable::Sent : PrintCmdTable::Received);
    const std::string src = c.table, logs = sent ? "sentlogs" : "recvlogs";
    const std::string archiveTable = sent ? "sentarchive" : "recvarchive";
    const std::string prefix = sent ? "FS_" : "RF_";
    // The archive comes first because it is addressed as "main" below, while the other files go by
    // the names given here. Keep the order and the TableRef values in step.
    std::vector<db::Connection::FileRef> files{
        {archiveTable, db::tableFilePath(archiveFolder, db::tableInfo(archiveTable))},
        {src, db::tableFilePath(dataFolder, db::tableInfo(src))}};
    std::error_code ec;
    const fs::path logFile = db::tableFilePath(dataFolder, db::tableInfo(logs));
    // The log table's file may be absent. It is then not added to the connection, and no statement
    // below may name it.
    const bool hasLogs = fs::exists(logFile, ec);
    if (hasLogs) files.push_back({logs, logFile});
    db::Connection con(files, db::LockSettings{});
    const maintenance::TableRef archive{"main", archiveTable}, source{src, src}, logTable{logs, logs};
    maintenance::UpgradeArchiveTable(con, src, src, "main", archiveTable);
    const auto columns = maintenance::ColumnsOf(con, source, {c.key});
    const std::string keyCol = c.key, logCol = c.log;
    // The row can get a different key in the archive. If fax 41 arrives as 7, the updates of the
    // archive use 7, while the log table is still searched with 41.
    const int64_t moved = maintenance::MoveRow(con, source, keyCol, archive, columns, key, {}, {}, [&](int64_t newKey) {
        con.execute("UPDATE " + archive.sql() + " SET " + prefix + "DATEARCHIVED = ?, " + prefix +
                        "TIMEARCHIVED = ? WHERE " + keyCol + " = ?",
                    {db::DbDate(now), db::DbTime(now), newKey});
        if (!hasLogs) return;
        // Fills the log only where the moved row brought none of its own. It has to run before the
        // DELETE below, which removes the text it copies.
        con.execute("UPDATE " + archive.sql() + " SET " + logCol + " = (SELECT " + logCol + " FROM " + logTable.sql() +
                        " WHERE " + keyCol + " = ?) WHERE " + keyCol + " = ? AND " + logCol + " IS NULL",
                    {key, newKey});
        con.execute("DELETE FROM " + logTable.sql() + " WHERE " + keyCol + " = ?", {key});
    });
    return moved != 0;
}

// Builds the line that is stamped on a sent fax. A missing date or time leaves its label with
// nothing after it, and a row that is gone gives an empty line, which PrintTiffFile takes as no
// stamp.
std::string PrintCommands::SentStatusLine(int64_t key) {
    const auto rows = db_.select({"kvssent"},
                                 "SELECT FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_RESULT FROM kvssent "
                                 "WHERE FS_INDEX = ?",
                                 {key});
    if (rows.empty()) return {};
    const auto& r = rows[0];
    const auto date = db::ReadDbDate(r[0]);
    const auto time = db::ReadDbTime(r[1]);
    return "Date: " + (date ? longDateText(*date) : std::string()) + "     Time: " +
           (time ? longTimeText24(*time) : std::string()) + "    Sent to: " + r[2].asString() +
           "    Fax Number: " + r[3].asString() + "    Result: " + r[4].asString();
}

Prompter& PrintCommands::prompter() { return admin_.core().prompter(); }

void PrintCommands::PrintPreview() {
    // Read once, before the grids are disabled. The steps below work on this copy, whatever the
    // window shows later.
    auto grid = focusedGrid ? focusedGrid() : std::nullopt;
    admin_.RunWithFaxTimerOff("PrintPreview1Click", [&] {
        if (!grid || !grid->focused) return;
        if (enableGrid) enableGrid(false);
        // Turns the grids on again however the block is left, including the early returns for a
        // missing row or an unreadable image.
        struct Reenable {
            std::function<void(bool)>& f;
            ~Reenable() {
                if (f) f(true);
            }
        } reenable{enableGrid};
        const auto& c = columnsOf(grid->table);
        db::Table t(db_, c.table);
        t.open();
        if (!t.gotoRowid(grid->focused)) return prompter().warning("Could not Locate Record");
        // The image lies only in a folder of this command's own, gone with it.
        PrivateTempFolder work("preview");
        const fs::path apf = work.path() / "TempFile.apf", tif = work.path() / "TempFile.tif";
        std::string message;
        if (!db::ExtractBlobToFileChecked(t, c.blob, apf, message))
            return prompter().error("Could not extract image from database\nThe Error message was: \n\n" + message);
        if (!fax::UnpackApfToTiffWithError(apf.string(), tif.string(), message))
            return prompter().error("Could not convert image for preview\n\nThe error was: " + message);
        // The preview shows the pages that could be read; the one left out is logged.
        if (!message.empty()) admin_.core().LogMessage("[PrintPreview]Page left out of the preview: " + message);
        // Only sent faxes carry a status line, and only when the setting asks for it.
        const bool stamp = grid->table == PrintCmdTable::Sent && stampStatus && stampStatus();
        // Blocks until the preview is closed; the result tells whether the user printed from it,
        // and a receipt follows only then.
        lastPreviewPrinted = preview && preview(tif.string(), stamp ? SentStatusLine(grid->focused) : "", stamp);
        if (lastPreviewPrinted && grid->table != PrintCmdTable::Jobs && alwaysPrintReceipt && alwaysPrintReceipt())
            PrintReceiptOfRecord(grid->table == PrintCmdTable::Sent, grid->focused);
        // The preview may have been open for a long time, so the row is looked up again; one that
        // has gone meanwhile is left alone.
        if (grid->table == PrintCmdTable::Received && t.gotoRowid(grid->focused)) {
            const std::string status = t.asString("RF_STATUS");
            // Writes only when the mark changes, as from "R" to "V". A row that cannot be edited
            // keeps its mark, and the grid is refreshed in either case.
            if (ViewedStatus(status) != status && t.edit()) {
                t.set("RF_STATUS", ViewedStatus(status));
                t.post();
            }
            if (refreshGrid) refreshGrid();
        }
    });
}

void PrintCommands::BatchPrint() {
    // Counts every call, even one that finds nothing to print, so each batch has its own file
    // name.
    ++batchCounter;
    auto grid = focusedGrid ? focusedGrid() : std::nullopt;
    admin_.RunWithFaxTimerOff("BatchPrintSelected1Click", [&] {
        if (!grid || !grid->focused) return;
        const auto& c = columnsOf(grid->table);
        db::Table t(db_, c.table);
        t.open();
        PrivateTempFolder work("batch");
        // The rows of a batch share this name, so each one overwrites the files before it, and the
        // folder goes away at the end. printTiff therefore has to be done with the file when it
        // returns.
        const std::string name = "TempFile" + std::to_string(batchCounter);
        const fs::path apf = work.path() / (name + ".apf"), tif = work.path() / (name + ".tif");
        bool changed = false;
        // A missing row is reported and skipped, but an image that cannot be extracted or
        // converted ends the batch. Rows printed before that keep their marks and the grid is
        // still refreshed.
        for (int64_t key : grid->selected) {
            if (!t.gotoRowid(key)) {
                prompter().warning("Could not Locate Record");
                continue;
            }
            std::string message;
            if (!db::ExtractBlobToFileChecked(t, c.blob, apf, message)) {
                prompter().error("Could not extract image from database\nThe Error message was: \n\n" + message);
                break;
            }
            if (!fax::UnpackApfToTiffWithError(apf.string(), tif.string(), message)) {
                prompter().error("Could not convert image for preview");
                break;
            }
            if (!message.empty()) admin_.core().LogMessage("[BatchPrint]Page left out of the print: " + message);
            const bool stamp = grid->table == PrintCmdTable::Sent && stampStatus && stampStatus();
            if (printTiff) printTiff(tif.string(), stamp ? SentStatusLine(key) : "");
            // A received fax is marked printed whatever its mark was before. If edit fails the
            // print stands and the mark stays. Sent faxes have no mark to set here but may get a
            // receipt.
            if (grid->table == PrintCmdTable::Received && t.edit()) {
                t.set("RF_STATUS", "P");
                t.post();
                changed = true;
            } else if (grid->table == PrintCmdTable::Sent && alwaysPrintReceipt && alwaysPrintReceipt()) {
                PrintReceiptOfRecord(true, key);
            }
        }
        if (changed && refreshGrid) refreshGrid();
    });
}

void PrintCommands::PrintReceipts() {
    auto grid = focusedGrid ? focusedGrid() : std::nullopt;
    // Jobs have no receipt. Without this check sent would be false for them, and the job keys
    // would be looked up in the received table.
    if (!grid || grid->table == PrintCmdTable::Jobs) return;
    const bool sent = grid->table == PrintCmdTable::Sent;
    // A row gone meanwhile is skipped there, silently.
    for (int64_t key : grid->selected) PrintReceiptOfRecord(sent, key);
}

// Makes the receipt page for one fax and queues it. A row that is gone returns false silently,
// while the other failures warn the user first. The TIFF belongs to this method until
// submitPrintJob takes it, so each failure before that removes it.
bool PrintCommands::PrintReceiptOfRecord(bool sent, int64_t key) {
    const auto& c = columnsOf(sent ? PrintCmdTable::Sent : PrintCmdTable::Received);
    db::Table t(db_, c.table);
    t.open();
    if (!t.gotoRowid(key)) return false;
    // The printer thread deletes the page once printed; the start-up empties "temp" too.
    const fs::path folder = dataFolder_ / "temp";
    fs::create_directories(folder);
    // Receipts waiting for the printer lie in the folder together, so each needs a name of its
    // own.
    const std::string guid = NewGuidString();
    const fs::path apf = folder / (guid + ".apf"), tif = folder / (guid + ".tif");
    std::error_code ec;
    if (!db::ExtractBlobToFile(t, c.blob, apf)) {
        fs::remove(apf, ec);
        prompter().warning("Extract Image from database failed");
        return false;
    }
    std::string lost;
    const bool unpacked = fax::UnpackApfToTiffWithError(apf.string(), tif.string(), lost);
    // The fax file has served its purpose whether or not the unpacking worked. The error code
    // overload keeps a failed delete from throwing.
    fs::remove(apf, ec);
    if (unpacked && !lost.empty()) admin_.core().LogMessage("[PrintReceipt]Page left out of the receipt: " + lost);
    if (!unpacked) {
        fs::remove(tif, ec);
        prompter().warning("Convert Image from database failed");
        return false;
    }
    std::string error;
    // makeReceipt gets the path of the unpacked fax, and the same path is then queued as the page
    // to print. A missing hook counts as a failure with an empty error text.
    if (!makeReceipt || !makeReceipt(sent, key, tif.string(), error)) {
        fs::remove(tif, ec);
        prompter().warning((sent ? "Error Preparing Fax Receipt: " : "Error Preparing Fax Confirmation: ") + error);
        return false;
    }
    // From here the queue is responsible for the file. With no queue to take it, it is removed at
    // once.
    if (submitPrintJob) submitPrintJob(tif.string());
    else fs::remove(tif, ec);
    return true;
}

// A modem number that is no longer in the table counts as not keeping logs, so the user still gets
// the hint about the option.
bool PrintCommands::ModemKeepsLogs(int modem) {
    const auto rows = db_.select({"kvmodems"}, "SELECT MODEM_USELOGS FROM kvmodems WHERE MODEM_NUMBER = ?", {modem});
    return !rows.empty() && rows[0][0].asBool();
}

void PrintCommands::ViewTransmissionLog(bool sentPage) {
    auto grid = focusedGrid ? focusedGrid() : std::nullopt;
    if (!grid || !grid->focused) return;
    const auto& c = columnsOf(sentPage ? PrintCmdTable::Sent : PrintCmdTable::Received);
    // Asks for the length of the log, so the text itself is not loaded just to learn whether there
    // is one. The modem number comes along for the message below.
    const auto rows = db_.select({c.table},
                                 std::string("SELECT length(") + c.log + "), " + c.modem + " FROM " + c.table + " WHERE " +
                                     c.key + " = ?",
                                 {grid->focused});
    if (!rows.empty() && rows[0][0].asInt() > 0) {
        if (transmissionLog) transmissionLog(sentPage, grid->focused);
        return;
    }
    std::string text = "There is no transmission log data available for this record\n\n";
    // The first test also protects rows[0]. If the modem already keeps logs, the hint is left out
    // and only the first sentence is shown.
    if (rows.empty() || !ModemKeepsLogs(int(rows[0][1].asInt())))
        text += "To enable transmission logs, check the option 'Keep transmission logs'\nin the modem's configuration "
                "record in the fax server's settings";
    prompter().warning(text);
}

// Asks for the archive and the choice of faxes, then for confirmation, and moves the rows one by
// one. Cancelling either question returns 0 before anything is touched. The result counts the rows
// that were really moved, so it can be smaller than the number of keys.
int PrintCommands::MoveToArchive(bool sentPage) {
    auto grid = focusedGrid ? focusedGrid() : std::nullopt;
    const bool rowsSelected = grid && !grid->selected.empty();
    const auto choice = selectArchive ? selectArchive(rowsSelected) : std::nullopt;
    if (!choice) return 0;
    const std::string folder = GetArchivePath(choice->archive);
    if (!prompter().askYesNo("Move items to Archive: " + choice->archive + ", Continue ?")) return 0;
    std::vector<int64_t> keys;
    // The day count matters only for Older. Selected takes the keys in the order the grid gave
    // them, and without a grid the list stays empty.
    switch (choice->which) {
        case PrintCmdArchiveChoice::Which::All: keys = SelectKeysToArchive(db_, sentPage, std::nullopt, now()); break;
        case PrintCmdArchiveChoice::Which::Older: keys = SelectKeysToArchive(db_, sentPage, choice->days, now()); break;
        case PrintCmdArchiveChoice::Which::Selected:
            if (grid) keys = grid->selected;
            break;
    }
    int moved = 0;
    const int n = int(keys.size());
    for (int i = 0; i < n; ++i) {
        // Called before each move, so "n of n" arrives while the last row is still to be moved.
        // With no keys it is not called at all.
        if (archiveProgress) archiveProgress(i + 1, n);
        if (ArchiveRecord(dataFolder_, folder, sentPage, keys[size_t(i)], now())) ++moved;
    }
    if (refreshGrid) refreshGrid();
    return moved;
}

// ---- Select Archive -------------------------------------------------------------------------

TFmSelectArchive::TFmSelectArchive(const std::vector<std::string>& archives, const std::string& last, bool rowsSelected,
                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Select Archive"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Move faxes to the archive:"), this));
    archives_ = new QComboBox(this);
    for (const auto& a : archives) archives_->addItem(QString::fromStdString(a));
    // The last used archive may be gone from the list; findText then returns -1 and the first
    // entry is taken.
    const int at = archives_->findText(QString::fromStdString(last));
    archives_->setCurrentIndex(at >= 0 ? at : 0);
    layout->addWidget(archives_);
    auto* box = new QGroupBox(tr("Faxes to move"), this);
    auto* boxLayout = new QVBoxLayout(box);
    // The three radio buttons share the group box as parent, which makes Qt treat them as one
    // exclusive group although the third sits in a nested row.
    all_ = new QRadioButton(tr("&All Faxes in Database"), box);
    selected_ = new QRadioButton(tr("&Selected Faxes Only"), box);
    auto* olderRow = new QHBoxLayout;
    older_ = new QRadioButton(tr("All &Faxes Older than"), box);
    days_ = new QSpinBox(box);
    days_->setRange(1, 9999);
    days_->setValue(30);
    olderRow->addWidget(older_);
    olderRow->addWidget(days_);
    olderRow->addWidget(new QLabel(tr("days"), box));
    olderRow->addStretch();
    boxLayout->addWidget(all_);
    boxLayout->addWidget(selected_);
    boxLayout->addLayout(olderRow);
    layout->addWidget(box);
    // With no rows selected this choice is switched off and "Older than" is preset, at 30 days.
    selected_->setEnabled(rowsSelected);
    (rowsSelected ? selected_ : older_)->setChecked(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // With an empty archive list OK stays disabled, so choice() is not used without an archive
    // name.
    buttons->button(QDialogButtonBox::Ok)->setEnabled(archives_->count() > 0);
    layout->addWidget(buttons);
}

// Reads the controls after the dialog was accepted. The days are filled in for every choice, and
// whatever is neither All nor Selected means Older.
PrintCmdArchiveChoice TFmSelectArchive::choice() const {
    PrintCmdArchiveChoice c;
    c.archive = archives_->currentText().toStdString();
    c.days = days_->value();
    c.which = all_->isChecked() ? PrintCmdArchiveChoice::Which::All
              : selected_->isChecked() ? PrintCmdArchiveChoice::Which::Selected
                                       : PrintCmdArchiveChoice::Which::Older;
    return c;
}

// ---- Wiring ---------------------------------------------------------------------------------

namespace {

// The focused grid of the window: the active page's fax grid, its current row and the
// selected rows in the order they were selected.
std::optional<PrintCmdGrid> windowGrid(MainWindow& window) {
    // Pages without a fax grid give no result, and the commands then do nothing.
    const int page = window.activePage();
    GridKind kind;
    PrintCmdGrid g;
    if (page == JobsPage) kind = GridKind::Jobs, g.table = PrintCmdTable::Jobs;
    else if (page == SentPage) kind = GridKind::Sent, g.table = PrintCmdTable::Sent;
    else if (page == RecvPage) kind = GridKind::Received, g.table = PrintCmdTable::Received;
    else return std::nullopt;
    QTableView* view = window.grid(kind);
    GridModel* model = window.model(kind);
    if (!view || !model) return std::nullopt;
    // With no current row the focused key keeps its initial value, which the commands test before
    // they use it.
    if (auto focused = FocusedKey(*view, *model)) g.focused = *focused;
    g.selected = SelectedKeys(*view, *model);
    return g;
}

}  // namespace

// Connects the commands to the window, the server and the dialogs. The handlers hold the
// PrintCommands object by shared pointer and so keep it alive, while its own hooks do not refer
// back to it, which would form a cycle. Window, admin and control are captured by reference and
// have to outlive the handlers.
std::shared_ptr<PrintCommands> installPrintCommands(CoreControl& control, MainWindow& window, server::Admin& admin) {
    auto& dm = admin.core().dm();
    auto cmd = std::make_shared<PrintCommands>(admin, dm.database(), control.dataFolder());
    auto printers = delivery::SystemPrinters();
    QWidget* parent = &window;
    cmd->focusedGrid = [&window] { return windowGrid(window); };
    cmd->enableGrid = [&window](bool on) {
        for (GridKind k : {GridKind::Jobs, GridKind::Sent, GridKind::Received})
            if (auto* g = window.grid(k)) g->setEnabled(on);
    };
    cmd->refreshGrid = [&window] { window.RefreshActiveGrid(); };
    // The paper size is asked for at each preview, so a changed setting applies to the next one.
    cmd->preview = [&admin, printers, parent](const std::string& tiff, const std::string& status, bool option) {
        ImgPrintPreview p(tiff, admin.PaperSize(), printers, parent);
        p.setStatusText(status);
        p.SetPrintStatusOption(option);
        p.exec();
        return p.printed();
    };
    cmd->printTiff = [&admin, printers](const std::string& tiff, const std::string& status) {
        PrintTiffFile(*printers, tiff, "", status, admin.PaperSize());
    };
    cmd->makeReceipt = [&admin](bool sent, int64_t key, const std::string& tiff, std::string& error) {
        return admin.MakeReceipt(sent, key, tiff, error);
    };
    cmd->submitPrintJob = [&admin](const std::string& file) { admin.SubmitPrintJob(file); };
    cmd->alwaysPrintReceipt = [&admin] { return admin.AlwaysPrintReceipt(); };
    cmd->stampStatus = [] { return Settings().PrintStatusOnImage; };
    cmd->transmissionLog = [&dm, parent](bool sent, int64_t key) {
        TransmissionLogDialog d(dm, sent, key, parent);
        d.exec();
    };
    // Cancel gives no value, which MoveToArchive takes as the end of the command.
    cmd->selectArchive = [parent](bool rowsSelected) -> std::optional<PrintCmdArchiveChoice> {
        std::vector<std::string> list;
        GetArchiveList(list);
        TFmSelectArchive d(list, Settings().LastArchive, rowsSelected, parent);
        if (d.exec() != QDialog::Accepted) return std::nullopt;
        return d.choice();
    };
    // std::function needs a target that can be copied, which a unique_ptr is not, so the dialog's
    // pointer sits in a shared one. The first call creates the dialog and later calls update it:
    // with three rows the gauge shows 33, 66 and 100.
    auto progress = std::make_shared<std::unique_ptr<TFmprogress>>();
    cmd->archiveProgress = [progress, parent](int i, int n) {
        if (!*progress) {
            *progress = std::make_unique<TFmprogress>(parent);
            (*progress)->setWindowTitle(QObject::tr("Moving to Archive..."));
            (*progress)->btnCancel->setVisible(false);
            (*progress)->show();
        }
        (*progress)->Label1->setText(QString::fromStdString("Moving " + std::to_string(i) + " of " + std::to_string(n)));
        (*progress)->Gauge1->setValue(n ? i * 100 / n : 0);
        // The move runs on the window's own thread without returning to the event loop; without
        // this call the dialog would not repaint.
        QCoreApplication::processEvents();
        // Destroys the dialog with the last call, so the next move starts with a new one.
        if (i == n) progress->reset();
    };

    auto& c = control.handlers;
    c[Command::PrintPreview] = [cmd] { cmd->PrintPreview(); };
    c[Command::BatchPrint] = [cmd] { cmd->BatchPrint(); };
    c[Command::PrintFaxReceipt] = [cmd] { cmd->PrintReceipts(); };
    // The page is read when the command runs, not when it is installed.
    c[Command::ViewTransmissionLog] = [cmd, &window] { cmd->ViewTransmissionLog(window.activePage() == SentPage); };
    c[Command::PrintReport] = [&window, &control, parent] {
        RunPrintReport(window.activePage(), control.programFolder(), control.dataFolder(), parent);
    };
    c[Command::ShowDatabaseStatus] = [&dm, parent] {
        TableStatusDialog d(dm, parent);
        d.exec();
    };
    c[Command::ShowMaintenanceLog] = [&control, parent] {
        MaintenanceLogDialog d(control.dataFolder(), parent);
        d.exec();
    };
    c[Command::FaxDataStatistics] = [&dm, parent] {
        FaxStatsDialog d(dm.database(), parent);
        d.exec();
    };
    c[Command::MoveToArchive] = [cmd, &window] { cmd->MoveToArchive(window.activePage() == SentPage); };
    c[Command::ArchiveManager] = [&control, &window, &admin] {
        RunArchiveManager(window, control.dataFolder(), admin.PaperSize());
    };
    return cmd;
}

// Installs the settings, print and maintenance commands together. The setup context is built anew
// each time the settings open, so it takes the folders as control reports them at that moment.
std::shared_ptr<MaintCommands> installAdminCommands(CoreControl& control, MainWindow& window, server::Admin& admin) {
    installSettingsCommands(control, admin, [&control, &window, &admin] {
        auto context = setup::defaultSetupContext(control.dataFolder(), control.programFolder());
        context.prompts = &admin.core().prompter();
        // At OK the live receivers print on the modems' new primary printers at once.
        context.setReceiverPrinter = [&admin](int modem, const std::string& printer) {
            admin.SetReceiverPrinter(modem, printer);
        };
        // Runs until the dialog closes. The context's callbacks refer to admin and are used during
        // this call.
        const auto result = setup::runServerSetup(context, &window);
        return server::SettingsDialogResult{result.accepted, result.modemsChanged};
    }, [&window] { window.ApplyBarStyles(); });
    // The returned pointer can be dropped because the handlers keep the commands alive. The
    // maintenance commands are passed on to the caller instead.
    installPrintCommands(control, window, admin);
    return installMaintCommands(control, window, admin);
}

}  // namespace kv::ui
