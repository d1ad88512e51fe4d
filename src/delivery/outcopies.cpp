// Folder copies of sent faxes, the submitter notice with its attachment, the shared copy
// serial, and the naming helpers of both updater threads.
#include "delivery/outcopies.h"

#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/faxcvtcomp.h"
#include "platform/accessrights.h"
#include "platform/folders.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"
#include "platform/sharedfiles.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <map>

namespace fs = std::filesystem;

namespace kv::delivery {

// ---- shared helpers -----------------------------------------------------------------

evl::Worker::LogSink threadMessageSink(evl::Worker& worker) {
    return [&worker](const std::string& source, const std::string& text) {
        worker.mainLoop().post(worker.threadWindow(),
                               evl::Message(server::WM_THREADMESSAGE, 0, 0,
                                            std::make_unique<server::TThreadMessage>(source, text)));
    };
}

bool isSinglePathComponent(const std::string& name) {
    return isSafePathComponent(name);
}

std::string toPathComponent(const std::string& name) {
    if (name.empty()) return name;
    if (name == "." || name == "..") return "_";
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '/' || u == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

namespace {
std::string printf2(const char* fmt, int a, int b, int c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}
}  // namespace

std::string shortDateText(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    return printf2("%02d/%02d/%04d", c.month, c.day, c.year);
}

std::string shortTimeText(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    const int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d %s", h12, c.minute, c.hour < 12 ? "AM" : "PM");
    return buf;
}

std::string durationText(TDateTime d) {
    if (!(d > 0)) return "00:00:00";
    long secs = std::lround(d * 86400.0);
    const int h = int(secs / 3600);
    const int m = int((secs / 60) % 60);
    const int s = int(secs % 60);
    return printf2("%02d:%02d:%02d", h, m, s);
}

std::string fileTimeStamp(bool withDate) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buf[64];
    if (withDate)
        std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d%03d%s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                      h12, tm.tm_min, tm.tm_sec, ms, tm.tm_hour < 12 ? "am" : "pm");
    else
        std::snprintf(buf, sizeof buf, "%02d%02d%02d%03d%s", h12, tm.tm_min, tm.tm_sec, ms,
                      tm.tm_hour < 12 ? "am" : "pm");
    return buf;
}

std::string trimBlanks(const std::string& text) {
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string lowerText(const std::string& text) {
    return db::lowerAscii(text);
}

bool copyFileReplacing(const std::string& from, const std::string& to) { return copyFileInto(from, to); }

bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

int apfPageCount(const std::string& path) {
    if (!fileExists(path)) return 0;
    try {
        fax::TFxFaxUnpacker unpacker;
        unpacker.SetInFileName(path);
        return unpacker.GetPageCount();
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<db::Blob> zippedBlob(const std::string& file) {
    const fs::path zip = db::zipWorkFile(file);
    std::optional<db::Blob> blob;
    if (db::ZipFile(file, zip)) {
        std::ifstream in(zip, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in) blob = db::Blob{bytes.str()};
    }
    ForceDeleteFile(zip.string());
    return blob;
}

std::string fitColumn(db::Database& db, const char* table, const char* column, const std::string& text) {
    const auto& widths = db.columnWidths(table);
    auto it = widths.find(db::lowerAscii(column));
    return it == widths.end() || it->second <= 0 ? text : db::cutToWidth(text, it->second);
}

// ---- the outgoing copy serial ------------------------------------------------------------

std::shared_ptr<CopySerial> CopySerial::forFolder(const std::string& dataFolder, int32_t initial) {
    static std::mutex registryMutex;
    static std::map<std::string, std::weak_ptr<CopySerial>> registry;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::path(dataFolder), ec);
    if (ec) key = fs::path(dataFolder).lexically_normal();
    std::string k = key.string();
    while (k.size() > 1 && k.back() == '/') k.pop_back();
    std::lock_guard<std::mutex> g(registryMutex);
    auto& slot = registry[k];
    auto counter = slot.lock();
    if (!counter) {
        counter.reset(new CopySerial(initial));
        slot = counter;
    } else {
        std::lock_guard<std::mutex> c(counter->mutex_);
        if (initial > counter->next_) counter->next_ = initial;
    }
    return counter;
}

int32_t CopySerial::current() const {
    std::lock_guard<std::mutex> g(mutex_);
    return next_;
}

int32_t CopySerial::take(const std::function<void(int32_t next)>& report) {
    std::lock_guard<std::mutex> g(mutex_);
    const int32_t used = next_++;
    if (report) report(next_);
    return used;
}

// ---- folder copies ---------------------------------------------------------------------

std::string SaveOutgoingToFolder(const std::string& faxFile, const std::string& submitterComputer,
                                 const OutgoingCopySettings& settings, std::optional<int32_t> serial) {
    std::error_code ec;
    if (settings.saveFolder.empty() || !fs::is_regular_file(faxFile, ec)) return {};
    try {
        std::string folder = settings.saveFolder;
        const std::string submitterFolder = toPathComponent(trimBlanks(submitterComputer));
        if (settings.nameFolders && !submitterFolder.empty()) {
            folder = AddTrailingBackslash(folder) + submitterFolder;
            EnsureFolder(folder);
        }
        std::string name;
        if (settings.datedFolders) {
            const CivilDateTime c = decodeDateTime(nowDateTime());
            folder = AddTrailingBackslash(folder) + printf2("%02d-%02d-%04d", c.month, c.day, c.year);
            EnsureFolder(folder);
            name = fileTimeStamp(false);
        } else {
            name = fileTimeStamp(true);
        }
        if (serial) name = ZeroPadNumber(*serial);
        const std::string tiff = AddTrailingBackslash(folder) + name + ".tif";
        std::string error;
        if (!fax::UnpackApfToTiffLogged(faxFile, tiff, error) || !fs::is_regular_file(tiff, ec)) return {};
        GrantFullAccess(tiff);
        if (!settings.pdf) return tiff;
        const std::string pdf = AddTrailingBackslash(folder) + name + ".pdf";
        if (!fax::ConvertFaxToPdf(tiff, pdf, error)) return tiff;
        GrantFullAccess(pdf);
        ForceDeleteFile(tiff);
        return pdf;
    } catch (const std::exception&) {
        return {};
    }
}

// ---- submitter notices -----------------------------------------------------------------

SubmitterContact FindSubmitterEmail(db::Database& db, const std::string& submitterComputer) {
    SubmitterContact contact;
    const std::string wanted = lowerText(trimBlanks(submitterComputer));
    const auto rows = db.select({"clients"},
                                "SELECT CLIENT_NAME, CLIENT_NOTIFY, CLIENT_EMAIL, CLIENT_ATTACHTYPE FROM clients "
                                "ORDER BY CLIENT_NAME");
    for (const auto& row : rows) {
        if (lowerText(trimBlanks(row["CLIENT_NAME"].asString())) != wanted) continue;
        contact.address = row["CLIENT_EMAIL"].asString();
        contact.attachType = int(row["CLIENT_ATTACHTYPE"].asInt());
        contact.wantsNotice = row["CLIENT_NOTIFY"].asBool() && !contact.address.empty();
        break;
    }
    return contact;
}

std::unique_ptr<server::TThreadNotifierRecord> BuildNotice(const NoticeFacts& f, const std::string& address) {
    auto notice = std::make_unique<server::TThreadNotifierRecord>();
    notice->address = address;
    const std::string title = f.resultCode == 0 ? "Sent Fax Confirmation" : "Sent Fax Error Report";
    notice->body = {
        "Korvel Fax Network Server",
        title,
        std::string(25, '-'),
        "Status: " + f.resultText,
        "Date: " + shortDateText(f.dateSent),
        "Time: " + shortTimeText(f.timeSent),
        "Pages: " + std::to_string(f.pages),
        "Duration: " + durationText(f.duration),
        "Sent To: " + f.recipient,
        "Fax Number: " + f.faxNumber,
        "Modem Number: " + std::to_string(f.modemNumber),
        "Server Job #: " + std::to_string(f.jobNumber),
        "Submitted By: " + f.submitter,
    };
    notice->subject = title;
    return notice;
}

void AttachSentFax(server::TThreadNotifierRecord& notice, const std::string& faxFile, const std::string& attachFolder,
                   int attachType, std::string& logLine) {
    logLine.clear();
    if (attachType < 1 || attachType > 4) return;
    EnsureFolder(attachFolder);
    const std::string stem = fs::path(faxFile).stem().string();
    const std::string base = AddTrailingBackslash(attachFolder) + stem;
    const std::string tiff = base + ".tif", pdf = base + ".pdf", zip = base + ".zip";
    std::string error;
    if (!fax::UnpackApfToTiffLogged(faxFile, tiff, error)) {
        notice.body.push_back("");
        notice.body.push_back("Image attachment failed");
        logLine = "ConvertAPFToTif Fail: " + error;
        return;
    }
    std::string chosen = tiff;
    if (attachType == 2) {
        if (db::ZipFile(tiff, zip)) chosen = zip;
    } else if (attachType == 3 || attachType == 4) {
        if (fax::ConvertFaxToPdf(tiff, pdf, error)) {
            chosen = pdf;
            if (attachType == 4 && db::ZipFile(pdf, zip)) chosen = zip;
        }
    }
    notice.attachment = chosen;
}

}  // namespace kv::delivery
