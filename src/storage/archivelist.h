// The list of fax archives in section "Archives" of the settings file: name = folder, with
// "Default Archive" always in the data folder's "Archives" folder. An archive is usable when
// its folder holds both archive tables.
#pragma once

#include <string>
#include <vector>

namespace kv {

inline constexpr const char* kDefaultArchive = "Default Archive";

std::string GetArchivePath(const std::string& name);
bool ArchiveExists(const std::string& name);
// The usable archives in section order; an empty section first gets the default archive.
// Listed archives that are not usable are left out but keep their entries.
void GetArchiveList(std::vector<std::string>& list);
// The same list without writing to the settings file: an empty section stands for the
// default archive (for the settings dialog, which writes nothing before OK).
void ReadArchiveList(std::vector<std::string>& list);
// Adds name = folder unless the name is listed. A name that cannot be one key of the
// section and one path component (separators, "..", control characters, "=", "[") is
// refused: the result is false.
bool AddArchive(const std::string& name, const std::string& folder);
// Whether AddArchive would take the name.
bool IsValidArchiveName(const std::string& name);
void RemoveArchive(const std::string& name);
// Builds the sent-fax archive table in the folder (kind exactly "S") or the received-fax
// one (any other kind) from its build script in the program folder, making the folder when
// missing. False with `message` set: "SQL File Does not exist", or the database's error.
bool CreateArchiveTables(const std::string& folder, const std::string& kind, std::string& message);

}  // namespace kv
