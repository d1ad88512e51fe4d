// Plain functions over texts and numbers; the pages call them and show what they decide.
#include "ui/setup/pagerules1.h"

#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/passwords.h"
#include "ui/setup/draft.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace kv::ui::setup {
namespace {

// Decides what the settings pages enable, accept and warn about, and hands the outcome back as
// plain values. The checks return an optional or an enum, and an empty optional means nothing
// stands in the way. Adding a client runs from SetupAddClientRow through SetupCheckNewClient to
// the name rules, and deleting one relies on the same case-blind comparison. Changes go to the
// SettingsDraft in memory, while two privacy helpers read column details from the data folder's
// database and fall back quietly when that fails.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Strips spaces and tabs only, so a line break at either end stays. The result is a view into the
// caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The break goes in front of a line once the output holds text, so there is none at the end. An
// empty entry in the middle becomes a blank line, which SetupModemPrintingQuestion uses to part
// its paragraphs.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
}

const char* const kMissingHeading = "Email Settings:\n\nOne of more of these settings are missing or incorrect:\n\n";

}  // namespace

// The error_code overload turns an unreadable path into false instead of an exception. A path that
// names a file is refused too.
bool SetupFolderExists(const std::string& folder) {
    std::error_code ec;
    return !folder.empty() && std::filesystem::is_directory(folder, ec);
}

// ---- General Settings ------------------------------------------------------------------

bool SetupSerialTextAllowed(std::string_view text) {
    // Empty text passes, because all_of holds for an empty range; a user can therefore clear the
    // box while typing.
    return text.size() <= kSetupSerialDigits && std::all_of(text.begin(), text.end(), isDigit);
}

// Text that breaks the typing rule also keeps the stored number: with 42 stored, " 007 " gives 7,
// while "12a" gives 42. Trimming comes first because SetupSerialTextAllowed refuses blanks.
int32_t SetupSerialFromText(std::string_view text, int32_t stored) {
    text = trimmed(text);
    if (text.empty() || !SetupSerialTextAllowed(text)) return stored;
    // At most eight digits get this far, so the largest value is 99999999, which fits an int32_t.
    int32_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    return r.ec == std::errc() ? v : stored;
}

// Enabled and read-only are decided separately: with both choices on and 42 stored, the box is
// enabled but cannot be edited. The stored number counts here, not the text being typed.
SetupFolderGroupState SetupFolderGroup(bool saveToFolder, bool useSerial, int32_t storedSerial) {
    SetupFolderGroupState s;
    s.optionsEnabled = saveToFolder;
    s.serialBoxEnabled = saveToFolder && useSerial;
    s.serialBoxReadOnly = storedSerial != 1;
    return s;
}

// Incoming is tested first, so when both folders are missing only the incoming one is reported;
// the outgoing problem shows up at the next check. A folder whose choice is off is not looked at.
std::optional<SetupFolderProblem> SetupCheckSaveFolders(bool saveIncoming, const std::string& incomingFolder,
                                                        bool saveOutgoing, const std::string& outgoingFolder) {
    const char* const tail = "\ndoes not exist, please specify an existing folder";
    if (saveIncoming && !SetupFolderExists(incomingFolder))
        return SetupFolderProblem{std::string("The folder specified for saving incoming faxes") + tail, false};
    if (saveOutgoing && !SetupFolderExists(outgoingFolder))
        return SetupFolderProblem{std::string("The folder specified for saving outgoing faxes") + tail, true};
    return std::nullopt;
}

// The position in this list is the style number that SetupStylePictures switches on, so a new or
// moved entry needs the matching case there.
const std::vector<std::string>& SetupBarStyles() {
    static const std::vector<std::string> styles = {"Standard", "Enhanced", "Flat", "Office 11", "Windows XP"};
    return styles;
}

// Styles 1 and 2 share one status-bar picture. A number outside 0 to 4 gives two empty names,
// which the caller has to expect.
std::pair<std::string, std::string> SetupStylePictures(int style) {
    switch (style) {
        case 0: return {"stylestandard.bmp", "sbstandard.bmp"};
        case 1: return {"styleenhanced.bmp", "sbsflat.bmp"};
        case 2: return {"styleflat.bmp", "sbsflat.bmp"};
        case 3: return {"styleoffice11.bmp", "sbsoffice11.bmp"};
        case 4: return {"stylexp.bmp", "sbsxp.bmp"};
        default: return {};
    }
}

// ---- Network Clients ---------------------------------------------------------------------

bool SetupValidClientName(std::string_view name, size_t maxLength) {
    // The fixed 253 still applies when a caller passes a larger maxLength. Sizes count bytes,
    // which equal characters in an accepted name, since letters outside ASCII are refused below.
    if (name.empty() || name.size() > maxLength || name.size() > 253) return false;
    size_t start = 0;
    // The <= lets a trailing dot be seen: for "pc." the second round starts at 3, the size, finds
    // an empty label and refuses the name. For "a.b" the start goes 0, 2, 4 and the loop ends.
    while (start <= name.size()) {
        // Without a further dot, find returns npos; min turns that into the end of the name, so
        // the last label is cut correctly and dot + 1 cannot wrap round to 0.
        const size_t dot = std::min(name.find('.', start), name.size());
        const std::string_view label = name.substr(start, dot - start);
        // The empty test must stay first, because front and back are undefined on an empty view.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return isAsciiAlnum(c) || c == '-'; }))
            return false;
        start = dot + 1;
    }
    return true;
}

bool SetupSameClientName(std::string_view a, std::string_view b) { return db::equalsNoCase(a, b); }

// Without a "[" find gives npos and substr keeps the whole entry. "DESK [x]" becomes "DESK".
std::string SetupNetworkClientName(std::string_view entry) {
    return std::string(trimmed(entry.substr(0, entry.find('['))));
}

// Empty is tested before Invalid because SetupValidClientName refuses an empty name as well, and
// the user would otherwise get the wrong message.
SetupAddClient SetupCheckNewClient(std::string_view name, const std::vector<std::string>& names) {
    if (name.empty()) return SetupAddClient::Empty;
    if (!SetupValidClientName(name)) return SetupAddClient::Invalid;
    for (const auto& n : names)
        if (SetupSameClientName(n, name)) return SetupAddClient::Duplicate;
    return SetupAddClient::Added;
}

std::string SetupAddClientMessage(SetupAddClient result, std::string_view name) {
    switch (result) {
        case SetupAddClient::Added: return {};
        case SetupAddClient::Empty:
            return "You must enter the computer name to add to the list of enabled network clients";
        case SetupAddClient::Invalid:
            return "\"" + std::string(name) +
                   "\" is not a computer name: use letters, digits and hyphens, with dots between the parts";
        case SetupAddClient::Duplicate:
            return "\"" + std::string(name) + "\" is already an enabled network client";
    }
    // Reached only by a value outside the enumerators; the switch has no default so that compilers
    // can warn about a new enumerator without a message.
    return {};
}

// These are also the column names of the privacy table, as SetupShowPrivacyDefaults looks them up
// there, so the spelling must match apart from letter case.
const char* const kSetupPrivacyRights[5] = {"AVAILABLE", "CANSEND", "ADMIN", "SEEGLOBALSENT", "ALLOWAUTOIMPORT"};

std::vector<std::string> SetupClientNames(const SettingsDraft& d) {
    std::vector<std::string> names;
    for (const auto& row : d.clients) names.push_back(row.str("CLIENT_NAME"));
    return names;
}

// A refused name leaves the draft untouched, and the caller can pass the result to
// SetupAddClientMessage.
SetupAddClient SetupAddClientRow(SettingsDraft& d, std::string_view name, bool withPrivacy) {
    const SetupAddClient result = SetupCheckNewClient(name, SetupClientNames(d));
    if (result != SetupAddClient::Added) return result;
    DraftRow row;
    row.set("CLIENT_NAME", std::string(name));
    row.set("CLIENT_PRIORITY", int64_t{1});
    d.clients.push_back(std::move(row));
    // This must follow the push_back, so that the new client is already in the draft when its
    // privacy rows are made.
    if (withPrivacy) d.ensurePrivacyRows();
    return result;
}

// Removes every matching row, not just the first. The name must not be a view into text held by
// these rows, since erasing moves them while it is still being compared.
void SetupDeleteClient(SettingsDraft& d, std::string_view name) {
    const auto drop = [&](std::vector<DraftRow>& rows, std::vector<int64_t>& deleted, const char* column) {
        for (auto it = rows.begin(); it != rows.end();) {
            if (SetupSameClientName(it->str(column), name)) {
                // A rowid of 0 marks a row not yet in the database, so there is nothing to delete
                // there; for the others the id is noted before the row is gone.
                if (it->rowid != 0) deleted.push_back(it->rowid);
                // erase returns the row after the removed one, so the iterator advances by itself
                // only when a row is kept.
                it = rows.erase(it);
            } else {
                ++it;
            }
        }
    };
    drop(d.clients, d.deletedClients, "CLIENT_NAME");
    drop(d.privacy, d.deletedPrivacy, "COMPUTERNAME");
}

// ---- Privacy -----------------------------------------------------------------------------

bool SetupPrivacyGateOpen(bool hasModems, bool hasClients) { return hasModems && hasClients; }

// The test for empty text matters when the administrator password is itself empty: two empty
// strings are equal, yet the controls stay closed.
bool SetupPasswordUnlocks(const std::string& typed, const std::string& adminPassword) {
    return !typed.empty() && typed == adminPassword;
}

// A missing column and a database that cannot be opened both give 0, so callers cannot tell them
// apart.
int SetupOptionsPasswordWidth(const std::filesystem::path& dataFolder) {
    try {
        db::Database db(dataFolder);
        const auto& widths = db.columnWidths("kvsoptions");
        const auto it = widths.find("opts_password");
        return it == widths.end() ? 0 : it->second;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::string> SetupNewPasswordProblem(const std::string& password, int width) {
    if (password.empty()) return "The new password must not be empty";
    const int max = MaxStoredPasswordLength(width);
    size_t characters = 0;
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "Zoë"
    // has four bytes but counts as 3.
    for (unsigned char c : password)
        if ((c & 0xC0) != 0x80) ++characters;
    if (characters > static_cast<size_t>(max))
        return "The new password is too long: use at most " + std::to_string(max) + " characters";
    if (!PasswordRoundTrips(password))
        return "The new password holds characters that cannot be stored: use letters, digits and common signs";
    return std::nullopt;
}

// On a problem the draft keeps its former password.
std::optional<std::string> SetupChangeAdminPassword(SettingsDraft& d, const std::string& password, int width) {
    if (auto problem = SetupNewPasswordProblem(password, width)) return problem;
    d.adminPassword = password;  // OK stores it as the options row keeps its password
    return std::nullopt;
}

void SetupShowPrivacyDefaults(SettingsDraft& d, const std::filesystem::path& dataFolder) {
    // Rows already stored carry their own rights, so without a new row the database need not be
    // opened.
    const bool anyNew = std::any_of(d.privacy.begin(), d.privacy.end(), [](const DraftRow& r) { return r.rowid == 0; });
    if (!anyNew) return;
    std::vector<db::Row> columns;
    try {
        db::Database db(dataFolder);
        columns = db.select({"privacy"}, "SELECT name, dflt_value FROM pragma_table_info('privacy')");
    } catch (const std::exception&) {
        // Without the table's description the rights stay null, and the tree has no defaults to
        // show.
        return;
    }
    for (DraftRow& r : d.privacy) {
        if (r.rowid != 0) continue;
        for (const char* right : kSetupPrivacyRights) {
            // A right already set in the draft wins over the table's default.
            if (!r.get(right).isNull()) continue;
            // c[0] is the column name and c[1] the default's text as SQLite declares it. Text "1"
            // becomes true and other text false; a right without a matching column stays null.
            for (const auto& c : columns)
                if (db::equalsNoCase(c[0].asString(), right)) r.set(right, c[1].asString() == "1");
        }
    }
}

// ---- Email Settings ----------------------------------------------------------------------

std::optional<SetupEmailProblem> SetupCheckEmail(const SetupEmailFields& f) {
    // Returns the captions of the blank fields in the order given. It takes pointers, so the field
    // texts are not copied. A password made up of blanks counts as missing here.
    const auto missing = [](const std::vector<std::pair<const std::string*, const char*>>& fields) {
        std::vector<std::string> lines;
        for (const auto& [value, name] : fields)
            if (trimmed(*value).empty()) lines.emplace_back(name);
        return lines;
    };
    // The login fields are checked before the server test below, so choosing a login with an empty
    // server is refused rather than passed as an unused e-mail setup.
    if (f.auth == 1) {
        const auto lines = missing({{&f.smtpServer, "Smtp Server"},
                                    {&f.smtpUser, "Smtp User Name"},
                                    {&f.smtpPassword, "Smtp Password"}});
        if (!lines.empty()) return SetupEmailProblem{kMissingHeading + joinLines(lines), false};
    }
    if (f.auth == 2) {
        const auto lines = missing(
            {{&f.popServer, "Pop Server"}, {&f.popUser, "Pop User Name"}, {&f.popPassword, "Pop Password"}});
        if (!lines.empty()) return SetupEmailProblem{kMissingHeading + joinLines(lines), false};
    }
    // Without an SMTP server no port is demanded. Method 2 can also end here, since its list names
    // only the POP fields.
    if (trimmed(f.smtpServer).empty()) return std::nullopt;
    if (trimmed(f.smtpPort).empty())
        return SetupEmailProblem{"Email Settings:\n\nThe followin setting is missing:\n\nSmtp Port", true};
    return std::nullopt;
}

int32_t SetupSmtpPort(std::string_view text) {
    text = trimmed(text);
    int32_t v = 0;
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "58x" gives 25, not 58. A number too large for int32_t also gives 25.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) return 25;
    return v;
}

int32_t SetupSmtpAuth(int auth) { return auth == 0 ? 0 : auth == 1 ? 1 : 2; }

SetupAuthBoxes SetupAuthEnables(int auth) { return {auth == 1, auth == 2}; }

// ---- Printing Options --------------------------------------------------------------------

std::string SetupPaperSizeCaption(int64_t paperSize) {
    switch (paperSize) {
        case 1: return "Paper Size: Always Use Letter Size";
        case 2: return "Paper Size: Always Use A4 Size";
        case 3: return "Paper Size: Always Use Legal Size";
        case 4: return "Paper Size: Select Letter or Legal Size";
        case 5: return "Paper Size: Select A4 or Legal Size";
        case 6: return "Paper Size: Original Size (no scaling)";
        default: return "Paper Size:";
    }
}

// An empty printer list decides first, even when a name is chosen. The names themselves are not
// looked up in the list.
SetupPrinterCheck SetupCheckPrinter(const std::vector<std::string>& printers, const std::string& chosen,
                                    const std::string& defaultPrinter) {
    if (printers.empty()) return {SetupPrinterCheck::NoPrinters, {}};
    if (!chosen.empty()) return {SetupPrinterCheck::Store, chosen};
    if (defaultPrinter.empty()) return {SetupPrinterCheck::NoDefault, {}};
    return {SetupPrinterCheck::Store, defaultPrinter};
}

bool SetupSomeModemPrintsNothing(const SettingsDraft& d) {
    // any_of is false for an empty list, so a draft without modems raises no question.
    return std::any_of(d.modems.begin(), d.modems.end(),
                       [](const DraftRow& m) { return m.num("MODEM_PRINTINCOMING") == 0; });
}

std::string SetupModemPrintingQuestion() {
    return joinLines({"When selecting to auto print incoming faxes",
                      "you should also select, for each modem, the printing",
                      "option and destination printer(s).",
                      "",
                      "One or more modems are configured to NOT print incoming faxes.",
                      "If you want to change that setting now, click Cancel,",
                      "and go to the modem configuration pages to change the setting.",
                      "If you want to continue and accept the modem setting as is, click Ok"});
}

// ---- Client Priorities -------------------------------------------------------------------

int64_t SetupClampPriority(int64_t priority) { return std::clamp<int64_t>(priority, kSetupMinPriority, kSetupMaxPriority); }

}  // namespace kv::ui::setup
