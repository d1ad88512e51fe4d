// `Runtime`: the program's life around the roads: the start-up (data folder, settings,
// opening and tidying the database), the fax timer that starts the queue scans, pause and
// resume, re-initialising the modems, the close query and the shutdown sequence, and the
// main window's own messages, which it routes to the owner that does the work. It sits
// above every other owner and uses each through its public members.
#pragma once

#include "platform/evl.h"
#include "platform/singleinstance.h"
#include "server/core/context.h"
#include "server/incoming/incomingroad.h"
#include "server/modems/modems.h"
#include "server/outgoing/outgoingroad.h"
#include "server/workers/workers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::server {

class Runtime {
public:
    static constexpr const char* kClassName = "TFmKVServer2Main";
    static constexpr const char* kTitle = "Korvel Fax Network Server";
    static constexpr const char* kShareName = "KORVELFAXSERVER";  // the data folder's share

    Runtime(ServerCore& core, Workers& workers, Modems& modems, IncomingRoad& incoming, OutgoingRoad& outgoing);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The main window's procedure for the messages it posts to itself (runtime.cpp).
    intptr_t MainWindowProc(evl::Message& m);
    void WmShowMainWindow();

    // ---- Fax timer, pause and re-initialisation (faxtimer.cpp) ------------------------------
    std::unique_ptr<evl::Timer> FaxTimer;  // made off by the first initialisation
    bool Paused = false;                   // the Pause / Resume button is down
    void SetFaxTimer(const std::string& name, bool on);
    // A period below one second (a stored 0 would stop every queue scan) is logged and
    // the options table's default period is used.
    void SetFaxTimerInterval(int seconds);
    static constexpr int kDefaultFaxTimerSeconds = 30;
    void FaxTimerTimer();
    void btnPauseResumeClick(bool down);
    std::string btnPauseResumeHint() const;
    // Deferred to the loop's top level, so that no wait in progress loses its records.
    void ReinitializeAllModems1Click();
    void ReinitializeAllModems();
    bool ReinitPending = false, ClosePending = false;

    // ---- After the settings dialog (settingsapply.cpp) ---------------------------------------
    // Posts each running updater thread its own settings record, filled from the options row
    // and the settings as they are now; returns the records posted.
    int PostUpdaterProperties();
    // Hooks or removes call screening on every receiver.
    void SetFaxAcceptHandlers(bool on);
    // Starts or stops the archive, mail-gateway and HTML report threads as the settings say
    // (the start-up's and the settings command's rule).
    void ApplyServiceThreadSettings();

    // ---- Close and shutdown (shutdown.cpp) ---------------------------------------------------
    void WMQueryEndSession();
    bool FormCloseQuery();
    void FormClose();
    // Exit: the close query and the close event, at the loop's top level; true when the
    // window closed. `closed` tells a headless host to end; it is called once.
    void RequestClose();
    std::function<void()> closed;
    bool CloseDone = false;  // the window has closed: later requests change nothing
    void PerformShutdownSequence();
    void ShutdownReceivers();
    void WaitForReceiveHandOff();

    // ---- Opening the database and start-up (opendb.cpp, startup.cpp) ------------------------
    bool NewDatabase = false;  // the build scripts made the options table's file
    bool ForwardingModemColumnAdded = false;
    bool FirstActivation = true;
    // The administrator refused an empty new table, or another server holds the data folder:
    // the program ends once the start-up returns.
    bool TerminateRequested = false;
    // Held from the start-up to the end of the window: one server per data folder.
    std::unique_ptr<DataFolderLock> DataFolderLockHeld;
    bool OptAlwaysPrintReceipt = false;  // copies of OPTS_ALWAYSPRINTRECEIPT, OPTS_PRINTCONFIRMATION
    bool OptPrintConfirmation = false;
    std::string ReceivingFolder, LockFilePath, FileLogPath;
    std::vector<std::string> FileLogList;  // the lines of "FileLog.log"
    // The whole start-up; false when it failed (the window then runs without modems) or the
    // program is to end (TerminateRequested).
    bool FormCreate();
    bool LockDataFolder();  // false (and TerminateRequested) when the folder is not ours to use
    void CheckDataFolderWritable();  // throws when the tables could not be written
    void OpenDataTables();
    bool OpenDataTable(db::Table& table, bool& jobsAnew);
    void EnsurePrivacyTable();
    // A jobs table built anew numbers its jobs on from the highest job number the sent
    // faxes and the archives carry, so no number is handed out twice.
    void ContinueJobNumbers();
    void MoveLogBlobsBack();
    void ForceAllTablesOpen() { core_.dm().ForceAllTablesOpen(); }
    void CleanupLoginTable();
    void CleanupPrivacyTable();
    void CheckComPortAssignments();
    void UpdateModemInitStrings();
    // Takes the option values the threads and print commands work with from the options row.
    void LoadOptionCopies();
    // Removes left-over work files (cover bitmaps, documents of ended attempts); at start
    // also the updaters' and the temporary folders, and received work (kept and recorded
    // when it holds a fax). Journal entries and their files stay.
    void ClearWorkFolders(bool atStart);
    void KeepReceivedWork();

private:
    // Lets every call whose last page has gone out finish its post-page exchange before
    // the senders are freed, so what the far end confirmed is recorded. Bounded by the
    // stop's bound, whatever the calls do.
    void FinishLastPageExchanges();
    // Whether a modem reset begun now ends within the calls' share of the stop.
    bool StopHasRoomForReset() const;
    // The names of the send journal's entries and of the files they name: kept until their
    // jobs are recorded.
    std::set<std::string> JournalledFileNames() const;
    // What stopped runs left in the kept-fax folders that no description names.
    void TidyUnrecorded();
    ServerCore& core_;
    Workers& workers_;
    Modems& modems_;
    IncomingRoad& incoming_;
    OutgoingRoad& outgoing_;
};

}  // namespace kv::server
