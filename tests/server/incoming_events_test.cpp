// The receive events on the main window: the status line each progress code shows, the
// caller's ID taken from the remote ID, the first and last status of a call, and the log
// event of modem 1 deferred by modem number, so that it finds the receiver that exists
// when it is handled.
#include "incoming_fixture.h"

#include "fax/format/faxcodes.h"

namespace kvtest {
namespace {

using namespace kv::fax;

struct StatusCase {
    int progress;
    std::string line;
};

class IncomingEvents : public IncomingTest {
protected:
    // One status event of the call with the component at `progress`, then its message.
    void status(kv::server::TFaxReceiverRecord& r, int progress, bool first = false, bool last = false) {
        r.ReceiveFax->rec().progress = progress;
        w->incoming().FxReceiveFaxFaxStatus(r.ModemNumber, *r.ReceiveFax, first, last);
        loop.processPending();
    }
};

TEST_F(IncomingEvents, StatusLineOfEachProgress) {
    const std::vector<StatusCase> cases = {
        {fpAnswer, "Answering Call..."},         {fpGetPage, "Get Page Data"},
        {fpGetPageResult, "Getting Page Result..."}, {fpCheckMorePages, "Checking for more pages..."},
        {fpGetHangup, ""},                       {fpGotHangup, "Got Hang up code"},
        {fpSessionParams, "Got Session Parameters"}, {fpGotRemoteID, "Got Remote ID"},
        {fpCancel, "User Cancel"},               {fpFinished, "Fax Finished"},
        {fpC1TrainStart, "Begin Training"},      {fpC1TrainDone, "End Training"},
        {fpC1SendCFR, "Sending CFR Frame..."},   {fpC1SendMCF, "Sending MCF Frame..."},
        {fpC1SendFTT, "ReTraining..."},          {fpC1SendCSI, "Sending CSI Frame..."},
        {fpC1SendDIS, "Sending DIS Frame..."},   {fpC1Hangup, "Hanging up modem..."},
    };
    auto& r = addReceiver(2);
    for (const auto& c : cases) {
        r.StatusWindow->StatusLine = "unchanged";
        status(r, c.progress);
        EXPECT_EQ(r.StatusWindow->StatusLine, c.line) << c.progress;
    }
    EXPECT_TRUE(r.HangupSeen);
    r.StatusWindow->StatusLine = "unchanged";
    status(r, fpInitModem);
    EXPECT_EQ(r.StatusWindow->StatusLine, "unchanged");
}

TEST_F(IncomingEvents, CallerIdFromTheRemoteId) {
    auto& r = addReceiver(1);
    r.FaxErrorCode = -1;
    status(r, fpAnswer, true);
    EXPECT_TRUE(r.InUse);
    EXPECT_EQ(r.FaxErrorCode, 0);
    EXPECT_EQ(r.DurationBegin, now);
    EXPECT_TRUE(r.StatusWindow->Visible);

    // Only with the page data: taken when none was stored.
    r.ReceiveFax->rec().remoteId = " 555 0100 ";
    status(r, fpGetPage);
    EXPECT_EQ(r.LastCSID, "555 0100");
    // Not replaced at the page data, only by the remote-ID report.
    r.ReceiveFax->rec().remoteId = "OTHER";
    status(r, fpGetPage);
    EXPECT_EQ(r.LastCSID, "555 0100");
    status(r, fpGotRemoteID);
    EXPECT_EQ(r.LastCSID, "OTHER");
    // An empty remote ID keeps the stored one.
    r.ReceiveFax->rec().remoteId = "  ";
    status(r, fpGotRemoteID);
    EXPECT_EQ(r.LastCSID, "OTHER");

    // The last status ends the call's use and replaces the window by a hidden one.
    now += 30.0 / 86400;
    status(r, fpFinished, false, true);
    EXPECT_FALSE(r.InUse);
    EXPECT_EQ(r.DurationEnd, now);
    EXPECT_FALSE(r.StatusWindow->Visible);
    EXPECT_EQ(r.StatusWindow->Caption, "Fax Receiver on Modem 1");
}

TEST_F(IncomingEvents, SilentModeKeepsTheWindowHidden) {
    setOption("OPTS_USESILENTMODE", true);
    auto& r = addReceiver(1);
    status(r, fpAnswer, true);
    EXPECT_TRUE(r.InUse);
    EXPECT_FALSE(r.StatusWindow->Visible);
    EXPECT_EQ(r.StatusWindow->StatusLine, "Answering Call...");
}

TEST_F(IncomingEvents, LogOfModemOneIsHandledForTheReceiverThatExistsThen) {
    auto& r1 = addReceiver(1);
    r1.InUse = true;
    w->incoming().FxReceiveFaxFaxLog(1, *r1.ReceiveFax, lcReceiveOk);
    EXPECT_TRUE(r1.InUse) << "deferred";
    // The receivers are rebuilt before the message is handled.
    w->workers().StopUpdaterThread(r1.UpdaterThread);
    w->modems().FaxReceivers->clear();
    auto& again = addReceiver(1);
    again.InUse = true;
    loop.processPending();
    EXPECT_FALSE(again.InUse);
    EXPECT_EQ(view.calls().back(), "SetStatusPanelText 2 Fax Receive Ok");

    // Other modems do it at once; codes other than 5 to 7 change nothing.
    auto& r2 = addReceiver(2);
    r2.InUse = true;
    w->incoming().FxReceiveFaxFaxLog(2, *r2.ReceiveFax, lcReceiveStart);
    EXPECT_TRUE(r2.InUse);
    w->incoming().FxReceiveFaxFaxLog(2, *r2.ReceiveFax, lcReceiveSkip);
    EXPECT_FALSE(r2.InUse);
    EXPECT_EQ(view.calls().back(), "SetStatusPanelText 2 Fax Receive Failed");
}

}  // namespace
}  // namespace kvtest
