/*
 * Puts the Settings and Exit handlers into the core control's registry. Both capture `admin` by
 * reference, so it must outlive them, while the two dialog callbacks are moved into the Settings
 * handler.
 */
#include "ui/settingscommand.h"

#include "ui/corecontrol.h"

namespace kv::ui {

void installSettingsCommands(CoreControl& control, server::Admin& admin,
                             std::function<server::SettingsDialogResult()> showDialog,
                             std::function<void()> applyBarStyles) {
    control.handlers[Command::Settings] = [&admin, showDialog = std::move(showDialog),
                                           applyBarStyles = std::move(applyBarStyles)] {
        admin.RunSettings(showDialog, applyBarStyles);
    };
    control.handlers[Command::Exit] = [&admin] { admin.Exit(); };
}

}  // namespace kv::ui
