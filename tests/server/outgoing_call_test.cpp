// Whole outgoing road in real time: a job row is scanned, prepared and sent by an emulated
// Class 1 modem to an emulated fax terminal, and the result reaches the real sent-fax
// updater; a busy number comes back as a failed attempt that is due again.
#include "outgoing_fixture.h"

#include "fax/format/faxcodes.h"
#include "support/modemsim.h"

namespace kvtest {
namespace {

struct OutgoingCall : ::testing::Test {
    void SetUp() override {
        sim.start("modem a number=100\nterminal 200 receive=" + (rx.path() / "rx.tif").string() + "\nline 300 busy\n",
                  std::chrono::seconds(280));
        const std::string device = sim.devicePath("a").string();
        kv::faxport::setComPortResolver([device](int n) { return n == 1 ? device : std::string(); });
        rig.fakes.realUpdaters = true;
        rig.addClient("PC1", 1);
        rig.addModem(1, kv::server::mfSendOnly, 1, {{"FAX_CLASS", 1}, {"MODEM_WAITBUSY", false}});
        rig.w->modems().DoInitialization();
        rig.w->outgoing().LoadClientNameList();
    }
    // Scans and waits for the updater to have recorded the attempt at `job`.
    std::optional<kv::server::TSUpdaterRecord> sendAndWait(int job) {
        rig.w->outgoing().WmSendAvailableFaxes();
        std::optional<kv::server::TSUpdaterRecord> found;
        rig.loop.waitUntil(
            [&] {
                for (auto& r : rig.fakes.sent.of(1))
                    if (r.jobNumber == job) found = r;
                return found.has_value();
            },
            std::chrono::seconds(150));
        rig.loop.pumpFor(std::chrono::milliseconds(300));
        return found;
    }

    ModemSim sim;
    TempDir rx{"kvoutgoing-rx"};
    OutgoingRig rig{kv::systemClock()};
};

TEST_F(OutgoingCall, AJobRowIsSentAndItsResultRecorded) {
    const int j = rig.addJob("PC1", {{"JOB_FAXPHONE", "200"}});
    auto r = sendAndWait(j);
    ASSERT_TRUE(r) << sim.transcript("a");
    EXPECT_EQ(r->resultCode, 0);
    EXPECT_GT(r->bytesSent, 0);
    EXPECT_EQ(r->recipient, "Bob");
    EXPECT_EQ(r->faxNumber, "200");
    EXPECT_EQ(r->triesBefore, 0);
    // The updater counted the pages of the sent file; the far end got both.
    auto sent = rig.dm.database().select({"kvssent"}, "SELECT FS_PAGESINFAX FROM kvssent WHERE FS_JOB = ?", {j});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].asInt(), 2);
    EXPECT_NE(sim.control("a", "RESULT 200").find("pages=2"), std::string::npos);
    EXPECT_FALSE(rig.sender(1).InUse);
}

TEST_F(OutgoingCall, ABusyNumberFailsAndTheJobIsDueAgain) {
    const int j = rig.addJob("PC1", {{"JOB_FAXPHONE", "300"}});
    auto r = sendAndWait(j);
    ASSERT_TRUE(r) << sim.transcript("a");
    EXPECT_EQ(r->resultCode, kv::fax::ec::FaxBusy);
    auto row = rig.job(j);
    EXPECT_FALSE(row["JOB_PROCESSED"].asBool());
    EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool());
    EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), 1);
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_TRUE(rig.w->runtime().FaxTimer->enabled());
}

}  // namespace
}  // namespace kvtest
