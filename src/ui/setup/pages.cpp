// The pages of the settings dialog by tree position. Each page's owner changes only its
// own line, from the placeholder to its page's maker (declared in setuppage.h).
#include "ui/setup/setuppage.h"

namespace kv::ui::setup {

std::unique_ptr<SetupPage> makeSetupPage(int index, SetupContext& ctx) {
    (void)ctx;
    switch (index) {
        case 0: return makePlaceholderPage(index);  // General Settings

        case 1: return makeModemPage(ctx);  // Modems

        case 2: return makePlaceholderPage(index);  // Filters

        case 3: return makePlaceholderPage(index);  // Network Clients

        case 4: return makePlaceholderPage(index);  // Privacy

        case 5: return makePlaceholderPage(index);  // Email Settings

        case 6: return makePlaceholderPage(index);  // Printing Options

        case 7: return makePlaceholderPage(index);  // Client Priorities

        case 8: return makePlaceholderPage(index);  // Folder Permissions

        case 9: return makePlaceholderPage(index);  // Automatic Backup

        case 10: return makePlaceholderPage(index);  // Automatic Purge

        case 11: return makePlaceholderPage(index);  // Archive Manager

        case 12: return makePlaceholderPage(index);  // Remote Assistant

        case 13: return makePlaceholderPage(index);  // HTML Fax Reporting

        default: return nullptr;
    }
}

}  // namespace kv::ui::setup
