// Client data import and table export.
#include "maintenance/clientimport.h"

#include "fax/imaging/faxconvfuncs.h"
#include "platform/folders.h"
#include "storage/db.h"
#include "storage/dbregistry.h"
#include "storage/zipblob.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// Copies a fax client's sent and received tables into the server's tables, and writes a server
// table out as delimited text. Each import direction is described by one ClientTable, and
// importTable runs the same loop for both: read the client's rows, convert each image through
// convertImage, insert the row and report progress. Values are bound by position, so the select
// list, the column list and the order of the parameters must change together. A row whose image
// cannot be converted is counted as skipped and not inserted.
struct ClientTable {
    const char* file;      // in the client folder
    const char* table;     // the table in it
    const char* what;      // "Sent Data" / "Recv Data"
    const char* select;    // the client's columns, image first
    const char* target;    // kvssent / kvsrecv
    const char* columns;   // the server's columns the selected values go to, image last
};

// Eight columns are selected. The seven after the image go over as they are, importTable adds
// three values of its own and the converted image comes last, which makes the eleven target
// columns.
const ClientTable kClientSent{
    "kvsentfaxes.dat", "kvsentfaxes", "Sent Data",
    "SELECT KV_BLOB, KV_DATE, KV_TIME, KV_SENTTO, KV_FAXPHONE, KV_RESULT, KV_PAGES, KV_DURATION FROM kvsentfaxes",
    "kvssent",
    "FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_RESULT, FS_PAGESINFAX, FS_DURATION, "
    "FS_RETRIEVEDBYSUBMITTER, FS_WHENRETRIEVED, FS_SENTFROM, FS_APFBLOB"};
// Nothing is added for received faxes: six values and the image fill seven columns.
const ClientTable kClientRecv{
    "kvreceivedfaxes.dat", "kvreceivedfaxes", "Recv Data",
    "SELECT RF_BLOB, RF_DATE, RF_TIME, RF_FAXPHONE, RF_RESULT, RF_PAGES, RF_DURATION FROM kvreceivedfaxes",
    "kvsrecv", "RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_RESULT, RF_PAGESINFAX, RF_DURATION, RF_APFBLOB"};

// A file that cannot be opened gives an empty string, which convertImage's caller counts as a
// failed image.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The row's zipped TIFF unpacked, converted and zipped again as the server keeps images;
// empty when any step fails.
std::string convertImage(const std::string& zippedTiff, const fs::path& work) {
    if (zippedTiff.empty()) return {};
    std::error_code ec;
    const fs::path zip = work / "image.zip";
    const fs::path unpacked = work / "unpacked";
    const fs::path apf = work / "tempapf.apf";
    const fs::path apfZip = work / "tempapf.zip";
    std::string out;
    try {
        fs::create_directories(unpacked);
        {
            // The inner block closes the stream, so the archive is fully written before
            // ExtractArchive opens it.
            std::ofstream z(zip, std::ios::binary | std::ios::trunc);
            z.write(zippedTiff.data(), static_cast<std::streamsize>(zippedTiff.size()));
        }
        const auto files = db::ExtractArchive(zip, unpacked);
        if (!files.empty()) {
            // Only the first unpacked file is converted; further entries of the archive are
            // ignored.
            fax::ConvertImageToApf(files.front().path.string(), apf.string(), work.string());
            if (fs::is_regular_file(apf, ec) && db::ZipFile(apf, apfZip)) out = readFile(apfZip);
        }
    } catch (const std::exception&) {
        out.clear();
    }
    // The work folder never holds more than one row's files.
    fs::remove_all(unpacked, ec);
    // The names are the same for each row, so a leftover could otherwise be taken for the next
    // row's result. Errors are ignored here.
    for (const fs::path& p : {zip, apf, apfZip}) fs::remove(p, ec);
    return out;
}

ImportCounts importTable(const ClientTable& t, const fs::path& clientFolder, const fs::path& dataFolder,
                         const std::string& clientName, const ClientImport::Progress& progress) {
    PrivateTempFolder work("import");
    db::Connection client({{t.table, clientFolder / t.file}}, db::LockSettings{});
    db::Connection server({{t.target, db::tableFilePath(dataFolder, db::tableInfo(t.target))}}, db::LockSettings{});
    // The rows are fetched before the first insert, so inFile is known when progress is first
    // reported.
    const auto rows = client.select(t.select);
    ImportCounts counts;
    counts.inFile = static_cast<int>(rows.size());
    // Compares addresses, not contents: a copy of kClientSent would be treated as received and get
    // seven placeholders for eleven columns.
    const bool sent = &t == &kClientSent;
    const std::string insert = std::string("INSERT INTO ") + t.target + " (" + t.columns + ") VALUES (" +
                               (sent ? "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?" : "?, ?, ?, ?, ?, ?, ?") + ")";
    for (const db::Row& r : rows) {
        const std::string image = convertImage(r[0].blobBytes(), work.path());
        if (image.empty()) {
            ++counts.skipped;
        } else {
            db::Params p;
            // Starts at 1 because column 0 is the client's own image, which the converted one
            // replaces at the end.
            for (size_t i = 1; i < r.size(); ++i) p.push_back(r[i]);
            if (sent) {
                p.emplace_back(true);  // retrieved by its submitter: it was the client's own
                p.push_back(r[1]);     // when retrieved: the day it was sent
                p.emplace_back(clientName);
            }
            p.emplace_back(db::Blob{image});
            server.execute(insert, p);
            ++counts.imported;
        }
        // Skipped rows are reported too, so imported plus skipped reaches inFile on the last call.
        if (progress) progress(t.what, counts);
    }
    return counts;
}

}  // namespace

std::string ImportCounts::percentDone() const {
    // Whole percent, rounded down: 1 of 3 rows handled gives "33". A table without rows stays at
    // "0", which also avoids dividing by zero.
    return inFile == 0 ? "0" : std::to_string((imported + skipped) * 100 / inFile);
}

std::string CheckClientFolder(const fs::path& folder) {
    std::error_code ec;
    // An empty path is refused first, as it would otherwise look in the current directory. Only
    // the sent table's file is checked, and an empty answer means the folder is accepted.
    if (folder.empty() || !fs::is_regular_file(folder / kClientSent.file, ec))
        return "The data files were not found in the specified path.";
    return "";
}

ClientImport::ClientImport(fs::path dataFolder, fs::path clientFolder)
    : dataFolder_(std::move(dataFolder)), clientFolder_(std::move(clientFolder)) {}

std::string ClientImport::ClientName() const {
    db::Connection c({{"kvoptions", clientFolder_ / "kvoptions.dat"}}, db::LockSettings{});
    const auto rows = c.select("SELECT GENERAL_YOURNAME, GENERAL_COMPANYNAME FROM kvoptions LIMIT 1");
    if (rows.empty()) return "";
    // The company name stands in when the user's name is blank; without an options row the name is
    // empty.
    const std::string name = rows[0][0].asString();
    return name.empty() ? rows[0][1].asString() : name;
}

ImportCounts ClientImport::ImportSent(const Progress& progress) {
    return importTable(kClientSent, clientFolder_, dataFolder_, ClientName(), progress);
}

ImportCounts ClientImport::ImportReceived(const Progress& progress) {
    // The name is left empty because importTable uses it only for sent rows.
    return importTable(kClientRecv, clientFolder_, dataFolder_, "", progress);
}

std::string DelimitedLine(const std::vector<std::string>& fields, char delimiter) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += delimiter;
        const std::string& f = fields[i];
        // Quotes are added only where needed, and only the delimiter in use counts: a,b becomes
        // "a,b" in a comma export but stays bare in a tab export. A quote inside is doubled, so 5"
        // becomes "5""".
        if (f.find_first_of(std::string(1, delimiter) + "\"\r\n") == std::string::npos) {
            line += f;
            continue;
        }
        line += '"';
        for (char ch : f) {
            if (ch == '"') line += '"';
            line += ch;
        }
        line += '"';
    }
    return line;
}

void ExportTable(const fs::path& dataFolder, const std::string& table, const fs::path& file, bool tab) {
    const db::TableInfo& info = db::tableInfo(table);
    db::Connection c({{info.sqlName, db::tableFilePath(dataFolder, info)}}, db::LockSettings{});
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw db::DbError(db::DbErrorKind::IO, "Cannot write " + file.string());
    const char delimiter = tab ? '\t' : ',';
    std::vector<std::string> fields;
    for (const db::Row& r : c.select("SELECT * FROM " + db::quoteIdent(info.sqlName))) {
        fields.clear();
        // A blob becomes an empty field, not a missing one, so later columns keep their position.
        // No header line is written.
        for (const db::Value& v : r.values()) fields.push_back(v.isBlob() ? std::string() : v.asString());
        out << DelimitedLine(fields, delimiter) << "\r\n";
    }
    // Buffered output may fail only when it is flushed, for example on a full disk, so the stream
    // is tested again afterwards.
    out.flush();
    if (!out) throw db::DbError(db::DbErrorKind::IO, "Cannot write " + file.string());
}

}  // namespace kv::maintenance
