/*
 * Turns a Command into the fixed text it is known by, through one switch that holds the whole
 * mapping. The text plays no part in choosing what runs: CoreControl::run finds the handler by the
 * enum value, then passes the text along with it, or puts it in a log line when no handler is
 * registered. The pointers refer to string literals, so callers neither free them nor have to copy
 * them to keep them.
 */
#include "ui/commands.h"

namespace kv::ui {

// There is no default label, so a compiler that checks enum switches can report a command that was
// added to the enum without a case here. For example, Command::Repair gives "btnRepair", and with
// no handler set CoreControl::run logs "btnRepair is not available yet".
const char* CommandName(Command c) {
    switch (c) {
        case Command::Exit: return "Exit1";
        // The text need not resemble the enumerator, so it has to be looked up here and cannot be
        // built from the enum's spelling.
        case Command::Settings: return "btnOptions";
        case Command::ForwardingOptions: return "btnForwardingOptions";
        case Command::LockApp: return "btnLockApp";
        case Command::PurgeFaxes: return "PurgeFaxes1";
        case Command::Repair: return "btnRepair";
        case Command::ShowDatabaseStatus: return "ShowDatabaseStatus1";
        case Command::ShowMaintenanceLog: return "ShowMaintenanceLog1";
        case Command::ImportClientData: return "ImportKorvelFaxClientData1";
        case Command::BackupOrRestore: return "BackuporRestoreData1";
        case Command::RelocateDataFiles: return "RelocateDataFiles1";
        case Command::MergeData: return "MergeData1";
        case Command::ArchiveManager: return "btnArchiveManager";
        case Command::EditClientData: return "EditClientData1";
        case Command::FaxDataStatistics: return "FaxDataStatistics1";
        case Command::HtmlReport: return "btnHTMLReport";
        case Command::ReinitializeAllModems: return "ReinitializeAllModems1";
        case Command::PdfManual: return "PDFPrintableManual1";
        case Command::HtmlHelp: return "HTMLHelp1";
        case Command::TechnicalSupport: return "TechnicalSupport1";
        case Command::About: return "About1";
        case Command::PauseResume: return "btnPauseResume";
        case Command::PrintReport: return "btnPrintReport";
        case Command::MoveToArchive: return "btnMoveToArchive";
        case Command::ShowWindow: return "ShowWindow1";
        case Command::ChangeFaxJobParameters: return "ChangeFaxJobParameters1";
        case Command::SelectAll: return "SelectAll1";
        case Command::DeselectAll: return "DeselectAll1";
        case Command::ToggleHoldStatus: return "ToggleHoldStatus1";
        case Command::ForwardToEmail: return "ForwardSelectedItemstoEmail1";
        case Command::ForwardToChosenRecipients: return "ForwardSelectedItemstoEmailselectrecipients1";
        case Command::ResetInProcessFlags: return "ResetInProcessFlags1";
        case Command::ResetProcessedFlag: return "ResetDoneProcessedFlag1";
        case Command::ExportFile: return "ExportFile1";
        case Command::PrintPreview: return "PrintPreview1";
        case Command::BatchPrint: return "BatchPrintSelected1";
        case Command::PrintFaxReceipt: return "PrintFaxReceipt1";
        case Command::DeleteSelectedItems: return "DeleteSelecteditems1";
        case Command::DeleteAllProcessedItems: return "DeleteallProcessedItems1";
        case Command::AddToFilter: return "AddtoFilter1";
        case Command::SaveImagesAsFiles: return "SaveSelectedImagesasFiles1";
        case Command::SaveImagesAsApfFiles: return "SaveSelectedImagesasAPFFiles1";
        case Command::ViewTransmissionLog: return "ViewTransmissionLog1";
        case Command::GridLayoutOptions: return "GridLayoutOptions1";
        case Command::ConvertApfToTif: return "ConvertAPFFiletoTifFile1";
        case Command::DeleteRejectItems: return "DeleteRejectItems";
        case Command::NewFolder: return "New Folder...";
        case Command::RemoveFolder: return "Remove Folder";
        case Command::EmptyTrash: return "Empty Trash";
        case Command::CheckFolderIntegrity: return "Check Folder Integrity...";
        case Command::RefreshJobsList: return "RefreshJobsList";
        case Command::SaveMessages: return "SaveMessages";
        case Command::SaveThreadMessages: return "SaveThreadMessages";
        case Command::ClearMessages: return "ClearMessages";
        case Command::ShowModemUsageSent: return "ShowModemUsageS";
        case Command::ShowModemUsageReceived: return "ShowModemUsageR";
        case Command::ShowModemUsageTotal: return "ShowModemUsageT";
        case Command::RefreshClientStatus: return "RefreshClientStatus";
        // kCommandCount is computed from this enumerator because it stands last in the enum. A
        // command declared after it needs that constant moved on too, or its slot would lie past
        // the end of the array in CommandHandlers.
        case Command::UpdateStatsPercentages: return "UpdateStatsPercentages";
    }
    // Reached only for a value that is no listed command, such as an integer cast to Command.
    // Without it control would run off the end of a function that must return a value.
    return "";
}

}  // namespace kv::ui
