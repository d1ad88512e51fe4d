// Data merge. The source table is attached to a connection on the server's table, so that
// the copy is one statement per row inside one transaction, each row under a savepoint of
// its own so a failing row leaves the others.
#include "maintenance/datamerge.h"

#include "maintenance/archivecopy.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/zipblob.h"
#include "platform/ignored.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// Lists the faxes of a source table with a tick per row, then copies the ticked ones into the data
// folder's own table. ChooseFolder and ChooseZip settle where the source lies, SetKind settles
// which table is read, and all three go through Open to refill the list. Merge works from that
// list and looks each ticked row up again in the source by its key, so list and source must still
// belong together. The functions that choose a source return an empty string when there is nothing
// to warn about.
std::string withThousands(int64_t n) { return FormatRecordCount(n); }

// Both folders with a trailing separator, compared lower-cased.
bool sameFolder(const fs::path& a, const fs::path& b) {
    auto norm = [](const fs::path& p) {
        std::error_code ec;
        fs::path c = fs::weakly_canonical(p, ec);
        // Resolving first makes links and dot segments that lead to one folder compare equal; a
        // path that cannot be resolved is compared as it was given.
        return db::lowerAscii((ec ? p : c).string() + "/");
    };
    return norm(a) == norm(b);
}

}  // namespace

DataMerge::DataMerge(fs::path dataFolder) : dataFolder_(std::move(dataFolder)) {}

// Defined here because the header only declares PrivateTempFolder, and the unique_ptr needs the
// complete type to destroy it.
DataMerge::~DataMerge() = default;

const char* DataMerge::table() const { return kind_ == MergeKind::Sent ? "kvssent" : "kvsrecv"; }

// Worked out from source_ and kind_ on each call, so it follows a change of either.
fs::path DataMerge::sourceFile() const { return db::tableFilePath(source_, db::tableInfo(table())); }

std::string DataMerge::SecondColumnCaption() const {
    return kind_ == MergeKind::Received ? "Received From" : "Sent To";
}

std::string DataMerge::ChooseFolder(const fs::path& folder) {
    if (folder.empty()) {
        source_.clear();
        rows_.clear();
        return "";
    }
    // Refused before any member changes, so the source listed earlier stays in place.
    if (sameFolder(folder, dataFolder_)) return "You cannot import from the fax server's current data path";
    // An earlier archive's folder is given up here. zip_ is cleared as well because Open chooses
    // its wording for a missing table by it.
    unpacked_.reset();
    zip_.clear();
    source_ = folder;
    return Open();
}

std::string DataMerge::ChooseZip(const fs::path& zip, const db::ExtractProgress& extracting) {
    // Unpacked apart from everything else, so that no entry can replace a file of ours.
    std::unique_ptr<PrivateTempFolder> folder;
    try {
        // Held in a local until the table is known to be there, so an early return drops the new
        // folder and leaves unpacked_ as it was.
        folder = std::make_unique<PrivateTempFolder>("merge");
        db::ExtractArchive(zip, folder->path(), {}, extracting);
    } catch (const std::exception&) {
        source_.clear();
        rows_.clear();
        return "The required files could not be extracted from the zip file";
    }
    std::error_code ec;
    // An archive can unpack without error and still lack the table of the current kind.
    if (!fs::is_regular_file(db::tableFilePath(folder->path(), db::tableInfo(table())), ec)) {
        source_.clear();
        rows_.clear();
        return "The required files could not be extracted from the zip file";
    }
    zip_ = zip;
    // The member now owns the folder that source_ points into; the two must change together, or
    // the source would name a folder that is gone.
    unpacked_ = std::move(folder);
    source_ = unpacked_->path();
    return Open();
}

// Without a source only the kind is noted, and the next source chosen is listed with it.
std::string DataMerge::SetKind(MergeKind kind) {
    kind_ = kind;
    if (source_.empty()) return "";
    return Open();
}

// Refills rows_ for the current source_ and kind_. On failure source_ is cleared, so a later
// SetKind has nothing to reopen until a source is chosen again.
std::string DataMerge::Open() {
    rows_.clear();
    recordCount_ = 0;
    std::error_code ec;
    // The engine keeps a table in one file.
    if (!fs::is_regular_file(sourceFile(), ec)) {
        const bool fromZip = !zip_.empty();
        source_.clear();
        return fromZip ? "The Current Zip File does not contain all the required files for merging"
                       : "One of more required files does not exist in the folder you selected";
    }
    const std::string t = table();
    const bool sent = kind_ == MergeKind::Sent;
    // Both statements yield the same six columns in the same order, so one loop can read either by
    // position.
    const std::string sql = sent ? "SELECT FS_SENTTO, FS_FAXNUMBER, FS_DATESENT, FS_TIMESENT, FS_RESULT, FS_INDEX "
                                   "FROM kvssent ORDER BY FS_INDEX"
                                 : "SELECT 'N/A', RF_RECVFROM, RF_DATERECV, RF_TIMERECV, RF_RESULT, RF_INDEX "
                                   "FROM kvsrecv ORDER BY RF_INDEX";
    try {
        db::Connection c({{t, sourceFile()}}, db::LockSettings{});
        for (const db::Row& r : c.select(sql)) {
            MergeListRow row;
            row.sentTo = r[0].asString();
            row.faxNumber = r[1].asString();
            row.date = r[2].asString();
            row.time = r[3].asString();
            row.result = r[4].asString();
            row.key = r[5].asInt();
            rows_.push_back(std::move(row));
        }
    } catch (const db::DbError& e) {
        // Another program's file, a newer version's or a damaged one: refused as a source,
        // and left as it is.
        rows_.clear();
        source_.clear();
        return e.what();
    }
    recordCount_ = static_cast<int64_t>(rows_.size());
    return "";
}

void DataMerge::CheckAll(bool on) {
    for (auto& r : rows_) r.merge = on;
}

// This takes ticks away and sets none: a row with the result "ok" that was unticked by hand stays
// unticked.
void DataMerge::UncheckFailures() {
    for (auto& r : rows_)
        if (lowerAscii(trimBlanks(r.result)) != "ok") r.merge = false;
}

int DataMerge::CheckedCount() const {
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(), [](const MergeListRow& r) { return r.merge; }));
}

std::string DataMerge::SelectedText() const { return withThousands(CheckedCount()) + " Records selected"; }

std::string DataMerge::RecordCountText() const { return "Record Count: " + withThousands(recordCount_); }

// Nothing is written before the first question is accepted, and nothing is kept before the second.
// The transaction stays open while the second question waits.
MergeOutcome DataMerge::Merge(const Ask& ask, const std::function<void(const MergeProgress&)>& progress) {
    MergeOutcome out;
    const int total = CheckedCount();
    if (total == 0) {
        out.warning = "No records have been selected for merging";
        return out;
    }
    if (!ask(withThousands(total) + " will be merged, Continue ?")) return out;

    const std::string t = table();
    const std::string key = kind_ == MergeKind::Sent ? "FS_INDEX" : "RF_INDEX";
    db::Connection c({{t, db::tableFilePath(dataFolder_, db::tableInfo(t))}, {"source", sourceFile()}},
                     db::LockSettings{});
    const TableRef from{"source", t};
    const TableRef to{"main", t};
    // Columns the server's table does not have are left out; the server's table gives new keys.
    const auto targetColumns = ColumnsOf(c, to);
    // One list serves both the insert and the select, so the column order of the two files may
    // differ. Names match without letter case.
    std::vector<std::string> columns;
    for (const auto& name : ColumnsOf(c, from, {key}))
        for (const auto& have : targetColumns)
            if (db::equalsNoCase(name, have)) columns.push_back(name);
    const std::string list = ColumnList(columns);

    // The write lock is taken at once, so a competing writer shows up here and not after rows have
    // been copied.
    c.exec("BEGIN IMMEDIATE");
    std::string working;
    auto tell = [&](size_t i) {
        // The total cannot be zero here, as Merge returned early for that. Failing rows do not
        // count: with 4 ticked and 1 failing, the last value is 3 * 100 / 4 = 75.
        if (progress) progress({i, working, out.merged * 100 / total});
    };
    for (size_t i = 0; i < rows_.size(); ++i) {
        MergeListRow& row = rows_[i];
        if (!row.merge) {
            row.status = "Skipped";
            tell(i);
            continue;
        }
        // The number follows the rows merged, not the rows tried, so the row after a failing one
        // shows the same number again.
        working = "Working on " + withThousands(out.merged + 1) + " of " + withThousands(total);
        row.status = "Merging...";
        tell(i);
        c.exec("SAVEPOINT mergerow");
        try {
            const int64_t n = c.execute("INSERT INTO " + to.sql() + " (" + list + ") SELECT " + list + " FROM " +
                                            from.sql() + " WHERE " + key + " = ?",
                                        {row.key});
            c.exec("RELEASE mergerow");
            if (n == 1) {
                ++out.merged;
                row.status = "Merged";
            }
        } catch (const std::exception& e) {
            row.status = "Error: " + std::string(e.what());
            // ROLLBACK TO undoes the row but keeps the savepoint open. Without the RELEASE after
            // it, the next row's savepoint would nest inside this one.
            c.exec("ROLLBACK TO mergerow");
            c.exec("RELEASE mergerow");
        }
        tell(i);
    }
    if (!ask("Do you want to commit the merged records ?")) {
        // out.merged keeps its count after a discard; committed is what tells whether the rows
        // stayed.
        c.exec("ROLLBACK");
        out.information = "Changes were discarded";
        return out;
    }
    try {
        c.exec("COMMIT");
        out.committed = true;
        out.information = "Changes were saved";
    } catch (const std::exception& e) {
        // A failed COMMIT may leave the transaction open or already ended, so the rollback is
        // tried and its own error dropped; the commit's error is the one reported.
        try {
            c.exec("ROLLBACK");
        } catch (...) {
            kv::ignoreError("the engine rolled back on its own");
        }
        out.warning = "Sorry, your changes could not be saved due to error: " + std::string(e.what());
    }
    return out;
}

}  // namespace kv::maintenance
