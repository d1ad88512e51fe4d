// The free helpers every subsystem uses: joining paths, making and emptying work folders,
// forced deletion and the read-only bit, the station-ID wildcard matcher, small text
// conversions, cover-page action flags, paper choice, version and computer name.
// They never throw (EnsureFolder with an empty name aside) and report through results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// Paths: the folder with a trailing separator ("/"); an empty folder stays empty.
std::string AddTrailingBackslash(const std::string& path);
// Makes the folder with its parents, clears read-only and grants access; on a folder that
// already existed it also grants access to its files. An empty name throws
// std::runtime_error("Unable to create directory"); other failures are silent.
void EnsureFolder(const std::string& folder);
// ForceDeleteFile on every file directly in the folder; subfolders stay.
void DeleteFolderContents(const std::string& folder);
// Appends the full path of every file directly in the folder whose name matches the mask
// (shell wildcards); the list is not cleared.
void ListFiles(const std::string& mask, const std::string& folder, std::vector<std::string>& list);
// Size of the first file the path (its name may hold wildcards) finds; 0 when none.
int32_t FileSizeByName(const std::string& path);

// Read-only means no write permission for the owner.
bool IsReadOnly(const std::string& path);
void ClearReadOnly(const std::string& path);
void ClearReadOnlyInFolder(const std::string& folder);
// False when the file is missing; otherwise grants access, clears read-only and deletes.
bool ForceDeleteFile(const std::string& path);

// The folder picker through the prompter; on cancel `path` is left as it was.
bool BrowseForFolder(const std::string& title, std::string& path);

std::string BoolToYesNo(bool value);
std::string BoolToTrueFalse(bool value);
std::string DigitsOnly(const std::string& text);
std::string ZeroPadNumber(int32_t value);  // "00000042"; "000000-5" for -5
std::string NewGuidString();               // 32 upper-case hex digits
std::string StripGuidPunctuation(const std::string& text);
int32_t ParseCoverActions(const std::string& text);
// "*" and "?" with exact characters. "*" matches any run (it backtracks, so "*555" finds
// "5551555"); "?" one character. A "\" before "*", "?" or "\" stands for that character
// itself; any other "\" is a plain character.
bool MatchesWildcard(const std::string& text, const std::string& pattern);
// The pattern that matches `text` alone: its "*", "?" and "\" each behind a "\".
std::string LiteralWildcardPattern(const std::string& text);

std::string GetExeVersion();  // four numbers joined by "."
std::string GetLocalComputerName();

// Paper code (1 letter, 2 A4, 3 legal) for an image of `imageHeight` raster lines under the
// options' paper size: 4 letter or legal, 5 A4 or legal by length; other values unchanged.
int32_t ChoosePaperSize(int32_t imageHeight, int32_t optsPaperSize);

}  // namespace kv
