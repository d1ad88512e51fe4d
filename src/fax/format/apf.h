// The APF fax file: a 64-byte file header and a chain of pages, each a 16-byte page
// header followed by MH data (line records or one raw stream). Writer used by the
// converter, header and page readers used by the unpacker and the send engine, and the
// merge of several files into one. Every header read from a file is checked before use.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kv::fax {

constexpr int kApfFileHeaderSize = 64;
constexpr int kApfPageHeaderSize = 16;
constexpr int kApfStationIdLen = 20;
constexpr int kApfMaxRecord = 4096;  // a line record's count is read as at most this
extern const uint8_t kApfSignature[6];  // "APF10" and 0x1A
constexpr int kApfMaxPages = 0xFFFF;     // the header counts pages in 16 bits
// The tallest page, in rows at 200 x 200 dpi (a normal-resolution line is two rows), that
// every output of a fax file takes: PDF pages are drawn through images of at most 32767
// rows. The converter breaks longer pages here.
constexpr int kMaxPageRows = 32767;

// The most bytes one conversion may write into its fax file; a conversion that would go
// past it fails with -8007 and leaves no output. A few bytes of TIFF or text can stand for
// gigabytes of fax pages. 0 sets the default again.
constexpr uint64_t kDefaultConversionSizeLimit = 100ull * 1024 * 1024;
void SetConversionSizeLimit(uint64_t bytes);
uint64_t ConversionSizeLimit();

// Page flags (ImageFlags).
constexpr uint16_t apfHighResolution = 1;
constexpr uint16_t apfWideLines = 2;
constexpr uint16_t apfLineLengths = 4;

struct TApfFileHeader {
    uint8_t Signature[6] = {};
    uint32_t CreatedAt = 0;  // packed DOS date and time
    std::string StationIdent;  // the significant characters, at most 20
    uint16_t PageCount = 0;
    uint32_t FirstPageOffset = kApfFileHeaderSize;

    // A fresh header: signature set, first page at 64, nothing else.
    static TApfFileHeader Fresh();
    // 64 bytes as stored; the station ID is cut to 20 and blank-padded.
    void Encode(uint8_t out[kApfFileHeaderSize]) const;
    // Reads the 64 stored bytes. Returns false when the signature differs. A station ID
    // length above 20 is read as 20.
    bool Decode(const uint8_t in[kApfFileHeaderSize]);
};

struct TApfPageHeader {
    uint32_t ImageLength = 0;
    uint16_t ImageFlags = 0;

    void Encode(uint8_t out[kApfPageHeaderSize]) const;
    void Decode(const uint8_t in[kApfPageHeaderSize]);
    bool HighResolution() const { return ImageFlags & apfHighResolution; }
    bool Wide() const { return ImageFlags & apfWideLines; }
    bool LineRecords() const { return ImageFlags & apfLineLengths; }
};

// Local time in packed DOS form (seconds / 2, minutes, hours, day, month, year - 1980).
uint32_t PackDosDateTime(std::time_t t);
std::time_t UnpackDosDateTime(uint32_t packed);

bool ApfSignatureOk(const uint8_t* first64);

// Writes all n bytes at file offset `pos` (at the current offset when pos < 0), going on
// after interrupted and partial writes: 0, or the result code of the failure.
int WriteAllBytes(int fd, const void* data, size_t n, int64_t pos = -1);

// 0, -2 for an empty name, a negative I/O code, or -8001 when the signature differs or
// the header is not usable (first page offset before the end of the header).
int ReadApfHeader(const std::string& fileName, TApfFileHeader& header);

// The page count in an APF file's header: 0 or more, or the negative result code of the
// failure (-2 for a missing file or an empty name, another negative I/O code when it
// cannot be read, -8001 when it is not an APF file or its header is cut short).
int ApfPageCount(const std::string& fileName);
// The same for callers that only count pages: a file that cannot be read as an APF file
// counts none.
int ApfPagesOrZero(const std::string& fileName);

// Reads and checks the file header, then walks the page chain to page `page` (1-based).
// -8001 when the signature differs, `PageCount` is below `page`, or the chain leaves the
// file. Page 0 returns 0 after the file header without reading a page header.
// `dataOffset`, when given, receives the file offset of the page's data.
int ReadApfPageHeader(const std::string& fileName, int page, TApfFileHeader& header,
                      TApfPageHeader& pageHeader, uint64_t* dataOffset = nullptr);

// The APF writer: creates the file aside (unique name in the target's folder), appends
// line records page by page, and puts the finished file in place on close. A failure or
// an abort removes the partial file; the target name never holds a half-written file.
class TApfWriter {
public:
    TApfWriter() = default;
    ~TApfWriter();  // aborts an unclosed file
    TApfWriter(const TApfWriter&) = delete;
    TApfWriter& operator=(const TApfWriter&) = delete;

    void SetStationId(const std::string& id) { stationId_ = id.substr(0, kApfStationIdLen); }
    void SetHighResolution(bool on) { highRes_ = on; }
    void SetLineWidth(int width) { wide_ = (width == 2048); }
    // The file may not grow past this many bytes (0: no limit); a line that would take it
    // past fails with -8007 and removes the file. Converters pass ConversionSizeLimit().
    void SetSizeLimit(uint64_t bytes) { sizeLimit_ = bytes; }

    // Result 0 or a negative code; a failure leaves nothing behind.
    int CreateApfFile(const std::string& fileName);
    // A coded line (one line record), or with `endOfPage` the end-of-page record: the page
    // is counted and its header patched. `data`/`count` are ignored at the end of a page.
    int WriteApfLine(const uint8_t* data, int count, bool endOfPage);
    // Writes the file header and puts the file in place. 0 or a negative code (the file
    // is then removed).
    int CloseApfFile();
    void AbortApfFile();

    bool IsOpen() const { return fd_ >= 0; }
    uint16_t PageCount() const { return header_.PageCount; }

private:
    int write(const void* p, size_t n);
    int flush();
    int writeAt(uint64_t pos, const void* p, size_t n);
    int fail(int code);

    int fd_ = -1;
    std::string target_;
    std::string temp_;
    std::string stationId_;
    bool highRes_ = false;
    bool wide_ = false;
    uint64_t sizeLimit_ = 0;
    TApfFileHeader header_;
    TApfPageHeader page_;
    bool inPage_ = false;
    uint64_t pageHeaderPos_ = 0;
    uint64_t filePos_ = 0;  // file position of the buffer's start
    std::vector<uint8_t> buf_;
};

// Reads the MH data of one page, never past its `ImageLength`.
class TApfPageReader {
public:
    TApfPageReader() = default;
    ~TApfPageReader();
    TApfPageReader(const TApfPageReader&) = delete;
    TApfPageReader& operator=(const TApfPageReader&) = delete;

    // Opens page `page` (1-based) of the file. Result 0 or a negative code (-8001 for a
    // bad file or a page past the page count).
    int Open(const std::string& fileName, int page);
    void Close();

    const TApfFileHeader& FileHeader() const { return file_; }
    const TApfPageHeader& PageHeader() const { return page_; }

    // Line-record pages: the next record's MH data (at most 4096 bytes). Returns the byte
    // count, 0 at the end of the page's data, or -8001 for a record cut short.
    int ReadLineRecord(std::vector<uint8_t>& out);
    // Any page: the next block of the page's bytes exactly as stored (records with their
    // counts, or raw data), at most `max` bytes. Returns the count, 0 at the end of the
    // page's data, -8001 when the file ends before `ImageLength`.
    int ReadBlock(uint8_t* out, int max);
    // Next MH bytes of the page: record data without counts (several records at a time),
    // or raw data. 0 at the end.
    int ReadMH(std::vector<uint8_t>& out);

    uint32_t BytesRead() const { return read_; }

private:
    static constexpr size_t kReadBlock = 65536;  // file bytes read at a time
    static constexpr size_t kMHBlock = 4096;     // MH bytes handed out at a time
    int refill();
    int readExact(void* p, size_t n);
    int appendRecord(std::vector<uint8_t>& out);
    int fd_ = -1;
    TApfFileHeader file_;
    TApfPageHeader page_;
    uint64_t dataPos_ = 0;
    uint32_t read_ = 0;  // page bytes handed out (read ahead bytes not counted)
    std::vector<uint8_t> block_;
    size_t blockPos_ = 0, blockEnd_ = 0;
    int pending_ = 0;  // a failure met after records already handed out
};

// Joins the sources, in order, into `destination`: the first source's header (creation
// time, station ID) with the summed page count, then every source's pages. Raises
// EFaxBadFormat (-8001) for a source that is not a sound APF file, EBadArgument (-1002)
// for an empty list, an EAPDException with -8006 for a page count above 65535,
// EInOutError for file errors. The
// destination appears only when the merge succeeded.
void MergeFaxFiles(const std::string& destination, const std::vector<std::string>& sources);

}  // namespace kv::fax
