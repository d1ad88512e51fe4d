// Start with the desktop session: an XDG autostart entry for the program, named after it,
// in the autostart folder beside the settings folder.
#pragma once

#include <filesystem>

namespace kv {

// "<config home>/autostart/<executable>.desktop".
std::filesystem::path AutostartEntryPath();
// Writes the entry "Korvel Fax Network Server" that starts the executable; failures are
// silent, as the spec's registry writer's are.
void AddToAutostart();
void RemoveFromAutostart();

}  // namespace kv
