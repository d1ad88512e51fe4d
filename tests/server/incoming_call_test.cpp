// One real call on the emulated line: efax sends two pages to a receiver the device
// initialisation set monitoring; the call ends as one record for the modem's updater with
// the caller's ID and its fax file in the receiving folder, and the receiver monitors again.
#include "incoming_fixture.h"

#include "sim/simtools.h"
#include "support/modemsim.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IncomingCall : public IncomingTest {
protected:
    IncomingCall() : IncomingTest(true) {}
};

TEST_F(IncomingCall, EfaxCallBecomesOneRecordAndTheReceiverMonitorsAgain) {
    ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", 180s);
    kv::faxport::setComPortResolver([&sim](int n) { return n == 5 ? sim.devicePath("b").string() : std::string(); });
    w->modems().FaxReceivers.reset();
    addModem(dm, 1, kv::server::mfReceiveOnly, 5,
             {{"MODEM_MODEMNAME", "Emulated"}, {"MODEM_MONITORATSTARTUP", true}, {"FAX_CLASS", 1}});
    w->modems().DoInitialization();
    auto* r = w->modems().FindReceiverByModem(1);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->MonitoringCalls);

    auto pages = simtest::makePages(sim.dir(), 2, 3);
    std::vector<std::string> argv = {"efax", "-d", sim.devicePath("a").string(), "-o1", "-v", "ewinchmr",
                                     "-l", "CALLER 42", "-t", "200"};
    for (auto& f : pages.files) argv.push_back(f.string());
    simtest::Child efax(argv, sim.dir() / "efax.log");
    ASSERT_TRUE(loop.waitUntil([this] { return !fakes.caught().empty(); }, 120s)) << readFile(sim.dir() / "efax.log");
    EXPECT_EQ(efax.wait(20s), 0) << readFile(sim.dir() / "efax.log");

    const auto rec = fakes.caught().front();
    EXPECT_EQ(rec.stationId, "CALLER 42");
    EXPECT_EQ(rec.pages, 2);
    EXPECT_EQ(rec.resultText, "OK");
    EXPECT_FALSE(rec.badTransmission);
    EXPECT_EQ(rec.modemNumber, 1);
    EXPECT_EQ(fs::path(rec.apfFile).parent_path(), fs::path(kv::DataPath) / "Receiving" / "ReceivingOnModem1");
    EXPECT_TRUE(fs::is_regular_file(rec.apfFile));

    // Re-armed: started a second time and monitoring again.
    auto started = [this] {
        int n = 0;
        for (auto& l : logged()) n += l == "[StartUpReceiver]Receiver on Modem 1 Started";
        return n;
    };
    EXPECT_TRUE(loop.waitUntil([&] { return started() == 2; }, 20s));
    auto* again = w->modems().FindReceiverByModem(1);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->MonitoringCalls);
    EXPECT_EQ(fakes.caught().size(), 1u);
    w->runtime().PerformShutdownSequence();
}

}  // namespace
}  // namespace kvtest
