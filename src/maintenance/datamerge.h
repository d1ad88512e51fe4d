// Data merge without its window: the sent or received faxes of another data folder, or of a
// zip archive holding that table, listed with a tick per row and copied by column name into
// the server's own table in one transaction that the administrator commits or discards. A
// zip archive is unpacked through the one safe extractor into a private temporary folder.
#pragma once

#include "maintenance/archivemanager.h"  // Ask
#include "storage/zipblob.h"            // ExtractProgress

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {
class PrivateTempFolder;
}

namespace kv::maintenance {

enum class MergeKind { Sent, Received };

struct MergeListRow {
    bool merge = false;
    std::string sentTo;  // "N/A" for received faxes
    std::string faxNumber, date, time, result;
    int64_t key = 0;
    std::string status;  // "", "Skipped", "Merging...", "Merged", "Error: " + message
};

// Where a merge is: the list row whose status just changed, "Working on i of n" and the
// ticked rows merged so far, in percent.
struct MergeProgress {
    size_t row = 0;
    std::string label;
    int percent = 0;
};

struct MergeOutcome {
    std::string warning, information;
    int merged = 0;
    bool committed = false;
};

class DataMerge {
public:
    explicit DataMerge(std::filesystem::path dataFolder);
    ~DataMerge();

    // A folder holding the table: the warning, or "" when it was opened and listed.
    std::string ChooseFolder(const std::filesystem::path& folder);
    // A zip archive holding the table; `extracting` hears each entry unpacked and how far
    // it is, in percent.
    std::string ChooseZip(const std::filesystem::path& zip, const db::ExtractProgress& extracting = {});
    // Lists the chosen source again for the kind.
    std::string SetKind(MergeKind kind);

    MergeKind kind() const { return kind_; }
    // The source that is listed; empty when none.
    const std::filesystem::path& sourceFolder() const { return source_; }
    std::vector<MergeListRow>& rows() { return rows_; }
    // "Received From" or "Sent To".
    std::string SecondColumnCaption() const;

    void CheckAll(bool on);
    // Unticks every row whose result, trimmed and without case, is not "ok".
    void UncheckFailures();
    int CheckedCount() const;
    std::string SelectedText() const;     // "1,234 Records selected"
    std::string RecordCountText() const;  // "Record Count: 1,234"

    // Copies the ticked rows (a failing row is marked and left out), then asks whether to
    // commit. `progress` hears each ticked row at "Merging..." before it is copied
    // ("Working on i of n", the rows merged before it), and every row once its status is
    // final, so that all of them are on show when the question comes.
    MergeOutcome Merge(const Ask& ask, const std::function<void(const MergeProgress&)>& progress = {});

private:
    std::string Open();
    const char* table() const;
    std::filesystem::path sourceFile() const;

    std::filesystem::path dataFolder_;
    MergeKind kind_ = MergeKind::Sent;
    std::filesystem::path source_;
    std::filesystem::path zip_;
    std::unique_ptr<PrivateTempFolder> unpacked_;
    std::vector<MergeListRow> rows_;
    int64_t recordCount_ = 0;
};

}  // namespace kv::maintenance
