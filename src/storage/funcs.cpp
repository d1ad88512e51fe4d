// Free file, folder and text helpers.
#include "storage/funcs.h"

#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/accessrights.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "platform/sharedfiles.h"

#ifndef KV_VERSION
#define KV_VERSION "0.0.0"
#endif

namespace kv {
namespace fs = std::filesystem;

std::string AddTrailingBackslash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

void EnsureFolder(const std::string& folder) {
    if (folder.empty()) throw std::runtime_error("Unable to create directory");
    // A link planted in the data folder would carry the grants below to its target.
    if (!pathHasNoLinks(folder)) return;
    // With an error code, is_directory does not throw; a path that cannot be examined counts as no
    // folder and goes on to the creation step.
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        ClearReadOnly(folder);
        GrantFullAccess(folder);
        // Only an existing folder can already hold files, so the branch that creates one has no
        // such call.
        GrantAccessToFolderFiles(folder);
        return;
    }
    if (!makeFoldersNoFollow(folder)) return;
    ClearReadOnly(folder);
    GrantFullAccess(folder);
}

void DeleteFolderContents(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    // The names are gathered first and deleted afterwards, because whether a running
    // directory_iterator notices removals is unspecified.
    std::vector<std::string> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, which the loop condition tests: a failed check on one entry must not
        // end the walk.
        std::error_code e2;
        // is_directory follows links, so a link to a folder is left alone, while a link whose
        // target is gone is listed and deleted.
        if (!it->is_directory(e2)) files.push_back(it->path().string());
    }
    for (const auto& f : files) ForceDeleteFile(f);
}

void ListFiles(const std::string& mask, const std::string& folder, std::vector<std::string>& list) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        const std::string name = it->path().filename().string();
        // FNM_PERIOD makes a leading dot match only a literal dot, so "*" passes over ".lock".
        // FileSizeByName gives no such flag, and there "*" matches it too.
        if (fnmatch(mask.c_str(), name.c_str(), FNM_PERIOD) == 0) list.push_back(AddTrailingBackslash(folder) + name);
    }
}

int32_t FileSizeByName(const std::string& path) {
    const fs::path p(path);
    const std::string mask = p.filename().string();
    // A bare name such as "a*.tif" has no parent path, and an iterator on an empty path would
    // fail, so the current folder is searched.
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (fnmatch(mask.c_str(), it->path().filename().c_str(), 0) != 0) continue;
        std::error_code e2;
        if (it->is_directory(e2)) return 0;
        const auto size = it->file_size(e2);
        return e2 ? 0 : static_cast<int32_t>(size);
    }
    return 0;
}

bool IsReadOnly(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined reports false, the same as a writable one.
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

void ClearReadOnly(const std::string& path) {
    struct stat st {};
    if (!pathHasNoLinks(path, true)) return;
    // chmod follows links, so a link is refused here rather than changing the mode of its target.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    // The mask drops the file-type bits and keeps the permission bits; mode 0444 becomes 0644, and
    // a file the owner may already write is not touched.
    if ((st.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

void ClearReadOnlyInFolder(const std::string& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) ClearReadOnly(it->path().string());
    }
}

bool ForceDeleteFile(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link with a missing target still counts as
    // present and goes on to removal.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    GrantFullAccess(path);
    ClearReadOnly(path);
    return removeFileNoFollow(path);
}

bool BrowseForFolder(const std::string& title, std::string& path) {
    const auto chosen = prompter().chooseFolder(title);
    if (!chosen) return false;
    path = *chosen;
    return true;
}

std::string BoolToYesNo(bool value) { return value ? "Yes" : "No"; }
std::string BoolToTrueFalse(bool value) { return value ? "True" : "False"; }

std::string DigitsOnly(const std::string& text) {
    std::string out;
    // Works byte by byte, so the bytes of a multi-byte UTF-8 character drop out as well: "+1 (555)
    // 01" gives "155501".
    for (char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

std::string ZeroPadNumber(int32_t value) {
    std::string s = std::to_string(value);
    // The size test keeps the unsigned subtraction from wrapping; a number of eight or more
    // characters comes back whole.
    if (s.size() < 8) s.insert(0, 8 - s.size(), '0');
    return s;
}

std::string StripGuidPunctuation(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '-' && c != '{' && c != '}') out += c;
    return out;
}

std::string NewGuidString() {
    unsigned char b[16] = {};
    // A failed or short getrandom call falls through to /dev/urandom, which fills the buffer from
    // its start.
    if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
        FILE* f = std::fopen("/dev/urandom", "rb");
        if (f) {
            if (std::fread(b, 1, sizeof b, f) != sizeof b) b[0] ^= 0x5A;
            std::fclose(f);
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
    // The formatted text takes 38 characters and a terminator, so it fits; without braces and
    // hyphens 32 remain.
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return StripGuidPunctuation(text);
}

int32_t ParseCoverActions(const std::string& text) {
    // A word's position is its bit number, so reordering the list changes the meaning of flags
    // already handed out. "aturgent,atreply" gives 1 + 8 = 9. The search is case-sensitive and
    // finds the words anywhere in the text.
    static const char* const words[] = {"aturgent", "atreview",  "atcomment",
                                        "atreply",  "atrecycle", "atrequiresaction"};
    int32_t flags = 0;
    for (int bit = 0; bit < 6; ++bit)
        if (text.find(words[bit]) != std::string::npos) flags |= 1 << bit;
    return flags;
}

namespace {
// A "\" that makes the next pattern character a plain one.
bool escapeAt(const std::string& pattern, size_t p) {
    // The length test makes a "\" at the very end a plain character. The caller must make sure
    // that p is inside the pattern.
    return pattern[p] == '\\' && p + 1 < pattern.size() &&
           (pattern[p + 1] == '*' || pattern[p + 1] == '?' || pattern[p + 1] == '\\');
}
}  // namespace

bool MatchesWildcard(const std::string& text, const std::string& pattern) {
    // Iterative glob match with one backtrack point: the latest "*" may take one more
    // character whenever the rest fails.
    size_t t = 0, p = 0, starP = std::string::npos, starT = 0;
    // With "*555" on "5551555" the star first takes nothing and 555 matches, but text remains; the
    // star then grows one character at a time until it covers "5551" and the last 555 ends both
    // strings.
    while (t < text.size()) {
        const bool escaped = p < pattern.size() && escapeAt(pattern, p);
        if (p < pattern.size() && !escaped && pattern[p] == '*') {
            // A later star replaces the earlier backtrack point. That loses no match, since the
            // part before it has already matched as early in the text as possible.
            starP = p++;
            starT = t;
        } else if (escaped && pattern[p + 1] == text[t]) {
            p += 2;
            ++t;
        } else if (p < pattern.size() && !escaped && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Only stars may remain once the text is used up, as they can match nothing: "ab" fits "ab*"
    // but not "ab?".
    return p == pattern.size();
}

std::string LiteralWildcardPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        // "A*1" becomes "A\*1", which MatchesWildcard reads as a plain star through escapeAt.
        if (c == '*' || c == '?' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string GetExeVersion() {
    int v[4] = {0, 0, 0, 0};
    std::sscanf(KV_VERSION, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]);
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

std::string GetLocalComputerName() { return localComputerName(); }

int32_t ChoosePaperSize(int32_t imageHeight, int32_t optsPaperSize) {
    // The limit itself still counts as the short sheet: 2700 lines give 1, 2701 give 3.
    if (optsPaperSize == 4) return imageHeight <= 2700 ? 1 : 3;
    if (optsPaperSize == 5) return imageHeight <= 2700 ? 2 : 3;
    return optsPaperSize;
}

}  // namespace kv
