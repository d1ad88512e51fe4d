// Table status, maintenance log and transmission log.
#include "maintenance/viewers.h"

#include "maintenance/threadpurge.h"
#include "platform/folders.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/zipblob.h"
#include "platform/ignored.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

std::string yesNo(bool b) { return b ? "Yes" : "No"; }

// The three masks select one permission class, so the same helper serves owner, group and others:
// mode 0640 with the group masks gives "r--".
std::string bits(mode_t m, mode_t r, mode_t w, mode_t x) {
    return std::string(m & r ? "r" : "-") + (m & w ? "w" : "-") + (m & x ? "x" : "-");
}

// Binary mode keeps line ends and byte counts as they are on disk. An empty file gives an empty
// string; only a failed open throws.
std::string readWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open file " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Gives an empty text when stat fails. A file of mode 0640 reads "owner <name> rw-;group <name>
// r--;others ---;", with the numeric id standing in where a name cannot be looked up.
std::string FileSecurityText(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    std::string owner = std::to_string(st.st_uid), group = std::to_string(st.st_gid);
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* pwp = nullptr;
    // The lookup returns 0 with a null result when the id has no entry, so both are tested.
    // pw_name points into buf and has to be copied before the group lookup reuses that buffer.
    if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp) owner = pwp->pw_name;
    struct group gr {};
    struct group* grp = nullptr;
    if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp) group = grp->gr_name;
    return "owner " + owner + " " + bits(st.st_mode, S_IRUSR, S_IWUSR, S_IXUSR) + ";group " + group + " " +
           bits(st.st_mode, S_IRGRP, S_IWGRP, S_IXGRP) + ";others " + bits(st.st_mode, S_IROTH, S_IWOTH, S_IXOTH) + ";";
}

// Every table gets a row, even when its file is missing or unreadable; its counts then stay at 0
// instead of failing the whole status.
TableStatus BuildTableStatus(db::Tdm& dm) {
    TableStatus out;
    db::Database& db = dm.database();
    out.dataPath = db.folder().string();
    out.privateFolder = systemTempFolder().string();
    for (db::Table* t : dm.tables()) {
        TableStatusRow r;
        r.name = fs::path(t->name()).has_extension() ? t->name() : t->name() + ".dat";
        const fs::path file = db.filePath(t->name());
        std::error_code ec;
        const bool exists = fs::exists(file, ec);
        int64_t records = 0, fields = 0;
        if (exists) {
            try {
                // An identifier cannot be bound as a parameter, so it is quoted into the SQL text.
                const std::string table = db::quoteIdent(t->info().sqlName);
                records = db.select({t->name()}, "SELECT count(*) FROM " + table).front()[0].asInt();
                fields = static_cast<int64_t>(db.select({t->name()}, "PRAGMA table_info(" + table + ")").size());
            } catch (const std::exception&) {
                kv::ignoreError("a table that cannot be read shows no rows and no fields");
            }
        }
        // On failure file_size sets ec and returns the largest uintmax_t, which is why the size is
        // shown as 0 whenever ec is set.
        const uintmax_t size = exists ? fs::file_size(file, ec) : 0;
        r.records = FormatCount(records);
        r.fileSize = FormatCount(ec ? 0 : static_cast<int64_t>(size));
        r.open = yesNo(t->active());
        r.exclusive = yesNo(false);  // tables are never held exclusively here
        // Read-only is a file without write permission for anyone (the root user could
        // still write it, so no access test).
        struct stat st {};
        r.readWrite = yesNo(exists && ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0);
        r.security = FileSecurityText(file);
        r.fields = FormatCount(fields);
        out.someClosed = out.someClosed || !t->active();
        out.rows.push_back(std::move(r));
    }
    return out;
}

MaintenanceLog ReadMaintenanceLog(const fs::path& dataFolder) {
    MaintenanceLog log;
    log.path = dataFolder / "FileLog.log";
    log.text = readWhole(log.path);
    return log;
}

// The flags tell three outcomes apart: neither set when no row has this index, found alone when
// its log could not be unpacked, both when the text is there.
TransmissionLog LoadTransmissionLog(db::Database& db, bool sent, int64_t index) {
    TransmissionLog out;
    const std::string table = sent ? "kvssent" : "kvsrecv";
    const std::string key = sent ? "FS_INDEX" : "RF_INDEX";
    const std::string column = sent ? "FS_LOG" : "RF_LOG";
    const auto rows = db.select({table}, "SELECT " + column + " FROM " + table + " WHERE " + key + " = ?", {index});
    if (rows.empty()) return out;
    out.found = true;
    PrivateTempFolder temp("trxlog");
    const fs::path zip = temp.path() / "KVTrxlog.zip";
    {
        // The inner scope closes the stream, so buffered bytes are written out before
        // ExtractArchive opens the file by its path.
        std::ofstream f(zip, std::ios::binary);
        const std::string& bytes = rows[0][0].blobBytes();
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!f) return out;
    }
    const fs::path unpacked = temp.path() / "log";
    fs::create_directory(unpacked);
    try {
        const auto files = db::ExtractArchive(zip, unpacked);
        // Exactly one file is accepted; an empty archive or one with several leaves extracted
        // false.
        if (files.size() != 1) return out;
        out.text = readWhole(files[0].path);
    } catch (const std::exception&) {
        return out;
    }
    out.extracted = true;
    // The size is that of the unpacked text, so 1234 bytes show as "Transmission Log 1,234 bytes".
    out.caption = "Transmission Log " + FormatCount(static_cast<int64_t>(out.text.size())) + " bytes";
    return out;
}

}  // namespace kv::maintenance
