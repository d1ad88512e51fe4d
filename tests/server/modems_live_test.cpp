// Modems on the emulator: initialisation opens the ports and the receivers monitor, the
// Modem Status rows, the monitoring switch both ways, the shutdown window's lines, and
// re-initialisation twice while a call comes in. Real time; each case takes seconds.
#include "modems_fixture.h"

#include "server/modems/modemstatus.h"
#include "sim/simtools.h"
#include "storage/modemsini.h"
#include "support/modemsim.h"

using namespace kv::server;
using namespace std::chrono_literals;

namespace {

struct LiveModems : ::testing::Test {
    void start(const std::string& extra = {}) {
        sim.start("modem a number=100\nmodem b number=200\nmodem c number=300\n" + extra, 120s);
        const std::string names[] = {"", "a", "b", "c"};
        const auto folder = sim.dir();
        kv::faxport::setComPortResolver([folder, names](int n) {
            return n >= 1 && n <= 3 ? (folder / names[n]).string() : std::string();
        });
    }
    // Dispatches until pred() holds or 20 s passed. What the predicate reads may change
    // outside the loop (the emulator's transcript), so it is looked at every 100 ms.
    bool until(const std::function<bool()>& pred, kv::Duration bound = 20s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            rig.loop.pumpFor(100ms);
        }
        return true;
    }
    std::vector<std::string> row(int modem) {
        auto* r = rig.w->modems().modemStatus.row(modem);
        if (!r) return {};
        return {r->configuredFor, r->sender, r->receiver, r->monitoring, r->usingTapi, r->logState};
    }

    kvtest::ModemSim sim;
    kvtest::ModemsRig rig{kv::systemClock()};
};

}  // namespace

TEST_F(LiveModems, ReceiversMonitorAndTheSwitchWorksBothWays) {
    start();
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}});
    rig.addModem(2, 1, 2);
    rig.addModem(3, 0, 3);
    auto& w = *rig.w;
    w.modems().DoInitialization();
    auto* r1 = w.modems().FindReceiverByModem(1);
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1->MonitoringCalls);
    EXPECT_TRUE(w.modems().IsPortOpen(*r1->Port()));
    EXPECT_EQ(rig.count("[StartUpReceiver]Receiver on Modem 1 Started"), 1u);
    EXPECT_EQ(rig.count("[DoInitialization]Receiver Started for Modem 1"), 1u);
    EXPECT_EQ(rig.count("[PortOpenCallback]Com Port 1 has been opened"), 1u);
    // The session initialises the emulated modem.
    EXPECT_TRUE(until([&] { return sim.transcript("a").find("> AT") != std::string::npos; }));

    w.modems().OpenModemPort(*w.modems().FindReceiverByModem(2)->Port());
    w.modems().RefreshModemStatus();
    EXPECT_EQ(row(1), (std::vector<std::string>{"Receive Only", "N/A", "Monitoring Calls", "True", "No", "Off"}));
    EXPECT_EQ(row(2), (std::vector<std::string>{"Receive Only", "N/A", "Port Open", "False", "No", "Off"}));
    EXPECT_EQ(row(3), (std::vector<std::string>{"Send Only", "Idle", "N/A", "", "No", "Off"}));

    // A row without a receiver refuses the switch.
    EXPECT_FALSE(w.modems().dxStatustreeEditing(3));
    w.modems().dxMonitorColumnToggleClick(3, true);
    EXPECT_EQ(row(3)[2], "N/A");

    w.modems().dxMonitorColumnToggleClick(1, false);
    r1 = w.modems().FindReceiverByModem(1);
    EXPECT_FALSE(r1->MonitoringCalls);
    EXPECT_FALSE(r1->CancellingMonitor);
    EXPECT_FALSE(w.modems().IsPortOpen(*r1->Port()));
    EXPECT_EQ(row(1), (std::vector<std::string>{"Receive Only", "N/A", "Idle (Not Monitoring)", "False", "No", "Off"}));

    w.modems().dxMonitorColumnToggleClick(1, true);
    EXPECT_TRUE(w.modems().FindReceiverByModem(1)->MonitoringCalls);
    EXPECT_EQ(row(1)[2], "Monitoring Calls");
    EXPECT_EQ(row(1)[3], "True");
}

TEST_F(LiveModems, CloseShowsItsLinesAndStopsEverything) {
    start();
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}, {"MODEM_RESETMODEM", true}});
    rig.addModem(2, 1, 2, {{"MODEM_MONITORATSTARTUP", true}});
    rig.addModem(3, 0, 3, {{"MODEM_RESETMODEM", true}});
    kv::SetModemResetCommand(1, "ATZ9");
    auto& w = *rig.w;
    w.modems().DoInitialization();
    ASSERT_TRUE(w.modems().FindReceiverByModem(2)->MonitoringCalls);
    bool closed = false;
    w.runtime().closed = [&] { closed = true; };
    w.runtime().RequestClose();
    ASSERT_TRUE(until([&] { return closed; }, 60s));

    const std::vector<std::string> first(rig.shutdownLines.begin(),
                                         rig.shutdownLines.begin() + std::min<size_t>(5, rig.shutdownLines.size()));
    EXPECT_EQ(first, (std::vector<std::string>{"Shutting Down Fax Receiver on Modem 1, Please Wait...",
                                                "Shutting Down Fax Receiver on Modem 2, Please Wait...",
                                                "Resetting Modem 3...", "Modem 3 Reset", "Saving Preferences..."}));
    ASSERT_FALSE(rig.shutdownLines.empty());
    EXPECT_EQ(rig.shutdownLines.back(), "Saving Grid Settings...");
    EXPECT_FALSE(w.FmShutdown.isOpen());
    EXPECT_FALSE(rig.option("OPTS_SERVERACTIVE"));
    EXPECT_TRUE(w.Closing);
    EXPECT_FALSE(w.modems().FaxReceivers || w.modems().FaxSenders || w.modems().ComPortList);
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(w.modems().PortOpenFlags.get(n));
    EXPECT_FALSE(w.workers().State(kvtest::WorkerThread::Mailer).thread || w.workers().State(kvtest::WorkerThread::Printer).thread);
    // No modem is reset at a close: the emulator saw no reset command.
    EXPECT_EQ(sim.transcript("a").find("ATZ9"), std::string::npos);
    // Every thread made for the run has ended.
    EXPECT_TRUE(until([&] {
        for (auto& [kind, list] : rig.fakes.made)
            for (auto& m : list)
                if (!m.worker->finished()) return false;
        return true;
    }));
}

TEST_F(LiveModems, ReinitialisingTwiceDuringACallLeavesOneWorkingReceiver) {
    const auto pages = (rig.dir.path() / "call.tif");
    simtest::writeTiff(pages, {simtest::makePage(400, 1), simtest::makePage(400, 2)});
    start("terminal 900 send=" + pages.string() + "\n");
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}, {"MODEM_RESETMODEM", true}});
    rig.addModem(3, 0, 3);
    kv::SetModemResetCommand(1, "ATZ9");
    auto& w = *rig.w;
    w.modems().DoInitialization();
    ASSERT_TRUE(w.modems().FindReceiverByModem(1)->MonitoringCalls);
    EXPECT_TRUE(until([&] { return sim.transcript("a").find("> AT") != std::string::npos; }));
    ASSERT_EQ(sim.control("a", "DIAL 900").rfind("OK", 0), 0u);
    // The call is answered and under way.
    EXPECT_TRUE(until([&] { return sim.transcript("a").find("CONNECT") != std::string::npos; }, 30s));

    w.runtime().ReinitializeAllModems1Click();
    w.runtime().ReinitializeAllModems1Click();  // while the first is still waiting for the top level
    EXPECT_TRUE(w.runtime().ReinitPending);
    EXPECT_TRUE(until([&] { return !w.runtime().ReinitPending; }, 60s));
    w.runtime().ReinitializeAllModems1Click();
    EXPECT_TRUE(until([&] { return !w.runtime().ReinitPending; }, 60s));

    auto* r = w.modems().FindReceiverByModem(1);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->MonitoringCalls);
    EXPECT_EQ(w.modems().FaxReceivers->size(), 1u);
    EXPECT_EQ(w.modems().ComPortList->size(), 2u);
    EXPECT_TRUE(rig.option("OPTS_SERVERACTIVE"));
    // A re-initialisation resets the modem whose row asks for it.
    EXPECT_EQ(rig.count("[ResetModem] Modem 1 reset"), 2u);
    EXPECT_NE(sim.transcript("a").find("> ATZ9"), std::string::npos);
    EXPECT_EQ(rig.fakes.made["rupdater"].size(), 3u);
    // The broken-off call ended at the terminal.
    EXPECT_TRUE(until([&] { return sim.control("a", "RESULT 900") != "OK none"; }, 30s));
}

// The emulator goes away in the middle of a call and comes back: the receiver, idle since
// its call broke off, is started again by the restart rules and answers the next call.
TEST_F(LiveModems, ReceiverAnswersAgainAfterItsModemWentAwayMidCall) {
    const auto page = (rig.dir.path() / "call.tif");
    simtest::writeTiff(page, {simtest::makePage(400, 1)});
    const std::string extra = "terminal 900 send=" + page.string() + "\n";
    start(extra);
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}});
    auto& w = *rig.w;
    w.modems().DoInitialization();
    ASSERT_TRUE(w.modems().FindReceiverByModem(1)->MonitoringCalls);
    ASSERT_TRUE(until([&] { return sim.transcript("a").find("> AT") != std::string::npos; }));
    ASSERT_EQ(sim.control("a", "DIAL 900").rfind("OK", 0), 0u);
    ASSERT_TRUE(until([&] { return sim.transcript("a").find("CONNECT") != std::string::npos; }, 30s));

    sim.stop();
    start(extra);
    // Started again on the new modem, which the receiver initialises.
    ASSERT_TRUE(until([&] { return rig.count("[StartUpReceiver]Receiver on Modem 1 Started") >= 2; }, 60s))
        << ::testing::PrintToString(rig.logged());
    ASSERT_TRUE(until([&] { return sim.transcript("a").find("> AT") != std::string::npos; }, 30s));
    ASSERT_EQ(sim.control("a", "DIAL 900").rfind("OK", 0), 0u);
    EXPECT_TRUE(until([&] { return sim.control("a", "RESULT 900").find("code=0 pages=1") != std::string::npos; }, 90s))
        << sim.control("a", "RESULT 900");
}

// The modem of an idle receiver goes away: the session ends with a read error and the
// receiver is started again, but no row is written for a call that never was.
TEST_F(LiveModems, IdleReceiverWhoseModemVanishedLeavesNoRow) {
    start();
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}});
    auto& w = *rig.w;
    w.modems().DoInitialization();
    ASSERT_TRUE(w.modems().FindReceiverByModem(1)->MonitoringCalls);
    // Initialised and waiting for a ring: the session's own class command (after the speed
    // probe of the preparation) has been answered.
    ASSERT_TRUE(until([&] {
        const std::string t = sim.transcript("a");
        const size_t probe = t.find("> AT+FRM=?");
        const size_t cls = probe == std::string::npos ? probe : t.find("> AT+FCLASS=1", probe);
        return cls != std::string::npos && t.find("< OK", cls) != std::string::npos;
    })) << sim.transcript("a");

    sim.stop();
    auto restarted = [&] {
        for (const auto& l : rig.logged())
            if (l.rfind("[WmRestartReceiver]Receiver on Modem 1", 0) == 0) return true;
        return rig.count("[StartUpReceiver]Receiver on Modem 1 Started") >= 2;
    };
    ASSERT_TRUE(until(restarted, 90s)) << ::testing::PrintToString(rig.logged());
    EXPECT_EQ(rig.count("[FxReceiveFaxFaxFinish] Receiver on Modem 1 ended without a call: Device read error"), 1u)
        << ::testing::PrintToString(rig.logged());
    for (const auto& n : w.threadMessages.nodes())
        for (const auto& r : n.rows) EXPECT_EQ(r.text.find("WM_UPDATERECVINTHREAD"), std::string::npos) << r.text;
}
