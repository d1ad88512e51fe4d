// The start-up sequence of the main window: data folder and settings, the database opened
// and tidied, the optional background threads, the modems brought up and the fax timer
// switched on, each step announced on the splash window. Runs once per program run on
// the main thread, before the loop runs.
#include "server/runtime/runtime.h"

#include "delivery/rupdater.h"
#include "delivery/sendjournal.h"
#include "fax/format/apf.h"
#include "fax/protocol/faxcomponents.h"
#include "platform/accessrights.h"
#include "platform/crashpoint.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "platform/linedevice.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"
#include "storage/passwords.h"
#include "storage/settings.h"
#include "storage/tablefuncs.h"
#include "storage/upgrade.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kv::server {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Position of a type name among the values of section "modems" of "modems.ini", counted
// from 0 and compared without case; -1 when absent.
int ModemTypeIndex(const std::string& typeName) {
    IniFile ini((settingsFolderPath() / "modems.ini").string());
    const auto keys = ini.sectionKeys("modems");
    const std::string wanted = lower(typeName);
    for (size_t i = 0; i < keys.size(); ++i)
        if (lower(ini.readString("modems", keys[i])) == wanted) return static_cast<int>(i);
    return -1;
}
}  // namespace

namespace {

// Folders directly under the data folder whose names start with `prefix`; links are passed over.
std::vector<fs::path> foldersStartingWith(const std::string& dataFolder, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dataFolder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && !e.is_symlink(ec) && e.is_directory(ec))
            out.push_back(e.path());
    }
    return out;
}

// Removes the files of a folder and of its sub-folders, except those named in `keep`.
int clearFolder(const fs::path& folder, const std::set<std::string>& keep) {
    int removed = 0;
    std::error_code ec;
    if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        // A planted link goes (named in the log) and is never followed.
        if (e.is_symlink(ec)) {
            if (removeFileNoFollow(e.path().string())) ++removed;
        } else if (e.is_directory(ec)) {
            removed += clearFolder(e.path(), keep);
        } else if (!keep.count(e.path().filename().string()) && removeFileNoFollow(e.path().string())) {
            ++removed;
        }
    }
    return removed;
}

// The modem number at the end of a folder name ("ReceivingOnModem3"); 0 when none.
int trailingNumber(const std::string& name) {
    size_t i = name.size();
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) --i;
    return i < name.size() ? std::atoi(name.c_str() + i) : 0;
}

}  // namespace

std::set<std::string> Runtime::JournalledFileNames() const {
    std::set<std::string> keep;
    for (const std::string& path : delivery::ListSendOutcomes(DataPath)) {
        keep.insert(fs::path(path).filename().string());
        if (auto rec = delivery::ReadSendOutcome(path)) {
            if (!rec->faxFile.empty()) keep.insert(fs::path(rec->faxFile).filename().string());
            if (!rec->coverFile.empty()) keep.insert(fs::path(rec->coverFile).filename().string());
        }
    }
    return keep;
}

void Runtime::ClearWorkFolders(bool atStart) {
    if (DataPath.empty()) return;
    // Journal entries and the files they name stay until their job is recorded.
    const std::set<std::string> keep = JournalledFileNames();
    if (atStart) {
        // A link planted at a work folder's own name goes (named in the log), never entered;
        // the folder is made again when it is next needed.
        std::error_code ec;
        for (const char* name : {"Sending", "Receiving"}) {
            const std::string folder = AddTrailingBackslash(DataPath) + name;
            if (fs::is_symlink(folder, ec)) removeFileNoFollow(folder);
        }
        EnsureFolder(ReceivingFolder.empty() ? AddTrailingBackslash(DataPath) + "Receiving" : ReceivingFolder);
    }
    int removed = clearFolder(fs::path(AddTrailingBackslash(DataPath) + "Sending"), keep);
    if (atStart) {
        // Updaters are not running yet: what their folders hold is left from an earlier run.
        for (const auto& folder : foldersStartingWith(DataPath, "SUpdater")) removed += clearFolder(folder, keep);
        removed += clearFolder(fs::path(AddTrailingBackslash(DataPath) + "temp"), {});
        KeepReceivedWork();
        TidyUnrecorded();
        // The joined cover and document of calls a killed run made.
        if (const int merged = fax::RemoveLeftoverMergedFiles()) {
            std::error_code ec;
            core_.LogMessage("[FormCreate] " + std::to_string(merged) + " work file(s) of earlier calls removed from " +
                             fs::temp_directory_path(ec).string());
        }
    }
    if (removed > 0)
        core_.LogMessage(std::string("[") + (atStart ? "FormCreate" : "PerformShutdownSequence") + "] " +
                   std::to_string(removed) + " work file(s) removed");
}

void Runtime::TidyUnrecorded() {
    const fs::path unrecorded = AddTrailingBackslash(DataPath) + "Unrecorded";
    std::error_code ec;
    if (fs::is_symlink(unrecorded, ec)) {
        removeFileNoFollow(unrecorded.string());  // never entered; named in the log
        return;
    }
    for (const auto& e : fs::directory_iterator(unrecorded, ec)) {
        const std::string name = e.path().filename().string();
        const int n = trailingNumber(name);
        if (n <= 0 || name != "RecvOnModem" + std::to_string(n)) continue;
        try {
            const std::string line = delivery::TRUpdaterThread::TidyKeptFolder(DataPath, n, core_.dm().database());
            if (!line.empty()) core_.LogMessage("[FormCreate] " + line);
        } catch (const std::exception& ex) {
            core_.LogMessage("[FormCreate] " + e.path().string() + " not tidied: " + ex.what());
        }
    }
}

void Runtime::KeepReceivedWork() {
    const fs::path receiving = AddTrailingBackslash(DataPath) + "Receiving";
    std::error_code ec;
    if (fs::is_symlink(receiving, ec)) return;
    for (const auto& modemDir : fs::directory_iterator(receiving, ec)) {
        if (modemDir.is_symlink(ec)) {
            removeFileNoFollow(modemDir.path().string());  // named in the log, never entered
            continue;
        }
        if (!modemDir.is_directory(ec)) continue;
        const int n = trailingNumber(modemDir.path().filename().string());
        // Listed first: a fax moved away takes its mark with it.
        std::vector<fs::directory_entry> entries;
        for (const auto& f : fs::directory_iterator(modemDir.path(), ec)) entries.push_back(f);
        for (const auto& f : entries) {
            const std::string path = f.path().string();
            if (f.is_symlink(ec) || !f.is_regular_file(ec)) {
                removeFileNoFollow(path);
                continue;
            }
            if (f.path().extension() == ".recording") {
                // A mark whose fax is gone: the row was written and the fax removed.
                const std::string fax = f.path().parent_path() / f.path().stem();
                if (!fileExists(fax)) ForceDeleteFile(path);
                continue;
            }
            const std::string mark = delivery::TRUpdaterThread::RecordingMark(path);
            TFaxUpdaterRecord rec;
            rec.modemNumber = n;
            rec.apfFile = path;
            // Its updater was writing its row: the mark holds the call as received, and the
            // updater looks for the row before writing one.
            const bool marked = n > 0 && delivery::TRUpdaterThread::ReadRecordingMark(mark, rec);
            const int pages = n > 0 && f.file_size(ec) > 0 ? fax::ApfPagesOrZero(path) : 0;
            const bool holdsFax = pages > 0;
            if (!holdsFax && !marked) {
                ForceDeleteFile(path);
                continue;
            }
            if (!marked) {
                // A fax that arrived while the server stopped: recorded by the modem's updater.
                rec.pages = pages;
                rec.dateReceived = dateOf(core_.Now());
                rec.timeReceived = timeOf(core_.Now());
                rec.resultText = "Recovered after the server stopped";
            }
            core_.LogMessage("[FormCreate] Modem " + std::to_string(n) + ": " +
                       delivery::TRUpdaterThread::KeepReceivedFax(DataPath, n, rec, "the server stopped first"));
            if (!fileExists(path)) ForceDeleteFile(mark);  // kept with the fax's description
        }
    }
}

void Runtime::LoadOptionCopies() {
    auto& o = IncomingOptions(*core_.dm().OptTable);
    OptAlwaysPrintReceipt = o.asBool("OPTS_ALWAYSPRINTRECEIPT");
    OptPrintConfirmation = o.asBool("OPTS_PRINTCONFIRMATION");
    workers_.OptPrinterName = o.asString("OPTS_PRINTERNAME");
    workers_.OptPaperSize = static_cast<int>(o.asInt("OPTS_PAPERSIZE"));
    workers_.OptSUpdater.saveToFolder = o.asBool("OPTS_SAVEOUTGOINGTOFOLDER");
    workers_.OptSUpdater.folderName = o.asString("OPTS_SAVEOUTGOINGFOLDERNAME");
    workers_.OptSUpdater.nameFolders = o.asBool("OPTS_USEOUTGOINGNAMEFOLDERS");
    workers_.OptSUpdater.datedSubfolders = o.asBool("OPTS_USEOUTGOINGSUBFOLDERS");
    workers_.OptSUpdater.keepProcessedJobs = o.asBool("OPTS_KEEPPROCESSEDJOBS");
    workers_.OptSUpdater.saveAsPdf = o.asBool("OPTS_USEOUTGOINGPDFFORMAT");
    workers_.OptSUpdater.printAcknowledgement = o.asBool("OPTS_PRINTACKNOWLEDGEMENT");
    workers_.OptSUpdater.acknowledgeOkOnly = o.asBool("OPTS_PRINTACKOKONLY");
    workers_.OptSUpdater.printer = workers_.OptPrinterName;
}

void Runtime::UpdateModemInitStrings() {
    auto& t = *core_.dm().ModemTable;
    if (!t.active()) t.open();
    for (t.first(); !t.eof(); t.next()) {
        const int k = ModemTypeIndex(t.asString("MODEM_MODEMTYPE"));
        if (k <= 1) continue;  // the first two types of the list keep their strings
        const std::string send = ReadModemsIniEntry(k, "sending");
        const std::string recv = ReadModemsIniEntry(k, "receiving");
        if (send == t.asString("MODEM_SENDINIT") && recv == t.asString("MODEM_RECVINIT")) continue;
        if (!t.edit()) continue;
        if (send != t.asString("MODEM_SENDINIT")) t.set("MODEM_SENDINIT", send);
        if (recv != t.asString("MODEM_RECVINIT")) t.set("MODEM_RECVINIT", recv);
        t.post();
    }
}

bool Runtime::LockDataFolder() {
    // A second server on the same tables would reset the first one's marks and take its jobs.
    std::string why;
    DataFolderLockHeld = DataFolderLock::acquire(DataPath, why);
    if (DataFolderLockHeld) return true;
    core_.LogMessage("[FormCreate] " + why + "; this server does not start");
    core_.prompter().error(why + ".\n\nThis fax server does not start.");
    TerminateRequested = true;
    return false;
}

void Runtime::CheckDataFolderWritable() {
    // A server that cannot write its tables would run and do nothing: it says so instead.
    // The probe leaves no name behind; a file system without unnamed files is not probed.
    const int fd = ::open(DataPath.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return;
    throw std::runtime_error("The data folder " + DataPath + " cannot be written: " + std::strerror(err));
}

bool Runtime::FormCreate() {
    modems_.PortOpenFlags = {};
    modems_.ComPortsValid = true;
    core_.view().SetStatusPanelText(0, GetLocalComputerName());
    core_.view().SetStatusPanelText(1, formatDateShortTime(core_.Now()));
    modems_.SentBytesByModem = {};
    modems_.ReceivedBytesByModem = {};
    FirstActivation = true;

    GetSettingsIniPath();
    if (ChooseDataPath().empty()) {
        // The session ended at the first-start question: nothing is made without a folder.
        core_.LogMessage("[FormCreate] No data folder was chosen; the server does not start");
        TerminateRequested = true;
        return false;
    }
    // "COM n" of the modems table reaches its device through the settings' "ComPorts" section.
    faxport::setComPortResolver(faxport::iniComPortResolver(AppIniFile));
    // Modems used as line devices reach their ttys through its "LineDevices" section.
    faxport::setLineDeviceTable(faxport::iniLineDeviceTable(AppIniFile));

    core_.FmSplash.open();
    try {
        core_.SetSplashStatus("Getting Temp Path...");
        TempPath = GetWindowsTempPath();
        core_.SetSplashStatus(TempPath);
        core_.SetSplashStatus("Apply Look and Feel...");
        NewDatabase = false;
        core_.SetSplashStatus("Check data file location...");
        LoadSettings();
        if (Settings().ScreenSaverWasActive) {
            std::string why;
            if (!DisableScreenSaver(&why))
                core_.LogMessage("[FormCreate] The screen saver could not be switched off: " + why);
        } else if (Settings().ManageScreenSavers) {
            core_.LogMessage("[FormCreate] No screen saver to switch off: " + Settings().ScreenSaverMissing);
        }
        core_.SetSplashStatus("Setting Access Privileges...");
        GrantAccessToFolderFiles(DataPath);
        ClearReadOnlyInFolder(DataPath);
        ReceivingFolder = AddTrailingBackslash(DataPath) + "Receiving";
        EnsureFolder(ReceivingFolder);
        core_.ShutdownInProgress = core_.SessionEnding = core_.Closing = false;
        if (!LockDataFolder()) {
            core_.FmSplash.close();
            return false;
        }
        CheckDataFolderWritable();

        core_.SetSplashStatus("Opening Database...");
        OpenDataTables();
        if (TerminateRequested) {
            // Nothing more starts against a missing table; the program ends from here.
            core_.LogMessage("[FormCreate] The Fax Server must shutdown, a required data file is not available");
            core_.FmSplash.close();
            return false;
        }
        if (ForwardingModemColumnAdded) db::MigrateForwardingRules(core_.dm().database());
        outgoing_.LoadClientNameList();
        {
            auto& o = IncomingOptions(*core_.dm().OptTable);
            if (o.edit()) {
                o.set("OPTS_IGNOREEOM", true);
                o.post();
            }
            if (!o.asBool("OPTS_PASSENCRYPTED") && o.edit()) {
                o.set("OPTS_PASSWORD", EncodePassword(o.asString("OPTS_PASSWORD")));
                o.set("OPTS_PASSENCRYPTED", true);
                o.post();
            }
        }
        core_.view().RefreshClientStatus();
        MoveLogBlobsBack();
        if (TempPath.empty()) TempPath = AddTrailingBackslash(DataPath);
        LockFilePath = AddTrailingBackslash(DataPath) + "KVLock.lck";

        core_.SetSplashStatus("Force All tables open...");
        ForceAllTablesOpen();
        core_.SetSplashStatus("Check Modem Reset Commands...");
        {
            std::vector<int32_t> modems;
            for (const auto& r : core_.dm().database().select({"kvmodems"}, "SELECT MODEM_NUMBER FROM kvmodems"))
                modems.push_back(static_cast<int32_t>(r[0].asInt()));
            EnsureModemResetCommands(modems);
        }
        core_.SetSplashStatus("Cleaning up Login Table...");
        CleanupLoginTable();
        core_.SetSplashStatus("Cleaning up Privacy Table...");
        CleanupPrivacyTable();
        core_.SetSplashStatus("Checking Login Table...");
        outgoing_.CheckLoginTable();

        if (!Settings().PrintIncomingOptionAdjusted) {
            if (IncomingOptions(*core_.dm().OptTable).asBool("OPTS_PRINTINCOMIING")) {
                auto& m = *core_.dm().ModemTable;
                for (m.first(); !m.eof(); m.next()) {
                    if (!m.edit()) continue;
                    m.set("MODEM_PRINTINCOMING", 1);
                    m.post();
                }
            }
            Settings().PrintIncomingOptionAdjusted = true;
            SaveSettings();
        }
        UpdateModemInitStrings();
        core_.SetSplashStatus("Set Files Read/Write...");
        ClearReadOnlyInFolder(DataPath);
        core_.SetSplashStatus("Resetting in progress items...");
        outgoing_.LoadSendOutcomes();
        outgoing_.ResetInProgressFlags();
        ClearWorkFolders(true);
        LoadOptionCopies();

        if (NewDatabase) {
            core_.FmSplash.close();
            core_.view().RunSetupWizard();
            // The wizard wrote options, modems and clients: what the server keeps of them is read again.
            core_.dm().OptTable->refresh();
            core_.dm().ModemTable->refresh();
            LoadOptionCopies();
            outgoing_.LoadClientNameList();
            core_.LogMessage("[FormCreate] A new database was created in " + DataPath +
                       "; it starts with the default settings");
        }
        core_.SetSplashStatus("Initializing...");
        if (!NewDatabase) CheckComPortAssignments();
    } catch (const std::exception& e) {
        core_.prompter().warning(std::string("Startup Exception: ") + e.what());
        core_.LogMessage(std::string("[FormCreate] Startup Exception: ") + e.what());
        core_.FmSplash.close();
        return false;
    }

    if (core_.dm().ModemTable->isEmpty())
        core_.prompter().warning(
            "No modems have been configured.  You will need to go to settings and configure at least one modem "
            "before you can send or receive faxes.");
    workers_.EnsureDefaultArchive();
    workers_.CreateRemoteAssistantTables();
    db::PurgeRemoteSubmits(DataPath);
    incoming_.LoadFilterList();

    ApplyServiceThreadSettings();
    const auto& s = Settings();
    core_.view().EnableCommand("btnDoHTMLReport", s.UseHTML);
    core_.view().EnableCommand("btnHTMLReport", s.UseHTML);

    core_.view().ShowPage(0);
    core_.view().BuildFolderTree();
    core_.view().SyncFolderTree();
    core_.SetSplashStatus("Startup Sequence Complete");

    modems_.DoInitialization();
    outgoing_.ReplaySendOutcomes();
    core_.SetFaxTimer("FormCreate", modems_.SendersExist());
    if (!modems_.ComPortsValid)
        core_.prompter().warning("Fax receivers were not started because a com port assignment for one or more modems is "
                          "incorrect");
    auto& o = IncomingOptions(*core_.dm().OptTable);
    if (!o.asBool("OPTS_STARTMINIMIZED")) core_.view().ShowMainWindow();
    core_.SetFaxTimer("FormCreate", modems_.SendersExist());
    if (IncomingOptions(*core_.dm().OptTable).asBool("OPTS_ALLOW")) core_.view().SetApplicationEnabled(false);
    core_.FmSplash.close();

    if (!NewDatabase) {
        auto& shares = shareManager();
        if (!shares.ShareExists(kShareName)) shares.CreateShare(DataPath, kShareName);
        if (!shares.ShareExists(kShareName))
            core_.prompter().warning(std::string("The fax server could not establish the share name on its data folder...") +
                              "\n\n" + "Share Name: " + kShareName + "\n" + "On Folder : " + DataPath + "\n\n" +
                              ShareByHandAdvice(DataPath, kShareName));
    }
    return true;
}

}  // namespace kv::server
