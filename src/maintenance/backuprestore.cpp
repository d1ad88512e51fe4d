// File lists, the group rule, the backup history and the restore of the backup and
// restore dialog.
#include "maintenance/backuprestore.h"

#include "maintenance/threadpurge.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/sharedfiles.h"
#include "storage/settings.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/zipblob.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// The result keeps its leading dot and is empty for a name without an extension, so callers
// compare against ".dat" rather than "dat".
std::string lowerExtension(const std::string& name) {
    return db::lowerAscii(fs::path(name).extension().string());
}

std::string stemOf(const std::string& name) {
    return fs::path(name).stem().string();
}

// Changes every row whose name matches, ignoring case. A name that is not listed changes nothing,
// so callers can try names that may not exist.
void setByName(std::vector<RestoreRow>& rows, const std::string& name, bool state) {
    for (auto& r : rows)
        if (db::equalsNoCase(r.name, name)) r.selected = state;
}

// `type` is the only difference between the two public listings. Rows start unselected, and an
// error from reading the archive passes through to the caller.
std::vector<RestoreRow> listWith(const fs::path& archive, std::string (*type)(const std::string&)) {
    std::vector<RestoreRow> rows;
    for (const ArchiveEntry& e : ListArchive(archive)) rows.push_back({e.name, e.size, e.compressedSize, type(e.name), false});
    return rows;
}


// Copies a plain file over `to` through a new file renamed into place, so that a link
// lying at `to` is replaced rather than followed.
void copyReplacing(const fs::path& from, const fs::path& to) {
    if (!copyFileInto(from.string(), to.string()))
        throw fs::filesystem_error("Cannot replace", to, std::error_code(errno, std::generic_category()));
}

}  // namespace

// An unknown extension counts as a data file here, whereas ZipEntryType falls back to a blob file.
// The two cannot be swapped for each other.
std::string SetEntryType(const std::string& name) {
    const std::string ext = lowerExtension(name);
    if (ext == ".blb") return "Blob File";
    if (ext == ".idx") return "Index File";
    return "Data File";
}

std::string ZipEntryType(const std::string& name) {
    const std::string ext = lowerExtension(name);
    if (ext == ".dat") return "Data File";
    if (ext == ".idx") return "Index File";
    return "Blob File";
}

std::vector<RestoreRow> ListSetFiles(const fs::path& archive) {
    return listWith(archive, &SetEntryType);
}

std::vector<RestoreRow> ListZipFiles(const fs::path& archive) {
    return listWith(archive, &ZipEntryType);
}

// The row at `changed` must already hold its new state, which is copied to its relatives whether
// it was switched on or off. Selecting "kvssent.dat" also selects "kvssent.idx" and "kvssent.blb",
// then the same three extensions of "sentlogs". setByName does not apply the rule again, so the
// mutual partner pairs cannot loop. An index past the end is ignored.
void ApplyGroupRule(std::vector<RestoreRow>& rows, size_t changed) {
    if (changed >= rows.size()) return;
    const std::string name = rows[changed].name;
    const bool state = rows[changed].selected;
    const std::string ext = lowerExtension(name);
    const std::string stem = stemOf(name);
    if (ext == ".dat" || ext == ".idx" || ext == ".blb")
        for (const char* other : {".dat", ".idx", ".blb"})
            if (ext != other) setByName(rows, stem + other, state);
    // A fax table and its log table travel together.
    static const std::pair<const char*, const char*> partners[] = {
        {"kvssent", "sentlogs"}, {"sentlogs", "kvssent"}, {"kvsrecv", "recvlogs"}, {"recvlogs", "kvsrecv"}};
    // The partner names are lower case and compared exactly, so the stem has to be lowered first.
    const std::string lowerStem = db::lowerAscii(stem);
    for (const auto& [table, partner] : partners)
        if (lowerStem == table)
            for (const char* e : {".dat", ".idx", ".blb"}) setByName(rows, std::string(partner) + e, state);
}

int SelectedCount(const std::vector<RestoreRow>& rows) {
    int n = 0;
    for (const auto& r : rows) n += r.selected;
    return n;
}

std::string SelectionCountText(const std::vector<RestoreRow>& rows) {
    return FormatCount(SelectedCount(rows)) + " File(s) Selected";
}

// Asks the file system first, which sees through links and different spellings of one folder. If
// that says no or fails, for instance because a folder does not exist, the normalized path texts
// decide. An empty path on either side never matches.
bool IsDataFolder(const fs::path& choice, const fs::path& dataFolder) {
    if (choice.empty() || dataFolder.empty()) return false;
    std::error_code ec;
    if (fs::equivalent(choice, dataFolder, ec)) return true;
    // Resolves the part of the path that exists and tidies the rest, or works on the text alone if
    // that fails. Trailing slashes go, so "/data/" equals "/data", but a lone "/" is kept.
    auto norm = [](const fs::path& p) {
        std::error_code e;
        fs::path n = fs::weakly_canonical(p, e);
        if (e) n = p.lexically_normal();
        std::string s = n.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    };
    return norm(choice) == norm(dataFolder);
}

// A file that cannot be opened gives an empty history. Lines without exactly six tab-separated
// columns are dropped. An empty column in the middle still counts, but an empty last one is not
// produced by the split, so such a line is dropped too.
std::vector<HistoryRow> LoadHistory(const fs::path& file) {
    std::vector<HistoryRow> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) cols.push_back(c);
        if (cols.size() != 6) continue;
        rows.push_back({cols[0], cols[1], cols[2], cols[3], cols[4], cols[5]});
    }
    return rows;
}

void SaveHistory(const fs::path& file, const std::vector<HistoryRow>& rows) {
    std::ostringstream out;
    for (const auto& r : rows)
        out << r.when << '\t' << r.location << '\t' << r.files << '\t' << r.totalSize << '\t' << r.compressedSize
            << '\t' << r.ratio << '\n';
    // Replaced whole; a link at its name in the data folder is refused, never written through.
    if (!writeWholeFile(file.string(), out.str())) throw std::runtime_error("Cannot write " + file.string());
}

// Rounds to tenths in integer form: 1234 over 500 gives 25 tenths, hence "2.5:1". Below one the
// leading zero is omitted, so 300 over 1000 gives ".3:1". A compressed size of zero gives "?:?"
// instead of a division by zero.
std::string RatioText(uint64_t total, uint64_t compressed) {
    if (compressed == 0) return "?:?";
    const long long tenths = std::llround(double(total) * 10.0 / double(compressed));
    const long long whole = tenths / 10;
    return (whole ? std::to_string(whole) : std::string()) + "." + std::to_string(tenths % 10) + ":1";
}

namespace {
// Reads back a formatted count by skipping everything but digits, so "1,234" gives 1234 and text
// without digits gives 0.
uint64_t digitsOf(const std::string& text) {
    uint64_t n = 0;
    for (char c : text)
        if (c >= '0' && c <= '9') n = n * 10 + uint64_t(c - '0');
    return n;
}

// Gives the sums over all entries, or zero for both when the archive cannot be read; a partial sum
// is never returned.
void archiveSizes(const fs::path& archive, uint64_t& total, uint64_t& compressed) {
    total = compressed = 0;
    try {
        for (const ArchiveEntry& e : ListArchive(archive)) {
            total += e.size;
            compressed += e.compressedSize;
        }
    } catch (const std::exception&) {
        total = compressed = 0;
    }
}
}  // namespace

// The compressed size is that of the archive file itself, not the sum over its entries, which is
// computed but not used here. RefreshHistorySizes uses the entry sum instead.
HistoryRow MakeHistoryRow(const std::string& when, const fs::path& folder, int files) {
    const fs::path archive = folder / kBackupSetName;
    uint64_t total = 0, entriesCompressed = 0;
    archiveSizes(archive, total, entriesCompressed);
    std::error_code ec;
    const uint64_t size = fs::file_size(archive, ec);
    // On an error file_size returns a huge value rather than zero, so `ec` must be checked before
    // the size is used.
    const uint64_t compressed = ec ? 0 : size;
    return {when, folder.string(), FormatCount(files), FormatCount(int64_t(total)), FormatCount(int64_t(compressed)),
            RatioText(total, compressed)};
}

// Recomputes only rows with a zero size or the ratio "0:1". A row whose archive is gone keeps its
// old texts. The changes stay in memory; saving them is up to the caller.
void RefreshHistorySizes(std::vector<HistoryRow>& rows) {
    for (auto& r : rows) {
        std::string ratio = r.ratio;
        while (!ratio.empty() && ratio.back() == ' ') ratio.pop_back();
        while (!ratio.empty() && ratio.front() == ' ') ratio.erase(ratio.begin());
        if (digitsOf(r.totalSize) != 0 && digitsOf(r.compressedSize) != 0 && ratio != "0:1") continue;
        const fs::path archive = fs::path(r.location) / kBackupSetName;
        std::error_code ec;
        if (!fs::exists(archive, ec)) continue;
        uint64_t total = 0, compressed = 0;
        archiveSizes(archive, total, compressed);
        r.totalSize = FormatCount(int64_t(total));
        r.compressedSize = FormatCount(int64_t(compressed));
        r.ratio = RatioText(total, compressed);
    }
}

fs::path HistoryFile(const fs::path& dataFolder) {
    return dataFolder / "backuphistory.log";
}

// The history, the last-backup entries and the remembered level change only after every listed
// file was copied and packed. On failure the result carries the message and `complete` is not set.
ManualBackupResult ManualBackup(db::Tdm& dm, const fs::path& folder, int level, const std::string& when,
                                std::vector<HistoryRow>& history, const BackupProgress& progress) {
    ManualBackupResult out;
    std::vector<std::string> files;
    const fs::path data = dm.database().folder();
    for (db::Table* t : dm.tables()) {
        const fs::path file = dm.database().filePath(t->name());
        std::error_code ec;
        if (fs::exists(file, ec)) files.push_back(file.string());
    }
    out.outcome = BackupTableFiles(files, data, folder, level, OnCopyFailure::Abort, progress);
    // Having no table file at all also counts as a failed copy phase; otherwise zero copied of
    // zero listed would pass as success.
    if (out.outcome.copied != out.outcome.listed || out.outcome.listed == 0) {
        out.failure = "Backup is aborting, copy phase failed";
        return out;
    }
    if (out.outcome.packed != out.outcome.copied) {
        out.failure = "Backup Aborted, File compress failed";
        return out;
    }
    out.complete = true;
    history.push_back(MakeHistoryRow(when, folder, out.outcome.copied));
    SaveHistory(HistoryFile(data), history);
    IniFile ini = SettingsIni();
    ini.writeString("backup", "lastbackup", when);
    ini.writeString("backup", "lastlocation", folder.string());
    Settings().ManualBackupPackLevel = level;
    return out;
}

// Walks the history backwards because ManualBackup appends, so the newest backup comes first. Each
// archive appears once with its latest date: folders A, B, A in the history give the last A, then
// B. Archives no longer on disk are left out.
std::vector<SetRow> BuildSetList(const std::vector<HistoryRow>& history) {
    std::vector<SetRow> out;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        const std::string archive = (fs::path(it->location) / kBackupSetName).string();
        std::error_code ec;
        if (!fs::exists(archive, ec)) continue;
        bool listed = false;
        for (const auto& s : out) listed = listed || s.archive == archive;
        if (!listed) out.push_back({archive, it->when});
    }
    return out;
}

// Closes all tables first, since their files are about to be replaced, and reopens them on success
// and on error alike. A file that fails is added to `failed` and the rest continue; a failed
// extraction ends the restore with the exception. `dm` may be null, and then nothing is closed or
// reopened.
RestoreOutcome RestoreFiles(const fs::path& archive, const std::vector<RestoreRow>& rows, const fs::path& dataFolder,
                            db::Tdm* dm, const RestoreEvents& events) {
    auto status = [&](const std::string& s) {
        if (events.status) events.status(s);
    };
    auto progress = [&](int p) {
        if (events.progress) events.progress(p);
    };
    RestoreOutcome out;
    const int selected = SelectedCount(rows);
    PrivateTempFolder temp("restore");
    if (dm) {
        dm->closeAll();
        if (dm->hasFolder()) dm->database().closeConnections();
    }
    // A failure to reopen becomes a warning, so it cannot replace the original error when this
    // runs from the catch block below.
    auto reopen = [&] {
        if (!dm) return;
        try {
            dm->ForceAllTablesOpen();
        } catch (const std::exception& e) {
            if (events.warning) events.warning(e.what());
        }
    };
    try {
        status("Extracting files to temporary folder...");
        // The whole archive is unpacked, not just the selected rows, before the first file in the
        // data folder is touched.
        const auto extracted = db::ExtractArchive(archive, temp.path());
        status(std::to_string(extracted.size()) + " files extracted");
        int handled = 0;
        for (const RestoreRow& row : rows) {
            if (!row.selected) continue;
            const fs::path from = temp.path() / fs::path(row.name).filename();
            const db::TableInfo* info = db::findTable(row.name);
            // A name that belongs to a known table goes to that table's own file; any other lands
            // directly in the data folder, with folder parts of its name dropped.
            const fs::path to = info ? db::tableFilePath(dataFolder, *info) : dataFolder / fs::path(row.name).filename();
            status("Restoring: " + to.string());
            try {
                std::error_code ec;
                // Thrown to the handler just below, so a missing entry counts as one failed file
                // and the loop goes on.
                if (!fs::is_regular_file(from, ec)) throw std::runtime_error("not in the archive");
                // A table is written into its live file through SQLite; the copy must be
                // one of our table files, or nothing happens to the table.
                if (info) db::copyTableFile(from, to);
                else copyReplacing(from, to);
                ++out.restored;
            } catch (const std::exception&) {
                out.failed.push_back(row.name);
                if (events.warning) events.warning("File: " + row.name + " could not be replaced");
            }
            ++handled;
            // Failed files count as handled too, so three selected files report 33, 66 and 100
            // whatever their outcome.
            progress(selected ? handled * 100 / selected : 100);
        }
        status("Deleting temporary files...");
    } catch (...) {
        reopen();
        throw;
    }
    reopen();
    status("");
    return out;
}

}  // namespace kv::maintenance
