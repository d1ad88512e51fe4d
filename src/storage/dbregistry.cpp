// Table registry: names, files and build scripts of every table.
#include "storage/dbregistry.h"

#include "storage/dberror.h"

#include <algorithm>
#include <system_error>

namespace kv::db {

const std::vector<TableInfo>& allTables() {
    static const std::vector<TableInfo> tables = {
        {"clients", "clients.dat", 0, "buildclients.sql"},
        {"filters", "Filters.dat", 1, "buildfilters.sql"},
        {"forwarding", "forwarding.dat", 2, "buildforwarding.sql"},
        {"forwardingfilters", "forwardingfilters.dat", 3, "buildforwardingfilters.sql"},
        {"images", "images.dat", 4, "buildimages.sql"},
        {"jobs", "Jobs.Dat", 5, "buildjobs.sql"},
        {"kvmodems", "kvmodems.dat", 6, "buildmodems.sql"},
        {"kvsoptions", "kvsoptions.dat", 7, "buildoptions.sql"},
        {"privacy", "privacy.dat", 8, "buildprivacy.sql"},
        {"kvsrecv", "kvsrecv.dat", 9, "buildreceive.sql"},
        {"kvssent", "kvssent.dat", 10, "buildsent.sql"},
        {"kvstats", "KVStats.dat", 11, "buildstats.sql"},
        {"patterns", "patterns.dat", 12, "buildpatterns.sql"},
        {"pemails", "pemails.dat", 13, "buildpemail.sql"},
        {"phones", "phones.dat", 14, "buildphones.sql"},
        {"login", "login.dat", 15, "buildlogin.sql"},
        {"rejects", "rejects.dat", 16, "buildrejects.sql"},
        {"sentlogs", "sentlogs.dat", -1, ""},
        {"recvlogs", "recvlogs.dat", -1, ""},
        {"remotesubmits", "RemoteSubmits.dat", -1, "BuildRADB.sql"},
        {"sentarchive", "sentarchive.dat", -1, "BuildSentArchive.sql"},
        {"recvarchive", "recvarchive.dat", -1, "BuildRecvArchive.sql"},
    };
    return tables;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    // Column lookups by name run per row and field: compared in place, nothing allocated.
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

const TableInfo* findTable(std::string_view name) {
    std::string key = lowerAscii(name);
    if (key.size() > 4 && key.compare(key.size() - 4, 4, ".dat") == 0) key.resize(key.size() - 4);
    for (const auto& t : allTables())
        if (t.sqlName == key) return &t;
    return nullptr;
}

const TableInfo& tableInfo(std::string_view name) {
    if (const TableInfo* t = findTable(name)) return *t;
    throw DbError(DbErrorKind::Sql, "Unknown table '" + std::string(name) + "'");
}

const TableInfo* tableOfScript(int index) {
    for (const auto& t : allTables())
        if (t.scriptIndex == index && index >= 0) return &t;
    return nullptr;
}

std::filesystem::path tableFilePath(const std::filesystem::path& folder, const TableInfo& info) {
    std::filesystem::path exact = folder / info.fileName;
    std::error_code ec;
    if (std::filesystem::exists(exact, ec)) return exact;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (equalsNoCase(it->path().filename().string(), info.fileName)) return it->path();
    }
    return exact;
}

}  // namespace kv::db
