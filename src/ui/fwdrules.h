// What the forwarding options edit, without widgets: the e-mail address book and the
// receiving modems' distribution lists of the settings file, the caller patterns and their
// addresses, the fax-to-fax rules with their time windows and caller filters, and the
// checks the dialogs make before anything is stored. The dialogs only show these.
#pragma once

#include "platform/datetime.h"
#include "storage/db.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
class IniFile;
}

namespace kv::ui {

// An address the forwarding takes: not empty, with an "@" that is not its last character.
bool IsValidAddress(std::string_view text);
// Two addresses are the same when they differ only in letter case.
bool FwdSameAddress(std::string_view a, std::string_view b);

// The warning of a server without a receiving modem.
extern const char* const kFwdNoReceivingModems;

// A modem of the modems table as the rules see it.
struct FwdModem {
    int number = 0;
    int comPort = 0;
    int function = 2;  // 0 send only, 1 receive only, 2 both
    bool receives() const { return function == 1 || function == 2; }
};
std::vector<FwdModem> FwdReadModems(db::Database& db);  // by modem number

// The e-mail page: the address book and one distribution list per receiving modem.
class FwdEmailLists {
public:
    struct ModemList {
        int number = 0;
        std::vector<std::string> addresses;
    };
    std::vector<std::string> book;
    std::vector<ModemList> modems;

    void LoadAddressBook(const IniFile& ini);
    // One empty list per receiving modem; false when there is none.
    bool ListReceivingModems(const std::vector<FwdModem>& all);
    // Moves each old per-port list to the modem on that port (dropping it when no modem
    // is there), then reads the lists of the listed modems.
    static void MigrateComPortLists(IniFile& ini, const std::vector<FwdModem>& all);
    void LoadDistributionLists(const IniFile& ini);

    // "Add to List": the warning to show, or empty when the address was appended.
    std::string AddToBook(const std::string& address);
    void DeleteFromBook(std::vector<int> rows);
    // "Add >>": the chosen book entries, in book order, under one modem; an address the
    // list holds already in any letter case is skipped.
    void AddToModem(size_t modem, const std::vector<int>& bookRows);
    // "Distribute all incoming faxes ...": every book entry under every modem.
    void DistributeAll();
    void ClearLists();

    // The book ("Count", keys from 0) and every modem's list ("count", keys from 1),
    // in one save of the settings file.
    void Save(IniFile& ini) const;
};

// Caller patterns and the addresses filed under each, in the patterns and pemails tables.
class FwdPatterns {
public:
    explicit FwdPatterns(db::Database& db) : db_(db) {}
    // Digits, "%" and "_" only.
    static bool IsPatternText(std::string_view text);

    std::vector<std::string> Patterns();
    std::vector<std::string> Emails(const std::string& pattern);
    // Each returns the warning to show, or empty when stored.
    std::string AddPattern(const std::string& pattern);
    std::string RenamePattern(const std::string& from, const std::string& to);
    std::string AddEmail(const std::string& pattern, const std::string& email);
    std::string ChangeEmail(const std::string& pattern, const std::string& from, const std::string& to);
    // A pattern goes with its addresses.
    void DeletePattern(const std::string& pattern);
    void DeleteEmail(const std::string& pattern, const std::string& email);
    // Every address of every pattern, sorted, each once whatever its letter case.
    std::vector<std::string> KnownAddresses();
    // The picked addresses the pattern does not hold yet are added.
    void AddKnown(const std::string& pattern, const std::vector<std::string>& picked);

private:
    bool hasEmail(const std::string& pattern, const std::string& email);
    db::Database& db_;
};

// One fax-to-fax rule as the grid edits it.
struct FwdRule {
    int64_t index = 0;
    bool selected = true;
    std::string faxNumber, recipient;
    std::optional<TDateTime> beginDate, endDate, beginTime, endTime;  // dates at midnight, times as day fractions
    bool useDateTime = false;
    bool filtered = false;
    std::optional<int64_t> modemNumber;
};

// What "Set / Remove Constraints" gives back.
struct FwdConstraints {
    bool always = false;  // remove the window
    std::optional<TDateTime> startDate, stopDate;
    TDateTime startTime = 0, stopTime = 0;  // times of day
};
// The constraint editor's OK: the message to show, or empty when accepted.
std::string FwdConstraintsError(const FwdConstraints& c);

// A recipient of the filter editor with its caller numbers.
struct FwdFilterRecipient {
    int64_t index = 0;
    std::string name, faxNumber;
    std::vector<std::string> numbers;
};
extern const char* const kFwdNoFilters;

// The filter editor's tree, without widgets.
class FwdFilterTree {
public:
    std::vector<FwdFilterRecipient> recipients;
    bool forwardAll = false;
    // "&Add": the number under each chosen recipient that does not hold it yet.
    void Add(const std::string& number, const std::vector<size_t>& chosen);
    // "&Delete Selected": (recipient, number row) pairs.
    void DeleteNumbers(std::vector<std::pair<size_t, size_t>> chosen);
    void DeleteAll();
    // OK: the message to show, or empty when accepted.
    std::string OkError() const;
};

// A line of the reverse filter detail: a caller number and the rules it is forwarded by.
struct FwdReverseEntry {
    std::string fromNumber;
    std::vector<std::pair<std::string, std::string>> recipients;  // name, fax number
};

// The rules of the forwarding and forwardingfilters tables and the options row's switches.
class FwdRules {
public:
    explicit FwdRules(db::Database& db) : db_(db) {}
    std::vector<FwdRule> Load();
    // A new rule with the table's defaults; its number, never one used before.
    int64_t AddRule();
    void UpdateRule(const FwdRule& r);
    // Rules go with their caller filters.
    void DeleteRules(const std::vector<int64_t>& rules);
    void SetConstraints(const std::vector<int64_t>& rules, const FwdConstraints& c);
    std::vector<std::string> Filters(int64_t rule);
    // The recipients for the filter editor, with their numbers.
    std::vector<FwdFilterRecipient> FilterRecipients(const std::vector<int64_t>& rules);
    // The editor's result for the chosen rules: their filters replaced by the tree's.
    void SetFilters(const std::vector<int64_t>& rules, const FwdFilterTree& tree);
    std::vector<FwdReverseEntry> ReverseDetail();

    // OPTS_ENABLEFORWARDING, OPTS_SENDFORWARDHEADER, OPTS_SENDLEADSHEET of the options row.
    bool Option(const char* column);
    void SetOption(const char* column, bool on);

private:
    db::Database& db_;
};

// "Set Forwarding Filters" refuses rules with a blank number or name: the message, or empty.
std::string FwdBlankEntryError(const std::vector<const FwdRule*>& chosen);
// The checks of OK over every rule, in order; `chosen` are the grid's selected rules.
std::string FwdRulesOkError(const std::vector<FwdRule>& rules, const std::vector<const FwdRule*>& chosen,
                            bool forwardingEnabled, const std::vector<FwdModem>& modems);

}  // namespace kv::ui
