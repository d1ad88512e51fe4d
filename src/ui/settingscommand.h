// The main window's "Settings" and "Exit" commands: the settings dialog, with what the
// running server must do around it left to the administration owner.
#pragma once

#include "server/admin/admin.h"

#include <functional>

namespace kv::ui {

class CoreControl;

// The handlers of Settings and Exit in the core control's registry; the dialog seam
// of the command is given by `showDialog` (unset: not available yet).
void installSettingsCommands(CoreControl& control, server::Admin& admin,
                             std::function<server::SettingsDialogResult()> showDialog = {},
                             std::function<void()> applyBarStyles = {});

}  // namespace kv::ui
