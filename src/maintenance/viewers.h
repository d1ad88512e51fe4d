// What the three read-only windows of the database tools show, apart from showing it: the
// status of every table of the main data module (ownership and mode bits of its file in
// place of an access list), the maintenance log of the data folder, and the call log of a
// sent or received fax unpacked from its row through the one safe extractor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::db {
class Database;
class Tdm;
}  // namespace kv::db

namespace kv::maintenance {

struct TableStatusRow {
    std::string name;       // ".dat" added when the table name has none
    std::string records;    // "###,###,###,##0"
    std::string fileSize;   // "###,###,###,##0", 0 when the file is missing
    std::string open;       // "Yes" / "No"
    std::string exclusive;  // "Yes" / "No"
    std::string readWrite;  // "Yes" unless the file cannot be written
    std::string security;   // each entry followed by ";"
    std::string fields;     // "###,##0"
};

struct TableStatus {
    std::string dataPath;
    std::string privateFolder;
    std::vector<TableStatusRow> rows;
    bool someClosed = false;  // "Open Closed Tables" enabled
};

// One row per table of `dm`, in order.
TableStatus BuildTableStatus(db::Tdm& dm);

// The file's owner, group and others with their mode bits: "owner root rw-;group fax rw-;
// others ---;" ("" when the file is missing).
std::string FileSecurityText(const std::filesystem::path& file);

// "FileLog.log" in the data folder: its path and text. Throws std::runtime_error when it
// cannot be read.
struct MaintenanceLog {
    std::filesystem::path path;
    std::string text;
};
MaintenanceLog ReadMaintenanceLog(const std::filesystem::path& dataFolder);

struct TransmissionLog {
    bool found = false;    // false: "No Transmission log found for that item"
    bool extracted = false;  // false: "The log could not be extracted"
    std::string text;
    std::string caption;  // "Transmission Log 12,345 bytes"
};
// The call log of the sent (FS_LOG of kvssent) or received (RF_LOG of kvsrecv) fax with
// that index, unpacked in a private temporary folder that is removed afterwards.
TransmissionLog LoadTransmissionLog(db::Database& db, bool sent, int64_t index);

}  // namespace kv::maintenance
