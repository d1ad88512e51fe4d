// The received-fax updater thread. A received fax is never deleted unrecorded: when its
// row cannot be written within a bound, the fax and a description of it are kept in a
// folder of the data folder and recorded when the thread next starts, or before that once
// the disk has room again. A fax with pages that cannot be decoded still goes out with its
// good pages, and says so.
#include "delivery/rupdater.h"

#include "delivery/outcopies.h"
#include "fax/format/apf.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/accessrights.h"
#include "platform/crashpoint.h"
#include "platform/fdio.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/sharedfiles.h"
#include "platform/text.h"
#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

namespace fs = std::filesystem;

namespace kv::delivery {

using server::TFaxUpdaterRecord;

namespace {

constexpr int kClientWriteTries = 11;
constexpr auto kClientWritePause = std::chrono::milliseconds(100);
constexpr const char* kKeptSection = "Fax";
constexpr const char* kRecordingStarted = "RecordingStarted";
// Room a kept fax's recording takes beyond its files several times over (its decoded copy,
// the row's image and the table's journal).
constexpr uintmax_t kRecordMargin = 1024 * 1024;
constexpr uintmax_t kRecordFactor = 4;
// Room the disk must gain before a try that failed with room is made again early.
constexpr uintmax_t kRoomAgain = 1024 * 1024;
// Room set aside beside each modem's kept folder for the description of a fax kept while
// the disk is full: the caller, times, result and the folder copy's full path.
constexpr const char* kDescriptionSpare = ".spare";
constexpr size_t kDescriptionRoom = 16 * 1024;

std::string withExtension(const std::string& path, const char* ext) {
    return fs::path(path).replace_extension(ext).string();
}

int imagePageCount(const std::string& path) {
    try {
        return fax::OpenImagePages(path)->PageCount();
    } catch (const std::exception&) {
        return 0;
    }
}

// Decodes the received APF into the TIFF. A page that cannot be decoded (a noisy line) is
// left out and counted in `lostPages`: the fax still counts as converted when any page
// reached the TIFF.
bool decodeReceivedFax(const std::string& apf, const std::string& tiff, std::string& error, int& lostPages) {
    lostPages = 0;
    if (!fax::UnpackApfToTiffWithError(apf, tiff, error)) return false;
    if (!error.empty()) lostPages = std::max(1, fax::ApfPagesOrZero(apf) - imagePageCount(tiff));
    return true;
}

std::string pagesLostText(int lost) {
    return std::to_string(lost) + (lost == 1 ? " page" : " pages") + " lost";
}

std::string lastErrorText(int err) {
    return std::strerror(err);
}

// One page of an image as a page source of its own.
class OnePage : public fax::TImagePages {
public:
    explicit OnePage(fax::TImagePage page) : page_(std::move(page)) {}
    int PageCount() const override { return 1; }
    fax::TImagePage Page(int) override { return page_; }

private:
    fax::TImagePage page_;
};

std::string inQuotes(const std::string& v) {
    return "\"" + v + "\"";
}

std::string dateTimeValue(TDateTime t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10f", t);
    return buf;
}

// Flushes a file (or a folder's entries) to the disk; false when that failed.
bool syncPath(const std::string& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Moves a file into a folder under a new name, whole and synced; the new path, or empty
// when it could not (the file then stays where it was).
std::string moveFileTo(const std::string& file, const std::string& target) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return {};
    if (renameNoFollow(file, target)) {
        syncPath(target, false);
    } else {
        if (!copyFileInto(file, target) || fs::file_size(target, ec) != size || ec || !syncPath(target, false)) {
            ForceDeleteFile(target);
            return {};
        }
        ForceDeleteFile(file);
    }
    syncPath(fs::path(target).parent_path().string(), true);
    return target;
}

// Puts `text` at `path` in the room the spare holds: the spare is claimed under a work name
// beside `path` first (a stop leaves that to the next start's tidying), written over, then
// put in place. False, the spare left for another try, when that fails too.
bool writeIntoSpare(const std::string& spare, const std::string& path, const std::string& text) {
    const std::string folder = fs::path(path).parent_path().string();
    const std::string claimed = AddTrailingBackslash(folder) + "." + fs::path(path).filename().string() + ".claimed.tmp";
    if (!renameNoFollow(spare, claimed)) return false;
    if (OverwriteInPlace(claimed, text) && renameNoFollow(claimed, path)) {
        SyncFolder(folder);
        SyncFolder(fs::path(spare).parent_path().string());
        return true;
    }
    renameNoFollow(claimed, spare);
    return false;
}

// A received call as the kept description and the recording mark hold it. `apf` and
// `logFile` are the kept files (only their names are stored, beside the description).
// Written whole, never merged into what a file of that name held. When the disk refuses
// a new file, `spare` (if given) takes the description in the room set aside for it.
void writeDescription(const std::string& path, const TFaxUpdaterRecord& r, const std::string& apf,
                      const std::string& logFile, const std::string& spare = {}) {
    IniDocument d;
    d.set(kKeptSection, "DateReceived", dateTimeValue(r.dateReceived));
    d.set(kKeptSection, "TimeReceived", dateTimeValue(r.timeReceived));
    d.set(kKeptSection, "StationId", inQuotes(r.stationId));
    d.set(kKeptSection, "Result", inQuotes(r.resultText));
    d.set(kKeptSection, "Duration", dateTimeValue(r.duration));
    d.set(kKeptSection, "Pages", std::to_string(r.pages));
    d.set(kKeptSection, "ApfFile", apf.empty() ? "" : fs::path(apf).filename().string());
    d.set(kKeptSection, "SavePath", inQuotes(r.savePath));
    d.set(kKeptSection, "SaveAsPdf", r.saveAsPdf ? "1" : "0");
    d.set(kKeptSection, "BadTransmission", r.badTransmission ? "1" : "0");
    d.set(kKeptSection, "FaxToEmail", r.faxToEmail ? "1" : "0");
    d.set(kKeptSection, "EmailAsPdf", r.emailAsPdf ? "1" : "0");
    d.set(kKeptSection, "Zip", r.zip ? "1" : "0");
    d.set(kKeptSection, "KeepLog", r.keepLog ? "1" : "0");
    d.set(kKeptSection, "LogFile", logFile.empty() ? "" : fs::path(logFile).filename().string());
    d.set(kKeptSection, kRecordingStarted, r.recordingStarted ? "1" : "0");
    const std::string text = d.serialize();
    try {
        writeFileAtomically(path, text, 0660);
    } catch (const std::exception&) {
        if (spare.empty() || !writeIntoSpare(spare, path, text)) throw;
    }
}

// Reads what writeDescription wrote; the files it names are looked for in `folder` only.
TFaxUpdaterRecord readDescription(const IniFile& ini, const std::string& folder) {
    TFaxUpdaterRecord r;
    auto number = [&](const char* key) { return std::strtod(ini.readString(kKeptSection, key).c_str(), nullptr); };
    auto file = [&](const char* key) {
        const std::string name = ini.readString(kKeptSection, key);
        return isSafePathComponent(name) ? AddTrailingBackslash(folder) + name : std::string();
    };
    r.dateReceived = number("DateReceived");
    r.timeReceived = number("TimeReceived");
    r.stationId = ini.readString(kKeptSection, "StationId");
    r.resultText = ini.readString(kKeptSection, "Result");
    r.duration = number("Duration");
    r.pages = ini.readInteger(kKeptSection, "Pages", 0);
    r.apfFile = file("ApfFile");
    r.savePath = ini.readString(kKeptSection, "SavePath");
    r.saveAsPdf = ini.readBool(kKeptSection, "SaveAsPdf", false);
    r.badTransmission = ini.readBool(kKeptSection, "BadTransmission", false);
    r.faxToEmail = ini.readBool(kKeptSection, "FaxToEmail", false);
    r.emailAsPdf = ini.readBool(kKeptSection, "EmailAsPdf", false);
    r.zip = ini.readBool(kKeptSection, "Zip", false);
    r.keepLog = ini.readBool(kKeptSection, "KeepLog", false);
    r.logFile = file("LogFile");
    r.recordingStarted = ini.readBool(kKeptSection, kRecordingStarted, false);
    return r;
}

// Bytes the files of a folder take.
uintmax_t folderBytes(const std::string& folder) {
    uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (!e.is_symlink(ec) && e.is_regular_file(ec)) bytes += e.file_size(ec);
    return bytes;
}

// The row a record was written as: the same modem, moment and page count (one modem ends
// no two calls in one second).
int64_t recordedRow(db::Connection& c, const TFaxUpdaterRecord& r) {
    const auto rows = c.select(
        "SELECT RF_INDEX FROM kvsrecv WHERE RF_MODEMRECEIVER = ? AND RF_DATERECV = ? AND RF_TIMERECV = ? "
        "AND RF_PAGESINFAX = ? LIMIT 1",
        {r.modemNumber, db::DbDate(r.dateReceived), db::DbTime(r.timeReceived), r.pages});
    return rows.empty() ? 0 : rows.front()[0].asInt();
}

}  // namespace

TRUpdaterThread::TRUpdaterThread(evl::EventLoop& mainLoop, RUpdaterSettings settings)
    : UpdaterThread(server::recvUpdaterSource(settings.modemNumber), mainLoop), settings_(std::move(settings)) {}

std::string TRUpdaterThread::KeptFolder(const std::string& dataFolder, int modemNumber) {
    return AddTrailingBackslash(AddTrailingBackslash(dataFolder) + "Unrecorded") + "RecvOnModem" +
           std::to_string(modemNumber);
}

std::string TRUpdaterThread::DescriptionSparePath(const std::string& dataFolder, int modemNumber) {
    return KeptFolder(dataFolder, modemNumber) + kDescriptionSpare;
}

bool TRUpdaterThread::PrepareKeptRoom(const std::string& dataFolder, int modemNumber) {
    try {
        const std::string folder = KeptFolder(dataFolder, modemNumber);
        EnsureFolder(folder);
        std::error_code ec;
        return fs::is_directory(fs::symlink_status(folder, ec)) &&
               MakeSpareFile(DescriptionSparePath(dataFolder, modemNumber), kDescriptionRoom);
    } catch (const std::exception&) {
        return false;
    }
}

void TRUpdaterThread::execute() {
    log("Started");
    try {
        db::Database db(settings_.dataFolder, locks_);
        LoadClientNames(db);
    } catch (const std::exception& e) {
        log(std::string("Update: ") + e.what());
    }
    reportReady();
    // Made while there is room, so that a fax the full disk leaves unrecorded can be kept.
    PrepareKeptRoom(settings_.dataFolder, settings_.modemNumber);
    RecordKeptFaxes();
    keptWaiting_ = KeptFaxesWait();
    Clock& clock = mainLoop().clock();
    TimePoint nextCheck = clock.now() + keptCheckPause_;
    for (;;) {
        if (!keptWaiting_) {
            // Looked at now and then: the main thread keeps a fax here when its hand-off fails.
            auto m = waitMessage(keptCheckPause_);
            if (!m) {
                keptWaiting_ = KeptFaxesWait();
                nextCheck = clock.now();
                continue;
            }
            if (m->id == evl::kQuitMessage) return;
            handleMessage(*m);
            nextCheck = clock.now() + keptCheckPause_;
            continue;
        }
        // Looked at on its own beat, however many messages come in between.
        const TimePoint now = clock.now();
        if (now >= nextCheck) {
            RetryKeptFaxes();
            nextCheck = clock.now() + keptCheckPause_;
            continue;
        }
        auto m = waitMessage(nextCheck - now);
        if (!m) continue;
        if (m->id == evl::kQuitMessage) {
            // Written now if room came back meanwhile: the next start records the call as received.
            KeepStrandedFaxes();
            WriteKeptDescriptions();
            return;
        }
        handleMessage(*m);
    }
}

bool TRUpdaterThread::KeptFaxesWait() const {
    if (!unwritten_.empty() || !stranded_.empty()) return true;
    std::vector<std::string> descriptions;
    ListFiles("*.ini", KeptFolder(settings_.dataFolder, settings_.modemNumber), descriptions);
    return !descriptions.empty();
}

void TRUpdaterThread::KeepStrandedFaxes() {
    for (auto it = stranded_.begin(); it != stranded_.end();) {
        if (!fileExists(it->record.apfFile)) {
            it = stranded_.erase(it);  // nothing left of it to keep
            continue;
        }
        bool stillThere = false;
        std::string unwritten;
        log("RUpdater Thread: " + KeepReceivedFax(settings_.dataFolder, settings_.modemNumber, it->record,
                                                  it->description, &unwritten, &stillThere));
        if (stillThere) return;  // no room yet: the rest would fail alike
        if (!unwritten.empty()) unwritten_.push_back({it->record, unwritten});
        it = stranded_.erase(it);
    }
}

bool TRUpdaterThread::WriteKeptDescriptions() {
    for (auto it = unwritten_.begin(); it != unwritten_.end();) {
        try {
            writeDescription(it->description, it->record, it->record.apfFile, it->record.logFile,
                             DescriptionSparePath(settings_.dataFolder, settings_.modemNumber));
            it = unwritten_.erase(it);
        } catch (const std::exception&) {
            return false;  // no room yet: the rest would fail alike
        }
    }
    return true;
}

void TRUpdaterThread::RetryKeptFaxes() {
    const std::string folder = KeptFolder(settings_.dataFolder, settings_.modemNumber);
    std::error_code ec;
    const auto space = fs::space(settings_.dataFolder, ec);
    // A disk that cannot tell its room is tried; a full one is only looked at. Root also
    // writes into the blocks a disk keeps for it (ext4's 5%), which the room told to everyone
    // else leaves out: a server run as root would wait on that room while it had its own.
    // What the disk holds back even from root is little, and a try that fails in it only
    // waits its pause as any other.
    const uintmax_t room = ::geteuid() == 0 ? space.free : space.available;
    const uintmax_t available = ec ? std::numeric_limits<uintmax_t>::max() : room;
    if (available < kRecordMargin + kRecordFactor * folderBytes(folder)) return;
    const TimePoint now = mainLoop().clock().now();
    if (keptRetryAfter_ && now < *keptRetryAfter_ && available < keptFreeAtFailure_ + kRoomAgain) return;
    PrepareKeptRoom(settings_.dataFolder, settings_.modemNumber);
    KeepStrandedFaxes();
    if (WriteKeptDescriptions()) RecordKeptFaxes();
    keptWaiting_ = KeptFaxesWait();
    if (!keptWaiting_) {
        keptRetryAfter_.reset();
        return;
    }
    keptRetryPause_ = keptRetryAfter_ ? std::min<Duration>(keptRetryPause_ * 2, keptFirstRetryPause_ * 10)
                                      : keptFirstRetryPause_;
    keptRetryAfter_ = now + keptRetryPause_;
    keptFreeAtFailure_ = available;
}

void TRUpdaterThread::handleMessage(evl::Message& message) {
    if (message.id == server::WM_UPDATERECVINTHREAD) {
        auto record = message.takePayload<TFaxUpdaterRecord>();
        if (!record) return;
        log("WM_UPDATERECVINTHREAD Acknowledged");
        CrashPoint("recv-handed");
        UpdateReceivedFax(*record);
        postToWindow(server::WM_REFRESHFAXGRID, 0, 0);
        postToWindow(server::WM_RECVUPDATED);
    } else if (message.id == server::WM_UPDATEPROPERTIES) {
        if (auto p = message.takePayload<server::TRUpdaterProperties>()) ApplyProperties(*p);
    }
}

void TRUpdaterThread::ApplyProperties(const server::TRUpdaterProperties& p) {
    if (!p.dataFolder.empty() && p.dataFolder != settings_.dataFolder) settings_.dataFolder = p.dataFolder;
    if (!p.secondDataFolder.empty() && p.secondDataFolder != settings_.workBase) settings_.workBase = p.secondDataFolder;
    settings_.splitPages = p.splitPages;
    settings_.saveAllPages = p.saveAllPages;
}

void TRUpdaterThread::LoadClientNames(db::Database& db) {
    clientNames_.clear();
    for (const auto& row : db.select({"clients"}, "SELECT CLIENT_NAME FROM clients"))
        if (!row[0].isNull()) clientNames_.push_back(row[0].asString());
}

bool TRUpdaterThread::WriteClientNewFaxKey(const std::string& clientName, int64_t index) {
    // The name becomes a file name in the data folder: it must stay one name.
    if (!isSafePathComponent(clientName)) return false;
    try {
        const std::string path = AddTrailingBackslash(settings_.dataFolder) + clientName + ".imf";
        const std::string key = std::to_string(index);
        IniFile(path, 0660).update([&](IniDocument& doc) { doc.set("Keys", key, key); });
        GrantFullAccess(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TRUpdaterThread::NotifyClientsOfNewFax(int64_t index) {
    for (const std::string& name : clientNames_) {
        if (!isSafePathComponent(name)) continue;  // can never succeed; nothing to wait for
        // A link planted under the client's file name is refused once, not retried.
        if (!pathHasNoLinks(AddTrailingBackslash(settings_.dataFolder) + name + ".imf")) continue;
        for (int tries = 1; tries <= kClientWriteTries; ++tries) {
            if (WriteClientNewFaxKey(name, index)) break;
            if (tries < kClientWriteTries) std::this_thread::sleep_for(kClientWritePause);
        }
    }
}

void TRUpdaterThread::SplitFaxPages(const std::string& path, const std::string& source) {
    const fs::path p(path);
    const std::string name = p.filename().string();
    const size_t firstDot = name.find('.');
    const size_t lastDot = name.rfind('.');
    const std::string stem = name.substr(0, firstDot);
    const std::string ext = lastDot == std::string::npos ? std::string() : name.substr(lastDot);
    const std::string lowerExt = lowerAscii(ext);
    auto pages = fax::OpenImagePages(source.empty() ? path : source);
    const int count = pages->PageCount();
    for (int i = 1; i <= count; ++i) {
        const std::string pageFile = (p.parent_path() / (stem + "-pg" + std::to_string(i) + ext)).string();
        fax::TImagePage page = pages->Page(i);
        if (lowerExt == ".pdf") {
            OnePage one(std::move(page));
            fax::WritePdf(pageFile, one);
        } else {
            fax::TTiffPageWriter writer(pageFile);
            writer.AddPage(page);
            writer.Commit();
        }
        GrantFullAccess(pageFile);
    }
}

std::string TRUpdaterThread::TidyKeptFolder(const std::string& dataFolder, int modemNumber, db::Database& db) {
    const std::string folder = KeptFolder(dataFolder, modemNumber);
    std::error_code ec;
    if (fs::is_symlink(folder, ec)) {
        removeFileNoFollow(folder);  // never entered; named in the log
        return {};
    }
    if (!fs::is_directory(folder, ec)) return {};
    std::vector<std::string> descriptions;
    ListFiles("*.ini", folder, descriptions);
    std::set<std::string> named;
    for (const std::string& d : descriptions) {
        const IniFile ini(d);
        for (const char* key : {"ApfFile", "LogFile"}) named.insert(ini.readString(kKeptSection, key));
    }
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(folder, ec)) entries.push_back(e);
    int removed = 0, kept = 0;
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        const std::string ext = lowerAscii(e.path().extension().string());
        const std::string path = e.path().string();
        if (e.is_symlink(ec)) {
            removed += removeFileNoFollow(path);
            continue;
        }
        if (!e.is_regular_file(ec) || ext == ".ini" || named.count(name)) continue;
        // Whole-file writes that a stop cut short leave their work file under a dotted name.
        const bool cutShort = !name.empty() && name[0] == '.' && (ext == ".tmp" || ext == ".part");
        if (ext == ".log" || cutShort) {
            removed += ForceDeleteFile(path);
            continue;
        }
        if (ext != ".apf") continue;
        const int pages = e.file_size(ec) > 0 ? fax::ApfPageCount(path) : 0;
        bool recorded = pages <= 0;  // nothing of a fax to record
        if (!recorded) {
            // Its row may be written: the run stopped before the file went. The row's image
            // is this very file then.
            db::Statement rows(*db.connection({"kvsrecv"}),
                           "SELECT RF_APFBLOB FROM kvsrecv WHERE RF_MODEMRECEIVER = ? ORDER BY RF_INDEX DESC LIMIT 200");
            rows.bind(1, db::Value(int64_t(modemNumber)));
            while (!recorded && rows.step()) {
                const db::Value image = rows.column(0);
                recorded = image.isBlob() && db::BlobHoldsFile(db::Blob{image.blobBytes()}, path);
            }
        }
        if (recorded) {
            removed += ForceDeleteFile(path);
            continue;
        }
        TFaxUpdaterRecord r;
        r.modemNumber = modemNumber;
        r.apfFile = path;
        r.pages = pages;
        r.dateReceived = dateOf(nowDateTime());
        r.timeReceived = timeOf(nowDateTime());
        r.resultText = "Recovered after the server stopped";
        KeepReceivedFax(dataFolder, modemNumber, r, "its description was not written");
        ++kept;
    }
    if (removed == 0 && kept == 0) return {};
    return std::to_string(removed) + " file(s) no recording needs removed from " + folder +
           (kept ? ", " + std::to_string(kept) + " fax(es) without description kept to be recorded" : std::string());
}

void TRUpdaterThread::KeepUnrecorded(TFaxUpdaterRecord& r, const std::string& error) {
    std::string unwritten;
    bool stillThere = false;
    log("RUpdater Thread: " +
        KeepReceivedFax(settings_.dataFolder, settings_.modemNumber, r, error, &unwritten, &stillThere));
    if (stillThere)
        stranded_.push_back({r, error});  // kept as soon as the disk lets it
    else if (!unwritten.empty())
        unwritten_.push_back({r, unwritten});
    keptWaiting_ = KeptFaxesWait();
}

std::string TRUpdaterThread::KeepReceivedFax(const std::string& dataFolder, int modemNumber, TFaxUpdaterRecord& r,
                                             const std::string& error, std::string* unwrittenDescription,
                                             bool* notKept) {
    const std::string folder = KeptFolder(dataFolder, modemNumber);
    EnsureFolder(folder);
    const std::string stamp = AddTrailingBackslash(folder) + fileTimeStamp(true);
    std::string base = stamp;
    // Two faxes kept within one millisecond never share their names.
    for (int n = 1; fileExists(base + ".ini") || fileExists(base + ".apf") || fileExists(base + ".log"); ++n)
        base = stamp + "-" + std::to_string(n);
    std::string apf, logFile;
    if (!r.apfFile.empty() && (!fileExists(r.apfFile) || fax::ApfPageCount(r.apfFile) <= 0)) {
        // Nothing of a fax reached the file (a full disk, a call cut before its first
        // page): there is nothing to keep, only the call to record.
        ForceDeleteFile(r.apfFile);
        r.badTransmission = true;
        r.pages = 0;
        if (lowerAscii(trimBlanks(r.resultText)) == "ok") r.resultText = "Bad Transmission (No pages in file)";
    }
    if (fileExists(r.apfFile)) {
        apf = moveFileTo(r.apfFile, base + ".apf");
        if (apf.empty()) {
            if (notKept) *notKept = true;
            return "Received fax not recorded and could not be kept: " + r.apfFile + " (" + error + ")";
        }
    }
    if (r.keepLog && fileExists(r.logFile)) logFile = moveFileTo(r.logFile, base + ".log");
    const std::string description = base + ".ini";
    try {
        writeDescription(description, r, apf, logFile, DescriptionSparePath(dataFolder, modemNumber));
    } catch (const std::exception& e) {
        if (unwrittenDescription) {
            *unwrittenDescription = description;
            r.apfFile = apf;
            r.logFile = logFile;
        }
        return "Received fax could not be recorded (" + error + "), its description not written (" + e.what() +
               "), kept in " + (apf.empty() ? description : apf);
    }
    return "Received fax could not be recorded (" + error + "), kept in " + (apf.empty() ? description : apf);
}

std::string TRUpdaterThread::RecordingMark(const std::string& apfFile) { return apfFile + ".recording"; }

bool TRUpdaterThread::ReadRecordingMark(const std::string& mark, TFaxUpdaterRecord& record) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(mark, ec))) return false;  // a planted link is no mark
    const IniFile ini(mark);
    if (ini.readString(kKeptSection, "DateReceived").empty()) return false;
    // The mark names no log: the fax's own file and modem are the caller's.
    TFaxUpdaterRecord read = readDescription(ini, fs::path(mark).parent_path().string());
    read.apfFile = record.apfFile;
    read.modemNumber = record.modemNumber;
    read.keepLog = false;
    read.logFile.clear();
    record = std::move(read);
    record.recordingStarted = true;
    return true;
}

void TRUpdaterThread::MarkRecordingStarted(const TFaxUpdaterRecord& r, const std::string& keptDescription) {
    if (r.recordingStarted) return;  // marked by an earlier run
    try {
        if (!keptDescription.empty()) {
            IniFile(keptDescription, 0660).update([](IniDocument& d) { d.set(kKeptSection, kRecordingStarted, "1"); });
        } else if (fileExists(r.apfFile)) {
            TFaxUpdaterRecord marked = r;
            marked.recordingStarted = true;
            writeDescription(RecordingMark(r.apfFile), marked, r.apfFile, {});
        }
    } catch (const std::exception& e) {
        // Recording goes on: only a stop in the next moments could then record it twice.
        log("RUpdater Thread: Could not mark the fax as being recorded: " + std::string(e.what()));
    }
}

void TRUpdaterThread::RecordKeptFaxes() {
    const std::string folder = KeptFolder(settings_.dataFolder, settings_.modemNumber);
    std::vector<std::string> descriptions;
    ListFiles("*.ini", folder, descriptions);
    std::sort(descriptions.begin(), descriptions.end());
    for (const std::string& description : descriptions) {
        TFaxUpdaterRecord r = readDescription(IniFile(description), folder);
        r.modemNumber = settings_.modemNumber;
        log("RUpdater Thread: Recording kept fax " + description);
        UpdateReceivedFax(r, description);
        postToWindow(server::WM_REFRESHFAXGRID, 0, 0);
        postToWindow(server::WM_RECVUPDATED);
    }
}

void TRUpdaterThread::UpdateReceivedFax(TFaxUpdaterRecord& r, const std::string& keptDescription) {
    BusyScope busy(*this);
    try {
        db::Database db(settings_.dataFolder, locks_);
        const bool haveFile = fileExists(r.apfFile);
        const std::string tiff = r.apfFile.empty() ? std::string() : withExtension(r.apfFile, ".tif");
        const std::string pdf = tiff.empty() ? std::string() : withExtension(tiff, ".pdf");

        // Decoded before the row is written, so the row can say when a page was lost.
        bool converted = false;
        int lostPages = 0;
        std::string convertError;
        if (!r.badTransmission && haveFile)
            converted = decodeReceivedFax(r.apfFile, tiff, convertError, lostPages);
        else if (!haveFile)
            convertError = "Inputfile: " + r.apfFile + " does not exist";

        std::string rowResult = r.resultText;
        if (lostPages > 0) {
            const std::string note = " (" + pagesLostText(lostPages) + ")";
            const int width = 60 - int(note.size());
            rowResult = db::cutToWidth(db::fitColumn(db, "kvsrecv", "RF_RESULT", r.resultText), width) + note;
        }

        std::optional<db::Blob> image = haveFile ? db::zippedBlob(r.apfFile) : std::nullopt;
        std::optional<db::Blob> logBlob;
        if (r.keepLog) {
            if (!fileExists(r.logFile))
                log("RUpdater Thread: Log File - " + r.logFile + " does not exist");
            else if (!(logBlob = db::zippedBlob(r.logFile)))
                log("RUpdater Thread: Log File - " + r.logFile + " could not be zipped");
        }

        int64_t index = 0, recordedBefore = 0;
        std::string writeError;
        MarkRecordingStarted(r, keptDescription);
        CrashPoint("recv-marked");
        for (int attempt = 1; attempt <= recordAttempts_ && index == 0; ++attempt) {
            try {
                auto c = db.connection({"kvsrecv"});
                if (r.recordingStarted && (recordedBefore = recordedRow(*c, r)) != 0) break;
                c->execute(
                    "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_PAGESINFAX, RF_RESULT, RF_DURATION, "
                    "RF_MODEMRECEIVER, RF_APFBLOB, RF_LOG) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {db::DbDate(r.dateReceived), db::DbTime(r.timeReceived),
                     db::fitColumn(db, "kvsrecv", "RF_RECVFROM", r.stationId), r.pages,
                     db::fitColumn(db, "kvsrecv", "RF_RESULT", rowResult), db::DbTime(r.duration), r.modemNumber,
                     image ? db::Value(*image) : db::Value(), logBlob ? db::Value(*logBlob) : db::Value()});
                index = c->lastInsertRowid();
            } catch (const db::DbError& e) {
                writeError = e.what();
                if (attempt < recordAttempts_) std::this_thread::sleep_for(recordPause_);
            }
        }
        if (recordedBefore != 0) {
            // The run that wrote the row stopped before it removed the fax's files.
            if (!tiff.empty()) ForceDeleteFile(tiff);
            if (haveFile) ForceDeleteFile(r.apfFile);
            if (r.keepLog && fileExists(r.logFile)) ForceDeleteFile(r.logFile);
            if (!keptDescription.empty()) ForceDeleteFile(keptDescription);
            log("RUpdater Thread: Kept fax already recorded as Incoming Job " + std::to_string(recordedBefore) + ": " +
                keptDescription);
            return;
        }
        if (index == 0) {
            if (!tiff.empty()) ForceDeleteFile(tiff);
            if (keptDescription.empty() && !r.apfFile.empty()) ForceDeleteFile(RecordingMark(r.apfFile));
            if (keptDescription.empty())
                KeepUnrecorded(r, writeError);
            else
                log("RUpdater Thread: Kept fax still not recorded (" + writeError + "): " + keptDescription);
            return;
        }
        CrashPoint("recv-recorded");
        // The fax is in its row now: the file goes at once, the mark after it, so a restart
        // that finds either looks the row up rather than writing it a second time.
        if (haveFile) ForceDeleteFile(r.apfFile);
        if (!keptDescription.empty()) ForceDeleteFile(keptDescription);
        if (keptDescription.empty() && !r.apfFile.empty()) ForceDeleteFile(RecordingMark(r.apfFile));
        if (r.keepLog && logBlob) ForceDeleteFile(r.logFile);

        if (lowerAscii(r.resultText) == "ok") {
            LoadClientNames(db);
            NotifyClientsOfNewFax(index);
        }
        log("RUpdater Thread: Incoming Job " + std::to_string(index) + " updated [ " + r.resultText + " ]");

        if (r.badTransmission) {
            log("RUpdater Thread: Bad Transmission");
        } else {
            if (!r.savePath.empty() || r.faxToEmail) {
                if (!converted) {
                    log("RUpdater Thread: APFToCTif Fail - " + convertError);
                } else {
                    if (lostPages > 0)
                        log("RUpdater Thread: " + pagesLostText(lostPages) + ", delivered without: " + convertError);
                    GrantFullAccess(tiff);
                    // Folder copy.
                    std::string error;
                    if (r.saveAsPdf) {
                        if (fax::ConvertFaxToPdf(tiff, pdf, error)) GrantFullAccess(pdf);
                        if (!r.savePath.empty() && lowerAscii(r.savePath) != lowerAscii(pdf)) {
                            copyFileInto(pdf, r.savePath);
                            GrantFullAccess(r.savePath);
                        }
                    } else if (!r.savePath.empty() && lowerAscii(r.savePath) != lowerAscii(tiff)) {
                        if (!copyFileInto(tiff, r.savePath))
                            log("RUpdater Copy File: " + tiff + " to: " + r.savePath + " Failed with: " +
                                lastErrorText(errno ? errno : EIO));
                        if (fileExists(r.savePath)) GrantFullAccess(r.savePath);
                    }
                    if (fileExists(r.savePath) && settings_.splitPages) {
                        try {
                            SplitFaxPages(r.savePath, tiff);
                        } catch (const std::exception& e) {
                            log("Split pages failed on file: " + r.savePath + " with message: " + e.what());
                        }
                    }
                    // Fax-to-e-mail copy.
                    if (r.faxToEmail) {
                        const std::string folder =
                            AddTrailingBackslash(settings_.dataFolder) + "F2Email/RecvOnModem" +
                            std::to_string(r.modemNumber);
                        EnsureFolder(folder);
                        GrantFullAccess(folder);
                        ClearReadOnly(folder);
                        std::string file = AddTrailingBackslash(folder) + fileTimeStamp(true) + ".tif";
                        if (!copyFileInto(tiff, file))
                            log("RUpdater Copy File: " + tiff + " to " + file + " Failed with: " +
                                lastErrorText(errno ? errno : EIO));
                        GrantFullAccess(file);
                        GrantFullAccess(tiff);
                        if (r.emailAsPdf) {
                            const std::string pdfName = withExtension(file, ".pdf");
                            const bool made = fileExists(pdf) ? copyFileInto(pdf, pdfName)
                                                              : fax::ConvertFaxToPdf(file, pdfName, error);
                            if (made) {
                                ForceDeleteFile(file);
                                file = pdfName;
                                GrantFullAccess(file);
                            } else {
                                log("RUpdater Convert: " + file + " to: " + pdfName + "failed");
                            }
                        }
                        if (r.zip) {
                            const std::string zipName = withExtension(file, ".zip");
                            if (db::ZipFile(file, zipName)) {
                                ForceDeleteFile(file);
                                file = zipName;
                                GrantFullAccess(file);
                            } else {
                                log("Zip file: " + file + " to: " + zipName + "failed");
                            }
                        }
                        auto mail = std::make_unique<server::TMailerRecord>();
                        mail->subject = "Fax Received From " + trimBlanks(r.stationId) + " on " +
                                        shortDateText(r.dateReceived) + " at " + shortTimeText(r.timeReceived);
                        if (lostPages > 0) mail->subject += " (" + pagesLostText(lostPages) + ")";
                        mail->faxIndex = int(index);
                        mail->modemNumber = r.modemNumber;
                        mail->attachment = file;
                        postToWindow(server::WM_FORWARDTOEMAIL, 0, 0, std::move(mail));
                    }
                }
            }
            if (lowerAscii(trimBlanks(r.resultText)) == "ok") {
                log("RUpdater Thread: WM_PRINTINCOMING Sent to main");
                postToWindow(server::WM_PRINTINCOMING, intptr_t(index), r.modemNumber);
            } else {
                log("RUpdater Thread: Print not initiated, result " + r.resultText);
            }
        }

        // Clean up; a folder copy that lies where a work file would be is kept.
        const std::string savedLower = lowerAscii(r.savePath);
        ForceDeleteFile(r.apfFile);
        if (!tiff.empty() && lowerAscii(tiff) != savedLower) ForceDeleteFile(tiff);
        if (!pdf.empty() && lowerAscii(pdf) != savedLower) ForceDeleteFile(pdf);
        if (!settings_.saveAllPages && !r.savePath.empty()) ForceDeleteFile(r.savePath);
    } catch (const std::exception& e) {
        log(std::string("Update: ") + e.what());
    }
}

}  // namespace kv::delivery
