// The archive manager's work on the archive tables. Each command opens its own connection
// with the files it needs attached, so that a row's copy and its delete commit together.
#include "maintenance/archivemanager.h"

#include "fax/imaging/faxconvfuncs.h"
#include "maintenance/archivecopy.h"
#include "maintenance/archivethread.h"
#include "platform/folders.h"
#include "storage/archivelist.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"
#include "platform/ignored.h"

#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// Creates, browses, empties and deletes fax archives, each a folder holding one table of sent and
// one of received faxes. OpenArchive sets name_ and folder_, on which the row commands depend:
// archiveFile throws while no folder is set. A command picks its table and column names with
// tablesOf, then opens a connection whose first file is reached as schema "main" and whose second
// is reached under the name given with it. Restoring and moving go through MoveRow, one
// transaction per row, so an error part way leaves the earlier rows moved. Questions to the user
// go through the Ask callback, and results come back as texts for the caller to show.
struct PageTables {
    const char* archive;  // sentarchive / recvarchive
    const char* working;  // kvssent / kvsrecv
    const char* key;
    const char* dateArchived;
    const char* timeArchived;
    const char* image;
    const char* log;
};

const PageTables kSentPage{"sentarchive", "kvssent", "FS_INDEX", "FS_DATEARCHIVED", "FS_TIMEARCHIVED",
                           "FS_APFBLOB", "FS_LOG"};
const PageTables kRecvPage{"recvarchive", "kvsrecv", "RF_INDEX", "RF_DATEARCHIVED", "RF_TIMEARCHIVED",
                           "RF_APFBLOB", "RF_LOG"};

const PageTables& tablesOf(ArchivePage page) { return page == ArchivePage::Sent ? kSentPage : kRecvPage; }

fs::path archiveTableFile(const fs::path& folder, const char* table) {
    return db::tableFilePath(folder, db::tableInfo(table));
}

std::unique_ptr<db::Connection> open(std::vector<db::Connection::FileRef> files) {
    return std::make_unique<db::Connection>(files, db::LockSettings{});
}

// Opens the one table file for this count alone; the connection closes on return. count(*) gives
// one row even for an empty table, so [0][0] is there to read.
int64_t countRows(const fs::path& folder, const char* table) {
    auto c = open({{table, archiveTableFile(folder, table)}});
    return c->select("SELECT count(*) FROM " + db::quoteIdent(table))[0][0].asInt();
}

std::string withThousands(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    // A comma goes in wherever the digits still to come are a multiple of three: 1234567 has
    // seven, so commas fall before index 1 and index 4, giving 1,234,567. Zero gives plain "0",
    // which DeleteArchive compares with.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

bool isDirectory(const std::string& folder) {
    std::error_code ec;
    // The error_code form gives false instead of throwing when the path cannot be examined, so
    // callers treat that like a missing folder.
    return !folder.empty() && fs::is_directory(folder, ec);
}

}  // namespace

std::string FormatRecordCount(int64_t n) { return withThousands(n); }

// Splits each path at its backslashes and walks down from the roots, reusing a node whose text
// matches exactly, case included. "A\B" and "A\C" give one root A with the children B and C, in
// order of first appearance. An empty path gives a node with empty text.
std::vector<FolderNode> BuildFolderTree(const std::vector<std::string>& folders) {
    std::vector<FolderNode> roots;
    for (const std::string& folder : folders) {
        std::vector<FolderNode>* level = &roots;
        size_t start = 0;
        // The last part sets start to size + 1, which ends the loop; with <= a trailing backslash
        // still yields an empty last part.
        while (start <= folder.size()) {
            size_t end = folder.find('\\', start);
            if (end == std::string::npos) end = folder.size();
            const std::string part = folder.substr(start, end - start);
            FolderNode* node = nullptr;
            for (auto& n : *level)
                if (n.text == part) node = &n;
            if (!node) {
                level->push_back({part, {}});
                // Taken after push_back, which may move the siblings in memory; no pointer to a
                // sibling is kept across it.
                node = &level->back();
            }
            level = &node->children;
            start = end + 1;
        }
    }
    return roots;
}

// Turns the path of a tree node back into the value of the FOLDER column: "Archives\Incoming
// Faxes\A\B" gives "A\B", and the page's top node gives "", which Rows takes as the rows without a
// folder.
std::string FolderOfNodePath(const std::string& nodePath) {
    for (const char* top : {"Archives\\Incoming Faxes", "Archives\\Outgoing Faxes"}) {
        const std::string prefix = top;
        if (nodePath == prefix) return "";
        if (nodePath.find(prefix + "\\") != std::string::npos) return nodePath.substr(prefix.size() + 1);
    }
    // "Archives" and its backslash take nine characters, so "Archives\X" gives "X" and "Archives"
    // alone gives "". A path with another beginning is returned as it is.
    if (nodePath.rfind("Archives", 0) == 0) return nodePath.size() > 9 ? nodePath.substr(9) : "";
    return nodePath;
}

// Leaves at the first obstacle with a warning; a declined question leaves without one. The archive
// is entered in the list only after both tables are made, so a failed attempt is not listed,
// though a folder or table made by then stays on disk.
ArchiveOutcome CreateArchive(const std::string& name, const std::string& folder, const Ask& ask) {
    ArchiveOutcome out;
    std::vector<std::string> list;
    GetArchiveList(list);
    for (const auto& existing : list)
        if (db::equalsNoCase(existing, name)) {
            out.warning = "You already have an archive named: " + name + ", please choose another name.";
            return out;
        }
    if (!IsValidArchiveName(name)) {
        out.warning = "The archive name: " + name + " cannot be used, please choose another name.";
        return out;
    }
    if (!isDirectory(folder)) {
        if (!ask("The folder: " + folder + " does not exist, do you want to create it ?")) return out;
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Success is judged by whether the folder is there now, not by the error code.
        if (!isDirectory(folder)) {
            out.warning = "The folder: " + folder + " could not be created";
            return out;
        }
    }
    // Each round checks that its SQL script is there before the tables of that kind are built, so
    // a missing script is reported by its path.
    for (const char* kind : {"R", "S"}) {
        const fs::path script = programFolder() / (kind[0] == 'S' ? "BuildSentArchive.sql" : "BuildRecvArchive.sql");
        std::error_code ec;
        if (!fs::is_regular_file(script, ec)) {
            out.warning = "The SQL File: " + script.string() + " could not be found";
            return out;
        }
        std::string message;
        if (!CreateArchiveTables(folder, kind, message)) {
            out.warning = message;
            return out;
        }
    }
    AddArchive(name, folder);
    out.done = true;
    out.information = "Archive: " + name + " has been created";
    return out;
}

ArchiveManager::ArchiveManager(fs::path dataFolder) : dataFolder_(std::move(dataFolder)) {}

ArchiveManager::~ArchiveManager() = default;

fs::path ArchiveManager::archiveFile(ArchivePage page) const {
    if (folder_.empty()) throw db::DbError(db::DbErrorKind::Usage, "No archive is open");
    return archiveTableFile(folder_, tablesOf(page).archive);
}

// When the folder is missing this returns false and the archive opened before stays open. True
// tells only that the folder exists, since errors from adding the column are swallowed.
bool ArchiveManager::OpenArchive(const std::string& name) {
    const std::string folder = GetArchivePath(name);
    if (!isDirectory(folder)) return false;
    name_ = name;
    folder_ = folder;
    // Archives older than the remote-assistant flag get the column; one that has it refuses.
    try {
        auto c = open({{"sentarchive", archiveTableFile(folder_, "sentarchive")}});
        c->exec("ALTER TABLE sentarchive ADD COLUMN FS_RAJOB BOOLEAN DEFAULT 0");
    } catch (const std::exception&) {
        kv::ignoreError("an archive that has the column already refuses to add it again");
    }
    return true;
}

std::vector<std::string> ArchiveManager::Folders(ArchivePage page) {
    const PageTables& t = tablesOf(page);
    auto c = open({{t.archive, archiveFile(page)}});
    std::vector<std::string> out;
    // Rows with a null or empty FOLDER are left out here; Rows returns them when asked for the
    // folder "".
    for (const db::Row& r : c->select("SELECT DISTINCT FOLDER FROM " + db::quoteIdent(t.archive) +
                                      " WHERE FOLDER IS NOT NULL AND FOLDER <> '' ORDER BY FOLDER"))
        out.push_back(r[0].asString());
    return out;
}

std::vector<db::Row> ArchiveManager::Rows(ArchivePage page, const std::string& folder) {
    const PageTables& t = tablesOf(page);
    auto c = open({{t.archive, archiveFile(page)}});
    // The image and log columns stay out of the listing, so a row's values follow the table's
    // column order without those two. ExtractImage reads an image by its key.
    const auto columns = ColumnsOf(*c, {"main", t.archive}, {t.image, t.log});
    return c->select("SELECT " + ColumnList(columns) + " FROM " + db::quoteIdent(t.archive) +
                         " WHERE ifnull(FOLDER, '') = ? ORDER BY " + t.key,
                     {folder});
}

std::vector<ArchiveSummaryRow> ArchiveManager::Summary() {
    std::vector<std::string> list;
    GetArchiveList(list);
    std::vector<ArchiveSummaryRow> out;
    for (const auto& name : list) {
        const std::string folder = GetArchivePath(name);
        // The counts are stored as formatted text, received before sent; DeleteArchive later tests
        // them against "0".
        out.push_back({name, folder, withThousands(countRows(folder, "recvarchive")),
                       withThousands(countRows(folder, "sentarchive"))});
    }
    return out;
}

std::string ArchiveManager::DeleteQuestion(int n) {
    return "Delete " + std::to_string(n) + " item(s), Are You Sure ?";
}

std::string ArchiveManager::RestoreQuestion() {
    return "This operation will move the selected items from this archive to the korvel fax database, Continue ?";
}

std::string ArchiveManager::MoveQuestion(const std::string& target) const {
    return "The selected items will be moved from archive: " + name_ + "\nto archive: " + target + ", Continue ?";
}

// No transaction spans the loop, so rows deleted before an error stay deleted. A key that is no
// longer there is passed over without a progress call, so the last count reported may be below n.
int ArchiveManager::DeleteRows(ArchivePage page, const std::vector<int64_t>& keys, const ArchiveProgress& progress) {
    const PageTables& t = tablesOf(page);
    auto c = open({{t.archive, archiveFile(page)}});
    const int n = static_cast<int>(keys.size());
    int count = 0;
    for (int64_t k : keys) {
        if (c->execute("DELETE FROM " + db::quoteIdent(t.archive) + " WHERE " + t.key + " = ?", {k}) == 0) continue;
        ++count;
        if (progress)
            progress(count, n, "Deleting item " + withThousands(count) + " of " + withThousands(n));
    }
    return count;
}

int ArchiveManager::RestoreRows(ArchivePage page, const std::vector<int64_t>& keys, const ArchiveProgress& progress) {
    const PageTables& t = tablesOf(page);
    // The working table's file is attached under the table's own name, hence the TableRef with the
    // same schema and table below.
    auto c = open({{t.archive, archiveFile(page)}, {t.working, archiveTableFile(dataFolder_, t.working)}});
    const TableRef archive{"main", t.archive};
    const TableRef working{t.working, t.working};
    // The working table gives each row a new key; the archive's date and time stay behind.
    const auto columns = ColumnsOf(*c, archive, {t.key, t.dateArchived, t.timeArchived});
    const int n = static_cast<int>(keys.size());
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // Reports the position in the list before the move, whereas count takes in only rows that
        // were moved: with three keys of which one is gone, progress ends at 3 of 3 and 2 is
        // returned.
        if (progress) progress(i + 1, n, "Restoring " + std::to_string(i + 1) + " of " + std::to_string(n));
        if (MoveRow(*c, archive, t.key, working, columns, keys[size_t(i)]) != 0) ++count;
    }
    (page == ArchivePage::Sent ? sentRestored : receivedRestored) = true;
    return count;
}

// Returns the number of rows moved. The warning is set only when the target's folder is missing,
// and then nothing has been opened or changed; database errors are thrown.
int ArchiveManager::MoveRows(ArchivePage page, const std::vector<int64_t>& keys, const std::string& target,
                             std::string& warning, const ArchiveProgress& progress) {
    const PageTables& t = tablesOf(page);
    const std::string targetFolder = GetArchivePath(target);
    if (!isDirectory(targetFolder)) {
        warning = "The destination directory: " + targetFolder + " for archive: " + target + " does not exist !";
        return 0;
    }
    // Both archives use the same table name, so the schema names "main" and "target" are what
    // tells the two apart in the SQL.
    auto c = open({{t.archive, archiveFile(page)}, {"target", archiveTableFile(targetFolder, t.archive)}});
    const TableRef from{"main", t.archive};
    const TableRef to{"target", t.archive};
    // Comes before ColumnsOf, so the column list is read from the source table as this call leaves
    // it.
    UpgradeArchiveTable(*c, "main", t.archive, "target", t.archive);
    // The archive date and time travel with the row; the target gives it a new key.
    const auto columns = ColumnsOf(*c, from, {t.key});
    const int n = static_cast<int>(keys.size());
    int count = 0;
    for (int64_t k : keys) {
        if (MoveRow(*c, from, t.key, to, columns, k) == 0) continue;
        ++count;
        if (progress) progress(count, n, "Moving: " + std::to_string(k));
    }
    return count;
}

// Writes the stored fax to apfFile and converts it to a TIFF beside it, so "x.apf" gives "x.tif".
// An empty path means failure: with a warning when extraction or conversion failed, without one
// when the key is not in the table.
fs::path ArchiveManager::ExtractImage(ArchivePage page, int64_t key, const fs::path& apfFile, std::string& warning,
                                      std::string* leftOut) {
    const PageTables& t = tablesOf(page);
    // Called only for its exception; the path is not used. Without it an empty folder_ would go to
    // the Database below.
    archiveFile(page);  // an archive is open
    // The image column holds the fax file zipped, as in the working tables.
    db::Database archive(folder_);
    db::Table table(archive, t.archive);
    table.open();
    if (!table.locate(t.key, key)) return {};
    std::string reason;
    if (!db::ExtractBlobToFileChecked(table, t.image, apfFile, reason)) {
        warning = "The image could not be extracted";
        return {};
    }
    fs::path tiff = apfFile;
    tiff.replace_extension(".tif");
    std::string lost;
    if (!fax::UnpackApfToTiffWithError(apfFile.string(), tiff.string(), lost)) {
        warning = "File could not be converted to tif format";
        return {};
    }
    // Filled on success only, so it means nothing to the caller when an empty path is returned.
    if (leftOut) *leftOut = lost;
    return tiff;
}

ArchiveOutcome ArchiveManager::DeleteArchive(const ArchiveSummaryRow& row, const Ask& ask, std::string& lastArchive,
                                             std::string& autoArchiveName) {
    ArchiveOutcome out;
    const std::string& name = row.name;
    // Any spelling of the default archive's name reaches its folder.
    if (db::equalsNoCase(name, kDefaultArchive)) {
        out.warning = "You cannot delete the default archive";
        return out;
    }
    const std::string folder = GetArchivePath(name);
    // Counted again: the automatic archive thread may have filled it since the summary.
    const bool exists = ArchiveExists(name);
    // The summary's texts are tested first, and a non-zero one settles it without opening a file.
    // The fresh count runs only for an archive that still exists, since countRows opens its table
    // files.
    if (row.recvCount != "0" || row.sentCount != "0" ||
        (exists && (countRows(folder, "recvarchive") != 0 || countRows(folder, "sentarchive") != 0))) {
        out.warning = "The Archive: " + name +
                      " is not empty.\n\nYou cannot delete an archive that contains data, \neither delete the records "
                      "from the archive or \nrestore the records to the korvel fax database\nand then delete the "
                      "archive.";
        return out;
    }
    if (!ask("Delete Archive: " + name + ", Are You Sure ?")) return out;
    // Deleting the open archive closes it first and points lastArchive at the default, which is
    // then opened further down. When another archive is open, lastArchive keeps the caller's
    // value.
    if (db::equalsNoCase(name_, name)) {
        name_.clear();
        folder_.clear();
        lastArchive = kDefaultArchive;
    }
    if (!folder.empty()) {
        for (const char* table : {"sentarchive", "recvarchive"})
            for (const char* ext : {".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk"})
                ForceDeleteFile((fs::path(folder) / (std::string(table) + ext)).string());
    }
    // The folder was looked up at the top, so it is still known here once the name has left the
    // list.
    RemoveArchive(name);
    if (db::equalsNoCase(autoArchiveName, name)) autoArchiveName = kDefaultArchive;
    OpenArchive(lastArchive);
    std::error_code ec;
    // fs::remove takes away only an empty directory, so a folder holding other files survives and
    // the information text says it was not removed. The archive counts as deleted either way.
    const bool removed = !folder.empty() && fs::remove(folder, ec) && !ec;
    out.done = true;
    out.information = removed ? "The archive: " + name + " has been deleted and the directory: " + folder +
                                    " has been removed"
                              : "The archive: " + name + " has been deleted, the directory: " + folder +
                                    " was not removed";
    return out;
}

}  // namespace kv::maintenance
