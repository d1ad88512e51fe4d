// What the set-up wizard does, without widgets: the serial ports it offers and how it probes
// them for modems, the network computers it lists, the page flow with its questions, the
// privacy rows it proposes, and what Finish writes into the tables and the settings file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kv {
class Prompter;
class ShareManager;
}  // namespace kv
namespace kv::db {
class Database;
}

namespace kv::ui {

// The choices of the "Use Modem For" column, in list order (the last one is empty).
extern const char* const kWizardUseBoth;     // "Sending and Receiving Faxes"
extern const char* const kWizardUseSend;     // "Sending Faxes Only"
extern const char* const kWizardUseReceive;  // "Receiving Faxes Only"
extern const char* const kWizardUseNone;     // "Do not use this device"
const std::vector<std::string>& WizardUseChoices();
// MODEM_FUNCTION of a choice: 0 send only, 1 receive only, 2 both (also the empty choice);
// -1 for "Do not use this device". Compared without case.
int WizardModemFunction(const std::string& choice);

// A serial port the wizard may offer, with the COM number the modems table will name it by.
// `needsMapping`: the number reaches the device only once the settings' "ComPorts" section
// says so (Finish writes it for the ports it uses).
struct WizardPort {
    int comNumber = 0;
    std::string device;
    bool needsMapping = false;
};
// The "ComPorts" mappings of the settings file, then the ttyS, ttyUSB and ttyACM devices of
// `devFolder` that no mapping names: ttyS<k> keeps COM k+1 where that number is free, every
// other device takes the lowest free number up to 32. Ordered by COM number.
std::vector<WizardPort> WizardOfferedPorts(const std::string& iniPath,
                                           const std::filesystem::path& devFolder = "/dev");

// What a port said to the probe.
struct WizardProbeResult {
    bool opened = false;    // opened exclusively: no other program holds it
    bool answered = false;  // it answered AT commands as a modem does
    std::string identity;   // the answer to ATI
    std::string classes;    // the answer to AT+FCLASS=? ("0,1,2")
};
// Opens the device as the server opens its modems (exclusively), asks "ATI" and
// "AT+FCLASS=?", and closes it again. A real serial port and an emulated modem's
// pseudo-terminal are probed alike.
WizardProbeResult WizardProbePort(const std::string& device,
                                  std::chrono::milliseconds answerWait = std::chrono::seconds(3));
using WizardPortProber = std::function<WizardProbeResult(const std::string& device)>;

// One row of the modem list.
struct WizardModemRow {
    std::string name;  // "Modem"
    int comPort = 0;   // "Com Port"
    std::string device;
    std::string classes;
    std::string use;  // "Use Modem For"
    bool needsMapping = false;
};
// Find Modems: probes the ports side by side; a port that does not open is not listed. A row
// is named by the line device on its device, else by the modem's own identity; a row that
// did not answer as a modem is an "Unknown Device" not to be used.
std::vector<WizardModemRow> WizardFindModems(const std::vector<WizardPort>& ports, const WizardPortProber& probe,
                                             const std::vector<std::pair<std::string, std::string>>& lineDevices);

// One row of the client list.
struct WizardClientRow {
    std::string name;
    std::string address;
    bool enabled = false;
};
// The computers the network search found, each as "NAME[ADDRESS]".
using WizardNetworkSearch = std::function<std::vector<std::string>()>;
// Rows of the client list from search entries: the text before the first "[" and the text
// between it and the final "]".
std::vector<WizardClientRow> WizardClientRows(const std::vector<std::string>& entries);
// The server names of Samba's browse list ("smbtree -N -S" output).
std::vector<std::string> WizardParseBrowseList(const std::string& output);
// The network search of this platform: the computers of Samba's browse list (the program is
// run with an argument vector) and this computer, each with its IPv4 address by name
// resolution ("" when the name does not resolve).
std::vector<std::string> WizardSearchNetwork(const std::string& browseProgram = "smbtree");

// One row of the privacy tree: the client's first modem is its top row, each further
// modem a child row (`top` false).
struct WizardPrivacyRow {
    std::string client;
    int comPort = 0;
    bool top = true;
    bool canSend = true;
    bool canView = true;
    bool admin = false;
};
std::string WizardPrivacyModemText(int comPort);  // "Modem on Com " + the port number
// For each enabled client, a row per used modem in list order, sending and viewing allowed.
std::vector<WizardPrivacyRow> WizardBuildPrivacy(const std::vector<WizardClientRow>& clients,
                                                 const std::vector<WizardModemRow>& modems);

// The answers of the "Other General Options" page and the privacy check boxes.
struct WizardOptions {
    bool allowDelete = false;  // cbDelete
    bool hidePrivate = false;  // cbHide
    bool autoPrint = false;
    std::string printer;
    bool silent = false;
    bool autoStart = false;
    bool saveIncoming = false;
    std::string saveFolder;
    // The administrator password typed twice: the window's lock needs one of its own.
    std::string adminPassword, adminPasswordAgain;
};

// The pages and their rules. Questions and warnings go through the prompter.
class WizardFlow {
public:
    enum Page { TabFirst = 0, TabModems, TabClients, TabPrivacy, TabOther, TabComplete };
    static constexpr int kPageCount = 6;

    int page = TabFirst;
    bool modemsSearched = false, clientEnabled = false, modemDesignated = false;
    bool Finished = false;
    std::vector<WizardModemRow> modems;
    std::vector<WizardClientRow> clients;
    std::vector<WizardPrivacyRow> privacy;
    WizardOptions options;

    bool backEnabled() const { return page != TabFirst; }
    bool nextEnabled() const { return page != TabComplete; }
    bool finishEnabled() const { return page == TabComplete; }

    // Next with its questions; false when the wizard stays on its page.
    bool next(Prompter& prompts);
    void back();
    // Finish: false (after a warning) while an answer is missing; the page then shows what
    // is missing. True sets Finished.
    bool finish(Prompter& prompts);
    // Cancel: true when the administrator confirms; Finished is cleared either way.
    bool cancel(Prompter& prompts);

    // Find Modems and Find Network Computers fill their lists.
    void findModems(const std::vector<WizardPort>& ports, const WizardPortProber& probe,
                    const std::vector<std::pair<std::string, std::string>>& lineDevices);
    void findClients(const WizardNetworkSearch& search, Prompter& prompts);
};

// The texts of the last page. Showing it creates the data folder and shares it.
struct WizardShareTexts {
    std::string shareText;
    std::string clientPathText;
};
extern const char* const kWizardShareName;  // "KORVELFAXSERVER"
WizardShareTexts WizardShareDataFolder(ShareManager& shares, const std::string& dataFolder,
                                       const std::string& computerName);

// Finish: the options row, the modems numbered from 1, the new clients and their privacy
// rows in one short transaction; then the "ComPorts" mappings of the modems written in the
// settings file at `iniPath` and, when asked, the autostart entry. Throws on a database error.
void WizardStoreAnswers(db::Database& db, const WizardFlow& wizard, const std::string& iniPath);

}  // namespace kv::ui
