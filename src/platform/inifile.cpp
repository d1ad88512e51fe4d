// Ini files: line-preserving edits in memory and atomic saves.
#include "platform/inifile.h"

#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/codepage.h"
#include "platform/filestamp.h"
#include "platform/sharedfiles.h"

namespace kv {
namespace fs = std::filesystem;

namespace {

// Reads and edits ini files as lists of lines, so that comments, blank lines and order survive a
// save. IniDocument keeps the lines, an index from lower-cased names to line numbers, and a list
// of pending insertions that flush() merges in when real positions are needed. IniFile hands out
// shared, cached parses for reading; a write takes the process-wide lock, loads a copy, edits it
// and replaces the whole file through writeFileAtomically. Reference numbers from the index hold
// until lines move, and whatever moves them must reset the index.
constexpr size_t npos = static_cast<size_t>(-1);

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A line break inside a name or value would start a new line in the file, which could read as
// another key or section; "a\nb" becomes "a b".
std::string oneLine(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

struct Parsed {
    enum Kind { Other, Section, Pair } kind = Other;
    std::string_view name;   // section name or key
    std::string_view value;  // trimmed, unquoted
};

// Sorts one line into section header, key pair or anything else. The views in the result point
// into the line passed in, so that line must outlive them and stay unchanged. The first "="
// splits: "a=b=c" is key "a" with value "b=c". A header without "]" and a pair with an empty key
// count as Other.
Parsed classify(std::string_view line) {
    Parsed p;
    const std::string_view t = trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') return p;
    if (t.front() == '[') {
        const size_t close = t.find(']');
        if (close == std::string_view::npos) return p;
        p.kind = Parsed::Section;
        p.name = trim(t.substr(1, close - 1));
        return p;
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return p;
    const std::string_view key = trim(t.substr(0, eq));
    if (key.empty()) return p;
    std::string_view value = trim(t.substr(eq + 1));
    // One matching pair of quotes is taken off; the size test keeps a value that is a single quote
    // character from being taken for a pair.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
    p.kind = Parsed::Pair;
    p.name = key;
    p.value = value;
    return p;
}

// One lock for the writes of all IniFile objects in the process. It is recursive so that an edit
// callback may write another file through IniFile on the same thread without deadlock.
std::recursive_mutex& writeMutex() {
    static std::recursive_mutex m;
    return m;
}

std::mutex hookMutex;
FileWriteFunction writeHook;

std::string readWholeFile(const fs::path& p, bool& ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    if (!ok) return {};
    std::ostringstream ss;
    // For an empty file this sets the fail state of ss, not of ok, so an empty file still counts
    // as read.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

IniWriteError::IniWriteError(const fs::path& path)
    : std::runtime_error("Unable to write to " + path.string()), path_(path) {}

IniFileTooLarge::IniFileTooLarge(const fs::path& path, uint64_t limit)
    : std::runtime_error("The settings file " + path.string() + " is larger than " + std::to_string(limit) +
                         " bytes and is not read") {}

// ---- IniDocument ----------------------------------------------------------------------

IniDocument IniDocument::parse(std::string_view bytes) {
    IniDocument doc;
    // The UTF-8 mark must go first: left in place, it would stand before a "[" on the first line
    // and hide that section.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    size_t start = 0;
    bool first = true;
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        const bool last = nl == std::string_view::npos;
        if (last) nl = bytes.size();
        std::string_view line = bytes.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            // The first line alone decides the line ending that serialize() uses for the whole
            // file.
            if (first && !last) doc.crlf_ = true;
        }
        first = false;
        // A NUL would mean one thing to us and another to the next reader: cut there.
        line = line.substr(0, line.find('\0'));
        // One stray byte must not turn the rest of a UTF-8 file into Windows-1252.
        doc.lines_.push_back(decodeLegacyText(line));
        // For a last line without a line end, nl is the size, so this steps past it and ends the
        // loop. After a final line end start equals the size, so no extra empty line is added.
        start = nl + 1;
    }
    // Lookups build the index on first use even though they are const; done here, it is ready
    // before the parsed document is handed out.
    doc.index();
    return doc;
}

// A reference is either a line number or, with the kPending bit set, a position in pending_.
const std::string& IniDocument::text(size_t ref) const {
    return (ref & kPending) ? pending_[ref & ~kPending].second : lines_[ref];
}

// Merges the pending lines into place in one pass, instead of shifting the tail of the file for
// each new key. References obtained earlier are void after a merge.
void IniDocument::flush() const {
    if (pending_.empty()) return;
    // The sort must be stable: keys waiting for the same position then keep the order in which
    // they were set.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> merged;
    merged.reserve(lines_.size() + pending_.size());
    size_t p = 0;
    for (size_t i = 0; i <= lines_.size(); ++i) {
        for (; p < pending_.size() && pending_[p].first == i; ++p) merged.push_back(std::move(pending_[p].second));
        if (i < lines_.size()) merged.push_back(std::move(lines_[i]));
    }
    lines_ = std::move(merged);
    pending_.clear();
    index_.reset();
}

// Gives an index that may be changed. When another document shares it, a private copy is made
// first, so that an edit here does not show up in the other's lookups.
IniDocument::Index& IniDocument::editableIndex() {
    index();
    if (index_.use_count() > 1) index_ = std::make_shared<Index>(*index_);
    return *index_;
}

// Builds the index when there is none, merging pending lines first. An index that exists is
// returned as it is, and may hold pending references.
const IniDocument::Index& IniDocument::index() const {
    if (index_) return *index_;
    flush();
    auto ix = std::make_shared<Index>();
    size_t current = npos;  // header of the first section of its name we are in, or npos
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Parsed p = classify(lines_[i]);
        if (p.kind == Parsed::Section) {
            ix->headers.push_back(i);
            const auto [it, isNew] = ix->firstSection.emplace(lowerAscii(p.name), i);
            // A repeated section is listed as a header, which ends the section before it, but its
            // keys are left out: with two "[Fax]" sections, lookups see those of the first.
            current = isNew ? i : npos;
            if (isNew) ix->keys[i];
        } else if (p.kind == Parsed::Pair && current != npos) {
            // emplace() keeps an existing entry, so the first occurrence of a key wins.
            ix->keys[current].emplace(lowerAscii(p.name), i);
        }
    }
    index_ = std::move(ix);
    return *index_;
}

// Gives each line the same ending, the last one included, so a file with mixed line ends or none
// at its end comes out uniform.
std::string IniDocument::serialize() const {
    flush();
    std::string out;
    const char* eol = crlf_ ? "\r\n" : "\n";
    for (const auto& l : lines_) {
        out += l;
        out += eol;
    }
    return out;
}

size_t IniDocument::findSection(std::string_view section) const {
    const Index& ix = index();
    const auto it = ix.firstSection.find(lowerAscii(section));
    return it == ix.firstSection.end() ? npos : it->second;
}

// The end is the next header of whatever name, or the end of the lines. The binary search relies
// on headers being in ascending order, which holds because they are added from top to bottom.
// Pending lines are not counted.
size_t IniDocument::sectionEnd(size_t header) const {
    const Index& ix = index();
    const auto next = std::upper_bound(ix.headers.begin(), ix.headers.end(), header);
    return next == ix.headers.end() ? lines_.size() : *next;
}

// The result may be a pending reference, so read it through text(), or call flush() first when a
// real line number is needed.
size_t IniDocument::findKey(size_t header, std::string_view key) const {
    const Index& ix = index();
    const auto sec = ix.keys.find(header);
    if (sec == ix.keys.end()) return npos;
    const auto it = sec->second.find(lowerAscii(key));
    return it == sec->second.end() ? npos : it->second;
}

bool IniDocument::sectionExists(std::string_view section) const { return findSection(section) != npos; }

bool IniDocument::valueExists(std::string_view section, std::string_view key) const {
    const size_t h = findSection(section);
    return h != npos && findKey(h, key) != npos;
}

std::string IniDocument::get(std::string_view section, std::string_view key, std::string_view def) const {
    const size_t h = findSection(section);
    if (h == npos) return std::string(def);
    const size_t k = findKey(h, key);
    if (k == npos) return std::string(def);
    return std::string(classify(text(k)).value);
}

std::vector<std::string> IniDocument::sections() const {
    std::vector<std::string> out;
    for (size_t h : index().headers) {
        // Headers can be read from lines_ directly, as set() appends them there and queues just
        // key lines in pending_.
        const Parsed p = classify(lines_[h]);
        if (findSection(p.name) == h) out.emplace_back(p.name);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> IniDocument::sectionValues(std::string_view section) const {
    // The loop below walks lines_ itself and would miss keys still pending.
    flush();
    std::vector<std::pair<std::string, std::string>> out;
    const size_t h = findSection(section);
    if (h == npos) return out;
    const size_t end = sectionEnd(h);
    for (size_t i = h + 1; i < end; ++i) {
        const Parsed p = classify(lines_[i]);
        // The first occurrence of each key only.
        if (p.kind == Parsed::Pair && findKey(h, p.name) == i)
            out.emplace_back(std::string(p.name), std::string(p.value));
    }
    return out;
}

std::vector<std::string> IniDocument::sectionKeys(std::string_view section) const {
    std::vector<std::string> out;
    for (auto& kv : sectionValues(section)) out.push_back(std::move(kv.first));
    return out;
}

// Changes the key's line where it stands, queues a new key for its section, or appends a new
// section at the end. The index is updated along the way rather than rebuilt, so many calls in a
// row do not each scan the file.
void IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string k = oneLine(trim(key));
    const std::string v = oneLine(value);
    const size_t h = findSection(section);
    // Fetched after findSection(), and before any line changes, so that the entries added below go
    // to this document's own index.
    Index& ix = editableIndex();
    if (h == npos) {
        // Lines added at the end move no other line: the index stays valid.
        if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.emplace_back();
        const size_t header = lines_.size();
        std::string headerLine(1, '[');
        headerLine += oneLine(section);
        headerLine += ']';
        lines_.push_back(std::move(headerLine));
        lines_.push_back(k + "=" + v);
        // Indexed as a parse of the whole file would index them.
        const Parsed head = classify(lines_[header]), pair = classify(lines_[header + 1]);
        if (head.kind != Parsed::Section) return;
        ix.headers.push_back(header);
        if (!ix.firstSection.emplace(lowerAscii(head.name), header).second) return;
        auto& keys = ix.keys[header];
        if (pair.kind == Parsed::Pair) keys.emplace(lowerAscii(pair.name), header + 1);
        return;
    }
    const size_t existing = findKey(h, k);
    if (existing != npos) {
        // Keep the key as the file spells it.
        std::string& line = (existing & kPending) ? pending_[existing & ~kPending].second : lines_[existing];
        // The name is a view into the line being replaced, so it is copied into the new string
        // before the assignment. Setting "port" to 2 on "Port = 1" gives "Port=2".
        line = std::string(classify(line).name) + "=" + v;
        return;
    }
    auto at = ix.insertAt.find(h);
    // The place for new keys is found once per section and remembered. It lies after the last line
    // that is not blank: with the header at 4, keys at 5 and 6, a blank line at 7 and the next
    // header at 8, new keys go in at 7, before the blank line.
    if (at == ix.insertAt.end()) {
        size_t pos = h + 1;
        const size_t end = sectionEnd(h);
        for (size_t i = h + 1; i < end; ++i)
            if (!trim(lines_[i]).empty()) pos = i + 1;
        at = ix.insertAt.emplace(h, pos).first;
    }
    pending_.emplace_back(at->second, k + "=" + v);
    const Parsed pair = classify(pending_.back().second);
    // The line has no number until flush(), so the index gets its position in pending_, marked
    // with kPending.
    if (pair.kind == Parsed::Pair) ix.keys[h].emplace(lowerAscii(pair.name), (pending_.size() - 1) | kPending);
}

bool IniDocument::deleteKey(std::string_view section, std::string_view key) {
    // Makes findKey() return a real line number, which the erase below needs.
    flush();
    const size_t h = findSection(section);
    if (h == npos) return false;
    const size_t k = findKey(h, key);
    if (k == npos) return false;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(k));
    index_.reset();
    return true;
}

// Removes all sections of this name. Once the first is gone and the index rebuilt, a repeated one
// becomes the first and is found by the next round; false means there was none.
bool IniDocument::eraseSection(std::string_view section) {
    flush();
    bool any = false;
    for (size_t h = findSection(section); h != npos; h = findSection(section)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(h),
                     lines_.begin() + static_cast<std::ptrdiff_t>(sectionEnd(h)));
        index_.reset();
        any = true;
    }
    return any;
}

// ---- value kinds ----------------------------------------------------------------------

bool parseIniInteger(std::string_view text, int32_t& out) {
    text = trim(text);
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const std::string_view hex = text.substr(2);
        if (hex.size() > 8) return false;
        uint32_t v = 0;
        for (char c : hex) {
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        out = static_cast<int32_t>(v);
        return true;
    }
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
        // Stopping here keeps v far from overflowing however long the text is. 2147483648 is still
        // let through, because with a minus sign it is the lowest valid value; without one the
        // range check below refuses it.
        if (v > int64_t(INT32_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// ---- atomic save ----------------------------------------------------------------------

void setFileWriteFunctionForTest(FileWriteFunction fn) {
    std::lock_guard<std::mutex> lock(hookMutex);
    writeHook = std::move(fn);
}

void writeFileAtomically(const fs::path& path, std::string_view bytes, mode_t newFileMode, bool forceMode) {
    FileReplacement replacement(path.string(), newFileMode, forceMode, true);
    if (!replacement.ok()) throw IniWriteError(path);
    FileWriteFunction hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        // Copied so that the writes run without holding the lock.
        hook = writeHook;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = hook ? hook(replacement.fd(), bytes.data() + done, bytes.size() - done)
                               : ::write(replacement.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure too, as the loop would otherwise make no
        // progress. Throwing here skips commit().
        if (n <= 0) throw IniWriteError(path);
        done += static_cast<size_t>(n);
    }
    if (!replacement.commit()) throw IniWriteError(path);
}

// ---- IniFile --------------------------------------------------------------------------

IniFile::IniFile(fs::path path, mode_t newFileMode, bool forceMode)
    : path_(std::move(path)), newFileMode_(newFileMode), forceMode_(forceMode) {}

bool IniFile::exists() const {
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

namespace {
// The last parse of each file, with what identified the file then.
struct ParsedFile {
    FileStamp file;
    std::shared_ptr<const IniDocument> doc;
};
std::mutex parsedMutex;
std::unordered_map<std::string, ParsedFile> parsedFiles;
}  // namespace

// Returns the parse of the file as it is now, from the cache when the stamp still matches. A
// missing or unreadable file, or one that is not regular, gives an empty document, so readers fall
// back to their defaults; one over the size limit throws.
std::shared_ptr<const IniDocument> IniFile::current() const {
    static const auto empty = std::make_shared<const IniDocument>();
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return empty;
    if (static_cast<uint64_t>(st.st_size) > kMaxIniFileSize) throw IniFileTooLarge(path_, kMaxIniFileSize);
    const std::string key = path_.string();
    {
        std::lock_guard<std::mutex> lock(parsedMutex);
        const auto it = parsedFiles.find(key);
        // The shared pointer keeps this document alive for its reader even when another thread
        // replaces the cache entry.
        if (it != parsedFiles.end() && it->second.file.matches(st)) return it->second.doc;
    }
    // Parsed outside the lock; a file changed meanwhile is seen as changed next time, as
    // its identity was taken before the read, and so was the judgement that it is still.
    const bool settled = FileStamp::settled(st);
    bool ok = false;
    const std::string bytes = readWholeFile(path_, ok);
    if (!ok) return empty;
    // Checked again on the bytes read, since the file may have grown after stat().
    if (bytes.size() > kMaxIniFileSize) throw IniFileTooLarge(path_, kMaxIniFileSize);
    auto doc = std::make_shared<const IniDocument>(IniDocument::parse(bytes));
    // A file changed less than three seconds ago is not cached and is parsed again on the next
    // call.
    if (!settled) return doc;
    std::lock_guard<std::mutex> lock(parsedMutex);
    parsedFiles[key] = ParsedFile{FileStamp::of(st), doc};
    return doc;
}

// A copy, so that edits do not reach the cached document other readers hold.
IniDocument IniFile::load() const { return *current(); }

std::string IniFile::readString(std::string_view section, std::string_view key, std::string_view def) const {
    return current()->get(section, key, def);
}

int32_t IniFile::readInteger(std::string_view section, std::string_view key, int32_t def) const {
    int32_t v;
    // Text that is not a valid 32-bit integer gives def, the same as a missing key.
    return parseIniInteger(readString(section, key), v) ? v : def;
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool def) const {
    // Numbers other than 0 are true; a word such as "yes" does not parse and gives def.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

TDateTime IniFile::readDateTime(std::string_view section, std::string_view key, TDateTime def) const {
    const auto v = parseDateTime(readString(section, key));
    return v ? *v : def;
}

bool IniFile::sectionExists(std::string_view section) const { return current()->sectionExists(section); }
bool IniFile::valueExists(std::string_view section, std::string_view key) const {
    return current()->valueExists(section, key);
}
std::vector<std::string> IniFile::sections() const { return current()->sections(); }
std::vector<std::string> IniFile::sectionKeys(std::string_view section) const {
    return current()->sectionKeys(section);
}
std::vector<std::pair<std::string, std::string>> IniFile::sectionValues(std::string_view section) const {
    return current()->sectionValues(section);
}

// The lock is held from load to save, so that two threads changing different keys do not undo each
// other's work. When edit throws, nothing is written.
void IniFile::update(const std::function<void(IniDocument&)>& edit) {
    std::lock_guard<std::recursive_mutex> lock(writeMutex());
    IniDocument doc = load();
    edit(doc);
    writeFileAtomically(path_, doc.serialize(), newFileMode_, forceMode_);
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
    update([&](IniDocument& d) { d.set(section, key, value); });
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int32_t value) {
    writeString(section, key, std::to_string(value));
}

void IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

void IniFile::writeDateTime(std::string_view section, std::string_view key, TDateTime value) {
    writeString(section, key, formatDateTime(value));
}

void IniFile::deleteKey(std::string_view section, std::string_view key) {
    std::lock_guard<std::recursive_mutex> lock(writeMutex());
    IniDocument doc = load();
    // Saved just when a key was removed, so deleting an absent key neither creates nor touches the
    // file.
    if (doc.deleteKey(section, key)) writeFileAtomically(path_, doc.serialize(), newFileMode_, forceMode_);
}

void IniFile::eraseSection(std::string_view section) {
    std::lock_guard<std::recursive_mutex> lock(writeMutex());
    IniDocument doc = load();
    if (doc.eraseSection(section)) writeFileAtomically(path_, doc.serialize(), newFileMode_, forceMode_);
}

}  // namespace kv
