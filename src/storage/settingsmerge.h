// Writing back only what an editor of the settings variables changed: a dialog holds a copy
// for as long as it is open, while the server goes on updating its own variables (serial
// numbers, last backup, last purge and archive dates).
#pragma once

#include "storage/settings.h"

namespace kv {

// Every settings variable whose value in `edited` differs from `loaded` is copied into
// `into`; the others keep the value `into` has.
void MergeChangedSettings(SettingsVariables& into, const SettingsVariables& loaded, const SettingsVariables& edited);

}  // namespace kv
