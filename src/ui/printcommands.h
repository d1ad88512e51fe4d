// The main window's commands that look at, print and archive stored faxes: print preview,
// batch print, receipts through the printer thread, the transmission log, the printed
// report, the database status, maintenance log and statistics windows, "Move Faxes to
// Archive" and the archive manager. Fax images are unpacked into a private temporary
// folder that goes with the command; paper is chosen per print job. The grid, the dialogs
// and the printer thread are seams, so the commands run on real tables without widgets.
#pragma once

#include "platform/datetime.h"

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QRadioButton;
class QSpinBox;

namespace kv::db {
class Database;
}
namespace kv::delivery {
class PrintTargetFactory;
}
namespace kv {
class Prompter;
}
namespace kv::server {
class Admin;
}

namespace kv::ui {

class CoreControl;
class MainWindow;
class MaintCommands;

enum class PrintCmdTable { Jobs, Sent, Received };

// The grid a command works on: its table, the focused row's key (0: none) and the keys of
// the selected rows in selection order.
struct PrintCmdGrid {
    PrintCmdTable table = PrintCmdTable::Jobs;
    int64_t focused = 0;
    std::vector<int64_t> selected;
};

// Prints every page of a TIFF file on `printer` (empty: the default printer), each job on
// the paper its first page calls for; with `paperSize` 6 and the file's ".apf" twin present
// the twin is printed unscaled. `statusText`, when not empty, is stamped on every page.
void PrintTiffFile(delivery::PrintTargetFactory& printers, const std::string& file, const std::string& printer,
                   const std::string& statusText, int paperSize);
// The APF file at its original size on `printer`, no header or footer.
void PrintApfFileUnscaled(delivery::PrintTargetFactory& printers, const std::string& apfFile, const std::string& printer);

// What "Move Faxes to Archive" was told.
struct PrintCmdArchiveChoice {
    enum class Which { All, Selected, Older } which = Which::Older;
    std::string archive;
    int days = 30;
};

// Keys of the sent (received) rows to archive: all of them, or those dated before today
// minus `days` when `olderThan` is set; in key order.
std::vector<int64_t> SelectKeysToArchive(db::Database& db, bool sent, std::optional<int> olderThan, TDateTime now);
// Moves one row with its log into the archive table in `archiveFolder`, stamped with the
// moment; false when the row is gone.
bool ArchiveRecord(const std::filesystem::path& dataFolder, const std::filesystem::path& archiveFolder, bool sent,
                   int64_t key, TDateTime now);

class PrintCommands {
public:
    PrintCommands(server::Admin& admin, db::Database& database, std::filesystem::path dataFolder)
        : admin_(admin), db_(database), dataFolder_(std::move(dataFolder)) {}

    // The grid with the focus; nullopt when the focus is on no fax grid.
    std::function<std::optional<PrintCmdGrid>()> focusedGrid;
    std::function<void(bool)> enableGrid;
    std::function<void()> refreshGrid;
    // The print preview of a TIFF with its status text; true when it printed.
    std::function<bool(const std::string& tiff, const std::string& statusText, bool statusOption)> preview;
    // Prints a TIFF at once (batch print).
    std::function<void(const std::string& tiff, const std::string& statusText)> printTiff;
    // Makes the receipt page of a row in `tiff` (replacing it); false with `error` set.
    std::function<bool(bool sent, int64_t key, const std::string& tiff, std::string& error)> makeReceipt;
    // Hands a file to the printer thread, which deletes it after printing.
    std::function<void(const std::string& file)> submitPrintJob;
    std::function<bool()> alwaysPrintReceipt;
    // Stamp sent faxes with their status line (PrintStatusOnImage) and the sent page shows.
    std::function<bool()> stampStatus;
    std::function<void(bool sent, int64_t key)> transmissionLog;
    std::function<std::optional<PrintCmdArchiveChoice>(bool rowsSelected)> selectArchive;
    std::function<TDateTime()> now = [] { return nowDateTime(); };
    // The archive progress: told before each row; yields to the loop.
    std::function<void(int index, int count)> archiveProgress;

    bool lastPreviewPrinted = false;
    int batchCounter = 0;

    void PrintPreview();
    void BatchPrint();
    void PrintReceipts();
    // The receipt of one row; false when it could not be made (warned).
    bool PrintReceiptOfRecord(bool sent, int64_t key);
    void ViewTransmissionLog(bool sentPage);
    // The rows moved.
    int MoveToArchive(bool sentPage);

    bool ModemKeepsLogs(int modem);
    // The status line stamped on a sent fax's pages.
    std::string SentStatusLine(int64_t key);

private:
    Prompter& prompter();
    server::Admin& admin_;
    db::Database& db_;
    std::filesystem::path dataFolder_;
};

// "Select Archive": the archive, and which faxes go.
class TFmSelectArchive : public QDialog {
    Q_OBJECT
public:
    TFmSelectArchive(const std::vector<std::string>& archives, const std::string& last, bool rowsSelected,
                     QWidget* parent = nullptr);
    PrintCmdArchiveChoice choice() const;
    QComboBox* archives() const { return archives_; }
    QRadioButton* all() const { return all_; }
    QRadioButton* selected() const { return selected_; }
    QRadioButton* older() const { return older_; }
    QSpinBox* days() const { return days_; }

private:
    QComboBox* archives_;
    QRadioButton* all_;
    QRadioButton* selected_;
    QRadioButton* older_;
    QSpinBox* days_;
};

// Handlers of the print, report, log, statistics and archive commands in the core
// control's registry, over the window's grids.
std::shared_ptr<PrintCommands> installPrintCommands(CoreControl& control, MainWindow& window, server::Admin& admin);

// Every command of this area: settings and exit, the utilities, print and archive. The
// utilities' command object is returned for the dialogs built elsewhere (forwarding
// options, technical support, clients), which are given through its seams.
std::shared_ptr<MaintCommands> installAdminCommands(CoreControl& control, MainWindow& window, server::Admin& admin);

}  // namespace kv::ui
