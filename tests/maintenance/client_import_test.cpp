// Client data import from client table files made here, and the delimited table export.
#include "maint_support.h"

#include "fax/imaging/faxconvfuncs.h"
#include "maintenance/clientimport.h"
#include "platform/folders.h"
#include "storage/zipblob.h"

#include <tiffio.h>

#include <fstream>
#include <iterator>

namespace kvtest {
namespace {

namespace mt = kv::maintenance;
namespace fs = std::filesystem;

// Binary mode keeps zip bytes and CR LF line ends exactly as they are on disk.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A one-page bilevel fax-width TIFF, zipped as the client kept its images.
std::string zippedTiff(const fs::path& work) {
    const fs::path tif = work / "page.tif";
    TIFF* t = TIFFOpen(tif.c_str(), "w");
    // ASSERT works only in functions that return void, so a failed open is recorded here without
    // leaving the function.
    EXPECT_TRUE(t);
    const uint32_t width = 1728, height = 40;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    // One bit for each pixel: 1728 / 8 = 216 bytes a row.
    std::vector<unsigned char> row(width / 8);
    for (uint32_t y = 0; y < height; ++y) {
        // Draws a pattern so that the page isn't blank. Every third byte has four black pixels,
        // and the pattern shifts after each four rows: rows 0 to 3 mark bytes 0, 3, 6, and rows 4
        // to 7 mark bytes 2, 5, 8.
        for (size_t i = 0; i < row.size(); ++i) row[i] = (y / 4 + i) % 3 == 0 ? 0xF0 : 0x00;
        TIFFWriteScanline(t, row.data(), y, 0);
    }
    // Closing writes the TIFF directory, so it has to come before the file is zipped.
    TIFFClose(t);
    EXPECT_TRUE(kv::db::ZipFile(tif, work / "page.zip"));
    return readAll(work / "page.zip");
}

// Makes the digits for an SQL x'...' literal; byte 0xAF becomes "AF". Looping as unsigned char
// keeps bytes from 0x80 up from turning into negative indexes.
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : bytes) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// A client's data folder built from scratch: sent faxes, received faxes and the options with the
// user's names. Each table sits in a file of its own. The folder is deleted with the object, so it
// must outlive the import that reads it.
struct ClientFolder {
    TempDir dir{"kvclient"};
    // Both names are pasted into the SQL text as they are, so they must not hold a single quote.
    // Passing false for withSent leaves out the sent file, for the refusal test.
    explicit ClientFolder(const std::string& name, const std::string& company, bool withSent = true) {
        const std::string image = zippedTiff(dir.path());
        if (withSent) {
            kv::db::createTableFile(dir.path() / "kvsentfaxes.dat",
                                    "CREATE TABLE kvsentfaxes (KV_BLOB BLOB, KV_DATE DATE, KV_TIME TIME, KV_SENTTO "
                                    "VARCHAR(60), KV_FAXPHONE VARCHAR(60), KV_RESULT VARCHAR(60), KV_PAGES INTEGER, "
                                    "KV_DURATION TIME)");
            RawConn c(dir.path() / "kvsentfaxes.dat");
            // The three rows cover a normal fax, one with an empty image that must be skipped, and
            // a failed one without a duration that must still be imported.
            EXPECT_EQ(c.exec("INSERT INTO kvsentfaxes VALUES (x'" + hex(image) +
                             "', '2001-05-06', '10:11:12', 'Bob', '555-1', 'OK', 1, '00:00:40'), "
                             "(x'', '2001-05-07', '09:00:00', 'Empty', '555-2', 'OK', 1, '00:00:10'), "
                             "(x'" + hex(image) + "', '2001-05-08', '08:00:00', 'Carol', '555-3', 'Busy', 1, NULL)"),
                      SQLITE_OK);
        }
        kv::db::createTableFile(dir.path() / "kvreceivedfaxes.dat",
                                "CREATE TABLE kvreceivedfaxes (RF_BLOB BLOB, RF_DATE DATE, RF_TIME TIME, RF_FAXPHONE "
                                "VARCHAR(60), RF_RESULT VARCHAR(60), RF_PAGES INTEGER, RF_DURATION TIME)");
        RawConn r(dir.path() / "kvreceivedfaxes.dat");
        EXPECT_EQ(r.exec("INSERT INTO kvreceivedfaxes VALUES (x'" + hex(image) +
                         "', '2001-06-01', '12:00:00', '555-9', 'OK', 1, '00:01:00')"),
                  SQLITE_OK);
        kv::db::createTableFile(dir.path() / "kvoptions.dat",
                                "CREATE TABLE kvoptions (GENERAL_YOURNAME VARCHAR(60), GENERAL_COMPANYNAME VARCHAR(60))");
        RawConn o(dir.path() / "kvoptions.dat");
        EXPECT_EQ(o.exec("INSERT INTO kvoptions VALUES ('" + name + "', '" + company + "')"), SQLITE_OK);
    }
};

TEST(ClientImport, SentAndReceivedFaxesWithTheClientsNameAndSkippedEmptyImages) {
    // The sender is the user's name if there is one and the company otherwise: a blank name gives
    // "ACME Ltd", while "Anna" wins over the same company.
    for (const auto& [name, company, sender] : {std::tuple{"", "ACME Ltd", "ACME Ltd"}, {"Anna", "ACME Ltd", "Anna"}}) {
        SCOPED_TRACE(sender);
        ClientFolder client(name, company);
        MaintFolder data;
        EXPECT_EQ(mt::CheckClientFolder(client.dir.path()), "");
        mt::ClientImport imp(data.path(), client.dir.path());
        std::vector<std::string> seen;
        // Called once for each row, skipped ones included, with the running counts. The text
        // records both the order of the calls and the numbers at each one.
        auto progress = [&](const std::string& what, const mt::ImportCounts& c) {
            seen.push_back(what + " " + std::to_string(c.imported) + "/" + std::to_string(c.skipped) + " " +
                           c.percentDone());
        };
        const auto sent = imp.ImportSent(progress);
        const auto recv = imp.ImportReceived(progress);
        EXPECT_EQ(sent.inFile, 3);
        EXPECT_EQ(sent.imported, 2);
        EXPECT_EQ(sent.skipped, 1);
        EXPECT_EQ(recv.imported, 1);
        // The percentage counts skipped rows as done and is cut, not rounded: after two of three
        // rows it is 66, and the skipped row still lets it reach 100.
        EXPECT_EQ(seen, (std::vector<std::string>{"Sent Data 1/0 33", "Sent Data 1/1 66", "Sent Data 2/1 100",
                                                  "Recv Data 1/0 100"}));

        RawConn s(data.path() / "kvssent.dat");
        // In SQL, joining with a NULL gives NULL, so a full text also proves that none of these
        // columns was left unset. The expected rows show imported faxes marked as retrieved on the
        // day they were sent, and "Busy" kept as the result.
        EXPECT_EQ(s.texts("SELECT FS_SENTTO || '/' || FS_FAXNUMBER || '/' || FS_DATESENT || '/' || FS_TIMESENT || '/' "
                          "|| FS_RESULT || '/' || FS_PAGESINFAX || '/' || FS_RETRIEVEDBYSUBMITTER || '/' || "
                          "FS_WHENRETRIEVED || '/' || FS_SENTFROM FROM kvssent ORDER BY FS_INDEX"),
                  (std::vector<std::string>{"Bob/555-1/2001-05-06/10:11:12/OK/1/1/2001-05-06/" + std::string(sender),
                                            "Carol/555-3/2001-05-08/08:00:00/Busy/1/1/2001-05-08/" +
                                                std::string(sender)}));
        RawConn r(data.path() / "kvsrecv.dat");
        EXPECT_EQ(r.texts("SELECT RF_RECVFROM || '/' || RF_DATERECV || '/' || RF_RESULT FROM kvsrecv"),
                  std::vector<std::string>{"555-9/2001-06-01/OK"});

        // The stored image is a zipped APF that unpacks to a one-page TIFF again.
        const auto blobs = s.texts("SELECT hex(FS_APFBLOB) FROM kvssent ORDER BY FS_INDEX LIMIT 1");
        ASSERT_EQ(blobs.size(), 1u);
        std::string bytes;
        // Turns each pair of hex digits back into a byte, so "50" becomes 0x50.
        for (size_t i = 0; i + 1 < blobs[0].size(); i += 2) bytes += char(std::stoi(blobs[0].substr(i, 2), nullptr, 16));
        TempDir out("kvimgout");
        {
            // The inner block closes the stream, so all bytes are on disk before the archive is
            // opened.
            std::ofstream z(out.path() / "a.zip", std::ios::binary);
            z << bytes;
        }
        const auto files = kv::db::ExtractArchive(out.path() / "a.zip", out.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(kv::fax::UnpackApfToTiff(files[0].path.string(), (out.path() / "back.tif").string()));
    }
}

TEST(ClientImport, AFolderWithoutTheSentFileIsRefused) {
    // The received and options files are there, so the missing sent file alone causes the refusal.
    ClientFolder client("Anna", "", false);
    EXPECT_EQ(mt::CheckClientFolder(client.dir.path()), "The data files were not found in the specified path.");
    EXPECT_EQ(mt::CheckClientFolder(""), "The data files were not found in the specified path.");
}

TEST(TableExport, CommaAndTabQuoteFieldsHoldingTheDelimiterQuotesOrLineEnds) {
    struct Case {
        std::vector<std::string> fields;
        const char* comma;
        const char* tab;
    };
    // Each row is written with both delimiters. A field is quoted only for the delimiter it holds,
    // so "a,b" is quoted in the comma form and bare in the tab form. Quotes and line ends force
    // quoting in both, and inner quotes are doubled.
    const Case cases[] = {
        {{"plain", "12", ""}, "plain,12,", "plain\t12\t"},
        {{"a,b", "c"}, "\"a,b\",c", "a,b\tc"},
        {{"a\tb", "c"}, "a\tb,c", "\"a\tb\"\tc"},
        {{"say \"hi\"", "x"}, "\"say \"\"hi\"\"\",x", "\"say \"\"hi\"\"\"\tx"},
        {{"two\nlines", "cr\rx"}, "\"two\nlines\",\"cr\rx\"", "\"two\nlines\"\t\"cr\rx\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mt::DelimitedLine(c.fields, ','), c.comma);
        EXPECT_EQ(mt::DelimitedLine(c.fields, '\t'), c.tab);
    }

    MaintFolder data;
    RawConn s(data.path() / "kvssent.dat");
    // The name holds a comma and the memo a line feed, so the two exports must differ in how they
    // quote the name and agree on the memo.
    ASSERT_EQ(s.exec("INSERT INTO kvssent (FS_INDEX, FS_DATESENT, FS_SENTTO, FS_APFBLOB, FS_MEMO) VALUES (7, "
                     "'2026-01-02', 'Smith, John', x'00FF', 'line1\nline2')"),
              SQLITE_OK);
    TempDir out("kvexport");
    mt::ExportTable(data.path(), "kvssent", out.path() / "comma.txt", false);
    mt::ExportTable(data.path(), "kvssent", out.path() / "tab.txt", true);
    const std::string comma = readAll(out.path() / "comma.txt");
    const std::string tab = readAll(out.path() / "tab.txt");
    // Searching backwards from position 0 tests for a prefix. The file therefore starts with the
    // data row and no heading line, and the unset time between date and name comes out as an empty
    // field.
    EXPECT_EQ(comma.rfind("7,2026-01-02,,\"Smith, John\",", 0), 0u) << comma;
    EXPECT_NE(comma.find(",\"line1\nline2\","), std::string::npos);
    EXPECT_EQ(tab.rfind("7\t2026-01-02\t\tSmith, John\t", 0), 0u) << tab;
    EXPECT_NE(tab.find("\t\"line1\nline2\"\t"), std::string::npos);
    EXPECT_EQ(comma.substr(comma.size() - 2), "\r\n");
    // A single row of 24 columns has 23 delimiters. A second line, or a tab inside a value, would
    // raise the count.
    EXPECT_EQ(std::count(tab.begin(), tab.end(), '\t'), 23) << "the 24 columns once each, the blob left empty";
}

}  // namespace
}  // namespace kvtest
