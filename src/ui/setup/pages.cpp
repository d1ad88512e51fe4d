// The pages of the settings dialog by tree position. Each page's owner changes only its
// own line, from the placeholder to its page's maker (declared in setuppage.h).
#include "ui/setup/setuppage.h"

namespace kv::ui::setup {

std::unique_ptr<SetupPage> makeSetupPage(int index, SetupContext& ctx) {
    (void)ctx;
    switch (index) {
        case 0: return makeGeneralPage(ctx);  // General Settings

        case 1: return makeModemPage(ctx);  // Modems

        case 2: return makeFilterPage(ctx);  // Filters

        case 3: return makeClientPage(ctx);  // Network Clients

        case 4: return makePrivacyPage(ctx);  // Privacy

        case 5: return makeEmailPage(ctx);  // Email Settings

        case 6: return makePrintingPage(ctx);  // Printing Options

        case 7: return makePriorityPage(ctx);  // Client Priorities

        case 8: return makePermissionsPage(ctx);  // Folder Permissions

        case 9: return makeBackupPage(ctx);  // Automatic Backup

        case 10: return makePurgePage(ctx);  // Automatic Purge

        case 11: return makeArchivePage(ctx);  // Archive Manager

        case 12: return makeGatewayPage(ctx);  // Remote Assistant

        case 13: return makeHtmlReportPage(ctx);  // HTML Fax Reporting

        default: return nullptr;
    }
}

}  // namespace kv::ui::setup
