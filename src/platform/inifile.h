// Ini files with the semantics the settings readers expect: sections and keys compared
// without case, first occurrence wins, values trimmed, writes in place keeping every other
// line, and every save replacing the whole file atomically. Readers always see the file as
// it is now: a parsed copy is kept per file only as long as the file's identity, size and
// change time stay the same.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/datetime.h"

namespace kv {

// A save that failed: "Unable to write to <path>". The file on disk is unchanged.
class IniWriteError : public std::runtime_error {
public:
    explicit IniWriteError(const std::filesystem::path& path);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A settings file too large to be one ("... is larger than ..."); nothing is read from it.
class IniFileTooLarge : public std::runtime_error {
public:
    IniFileTooLarge(const std::filesystem::path& path, uint64_t limit);
};

// Largest file IniFile reads: far beyond any settings file, far below what would take
// seconds to parse.
constexpr uint64_t kMaxIniFileSize = 16ull * 1024 * 1024;

// The lines of one ini file held in memory, edited in place. Lookups go through an index
// of sections and keys built once per change of the lines.
class IniDocument {
public:
    IniDocument() = default;
    // Bytes of a file, line by line UTF-8 or (a line that is not valid UTF-8) Windows-1252
    // from older installations; CRLF or LF. A line is cut at a NUL byte.
    static IniDocument parse(std::string_view bytes);
    std::string serialize() const;  // UTF-8, in the line ending the file had (LF when new)

    bool sectionExists(std::string_view section) const;
    bool valueExists(std::string_view section, std::string_view key) const;
    // The value of the first occurrence of the key in the first section of that name,
    // trimmed and with one pair of surrounding quotes removed.
    std::string get(std::string_view section, std::string_view key, std::string_view def = {}) const;
    std::vector<std::string> sections() const;                       // file order, no repeats
    std::vector<std::string> sectionKeys(std::string_view section) const;  // file order
    std::vector<std::pair<std::string, std::string>> sectionValues(std::string_view section) const;

    // Replaces the value in place; a new key goes after the last entry of its section, a
    // new section to the end. Line breaks in keys and values become blanks, so a value
    // cannot add lines of its own.
    void set(std::string_view section, std::string_view key, std::string_view value);
    bool deleteKey(std::string_view section, std::string_view key);  // true when one was removed
    bool eraseSection(std::string_view section);                     // every section of that name

private:
    // New keys of existing sections wait in `pending_` until the lines are walked, so that
    // adding many keys costs one pass over the file rather than one per key.
    mutable std::vector<std::string> lines_;
    mutable std::vector<std::pair<size_t, std::string>> pending_;  // (goes before line, text)
    bool crlf_ = false;

    // A reference to a line: its index in lines_, or with kPending set, in pending_.
    static constexpr size_t kPending = ~(~size_t(0) >> 1);
    struct Index {
        std::vector<size_t> headers;  // every section header, in line order
        std::unordered_map<std::string, size_t> firstSection;  // lower-case name -> header
        // Per first section: lower-case key -> reference of its first occurrence.
        std::unordered_map<size_t, std::unordered_map<std::string, size_t>> keys;
        std::unordered_map<size_t, size_t> insertAt;  // header -> where its new keys go
    };
    // Null after a change that moves lines; shared between copies until one of them edits it.
    mutable std::shared_ptr<Index> index_;
    const Index& index() const;
    Index& editableIndex();
    void flush() const;  // moves the pending lines into place
    const std::string& text(size_t ref) const;

    // Index of the header of the first section of that name, or npos.
    size_t findSection(std::string_view section) const;
    // Index of the key's line in the section starting at header, or npos.
    size_t findKey(size_t header, std::string_view key) const;
    size_t sectionEnd(size_t header) const;  // index of the next header or lines_.size()
};

// Value-kind conversions shared by readers that hold a value already.
// Decimal, or hexadecimal after "0x"/"0X" (more than two characters); nothing otherwise.
bool parseIniInteger(std::string_view text, int32_t& out);

class IniFile {
public:
    // newFileMode applies only when a save creates the file; an existing file keeps its mode,
    // unless forceMode, when every save leaves the file with newFileMode.
    explicit IniFile(std::filesystem::path path, mode_t newFileMode = 0600, bool forceMode = false);

    const std::filesystem::path& path() const { return path_; }
    bool exists() const;
    IniDocument load() const;  // an empty document when the file is missing or unreadable

    std::string readString(std::string_view section, std::string_view key, std::string_view def = {}) const;
    int32_t readInteger(std::string_view section, std::string_view key, int32_t def) const;
    bool readBool(std::string_view section, std::string_view key, bool def) const;
    TDateTime readDateTime(std::string_view section, std::string_view key, TDateTime def) const;
    bool sectionExists(std::string_view section) const;
    bool valueExists(std::string_view section, std::string_view key) const;
    std::vector<std::string> sections() const;
    std::vector<std::string> sectionKeys(std::string_view section) const;
    std::vector<std::pair<std::string, std::string>> sectionValues(std::string_view section) const;

    // Each write reads, changes and saves the file; a failed save throws IniWriteError.
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, int32_t value);
    void writeBool(std::string_view section, std::string_view key, bool value);
    void writeDateTime(std::string_view section, std::string_view key, TDateTime value);
    void deleteKey(std::string_view section, std::string_view key);
    void eraseSection(std::string_view section);

    // Many changes in one read and one atomic save (the settings saver).
    void update(const std::function<void(IniDocument&)>& edit);

private:
    // The file as it is now, parsed once per change. Throws IniFileTooLarge.
    std::shared_ptr<const IniDocument> current() const;

    std::filesystem::path path_;
    mode_t newFileMode_;
    bool forceMode_;
};

// Writes the bytes to a new file beside `path`, syncs it and renames it over `path`; on
// failure the old file stays as it was and IniWriteError is thrown. A new file gets
// newFileMode; an existing one keeps its mode unless forceMode. Below the shared data
// folder no link is followed (a link at the name is refused and reported).
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t newFileMode = 0600,
                         bool forceMode = false);

// Test seam: replaces the write(2) the atomic writer uses; an empty function restores it.
using FileWriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
void setFileWriteFunctionForTest(FileWriteFunction fn);

}  // namespace kv
