// Client data import without its window: the sent and received faxes that the older client
// program kept in its own table files (tables of our engine) go into the server's tables,
// each image (a zipped TIFF) unpacked through the safe extractor in a private temporary
// folder, converted to APF and zipped into the row. A row whose image cannot be unpacked
// or converted is skipped and counted.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::maintenance {

struct ImportCounts {
    int inFile = 0;
    int imported = 0;
    int skipped = 0;
    std::string percentDone() const;  // "##0"
};

// "" when the folder holds the client's sent-fax file, else the error the window shows.
std::string CheckClientFolder(const std::filesystem::path& folder);

class ClientImport {
public:
    ClientImport(std::filesystem::path dataFolder, std::filesystem::path clientFolder);

    // After each row. `what` is "Sent Data" or "Recv Data".
    using Progress = std::function<void(const std::string& what, const ImportCounts& counts)>;

    // The client's name (its company when the name is empty) from its options file.
    std::string ClientName() const;
    // Imports one table; a database error ends it (thrown), the rows posted before stay.
    ImportCounts ImportSent(const Progress& progress = {});
    ImportCounts ImportReceived(const Progress& progress = {});

private:
    std::filesystem::path dataFolder_, clientFolder_;
};

// One line of a delimited export: fields joined by `delimiter`; a field holding the
// delimiter, a quote or a line end is put in quotes with its quotes doubled.
std::string DelimitedLine(const std::vector<std::string>& fields, char delimiter);

// Writes every row of a table of the data folder to `file`, comma or tab delimited, every
// column in table order, no header line; blob columns are left empty.
void ExportTable(const std::filesystem::path& dataFolder, const std::string& table, const std::filesystem::path& file,
                 bool tab);

}  // namespace kv::maintenance
