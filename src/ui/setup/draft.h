// What the settings dialog edits: the options, modems, privacy, filter and client rows and
// the settings variables, all held in memory while the dialog is open. Nothing reaches the
// tables or the settings file before OK, and OK writes the tables in one short transaction,
// then the settings file in one atomic save, so clients and updaters are never held up.
#pragma once

#include "common/modemnumbers.h"
#include "storage/db.h"
#include "storage/settings.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::ui::setup {

struct CaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// One row of a table as the dialog edits it: column -> value (names without case).
struct DraftRow {
    int64_t rowid = 0;  // 0: a new row, inserted at OK
    const db::Value& get(std::string_view column) const;  // null Value when absent
    std::string str(std::string_view c) const { return get(c).asString(); }
    int64_t num(std::string_view c) const { return get(c).asInt(); }
    bool flag(std::string_view c) const { return get(c).asBool(); }
    // Marks the column changed only when the value differs, so that OK writes back only
    // what the administrator changed and leaves the server's own updates alone.
    void set(std::string_view column, db::Value v);
    std::map<std::string, db::Value, CaseLess> fields;  // as loaded + as changed
    std::set<std::string, CaseLess> changed;            // columns set since loading
};

// A settings-file section as key/value pairs in file order.
using IniSection = std::vector<std::pair<std::string, std::string>>;

// What the dialog edits, all in memory: nothing is written before OK.
struct SettingsDraft {
    DraftRow options;  // the one kvsoptions row
    // Modem rows in MODEM_NUMBER order; a loaded row's rowid is its number when loaded, so
    // a renumbered row carries its old number there and its new one in MODEM_NUMBER.
    std::vector<DraftRow> modems, privacy, filters, clients;
    std::vector<int64_t> deletedModems, deletedPrivacy, deletedFilters, deletedClients;  // rowids
    SettingsVariables settings;                                      // copy of Settings()
    IniSection resetCommands;  // section ResetCommands, keys "modem<n>"
    IniSection eventWord;      // section EventWord, keys "<n>"
    IniSection softwareFlow;   // section SoftwareFlow, keys "<n>"
    IniSection comPorts;       // section ComPorts, keys "COM<n>" -> device
    // Further whole sections a page replaces at OK (e.g. "Remote Assistant Contacts"):
    // each named one is erased and written anew with these values, in the same save.
    std::map<std::string, IniSection, CaseLess> sections;
    std::string adminPassword;  // decoded, never logged
    bool modemsChanged = false;
    // The modem table's column defaults as its build script declares them: a new modem
    // starts with what a row written by the set-up wizard gets (retry wait, attempts,
    // seconds for a connection and the rest).
    DraftRow modemDefaults;

    // Reads all in short reads: no lock or transaction stays behind.
    static SettingsDraft load(db::Database&);
    // The tables in one short transaction, with the settings file saved in one atomic save
    // just before it commits. Throws (DbError, IniWriteError) and then has written nothing:
    // the tables roll back and the file keeps (or gets back) what it held.
    void commit(db::Database&) const;

    // ---- modem rows ------------------------------------------------------------------
    // A new modem numbered after the last, with the defaults of a new modem; nullptr when
    // kMaxModems are configured already.
    DraftRow* addModem(const std::string& sendInit, const std::string& recvInit);
    // Removes the modem at `index` and renumbers the later ones without a gap; the privacy
    // rows and the per-modem keys of the removed modem go, those of the later ones follow.
    void deleteModem(size_t index);
    DraftRow* modemByNumber(int64_t number);

    // Per-modem settings-file keys as the draft holds them.
    std::string resetCommand(int64_t modemNumber) const;  // else the global ModemResetCommand
    void setResetCommand(int64_t modemNumber, const std::string& command);
    bool eventWordOn(int64_t modemNumber) const;  // default on
    void setEventWord(int64_t modemNumber, bool on);
    bool softwareFlowOn(int64_t modemNumber) const;  // default off
    void setSoftwareFlow(int64_t modemNumber, bool on);

    // Privacy rows of every client and modem that lacks one (a new modem, a new client).
    void ensurePrivacyRows();

    // What was read at load, to tell the administrator's changes from the server's own.
    SettingsVariables loadedSettings;
    std::string loadedAdminPassword;
    IniSection loadedComPorts;
};

// Value of a key in a section held by the draft ("" when absent); keys without case.
std::string sectionValue(const IniSection& section, std::string_view key);
void setSectionValue(IniSection& section, std::string_view key, std::string value);

}  // namespace kv::ui::setup
