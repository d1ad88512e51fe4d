// The main window's commands as typed actions: one per command of the menus, the tool bar,
// the tray, the popups and the page links, whichever item runs it. Items keep their own
// names (layouts, enabling and the lock use them) and each maps to its command once, in
// the window's item tables; the handlers that live outside the window are registered here.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

namespace kv::ui {

enum class Command {
    // menus, tool bar and tray
    Exit,
    Settings,
    ForwardingOptions,
    LockApp,
    PurgeFaxes,
    Repair,
    ShowDatabaseStatus,
    ShowMaintenanceLog,
    ImportClientData,
    BackupOrRestore,
    RelocateDataFiles,
    MergeData,
    ArchiveManager,
    EditClientData,
    FaxDataStatistics,
    HtmlReport,
    ReinitializeAllModems,
    PdfManual,
    HtmlHelp,
    TechnicalSupport,
    About,
    PauseResume,
    PrintReport,
    MoveToArchive,
    ShowWindow,
    // the grid popup
    ChangeFaxJobParameters,
    SelectAll,
    DeselectAll,
    ToggleHoldStatus,
    ForwardToEmail,
    ForwardToChosenRecipients,
    ResetInProcessFlags,
    ResetProcessedFlag,
    ExportFile,
    PrintPreview,
    BatchPrint,
    PrintFaxReceipt,
    DeleteSelectedItems,
    DeleteAllProcessedItems,
    AddToFilter,
    SaveImagesAsFiles,
    SaveImagesAsApfFiles,
    ViewTransmissionLog,
    GridLayoutOptions,
    ConvertApfToTif,
    // the rejects popup and the folder tree's popup
    DeleteRejectItems,
    NewFolder,
    RemoveFolder,
    EmptyTrash,
    CheckFolderIntegrity,
    // page links and what selecting a page asks for
    RefreshJobsList,
    SaveMessages,
    SaveThreadMessages,
    ClearMessages,
    ShowModemUsageSent,
    ShowModemUsageReceived,
    ShowModemUsageTotal,
    RefreshClientStatus,
    UpdateStatsPercentages,
};

inline constexpr std::size_t kCommandCount = std::size_t(Command::UpdateStatsPercentages) + 1;

// The command's name as its handler is known in the log and to the lock ("btnRepair",
// "PurgeFaxes1", "New Folder...").
const char* CommandName(Command c);

// Handlers by command; a command without one has an empty function.
class CommandHandlers {
public:
    std::function<void()>& operator[](Command c) { return run_[std::size_t(c)]; }
    const std::function<void()>& operator[](Command c) const { return run_[std::size_t(c)]; }

private:
    std::array<std::function<void()>, kCommandCount> run_{};
};

}  // namespace kv::ui
