// The utilities' dialogs that only keep the fax queue quiet, the repair lock file and the
// purge; the suspend-and-run pattern itself is the administration owner's (its own tests).
#include "../server/admin_fixture.h"
#include "ui_support.h"

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/dbdates.h"
#include "storage/settings.h"
#include "support/processstate.h"
#include "ui/maintcommands.h"

#include <algorithm>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using kv::ui::MaintCommands;
using Calls = std::vector<std::string>;

// A bare server core and the commands over it, on an empty folder, with fresh settings.
struct MaintRig {
    ProcessState state;
    TempDir dir{"kvmaintcmd"};
    kv::db::Database db{dir.path()};
    BareCore core;
    MaintCommands cmd{core.admin(), db, dir.path()};
    Calls calls;
    void rec(const std::string& s) { calls.push_back(s); }
};

TEST(QuietDialogs, KeepTheFaxTimerAsTheySay) {
    MaintRig r;
    r.cmd.forwardingDialog = [&r] { r.rec("Dialog timer " + std::string(r.core.admin().FaxTimerOn() ? "on" : "off")); };
    r.cmd.showForwardingIcon = [&r] { r.rec("ShowForwardingIcon"); };
    r.cmd.clientsDialog = [&r] { r.rec("Dialog timer " + std::string(r.core.admin().FaxTimerOn() ? "on" : "off")); };

    // No SMTP server: refused before the timer is touched.
    r.cmd.ForwardingOptions();
    EXPECT_TRUE(r.calls.empty());
    EXPECT_TRUE(r.core.timerSwitches().empty());
    ASSERT_EQ(r.core.prompts.shown.size(), 1u);
    EXPECT_EQ(r.core.prompts.shown[0].rfind("warning: Your email settings have not been established.", 0), 0u);

    kv::Settings().SmtpServer = "127.0.0.1";
    r.cmd.ForwardingOptions();
    EXPECT_EQ(r.calls, (Calls{"Dialog timer off", "ShowForwardingIcon"}));
    EXPECT_EQ(r.core.timerSwitches(), (Calls{"btnForwardingOptionsClick off", "btnForwardingOptionsClick on"}));

    // The clients dialog puts the timer back as it was: off stays off.
    r.calls.clear();
    r.core.w.runtime().FaxTimer->setEnabled(false);
    r.cmd.EditClientData();
    EXPECT_EQ(r.calls, (Calls{"Dialog timer off"}));
    EXPECT_FALSE(r.core.admin().FaxTimerOn());
}

TEST(RepairCommand, TheLockFileLivesWithTheDialogAndGoesAfterAnError) {
    MaintRig r;
    const fs::path lock = r.dir.path() / "KVLock.lck";
    bool sawLock = false;
    r.cmd.repairDialog = [&] {
        sawLock = fs::exists(lock);
        throw std::runtime_error("repair failed");
    };
    r.cmd.forceAllTablesOpen = [&r] { r.rec("ForceAllTablesOpen"); };
    EXPECT_THROW(r.cmd.Repair(), std::runtime_error);
    EXPECT_TRUE(sawLock);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(r.calls, (Calls{"ForceAllTablesOpen"}));
    EXPECT_EQ(r.core.timerSwitches(), (Calls{"btnRepairClick off", "btnRepairClick on"}));
}

// ---- purge on real tables ------------------------------------------------------------------

class PurgeTest : public ::testing::Test {
protected:
    DataFolder data;
    kv::db::Database db{data.path()};
    const kv::TDateTime now = kv::encodeDateTime({2026, 12, 17, 10, 0, 0});
    // One sent and one received fax dated `age` days before today; the sent fax's key.
    int64_t add(int age) {
        const std::string date = kv::db::DbDate(now - age);
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_DATESENT, FS_SENTTO) VALUES (?, ?)", {date, std::to_string(age)});
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_DATERECV, RF_RECVFROM) VALUES (?, ?)", {date, std::to_string(age)});
        return db.select({"kvssent"}, "SELECT max(FS_INDEX) FROM kvssent")[0][0].asInt();
    }
    std::vector<std::string> left(bool sent) {
        std::vector<std::string> out;
        for (const auto& r : db.select({sent ? "kvssent" : "kvsrecv"}, sent ? "SELECT FS_SENTTO FROM kvssent ORDER BY FS_INDEX"
                                                                           : "SELECT RF_RECVFROM FROM kvsrecv ORDER BY RF_INDEX"))
            out.push_back(r[0].asString());
        return out;
    }
};

TEST_F(PurgeTest, ThirtyDaysKeepsTheFaxOfExactlyThirtyDaysAgo) {
    for (int age : {45, 31, 30, 29, 0}) add(age);
    for (bool sent : {true, false}) {
        EXPECT_EQ(kv::ui::PurgeFaxes(db, sent, 30, now), 2) << sent;
        EXPECT_EQ(left(sent), (std::vector<std::string>{"30", "29", "0"})) << sent;
    }
}

// The log row kept apart by an older version goes with its fax, and only that one.
TEST_F(PurgeTest, EachPurgedFaxTakesItsLogRowWithIt) {
    const int64_t old = add(45), young = add(0);  // the same keys on both sides
    for (bool sent : {true, false}) {
        const std::string logs = sent ? "sentlogs" : "recvlogs", key = sent ? "FS_INDEX" : "RF_INDEX";
        ASSERT_TRUE(kv::db::createTableFile(data.path() / (logs + ".dat"),
                                            "CREATE TABLE " + logs + " (" + key + " INTEGER NOT NULL PRIMARY KEY, " +
                                                (sent ? "FS_LOG" : "RF_LOG") + " BLOB)"));
        db.execute({logs}, "INSERT INTO " + logs + " VALUES (?, x'02'), (?, x'02')", {old, young});
        ASSERT_TRUE(db.tableFileExists(logs));
        EXPECT_EQ(kv::ui::PurgeFaxes(db, sent, 30, now), 1) << sent;
        std::vector<int64_t> kept;
        for (const auto& r : db.select({logs}, "SELECT " + key + " FROM " + logs)) kept.push_back(r[0].asInt());
        EXPECT_EQ(kept, std::vector<int64_t>{young}) << sent;
    }
}

TEST_F(PurgeTest, CancelStopsAfterTheCurrentFaxAndReportsTheCount) {
    for (int age : {50, 40, 35}) add(age);
    BareCore core;
    MaintCommands cmd(core.admin(), db, data.path());
    cmd.now = [this] { return now; };
    cmd.purgeDialog = [] { return kv::ui::MaintPurgeChoice{true, 30, false, 30}; };
    // Cancel is pressed while the first fax is purged.
    struct CancelAtOnce : MaintCommands::Progress {
        std::vector<std::string>& steps;
        explicit CancelAtOnce(std::vector<std::string>& s) : steps(s) {}
        void show(int total) override { steps.push_back("shown for " + std::to_string(total)); }
        void step(int, int, const std::string& text) override { steps.push_back(text); }
        bool cancelRequested() override { return true; }
    };
    std::vector<std::string> steps;
    cmd.makeProgress = [&steps](const std::string& caption) -> std::unique_ptr<MaintCommands::Progress> {
        EXPECT_EQ(caption, "Purging Faxes...");
        return std::make_unique<CancelAtOnce>(steps);
    };
    cmd.PurgeFaxes();
    EXPECT_EQ(steps, (std::vector<std::string>{"shown for 3", "Purging record 1 of 3"}));
    EXPECT_EQ(core.prompts.shown, (std::vector<std::string>{"info: 1 Sent Faxes purged"}));
    EXPECT_EQ(left(true), (std::vector<std::string>{"40", "35"}));
    EXPECT_EQ(left(false).size(), 3u);  // the incoming choice was not checked
}

}  // namespace
}  // namespace kvtest
