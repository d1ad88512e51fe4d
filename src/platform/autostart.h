// Start with the desktop session: an XDG autostart entry for the program, named after it,
// in the autostart folder beside the settings folder.
#pragma once

#include <filesystem>

namespace kv {

// "<config home>/autostart/<executable>.desktop".
std::filesystem::path AutostartEntryPath();
// Writes the entry "Korvel Fax Network Server" that starts the executable; failures are
// silent: starting with the desktop is a convenience, never a reason to stop.
void AddToAutostart();
void RemoveFromAutostart();

}  // namespace kv
