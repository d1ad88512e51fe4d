// The start-up sequence of the main window: data folder and settings, the database opened
// and tidied, the optional background threads, the modems brought up and the fax timer
// switched on, each step announced on the splash window. Runs once per program run on
// the main thread, before the loop runs.
#include "server/main.h"

#include "delivery/outcopies.h"
#include "delivery/rupdater.h"
#include "delivery/sendjournal.h"
#include "fax/format/apf.h"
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

void TFmKVServer2Main::LoadSendOutcomes() {
    ReplayedOutcomes.clear();
    std::set<int> jobs;
    for (const std::string& path : delivery::ListSendOutcomes(DataPath)) {
        auto rec = delivery::ReadSendOutcome(path);
        if (!rec) {
            LogMessage("[FormCreate] Unreadable send journal entry " + path + " removed");
            ForceDeleteFile(path);
            continue;
        }
        if (!jobs.insert(rec->jobNumber).second) {
            // One outcome per job: an older entry of the same job on another modem has
            // nothing the newer one lacks.
            ForceDeleteFile(path);
            continue;
        }
        // The attempt's files may already have been moved into the updater's folder.
        auto findFile = [&](std::string& file) {
            if (file.empty() || delivery::fileExists(file)) return;
            const std::string moved = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "SUpdater" +
                                                           std::to_string(rec->modemNumber)) +
                                      fs::path(file).filename().string();
            if (delivery::fileExists(moved)) file = moved;
        };
        findFile(rec->faxFile);
        findFile(rec->coverFile);
        rec->replayed = true;
        ReadSentJobFields(*rec);
        try {
            // Out of every scan until its updater has settled it.
            dm_.database().execute({"jobs"},
                                   "UPDATE jobs SET JOB_PROCESSED = 1, JOB_ISINPROGRESS = 1 WHERE JOB_INDEX = ?",
                                   {rec->jobNumber});
        } catch (const std::exception& e) {
            LogMessage("[FormCreate] Fax Job: " + std::to_string(rec->jobNumber) + " could not be marked: " + e.what());
        }
        LogMessage("[FormCreate] Fax Job: " + std::to_string(rec->jobNumber) + " ended on Modem " +
                   std::to_string(rec->modemNumber) + " before it was recorded; its outcome is recorded now");
        ReplayedOutcomes.push_back(std::move(*rec));
    }
    CrashPoint("start-up");
}

void TFmKVServer2Main::ReplaySendOutcomes() {
    auto outcomes = std::move(ReplayedOutcomes);
    ReplayedOutcomes.clear();
    for (auto& rec : outcomes) {
        TFaxSenderRecord* s = FindSenderByModem(rec.modemNumber);
        if (!s && FaxSenders && !FaxSenders->empty()) s = FaxSenders->front().get();
        if (!s || !PostToSentUpdater(s, rec))
            LogMessage("[FormCreate] Fax Job: " + std::to_string(rec.jobNumber) +
                       " has no updater to record it; kept for the next start");
    }
}

void TFmKVServer2Main::ClearWorkFolders(bool atStart) {
    if (DataPath.empty()) return;
    // Journal entries and the files they name stay until their job is recorded.
    std::set<std::string> keep;
    for (const std::string& path : delivery::ListSendOutcomes(DataPath)) {
        keep.insert(fs::path(path).filename().string());
        if (auto rec = delivery::ReadSendOutcome(path)) {
            if (!rec->faxFile.empty()) keep.insert(fs::path(rec->faxFile).filename().string());
            if (!rec->coverFile.empty()) keep.insert(fs::path(rec->coverFile).filename().string());
        }
    }
    int removed = clearFolder(fs::path(AddTrailingBackslash(DataPath) + "Sending"), keep);
    if (atStart) {
        // Updaters are not running yet: what their folders hold is left from an earlier run.
        for (const auto& folder : foldersStartingWith(DataPath, "SUpdater")) removed += clearFolder(folder, keep);
        removed += clearFolder(fs::path(AddTrailingBackslash(DataPath) + "temp"), {});
        KeepReceivedWork();
    }
    if (removed > 0)
        LogMessage(std::string("[") + (atStart ? "FormCreate" : "PerformShutdownSequence") + "] " +
                   std::to_string(removed) + " work file(s) removed");
}

void TFmKVServer2Main::KeepReceivedWork() {
    const fs::path receiving = AddTrailingBackslash(DataPath) + "Receiving";
    std::error_code ec;
    if (fs::is_symlink(receiving, ec)) return;
    for (const auto& modemDir : fs::directory_iterator(receiving, ec)) {
        if (modemDir.is_symlink(ec) || !modemDir.is_directory(ec)) continue;
        const int n = trailingNumber(modemDir.path().filename().string());
        for (const auto& f : fs::directory_iterator(modemDir.path(), ec)) {
            const std::string path = f.path().string();
            if (f.is_symlink(ec) || !f.is_regular_file(ec)) {
                fs::remove(f.path(), ec);
                continue;
            }
            fax::TApfFileHeader header;
            fax::TApfPageHeader page;
            const bool holdsFax = n > 0 && f.file_size(ec) > 0 &&
                                  fax::ReadApfPageHeader(path, 0, header, page) == 0 && header.PageCount > 0;
            if (!holdsFax) {
                ForceDeleteFile(path);
                continue;
            }
            // A fax that arrived while the server stopped: recorded by the modem's updater.
            TFaxUpdaterRecord rec;
            rec.modemNumber = n;
            rec.apfFile = path;
            rec.pages = header.PageCount;
            rec.dateReceived = dateOf(Now());
            rec.timeReceived = timeOf(Now());
            rec.resultText = "Recovered after the server stopped";
            LogMessage("[FormCreate] Modem " + std::to_string(n) + ": " +
                       delivery::TRUpdaterThread::KeepReceivedFax(DataPath, n, rec, "the server stopped first"));
        }
    }
}

void TFmKVServer2Main::LoadOptionCopies() {
    auto& o = IncomingOptions(*dm_.OptTable);
    OptAlwaysPrintReceipt = o.asBool("OPTS_ALWAYSPRINTRECEIPT");
    OptPrintConfirmation = o.asBool("OPTS_PRINTCONFIRMATION");
    OptPrinterName = o.asString("OPTS_PRINTERNAME");
    OptPaperSize = static_cast<int>(o.asInt("OPTS_PAPERSIZE"));
    OptSUpdater.saveToFolder = o.asBool("OPTS_SAVEOUTGOINGTOFOLDER");
    OptSUpdater.folderName = o.asString("OPTS_SAVEOUTGOINGFOLDERNAME");
    OptSUpdater.nameFolders = o.asBool("OPTS_USEOUTGOINGNAMEFOLDERS");
    OptSUpdater.datedSubfolders = o.asBool("OPTS_USEOUTGOINGSUBFOLDERS");
    OptSUpdater.keepProcessedJobs = o.asBool("OPTS_KEEPPROCESSEDJOBS");
    OptSUpdater.saveAsPdf = o.asBool("OPTS_USEOUTGOINGPDFFORMAT");
    OptSUpdater.printAcknowledgement = o.asBool("OPTS_PRINTACKNOWLEDGEMENT");
    OptSUpdater.acknowledgeOkOnly = o.asBool("OPTS_PRINTACKOKONLY");
    OptSUpdater.printer = OptPrinterName;
}

void TFmKVServer2Main::UpdateModemInitStrings() {
    auto& t = *dm_.ModemTable;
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

bool TFmKVServer2Main::LockDataFolder() {
    // A second server on the same tables would reset the first one's marks and take its jobs.
    std::string why;
    DataFolderLockHeld = DataFolderLock::acquire(DataPath, why);
    if (DataFolderLockHeld) return true;
    LogMessage("[FormCreate] " + why + "; this server does not start");
    prompter_.error(why + ".\n\nThis fax server does not start.");
    TerminateRequested = true;
    return false;
}

void TFmKVServer2Main::CheckDataFolderWritable() {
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

bool TFmKVServer2Main::FormCreate() {
    PortOpenFlags = {};
    ComPortsValid = true;
    view_.SetStatusPanelText(0, GetLocalComputerName());
    view_.SetStatusPanelText(1, formatDateShortTime(Now()));
    SentBytesByModem = {};
    ReceivedBytesByModem = {};
    FirstActivation = true;

    GetSettingsIniPath();
    ChooseDataPath();
    // "COM n" of the modems table reaches its device through the settings' "ComPorts" section.
    faxport::setComPortResolver(faxport::iniComPortResolver(AppIniFile));
    // Modems used as line devices reach their ttys through its "LineDevices" section.
    faxport::setLineDeviceTable(faxport::iniLineDeviceTable(AppIniFile));

    FmSplash.open();
    try {
        SetSplashStatus("Getting Windows Temp Path...");
        TempPath = GetWindowsTempPath();
        SetSplashStatus(TempPath);
        SetSplashStatus("Apply Look and Feel...");
        NewDatabase = false;
        SetSplashStatus("Check data file location...");
        LoadSettings();
        SetSplashStatus("Setting Access Privileges...");
        GrantAccessToFolderFiles(DataPath);
        ClearReadOnlyInFolder(DataPath);
        ReceivingFolder = AddTrailingBackslash(DataPath) + "Receiving";
        EnsureFolder(ReceivingFolder);
        ShutdownInProgress = SessionEnding = Closing = false;
        if (!LockDataFolder()) {
            FmSplash.close();
            return false;
        }
        CheckDataFolderWritable();

        SetSplashStatus("Opening Database...");
        OpenDataTables();
        if (TerminateRequested) {
            // Nothing more starts against a missing table; the program ends from here.
            LogMessage("[FormCreate] The Fax Server must shutdown, a required data file is not available");
            FmSplash.close();
            return false;
        }
        if (ForwardingModemColumnAdded) db::MigrateForwardingRules(dm_.database());
        LoadClientNameList();
        {
            auto& o = IncomingOptions(*dm_.OptTable);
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
        view_.RefreshClientStatus();
        MoveLogBlobsBack();
        if (TempPath.empty()) TempPath = AddTrailingBackslash(DataPath);
        LockFilePath = AddTrailingBackslash(DataPath) + "KVLock.lck";

        SetSplashStatus("Force All tables open...");
        ForceAllTablesOpen();
        SetSplashStatus("Check Modem Reset Commands...");
        {
            std::vector<int32_t> modems;
            for (const auto& r : dm_.database().select({"kvmodems"}, "SELECT MODEM_NUMBER FROM kvmodems"))
                modems.push_back(static_cast<int32_t>(r[0].asInt()));
            EnsureModemResetCommands(modems);
        }
        SetSplashStatus("Cleaning up Login Table...");
        CleanupLoginTable();
        SetSplashStatus("Cleaning up Privacy Table...");
        CleanupPrivacyTable();
        SetSplashStatus("Checking Login Table...");
        CheckLoginTable();

        if (!Settings().PrintIncomingOptionAdjusted) {
            if (IncomingOptions(*dm_.OptTable).asBool("OPTS_PRINTINCOMIING")) {
                auto& m = *dm_.ModemTable;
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
        SetSplashStatus("Set Files Read/Write...");
        ClearReadOnlyInFolder(DataPath);
        SetSplashStatus("Resetting in progress items...");
        LoadSendOutcomes();
        ResetInProgressFlags();
        ClearWorkFolders(true);
        LoadOptionCopies();

        if (NewDatabase) {
            FmSplash.close();
            view_.RunSetupWizard();
            LogMessage("[FormCreate] A new database was created in " + DataPath +
                       "; it starts with the default settings");
        }
        SetSplashStatus("Initializing...");
        if (!NewDatabase) CheckComPortAssignments();
    } catch (const std::exception& e) {
        prompter_.warning(std::string("Startup Exception: ") + e.what());
        LogMessage(std::string("[FormCreate] Startup Exception: ") + e.what());
        FmSplash.close();
        return false;
    }

    if (dm_.ModemTable->isEmpty())
        prompter_.warning(
            "No modems have been configured.  You will need to go to settings and configure at least one modem "
            "before you can send or receive faxes.");
    EnsureDefaultArchive();
    CreateRemoteAssistantTables();
    db::PurgeRemoteSubmits(DataPath);
    LoadFilterList();

    const auto& s = Settings();
    EnableArchiveThread(s.EnableAutoArchive && (s.AutoArchiveSent || s.AutoArchiveRecv));
    EnableRemoteAssistant(s.UseRA);
    EnableHtmlReportUpdater(s.UseHTML && s.AutomateHTML);
    view_.EnableCommand("btnDoHTMLReport", s.UseHTML);
    view_.EnableCommand("btnHTMLReport", s.UseHTML);

    view_.ShowPage(0);
    view_.BuildFolderTree();
    view_.SyncFolderTree();
    SetSplashStatus("Startup Sequence Complete");

    DoInitialization();
    ReplaySendOutcomes();
    SetFaxTimer("FormCreate", SendersExist());
    if (!ComPortsValid)
        prompter_.warning("Fax receivers were not started because a com port assignment for one or more modems is "
                          "incorrect");
    auto& o = IncomingOptions(*dm_.OptTable);
    if (!o.asBool("OPTS_STARTMINIMIZED")) view_.ShowMainWindow();
    SetFaxTimer("FormCreate", SendersExist());
    if (IncomingOptions(*dm_.OptTable).asBool("OPTS_ALLOW")) view_.SetApplicationEnabled(false);
    FmSplash.close();

    if (!NewDatabase) {
        auto& shares = shareManager();
        if (!shares.ShareExists(kShareName)) shares.CreateShare(DataPath, kShareName);
        if (!shares.ShareExists(kShareName))
            prompter_.warning(std::string("The fax server could not establish the share name on its data folder...") +
                              "\n\n" + "Share Name: " + kShareName + "\n" + "On Folder : " + DataPath + "\n\n" +
                              "Use Windows Explorer to set the data folder as shared" + "\n" +
                              "with a share name of " + kShareName);
    }
    return true;
}

}  // namespace kv::server
