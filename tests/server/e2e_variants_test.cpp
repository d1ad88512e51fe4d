// Variants of the road, one table: a busy number tried again and then failed with its
// code, a user's cancel that is not tried again, the station-ID filter refusing the
// caller, and a send-and-receive modem borrowed for a send and monitoring again after it.
// Then the road with a sending modem of each Class 2 command set.
#include "e2e_fixture.h"

#include "coverpage_support.h"
#include "server/core/incoming.h"
#include "server/modems/sendstatus.h"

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
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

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
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", v.number, "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    RoadRun run{*this, s, job};
    std::optional<std::chrono::steady_clock::time_point> sendingSince;
    auto last = std::chrono::steady_clock::now() - 1s;
    const bool ended = s.until(
        [&] {
            // The user presses Cancel once the call is under way, until the send ends.
            auto* sender = v.cancel ? s.w.modems().FindSenderByModem(1) : nullptr;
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
         // Each attempt says why it ended, the first also that it is tried again.
         const std::string ended = "SUpdater Thread: Fax Job " + r.jobText() + " attempt ";
         EXPECT_TRUE(r.s.threadLogged(ended + "1 ended [ Called fax number was busy ] after ")) << r.s.log();
         EXPECT_TRUE(r.s.threadLogged("; to be tried again")) << r.s.log();
         EXPECT_TRUE(r.s.threadLogged(ended + "2 ended [ Called fax number was busy ] after ")) << r.s.log();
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
         r.s.w.modems().RefreshModemStatus();
         ASSERT_NE(r.s.w.modems().modemStatus.row(1), nullptr);
         EXPECT_EQ(r.s.w.modems().modemStatus.row(1)->receiver, "Monitoring Calls");
     }},
};

// The receiving modem as a line device (its tty named in the settings' "LineDevices"):
// kvserver opens its line and answers the call, announcing the modem row's station ID.
TEST_F(ServerRig, LineDeviceModemAnswersWithItsStationId) {
    kv::IniFile(kv::GetSettingsIniPath()).writeString("LineDevices", "Receiver", sim.devicePath("b").string());
    exec("kvmodems", "UPDATE kvmodems SET MODEM_USETAPI = 1, MODEM_STATIONID = '+1 555 0200' WHERE MODEM_NUMBER = 2");
    writeFile(dir / "document.txt", "A one-page document.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    auto* r = s.w.modems().FindReceiverByModem(2);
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
    auto* sender = s.w.modems().FindSenderByModem(1);
    ASSERT_TRUE(sender && sender->SendFax);
    EXPECT_EQ(kv::server::TrimStationId(sender->SendFax->GetRemoteID()), "+1 555 0200");
    EXPECT_TRUE(s.endSession(60s));
}

INSTANTIATE_TEST_SUITE_P(Road, RoadVariants, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

// A cover and a two-page document sent by a modem of each Class 2 command set to the
// Class 1 receiver: the far end confirms every page, so the job ends after one call with
// its one "OK" row, although it could be tried three more times. The cover is fine and
// the document normal, so the sending modem ends the cover with EOM and phase B again.
struct SendingClass {
    const char* name;
    int faxClass;  // FAX_CLASS: 2 Class 2, 3 Class 2.0
    friend void PrintTo(const SendingClass& c, std::ostream* os) { *os << c.name; }
};

class RoadBySendingClass : public ServerRig, public ::testing::WithParamInterface<SendingClass> {};

TEST_P(RoadBySendingClass, ConfirmedFaxIsSentOnce) {
    exec("kvmodems", "UPDATE kvmodems SET FAX_CLASS = ?, FAX_RETRYATTEMPTS = 3 WHERE MODEM_NUMBER = 1",
         {GetParam().faxClass});
    // The finished job row stays, so its tries can be read.
    exec("kvsoptions", "UPDATE kvsoptions SET OPTS_KEEPPROCESSEDJOBS = 1");
    writeFile(dir / "document.txt", "The first page.\n\fThe second page.\n");
    const auto tpl = coverTemplate([](TpfWriter& t) { staticText(t, "Pages", 60, 100, "Pages: $N"); });
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                            (dir / "document.txt").string(), "--cover", (dir / "cover.fcp").string()});
    ASSERT_GT(job, 0);
    RoadRun run{*this, s, job};
    auto last = std::chrono::steady_clock::now() - 1s;
    const bool ended = s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            return (sentRows(*this, job) == 1 && count(*this, "kvsrecv") == 1) || run.attempts() > 1;
        },
        300s);
    // A Class 2 modem of the emulator serves nothing else while it takes the host's pages,
    // so during a further call its transcript may not come.
    auto transcriptOfA = [this] {
        try {
            return sim.transcript("a");
        } catch (const std::exception& e) {
            return std::string("(no transcript: ") + e.what() + ")";
        }
    };
    ASSERT_TRUE(ended) << s.log() << transcriptOfA();
    // A second attempt, were one to come, would start within the scan interval.
    s.until([] { return false; }, 6s);
    const std::string transcript = transcriptOfA();
    size_t dials = 0;
    for (size_t at = 0; (at = transcript.find("class 2 dial 200", at)) != std::string::npos; ++at) ++dials;
    EXPECT_EQ(dials, 1u) << transcript << s.log();
    EXPECT_EQ(run.attempts(), 1) << s.log();
    EXPECT_EQ(sentRows(*this, job), 1);
    EXPECT_EQ(sentResult(*this, job), "OK") << s.log();
    auto j = rows("jobs", "SELECT JOB_TRIESCOMPLETED, JOB_PROCESSED, JOB_ISINPROGRESS, JOB_SUCCESS FROM jobs "
                          "WHERE JOB_INDEX = ?",
                  {job});
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0][0].asInt(), 1);
    EXPECT_TRUE(j[0][1].asBool());
    EXPECT_FALSE(j[0][2].asBool());
    EXPECT_TRUE(j[0][3].asBool());
    auto recv = rows("kvsrecv", "SELECT RF_PAGESINFAX FROM kvsrecv");
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0][0].asInt(), 3);
    EXPECT_FALSE(s.logged("pages confirmed; the send is not a success")) << s.log();
    EXPECT_TRUE(s.endSession(60s));
}

INSTANTIATE_TEST_SUITE_P(Road, RoadBySendingClass,
                         ::testing::Values(SendingClass{"Class2", 2}, SendingClass{"Class2_0", 3}),
                         [](const ::testing::TestParamInfo<SendingClass>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvtest
