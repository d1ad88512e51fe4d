/*
 * Runs the maintenance commands of the main window: merging, purging, repair, export and the
 * related dialogs. installMaintCommands creates one MaintCommands object, fills its function
 * members with the real dialogs and puts handlers that share the object into the control's
 * registry. A command then checks its preconditions and calls the dialog through such a member, in
 * several cases with the fax timer off or the server suspended for that time. Purging goes from
 * the dialog's choice through the purge member to the free PurgeFaxes function, which reports each
 * removed row back to a progress window that can stop it.
 */
#include "ui/maintcommands.h"

#include "maintenance/clientimport.h"
#include "maintenance/htmlreportrun.h"
#include "maintenance/threadpurge.h"
#include "platform/prompter.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/settings.h"
#include "ui/backupdialog.h"
#include "ui/corecontrol.h"
#include "ui/dbtools.h"
#include "ui/exportpurge.h"
#include "ui/htmlreportdialog.h"
#include "ui/mainwindow.h"
#include "ui/navtree.h"
#include "ui/mergeimport.h"
#include "ui/smallwindows.h"
#include "ui/statusviews.h"

#include <QCoreApplication>

namespace kv::ui {

namespace fs = std::filesystem;

// Reads the keys of all rows dated before the cut-off first and then removes them one by one, so
// the query is finished before the table changes. The result is the number of rows removed, which
// can be lower than the number found.
int PurgeFaxes(db::Database& db, bool sent, int days, TDateTime now, const MaintPurgeProgress& progress) {
    const auto& kind = sent ? maintenance::kPurgeOutgoing : maintenance::kPurgeIncoming;
    const std::string table = kind.mainTable, logs = kind.logTable, key = kind.keyColumn;
    std::vector<int64_t> keys;
    for (const auto& r : db.select({table}, "SELECT " + key + " FROM " + table + " WHERE " + kind.dateColumn + " < ? ORDER BY " + key,
                                   {maintenance::PurgeCutOff(now, days)}))
        keys.push_back(r[0].asInt());
    // Logs kept apart by an older version go with their fax.
    const bool hasLogs = db.tableFileExists(logs);
    // The total is fixed before the first removal. If PurgeFaxRow returns false for one of 3 keys,
    // progress reports 1 of 3 and 2 of 3, and the result is 2.
    const int total = int(keys.size());
    int done = 0;
    for (int64_t k : keys) {
        if (!maintenance::PurgeFaxRow(db, kind, k, hasLogs)) continue;
        ++done;
        // Progress is asked after the removal, so a cancel keeps the row just purged in the count
        // and leaves the remaining ones untouched.
        if (progress && !progress(done, total)) break;
    }
    return done;
}

// Tells whether a dialog function has been set; if not, the command's name goes to the message log
// and the caller returns without doing anything.
bool MaintCommands::available(const std::function<void()>& dialog, const char* name) {
    if (dialog) return true;
    admin_.core().LogMessage(std::string(name) + " is not available yet");
    return false;
}

Prompter& MaintCommands::prompts() { return admin_.core().prompter(); }

// The tables are refreshed only when SuspendAndRun returns true and a refresh function is set.
void MaintCommands::MergeData() {
    if (admin_.SuspendAndRun(server::kSuspendMerge, mergeDialog) && refreshFaxTables) refreshFaxTables();
}

// Purges one kind of fax behind a progress window, which is destroyed on return, before the caller
// shows its result message.
int MaintCommands::purge(bool sent, int days) {
    std::unique_ptr<Progress> window = makeProgress ? makeProgress("Purging Faxes...") : nullptr;
    bool shown = false;
    // The ui:: prefix is needed, since the member PurgeFaxes hides the free function of that name.
    // Without a window the callback returns true and the purge runs to its end.
    return ui::PurgeFaxes(db_, sent, days, now(), [&](int done, int total) {
        if (!window) return true;
        // Shown at the first removed row, so a purge that removes nothing opens no window.
        if (!shown) {
            window->show(total);
            shown = true;
        }
        window->step(done, total, "Purging record " + std::to_string(done) + " of " + maintenance::FormatCount(total));
        // Asked after step, which lets PurgeProgressWindow process a click on Cancel first.
        return !window->cancelRequested();
    });
}

void MaintCommands::PurgeFaxes() {
    if (!purgeDialog) {
        admin_.core().LogMessage("PurgeFaxes1 is not available yet");
        return;
    }
    const auto choice = purgeDialog();
    if (!choice) return;
    // Each kind has its own try block, so an exception while purging sent faxes is reported and
    // the received faxes still get their turn.
    auto one = [&](bool sent, int days, const char* done) {
        try {
            prompts().info(std::to_string(purge(sent, days)) + done);
        } catch (const std::exception& e) {
            prompts().warning(std::string("An Exception occurred during the purge, the message is: ") + e.what());
        }
    };
    if (choice->outgoing) one(true, choice->outgoingDays, " Sent Faxes purged");
    if (choice->incoming) one(false, choice->incomingDays, " Received Faxes purged");
}

// The dialog is checked before the lock file is made, so an unset dialog leaves no trace in the
// data folder.
void MaintCommands::Repair() {
    if (!available(repairDialog, "btnRepair")) return;
    // Clients keep away from the tables while the lock file is there, error or not.
    struct LockFile {
        MaintCommands& m;
        explicit LockFile(MaintCommands& c) : m(c) { CreateLockFile(m.dataFolder_); }
        // Runs on every way out of Repair, also by exception: first the lock file goes, then the
        // tables are opened again.
        ~LockFile() {
            DeleteLockFile(m.dataFolder_);
            if (m.forceAllTablesOpen) m.forceAllTablesOpen();
        }
    } lock(*this);
    admin_.RunWithFaxTimerOff("btnRepairClick", repairDialog);
}

void MaintCommands::About() {
    if (available(aboutDialog, "About1")) admin_.RunWithFaxTimerOff("About1Click", aboutDialog);
}

// Needs an SMTP server in the settings; without one it warns and stops before looking for the
// dialog.
void MaintCommands::ForwardingOptions() {
    if (Settings().SmtpServer.empty()) {
        prompts().warning(
            "Your email settings have not been established.\r\nPlease completer settings->email before setting\ryour "
            "forwarding options");
        return;
    }
    if (!available(forwardingDialog, "btnForwardingOptions")) return;
    // Updates the icon when the dialog is over, even if it ended in an exception. It is created
    // after both early returns, so those do not touch the icon.
    struct Icon {
        std::function<void()>& show;
        ~Icon() {
            if (show) show();
        }
    } icon{showForwardingIcon};
    admin_.RunWithFaxTimerOff("btnForwardingOptionsClick", forwardingDialog);
}

void MaintCommands::TechnicalSupport() {
    if (available(techSupportDialog, "TechnicalSupport1")) techSupportDialog();
}

// FaxTimerOn is evaluated as an argument, so it gives the timer's state from before
// RunWithFaxTimerOff begins.
void MaintCommands::EditClientData() {
    if (available(clientsDialog, "EditClientData1"))
        admin_.RunWithFaxTimerOff("EditClientData1Click", clientsDialog, admin_.FaxTimerOn());
}

namespace {

// TFmprogress as the purge's progress window.
class PurgeProgressWindow : public MaintCommands::Progress {
public:
    PurgeProgressWindow(QWidget* parent, const std::string& caption) : w_(parent) {
        w_.setWindowTitle(QString::fromStdString(caption));
        w_.btnCancel->setVisible(true);
    }
    // The total is not needed here, because step receives it with each call and works out the
    // percentage.
    void show(int) override { w_.show(); }
    void step(int done, int total, const std::string& text) override {
        w_.Label1->setText(QString::fromStdString(text));
        // Whole percent, rounded down: 2 of 3 gives 200 / 3 = 66. A total of zero shows 0 instead
        // of dividing by it.
        w_.Gauge1->setValue(total ? done * 100 / total : 0);
        // The purge runs in the same thread as the window, so without this call the window would
        // not repaint and a click on Cancel would not be noticed.
        QCoreApplication::processEvents();
    }
    bool cancelRequested() override { return w_.CancelRequested; }

private:
    TFmprogress w_;
};

// The table of the page export works on; empty on a page without a grid to export.
struct ExportSource {
    // Both pointers refer to string literals, so copies of the struct stay valid for the whole
    // run.
    const char* table;
    const char* caption;
};

std::optional<ExportSource> exportSourceOf(int page) {
    switch (page) {
        case JobsPage: return ExportSource{"jobs", "Export Job Data"};
        case SentPage: return ExportSource{"kvssent", "Export Sent Fax Data"};
        case RecvPage: return ExportSource{"kvsrecv", "Export Received Fax Data"};
        default: return std::nullopt;
    }
}

}  // namespace

// The handlers hold shared pointers to the command object and keep it alive as long as they are
// registered. The dialog functions capture control, window, admin and dm by reference or pointer,
// so these must outlive them; none captures cmd, which would make the object own itself.
std::shared_ptr<MaintCommands> installMaintCommands(CoreControl& control, MainWindow& window, server::Admin& admin) {
    auto& dm = admin.core().dm();
    auto cmd = std::make_shared<MaintCommands>(admin, dm.database(), control.dataFolder());
    QWidget* parent = &window;
    cmd->backupDialog = [&dm, parent] {
        BackupRestoreDialog d(dm, parent);
        d.exec();
    };
    cmd->relocateDialog = [&dm, parent] {
        RelocateDialog d(dm, parent);
        d.exec();
    };
    cmd->mergeDialog = [&control, parent] {
        MergeDataDialog d(control.dataFolder(), parent);
        d.exec();
    };
    cmd->importDialog = [&control, parent] {
        ImportClientDialog d(control.dataFolder(), parent);
        d.exec();
    };
    // Settings are read each time the command runs, so changes made since the start are used.
    cmd->htmlReportDialog = [&dm, parent] {
        HtmlReportDialog d(dm.database(), maintenance::ReportSettingsFrom(Settings(), DataPath), parent);
        d.exec();
    };
    // The choices are copied out while the dialog still exists; any ending other than OK gives an
    // empty result, on which PurgeFaxes stops.
    cmd->purgeDialog = [parent]() -> std::optional<MaintPurgeChoice> {
        PurgeDialog d(parent);
        if (d.exec() != QDialog::Accepted) return std::nullopt;
        return MaintPurgeChoice{d.outgoing()->isChecked(), d.outgoingDays()->value(), d.incoming()->isChecked(),
                                d.incomingDays()->value()};
    };
    cmd->makeProgress = [parent](const std::string& caption) {
        return std::make_unique<PurgeProgressWindow>(parent, caption);
    };
    cmd->repairDialog = [&dm, &control, parent] {
        RepairDialog d(dm, control.programFolder(), parent);
        d.exec();
    };
    cmd->forceAllTablesOpen = [&dm] { dm.ForceAllTablesOpen(); };
    cmd->aboutDialog = [parent] {
        TFmAbout d(parent);
        d.exec();
    };
    cmd->showForwardingIcon = [&admin] { admin.ShowForwardingIcon(); };
    cmd->refreshFaxTables = [&dm, &window] {
        // Tables that are missing or closed are passed over, so this does not open one.
        for (auto* t : {dm.SendTable.get(), dm.RecvTable.get()})
            if (t && t->active()) t->refresh();
        window.RefreshActiveGrid();
    };

    auto& c = control.handlers;
    c[Command::BackupOrRestore] = [cmd] { cmd->BackuporRestoreData(); };
    c[Command::RelocateDataFiles] = [cmd] { cmd->RelocateDataFiles(); };
    c[Command::MergeData] = [cmd] { cmd->MergeData(); };
    c[Command::ImportClientData] = [cmd] { cmd->ImportClientData(); };
    c[Command::HtmlReport] = [cmd] { cmd->HtmlReport(); };
    c[Command::PurgeFaxes] = [cmd] { cmd->PurgeFaxes(); };
    c[Command::Repair] = [cmd] { cmd->Repair(); };
    c[Command::About] = [cmd] { cmd->About(); };
    c[Command::ForwardingOptions] = [cmd] { cmd->ForwardingOptions(); };
    c[Command::TechnicalSupport] = [cmd] { cmd->TechnicalSupport(); };
    c[Command::EditClientData] = [cmd] { cmd->EditClientData(); };
    // Works without MaintCommands: the page active at the moment of the command decides the table,
    // and a page with no source ends it before a dialog appears.
    c[Command::ExportFile] = [&control, &window, parent] {
        const auto source = exportSourceOf(window.activePage());
        if (!source) return;
        ExportDialog d(source->caption, parent);
        if (d.exec() != QDialog::Accepted) return;
        maintenance::ExportTable(control.dataFolder(), source->table, d.file()->text().toStdString(), d.tabDelimited());
        // Reached only when ExportTable returns normally; an exception from it skips the message.
        prompter().info("Export Complete");
    };
    return cmd;
}

}  // namespace kv::ui
