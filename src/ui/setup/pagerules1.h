// The rules of the settings dialog's general, filter, client, privacy, e-mail, printing,
// priority and permission pages, without widgets: what each control enables, how texts
// become values, and what each page's check says. The pages only show what these decide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::ui::setup {

struct SettingsDraft;

// A folder a page names exists (an empty name is none).
bool SetupFolderExists(const std::string& folder);

// ---- General Settings ------------------------------------------------------------------

// A "Next Serial Number:" box holds up to 8 digits.
constexpr int kSetupSerialDigits = 8;
// What a serial box may hold while typing: digits only, at most 8.
bool SetupSerialTextAllowed(std::string_view text);
// The number a serial box stands for at OK; an empty box keeps the stored number.
int32_t SetupSerialFromText(std::string_view text, int32_t stored);

// What one folder group ("save incoming" or "save outgoing") enables.
struct SetupFolderGroupState {
    bool optionsEnabled = false;     // folder box, "...", sub-folder, PDF and serial check boxes
    bool serialBoxEnabled = false;   // "Next Serial Number:"
    bool serialBoxReadOnly = true;   // editable only while the stored number is still 1
};
SetupFolderGroupState SetupFolderGroup(bool saveToFolder, bool useSerial, int32_t storedSerial);

// The General page's check: the message for the first save-to-folder choice whose folder
// does not exist, and whether it is the outgoing one.
struct SetupFolderProblem {
    std::string message;
    bool outgoing = false;
};
std::optional<SetupFolderProblem> SetupCheckSaveFolders(bool saveIncoming, const std::string& incomingFolder,
                                                        bool saveOutgoing, const std::string& outgoingFolder);

// The captions of the bar-style list, in stored order (0 to 4).
const std::vector<std::string>& SetupBarStyles();
// The tool-bar and status-bar preview pictures of a style (file names in the program folder).
std::pair<std::string, std::string> SetupStylePictures(int style);

// ---- Network Clients ---------------------------------------------------------------------

// Client names become file names (the notification file "<name>.imf"), so a name is a host
// name: dot-separated labels of letters, digits and inner hyphens, at most 63 characters a
// label and at most `maxLength` characters in all.
bool SetupValidClientName(std::string_view name, size_t maxLength = 250);
// Client names are the same when they differ only in letter case.
bool SetupSameClientName(std::string_view a, std::string_view b);
// A name from the network search: the text before its first "[", without surrounding blanks.
std::string SetupNetworkClientName(std::string_view entry);

enum class SetupAddClient { Added, Empty, Invalid, Duplicate };
// Whether a typed or found name may join `names`; Added means it may.
SetupAddClient SetupCheckNewClient(std::string_view name, const std::vector<std::string>& names);
// The warning for a refused name ("" for Added).
std::string SetupAddClientMessage(SetupAddClient result, std::string_view name);

// The draft's client names, in table order.
std::vector<std::string> SetupClientNames(const SettingsDraft& d);
// Adds a client row when the name may join (SetupCheckNewClient); with `withPrivacy` also
// its privacy rows (a typed name; a found one gets them from the settings command).
SetupAddClient SetupAddClientRow(SettingsDraft& d, std::string_view name, bool withPrivacy);
// Removes the client of that name (any letter case) with its privacy rows.
void SetupDeleteClient(SettingsDraft& d, std::string_view name);

// ---- Privacy -----------------------------------------------------------------------------

// The password box of the Privacy page can be used only when modems and clients exist.
bool SetupPrivacyGateOpen(bool hasModems, bool hasClients);
// The privacy controls (and "Start Fax Server LOCKED") open exactly on the administrator
// password: not empty, letter case included.
bool SetupPasswordUnlocks(const std::string& typed, const std::string& adminPassword);
// The width of the options row's password column in the data folder's table; 0 when it
// cannot be read (no limit is known then).
int SetupOptionsPasswordWidth(const std::filesystem::path& dataFolder);
// Why a new administrator password cannot be stored in a column `width` characters wide;
// nothing when it can (it fits once encoded and decodes back unchanged).
std::optional<std::string> SetupNewPasswordProblem(const std::string& password, int width);

// Makes a new administrator password the draft's after checking it (SetupNewPasswordProblem
// against the column `width`); returns the problem, if any. OK stores it encoded.
std::optional<std::string> SetupChangeAdminPassword(SettingsDraft& d, const std::string& password, int width);

// The rights of a privacy row, in the privacy tree's column order (columns 3 to 7).
extern const char* const kSetupPrivacyRights[5];
// New privacy rows leave rights to the table's defaults; the tree shows what will be
// stored, so those rights take the declared defaults of the data folder's table.
void SetupShowPrivacyDefaults(SettingsDraft& d, const std::filesystem::path& dataFolder);

// ---- Email Settings ----------------------------------------------------------------------

// What the e-mail page holds; auth is -1 while no authentication button is chosen.
struct SetupEmailFields {
    std::string smtpServer, smtpPort, fromAddress;
    int auth = 0;  // 0 none, 1 user name and password, 2 POP before SMTP
    std::string smtpUser, smtpPassword, popServer, popUser, popPassword;
    bool useTls = false;
};
struct SetupEmailProblem {
    std::string message;
    bool focusPort = false;  // the port box takes the focus
};
// The e-mail page's check; nothing when the page may be saved.
std::optional<SetupEmailProblem> SetupCheckEmail(const SetupEmailFields& f);
// The stored SMTP port: the box's whole number, 25 when it holds none.
int32_t SetupSmtpPort(std::string_view text);
// The stored authentication: 0 none, 1 user name, 2 otherwise.
int32_t SetupSmtpAuth(int auth);
// Which boxes the authentication choice enables: the SMTP user boxes and the POP boxes.
struct SetupAuthBoxes {
    bool smtpUser = false;
    bool pop = false;
};
SetupAuthBoxes SetupAuthEnables(int auth);

// ---- Printing Options --------------------------------------------------------------------

// "Paper Size:" followed by the stored choice's words; plain "Paper Size:" outside 1 to 6.
std::string SetupPaperSizeCaption(int64_t paperSize);

// The Printing page's printer check.
struct SetupPrinterCheck {
    enum Outcome { NoPrinters, Store, NoDefault } outcome = NoPrinters;
    std::string printer;  // Store: the name to keep in OPTS_PRINTERNAME
};
// No printers at all: the print options go off and the check goes on. A chosen entry is
// stored; else the machine's default printer; without one the check fails.
SetupPrinterCheck SetupCheckPrinter(const std::vector<std::string>& printers, const std::string& chosen,
                                    const std::string& defaultPrinter);
// True when the draft has modems and one of them prints no incoming fax.
bool SetupSomeModemPrintsNothing(const SettingsDraft& d);
// The question asked when incoming faxes print automatically while a modem prints none.
std::string SetupModemPrintingQuestion();

// ---- Client Priorities -------------------------------------------------------------------

constexpr int kSetupMinPriority = 1;
constexpr int kSetupMaxPriority = 100;
// A priority as stored: within 1 to 100.
int64_t SetupClampPriority(int64_t priority);

}  // namespace kv::ui::setup
