// The export and purge dialogs: which buttons their choices enable.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/exportpurge.h"

namespace {

// Changes one choice at a time and reads the enabled states straight after, in both directions:
// what a choice turned on must go off again when it is taken back.
TEST(ExportDialog, ExportStaysDisabledUntilAFileIsChosenCommaFirst) {
    kvtest::uiApp();
    kv::ui::ExportDialog dlg("Export Sent Fax Data");
    EXPECT_EQ(dlg.windowTitle(), "Export Sent Fax Data");
    EXPECT_TRUE(dlg.comma()->isChecked());
    EXPECT_FALSE(dlg.tabDelimited());
    EXPECT_FALSE(dlg.exportButton()->isEnabled());
    dlg.file()->setText("/tmp/sent.txt");
    EXPECT_TRUE(dlg.exportButton()->isEnabled());
    dlg.tab()->setChecked(true);
    EXPECT_TRUE(dlg.tabDelimited());
    // Shown only for the picture; the enabled states above are already right on a window that was
    // never shown.
    dlg.show();
    kvtest::screenshot(dlg, "export-dialog");
    dlg.file()->clear();
    EXPECT_FALSE(dlg.exportButton()->isEnabled());
}

// Ticking the incoming box alone is enough for the purge button, yet it frees only its own day
// count; the outgoing one stays disabled.
TEST(PurgeDialog, PurgeNowFollowsTheBoxesAndEachDayCountItsBox) {
    kvtest::uiApp();
    kv::ui::PurgeDialog dlg;
    EXPECT_FALSE(dlg.purgeButton()->isEnabled());
    EXPECT_FALSE(dlg.incomingDays()->isEnabled());
    EXPECT_EQ(dlg.incomingDays()->value(), 30);
    EXPECT_EQ(dlg.incomingDays()->maximum(), 360);
    dlg.incoming()->setChecked(true);
    EXPECT_TRUE(dlg.purgeButton()->isEnabled());
    EXPECT_TRUE(dlg.incomingDays()->isEnabled());
    EXPECT_FALSE(dlg.outgoingDays()->isEnabled());
    dlg.show();
    kvtest::screenshot(dlg, "purge-dialog");
    dlg.incoming()->setChecked(false);
    EXPECT_FALSE(dlg.purgeButton()->isEnabled());
}

}  // namespace
