// Variants of the road, one table: a busy number tried again and then failed with its
// code, a user's cancel that is not tried again, the station-ID filter refusing the
// caller, and a send-and-receive modem borrowed for a send and monitoring again after it.
#include "e2e_fixture.h"

#include "server/incoming.h"
#include "server/sendstatus.h"

#include <optional>

namespace kvtest {
namespace {

struct RoadRun {
    ServerRig& rig;
    InProcessServer& s;
    int job;
    std::string jobText() const { return std::to_string(job); }
    int attempts() const {
        int n = 0;
        for (const auto& l : s.w.messageLog.lines())
            if (l.find("Processing Fax Job: " + jobText() + " On Modem") != std::string::npos) ++n;
        return n;
    }
};

struct Variant {
    const char* name;
    const char* number;
    std::vector<std::string> setup;  // "table|sql" statements before the start
    bool cancel;                     // the user cancels once the send runs
    // True once the run has ended as this variant ends.
    std::function<bool(RoadRun&)> ended;
    std::function<void(RoadRun&)> check;
};

// The one sent row of a job: its result text; empty when there is none or more than one.
std::string sentResult(ServerRig& rig, int job) {
    auto r = rig.rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
    return r.size() == 1 ? r[0][0].asString() : std::string();
}
int sentRows(ServerRig& rig, int job) {
    return static_cast<int>(rig.rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).size());
}
int count(ServerRig& rig, const std::string& table) {
    return static_cast<int>(rig.rows(table, "SELECT count(*) FROM " + table)[0][0].asInt());
}

class RoadVariants : public ServerRig, public ::testing::WithParamInterface<Variant> {};

TEST_P(RoadVariants, EndsAsItShould) {
    const Variant& v = GetParam();
    for (const auto& st : v.setup) {
        const auto bar = st.find('|');
        exec(st.substr(0, bar), st.substr(bar + 1));
    }
    writeFile(dir / "document.txt", "A one-page document.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", v.number, "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    RoadRun run{*this, s, job};
    std::optional<std::chrono::steady_clock::time_point> sendingSince;
    auto last = std::chrono::steady_clock::now() - 1s;
    const bool ended = s.until(
        [&] {
            // The user presses Cancel once the call is under way, until the send ends.
            auto* sender = v.cancel ? s.w.FindSenderByModem(1) : nullptr;
            if (sender && sender->InUse && sender->StatusWindow) {
                if (!sendingSince) sendingSince = std::chrono::steady_clock::now();
                if (std::chrono::steady_clock::now() - *sendingSince > 3s) sender->StatusWindow->btnCancelClick();
            }
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            return v.ended(run);
        },
        300s);
    ASSERT_TRUE(ended) << s.log();
    // What ends a run is followed by nothing more: a late second attempt would show here.
    s.until([] { return false; }, 6s);
    v.check(run);
    EXPECT_TRUE(s.endSession(60s));
}

const Variant kVariants[] = {
    {"BusyNumberTriedAgainThenFailed",
     "300",
     {"kvmodems|UPDATE kvmodems SET FAX_RETRYATTEMPTS = 1 WHERE MODEM_NUMBER = 1"},
     false,
     [](RoadRun& r) { return sentRows(r.rig, r.job) == 1; },
     [](RoadRun& r) {
         EXPECT_EQ(r.attempts(), 2);
         EXPECT_EQ(sentRows(r.rig, r.job), 1);
         EXPECT_EQ(sentResult(r.rig, r.job), "Called fax number was busy");
     }},
    {"UserCancelIsNotTriedAgain",
     "200",
     {"kvmodems|UPDATE kvmodems SET FAX_RETRYATTEMPTS = 3 WHERE MODEM_NUMBER = 1"},
     true,
     [](RoadRun& r) { return sentRows(r.rig, r.job) == 1; },
     [](RoadRun& r) {
         EXPECT_EQ(r.attempts(), 1);
         EXPECT_EQ(sentResult(r.rig, r.job), "Cancel requested");
     }},
    {"FilterRefusesTheCaller",
     "200",
     {"kvsoptions|UPDATE kvsoptions SET OPTS_USEFILTER = 1", "filters|INSERT INTO filters (RJ_FAXNUMBER) VALUES ('100')",
      "kvmodems|UPDATE kvmodems SET FAX_RETRYATTEMPTS = 0 WHERE MODEM_NUMBER = 1"},
     false,
     [](RoadRun& r) { return sentRows(r.rig, r.job) == 1 && count(r.rig, "rejects") >= 1; },
     [](RoadRun& r) {
         EXPECT_EQ(count(r.rig, "rejects"), 1);
         EXPECT_EQ(count(r.rig, "kvsrecv"), 0);
         EXPECT_NE(sentResult(r.rig, r.job), "OK");
     }},
    {"BorrowedModemMonitorsAgain",
     "200",
     {"kvmodems|UPDATE kvmodems SET MODEM_FUNCTION = 2, MODEM_MONITORATSTARTUP = 1 WHERE MODEM_NUMBER = 1"},
     false,
     [](RoadRun& r) {
         return sentRows(r.rig, r.job) == 1 && count(r.rig, "kvsrecv") == 1 &&
                r.s.loggedCount("Receiver on Modem 1 Started") >= 2;
     },
     [](RoadRun& r) {
         EXPECT_EQ(r.attempts(), 1);
         EXPECT_EQ(sentResult(r.rig, r.job), "OK");
         r.s.w.RefreshModemStatus();
         ASSERT_NE(r.s.w.modemStatus.row(1), nullptr);
         EXPECT_EQ(r.s.w.modemStatus.row(1)->receiver, "Monitoring Calls");
     }},
};

// The receiving modem as a line device (its tty named in the settings' "LineDevices"):
// kvserver opens its line and answers the call, announcing the modem row's station ID.
TEST_F(ServerRig, LineDeviceModemAnswersWithItsStationId) {
    kv::IniFile(kv::GetSettingsIniPath()).writeString("LineDevices", "Receiver", sim.devicePath("b").string());
    exec("kvmodems", "UPDATE kvmodems SET MODEM_USETAPI = 1, MODEM_STATIONID = '+1 555 0200' WHERE MODEM_NUMBER = 2");
    writeFile(dir / "document.txt", "A one-page document.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.FormCreate()) << s.log();
    auto* r = s.w.FindReceiverByModem(2);
    ASSERT_TRUE(r && r->MonitoringCalls) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    auto last = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            return sentRows(*this, job) == 1 && count(*this, "kvsrecv") == 1;
        },
        300s))
        << s.log();
    EXPECT_EQ(sentResult(*this, job), "OK");
    EXPECT_EQ(rows("kvsrecv", "SELECT RF_RECVFROM FROM kvsrecv")[0][0].asString(), "100");
    // The caller heard the receiving modem's station ID.
    auto* sender = s.w.FindSenderByModem(1);
    ASSERT_TRUE(sender && sender->SendFax);
    EXPECT_EQ(kv::server::TrimStationId(sender->SendFax->GetRemoteID()), "+1 555 0200");
    EXPECT_TRUE(s.endSession(60s));
}

INSTANTIATE_TEST_SUITE_P(Road, RoadVariants, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvtest
