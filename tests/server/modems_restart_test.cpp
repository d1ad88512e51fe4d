// Receivers at their limits, on virtual time: a modem that never initialises is tried again
// after growing pauses (with no received row: there was no call), and stopping many receivers whose
// sessions do not end takes one bounded wait, not one per modem. The modems' ports are
// scripted ports that nobody runs: a started session stays where the test puts it.
#include "modems_fixture.h"

#include "fax/format/faxcodes.h"
#include "platform/scriptedport.h"
#include "server/core/stopbounds.h"

#include <algorithm>
#include <thread>

using kvtest::ManualModems;
using namespace kv::server;
using namespace std::chrono_literals;

namespace kvtest {

struct ScriptedModems : ManualModems {
    void SetUp() override {
        rig.w->modems().MakeModemPort = [this] { return std::make_unique<kv::faxport::ScriptedPort>(clock); };
    }
    size_t rowsHandedOn() {
        size_t n = 0;
        for (auto& m : rig.fakes.made["rupdater"])
            for (auto id : m.taken()) n += id == WM_UPDATERECVINTHREAD;
        return n;
    }
    // The updaters are threads on real time: waits for them do not move the virtual clock.
    // A mark posted to each running one is taken after the rows posted before it: once all
    // marks are taken, no row is on its way.
    bool handedOn(size_t count) {
        constexpr uint32_t kMark = kv::evl::kUserMessageBase + 0x7000;  // no updater message
        auto marks = [&](const kvtest::Made& m) { return std::ranges::count(m.taken(), kMark); };
        std::vector<std::pair<kvtest::Made, long>> marked;
        for (auto& m : rig.fakes.made["rupdater"]) {
            const long before = marks(m);
            if (!m->quitTaken() && !m->finished() && m->post(kv::evl::Message(kMark))) marked.emplace_back(m, before + 1);
        }
        auto allMarked = [&] {
            return std::ranges::all_of(marked, [&](auto& mk) { return marks(mk.first) >= mk.second; });
        };
        const auto end = std::chrono::steady_clock::now() + 20s;
        while ((rowsHandedOn() < count || !allMarked()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        return rowsHandedOn() == count;
    }
};

// Every start of the receive session fails to initialise the modem. Over ten minutes the
// receiver is tried again a handful of times, each failure gets a log line with the pause
// but no row (no call was taken), and the pauses stop growing at five minutes.
TEST_F(ScriptedModems, ReceiverThatNeverInitialisesIsTriedAgainAfterGrowingPauses) {
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}});
    auto& w = *rig.w;
    w.modems().DoInitialization();
    const std::string started = "[StartUpReceiver]Receiver on Modem 1 Started";
    ASSERT_EQ(rig.count(started), 1u);

    const auto end = clock.now() + 10min;
    size_t failed = 0;
    while (clock.now() < end) {
        if (rig.count(started) > failed) {
            // The session the server just started ends as a modem that does not answer ends it.
            ++failed;
            auto* r = w.modems().FindReceiverByModem(1);
            ASSERT_TRUE(r);
            w.incoming().FxReceiveFaxFaxFinish(1, *r->ReceiveFax, kv::fax::ec::FaxInitError);
        }
        rig.loop.pumpFor(1s);
    }
    // Pauses of 5, 10, 20, 40, 80, 160 and 300 s fit ten minutes about seven times.
    EXPECT_GE(failed, 5u);
    EXPECT_LE(failed, 9u);
    EXPECT_EQ(rig.count("[WmRestartReceiver]Receiver on Modem 1: the modem did not initialise; next try in 5 s"), 1u);
    EXPECT_EQ(rig.count("[WmRestartReceiver]Receiver on Modem 1: the modem did not initialise; next try in 300 s"), 1u);
    // No call, no row.
    EXPECT_TRUE(handedOn(0)) << rowsHandedOn();

    // A call that ends otherwise starts the pauses afresh.
    auto* r = w.modems().FindReceiverByModem(1);
    ASSERT_TRUE(r);
    EXPECT_GE(r->RestartFailures, 6);
    w.incoming().FxReceiveFaxFaxFinish(1, *r->ReceiveFax, kv::fax::ec::FaxNoCarrier);
    EXPECT_EQ(w.modems().FindReceiverByModem(1)->RestartFailures, 0);
}

// Sixteen receivers whose sessions do not answer the cancel: the stop tells each and waits
// once for all of them, not its wait for each in turn, and so keeps within its bound.
TEST_F(ScriptedModems, StoppingSixteenReceiversWaitsOnceForAll) {
    for (int n = 1; n <= 16; ++n) rig.addModem(n, 1, n, {{"MODEM_MONITORATSTARTUP", true}});
    auto& w = *rig.w;
    w.modems().DoInitialization();
    for (int n = 1; n <= 16; ++n) {
        auto* r = w.modems().FindReceiverByModem(n);
        ASSERT_TRUE(r && r->MonitoringCalls) << n;
        r->ReceiveFax->Session().active = true;  // running, and never finishing
    }
    const auto start = clock.now();
    w.runtime().PerformShutdownSequence();
    const auto took = clock.now() - start;
    // The sessions were given their time: the wait ran to its end rather than being cut.
    EXPECT_GE(took, 10s);
    EXPECT_LE(took, kv::server::stopbounds::kSequence);
    for (int n = 1; n <= 16; ++n)
        EXPECT_EQ(std::ranges::count(rig.shutdownLines, "Shutting Down Fax Receiver on Modem " + std::to_string(n) +
                                                            ", Please Wait..."),
                  1)
            << n;
    EXPECT_FALSE(w.modems().FaxReceivers || w.modems().ComPortList);
}

}  // namespace kvtest
