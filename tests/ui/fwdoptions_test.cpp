// The forwarding options and their editors on a real data folder and settings file: the
// address rule, the old per-port lists, the distribution lists, patterns, rule windows,
// modems and filters, first through the logic and then through the dialogs themselves.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "bands_support.h"

#include <QTest>
#include "ui/fwdoptions.h"

#include "delivery/mail_fixtures.h"
#include "server/e2e_fixture.h"

#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "storage/dbdates.h"
#include "storage/settings.h"
#include "support/processstate.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace kv::ui;

// Drives the forwarding rules as plain objects first, then through the dialogs' own widgets, and
// at the end through a server that receives a fax. FwdFixture gives a test its own settings file,
// database and recorded prompts, and results are read back through new objects, SQL counts or the
// settings file rather than from the widget that made them. Nested dialogs are reached through
// hooks such as runFilters, which must be set before the call that opens them. Address books,
// per-modem lists and mail switches end in settings, while rules, filters and patterns go to the
// database.
kv::TDateTime day(int y, int m, int d) { return kv::encodeDateTime({y, m, d, 0, 0, 0}); }
// A time of day is a fraction of a day with 1440 minutes: at(9, 0) is 540 / 1440 = 0.375, and
// midnight is 0.0.
kv::TDateTime at(int h, int m) { return (h * 60 + m) / 1440.0; }

// Members are built in the order they are declared, so data must stay above db, which opens its
// path, and db above context, which is built from it. They are destroyed in reverse, which lets
// state outlast the rest.
struct FwdFixture {
    kvtest::ProcessState state;
    kvtest::TempDir config{"kvfwdui"};
    kvtest::DataFolder data;
    kv::db::Database db{data.path()};
    std::shared_ptr<kv::HeadlessPrompter> prompts;
    FwdContext context{db, {}, {}, {}, {}};
    FwdFixture() {
        kvtest::uiApp();
        // The home folder is set before the settings path is asked for, so that the path is worked
        // out for this test's folder and not for the user running it.
        state.home(config.path());
        context.settingsFile = kv::GetSettingsIniPath();
        context.programFolder = config.path();
        // The insert runs just when the table is empty, so a data folder that comes with an
        // options row does not get a second one.
        if (db.select({"kvsoptions"}, "SELECT 1 FROM kvsoptions").empty())
            db.execute({"kvsoptions"}, "INSERT INTO kvsoptions DEFAULT VALUES");
        answer(true);
    }
    // Installs a new prompter that gives the same answer to both yes/no settings. Its record
    // starts empty, so after another call warnings() covers what was shown from then on.
    void answer(bool yes) {
        prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{yes, yes, {}, {}});
        state.prompter(prompts);
    }
    // Keeps the order in which the warnings appeared, so back() is the latest. The vector is a
    // fresh copy, and a test must know that a warning exists before calling back(), which is
    // undefined on an empty vector.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kv::PromptKind::Warning) out.push_back(r.text);
        return out;
    }
    // function: 0 send only, 1 receive only, 2 both.
    void addModem(int number, int port, int function) {
        db.execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION) VALUES (?, ?, ?)",
                   {number, port, function});
    }
    kv::IniFile ini() const { return kv::IniFile(context.settingsFile); }
    // Both arguments are joined into the SQL text, so a condition brings its own quotes, as in
    // PATTERN = '556%'. The default condition 1 holds for each row and counts the whole table.
    int64_t count(const std::string& table, const std::string& where = "1") {
        return db.select({table}, "SELECT count(*) FROM " + table + " WHERE " + where)[0][0].asInt();
    }
};

TEST(FwdRules, AddressValidityRule) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", false},          {"nobody", false},      {"nobody@", false},   {"@", false},
        {"@host", true},      {"a@b", true},          {"a@b@", true},       {"me@example.org", true},
        {"a@@", true},        {" @", false},
    };
    // The cases fit one rule: something must follow the first @. So "@host" passes with nothing
    // before it and "a@@" passes because the second @ follows the first, while "nobody@" and " @"
    // end at it.
    for (const auto& c : cases) EXPECT_EQ(IsValidAddress(c.text), c.valid) << '"' << c.text << '"';
}

TEST(FwdRules, OldPortListsMoveToTheirModemOrAreDropped) {
    FwdFixture f;
    f.addModem(1, 1, 0);
    f.addModem(2, 3, 1);
    f.addModem(3, 3, 2);  // a second modem on the same port gets nothing
    auto ini = f.ini();
    ini.update([](kv::IniDocument& d) {
        d.set("F2EmailCom3", "count", "3");
        d.set("F2EmailCom3", "1", "first@port3");
        // A blank entry inside the counted range is dropped in the move, so a count of 3 becomes 2
        // and the third address moves up to second place.
        d.set("F2EmailCom3", "2", "");
        d.set("F2EmailCom3", "3", "third@port3");
        d.set("F2EmailCom5", "count", "1");  // no modem on port 5
        d.set("F2EmailCom5", "1", "lost@port5");
        d.set("F2EmailModem2", "count", "4");  // the old list replaces what stood there
        d.set("F2EmailModem2", "4", "stale@modem2");
    });
    const auto modems = FwdReadModems(f.db);
    FwdEmailLists::MigrateComPortLists(ini, modems);
    EXPECT_FALSE(ini.sectionExists("F2EmailCom3"));
    EXPECT_FALSE(ini.sectionExists("F2EmailCom5"));
    EXPECT_FALSE(ini.sectionExists("F2EmailModem3"));
    // Ports 3 and 5 had lists. Port 3 belongs to modems 2 and 3, and the first of them takes the
    // list. The count of 2 also shows that the earlier count of 4 was replaced and not added to.
    EXPECT_EQ(ini.readInteger("F2EmailModem2", "count", 0), 2);

    FwdEmailLists lists;
    // Listing comes before loading because the loaded addresses go into the entries made here.
    // Modem 1 can only send and gets no entry, so position 0 is modem 2 and position 1 is modem 3:
    // positions are not modem numbers.
    ASSERT_TRUE(lists.ListReceivingModems(modems));
    lists.LoadDistributionLists(ini);
    ASSERT_EQ(lists.modems.size(), 2u);
    EXPECT_EQ(lists.modems[0].number, 2);
    EXPECT_EQ(lists.modems[0].addresses, (std::vector<std::string>{"first@port3", "third@port3"}));
    EXPECT_TRUE(lists.modems[1].addresses.empty());
}

TEST(FwdRules, DistributionListsAndDuplicates) {
    FwdFixture f;
    f.addModem(1, 1, 2);
    f.addModem(2, 2, 0);
    f.addModem(3, 3, 1);
    FwdEmailLists lists;
    ASSERT_TRUE(lists.ListReceivingModems(FwdReadModems(f.db)));
    // An empty string means the address was added; otherwise the returned text is the message for
    // the user. The comparison ignores case, but the message repeats the address as it was typed.
    EXPECT_EQ(lists.AddToBook("one@example.org"), "");
    EXPECT_EQ(lists.AddToBook("two@example.org"), "");
    EXPECT_EQ(lists.AddToBook("ONE@Example.org"), "ONE@Example.org is already in the list");
    EXPECT_NE(lists.AddToBook("nobody@"), "");
    EXPECT_EQ(lists.book, (std::vector<std::string>{"one@example.org", "two@example.org"}));

    lists.AddToModem(0, {1});
    lists.book.push_back("Two@Example.org");  // as an older settings file may hold it
    // Position 0 is appended after the address already there. Position 2 differs from that address
    // by case alone and is skipped, which leaves two, one: the list keeps the order of adding, not
    // that of the book.
    lists.AddToModem(0, {0, 2});
    EXPECT_EQ(lists.modems[0].addresses, (std::vector<std::string>{"two@example.org", "one@example.org"}));
    // The extra spelling has to leave the book first, because the lists are compared with the
    // whole book after the distribution.
    lists.book.pop_back();
    lists.DistributeAll();
    // Modem 1 held two, one before and now has the book's order one, two, so distributing replaces
    // a list rather than appending what it lacks.
    for (const auto& m : lists.modems) EXPECT_EQ(m.addresses, lists.book) << "modem " << m.number;

    // Saved and read back; a list of a modem that is gone no longer stands.
    auto ini = f.ini();
    ini.update([](kv::IniDocument& d) {
        d.set("F2EmailModem9", "count", "1");
        d.set("F2EmailModem9", "1", "gone@example.org");
    });
    lists.Save(ini);
    EXPECT_FALSE(ini.sectionExists("F2EmailModem9"));
    EXPECT_EQ(ini.readInteger("EmailAddresses", "Count", 0), 2);
    // The book numbers its entries from 0, whereas the modem lists above number theirs from 1.
    // Code that reads or writes both must keep the two apart.
    EXPECT_EQ(ini.readString("EmailAddresses", "0"), "one@example.org");
    FwdEmailLists again;
    again.LoadAddressBook(ini);
    again.ListReceivingModems(FwdReadModems(f.db));
    again.LoadDistributionLists(ini);
    EXPECT_EQ(again.book, lists.book);
    EXPECT_EQ(again.modems[1].addresses, lists.book);
    // Saving an empty book removes its section instead of leaving the old entries or a count of 0.
    again.book.clear();
    again.Save(ini);
    EXPECT_FALSE(ini.sectionExists("EmailAddresses"));

    // Patterns and their addresses.
    FwdPatterns p(f.db);
    // Digits with % or _ are accepted, while a letter or a quote is refused. As with addresses, an
    // empty string means success.
    EXPECT_EQ(p.AddPattern("555%"), "");
    EXPECT_EQ(p.AddPattern("555%"), "Duplicate patterns are not allowed, enter another pattern.");
    EXPECT_NE(p.AddPattern("55a"), "");
    EXPECT_NE(p.AddPattern("1' OR '1'='1"), "");
    EXPECT_EQ(p.AddPattern("12_4"), "");
    EXPECT_EQ(p.AddEmail("555%", "Boss@Example.org"), "");
    EXPECT_EQ(p.AddEmail("555%", "boss@example.ORG"), "Duplicate email addresses are not allowed.");
    EXPECT_NE(p.AddEmail("555%", "boss"), "");
    // Duplicates are judged within one pattern, so the same address may stand under a second one.
    EXPECT_EQ(p.AddEmail("12_4", "boss@example.org"), "");
    EXPECT_EQ(p.Emails("555%"), std::vector<std::string>{"Boss@Example.org"});
    EXPECT_EQ(p.KnownAddresses(), std::vector<std::string>{"Boss@Example.org"});
    // An address the pattern already has is passed over without a message, and the stored spelling
    // stays.
    p.AddKnown("12_4", {"BOSS@example.org"});
    EXPECT_EQ(p.Emails("12_4"), std::vector<std::string>{"boss@example.org"});
    EXPECT_EQ(p.ChangeEmail("555%", "Boss@Example.org", "boss@example.org"), "");  // its own case may change
    EXPECT_EQ(p.RenamePattern("555%", "12_4"), "Duplicate patterns are not allowed, enter another pattern.");
    EXPECT_EQ(p.RenamePattern("555%", "556%"), "");
    // The addresses are found under the new name, so renaming must carry them along with the
    // pattern.
    EXPECT_EQ(p.Emails("556%"), std::vector<std::string>{"boss@example.org"});
    p.DeletePattern("556%");
    // Counted in the table itself, since a leftover address of a deleted pattern would not show in
    // Patterns().
    EXPECT_EQ(f.count("pemails", "PATTERN = '556%'"), 0);
    EXPECT_EQ(p.Patterns(), std::vector<std::string>{"12_4"});
}

TEST(FwdRules, TimeWindowsAndModemsAtOk) {
    // The constraint editor.
    FwdConstraints c;
    c.startDate = c.stopDate = day(2025, 6, 1);
    // Equal start and stop values are allowed for both date and time.
    c.startTime = c.stopTime = at(9, 0);
    EXPECT_EQ(FwdConstraintsError(c), "");
    c.stopDate = day(2025, 6, 2);
    // Dates and times are compared separately. From 1 June 09:00 to 2 June 08:59 is almost a full
    // day as a span, yet it is refused because 08:59 comes before 09:00.
    c.stopTime = at(8, 59);
    EXPECT_EQ(FwdConstraintsError(c), "The chosen start time is after the chosen stop time");
    c.stopDate = day(2025, 5, 31);
    EXPECT_EQ(FwdConstraintsError(c), "The chosen start date is after the chosen stop date");
    c.stopDate.reset();
    c.stopTime = at(9, 0);
    EXPECT_EQ(FwdConstraintsError(c), "You must choose a Start Date and Stop Date");
    // The stop date is still missing here, so this shows that "always" skips the checks instead of
    // passing them.
    c.always = true;
    EXPECT_EQ(FwdConstraintsError(c), "");

    // OK over the stored rules.
    const std::vector<FwdModem> modems = {{1, 1, 2}, {2, 2, 0}, {3, 3, 1}};
    const std::string window =
        "One or more dates or times are not valid.  When using dates and times for forwarding to other fax machines, "
        "dates and times must be entered.  The end date cannot be before the begin date and the end time cannot be "
        "before the begin time.";
    const std::string badModem = "Forwarding Fax to Fax: An invalid or non-receiving modem has been selected.";
    const std::string blank = "Forwarding Fax to Fax: A recipient name or fax number is blank.";
    // Starts from a rule that passes and lets each case spoil what it is about, so an expected
    // error can be traced to that edit. The parameter is auto because each lambda has a type of
    // its own.
    auto rule = [](auto edit) {
        FwdRule r;
        r.index = 1;
        r.faxNumber = "5551234";
        r.recipient = "Branch";
        r.modemNumber = 1;
        r.useDateTime = true;
        r.beginDate = r.endDate = day(2025, 6, 1);
        // Midnight is the value 0.0 but is still a time that was entered. Testing the number
        // instead of has_value() would report it as missing.
        r.beginTime = r.endTime = at(0, 0);  // a window from midnight
        edit(r);
        return r;
    };
    const struct {
        const char* what;
        FwdRule rule;
        bool forwarding;
        std::string error;
    } cases[] = {
        {"equal dates and times", rule([](FwdRule&) {}), true, ""},
        {"stop a minute early", rule([](FwdRule& r) { r.endDate = day(2025, 6, 9), r.beginTime = at(10, 0), r.endTime = at(9, 59); }), true, window},
        {"window not checked when forwarding is off", rule([](FwdRule& r) { r.endTime = at(23, 0), r.beginTime = at(23, 1); }), false, ""},
        {"stop date first", rule([](FwdRule& r) { r.endDate = day(2025, 5, 31); }), true, window},
        {"missing time", rule([](FwdRule& r) { r.endTime.reset(); }), true, window},
        {"unused window", rule([](FwdRule& r) { r.useDateTime = false, r.endDate.reset(); }), true, ""},
        {"blank name", rule([](FwdRule& r) { r.recipient = " "; }), true, blank},
        {"send-only modem", rule([](FwdRule& r) { r.modemNumber = 2; }), true, badModem},
        {"receive-only modem", rule([](FwdRule& r) { r.modemNumber = 3; }), true, ""},
        {"modem 0", rule([](FwdRule& r) { r.modemNumber = 0; }), true, badModem},
        {"beyond the modems", rule([](FwdRule& r) { r.modemNumber = 4; }), true, badModem},
        {"no modem", rule([](FwdRule& r) { r.modemNumber.reset(); }), true, badModem},
        {"unchecked rule with faults", rule([](FwdRule& r) { r.selected = false, r.modemNumber = 2, r.faxNumber = ""; }), true, ""},
    };
    // The list of selected rows is empty here, so these cases concern the rule's own check mark. A
    // rule with that mark cleared passes in spite of its send-only modem and blank number.
    for (const auto& c : cases) EXPECT_EQ(FwdRulesOkError({c.rule}, {}, c.forwarding, modems), c.error) << c.what;
    // Selected rows without a number are refused while forwarding is on.
    FwdRule unnamed = rule([](FwdRule& r) { r.selected = false, r.faxNumber = ""; });
    // The pointer leads to the local rule while the first list holds a copy of it, so the function
    // cannot find the selected rows by comparing addresses with that list.
    EXPECT_NE(FwdRulesOkError({unnamed}, {&unnamed}, true, modems), "");
    EXPECT_EQ(FwdRulesOkError({unnamed}, {&unnamed}, false, modems), "");
}

TEST(FwdRules, FiltersAndDeletedRules) {
    FwdFixture f;
    FwdRules rules(f.db);
    // The three initialisers run from left to right, so a, b and c are numbered in that order.
    const int64_t a = rules.AddRule(), b = rules.AddRule(), c = rules.AddRule();
    // The first pair spells out its type so that the list's element type can be deduced; the
    // braces after it are then converted to that type.
    for (auto [index, name] : {std::pair{a, "A"}, {b, "B"}, {c, "C"}}) {
        FwdRule r;
        r.index = index;
        r.recipient = name;
        r.faxNumber = std::string("9") + name;
        r.modemNumber = 1;
        rules.UpdateRule(r);
    }
    FwdFilterTree tree;
    // Recipients come back in the order of the indexes given, so positions 0, 1 and 2 used with
    // Add stand for a, b and c.
    tree.recipients = rules.FilterRecipients({a, b, c});
    ASSERT_EQ(tree.recipients.size(), 3u);
    tree.Add("5550100", {1});
    tree.Add("5550100", {0, 1, 2});  // b has it already
    tree.Add("5550199", {2});
    EXPECT_EQ(tree.recipients[0].numbers, std::vector<std::string>{"5550100"});
    EXPECT_EQ(tree.recipients[1].numbers, std::vector<std::string>{"5550100"});
    EXPECT_EQ(tree.recipients[2].numbers, (std::vector<std::string>{"5550100", "5550199"}));
    rules.SetFilters({a, b, c}, tree);
    // One number for A, one for B and two for C make 4 rows. A duplicate kept for B would make it
    // 5.
    EXPECT_EQ(f.count("forwardingfilters"), 4);
    EXPECT_EQ(f.count("forwarding", "FF_FILTERED = 1"), 3);

    // Turns the filters round: one entry for each sending number, with the recipients it leads to.
    // 5550100 leads to all three, and 5550199 to C alone.
    const auto detail = rules.ReverseDetail();
    ASSERT_EQ(detail.size(), 2u);
    EXPECT_EQ(detail[0].fromNumber, "5550100");
    EXPECT_EQ(detail[0].recipients.size(), 3u);
    EXPECT_EQ(detail[1].recipients, (std::vector<std::pair<std::string, std::string>>{{"C", "9C"}}));

    // The last number of a recipient deleted; then all; OK then needs forward-all.
    tree.DeleteNumbers({{0, 0}, {2, 1}});
    EXPECT_TRUE(tree.recipients[0].numbers.empty());
    EXPECT_EQ(tree.OkError(), "");
    tree.DeleteAll();
    // With no number left anywhere, OK needs the explicit choice to forward all, so that emptying
    // the tree cannot turn into forwarding everything by accident.
    EXPECT_NE(tree.OkError(), "");
    tree.forwardAll = true;
    EXPECT_EQ(tree.OkError(), "");
    // The tree is empty for all three, but just A is written. The stored filters of B and C stay,
    // so 4 rows become 3 and one rule is marked as unfiltered.
    rules.SetFilters({a}, tree);
    EXPECT_EQ(f.count("forwardingfilters", "FN_INDEX = " + std::to_string(a)), 0);
    EXPECT_EQ(f.count("forwarding", "FF_FILTERED = 0"), 1);

    // A deleted rule takes its filters along, and its number is never given again.
    rules.DeleteRules({c});
    EXPECT_EQ(f.count("forwardingfilters", "FN_INDEX = " + std::to_string(c)), 0);
    // Of the 3 rows left, C takes its two along, and the one that remains belongs to B.
    EXPECT_EQ(f.count("forwardingfilters"), 1);
    EXPECT_GT(rules.AddRule(), c);

    // A window set and removed.
    FwdConstraints w;
    w.startDate = day(2025, 6, 1);
    w.stopDate = day(2025, 6, 30);
    w.startTime = at(8, 0);
    w.stopTime = at(17, 30);
    rules.SetConstraints({a, b}, w);
    auto loaded = rules.Load();
    EXPECT_TRUE(loaded[0].useDateTime);
    // Read for b, the second rule, to show that the window reached both. Column 1 of the result is
    // FF_ENDTIME, stored as text with seconds.
    EXPECT_EQ(f.db.select({"forwarding"}, "SELECT FF_BEGINDATE, FF_ENDTIME FROM forwarding WHERE FF_INDEX = ?", {b})[0][1].asString(),
              "17:30:00");
    w.always = true;
    rules.SetConstraints({a}, w);
    loaded = rules.Load();
    // Setting "always" clears the stored dates as well as the switch, and the window of b is
    // untouched.
    EXPECT_FALSE(loaded[0].useDateTime);
    EXPECT_FALSE(loaded[0].beginDate.has_value());
    EXPECT_TRUE(loaded[1].useDateTime);
}

// The dialog on a server with a receiving and a send-only modem, as an administrator uses it.
TEST(FwdOptionsDialog, EmailPatternsAndRulesThroughTheWindow) {
    FwdFixture f;
    f.addModem(1, 1, 2);
    f.addModem(2, 2, 0);
    f.ini().update([](kv::IniDocument& d) {
        d.set("EmailAddresses", "Count", "1");
        d.set("EmailAddresses", "0", "desk@example.org");
    });
    // Settings and the address book are prepared before the dialog is built, because the checks
    // below expect its widgets to show them from the start.
    kv::Settings().F2EmailZip = true;
    TFmFaxForwardingOptions dlg(f.context);
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Fax Forwarding Options");
    EXPECT_EQ(dlg.ListBox1->count(), 1);
    ASSERT_EQ(dlg.dxTreeList1->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.dxTreeList1->topLevelItem(0)->text(0), "Modem 1");
    EXPECT_FALSE(dlg.ebEmail->isEnabled());
    EXPECT_TRUE(dlg.cbZip->isChecked());

    dlg.cbEnableMail->click();
    EXPECT_TRUE(dlg.ebEmail->isEnabled());
    // The button follows the address rule while the text changes, so an incomplete address never
    // reaches the list. A duplicate does enable it and is refused on the click instead.
    dlg.ebEmail->setText("nobody@");
    EXPECT_FALSE(dlg.btnAddToList->isEnabled());
    dlg.ebEmail->setText("Desk@Example.org");
    dlg.btnAddToList->click();
    EXPECT_EQ(f.warnings().back(), "Desk@Example.org is already in the list");
    dlg.ebEmail->setText("night@example.org");
    // Return in the field must act as the button does, including emptying the field after a
    // successful add.
    QTest::keyClick(dlg.ebEmail, Qt::Key_Return);
    EXPECT_EQ(dlg.ListBox1->count(), 2);
    EXPECT_TRUE(dlg.ebEmail->text().isEmpty());
    // Adding needs both a choice in the book and a current modem; without a modem, addToModem()
    // warns instead.
    dlg.ListBox1->selectAll();
    dlg.dxTreeList1->setCurrentItem(dlg.dxTreeList1->topLevelItem(0));
    dlg.btnAdd->click();
    EXPECT_EQ(dlg.dxTreeList1->topLevelItem(0)->childCount(), 2);
    kvtest::screenshot(dlg, "fwdoptions-email");

    // Selective page: a pattern, its address, one from the known addresses.
    dlg.TreeView1->setCurrentItem(dlg.TreeView1->topLevelItem(0)->child(1));
    EXPECT_EQ(dlg.PageControl1->currentIndex(), 1);
    // The PDF switch is one widget used by more than one page, so it has to lie on the page now
    // shown. Its direct parent is a container, hence the second parentWidget().
    EXPECT_EQ(dlg.cbPDF->parentWidget()->parentWidget(), dlg.PageControl1->currentWidget());
    dlg.cbSelective->click();
    // Keys are typed one by one here, since setText() would put the text in without passing
    // through the key handling. The x is dropped and 555% remains.
    QTest::keyClicks(dlg.ebPattern, "55x5%");
    EXPECT_EQ(dlg.ebPattern->text(), "555%");
    dlg.btnAddPattern->click();
    ASSERT_EQ(dlg.dxDBGrid1->count(), 1);
    dlg.ebEmailAddress->setText("sales@example.org");
    ASSERT_TRUE(dlg.btnAddEmail->isEnabled());
    dlg.btnAddEmail->click();
    EXPECT_EQ(dlg.dxDBGrid3->count(), 1);
    dlg.ebPattern->setText("555%");
    dlg.btnAddPattern->click();
    EXPECT_EQ(f.warnings().back(), "Duplicate patterns are not allowed, enter another pattern.");
    dlg.ebPattern->setText("777");
    dlg.btnAddPattern->click();
    // The second pattern has no address yet, so the single entry expected below comes from the
    // pick. It must be current before addFromKnownAddresses() runs.
    dlg.dxDBGrid1->setCurrentRow(1);
    // The hook takes the place of running the nested dialog, so the test does not block. Its
    // return value tells the caller whether the choice was accepted.
    dlg.runQuickSelect = [](TFmQuickSelect& pick) {
        EXPECT_FALSE(pick.btnOk->isEnabled());
        pick.show();
        kvtest::screenshot(pick, "fwd-quickselect");
        pick.selectAll();
        EXPECT_TRUE(pick.btnOk->isEnabled());
        return true;
    };
    dlg.addFromKnownAddresses();
    EXPECT_EQ(dlg.dxDBGrid3->count(), 1);
    kvtest::screenshot(dlg, "fwdoptions-selective");

    // Fax page: two rules, a window and filters through the editors.
    dlg.showPage(2);
    dlg.cbEnableToFax->click();
    EXPECT_TRUE(dlg.dxDBGrid2->isEnabled());
    dlg.addRule();
    dlg.addRule();
    ASSERT_EQ(dlg.dxDBGrid2->rowCount(), 2);
    // The item is looked up at each call rather than kept, because reloading the rules may replace
    // the table's items. The row must exist already, as item() returns null for an empty cell.
    auto setCell = [&](int row, int col, const QString& text) { dlg.dxDBGrid2->item(row, col)->setText(text); };
    for (int row = 0; row < 2; ++row) {
        setCell(row, TFmFaxForwardingOptions::ColFaxNumber, QString("55501%1").arg(row));
        setCell(row, TFmFaxForwardingOptions::ColRecipient, QString("Branch %1").arg(row));
    }
    setCell(0, TFmFaxForwardingOptions::ColModem, "1");
    setCell(1, TFmFaxForwardingOptions::ColModem, "2");
    // Reading the rules again before OK shows that the cell edits were stored as they were made:
    // the send-only modem 2 is still found and refused afterwards.
    dlg.reloadRules();
    EXPECT_FALSE(dlg.okClicked());
    EXPECT_EQ(f.warnings().back(), "Forwarding Fax to Fax: An invalid or non-receiving modem has been selected.");
    setCell(1, TFmFaxForwardingOptions::ColModem, "1");

    // The indexes are taken from the database, since selectRules() wants rule indexes and not row
    // positions. They are used again below for the deletion.
    const auto rules = FwdRules(f.db).Load();
    dlg.selectRules({rules[0].index, rules[1].index});
    dlg.runConstraints = [](TFmDateTimeConstraints& c) {
        c.show();
        kvtest::screenshot(c, "fwd-constraints");
        TFmDateTimeConstraints::setDate(c.dxStartDate, QDate(2025, 6, 1));
        TFmDateTimeConstraints::setDate(c.dxStopDate, QDate(2025, 6, 1));
        c.dxStartTime->setTime(QTime(10, 0));
        c.dxStopTime->setTime(QTime(9, 59));
        // On one and the same day, 10:00 to 09:59 is refused and Accepted stays false. The dialog
        // remains usable, and the corrected stop of 10:00, equal to the start, goes through.
        c.okClicked();
        EXPECT_FALSE(c.Accepted);
        c.dxStopTime->setTime(QTime(10, 0));
        c.okClicked();
        return c.Accepted;
    };
    dlg.setConstraints();
    // The accepted second attempt adds no warning, so the latest is still the one from the refused
    // attempt. The two checks after it look at different rows because the window applies to both
    // selected rules.
    EXPECT_EQ(f.warnings().back(), "The chosen start time is after the chosen stop time");
    EXPECT_EQ(dlg.dxDBGrid2->item(0, TFmFaxForwardingOptions::ColBeginTime)->text(), "10:00");
    EXPECT_EQ(dlg.dxDBGrid2->item(1, TFmFaxForwardingOptions::ColUseDateTime)->checkState(), Qt::Checked);

    dlg.runFilters = [](TFmForwardingFilter& ff) {
        ff.show();
        EXPECT_EQ(ff.dxTreeList1->topLevelItem(0)->text(3), kFwdNoFilters);
        ff.dxTreeList1->topLevelItem(0)->setSelected(true);
        QTest::keyClicks(ff.dxEdit1, "55-5");
        EXPECT_EQ(ff.dxEdit1->text(), "555");
        ff.btnAdd->click();
        EXPECT_TRUE(ff.dxTreeList1->topLevelItem(0)->text(3).isEmpty());
        // Both recipients are selected though the first already has 555. It keeps one child and
        // the second gains one, so a duplicate does not stop the others from being served.
        ff.dxTreeList1->clearSelection();
        ff.dxTreeList1->topLevelItem(0)->setSelected(true);
        ff.dxTreeList1->topLevelItem(1)->setSelected(true);
        ff.dxEdit1->setText("555");
        ff.btnAdd->click();
        EXPECT_EQ(ff.dxTreeList1->topLevelItem(0)->childCount(), 1);
        EXPECT_EQ(ff.dxTreeList1->topLevelItem(1)->childCount(), 1);
        // The last number of a recipient deleted shows it without filters again.
        ff.dxTreeList1->clearSelection();
        ff.dxTreeList1->topLevelItem(1)->child(0)->setSelected(true);
        ff.deleteSelectedClicked();
        EXPECT_EQ(ff.dxTreeList1->topLevelItem(1)->text(3), kFwdNoFilters);
        EXPECT_EQ(ff.dxTreeList1->topLevelItem(0)->childCount(), 1);
        // The number is put back before OK so that both recipients are stored with it, which the
        // count of 2 after setFilters() relies on.
        ff.dxTreeList1->topLevelItem(1)->setSelected(true);
        ff.dxEdit1->setText("555");
        ff.btnAdd->click();
        kvtest::screenshot(ff, "fwd-filters");
        ff.okClicked();
        return ff.Accepted;
    };
    dlg.setFilters();
    EXPECT_EQ(f.count("forwardingfilters", "FN_FROMNUMBER = '555'"), 2);
    // An ASSERT returns from the lambda alone and needs a void result, which this hook has. The
    // hooks that return bool use EXPECT instead. The cast relies on this hook being handed a
    // TFmFilterDetail.
    dlg.showDetail = [](QDialog& d) {
        auto& detail = static_cast<TFmFilterDetail&>(d);
        ASSERT_EQ(detail.tree->topLevelItemCount(), 1);
        EXPECT_EQ(detail.tree->topLevelItem(0)->childCount(), 2);
        d.show();
        kvtest::screenshot(d, "fwd-filterdetail");
    };
    dlg.reverseFilterDetail();
    kvtest::screenshot(dlg, "fwdoptions-fax");

    // Deleting the second rule takes its filter; OK stores lists and switches.
    dlg.selectRules({rules[1].index});
    dlg.deleteSelectedRules();
    EXPECT_EQ(f.count("forwardingfilters"), 1);
    EXPECT_TRUE(dlg.okClicked());
    auto ini = f.ini();
    EXPECT_EQ(ini.readInteger("EmailAddresses", "Count", 0), 2);
    EXPECT_EQ(ini.readInteger("F2EmailModem1", "count", 0), 2);
    EXPECT_TRUE(ini.readBool("F2Email", "Enabled", false));
    EXPECT_TRUE(ini.readBool("F2Email", "SelectiveEnabled", false));
    // The fax switch is an option in the database, while the mail switches just read are in the
    // settings file. OK has to write to both.
    EXPECT_TRUE(FwdRules(f.db).Option("OPTS_ENABLEFORWARDING"));
}

// The filter tree under its two bands: each recipient's name and number under "Forwarding
// Recipient", its filter numbers (the children) and "[No Filters]" under "Filters"; the
// hidden rule number moves no column.
TEST(FwdFilterWindow, RecipientsAndTheirFilterNumbersStandUnderTheirBands) {
    kvtest::uiApp();
    TFmForwardingFilter ff;
    // Recipients are given directly, so no database is needed. One has two filter numbers and the
    // other none, which covers child rows as well as the text for no filters.
    ff.setRecipients({{7, "Branch Office North", "555-0100", {"5550142", "5550143"}}, {9, "Depot", "555-0200", {}}});
    ff.show();
    // Pending layout events are handled first, since the positions compared below are read from
    // the drawn widgets.
    QApplication::processEvents();
    const QTreeWidget& tree = *ff.dxTreeList1;
    const BandHeader& bands = *ff.bands;
    ASSERT_TRUE(bands.isVisible());
    EXPECT_TRUE(tree.isColumnHidden(0));
    for (int c = 0; c < tree.columnCount(); ++c) EXPECT_EQ(tree.header()->visualIndex(c), c) << c;
    EXPECT_EQ(kvtest::bandTitles(bands), (std::vector<std::string>{"Forwarding Recipient", "Filters"}));
    // Both edges are mapped to the dialog's coordinates, as the header and the tree each count
    // from their own origin. The band row must end exactly where the tree begins.
    EXPECT_EQ(bands.mapTo(&ff, QPoint(0, bands.height())).y(), tree.mapTo(&ff, QPoint(0, 0)).y());
    EXPECT_EQ(kvtest::columnsUnderBands(bands, tree, ff),
              (std::vector<std::vector<std::string>>{{"Name", "Fax Number"}, {"Faxes Received From"}}));
    EXPECT_EQ(kvtest::cutBandCaptions(bands), std::vector<std::string>{});

    // The band each shown cell lies under, found from where both are drawn.
    const auto bandOver = [&](const QModelIndex& cell) {
        const QRect r = tree.visualRect(cell);
        const int left = tree.viewport()->mapTo(&ff, r.topLeft()).x();
        for (int b = 0; b < bands.bandCount(); ++b) {
            const QRect band = bands.bandRect(b);
            const int bandLeft = bands.mapTo(&ff, band.topLeft()).x();
            if (!band.isEmpty() && left >= bandLeft && left + r.width() <= bandLeft + band.width())
                return bands.bandTitle(b).toStdString() + ": " + cell.data().toString().toStdString();
        }
        return "no band: " + cell.data().toString().toStdString();
    };
    const QAbstractItemModel& m = *tree.model();
    const QModelIndex north = m.index(0, 0), depot = m.index(1, 0);
    const struct {
        QModelIndex cell;
        std::string shown;
    } cells[] = {
        {m.index(0, 1), "Forwarding Recipient: Branch Office North"},
        {m.index(0, 2), "Forwarding Recipient: 555-0100"},
        {m.index(0, 3, north), "Filters: 5550142"},
        {m.index(1, 3, north), "Filters: 5550143"},
        {m.index(1, 1), "Forwarding Recipient: Depot"},
        {m.index(1, 3), std::string("Filters: ") + kFwdNoFilters},
    };
    // The child rows must exist for the cell checks to mean anything, so a wrong count ends the
    // test here.
    ASSERT_EQ(m.rowCount(north), 2);
    EXPECT_EQ(m.rowCount(depot), 0);
    for (const auto& c : cells) EXPECT_EQ(bandOver(c.cell), c.shown);
    kvtest::screenshot(ff, "forwarding-filter-bands");

    // A column dragged within its band stays where it is dropped; one dragged into the other
    // band goes back to its own band's edge nearer the drop.
    QHeaderView& header = *ff.dxTreeList1->header();
    const struct {
        int column;  // dragged
        int to;      // dropped at this place from the left, the hidden "Index" first
        std::vector<std::vector<std::string>> under;
    } drags[] = {
        {2, 1, {{"Fax Number", "Name"}, {"Faxes Received From"}}},
        {1, 3, {{"Fax Number", "Name"}, {"Faxes Received From"}}},
        {3, 1, {{"Fax Number", "Name"}, {"Faxes Received From"}}},
        {1, 1, {{"Name", "Fax Number"}, {"Faxes Received From"}}},
    };
    // The drags build on one another. From 0, 1, 2, 3 the first gives 0, 2, 1, 3. The second drops
    // Name beyond its band and the third drops the filter column into the other band, and both
    // return to that order. The last restores 0, 1, 2, 3.
    for (const auto& d : drags) {
        // moveSection() takes places on screen, so the column number is translated first. Events
        // are then handled so that any correction made after the drop is done before measuring.
        header.moveSection(header.visualIndex(d.column), d.to);
        QApplication::processEvents();
        EXPECT_EQ(kvtest::columnsUnderBands(bands, tree, ff), d.under) << d.column << " to " << d.to;
        EXPECT_EQ(header.visualIndex(0), 0) << d.column << " to " << d.to;  // the hidden column stays first
    }

    // "Forward all" greys the band row with the list under it.
    ff.dxCheckEdit1->setChecked(true);
    EXPECT_FALSE(tree.isEnabled());
    EXPECT_FALSE(bands.isEnabled());
    ff.dxCheckEdit1->setChecked(false);
    EXPECT_TRUE(bands.isEnabled());
}

TEST(FwdOptionsDialog, WithoutAReceivingModemEmailForwardingStaysOff) {
    FwdFixture f;
    f.addModem(1, 1, 0);
    // The switches start out on, so the checks after OK show that they were turned off and not
    // merely left off.
    kv::Settings().F2EmailEnabled = kv::Settings().F2EmailSelectiveEnabled = true;
    kv::Settings().F2EmailUsePdf = kv::Settings().F2EmailZip = true;
    TFmFaxForwardingOptions dlg(f.context);
    dlg.show();
    kvtest::screenshot(dlg, "fwdoptions-nomodem");
    ASSERT_EQ(f.warnings().size(), 1u);
    EXPECT_EQ(f.warnings()[0], kFwdNoReceivingModems);
    EXPECT_FALSE(dlg.cbEnableMail->isEnabled());
    EXPECT_FALSE(dlg.cbEnableMail->isChecked());
    // The button is enabled by hand and the method called directly, to reach the warning for a
    // missing modem choice.
    dlg.btnAdd->setEnabled(true);
    dlg.addToModem();
    EXPECT_EQ(f.warnings().back(),
              "First Select the Incoming Com Port, then click Add to create a distribution list for that com port");
    // Patterns are stored as they are made; Cancel keeps them.
    dlg.ebPattern->setText("123");
    // click() does nothing on a disabled button, so the pattern found later also shows that
    // patterns can be made without a receiving modem.
    dlg.btnAddPattern->click();
    dlg.reject();
    EXPECT_EQ(FwdPatterns(f.db).Patterns(), std::vector<std::string>{"123"});
    EXPECT_FALSE(kv::IniFile(f.context.settingsFile).sectionExists("EmailAddresses"));
    // OK is called on the same dialog after the cancel and must clear all four stored switches,
    // since no modem could serve them.
    EXPECT_TRUE(dlg.okClicked());
    const auto& s = kv::Settings();
    EXPECT_FALSE(s.F2EmailEnabled || s.F2EmailSelectiveEnabled || s.F2EmailUsePdf || s.F2EmailZip);
}

}  // namespace

// What the dialog stores is what the running server acts on: a fax received on the
// emulated line is forwarded by the rule made here and mailed to the pattern's address.
namespace kvtest {
namespace {

using namespace kv::ui;

// Adds nothing to ServerRig; it gives the test a suite name of its own.
class FwdServerRig : public ServerRig {};

TEST_F(FwdServerRig, FaxReceivedIsForwardedAndMailedAsTheDialogSetUp) {
    kvtest::uiApp();
    auto prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{true, true, {}, {}});
    state.prompter(prompts);
    SmtpServer smtp({SmtpTls::None, "", {}});
    {
        kv::IniFile ini(kv::GetSettingsIniPath());
        ini.writeString("F2Email", "SmtpServer", "127.0.0.1");
        // The mail server picks its port when it starts, so it must exist before the settings are
        // written. LoadSettings() then brings the written values into the running process before
        // the dialog is built.
        ini.writeInteger("F2Email", "SmtpPort", smtp.port());
        ini.writeString("F2Email", "FromAddress", "faxserver@example.com");
        kv::LoadSettings();
    }
    {
        // The block closes the dialog and its database connection before the server starts on the
        // same data folder.
        kv::db::Database db(data);
        FwdContext context{db, kv::GetSettingsIniPath(), programDir(), {}, {}};
        TFmFaxForwardingOptions dlg(context);
        dlg.activate();
        dlg.showPage(1);
        dlg.cbSelective->click();
        dlg.ebPattern->setText("1_0");
        dlg.btnAddPattern->click();
        dlg.ebEmailAddress->setText("boss@example.org");
        dlg.btnAddEmail->click();
        dlg.showPage(2);
        dlg.cbEnableToFax->click();
        dlg.addRule();
        ASSERT_EQ(dlg.dxDBGrid2->rowCount(), 1);
        dlg.dxDBGrid2->item(0, TFmFaxForwardingOptions::ColFaxNumber)->setText("300");
        dlg.dxDBGrid2->item(0, TFmFaxForwardingOptions::ColRecipient)->setText("Branch");
        // Modem 2 must be able to receive here, or OK would refuse the rule and the test would
        // stop at the ASSERT below.
        dlg.dxDBGrid2->item(0, TFmFaxForwardingOptions::ColModem)->setText("2");
        ASSERT_TRUE(dlg.okClicked()) << (prompts->records().empty() ? "" : prompts->records().back().text);
    }
    state.prompter(nullptr);

    writeFile(dir / "document.txt", "A page to forward.\n");
    // Declared after smtp and therefore destroyed before it, so the server stops while the mail
    // server it talks to still exists.
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    // The fax goes to 200 while the rule forwards to 300, so a job for 300 cannot be mistaken for
    // the one submitted here.
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    // Once the forwarding job has been seen this stays true, even if its row is gone by a later
    // poll. The job and the mail need not be visible at the same moment.
    bool forwarded = false;
    const bool done = s.until(
        [&] {
            if (!rows("jobs", "SELECT 1 FROM jobs WHERE JOB_FAXPHONE = '300' AND JOB_SENDTO = 'Branch' AND "
                              "JOB_SUBMITTER = '[Server For Forwarding]'")
                     .empty())
                forwarded = true;
            return forwarded && !smtp.mails().empty();
        },
        300s);
    ASSERT_TRUE(done) << s.log() << sim.transcript("b");
    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.org"});
}

}  // namespace
}  // namespace kvtest
