// APF headers, writer, page reader and merge. Files are written aside under a unique
// name in the target's folder and renamed into place when complete, so a failed or
// concurrent writer never leaves a file that looks good.
#include "fax/format/apf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"
#include "platform/filestamp.h"
#include "platform/sharedfiles.h"

namespace kv::fax {

// Stores fax pages in a little-endian container whose pages are chained by length alone, so a page
// is found by stepping over those before it. TApfWriter buffers its output, writes provisional
// headers first and patches them once the page length, page count and time are known; commitAside
// then moves the result into place. On the reading side readHeader and seekPage do the checking
// for ReadApfPageHeader, TApfPageReader and MergeFaxFiles alike, and seekPage keeps per-thread
// marks of earlier walks. Failures travel as negative result codes, which MergeFaxFiles turns into
// exceptions.
const uint8_t kApfSignature[6] = {'A', 'P', 'F', '1', '0', 0x1A};

namespace {

// Bytes are stored one by one, low byte first, so the file layout depends on neither the host's
// byte order nor alignment: 0x0102 becomes 02 01.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    // The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
    // run into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor twice, and by then the number could belong to another
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Descriptor and failure share one int: 0 or more is an open file the caller must close, below 0
// is a result code to pass on.
int openRead(const std::string& name) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoErrorCode(errno, false);
    return fd;
}

// Reads exactly n bytes at pos: 0, -8001 when the file ends first, or an I/O code.
int preadExact(int fd, void* p, size_t n, uint64_t pos) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        // pread leaves the descriptor's own offset alone and may return less than asked, hence the
        // loop that moves buffer, count and position together.
        ssize_t r = ::pread(fd, b, n, static_cast<off_t>(pos));
        if (r < 0) {
            if (errno == EINTR) continue;
            return IoErrorCode(errno, false);
        }
        if (r == 0) return ec::FaxBadFormat;
        b += r;
        n -= static_cast<size_t>(r);
        pos += static_cast<uint64_t>(r);
    }
    return 0;
}

uint64_t fileSize(int fd) {
    struct stat st {};
    // A failed fstat gives size 0. MergeFaxFiles then rejects the file, because a first page
    // offset is at least 64 and so lies past the end.
    if (::fstat(fd, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// Reads and checks the file header of an open file.
int readHeader(int fd, TApfFileHeader& h, uint8_t raw[kApfFileHeaderSize] = nullptr) {
    uint8_t buf[kApfFileHeaderSize];
    int rc = preadExact(fd, buf, sizeof buf, 0);
    if (rc != 0) return rc;
    if (!h.Decode(buf)) return ec::FaxBadFormat;
    // An offset below 64 would make the chain walk read the file header's own bytes as a page
    // header.
    if (h.FirstPageOffset < kApfFileHeaderSize) return ec::FaxBadFormat;
    // The raw bytes are handed out only after the checks pass; on failure the caller's buffer is
    // left untouched.
    if (raw) std::memcpy(raw, buf, sizeof buf);
    return 0;
}

// Where the chain walk of a file last stopped. Every reader opens a file anew for each
// page, so without these marks a pass over the pages would walk the chain from page 1
// every time: quadratic in the page count. A mark is used only for the very same file
// (its FileStamp), so a file replaced or rewritten is walked afresh.
struct ChainMark {
    // A mark holds for the combination of file stamp and first page offset, since the chain
    // position was derived from both.
    FileStamp file;
    uint32_t firstPage = 0;
    int page = 0;  // 0: unused
    uint64_t pos = 0;

    bool sameFile(const struct stat& st, uint32_t first) const {
        return page > 0 && file.matches(st) && firstPage == first;
    }
};
constexpr int kChainMarks = 4;  // a few files read side by side (merge, cover and document)
// Marks belong to one thread, so seekPage needs no lock; a file read from two threads is walked
// and marked in each.
thread_local ChainMark chainMarks[kChainMarks];
thread_local int nextChainMark = 0;

// Walks the chain to page `page` (1-based): the offset of its page header. Every page
// before it must lie wholly inside the file.
int seekPage(int fd, const TApfFileHeader& h, int page, TApfPageHeader& ph, uint64_t& headerPos) {
    if (page < 1 || page > h.PageCount) return ec::FaxBadFormat;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return IoErrorCode(errno, false);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t pos = h.FirstPageOffset;
    int start = 1;
    ChainMark* mark = nullptr;
    for (ChainMark& m : chainMarks) {
        if (!m.sameFile(st, h.FirstPageOffset)) continue;
        mark = &m;
        // A mark helps only forwards, as the chain has no back links. With a mark at page 5, page
        // 6 starts there and reads two headers, while page 3 starts again from page 1.
        if (m.page <= page) {
            start = m.page;
            pos = m.pos;
        }
        break;
    }
    // A file without a mark takes over the next slot in turn, so a fifth file read side by side
    // displaces the oldest entry.
    if (!mark) {
        mark = &chainMarks[nextChainMark];
        nextChainMark = (nextChainMark + 1) % kChainMarks;
    }
    for (int k = start;; ++k) {
        // The whole 16-byte header must fit before it is read. The sum is done in 64 bits, so
        // large offsets cannot wrap round.
        if (pos + kApfPageHeaderSize > size) return ec::FaxBadFormat;
        uint8_t buf[kApfPageHeaderSize];
        int rc = preadExact(fd, buf, sizeof buf, pos);
        if (rc != 0) return rc;
        ph.Decode(buf);
        // The wanted page's header is decoded but its data is not measured against the file size
        // here; MergeFaxFiles checks that itself, and TApfPageReader notices when a read comes up
        // empty.
        if (k == page) break;
        // A page header at 64 with an ImageLength of 100 puts the next one at 64 + 16 + 100 = 180.
        // Each step advances by at least 16, so the walk cannot stand still even on empty pages.
        pos += kApfPageHeaderSize + uint64_t(ph.ImageLength);
        if (pos > size) return ec::FaxBadFormat;
    }
    headerPos = pos;
    // Reached only after a successful walk, so a broken chain leaves no mark. The mark moves to
    // the page just found, also when that lies before the old one.
    if (FileStamp::settled(st)) *mark = ChainMark{FileStamp::of(st), h.FirstPageOffset, page, pos};
    return 0;
}

// A new file beside `target` with a unique name, created exclusively.
int createAside(const std::string& target, std::string& temp) {
    // The counter separates files made within this process and the process id separates processes;
    // the random part covers names left over from earlier runs.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path t(target);
    // The same folder keeps the file on the target's file system, which rename needs in order to
    // replace the target in one step.
    std::filesystem::path dir = t.parent_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + t.filename().string() + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
        temp = (dir / name).string();
        // O_EXCL makes the name check and the creation one step. A name already taken gives EEXIST
        // and another attempt, up to 100.
        int fd = openNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) return fd;
        if (errno == EEXIST) continue;
        return errno == ENOENT ? ec::PathNotFound : IoErrorCode(errno, true);
    }
    return ec::AccessDenied;
}

// Puts a complete file in place: data on disk first, then the rename.
int commitAside(int fd, const std::string& temp, const std::string& target) {
    int rc = 0;
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // EINVAL means the descriptor does not support syncing, which is no reason to reject the file.
    if (::fdatasync(fd) != 0 && errno != EINVAL) rc = IoErrorCode(errno, true);
#endif
    // close can report a delayed write error, so it counts as a failure too, but it does not
    // replace an earlier code.
    if (::close(fd) != 0 && rc == 0) rc = IoErrorCode(errno, true);
    if (rc == 0 && !renameNoFollow(temp, target)) rc = IoErrorCode(errno, true);
    if (rc != 0) removeFileNoFollow(temp);
    return rc;
}

}  // namespace

namespace {
// Atomic, so one thread may set it while others read. TApfWriter does not consult it; it checks
// its own limit from SetSizeLimit.
std::atomic<uint64_t> conversionSizeLimit{kDefaultConversionSizeLimit};
}

void SetConversionSizeLimit(uint64_t bytes) {
    conversionSizeLimit = bytes ? bytes : kDefaultConversionSizeLimit;
}
uint64_t ConversionSizeLimit() { return conversionSizeLimit; }

int WriteAllBytes(int fd, const void* data, size_t n, int64_t pos) {
    auto* b = static_cast<const uint8_t*>(data);
    while (n > 0) {
        // With a position, pwrite is used and the descriptor's offset stays put; a negative
        // position appends through write, which advances the offset itself.
        ssize_t r = pos >= 0 ? ::pwrite(fd, b, n, static_cast<off_t>(pos)) : ::write(fd, b, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return IoErrorCode(errno, true);
        }
        // Zero bytes written for a nonzero request is treated as an error, otherwise the loop
        // could spin forever.
        if (r == 0) return ec::DeviceWriteError;
        b += r;
        n -= static_cast<size_t>(r);
        if (pos >= 0) pos += r;
    }
    return 0;
}

// ---- Headers ------------------------------------------------------------------------------

TApfFileHeader TApfFileHeader::Fresh() {
    TApfFileHeader h;
    std::memcpy(h.Signature, kApfSignature, 6);
    return h;
}

// The length byte at 10 tells real characters from padding: "ABC" stores 3, the letters at 11 to
// 13 and blanks at 14 to 30. Byte 31 and everything from 38 on stay zero.
void TApfFileHeader::Encode(uint8_t out[kApfFileHeaderSize]) const {
    std::memset(out, 0, kApfFileHeaderSize);
    std::memcpy(out, Signature, 6);
    put32(out + 6, CreatedAt);
    const size_t n = StationIdent.size() < size_t(kApfStationIdLen) ? StationIdent.size()
                                                                     : size_t(kApfStationIdLen);
    out[10] = static_cast<uint8_t>(n);
    std::memset(out + 11, ' ', kApfStationIdLen);
    std::memcpy(out + 11, StationIdent.data(), n);
    put16(out + 32, PageCount);
    put32(out + 34, FirstPageOffset);
}

// The fields are filled in even when the signature is wrong, so they mean something only if the
// result is true.
bool TApfFileHeader::Decode(const uint8_t in[kApfFileHeaderSize]) {
    std::memcpy(Signature, in, 6);
    CreatedAt = get32(in + 6);
    size_t n = in[10];
    // Without this cut a length byte of 255 would read far past the station field and the 64-byte
    // buffer.
    if (n > size_t(kApfStationIdLen)) n = kApfStationIdLen;
    StationIdent.assign(reinterpret_cast<const char*>(in + 11), n);
    PageCount = get16(in + 32);
    FirstPageOffset = get32(in + 34);
    return ApfSignatureOk(in);
}

void TApfPageHeader::Encode(uint8_t out[kApfPageHeaderSize]) const {
    std::memset(out, 0, kApfPageHeaderSize);
    put32(out, ImageLength);
    put16(out + 4, ImageFlags);
}

void TApfPageHeader::Decode(const uint8_t in[kApfPageHeaderSize]) {
    ImageLength = get32(in);
    ImageFlags = get16(in + 4);
}

// Each field has its own bit range. 15 March 2024, 14:30:10 gives seconds 5, minutes 30, hour 14,
// day 15, month 3 and year 44, together 0x586F73C5. Odd seconds are rounded down.
uint32_t PackDosDateTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900 - 1980;
    // Only the year is clamped, to 1980 through 2107, the span its seven bits can hold; the other
    // fields keep their values.
    if (year < 0) year = 0;
    if (year > 127) year = 127;
    return (uint32_t(tm.tm_sec / 2) & 0x1F) | (uint32_t(tm.tm_min & 0x3F) << 5) |
           (uint32_t(tm.tm_hour & 0x1F) << 11) | (uint32_t(tm.tm_mday & 0x1F) << 16) |
           (uint32_t((tm.tm_mon + 1) & 0x0F) << 21) | (uint32_t(year) << 25);
}

std::time_t UnpackDosDateTime(uint32_t p) {
    std::tm tm{};
    tm.tm_sec = int(p & 0x1F) * 2;
    tm.tm_min = int((p >> 5) & 0x3F);
    tm.tm_hour = int((p >> 11) & 0x1F);
    tm.tm_mday = int((p >> 16) & 0x1F);
    tm.tm_mon = int((p >> 21) & 0x0F) - 1;
    tm.tm_year = int(p >> 25) + 80;
    // Lets mktime work out whether daylight saving applied, as the packed form does not record it.
    tm.tm_isdst = -1;
    // mktime normalizes out-of-range fields instead of refusing them: a packed value of 0 has
    // month 0 and day 0 and comes out as 30 November 1979.
    return std::mktime(&tm);
}

bool ApfSignatureOk(const uint8_t* first64) {
    return first64 && std::memcmp(first64, kApfSignature, 6) == 0;
}

int ReadApfHeader(const std::string& fileName, TApfFileHeader& header) {
    if (fileName.empty()) return ec::FileNotFound;
    int fd = openRead(fileName);
    if (fd < 0) return fd;
    Fd guard(fd);
    return readHeader(fd, header);
}

int ApfPageCount(const std::string& fileName) {
    TApfFileHeader header;
    const int rc = ReadApfHeader(fileName, header);
    // Page counts are never negative, so they share the result with the negative codes without
    // overlap.
    return rc != 0 ? rc : header.PageCount;
}

int ApfPagesOrZero(const std::string& fileName) { return std::max(0, ApfPageCount(fileName)); }

int ReadApfPageHeader(const std::string& fileName, int page, TApfFileHeader& header,
                      TApfPageHeader& pageHeader, uint64_t* dataOffset) {
    if (fileName.empty()) return ec::FileNotFound;
    int fd = openRead(fileName);
    if (fd < 0) return fd;
    Fd guard(fd);
    int rc = readHeader(fd, header);
    if (rc != 0) return rc;
    if (page < 0 || page > header.PageCount) return ec::FaxBadFormat;
    // For page 0 neither pageHeader nor dataOffset is set.
    if (page == 0) return 0;
    uint64_t pos = 0;
    rc = seekPage(fd, header, page, pageHeader, pos);
    if (rc == 0 && dataOffset) *dataOffset = pos + kApfPageHeaderSize;
    return rc;
}

// ---- Writer -------------------------------------------------------------------------------

TApfWriter::~TApfWriter() {
    if (fd_ >= 0) AbortApfFile();
}

// Once a write has failed the writer is closed, so further WriteApfLine or CloseApfFile calls
// return InvalidHandle until a new CreateApfFile.
int TApfWriter::fail(int code) {
    AbortApfFile();
    return code;
}

int TApfWriter::CreateApfFile(const std::string& fileName) {
    if (fd_ >= 0) AbortApfFile();
    if (fileName.empty()) return ec::FileNotFound;
    int fd = createAside(fileName, temp_);
    if (fd < 0) return fd;
    fd_ = fd;
    target_ = fileName;
    header_ = TApfFileHeader::Fresh();
    inPage_ = false;
    filePos_ = 0;
    buf_.clear();
    buf_.reserve(4096);
    uint8_t h[kApfFileHeaderSize];
    header_.Encode(h);
    // This header reserves the first 64 bytes, so pages start at FirstPageOffset. CloseApfFile
    // overwrites it with the final count, station ID and time.
    int rc = write(h, sizeof h);
    return rc != 0 ? fail(rc) : 0;
}

int TApfWriter::write(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    // The buffer may go over 4096 by the last piece added and is then written out whole. The
    // logical end of the file is therefore filePos_ + buf_.size().
    return buf_.size() >= 4096 ? flush() : 0;
}

int TApfWriter::flush() {
    if (buf_.empty()) return 0;
    int rc = WriteAllBytes(fd_, buf_.data(), buf_.size(), filePos_);
    if (rc != 0) return rc;
    filePos_ += buf_.size();
    buf_.clear();
    return 0;
}

int TApfWriter::writeAt(uint64_t pos, const void* p, size_t n) {
    // Flushing first is essential: the bytes to patch may still sit in the buffer, and a later
    // flush would put the old values back over the patch. filePos_ is not moved, since the patch
    // adds no length.
    int rc = flush();
    return rc != 0 ? rc : WriteAllBytes(fd_, p, n, pos);
}

int TApfWriter::WriteApfLine(const uint8_t* data, int count, bool endOfPage) {
    if (fd_ < 0) return ec::InvalidHandle;
    if (!endOfPage && (count < 0 || count > kApfMaxRecord || (count > 0 && !data))) {
        return fail(ec::BadArgument);
    }
    // The first record after a finished page opens the next one. Resolution and width are taken
    // here, so changing them mid-page affects only the following page.
    if (!inPage_) {
        page_ = TApfPageHeader{};
        page_.ImageFlags = apfLineLengths;
        if (highRes_) page_.ImageFlags |= apfHighResolution;
        if (wide_) page_.ImageFlags |= apfWideLines;
        // Buffered bytes are included because the header's place in the file is needed before the
        // buffer has been written.
        pageHeaderPos_ = filePos_ + buf_.size();
        uint8_t h[kApfPageHeaderSize];
        page_.Encode(h);
        int rc = write(h, sizeof h);
        if (rc != 0) return fail(rc);
        inPage_ = true;
    }
    const uint8_t* rec = data;
    int n = count;
    if (endOfPage) {
        // Checked before counting, as one more page would wrap the 16-bit count from 65535 to 0.
        if (header_.PageCount == kApfMaxPages) return fail(ec::TooManyPages);
        rec = kEndOfPageCode;
        n = kEndOfPageBytes;
    }
    // ImageLength has 32 bits and also covers the two count bytes of every record, so the sum is
    // made in 64 bits and refused before it could wrap.
    if (uint64_t(page_.ImageLength) + 2 + uint64_t(n) > 0xFFFFFFFFull) return fail(ec::BadArgument);
    // Measured on the logical size, buffered bytes included, so the limit holds before the excess
    // reaches the disk. End-of-page records count as well.
    if (sizeLimit_ != 0 && filePos_ + buf_.size() + 2 + uint64_t(n) > sizeLimit_)
        return fail(ec::ConversionTooLarge);
    uint8_t cnt[2];
    put16(cnt, static_cast<uint16_t>(n));
    int rc = write(cnt, 2);
    if (rc == 0 && n > 0) rc = write(rec, static_cast<size_t>(n));
    if (rc != 0) return fail(rc);
    // A 10-byte line adds 12: its count and its data. The 16-byte page header is not part of
    // ImageLength.
    page_.ImageLength += 2 + static_cast<uint32_t>(n);
    if (endOfPage) {
        // Only an end-of-page record counts a page and patches its length, so each page must be
        // ended before CloseApfFile.
        ++header_.PageCount;
        uint8_t h[kApfPageHeaderSize];
        page_.Encode(h);
        rc = writeAt(pageHeaderPos_, h, sizeof h);
        if (rc != 0) return fail(rc);
        inPage_ = false;
    }
    return 0;
}

int TApfWriter::CloseApfFile() {
    if (fd_ < 0) return ec::InvalidHandle;
    header_.StationIdent = stationId_;
    header_.CreatedAt = PackDosDateTime(std::time(nullptr));
    uint8_t h[kApfFileHeaderSize];
    header_.Encode(h);
    int rc = writeAt(0, h, sizeof h);
    if (rc == 0) rc = flush();
    if (rc != 0) return fail(rc);
    int fd = fd_;
    // commitAside closes the descriptor, so it is given up here first; otherwise the destructor
    // would close it again.
    fd_ = -1;
    rc = commitAside(fd, temp_, target_);
    // By now the aside file has been renamed or removed, so a later abort must find no name to
    // delete.
    temp_.clear();
    return rc;
}

// Each part checks its own state, so calling it without an open file, or twice in a row, is
// allowed.
void TApfWriter::AbortApfFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        removeFileNoFollow(temp_);
        temp_.clear();
    }
    buf_.clear();
    inPage_ = false;
}

// ---- Page reader --------------------------------------------------------------------------

TApfPageReader::~TApfPageReader() { Close(); }

void TApfPageReader::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int TApfPageReader::Open(const std::string& fileName, int page) {
    // Resets everything from the previous page, so one reader can be used for many pages; bytes
    // left in the block would otherwise be served as data of the new page.
    Close();
    read_ = 0;
    blockPos_ = blockEnd_ = 0;
    pending_ = 0;
    page_ = TApfPageHeader{};
    if (fileName.empty()) return ec::FileNotFound;
    int fd = openRead(fileName);
    if (fd < 0) return fd;
    fd_ = fd;
    int rc = readHeader(fd_, file_);
    if (rc == 0) {
        uint64_t pos = 0;
        rc = seekPage(fd_, file_, page, page_, pos);
        dataPos_ = pos + kApfPageHeaderSize;
    }
    // A failed open leaves no descriptor, so the read methods answer InvalidHandle.
    if (rc != 0) Close();
    return rc;
}

// Call only with the block used up. read_ counts bytes handed out, so only then is dataPos_ +
// read_ the first file byte not yet fetched.
int TApfPageReader::refill() {
    // The page is read in large blocks, never past its own length.
    const uint32_t left = page_.ImageLength - read_;
    const size_t want = left < kReadBlock ? left : kReadBlock;
    if (block_.size() < want) block_.resize(want);
    ssize_t r;
    do {
        r = ::pread(fd_, block_.data(), want, static_cast<off_t>(dataPos_ + read_));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return IoErrorCode(errno, false);
    if (r == 0) return ec::FaxBadFormat;  // the file ends before the page does
    blockPos_ = 0;
    blockEnd_ = static_cast<size_t>(r);
    return 0;
}

int TApfPageReader::readExact(void* p, size_t n) {
    auto* d = static_cast<uint8_t*>(p);
    while (n > 0) {
        if (blockPos_ == blockEnd_) {
            int rc = refill();
            if (rc != 0) return rc;
        }
        const size_t k = std::min(n, blockEnd_ - blockPos_);
        std::memcpy(d, block_.data() + blockPos_, k);
        blockPos_ += k;
        read_ += static_cast<uint32_t>(k);
        d += k;
        n -= k;
    }
    return 0;
}

// May return fewer bytes than asked before the page ends, so callers go on until 0 or a negative
// code.
int TApfPageReader::ReadBlock(uint8_t* out, int max) {
    if (fd_ < 0) return ec::InvalidHandle;
    const uint32_t left = page_.ImageLength - read_;
    if (left == 0 || max <= 0) return 0;
    const size_t n = left < uint32_t(max) ? left : uint32_t(max);
    // Bytes fetched by readExact must go out first. Once they are gone the read goes straight into
    // the caller's buffer, and both ways advance read_, so the read methods can be mixed on one
    // page.
    if (blockPos_ < blockEnd_) {  // bytes already read ahead
        const size_t k = std::min(n, blockEnd_ - blockPos_);
        std::memcpy(out, block_.data() + blockPos_, k);
        blockPos_ += k;
        read_ += static_cast<uint32_t>(k);
        return static_cast<int>(k);
    }
    ssize_t r;
    do {
        r = ::pread(fd_, out, n, static_cast<off_t>(dataPos_ + read_));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return IoErrorCode(errno, false);
    if (r == 0) return ec::FaxBadFormat;  // the file ends before the page does
    read_ += static_cast<uint32_t>(r);
    return static_cast<int>(r);
}

// Adds one record's data behind what is already in the vector. 0 can mean an empty record as well
// as the end of the page; ReadMH tells them apart by comparing read_ with ImageLength.
int TApfPageReader::appendRecord(std::vector<uint8_t>& out) {
    const uint32_t left = page_.ImageLength - read_;
    // A single leftover byte cannot hold a count; it is counted as read so that the page ends.
    if (left < 2) {
        read_ = page_.ImageLength;
        return 0;
    }
    uint8_t cnt[2];
    int rc = readExact(cnt, 2);
    if (rc != 0) return rc;
    uint32_t n = get16(cnt);
    if (n > uint32_t(kApfMaxRecord)) n = kApfMaxRecord;
    const uint32_t rest = page_.ImageLength - read_;
    // With 10 bytes left, a record claiming 50 yields the 8 that remain after its count.
    if (n > rest) n = rest;  // never past the page's own length
    const size_t at = out.size();
    out.resize(at + n);
    if (n > 0) {
        rc = readExact(out.data() + at, n);
        if (rc != 0) {
            // Drops the half-filled part, so records joined earlier by ReadMH stay intact and can
            // still be handed out.
            out.resize(at);
            return rc;
        }
    }
    return static_cast<int>(n);
}

int TApfPageReader::ReadLineRecord(std::vector<uint8_t>& out) {
    out.clear();
    if (fd_ < 0) return ec::InvalidHandle;
    return appendRecord(out);
}

int TApfPageReader::ReadMH(std::vector<uint8_t>& out) {
    out.clear();
    if (fd_ < 0) return ec::InvalidHandle;
    if (page_.LineRecords()) {
        // Records are joined up to a block (the MH stream runs on across them); empty
        // records are skipped so that 0 means the end of the page. A failure after some
        // records is returned by the next call, after their data.
        if (pending_ != 0) return std::exchange(pending_, 0);
        // The size is tested before each record, so the result may exceed 4096: up to 4095 + 4096
        // = 8191 bytes.
        while (out.size() < kMHBlock && read_ < page_.ImageLength) {
            const int n = appendRecord(out);
            if (n < 0) {
                if (out.empty()) return n;
                pending_ = n;
                break;
            }
        }
        return static_cast<int>(out.size());
    }
    out.resize(kMHBlock);
    int n = ReadBlock(out.data(), int(kMHBlock));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// ---- Merge --------------------------------------------------------------------------------

void MergeFaxFiles(const std::string& destination, const std::vector<std::string>& sources) {
    if (sources.empty() || destination.empty()) RaiseForCode(ec::BadArgument);

    // The byte range of one source to copy: from its first page header to the end of its last
    // page. Bytes before or after that range are not carried over.
    struct Source {
        std::string name;
        uint64_t from = 0, to = 0;
        uint16_t pages = 0;
    };
    std::vector<Source> plan;
    uint8_t firstRaw[kApfFileHeaderSize] = {};
    uint32_t total = 0;
    // Check every source before writing anything: signature, offsets and page chain.
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string& s = sources[i];
        if (s.empty()) RaiseForCode(ec::FileNotFound);
        int fd = openRead(s);
        if (fd < 0) RaiseForCode(fd);
        // Closes the source on each pass, and also when RaiseForCode throws out of the loop.
        Fd guard(fd);
        TApfFileHeader h;
        uint8_t raw[kApfFileHeaderSize];
        int rc = readHeader(fd, h, raw);
        if (rc != 0) RaiseForCode(rc);
        const uint64_t size = fileSize(fd);
        if (h.FirstPageOffset > size) RaiseForCode(ec::FaxBadFormat);
        uint64_t end = h.FirstPageOffset;
        if (h.PageCount > 0) {
            TApfPageHeader last;
            uint64_t lastPos = 0;
            rc = seekPage(fd, h, h.PageCount, last, lastPos);
            if (rc != 0) RaiseForCode(rc);
            // seekPage vouches only for the pages before the last one, so the last page's own data
            // is checked against the file size here.
            end = lastPos + kApfPageHeaderSize + last.ImageLength;
            if (end > size) RaiseForCode(ec::FaxBadFormat);
        }
        total += h.PageCount;
        // Tested after each source, so the 32-bit sum stays small however long the list is.
        if (total > kApfMaxPages) RaiseForCode(ec::TooManyPages);  // the header holds 16 bits
        // The header is kept as raw bytes, so whatever the first source stores outside the decoded
        // fields survives the merge.
        if (i == 0) std::memcpy(firstRaw, raw, sizeof raw);
        plan.push_back({s, h.FirstPageOffset, end, h.PageCount});
    }

    std::string temp;
    int out = createAside(destination, temp);
    if (out < 0) RaiseForCode(out);
    // Cleans up before raising. The callers below have no return after it and rely on RaiseForCode
    // throwing.
    auto abort = [&](int code) {
        ::close(out);
        removeFileNoFollow(temp);
        RaiseForCode(code);
    };
    // The first source's header, its first page now right after the header.
    put16(firstRaw + 32, static_cast<uint16_t>(total));
    put32(firstRaw + 34, kApfFileHeaderSize);
    int rc = WriteAllBytes(out, firstRaw, sizeof firstRaw, 0);
    if (rc != 0) abort(rc);
    uint64_t pos = kApfFileHeaderSize;
    std::vector<uint8_t> buf(65536);
    // Pages hold lengths and no file offsets, so they can be copied unchanged to a new position. A
    // source with its first page at 128 and one page of 1000 data bytes spans 128 to 1144, and its
    // 1016 bytes follow directly on the previous source.
    for (const Source& s : plan) {
        int fd = openRead(s.name);
        if (fd < 0) abort(fd);
        Fd guard(fd);
        for (uint64_t at = s.from; at < s.to;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.to - at));
            // A source that has become shorter since it was checked ends in an error here, and the
            // partial output is removed.
            rc = preadExact(fd, buf.data(), n, at);
            if (rc == 0) rc = WriteAllBytes(out, buf.data(), n, pos);
            if (rc != 0) abort(rc);
            at += n;
            pos += n;
        }
    }
    // All sources have been read by now, so the destination may itself be one of them.
    rc = commitAside(out, temp, destination);
    if (rc != 0) RaiseForCode(rc);
}

}  // namespace kv::fax
