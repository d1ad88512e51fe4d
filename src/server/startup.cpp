// The start-up sequence of the main window: data folder and settings, the database opened
// and tidied, the optional background threads, the modems brought up and the fax timer
// switched on, each step announced on the splash window. Runs once per program run on
// the main thread, before the loop runs.
#include "server/main.h"

#include "platform/accessrights.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/linedevice.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"
#include "storage/passwords.h"
#include "storage/settings.h"
#include "storage/tablefuncs.h"
#include "storage/upgrade.h"

#include <algorithm>
#include <cctype>

namespace kv::server {

namespace {
// Takes its argument by value and lowers that copy in place. The lambda's unsigned char matters:
// std::tolower is undefined for negative values other than EOF, which bytes above 127 become where
// char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Position of a type name among the values of section "modems" of "modems.ini", counted
// from 0 and compared without case; -1 when absent.
int ModemTypeIndex(const std::string& typeName) {
    IniFile ini((settingsFolderPath() / "modems.ini").string());
    const auto keys = ini.sectionKeys("modems");
    // Lowered once before the loop. Entries are compared by their values, not their keys, and the
    // first match wins, so of two equal type names the lower position is returned.
    const std::string wanted = lower(typeName);
    for (size_t i = 0; i < keys.size(); ++i)
        if (lower(ini.readString("modems", keys[i])) == wanted) return static_cast<int>(i);
    return -1;
}
}  // namespace

// Copies the option row into plain members, so a later change of the table reaches them only when
// this runs again. FormCreate calls it after the tables are open and its own corrections to the
// options are written.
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
    // Takes the copy made above, so OptPrinterName has to be assigned first; otherwise the updater
    // would keep the printer of the previous load.
    OptSUpdater.printer = OptPrinterName;
}

// Brings each modem's stored init strings into line with modems.ini. The type's position in the
// file serves as the key: a type at position 2 gets the "sending" and "receiving" entries read for
// 2, while an unknown type gives -1 and is passed over by the same test as positions 0 and 1.
void TFmKVServer2Main::UpdateModemInitStrings() {
    auto& t = *dm_.ModemTable;
    if (!t.active()) t.open();
    for (t.first(); !t.eof(); t.next()) {
        const int k = ModemTypeIndex(t.asString("MODEM_MODEMTYPE"));
        if (k <= 1) continue;  // the first two types of the list keep their strings
        const std::string send = ReadModemsIniEntry(k, "sending");
        const std::string recv = ReadModemsIniEntry(k, "receiving");
        // Rows that already agree are left without an edit, so a start with an unchanged
        // modems.ini writes nothing here. A row that refuses the edit is skipped and compared
        // again at the next start.
        if (send == t.asString("MODEM_SENDINIT") && recv == t.asString("MODEM_RECVINIT")) continue;
        if (!t.edit()) continue;
        if (send != t.asString("MODEM_SENDINIT")) t.set("MODEM_SENDINIT", send);
        if (recv != t.asString("MODEM_RECVINIT")) t.set("MODEM_RECVINIT", recv);
        t.post();
    }
}

// Returns true when start-up ran through to the end, and false when a data file is missing or a
// step inside the try block throws. On both false paths the splash window is closed first, and
// neither DoInitialization nor the fax timer is reached.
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
        // Has to be false before the tables are opened. If it is true afterwards, the setup wizard
        // runs, the com port check is left out and no share is created.
        NewDatabase = false;
        SetSplashStatus("Check data file location...");
        LoadSettings();
        SetSplashStatus("Setting Access Privileges...");
        GrantAccessToFolderFiles(DataPath);
        ClearReadOnlyInFolder(DataPath);
        ReceivingFolder = AddTrailingBackslash(DataPath) + "Receiving";
        EnsureFolder(ReceivingFolder);
        ShutdownInProgress = SessionEnding = Closing = false;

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
            // OPTS_PASSENCRYPTED is written in the same post as the encoded text, so the next
            // start finds it true and does not encode the encoded password a second time.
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

        // Done once, guarded by a saved flag: the general print option is spread to the modems as
        // MODEM_PRINTINCOMING = 1, which WmPrintIncoming reads as printing on the first printer
        // only. The flag is saved even when the option is off, so later starts leave the per-modem
        // choices alone.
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
        ResetInProgressFlags();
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
    // The general switch alone starts nothing: with EnableAutoArchive on but both AutoArchiveSent
    // and AutoArchiveRecv off, the argument is false.
    EnableArchiveThread(s.EnableAutoArchive && (s.AutoArchiveSent || s.AutoArchiveRecv));
    EnableRemoteAssistant(s.UseRA);
    EnableHtmlReportUpdater(s.UseHTML && s.AutomateHTML);
    // The manual report commands depend on UseHTML alone, while the updater above also needs
    // AutomateHTML.
    view_.EnableCommand("btnDoHTMLReport", s.UseHTML);
    view_.EnableCommand("btnHTMLReport", s.UseHTML);

    view_.ShowPage(0);
    view_.BuildFolderTree();
    view_.SyncFolderTree();
    SetSplashStatus("Startup Sequence Complete");

    DoInitialization();
    // Comes after DoInitialization, so that SendersExist sees the senders brought up there. The
    // same call is made again below, which takes the answer afresh once the main window has been
    // dealt with.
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
        // The outcome of CreateShare is judged by asking again: the second ShareExists decides
        // about the warning, so a share that was already there and one just made pass alike. A
        // failure does not stop start-up.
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
