// The clients dialog on a real clients table: what Close asks and stores, and the columns
// "Save Changes" writes.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/clientsdialog.h"

#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "support/processstate.h"

namespace {

using kv::ui::TFmClients;
using Answer = TFmClients::SaveAnswer;

// The db initializer calls data.path(), so data has to stay declared before db.
struct ClientsFixture {
    kvtest::ProcessState state;
    kvtest::DataFolder data;
    kv::db::Database db{data.path()};
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    // The rows go in as DESK1 then DESK2, and the tests rely on the dialog listing them that way:
    // row 0 is DESK1 and row 1 is DESK2.
    ClientsFixture() {
        kvtest::uiApp();
        state.prompter(prompts);
        for (const char* name : {"DESK1", "DESK2"})
            db.execute({"clients"}, "INSERT INTO clients (CLIENT_NAME) VALUES (?)", {name});
    }
    // Takes the first row without looking, so the named client must still be in the table.
    kv::db::Row client(const std::string& name) {
        return db.select({"clients"},
                         "SELECT CLIENT_NOTIFY, CLIENT_EMAIL, CLIENT_ATTACH, CLIENT_ATTACHTYPE FROM clients WHERE CLIENT_NAME = ?",
                         {name})[0];
    }
    // Counts from the start of the fixture; a test that runs several cases on one fixture has to
    // compare the count before and after.
    size_t warnings() const {
        size_t n = 0;
        for (const auto& r : prompts->records()) n += r.kind == kv::PromptKind::Warning;
        return n;
    }
};

TEST(ClientsDialog, CloseRulesAndStoredColumns) {
    ClientsFixture f;
    // The answers also state how many questions are expected, so an empty list means that none may
    // be asked. A kind of 0 stands for no attachment, and any other value is stored as the
    // attachment type.
    struct Case {
        const char* what;
        bool edit;
        bool notify;
        const char* email;
        int kind;
        std::vector<Answer> answers;  // to "Do you want to save your changes ?"
        bool closes;
        bool warned;
        bool stored;
    };
    const Case cases[] = {
        {"no change asks nothing", false, false, "", 0, {}, true, false, false},
        {"notified without an address", true, true, "", 4, {}, false, true, false},
        {"cancel keeps it open", true, true, "desk1@example.org", 4, {Answer::Cancel}, false, false, false},
        {"no closes unsaved", true, true, "desk1@example.org", 4, {Answer::No}, true, false, false},
        {"yes saves pdf zipped", true, true, "desk1@example.org", 4, {Answer::Yes}, true, false, true},
        {"yes saves no attachment and no address", true, false, "", 0, {Answer::Yes}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one table and some of them store, so DESK1 is put back to known values
        // before each dialog reads it.
        f.db.execute({"clients"},
                     "UPDATE clients SET CLIENT_NOTIFY = 1, CLIENT_EMAIL = 'old@example.org', CLIENT_ATTACH = 1, "
                     "CLIENT_ATTACHTYPE = 2 WHERE CLIENT_NAME = 'DESK1'");
        TFmClients dlg(f.db);
        std::vector<Answer> answers = c.answers;
        size_t asked = 0;
        // A question beyond the listed answers gets Cancel. With one answer listed, a second
        // question would return Cancel and leave asked at 2, which fails the count check below.
        dlg.askSave = [&](const std::string& q) {
            EXPECT_EQ(q, "Do you want to save your changes ?");
            ++asked;
            return asked <= answers.size() ? answers[asked - 1] : Answer::Cancel;
        };
        ASSERT_EQ(dlg.dxTreeList1->rowCount(), 2);
        EXPECT_EQ(dlg.dxTreeList1->item(0, TFmClients::ColName)->text(), "DESK1");
        EXPECT_EQ(dlg.rows()[0].attachType, 2);
        if (c.edit) {
            dlg.dxTreeList1->item(0, TFmClients::ColNotify)->setCheckState(c.notify ? Qt::Checked : Qt::Unchecked);
            dlg.dxTreeList1->item(0, TFmClients::ColEmail)->setText(c.email);
            dlg.setAttachType(0, c.kind);
        }
        if (&c == &cases[0]) {
            dlg.show();
            kvtest::screenshot(dlg, "clients-dialog");
        }
        const size_t warned = f.warnings();
        // A missing address is reported before the save question: that case expects one warning,
        // no question and a dialog that stays open.
        EXPECT_EQ(dlg.closeClicked(), c.closes);
        EXPECT_EQ(f.warnings() - warned, c.warned ? 1u : 0u);
        EXPECT_EQ(asked, c.answers.size());
        const auto row = f.client("DESK1");
        // When nothing is stored, the row must still hold the values of the UPDATE above;
        // otherwise it must hold the edits.
        EXPECT_EQ(row["CLIENT_NOTIFY"].asBool(), c.stored ? c.notify : true);
        EXPECT_EQ(row["CLIENT_EMAIL"].asString(), c.stored ? c.email : "old@example.org");
        EXPECT_EQ(row["CLIENT_ATTACHTYPE"].asInt(), c.stored ? c.kind : 2);
        EXPECT_EQ(row["CLIENT_ATTACH"].asBool(), c.stored ? c.kind != 0 : true);
    }
}

TEST(ClientsDialog, SaveSkipsAGoneClientAndAMissingAddressStillBlocksClose) {
    ClientsFixture f;
    TFmClients dlg(f.db);
    // Two edits that save differently: row 0 asks for notices but has no address, while the client
    // of row 1 is deleted before the save.
    dlg.dxTreeList1->item(0, TFmClients::ColNotify)->setCheckState(Qt::Checked);
    dlg.dxTreeList1->item(1, TFmClients::ColEmail)->setText("second@example.org");
    f.db.execute({"clients"}, "DELETE FROM clients WHERE CLIENT_NAME = 'DESK2'");
    dlg.btnsave->click();
    EXPECT_FALSE(dlg.modified());
    EXPECT_TRUE(f.client("DESK1")["CLIENT_NOTIFY"].asBool());
    // A count of 1 shows that saving did not insert the deleted client again.
    EXPECT_EQ(f.db.select({"clients"}, "SELECT count(*) FROM clients")[0][0].asInt(), 1);
    // Stored, and still without an address: Close refuses.
    EXPECT_FALSE(dlg.closeClicked());
    EXPECT_EQ(f.warnings(), 1u);
    EXPECT_EQ(f.prompts->records().back().text, "One or more email addresses is missing");
}

}  // namespace
