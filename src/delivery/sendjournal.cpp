/*
 * Keeps the outcome of each call on disk as a small ini text per job and modem. Space is reserved
 * before the call; afterwards the write tries a new file, then an existing entry, then the
 * reserved spare. Reading turns an entry back into a record, and listing finds entries or spares
 * by name. The functions share nothing but the disk, so writer and reader must agree on the keys,
 * and path builder and name test on the file names.
 */
#include "delivery/sendjournal.h"

#include "platform/fdio.h"
#include "platform/inifile.h"
#include "storage/funcs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace kv::delivery {

namespace {

constexpr const char* kSection = "Outcome";
constexpr const char* kPrefix = "Outcome";
constexpr const char* kExtension = ".jnl";
constexpr const char* kSpare = ".spare";
// Room for any entry: three full paths and the short fields.
constexpr size_t kReservedBytes = 16 * 1024;

std::string quoted(const std::string& v) { return "\"" + v + "\""; }

// Times are counted in days, so the tenth decimal stands for about 9 microseconds. A time of 0.5,
// noon, is written as 0.5000000000.
std::string number(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10f", t);
    return buf;
}

}  // namespace

std::string SendOutcomeSparePath(const std::string& path) { return path + kSpare; }

bool ReserveSendOutcome(const std::string& path) {
    try {
        EnsureFolder(fs::path(path).parent_path().string());
        // Real bytes, not a hole: writing over them later takes no new space.
        writeFileAtomically(SendOutcomeSparePath(path), std::string(kReservedBytes, '\n'), 0660);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string SendWorkFolder(const std::string& dataFolder, int modemNumber) {
    return AddTrailingBackslash(AddTrailingBackslash(dataFolder) + "Sending") + "SendingOnModem" +
           std::to_string(modemNumber);
}

std::string SendOutcomePath(const std::string& dataFolder, int modemNumber, int64_t jobNumber) {
    return AddTrailingBackslash(SendWorkFolder(dataFolder, modemNumber)) + kPrefix + std::to_string(jobNumber) +
           kExtension;
}

bool IsSendOutcomeName(const std::string& fileName) {
    const std::string prefix = kPrefix, ext = kExtension;
    // The prefix has 7 characters and the extension 4, so a name needs at least 12. Outcome.jnl
    // has 11 and is refused, which keeps the length passed to substr below above zero.
    if (fileName.size() <= prefix.size() + ext.size()) return false;
    if (fileName.compare(0, prefix.size(), prefix) != 0) return false;
    if (fileName.compare(fileName.size() - ext.size(), ext.size(), ext) != 0) return false;
    const std::string digits = fileName.substr(prefix.size(), fileName.size() - prefix.size() - ext.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool WriteSendOutcome(const std::string& path, const server::TSUpdaterRecord& r) {
    IniDocument d;
    d.set(kSection, "Job", std::to_string(r.jobNumber));
    d.set(kSection, "Modem", std::to_string(r.modemNumber));
    d.set(kSection, "Result", std::to_string(r.resultCode));
    d.set(kSection, "BytesSent", std::to_string(r.bytesSent));
    d.set(kSection, "TriesBefore", std::to_string(r.triesBefore));
    d.set(kSection, "FaxFile", quoted(r.faxFile));
    d.set(kSection, "CoverFile", quoted(r.coverFile));
    d.set(kSection, "CoverMerged", r.coverMerged ? "1" : "0");
    d.set(kSection, "StartTime", number(r.startTime));
    d.set(kSection, "EndTime", number(r.endTime));
    d.set(kSection, "Duration", number(r.totalDuration));
    d.set(kSection, "Submitter", quoted(r.submitter));
    d.set(kSection, "SubmitterComputer", quoted(r.submitterComputer));
    d.set(kSection, "KeepLog", r.keepLog ? "1" : "0");
    d.set(kSection, "LogFile", quoted(r.logFile));
    const std::string text = d.serialize();
    try {
        EnsureFolder(fs::path(path).parent_path().string());
        writeFileAtomically(path, text, 0660);
        return true;
    } catch (const std::exception&) {
        // No room for a new file: an entry written before takes the outcome in its place,
        // else the space set aside before the call becomes the entry.
    }
    if (OverwriteInPlace(path, text)) return true;
    const std::string spare = SendOutcomeSparePath(path);
    // The text goes in before the rename, so a spare still full of blank lines does not get the
    // entry's name. The rename uses the spare up; another call needs a new reservation.
    if (!OverwriteInPlace(spare, text) || ::rename(spare.c_str(), path.c_str()) != 0) return false;
    SyncFolder(fs::path(path).parent_path().string());
    return true;
}

std::optional<server::TSUpdaterRecord> ReadSendOutcome(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the name itself, so a link is refused even when it leads to a
    // regular file. A missing file fails the same test.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    IniDocument d;
    try {
        d = IniFile(path).load();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!d.sectionExists(kSection)) return std::nullopt;
    auto integer = [&](const char* key) { return std::atoi(d.get(kSection, key).c_str()); };
    auto real = [&](const char* key) { return std::strtod(d.get(kSection, key).c_str(), nullptr); };
    server::TSUpdaterRecord r;
    // strtoll because job numbers are 64-bit. Text that is no number gives 0 and is refused below,
    // as is a negative value.
    r.jobNumber = std::strtoll(d.get(kSection, "Job").c_str(), nullptr, 10);
    r.modemNumber = integer("Modem");
    if (r.jobNumber <= 0 || r.modemNumber <= 0) return std::nullopt;
    r.resultCode = integer("Result");
    r.bytesSent = integer("BytesSent");
    r.triesBefore = integer("TriesBefore");
    r.faxFile = d.get(kSection, "FaxFile");
    r.coverFile = d.get(kSection, "CoverFile");
    r.coverMerged = integer("CoverMerged") != 0;
    r.startTime = real("StartTime");
    r.endTime = real("EndTime");
    r.totalDuration = real("Duration");
    r.submitter = d.get(kSection, "Submitter");
    r.submitterComputer = d.get(kSection, "SubmitterComputer");
    r.keepLog = integer("KeepLog") != 0;
    r.logFile = d.get(kSection, "LogFile");
    // The updater deletes the entry through this path once the job is settled.
    r.journalFile = path;
    return r;
}

std::vector<std::string> ListSendOutcomes(const std::string& dataFolder, bool spares) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path sending = fs::path(AddTrailingBackslash(dataFolder) + "Sending");
    // With no Sending folder the error goes to ec and the iterator starts at its end, so the
    // result is an empty list.
    for (const auto& modemDir : fs::directory_iterator(sending, ec)) {
        if (!modemDir.is_directory(ec) || modemDir.is_symlink(ec)) continue;
        for (const auto& f : fs::directory_iterator(modemDir.path(), ec))
            if (f.is_regular_file(ec) && !f.is_symlink(ec)) {
                std::string name = f.path().filename().string();
                if (spares) {
                    if (name.size() <= std::string(kSpare).size() || !name.ends_with(kSpare)) continue;
                    // Only the name under test loses its suffix: Outcome57.jnl.spare is checked as
                    // Outcome57.jnl, but the path returned still ends in .spare.
                    name.resize(name.size() - std::string(kSpare).size());
                }
                if (IsSendOutcomeName(name)) out.push_back(f.path().string());
            }
    }
    // Directory order is unspecified, so the paths are sorted, as text and not by number:
    // Outcome10.jnl comes before Outcome9.jnl.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kv::delivery
