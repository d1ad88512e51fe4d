// The grid menu's commands on the jobs table, and the move of sent and received faxes to
// their trash: each keeps the queue scan away while it changes job rows (a job-edit flag,
// the fax timer) and never touches a job that a sender is working on. No widgets: questions
// go through the Prompter, the dialog and the progress window through seams.
#pragma once

#include "platform/datetime.h"
#include "storage/db.h"
#include "ui/gridcolumns.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kv {
class Prompter;
}
namespace kv::server {
class TFmKVServer2Main;
}

namespace kv::ui {

// Job numbers a sender holds now: its call runs, or its outcome is still being handed on.
// The scan and the commands leave these rows to the sender.
std::set<int64_t> JobsBeingSent(const server::TFmKVServer2Main& core);

// The "Change Fax Job Parameters" dialog's content: filled from the job's row, read back at OK.
struct JobCmdParams {
    std::string jobLabel;        // "Fax Job: " and the number
    std::string modeLabel;       // how the job is set to go now
    bool sendImmediately = false; // the job's own mode, preselected
    TDateTime date = 0;          // the stored day to send (midnight), or today
    TDateTime time = 0;          // the stored time of day
    std::string faxNumber;
};

// What a progress window shows; the widgets give it a window, tests may leave it unset.
struct JobCmdProgress {
    std::function<void(const std::string& caption)> open;
    std::function<void(const std::string& label, int percent)> step;
    std::function<void()> close;
};

class JobCommands {
public:
    JobCommands(server::TFmKVServer2Main& core, Prompter& prompter);

    // The modal dialog: true when it ended with OK (the content as changed).
    std::function<bool(JobCmdParams&)> editJobParams;
    JobCmdProgress progress;

    // "Toggle "On Hold" Status" on the selected jobs, in selection order.
    void ToggleHoldStatus(const std::vector<int64_t>& jobs);
    bool SetJobHold(int64_t job, bool hold);
    // "Delete Selected Items" on the jobs grid, "Move Selected Items to Trash" on the sent
    // and received grids. Returns the rows deleted or moved.
    int DeleteSelectedItems(GridKind grid, const std::vector<int64_t>& keys);
    int MoveRecordsToTrash(GridKind grid, const std::vector<int64_t>& keys);
    bool HasUnretrievedSelection(const std::vector<int64_t>& sentKeys);
    // "Delete all Processed Jobs"; the number deleted (0 also when not confirmed).
    int DeleteAllProcessedItems();
    // "Reset In Process Flags": the number of jobs freed.
    int ResetInProcessFlags();
    // "Reset Processed Flag for Selected Items": the number of jobs made due again.
    int ResetDoneProcessedFlag(const std::vector<int64_t>& jobs);
    int ResetProcessedFlagOfSelection(const std::vector<int64_t>& jobs);
    // "Change Fax Job Parameters..." on the focused job (none: nothing to change).
    void ChangeFaxJobParameters(std::optional<int64_t> job);
    // One statement: the schedule, and the fax number when one is given.
    void UpdateJobSchedule(int64_t job, bool sendImmediately, std::optional<TDateTime> date,
                           std::optional<TDateTime> time, const std::optional<std::string>& faxNumber);

private:
    bool beingSent(int64_t job) const;
    void refreshJobs();
    void faxTimerBack(const std::string& caller);
    // The jobs read again and the fax timer back, after a command named `caller`.
    void afterCommand(const std::string& caller);
    // Narrows a statement on the jobs table to the rows no sender holds.
    void exceptJobsBeingSent(std::string& sql, db::Params& params) const;
    server::TFmKVServer2Main& core_;
    Prompter& prompter_;
};

}  // namespace kv::ui
