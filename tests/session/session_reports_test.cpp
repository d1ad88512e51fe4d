// How a session and its component meet the loop thread: the reports never wait for it and
// each handler reads the state of its own report. And a receiver and its modem: a waiting
// receiver ends when its modem goes away, so that it can be started again, and a ring
// during the modem's set-up does not fail it.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fax/format/faxcodes.h"
#include "fax/protocol/faxcomponents.h"
#include "platform/evl.h"
#include "session_fixture.h"

using namespace sessiontest;
using kv::ticks;

namespace {

// The loop thread is busy (here: joining the session's thread) while the session reports
// three times. The reports do not wait for it: the session goes on, and afterwards every
// report reaches its handler with the state the session had when it reported.
TEST(ComponentReports, AreDeliveredLaterWithTheirOwnStateWhileTheLoopIsBusy) {
    kv::ManualClock portClock;
    kv::evl::EventLoop loop(kv::systemClock());
    kv::faxport::ScriptedPort port(portClock);
    TFxReceiveFax fx(loop);
    fx.SetComPort(&port);
    fx.StartReceiveSession();  // the session itself would run on the port, which nobody runs here

    struct Seen {
        int progress;
        std::string remote;
        long bytes;
    };
    std::vector<Seen> statuses;
    std::vector<int> errors;
    fx.OnFaxStatus = [&](TFxCustomAbstractFax& cp, bool, bool) {
        statuses.push_back({cp.GetFaxProgress(), cp.GetRemoteID(), cp.GetBytesTransferred()});
    };
    fx.OnFaxError = [&](TFxCustomAbstractFax& cp, int code) {
        EXPECT_EQ(cp.GetFaxError(), code);
        errors.push_back(code);
    };

    auto& rec = fx.Session();
    std::thread session([&] {
        rec.progress = fpAnswer;
        rec.SendFaxStatus(true, false);
        rec.progress = fpGotRemoteID;
        rec.remoteId = "CALLER 1";
        rec.SendFaxStatus(false, false);
        rec.progress = fpGetPage;
        rec.bytesTransferred = 1234;
        rec.SendFaxStatus(false, false);
        rec.ReportFaxError(ec::FaxNoCarrier);
        rec.progress = fpFinished;  // moves on before anything was handled
        rec.remoteId = "LATER";
    });
    session.join();
    EXPECT_TRUE(statuses.empty());  // nothing ran on the session's thread
    loop.processPending();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].progress, fpAnswer);
    EXPECT_EQ(statuses[1].progress, fpGotRemoteID);
    EXPECT_EQ(statuses[1].remote, "CALLER 1");
    EXPECT_EQ(statuses[2].progress, fpGetPage);
    EXPECT_EQ(statuses[2].bytes, 1234);
    EXPECT_EQ(errors, std::vector<int>{ec::FaxNoCarrier});
    // After the handlers the component answers with the last report, not the running session.
    EXPECT_EQ(fx.GetRemoteID(), "CALLER 1");
    EXPECT_EQ(fx.GetFaxError(), ec::FaxNoCarrier);
}

// A question may be answered before a report posted earlier: each handler reads its own
// state, and afterwards the component answers with the newer one.
TEST(ComponentReports, AQuestionSeesItsOwnStateAndTheNewestReportStays) {
    kv::ManualClock portClock;
    kv::evl::EventLoop loop(kv::systemClock());
    kv::faxport::ScriptedPort port(portClock);
    TFxReceiveFax fx(loop);
    fx.SetComPort(&port);
    fx.StartReceiveSession();
    std::vector<std::string> seen;
    fx.OnFaxStatus = [&](TFxCustomAbstractFax& cp, bool, bool) { seen.push_back("status " + cp.GetRemoteID()); };
    fx.OnFaxAccept = [&](TFxCustomAbstractFax& cp, bool& accept) {
        seen.push_back("accept " + cp.GetRemoteID());
        accept = true;
    };
    auto& rec = fx.Session();
    bool accepted = false;
    std::thread session([&] {
        rec.remoteId = "FIRST";
        rec.SendFaxStatus(false, false);
        rec.remoteId = "SECOND";
        accepted = rec.QueryAcceptFax();
    });
    // The question waits for the loop: answer it (and then the report before it).
    ASSERT_TRUE(loop.waitUntil([&] { return seen.size() == 2; }, std::chrono::seconds(30)));
    session.join();
    EXPECT_TRUE(accepted);
    // In whichever order the loop took them (the question may pass the earlier report).
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"accept SECOND", "status FIRST"}));
    EXPECT_EQ(fx.GetRemoteID(), "SECOND");
}

// A receiver that has initialised its modem and waits for a ring ends with a device error
// when the device goes away, instead of waiting for a ring that cannot come.
TEST(ReceiveScript, WaitingReceiverEndsWhenItsModemGoesAway) {
    RecvScriptRig r(fcClass1);
    r.port.expect(kInit).reply(ok(), ticks(1));
    r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    r.port.expect("AT+FRM=?\r").reply("\r\n24,48,72,96\r\n" + ok(), ticks(1));
    r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    r.port.pause(std::chrono::seconds(30));  // waiting for a ring, with the line still there
    r.rec.StartFaxSession();
    ASSERT_TRUE(r.port.run([&] { return r.port.done(); }));
    EXPECT_EQ(r.win.finishes, 0);
    r.port.loseLine();
    ASSERT_TRUE(r.port.run([&] { return r.win.finishes > 0; }, std::chrono::minutes(2)));
    EXPECT_EQ(r.win.finishCode, ec::DeviceReadError);
    EXPECT_EQ(r.win.errors(), std::vector<long>{ec::DeviceReadError});
}

// A call that rings while the modem is still being set up does not fail the set-up: the
// ring is passed over and the receiver answers on the next one.
TEST(ReceiveScript, RingDuringTheSetUpIsNoAnswerToItsCommand) {
    RecvScriptRig r(fcDetect);
    r.port.expect(kInit).reply(ok(), ticks(1));
    r.port.expect("AT+FCLASS=?\r").reply("\r\nRING\r\n\r\n0,1\r\n" + ok(), ticks(1));
    r.port.expect(kInit).reply(ok(), ticks(1));
    r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    r.port.expect("AT+FRM=?\r").reply("\r\n24,48,72,96\r\n" + ok(), ticks(1));
    r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    r.port.reply("\r\nRING\r\n", ticks(100));
    r.port.expect("ATA\r");
    r.rec.StartFaxSession();
    ASSERT_TRUE(r.port.run([&] { return r.port.done() || r.win.finishes > 0; }));
    EXPECT_TRUE(r.port.done()) << r.port.unmatched();
    EXPECT_EQ(r.win.finishes, 0);
    EXPECT_TRUE(r.win.errors().empty());
}

}  // namespace
