// The settings dialog's draft: loading in short reads and writing at OK in one transaction,
// with the modems' renumbering carried to every row and key that is kept per modem.
#include "ui/setup/draft.h"

#include "platform/inifile.h"
#include "platform/text.h"
#include "storage/dbregistry.h"
#include "storage/passwords.h"
#include "storage/settingsmerge.h"

#include <algorithm>
#include <strings.h>

namespace kv::ui::setup {

namespace {

const db::Value kNull;

// The tables the dialog writes at OK, in one transaction.
const std::vector<std::string> kTables = {"kvsoptions", "kvmodems", "privacy",          "filters",
                                          "clients",    "forwarding", "forwardingfilters"};

std::vector<DraftRow> readRows(db::Database& db, const std::string& table, const std::string& order) {
    std::vector<DraftRow> out;
    const std::string sql = "SELECT rowid AS kv_rowid, * FROM " + db::quoteIdent(table) + " ORDER BY " + order;
    for (const db::Row& r : db.select({table}, sql)) {
        DraftRow row;
        row.rowid = r[0].asInt();
        for (size_t i = 1; i < r.size(); ++i) row.fields[r.columns()[i]] = r[i];
        out.push_back(std::move(row));
    }
    return out;
}

// The plain literal defaults of a table's columns (numbers and quoted texts); a column
// without one, or with an expression, is left out.
DraftRow columnDefaults(db::Database& db, const std::string& table) {
    DraftRow row;
    for (const db::Row& r : db.select({table}, "SELECT name, dflt_value FROM pragma_table_info(?)", {table})) {
        if (r[1].isNull()) continue;
        const std::string text = r[1].asString();
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
            std::string value;
            for (size_t i = 1; i + 1 < text.size(); ++i) {
                value += text[i];
                if (text[i] == '\'' && text[i + 1] == '\'') ++i;  // '' stands for one quote
            }
            row.fields[r[0].asString()] = db::Value(value);
            continue;
        }
        size_t used = 0;
        try {
            const long long n = std::stoll(text, &used);
            if (used == text.size()) row.fields[r[0].asString()] = db::Value(int64_t{n});
        } catch (const std::exception&) {
            // Not a whole number: no default the dialog can show.
        }
    }
    return row;
}

// The declared columns of a table, so that only names of real columns reach the SQL text.
std::set<std::string, CaseLess> tableColumns(db::Transaction& tx, const std::string& table) {
    std::set<std::string, CaseLess> cols;
    for (const db::Row& r : tx.select("SELECT name FROM pragma_table_info(?)", {table})) cols.insert(r[0].asString());
    return cols;
}

class RowWriter {
public:
    RowWriter(db::Database& db, db::Transaction& tx, std::string table)
        : db_(db), tx_(tx), table_(std::move(table)), cols_(tableColumns(tx, table_)) {}

    // Writes the changed columns of a loaded row; `skip` columns are written elsewhere.
    void update(const DraftRow& row, const std::set<std::string, CaseLess>& skip = {}) {
        std::string sets;
        db::Params params;
        for (const std::string& c : row.changed) {
            if (skip.count(c) || !cols_.count(c)) continue;
            sets += (sets.empty() ? "" : ", ") + db::quoteIdent(c) + " = ?";
            params.push_back(fit(c, row.get(c)));
        }
        if (sets.empty()) return;
        params.push_back(row.rowid);
        tx_.execute("UPDATE " + db::quoteIdent(table_) + " SET " + sets + " WHERE rowid = ?", params);
    }
    void insert(const DraftRow& row) {
        std::string names, marks;
        db::Params params;
        for (const auto& [c, v] : row.fields) {
            if (!cols_.count(c)) continue;
            names += (names.empty() ? "" : ", ") + db::quoteIdent(c);
            marks += marks.empty() ? "?" : ", ?";
            params.push_back(fit(c, v));
        }
        if (names.empty())
            tx_.execute("INSERT INTO " + db::quoteIdent(table_) + " DEFAULT VALUES");
        else
            tx_.execute("INSERT INTO " + db::quoteIdent(table_) + " (" + names + ") VALUES (" + marks + ")", params);
    }
    void remove(int64_t rowid) {
        tx_.execute("DELETE FROM " + db::quoteIdent(table_) + " WHERE rowid = ?", {rowid});
    }
    void write(const std::vector<DraftRow>& rows, const std::vector<int64_t>& deleted,
               const std::set<std::string, CaseLess>& skip = {}) {
        for (int64_t id : deleted) remove(id);
        for (const DraftRow& r : rows)
            if (r.rowid != 0) update(r, skip);
        for (const DraftRow& r : rows)
            if (r.rowid == 0) insert(r);
    }

private:
    db::Value fit(const std::string& column, const db::Value& v) {
        if (!v.isText()) return v;
        const auto& widths = db_.columnWidths(table_);
        auto it = widths.find(lowerAscii(column));
        return it != widths.end() && it->second > 0 ? db::Value(db::cutToWidth(v.asString(), it->second)) : v;
    }
    db::Database& db_;
    db::Transaction& tx_;
    std::string table_;
    std::set<std::string, CaseLess> cols_;
};

// old modem number -> new one, for every kept modem whose number changed.
std::vector<std::pair<int64_t, int64_t>> modemMoves(const std::vector<DraftRow>& modems) {
    std::vector<std::pair<int64_t, int64_t>> moves;
    for (const DraftRow& m : modems)
        if (m.rowid != 0 && m.num("MODEM_NUMBER") != m.rowid) moves.emplace_back(m.rowid, m.num("MODEM_NUMBER"));
    return moves;
}

// Moves a per-modem number column in two steps through negative numbers, so that no
// number is held by two rows in between.
void moveNumbers(db::Transaction& tx, const std::string& table, const std::string& column,
                 const std::vector<std::pair<int64_t, int64_t>>& moves) {
    if (moves.empty()) return;
    const std::string t = db::quoteIdent(table), c = db::quoteIdent(column);
    for (const auto& [from, to] : moves) tx.execute("UPDATE " + t + " SET " + c + " = ? WHERE " + c + " = ?", {-to, from});
    tx.execute("UPDATE " + t + " SET " + c + " = -" + c + " WHERE " + c + " < 0");
}

void writeSection(IniDocument& doc, const std::string& name, const IniSection& values) {
    doc.eraseSection(name);
    for (const auto& [k, v] : values) doc.set(name, k, v);
}

std::string numberKey(int64_t n) { return std::to_string(n); }
std::string resetKey(int64_t n) { return "modem" + std::to_string(n); }

// Re-keys a draft section after modem `gone` was deleted: its key goes, later ones move
// down by one.
void rekeyAfterDelete(IniSection& section, int64_t gone, const std::string& prefix) {
    IniSection out;
    for (auto& [k, v] : section) {
        if (k.size() < prefix.size() || strncasecmp(k.c_str(), prefix.c_str(), prefix.size()) != 0) {
            out.emplace_back(k, v);
            continue;
        }
        const std::string rest = k.substr(prefix.size());
        int32_t n = 0;
        if (!parseIniInteger(rest, n) || std::to_string(n) != rest) {
            out.emplace_back(k, v);
            continue;
        }
        if (n == gone) continue;
        out.emplace_back(n > gone ? prefix + std::to_string(n - 1) : k, v);
    }
    section = std::move(out);
}

}  // namespace

bool CaseLess::operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

const db::Value& DraftRow::get(std::string_view column) const {
    auto it = fields.find(column);
    return it == fields.end() ? kNull : it->second;
}

void DraftRow::set(std::string_view column, db::Value v) {
    auto it = fields.find(column);
    if (it != fields.end() && it->second == v && it->second.isNull() == v.isNull()) return;
    if (it == fields.end())
        fields.emplace(std::string(column), std::move(v));
    else
        it->second = std::move(v);
    changed.insert(std::string(column));
}

namespace {

const std::string* findSectionValue(const IniSection& section, std::string_view key) {
    for (const auto& [k, v] : section)
        if (db::equalsNoCase(k, key)) return &v;
    return nullptr;
}

// A per-modem flag as the server reads it: a number, other than 0 is on; else the default.
bool sectionFlag(const IniSection& section, std::string_view key, bool def) {
    const std::string* v = findSectionValue(section, key);
    int32_t n = 0;
    return v && parseIniInteger(*v, n) ? n != 0 : def;
}

}  // namespace

std::string sectionValue(const IniSection& section, std::string_view key) {
    const std::string* v = findSectionValue(section, key);
    return v ? *v : std::string();
}

void setSectionValue(IniSection& section, std::string_view key, std::string value) {
    for (auto& [k, v] : section)
        if (db::equalsNoCase(k, key)) {
            v = std::move(value);
            return;
        }
    section.emplace_back(std::string(key), std::move(value));
}

SettingsDraft SettingsDraft::load(db::Database& db) {
    SettingsDraft d;
    auto options = readRows(db, "kvsoptions", "rowid LIMIT 1");
    if (!options.empty()) d.options = std::move(options.front());
    d.modems = readRows(db, "kvmodems", "MODEM_NUMBER");
    d.modemDefaults = columnDefaults(db, "kvmodems");
    d.privacy = readRows(db, "privacy", "COMPUTERNAME, MODEMNUMBER");
    d.filters = readRows(db, "filters", "RJ_INDEX");
    d.clients = readRows(db, "clients", "CLIENT_NAME");
    d.settings = Settings();
    d.loadedSettings = d.settings;
    const IniDocument ini = SettingsIni().load();
    d.resetCommands = ini.sectionValues("ResetCommands");
    d.eventWord = ini.sectionValues("EventWord");
    d.softwareFlow = ini.sectionValues("SoftwareFlow");
    d.comPorts = ini.sectionValues("ComPorts");
    d.loadedComPorts = d.comPorts;
    d.adminPassword = GetOptionsPassword(d.options.str("OPTS_PASSWORD"), d.options.flag("OPTS_PASSENCRYPTED"));
    d.loadedAdminPassword = d.adminPassword;
    return d;
}

void SettingsDraft::commit(db::Database& db) const {
    const auto moves = modemMoves(modems);
    // Column widths are read before the write lock is taken.
    for (const std::string& t : kTables) db.columnWidths(t);
    {
        db::Transaction tx(db, kTables);
        DraftRow opts = options;
        // A changed password is always stored encoded, never in clear.
        if (adminPassword != loadedAdminPassword) {
            opts.set("OPTS_PASSWORD", EncodePassword(adminPassword));
            opts.set("OPTS_PASSENCRYPTED", true);
        }
        if (opts.rowid != 0) RowWriter(db, tx, "kvsoptions").update(opts);

        // Rules and privacy rows of a deleted modem go with it; those of renumbered modems
        // follow their modem, also rows that clients or the server added meanwhile.
        for (int64_t gone : deletedModems) {
            tx.execute("DELETE FROM forwardingfilters WHERE FN_INDEX IN (SELECT FF_INDEX FROM forwarding WHERE FF_MODEMNUMBER = ?)", {gone});
            tx.execute("DELETE FROM forwarding WHERE FF_MODEMNUMBER = ?", {gone});
            tx.execute("DELETE FROM privacy WHERE MODEMNUMBER = ?", {gone});
            tx.execute("DELETE FROM kvmodems WHERE MODEM_NUMBER = ?", {gone});
        }
        moveNumbers(tx, "kvmodems", "MODEM_NUMBER", moves);
        moveNumbers(tx, "forwarding", "FF_MODEMNUMBER", moves);
        moveNumbers(tx, "privacy", "MODEMNUMBER", moves);

        // A loaded modem row is found by its new number now.
        RowWriter modemWriter(db, tx, "kvmodems");
        for (const DraftRow& m : modems) {
            if (m.rowid == 0) continue;
            DraftRow moved = m;
            moved.rowid = m.num("MODEM_NUMBER");
            modemWriter.update(moved, {"MODEM_NUMBER"});
        }
        for (const DraftRow& m : modems)
            if (m.rowid == 0) modemWriter.insert(m);

        RowWriter(db, tx, "privacy").write(privacy, deletedPrivacy, {"MODEMNUMBER"});
        RowWriter(db, tx, "filters").write(filters, deletedFilters);
        RowWriter(db, tx, "clients").write(clients, deletedClients);

        // Rights of modems and clients that no longer exist.
        tx.execute("DELETE FROM privacy WHERE MODEMNUMBER NOT IN (SELECT MODEM_NUMBER FROM kvmodems)");
        tx.execute("DELETE FROM privacy WHERE COMPUTERNAME NOT IN (SELECT CLIENT_NAME FROM clients)");

        // The settings file is saved while the tables are written but not yet committed:
        // a failed save rolls the tables back, so nothing at all is written and OK can be
        // pressed again on the same draft.
        // Only what the administrator changed: the server updates its own variables meanwhile.
        SettingsVariables& s = Settings();
        const SettingsVariables before = s;
        const IniDocument previous = SettingsIni().load();
        MergeChangedSettings(s, loadedSettings, settings);
        // The fax serial numbers count on in the file while the dialog is open: keep the
        // server's unless the administrator changed them.
        const IniFile file = SettingsIni();
        if (settings.InSerial == loadedSettings.InSerial) s.InSerial = file.readInteger("settings", "InSerial", before.InSerial);
        if (settings.OutSerial == loadedSettings.OutSerial) s.OutSerial = file.readInteger("settings", "OutSerial", before.OutSerial);
        try {
            SaveSettingsWith([&](IniDocument& doc) {
                writeSection(doc, "ResetCommands", resetCommands);
                writeSection(doc, "EventWord", eventWord);
                writeSection(doc, "SoftwareFlow", softwareFlow);
                if (comPorts != loadedComPorts) writeSection(doc, "ComPorts", comPorts);
                for (const auto& [name, values] : sections) writeSection(doc, name, values);
                // Mail forwarding lists follow their modem like its rows.
                for (int64_t gone : deletedModems) doc.eraseSection("F2EmailModem" + std::to_string(gone));
                std::vector<std::pair<std::string, IniSection>> lists;
                for (const auto& [from, to] : moves) {
                    const std::string name = "F2EmailModem" + std::to_string(from);
                    lists.emplace_back("F2EmailModem" + std::to_string(to), doc.sectionValues(name));
                    doc.eraseSection(name);
                }
                for (const auto& [name, values] : lists)
                    if (!values.empty()) writeSection(doc, name, values);
            });
        } catch (...) {
            s = before;
            throw;
        }
        try {
            tx.commit();
        } catch (...) {
            // The tables stay as they were: so does the settings file, as far as it can.
            s = before;
            try {
                SaveSettingsWith([&](IniDocument& doc) { doc = previous; });
            } catch (...) {
            }
            throw;
        }
    }
}

DraftRow* SettingsDraft::addModem(const std::string& sendInit, const std::string& recvInit) {
    if (modems.size() >= static_cast<size_t>(kMaxModems)) return nullptr;
    DraftRow m;
    m.fields = modemDefaults.fields;
    m.set("MODEM_NUMBER", static_cast<int64_t>(modems.size() + 1));
    m.set("MODEM_RESETMODEM", true);
    m.set("MODEM_SENDINIT", sendInit);
    m.set("MODEM_RECVINIT", recvInit);
    m.set("MODEM_FUNCTION", 2);
    m.set("FAX_SENDBAUD", 14400);
    m.set("FAX_RECVBAUD", 14400);
    m.set("FAX_CLASS", 1);
    m.set("MODEM_MODEMTYPE", "1");
    // A modem that receives answers at start-up on the first ring.
    m.set("MODEM_MONITORATSTARTUP", true);
    m.set("FAX_ANSWERONRING", 1);
    modems.push_back(std::move(m));
    modemsChanged = true;
    ensurePrivacyRows();
    return &modems.back();
}

void SettingsDraft::deleteModem(size_t index) {
    if (index >= modems.size()) return;
    const int64_t gone = modems[index].num("MODEM_NUMBER");
    if (modems[index].rowid != 0) deletedModems.push_back(modems[index].rowid);
    modems.erase(modems.begin() + static_cast<std::ptrdiff_t>(index));
    for (size_t i = 0; i < modems.size(); ++i) modems[i].set("MODEM_NUMBER", static_cast<int64_t>(i + 1));
    for (auto it = privacy.begin(); it != privacy.end();) {
        const int64_t n = it->num("MODEMNUMBER");
        if (n == gone) {
            if (it->rowid != 0) deletedPrivacy.push_back(it->rowid);
            it = privacy.erase(it);
            continue;
        }
        if (n > gone) it->set("MODEMNUMBER", n - 1);
        ++it;
    }
    rekeyAfterDelete(resetCommands, gone, "modem");
    rekeyAfterDelete(eventWord, gone, "");
    rekeyAfterDelete(softwareFlow, gone, "");
    modemsChanged = true;
    ensurePrivacyRows();
}

DraftRow* SettingsDraft::modemByNumber(int64_t number) {
    for (DraftRow& m : modems)
        if (m.num("MODEM_NUMBER") == number) return &m;
    return nullptr;
}

// A modem without a command of its own resets with the global one, as the server does.
std::string SettingsDraft::resetCommand(int64_t n) const {
    const std::string* own = findSectionValue(resetCommands, resetKey(n));
    return own ? *own : settings.ModemResetCommand;
}
void SettingsDraft::setResetCommand(int64_t n, const std::string& c) { setSectionValue(resetCommands, resetKey(n), c); }

bool SettingsDraft::eventWordOn(int64_t n) const { return sectionFlag(eventWord, numberKey(n), true); }
void SettingsDraft::setEventWord(int64_t n, bool on) { setSectionValue(eventWord, numberKey(n), on ? "1" : "0"); }

bool SettingsDraft::softwareFlowOn(int64_t n) const { return sectionFlag(softwareFlow, numberKey(n), false); }
void SettingsDraft::setSoftwareFlow(int64_t n, bool on) { setSectionValue(softwareFlow, numberKey(n), on ? "1" : "0"); }

void SettingsDraft::ensurePrivacyRows() {
    for (const DraftRow& c : clients) {
        const std::string name = c.str("CLIENT_NAME");
        for (const DraftRow& m : modems) {
            const int64_t n = m.num("MODEM_NUMBER");
            const bool found = std::any_of(privacy.begin(), privacy.end(), [&](const DraftRow& p) {
                const std::string pn = p.str("COMPUTERNAME");
                return p.num("MODEMNUMBER") == n && db::equalsNoCase(pn, name);
            });
            if (found) continue;
            DraftRow p;
            p.set("COMPUTERNAME", name);
            p.set("MODEMNUMBER", n);
            p.set("COMNUMBER", 0);
            p.set("CANSEND", true);
            privacy.push_back(std::move(p));
        }
    }
}

}  // namespace kv::ui::setup
