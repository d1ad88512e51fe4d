// The Rejects page's menu rule and the "Select Email Recipients" dialog; the fax commands
// themselves are the administration owner's (its own tests).
#include "../server/admin_fixture.h"
#include "ui_support.h"

#include "../server/server_data.h"
#include "ui/faxcommands.h"
#include "ui/mailrecipients.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

namespace kvtest {
namespace {

using kv::PromptKind;

// Checks the menu rule as a plain function of a caption and two counts, and the recipients dialog
// on a real database and settings file. The fixture starts the Qt application before the inherited
// set-up, since no widget can be made without one. The dialog test is one long walk: each step
// works on the list the step before it left.
class FaxCommandsTest : public AdminCore {
protected:
    void SetUp() override {
        uiApp();
        AdminCore::SetUp();
    }
};

// "Select All" needs rows, the other two need a selection: with three rows and none selected, only
// "Select All" is enabled.
TEST(RejectMenu, EnablesBySelectionAndRows) {
    struct Case {
        const char* caption;
        int64_t rows, selected;
        bool enabled;
    } cases[] = {{"Select All", 0, 0, false},           {"Select All", 3, 0, true},
                 {"Deselect All", 3, 0, false},         {"Deselect All", 3, 1, true},
                 {"Delete Selected Items", 3, 0, false}, {"Delete Selected Items", 3, 2, true}};
    for (const auto& c : cases)
        EXPECT_EQ(kv::ui::RejectMenuItemEnabled(c.caption, c.rows, c.selected), c.enabled) << c.caption << c.rows << c.selected;
}

TEST_F(FaxCommandsTest, RecipientsDialogOffersKnownAddressesOnceAndAsksBeforeADuplicate) {
    addModem(dm, 1, 0, 1);
    addModem(dm, 3, 0, 3);
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem1", "count", "2");
    ini.writeString("F2EmailModem1", "1", "a@example.org");
    ini.writeString("F2EmailModem1", "2", "B@example.org");
    ini.writeString("F2EmailModem3", "count", "2");
    ini.writeString("F2EmailModem3", "1", "b@example.org");
    ini.writeString("F2EmailModem3", "2", "c@example.org");
    exec("patterns", "INSERT INTO patterns (PATTERN) VALUES ('555%'), ('777%')");
    exec("pemails", "INSERT INTO pemails (PATTERN, EMAIL) VALUES ('555%', 'd@example.org'), ('777%', 'C@EXAMPLE.ORG')");

    kv::ui::TFmMailRecipients d(dm.database(), ask);
    d.show();
    ASSERT_EQ(d.dxTreeList1->topLevelItemCount(), 4);
    std::vector<std::string> offered;
    for (int i = 0; i < 4; ++i) offered.push_back(d.dxTreeList1->topLevelItem(i)->text(0).toStdString());
    EXPECT_EQ(offered, (std::vector<std::string>{"a@example.org", "B@example.org", "c@example.org", "d@example.org"}));
    EXPECT_FALSE(d.Button4->isEnabled());
    EXPECT_FALSE(d.Button5->isEnabled());
    EXPECT_FALSE(d.Label4->isEnabled());

    d.dxTreeList1->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(d.Button4->isEnabled());
    d.Button4Click();
    QTest::keyClicks(d.Edit1, "b@EXAMPLE.org");
    ask.yes = false;
    QTest::keyClick(d.Edit1, Qt::Key_Return);  // Enter adds, after asking
    EXPECT_EQ(ask.texts(PromptKind::YesNo), std::vector<std::string>{"Duplicate entry, add anyway ?"});
    EXPECT_TRUE(d.Edit1->text().isEmpty());
    QTest::keyClick(d.Edit1, Qt::Key_Return);  // nothing typed: nothing added, nothing asked
    d.Button3Click();
    EXPECT_EQ(d.recipients(),
              (std::vector<std::string>{"B@example.org", "a@example.org", "c@example.org", "d@example.org"}));
    screenshot(d, "mail_recipients");
    d.ListBox1->item(0)->setSelected(true);
    d.ListBox1->item(2)->setSelected(true);
    EXPECT_TRUE(d.Label4->isEnabled());
    d.Label4Click();
    EXPECT_EQ(d.recipients(), (std::vector<std::string>{"a@example.org", "d@example.org"}));
    EXPECT_FALSE(d.Label4->isEnabled());
    // The one question was about the typed duplicate; adding the rest and removing asked nothing.
    EXPECT_EQ(ask.seen.size(), 1u);
}

}  // namespace
}  // namespace kvtest
