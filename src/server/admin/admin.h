// `Admin`: what the administration window asks of the running server, as typed operations:
// the job commands (hold, delete, trash, resets, change parameters), the commands on sent
// and received faxes and rejected calls, the settings follow-up, the exit question, the
// suspend-and-run pattern of the database utilities, and the states and switches the window
// shows (pause, monitoring, fax timer, counters). The window decides which operation a
// button makes and shows the dialogs; what the server must do around them is decided here.
// An owner of the server's house: it reaches the other owners directly. Main thread only.
#pragma once

#include "common/modemnumbers.h"
#include "platform/datetime.h"
#include "server/core/context.h"
#include "server/core/records.h"
#include "storage/db.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv::server {

class Workers;
class Modems;
class IncomingRoad;
class OutgoingRoad;
class Runtime;
class ModemStatusView;

// The tables the job and fax commands work on.
enum class AdminRows { Jobs, Sent, Received };

// The "Change Fax Job Parameters" dialog's content: filled from the job's row, read back at OK.
struct JobParams {
    std::string jobLabel;         // "Fax Job: " and the number
    std::string modeLabel;        // how the job is set to go now
    bool sendImmediately = false; // the job's own mode, preselected
    TDateTime date = 0;           // the stored day to send (midnight), or today
    TDateTime time = 0;           // the stored time of day
    std::string faxNumber;
};

// What a progress window shows; unset members show nothing.
struct AdminProgress {
    std::function<void(const std::string& caption)> open;
    std::function<void(const std::string& label, int percent)> step;
    std::function<void()> close;
};

// How the settings dialog ended.
struct SettingsDialogResult {
    bool accepted = false;
    bool modemsChanged = false;
};

// The texts and caller name of one suspend-and-run command.
struct SuspendSpec {
    const char* caller;
    const char* receptionWarning;  // null: the command runs even while a modem is busy
    const char* transmissionWarning;
    const char* confirmation;
};
extern const SuspendSpec kSuspendBackup, kSuspendRelocate, kSuspendMerge, kSuspendImport, kSuspendHtmlReport;

// "Fax Received From <caller> on <short date> at <short time>"; a caller of blanks only is
// "[unknown CSID]".
std::string FwdSubject(const std::string& stationId, TDateTime date, TDateTime time);
// The name a saved image gets, without folder: the kind letter ('S' sent, 'R' received),
// the fax's date as "mmddyyyy", the modem number as it is, the time as "hhmmsszzz" on the
// 12-hour clock with "AM"/"PM", and ".apf".
std::string SavedImageName(char kind, TDateTime date, TDateTime time, int64_t modemNumber);
// The FOLDER value of a side's trash.
const char* TrashFolderValue(bool sent);

class Admin {
public:
    static constexpr const char* kModemsChanged = "Modem options were changed.  Modems must be re-initialized.";

    Admin(ServerCore& core, Workers& workers, Modems& modems, IncomingRoad& incoming, OutgoingRoad& outgoing,
          Runtime& runtime);
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;

    // The shared context: data module, prompter, activity views.
    ServerCore& core() const { return core_; }

    // ---- States and switches the window shows (admin.cpp) -----------------------------------
    ModemStatusView& modemStatus();
    void RefreshModemStatus();
    void RefreshThreadStatus();
    // "Pause / Resume": true pauses the queue scans.
    void SetPaused(bool paused);
    bool Paused() const;
    std::string PauseButtonHint() const;
    void ReinitializeAllModems();
    void SetMonitoring(int modemNumber, bool on);
    // The fax timer off, or on again when senders exist, for the command named `caller`.
    void SetFaxTimer(const std::string& caller, bool on);
    bool FaxTimerOn() const;
    // Set while the job scan's due-job query runs.
    bool ScanningJobs() const;
    PerModem<int64_t> SentBytesByModem() const;
    PerModem<int64_t> ReceivedBytesByModem() const;
    // The sender and receiver records as they are now (null: none built yet).
    const SenderList* Senders() const;
    const ReceiverList* Receivers() const;
    // The window's close: the close question and the shutdown.
    void RequestClose();

    // ---- Printing and the forwarding icon (admin.cpp) ----------------------------------------
    int PaperSize() const;            // OPTS_PAPERSIZE
    bool AlwaysPrintReceipt() const;  // OPTS_ALWAYSPRINTRECEIPT
    // The receipt (sent) or confirmation (received) of a fax row as a TIFF; false with `error`.
    bool MakeReceipt(bool sent, int64_t key, const std::string& tiff, std::string& error);
    // Hands a file to the printer thread, which deletes it once printed.
    void SubmitPrintJob(const std::string& file);
    // The settings dialog's new primary printer of a live receiver.
    void SetReceiverPrinter(int modemNumber, const std::string& printer);
    void ShowForwardingIcon();

    // ---- Job commands (jobs.cpp) --------------------------------------------------------------
    // Job numbers a sender holds now: its call runs, or its outcome is still being handed on.
    std::set<int64_t> JobsBeingSent() const;
    // "Toggle "On Hold" Status" on the selected jobs, in selection order.
    void ToggleHoldStatus(const std::vector<int64_t>& jobs);
    bool SetJobHold(int64_t job, bool hold);
    // "Delete Selected Items" on the jobs grid, "Move Selected Items to Trash" on the sent and
    // received grids, after the question. Returns the rows deleted or moved.
    int DeleteSelectedItems(AdminRows rows, const std::vector<int64_t>& keys, const AdminProgress& progress = {});
    int MoveRecordsToTrash(AdminRows rows, const std::vector<int64_t>& keys, const AdminProgress& progress = {});
    bool HasUnretrievedSelection(const std::vector<int64_t>& sentKeys);
    // "Delete all Processed Jobs"; the number deleted (0 also when not confirmed).
    int DeleteAllProcessedItems();
    // "Reset In Process Flags": the number of jobs freed.
    int ResetInProcessFlags();
    // "Reset Processed Flag for Selected Items": the number of jobs made due again.
    int ResetDoneProcessedFlag(const std::vector<int64_t>& jobs);
    int ResetProcessedFlagOfSelection(const std::vector<int64_t>& jobs);
    // "Change Fax Job Parameters..." on the focused job (none: nothing to change); `edit` is
    // the modal dialog, true when it ended with OK (the content as changed).
    void ChangeFaxJobParameters(std::optional<int64_t> job, const std::function<bool(JobParams&)>& edit);
    // One statement: the schedule, and the fax number when one is given.
    void UpdateJobSchedule(int64_t job, bool sendImmediately, std::optional<TDateTime> date,
                           std::optional<TDateTime> time, const std::optional<std::string>& faxNumber);

    // ---- Sent and received fax commands (faxes.cpp) ---------------------------------------------
    // "Forward Selected Items to Email": to the addresses configured for forwarding (null
    // recipients) or to the chosen ones. Each fax whose result is "ok" is handed to the
    // mailer; the number handed. `yield` lets the window breathe between two faxes.
    int ForwardFaxes(const std::vector<int64_t>& faxes, const std::vector<std::string>* recipients,
                     const std::function<void()>& yield = {});
    // "Save Selected Images as Files..." (TIFF) or "... as APF Files..." into `folder`: the
    // number saved.
    int SaveSelectedImages(AdminRows rows, const std::vector<int64_t>& keys, bool asApf, const std::string& folder,
                           const std::function<void()>& yield = {});
    // "Add Selected Items to Filter": each caller's station ID as a pattern that matches it
    // alone; the number added.
    int AddToFilter(const std::vector<std::string>& stationIds);
    // "Delete Selected Items" of the Rejects page.
    int DeleteRejects(const std::vector<int64_t>& keys);

    // ---- Settings, exit and the database utilities (settingscmd.cpp) --------------------------
    // The settings command: the server made ready for the dialog, the dialog (`dialog`), then
    // the running server brought in line with what changed, in a fixed order. An error of the
    // dialog still runs the follow-up, then goes on to the caller. `applyBarStyles` gives the
    // window's bars their look.
    void RunSettings(const std::function<SettingsDialogResult()>& dialog, const std::function<void()>& applyBarStyles);
    // Exit: one question per busy worker, then the close request.
    void Exit();
    // The suspend-and-run pattern around `dialog`; false when refused or declined (nothing
    // changed).
    bool SuspendAndRun(const SuspendSpec& spec, const std::function<void()>& dialog);
    // Runs `work` with the fax timer off; afterwards, also after an error, the timer goes to
    // `restore`, or on when senders exist.
    void RunWithFaxTimerOff(const std::string& caller, const std::function<void()>& work,
                            std::optional<bool> restore = std::nullopt);

private:
    bool beingSent(int64_t job) const;
    void refreshJobs();
    void faxTimerBack(const std::string& caller);
    void afterCommand(const std::string& caller);
    void exceptJobsBeingSent(std::string& sql, db::Params& params) const;
    void settingsFollowUp(bool filterBefore, bool purgeIn, bool purgeOut, int modemRows, bool modemsChanged,
                          const std::function<void()>& applyBarStyles);
    void reinitializeAfterSettings();
    bool suspendRefused(const SuspendSpec& spec);
    bool optUseFilter();
    int modemRowCount();

    ServerCore& core_;
    Workers& workers_;
    Modems& modems_;
    IncomingRoad& incoming_;
    OutgoingRoad& outgoing_;
    Runtime& runtime_;
};

}  // namespace kv::server
