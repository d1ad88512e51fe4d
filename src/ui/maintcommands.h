// The main window's database utilities and its other modal dialogs. Five utilities
// (backup and restore, relocation, merge, client data import, the HTML report on demand)
// run with the whole server suspended and brought back afterwards; the purge deletes old
// faxes in the window with a cancellable progress; repair holds the lock file the clients
// look for. Dialogs are seams (std::function), so the commands run without widgets.
#pragma once

#include "platform/datetime.h"
#include "server/admin/admin.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::db {
class Database;
}

namespace kv::ui {

class CoreControl;
class MainWindow;

// After each purged fax: how many so far and of how many; false stops the purge (Cancel).
using MaintPurgeProgress = std::function<bool(int done, int total)>;

// Deletes the sent (received) faxes dated before today minus `days`, each with its log
// row, in key order; returns the number deleted. A fax dated exactly `days` ago stays.
int PurgeFaxes(db::Database& db, bool sent, int days, TDateTime now, const MaintPurgeProgress& progress = {});

// What "Purge Faxes" was told.
struct MaintPurgeChoice {
    bool outgoing = false;
    int outgoingDays = 30;
    bool incoming = false;
    int incomingDays = 30;
};

class MaintCommands {
public:
    MaintCommands(server::Admin& admin, db::Database& database, std::filesystem::path dataFolder)
        : admin_(admin), db_(database), dataFolder_(std::move(dataFolder)) {}

    // Dialog seams; unset: the dialog is not available (logged).
    std::function<void()> backupDialog, relocateDialog, mergeDialog, importDialog, htmlReportDialog;
    std::function<void()> repairDialog, aboutDialog, forwardingDialog, techSupportDialog, clientsDialog;
    std::function<std::optional<MaintPurgeChoice>()> purgeDialog;
    // The purge's progress window: opened with the caption, told each step, asked for Cancel.
    struct Progress {
        virtual ~Progress() = default;
        virtual void show(int total) = 0;
        virtual void step(int done, int total, const std::string& text) = 0;  // yields to the loop
        virtual bool cancelRequested() = 0;
    };
    std::function<std::unique_ptr<Progress>(const std::string& caption)> makeProgress;
    std::function<TDateTime()> now = [] { return nowDateTime(); };
    // After the forwarding options: the status bar's forwarding icon.
    std::function<void()> showForwardingIcon;
    // After the repair: every table the data module closed is opened again.
    std::function<void()> forceAllTablesOpen;
    // Refreshes the sent and received grids after a merge.
    std::function<void()> refreshFaxTables;

    // The database utilities, each suspending the server around its dialog.
    void BackuporRestoreData() { admin_.SuspendAndRun(server::kSuspendBackup, backupDialog); }
    void RelocateDataFiles() { admin_.SuspendAndRun(server::kSuspendRelocate, relocateDialog); }
    void MergeData();
    void ImportClientData() { admin_.SuspendAndRun(server::kSuspendImport, importDialog); }
    void HtmlReport() { admin_.SuspendAndRun(server::kSuspendHtmlReport, htmlReportDialog); }
    void PurgeFaxes();
    void Repair();
    void About();
    void ForwardingOptions();
    void TechnicalSupport();
    void EditClientData();

private:
    bool available(const std::function<void()>& dialog, const char* name);
    int purge(bool sent, int days);
    Prompter& prompts();
    server::Admin& admin_;
    db::Database& db_;
    std::filesystem::path dataFolder_;
};

// Handlers of the utilities' commands in the core control's registry, with the
// existing dialogs over the window; the dialogs built elsewhere (forwarding options,
// technical support, clients) are given through the returned command's seams.
std::shared_ptr<MaintCommands> installMaintCommands(CoreControl& control, MainWindow& window, server::Admin& admin);

}  // namespace kv::ui
