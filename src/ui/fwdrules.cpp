// Forwarding configuration without widgets: settings-file lists, pattern tables, rules.
// Every value reaches SQL as a bound parameter; column names come from this file only.
#include "ui/fwdrules.h"

#include "common/modemnumbers.h"
#include "platform/inifile.h"
#include "platform/text.h"
#include "storage/dbdates.h"
#include "storage/settings.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kv::ui {

// Keeps fax forwarding settings as plain data and carries them between the settings file, the
// database and the window. The e-mail lists are edited in memory: the modem list has to be built
// before the distribution lists can be filled, and Save then rewrites their sections in one go.
// Pattern, filter and rule edits go to their tables at once, inside a transaction where several
// statements belong together. Edits and checks that can refuse something answer with a message for
// the user, and an empty string means success. The checks for OK work on rules already loaded and
// store nothing.
const char* const kFwdNoReceivingModems =
    "No modems have been configured for receiving faxes.\r\rFax Forwarding options are configured for each receiver\r"
    "Please configure your receiving modem(s) and then set these\rfax forwarding options.";
const char* const kFwdNoFilters = "[No Filters]";

namespace {
const char* const kDuplicatePattern = "Duplicate patterns are not allowed, enter another pattern.";
const char* const kDuplicateEmail = "Duplicate email addresses are not allowed.";
const char* const kPatternCharacters = "Valid characters are 0 through 9, Percent symbol % and underscore character _";
const char* const kBlankNumber =
    "One or more selected items has a blank fax number entry, please enter all fax numbers, before setting Filters";
const char* const kBlankName =
    "One or more selected items has a blank recipient name entry, please enter all fax numbers, before setting Filters";

std::string notAnAddress(const std::string& text) { return "\"" + text + "\" is not a valid email address"; }

// Compares through FwdSameAddress, so an address differing just in letter case counts as present.
bool containsAddress(const std::vector<std::string>& list, std::string_view address) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return FwdSameAddress(a, address); });
}

// Times are fractions of a day, so 0.5 becomes 43200. Rounding to whole seconds keeps tiny
// floating-point differences from making two equal times look out of order.
long long secondsOf(TDateTime t) { return std::llround(t * 86400.0); }

// An unset date is bound as an empty value instead of a zero date, so "not entered" stays distinct
// from a real day. timeValue does the same, where zero would mean midnight.
db::Value dateValue(const std::optional<TDateTime>& d) { return d ? db::Value(db::DbDate(*d)) : db::Value(); }
db::Value timeValue(const std::optional<TDateTime>& t) { return t ? db::Value(db::DbTime(*t)) : db::Value(); }

// A field holding nothing but blanks counts as not filled in.
bool blank(const std::string& s) { return trimBlanks(s).empty(); }

// A column name cannot be a bound parameter and has to be pasted into the SQL text. Matching it
// against this fixed list, and returning the literal from the list, keeps other text out of the
// statement; an unknown name throws.
const char* optionColumn(const char* column) {
    for (const char* c : {"OPTS_ENABLEFORWARDING", "OPTS_SENDFORWARDHEADER", "OPTS_SENDLEADSHEET"})
        if (std::string_view(c) == column) return c;
    throw std::invalid_argument(std::string("not a forwarding switch: ") + column);
}
}  // namespace

// A light plausibility check: the first @ needs at least one character after it. "a@b" passes,
// while "a@" and "ab" do not.
bool IsValidAddress(std::string_view text) {
    const size_t at = text.find('@');
    return at != std::string_view::npos && at + 1 < text.size();
}

bool FwdSameAddress(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

// Modems come in ascending number, which MigrateComPortLists relies on when two share a port. A
// NULL function is read as 2, so such a modem is not mistaken for function 0, which
// FwdRulesOkError refuses.
std::vector<FwdModem> FwdReadModems(db::Database& db) {
    std::vector<FwdModem> out;
    for (const auto& r : db.select({"kvmodems"},
                                   "SELECT MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION FROM kvmodems ORDER BY MODEM_NUMBER"))
        out.push_back({int(r[0].asInt()), int(r[1].asInt()), r[2].isNull() ? 2 : int(r[2].asInt())});
    return out;
}

// --- e-mail page ---

void FwdEmailLists::LoadAddressBook(const IniFile& ini) {
    // Without this a second load would append to the first one's entries.
    book.clear();
    // Entries are numbered from 0: a Count of 2 reads keys 0 and 1. A missing Count gives an empty
    // book. Duplicates in the file are taken as they stand, since AddToBook's checks are not
    // applied here.
    const int count = ini.readInteger("EmailAddresses", "Count", 0);
    for (int i = 0; i < count; ++i) book.push_back(ini.readString("EmailAddresses", std::to_string(i)));
}

// Starts each receiving modem with an empty address list, so LoadDistributionLists has to run
// afterwards, and calling this again drops unsaved list edits. False means no modem receives.
bool FwdEmailLists::ListReceivingModems(const std::vector<FwdModem>& all) {
    modems.clear();
    for (const auto& m : all)
        if (m.receives()) modems.push_back({m.number, {}});
    return !modems.empty();
}

// Moves lists stored per COM port to sections named by modem number. An old section is erased once
// handled, so a later run finds nothing to do and cannot overwrite newer lists.
void FwdEmailLists::MigrateComPortLists(IniFile& ini, const std::vector<FwdModem>& all) {
    ini.update([&](IniDocument& doc) {
        for (int port = 1; port <= 16; ++port) {
            const std::string old = "F2EmailCom" + std::to_string(port);
            if (!doc.sectionExists(old)) continue;
            int modem = 0;
            // The first modem on the port wins; with the order from FwdReadModems that is the
            // lowest number. If none matches, modem stays 0 and nothing is copied.
            for (const auto& m : all)
                if (m.comPort == port) {
                    modem = m.number;
                    break;
                }
            int32_t count = 0;
            parseIniInteger(doc.get(old, "count", "0"), count);
            // The target section is replaced only when there is a modem and a positive count;
            // otherwise a list already stored for that modem stays untouched.
            if (modem > 0 && count > 0) {
                const std::string target = "F2EmailModem" + std::to_string(modem);
                doc.eraseSection(target);
                int copied = 0;
                for (int i = 1; i <= count; ++i) {
                    const std::string value = doc.get(old, std::to_string(i));
                    // Empty entries are skipped and the rest renumbered without gaps. With count 3
                    // and key 2 empty, keys 1 and 3 become 1 and 2, and the count written below is
                    // 2.
                    if (!value.empty()) doc.set(target, std::to_string(++copied), value);
                }
                doc.set(target, "count", std::to_string(copied));
            }
            // Runs for a port without a modem too, so its old list is dropped here.
            doc.eraseSection(old);
        }
    });
}

// Fills just the modems ListReceivingModems has put in the list; run before it, this does nothing.
void FwdEmailLists::LoadDistributionLists(const IniFile& ini) {
    for (auto& m : modems) m.addresses = ModemEmailAddresses(ini, m.number);
}

// Changes the book in memory; the file sees the new address when Save runs. Returns the refusal
// text, or an empty string when the address was added.
std::string FwdEmailLists::AddToBook(const std::string& address) {
    if (!IsValidAddress(address)) return notAnAddress(address);
    if (containsAddress(book, address)) return address + " is already in the list";
    book.push_back(address);
    return {};
}

void FwdEmailLists::DeleteFromBook(std::vector<int> rows) {
    // Rows are erased from the highest down, because erasing shifts the later ones. For rows 1 and
    // 3, removing 1 first would move old row 3 to 2, and the next erase would hit the wrong entry.
    // Sorting also brings repeated rows together for unique; a row given twice would otherwise
    // take its neighbour with it.
    std::sort(rows.rbegin(), rows.rend());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int r : rows)
        if (r >= 0 && size_t(r) < book.size()) book.erase(book.begin() + r);
}

// Here modem is a position in modems, not a modem number. Rows outside the book are ignored, and
// so are addresses the list already holds.
void FwdEmailLists::AddToModem(size_t modem, const std::vector<int>& bookRows) {
    if (modem >= modems.size()) return;
    std::vector<int> rows = bookRows;
    // Addresses are appended in book order, whatever order the rows were picked in.
    std::sort(rows.begin(), rows.end());
    auto& list = modems[modem].addresses;
    for (int r : rows)
        if (r >= 0 && size_t(r) < book.size() && !containsAddress(list, book[r])) list.push_back(book[r]);
}

// Each list is replaced, not extended, so addresses no longer in the book disappear from it. Going
// through AddToModem also drops duplicates the book may have brought from the file.
void FwdEmailLists::DistributeAll() {
    std::vector<int> all(book.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
    for (size_t m = 0; m < modems.size(); ++m) {
        modems[m].addresses.clear();
        AddToModem(m, all);
    }
}

void FwdEmailLists::ClearLists() {
    for (auto& m : modems) m.addresses.clear();
}

// Every section is erased before it is written, so a list that became shorter leaves no old
// numbered keys behind.
void FwdEmailLists::Save(IniFile& ini) const {
    ini.update([&](IniDocument& doc) {
        doc.eraseSection("EmailAddresses");
        // An empty book leaves no section at all, which LoadAddressBook reads back as a Count of
        // 0.
        if (!book.empty()) {
            doc.set("EmailAddresses", "Count", std::to_string(book.size()));
            for (size_t i = 0; i < book.size(); ++i) doc.set("EmailAddresses", std::to_string(i), book[i]);
        }
        // Covers all possible modem numbers, not just the listed ones, so a modem that no longer
        // receives loses its stored list.
        for (int n = 1; n <= kMaxModems; ++n) doc.eraseSection("F2EmailModem" + std::to_string(n));
        for (const auto& m : modems) {
            const std::string section = "F2EmailModem" + std::to_string(m.number);
            // Modem lists are numbered from 1, the address book from 0. Both numberings must match
            // what the readers expect.
            for (size_t i = 0; i < m.addresses.size(); ++i) doc.set(section, std::to_string(i + 1), m.addresses[i]);
            doc.set(section, "count", std::to_string(m.addresses.size()));
        }
    });
}

// --- patterns ---

bool FwdPatterns::IsPatternText(std::string_view text) {
    // The empty text needs its own test, because all_of is true for an empty range.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '%' || c == '_'; });
}

std::vector<std::string> FwdPatterns::Patterns() {
    std::vector<std::string> out;
    for (const auto& r : db_.select({"patterns"}, "SELECT PATTERN FROM patterns ORDER BY PATTERN")) out.push_back(r[0].asString());
    return out;
}

std::vector<std::string> FwdPatterns::Emails(const std::string& pattern) {
    std::vector<std::string> out;
    for (const auto& r : db_.select({"pemails"}, "SELECT EMAIL FROM pemails WHERE PATTERN = ? ORDER BY EMAIL COLLATE NOCASE",
                                    {pattern}))
        out.push_back(r[0].asString());
    return out;
}

std::string FwdPatterns::AddPattern(const std::string& pattern) {
    if (!IsPatternText(pattern)) return kPatternCharacters;
    // Fitted before the duplicate check, so the check looks for the very value that would be
    // inserted.
    const std::string key = db::fitColumn(db_, "patterns", "PATTERN", pattern);
    if (!db_.select({"patterns"}, "SELECT 1 FROM patterns WHERE PATTERN = ?", {key}).empty()) return kDuplicatePattern;
    db_.execute({"patterns"}, "INSERT INTO patterns (PATTERN) VALUES (?)", {key});
    return {};
}

// Returns an empty string both for a completed rename and for an unchanged name; otherwise the
// text says why nothing was changed.
std::string FwdPatterns::RenamePattern(const std::string& from, const std::string& to) {
    if (from == to) return {};
    if (!IsPatternText(to)) return kPatternCharacters;
    const std::string key = db::fitColumn(db_, "patterns", "PATTERN", to);
    // Addresses are tied to their pattern by its text, so both tables must change together. With
    // just one updated, the pattern would lose its addresses.
    db::Transaction t(db_, {"patterns", "pemails"});
    // Nothing has been written yet, so returning without a commit leaves both tables as they were.
    if (!t.select("SELECT 1 FROM patterns WHERE PATTERN = ?", {key}).empty()) return kDuplicatePattern;
    t.execute("UPDATE patterns SET PATTERN = ? WHERE PATTERN = ?", {key, from});
    t.execute("UPDATE pemails SET PATTERN = ? WHERE PATTERN = ?", {key, from});
    t.commit();
    return {};
}

// Looks under one pattern only; the same address may stand under several patterns.
bool FwdPatterns::hasEmail(const std::string& pattern, const std::string& email) {
    return !db_.select({"pemails"}, "SELECT 1 FROM pemails WHERE PATTERN = ? AND lower(EMAIL) = lower(?)", {pattern, email})
                .empty();
}

std::string FwdPatterns::AddEmail(const std::string& pattern, const std::string& email) {
    if (!IsValidAddress(email)) return notAnAddress(email);
    // The duplicate check uses the fitted address, the form that gets stored, not the text as
    // typed.
    const std::string address = db::fitColumn(db_, "pemails", "EMAIL", email);
    if (hasEmail(pattern, address)) return kDuplicateEmail;
    db_.execute({"pemails"}, "INSERT INTO pemails (PATTERN, EMAIL) VALUES (?, ?)", {pattern, address});
    return {};
}

std::string FwdPatterns::ChangeEmail(const std::string& pattern, const std::string& from, const std::string& to) {
    if (from == to) return {};
    if (!IsValidAddress(to)) return notAnAddress(to);
    const std::string address = db::fitColumn(db_, "pemails", "EMAIL", to);
    if (!FwdSameAddress(from, address) && hasEmail(pattern, address)) return kDuplicateEmail;
    // The row is found by exact text, so from has to be the address as stored, including its
    // letter case.
    db_.execute({"pemails"}, "UPDATE pemails SET EMAIL = ? WHERE PATTERN = ? AND EMAIL = ?", {address, pattern, from});
    return {};
}

// The addresses go with the pattern; left behind, they would reappear under a pattern later added
// with the same text.
void FwdPatterns::DeletePattern(const std::string& pattern) {
    db::Transaction t(db_, {"patterns", "pemails"});
    t.execute("DELETE FROM pemails WHERE PATTERN = ?", {pattern});
    t.execute("DELETE FROM patterns WHERE PATTERN = ?", {pattern});
    t.commit();
}

void FwdPatterns::DeleteEmail(const std::string& pattern, const std::string& email) {
    db_.execute({"pemails"}, "DELETE FROM pemails WHERE PATTERN = ? AND EMAIL = ?", {pattern, email});
}

std::vector<std::string> FwdPatterns::KnownAddresses() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : db_.select({"pemails"}, "SELECT EMAIL FROM pemails ORDER BY lower(EMAIL), EMAIL"))
        if (seen.insert(lowerAscii(r[0].asString())).second) out.push_back(r[0].asString());
    return out;
}

// Unlike AddEmail, skips invalid or present addresses without a message. Each insert is visible to
// the next hasEmail, so an address picked twice is stored once.
void FwdPatterns::AddKnown(const std::string& pattern, const std::vector<std::string>& picked) {
    for (const auto& a : picked)
        if (IsValidAddress(a) && !hasEmail(pattern, a))
            db_.execute({"pemails"}, "INSERT INTO pemails (PATTERN, EMAIL) VALUES (?, ?)", {pattern, a});
}

// --- editors ---

std::string FwdConstraintsError(const FwdConstraints& c) {
    // With always set the other fields are not looked at, so leftover dates cannot block OK.
    if (c.always) return {};
    // The order is judged only when both dates are set; a missing date is reported further down,
    // after the time check.
    if (c.startDate && c.stopDate && *c.stopDate < *c.startDate) return "The chosen start date is after the chosen stop date";
    // Equal times pass. A span over midnight is refused: 22:00 to 06:00 compares 21600 with 79200
    // seconds.
    if (secondsOf(c.stopTime) < secondsOf(c.startTime)) return "The chosen start time is after the chosen stop time";
    if (!c.startDate || !c.stopDate) return "You must choose a Start Date and Stop Date";
    return {};
}

// The chosen values are positions in recipients, not rule numbers. An empty number or a position
// out of range is ignored, and a number is added once per recipient, compared as exact text.
void FwdFilterTree::Add(const std::string& number, const std::vector<size_t>& chosen) {
    if (number.empty()) return;
    for (size_t r : chosen) {
        if (r >= recipients.size()) continue;
        auto& numbers = recipients[r].numbers;
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    }
}

void FwdFilterTree::DeleteNumbers(std::vector<std::pair<size_t, size_t>> chosen) {
    // Pairs are recipient position and number position, erased from the highest down so the
    // remaining positions stay valid. For (0,1) and (0,3), number 3 goes first and 1 still points
    // at the right entry.
    std::sort(chosen.rbegin(), chosen.rend());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    for (auto [r, n] : chosen)
        if (r < recipients.size() && n < recipients[r].numbers.size())
            recipients[r].numbers.erase(recipients[r].numbers.begin() + n);
}

void FwdFilterTree::DeleteAll() {
    for (auto& r : recipients) r.numbers.clear();
}

// One number under any recipient is enough. Recipients without numbers are allowed, and SetFilters
// stores them as unfiltered.
std::string FwdFilterTree::OkError() const {
    if (forwardAll) return {};
    for (const auto& r : recipients)
        if (!r.numbers.empty()) return {};
    return "You should either check \"Forward all faxes\" or enter at least one number in the filter list.";
}

// --- rules ---

std::vector<FwdRule> FwdRules::Load() {
    std::vector<FwdRule> out;
    for (const auto& r : db_.select({"forwarding"},
                                    "SELECT FF_INDEX, FF_SELECTED, FF_FAXTONUMBER, FF_RECIPIENT, FF_BEGINDATE, FF_ENDDATE, "
                                    "FF_BEGINTIME, FF_ENDTIME, FF_USEDATETIME, FF_FILTERED, FF_MODEMNUMBER "
                                    "FROM forwarding ORDER BY FF_INDEX")) {
        FwdRule rule;
        rule.index = r["FF_INDEX"].asInt();
        rule.selected = r["FF_SELECTED"].asBool();
        rule.faxNumber = r["FF_FAXTONUMBER"].asString();
        rule.recipient = r["FF_RECIPIENT"].asString();
        rule.beginDate = db::ReadDbDate(r["FF_BEGINDATE"]);
        rule.endDate = db::ReadDbDate(r["FF_ENDDATE"]);
        rule.beginTime = db::ReadDbTime(r["FF_BEGINTIME"]);
        rule.endTime = db::ReadDbTime(r["FF_ENDTIME"]);
        rule.useDateTime = r["FF_USEDATETIME"].asBool();
        rule.filtered = r["FF_FILTERED"].asBool();
        // A NULL modem stays unset instead of becoming 0; FwdRulesOkError refuses a selected rule
        // in that state.
        if (!r["FF_MODEMNUMBER"].isNull()) rule.modemNumber = r["FF_MODEMNUMBER"].asInt();
        out.push_back(std::move(rule));
    }
    return out;
}

int64_t FwdRules::AddRule() {
    // The last inserted row id belongs to a connection, so the insert and the question must go
    // through the same one.
    auto c = db_.connection({"forwarding"});
    c->execute("INSERT INTO forwarding DEFAULT VALUES");
    return c->lastInsertRowid();
}

// Leaves FF_FILTERED out, because SetFilters keeps that flag in step with the filter rows; writing
// it from a rule loaded earlier could undo a newer filter change.
void FwdRules::UpdateRule(const FwdRule& r) {
    db_.execute({"forwarding"},
                "UPDATE forwarding SET FF_SELECTED = ?, FF_FAXTONUMBER = ?, FF_RECIPIENT = ?, FF_BEGINDATE = ?, "
                "FF_ENDDATE = ?, FF_BEGINTIME = ?, FF_ENDTIME = ?, FF_USEDATETIME = ?, FF_MODEMNUMBER = ? WHERE FF_INDEX = ?",
                {r.selected, db::fitColumn(db_, "forwarding", "FF_FAXTONUMBER", r.faxNumber),
                 db::fitColumn(db_, "forwarding", "FF_RECIPIENT", r.recipient), dateValue(r.beginDate),
                 dateValue(r.endDate), timeValue(r.beginTime), timeValue(r.endTime), r.useDateTime,
                 r.modemNumber ? db::Value(*r.modemNumber) : db::Value(), r.index});
}

// A rule and its filter numbers are removed in one transaction, so a failure halfway does not
// leave filters without their rule.
void FwdRules::DeleteRules(const std::vector<int64_t>& rules) {
    db::Transaction t(db_, {"forwarding", "forwardingfilters"});
    for (int64_t rule : rules) {
        t.execute("DELETE FROM forwardingfilters WHERE FN_INDEX = ?", {rule});
        t.execute("DELETE FROM forwarding WHERE FF_INDEX = ?", {rule});
    }
    t.commit();
}

// Gives all the rules the same window, or none of them if a statement fails. Does no checking
// itself; FwdConstraintsError is the test for missing or reversed values.
void FwdRules::SetConstraints(const std::vector<int64_t>& rules, const FwdConstraints& c) {
    db::Transaction t(db_, {"forwarding"});
    for (int64_t rule : rules) {
        // Clears the old window as well as the switch, so no earlier dates remain in the rule.
        if (c.always)
            t.execute("UPDATE forwarding SET FF_USEDATETIME = 0, FF_BEGINDATE = NULL, FF_ENDDATE = NULL, "
                      "FF_BEGINTIME = NULL, FF_ENDTIME = NULL WHERE FF_INDEX = ?",
                      {rule});
        else
            t.execute("UPDATE forwarding SET FF_USEDATETIME = 1, FF_BEGINDATE = ?, FF_ENDDATE = ?, FF_BEGINTIME = ?, "
                      "FF_ENDTIME = ? WHERE FF_INDEX = ?",
                      {dateValue(c.startDate), dateValue(c.stopDate), db::DbTime(timeOf(c.startTime)),
                       db::DbTime(timeOf(c.stopTime)), rule});
    }
    t.commit();
}

// Row order returns the numbers in the order SetFilters inserted them.
std::vector<std::string> FwdRules::Filters(int64_t rule) {
    std::vector<std::string> out;
    for (const auto& r : db_.select({"forwardingfilters"},
                                    "SELECT FN_FROMNUMBER FROM forwardingfilters WHERE FN_INDEX = ? ORDER BY rowid", {rule}))
        out.push_back(r[0].asString());
    return out;
}

std::vector<FwdFilterRecipient> FwdRules::FilterRecipients(const std::vector<int64_t>& rules) {
    std::vector<FwdFilterRecipient> out;
    for (int64_t rule : rules) {
        const auto r = db_.select({"forwarding"}, "SELECT FF_RECIPIENT, FF_FAXTONUMBER FROM forwarding WHERE FF_INDEX = ?", {rule});
        // A rule deleted in the meantime is left out, so positions in the result need not match
        // positions in rules; the rule number travels with each entry.
        if (r.empty()) continue;
        out.push_back({rule, r[0][0].asString(), r[0][1].asString(), Filters(rule)});
    }
    return out;
}

// Replaces the filters instead of merging: the old numbers of the given rules are deleted first,
// then the tree's numbers are inserted, all in one transaction.
void FwdRules::SetFilters(const std::vector<int64_t>& rules, const FwdFilterTree& tree) {
    db::Transaction t(db_, {"forwarding", "forwardingfilters"});
    for (int64_t rule : rules) {
        t.execute("DELETE FROM forwardingfilters WHERE FN_INDEX = ?", {rule});
        if (tree.forwardAll) t.execute("UPDATE forwarding SET FF_FILTERED = 0 WHERE FF_INDEX = ?", {rule});
    }
    if (!tree.forwardAll) {
        for (const auto& r : tree.recipients) {
            // Old filters were deleted just for the given rules. For another recipient the inserts
            // would pile up on top of its existing rows.
            if (std::find(rules.begin(), rules.end(), r.index) == rules.end()) continue;
            // The flag follows the list: two numbers set it to 1, an empty list to 0.
            t.execute("UPDATE forwarding SET FF_FILTERED = ? WHERE FF_INDEX = ?", {!r.numbers.empty(), r.index});
            for (const auto& n : r.numbers)
                t.execute("INSERT INTO forwardingfilters (FN_FROMNUMBER, FN_INDEX) VALUES (?, ?)",
                          {db::cutToWidth(n, 100), r.index});
        }
    }
    t.commit();
}

std::vector<FwdReverseEntry> FwdRules::ReverseDetail() {
    std::vector<FwdReverseEntry> out;
    for (const auto& r : db_.select({"forwardingfilters", "forwarding"},
                                    "SELECT f.FN_FROMNUMBER, r.FF_INDEX, r.FF_RECIPIENT, r.FF_FAXTONUMBER "
                                    "FROM forwardingfilters f LEFT JOIN forwarding r ON r.FF_INDEX = f.FN_INDEX "
                                    "ORDER BY f.FN_FROMNUMBER, f.rowid")) {
        const std::string number = r[0].asString();
        // Rows arrive sorted by number, so comparing with the last entry is enough to group them.
        // 100 to A, 100 to B and 200 to A give two entries, the first with two recipients. Without
        // the sort a number could appear more than once.
        if (out.empty() || out.back().fromNumber != number) out.push_back({number, {}});
        // The left join gives a NULL rule when a filter's rule no longer exists; the number is
        // still listed, but without a recipient.
        if (!r[1].isNull()) out.back().recipients.emplace_back(r[2].asString(), r[3].asString());
    }
    return out;
}

// Reads the row with the lowest OPTS_INDEX, the same one SetOption writes. An empty table reads as
// off.
bool FwdRules::Option(const char* column) {
    const auto r = db_.select({"kvsoptions"}, std::string("SELECT ") + optionColumn(column) +
                                                  " FROM kvsoptions ORDER BY OPTS_INDEX LIMIT 1");
    return !r.empty() && r[0][0].asBool();
}

// With no row in kvsoptions the inner MIN is NULL, nothing matches and the switch is not stored.
void FwdRules::SetOption(const char* column, bool on) {
    db_.execute({"kvsoptions"},
                std::string("UPDATE kvsoptions SET ") + optionColumn(column) +
                    " = ? WHERE OPTS_INDEX = (SELECT MIN(OPTS_INDEX) FROM kvsoptions)",
                {on});
}

// --- checks of OK ---

std::string FwdBlankEntryError(const std::vector<const FwdRule*>& chosen) {
    // Two passes make a missing number come before a missing name: if the first rule lacks a name
    // and the second a number, the number is reported.
    for (const FwdRule* r : chosen)
        if (blank(r->faxNumber)) return kBlankNumber;
    for (const FwdRule* r : chosen)
        if (blank(r->recipient)) return kBlankName;
    return {};
}

std::string FwdRulesOkError(const std::vector<FwdRule>& rules, const std::vector<const FwdRule*>& chosen,
                            bool forwardingEnabled, const std::vector<FwdModem>& modems) {
    // The date check covers every rule that uses dates, selected or not, but is skipped while
    // forwarding is switched off.
    if (forwardingEnabled)
        for (const auto& r : rules) {
            if (!r.useDateTime) continue;
            const bool whole = r.beginDate && r.endDate && r.beginTime && r.endTime;
            // Testing whole first matters: the comparisons after it read the optional values,
            // which must all be set by then.
            if (!whole || *r.endDate < *r.beginDate || secondsOf(*r.endTime) < secondsOf(*r.beginTime))
                return "One or more dates or times are not valid.  When using dates and times for forwarding to other fax "
                       "machines, dates and times must be entered.  The end date cannot be before the begin date and the "
                       "end time cannot be before the begin time.";
        }
    // Here selected is the flag stored in the rule, while chosen is the separate list from the
    // caller. This check and the modem check run even when forwarding is off.
    for (const auto& r : rules)
        if (r.selected && (blank(r.faxNumber) || blank(r.recipient)))
            return "Forwarding Fax to Fax: A recipient name or fax number is blank.";
    for (const auto& r : rules) {
        if (!r.selected) continue;
        // The number must lie between 1 and the count of modems: with three modems, 0 and 4 are
        // refused. An unset number makes bad true at once, and that keeps the loop below from
        // reading it.
        bool bad = !r.modemNumber || *r.modemNumber < 1 || *r.modemNumber > int64_t(modems.size());
        for (const auto& m : modems)
            if (!bad && m.number == *r.modemNumber && m.function == 0) bad = true;
        if (bad) return "Forwarding Fax to Fax: An invalid or non-receiving modem has been selected.";
    }
    // The caller's chosen rules are checked last, and just while forwarding is on.
    if (forwardingEnabled) return FwdBlankEntryError(chosen);
    return {};
}

}  // namespace kv::ui
