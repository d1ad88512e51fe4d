// Records and devices built from the modems table (functions, shared port, init strings,
// dial attempts), the lookups, and the fax timer's switch with its log lines.
#include "modems_fixture.h"

#include "server/modems/sendstatus.h"
#include "storage/funcs.h"

using kvtest::ManualModems;
using namespace kv::server;

namespace {

// Port names in list order. ComPortList is dereferenced without a check, so this may be called
// only between DoInitialization and the shutdown sequence, while the list exists.
std::vector<std::string> portNames(TFmKVServer2Main& w) {
    std::vector<std::string> names;
    for (auto& p : *w.modems().ComPortList) names.push_back(p.Port->name());
    return names;
}

}  // namespace

// All rows go into the modems table before DoInitialization, which builds the sender, receiver and
// port lists from it. Function 0 gives a sender, 1 a receiver and 2 one of each, so modems 1 to 3
// give two senders and two receivers.
TEST_F(ManualModems, ModemFunctionsGiveTheirRecordsAndPorts) {
    // Numbers out of order come back in modem-number order.
    rig.addModem(3, 1, 7);  // receive only
    rig.addModem(1, 0, 5);  // send only
    rig.addModem(2, 2, 6);  // send and receive
    rig.addModem(4, 9, 8);  // no such function: nothing at all
    rig.w->modems().DoInitialization();
    auto& w = *rig.w;

    // The sizes are asserted, not just expected, because the lines below index both lists and
    // would read past their end if a record were missing.
    ASSERT_EQ(w.modems().FaxSenders->size(), 2u);
    ASSERT_EQ(w.modems().FaxReceivers->size(), 2u);
    EXPECT_EQ((*w.modems().FaxSenders)[0]->ModemNumber, 1);
    EXPECT_EQ((*w.modems().FaxSenders)[1]->ModemNumber, 2);
    EXPECT_EQ((*w.modems().FaxReceivers)[0]->ModemNumber, 2);
    EXPECT_EQ((*w.modems().FaxReceivers)[1]->ModemNumber, 3);
    // Ports made for senders first, then for receive-only modems; modem 2 shares its port.
    EXPECT_EQ(portNames(w), (std::vector<std::string>{"ComForModem1", "ComForModem2", "Com7"}));
    auto* s2 = w.modems().FindSenderByModem(2);
    auto* r2 = w.modems().FindReceiverByModem(2);
    ASSERT_TRUE(s2 && r2);
    // Compares the port pointers, not their numbers: sender and receiver of modem 2 must hold the
    // very same port object. That is why three modems with four records list only three ports.
    EXPECT_EQ(s2->SendFax->ComPort(), r2->ReceiveFax->ComPort());
    EXPECT_EQ(r2->Port()->comNumber(), 6);
    EXPECT_EQ(w.modems().FindReceiverByModem(3)->Port()->comNumber(), 7);
    EXPECT_EQ(w.modems().FindReceiverByModem(1), nullptr);
    EXPECT_EQ(w.modems().FindSenderByModem(4), nullptr);
    EXPECT_EQ(s2->StatusWindow->Caption, "Fax Sender on Modem 2");
    EXPECT_FALSE(s2->StatusWindow->CancelEnabled);
    EXPECT_EQ(r2->StatusWindow->Caption, "Fax Receiver on Modem 2");
    EXPECT_EQ(r2->StatusWindow->Receiver, r2);
    EXPECT_EQ(w.modems().FindSenderByFax(s2->SendFax.get()), s2);
    EXPECT_EQ(w.modems().FindReceiverByFax(r2->ReceiveFax.get()), r2);
    // The lookup goes by the fax component and not by the modem: modem 2 does have a receiver, yet
    // its sender's component must not lead to it.
    EXPECT_EQ(w.modems().FindReceiverByFax(s2->SendFax.get()), nullptr);
    // One updater per record, found again by its thread.
    EXPECT_EQ(rig.fakes.made["supdater"].size(), 2u);
    EXPECT_EQ(rig.fakes.made["rupdater"].size(), 2u);
    EXPECT_EQ(w.modems().FindReceiverByUpdaterThread(int64_t(r2->UpdaterThread->threadId())), r2);
    // -1 stands for a thread id that belongs to no updater; the lookup then gives null instead of
    // some record.
    EXPECT_EQ(w.modems().FindReceiverByUpdaterThread(-1), nullptr);
    EXPECT_TRUE(rig.option("OPTS_SERVERACTIVE"));
    // Log files of the ports in their folders, receive folders made.
    EXPECT_EQ(s2->SendFax->ComPort()->logName(),
              kv::AddTrailingBackslash(kv::SendLogsPath) + "SendLogOnModem2.log");
    EXPECT_EQ(w.modems().FindReceiverByModem(3)->Port()->logName(),
              kv::AddTrailingBackslash(kv::RecvLogsPath) + "RecvLogOnModem3.log");
    EXPECT_TRUE(std::filesystem::is_directory(kv::DataPath + "/Receiving/ReceivingOnModem3"));

    // This ends the lists, so s2 and r2 must not be used after it; the checks below ask the
    // lookups again, which give null once the lists are gone. TearDown runs the sequence a second
    // time, so it has to cope with having nothing left to stop.
    rig.w->runtime().PerformShutdownSequence();
    EXPECT_FALSE(w.modems().FaxSenders || w.modems().FaxReceivers || w.modems().ComPortList || w.modems().TapiDeviceList);
    EXPECT_EQ(w.modems().FindReceiverByModem(2), nullptr);
    EXPECT_FALSE(rig.option("OPTS_SERVERACTIVE"));
}

// Two strings come from each stored one. The record keeps the text without a leading AT in either
// case, and the component sends it trimmed, in capitals and with a single AT in front, or nothing
// at all when no command is left. Silence appends M0 unless the string already contains it: AT&F
// becomes AT&FM0, while ATM0L0 stays as it is.
TEST_F(ManualModems, InitStringsDialAttemptsAndSilence) {
    struct Case {
        const char* sendInit;
        bool silence, waitBusy;
        int retries;
        const char* stripped;  // SendInitString
        const char* modemInit; // what the component sends
        // Equals retries when waitBusy is set, otherwise 1: the second case stores 5 retries but
        // makes a single attempt.
        int dialAttempts;
    };
    const Case cases[] = {
        {"AT&F", false, true, 5, "&F", "AT&F", 5},
        {"at&f", false, false, 5, "&f", "AT&F", 1},  // lower-case "at" goes too; no wait for busy: one attempt
        {" AT&F", false, true, 2, " AT&F", "AT&F", 2},  // a leading blank keeps its AT
        {"AT", false, true, 3, "", "", 3},
        {"AT&F", true, true, 3, "&F", "AT&FM0", 3},
        {"ATM0L0", true, true, 3, "M0L0", "ATM0L0", 3},  // M0 already there
    };
    // Case i becomes modem i + 1 on the port of the same number. After the six cases n is 7, which
    // the receive-only modem below takes and the lookup at the end uses again.
    int n = 1;
    for (const auto& c : cases) {
        rig.addModem(n, 0, n, {{"MODEM_SENDINIT", c.sendInit}, {"MODEM_SILENCEMODEM", c.silence},
                               {"MODEM_WAITBUSY", c.waitBusy}, {"FAX_RETRYATTEMPTS", c.retries}});
        ++n;
    }
    rig.addModem(n, 1, n,
                 {{"MODEM_RECVINIT", "at&F1"}, {"MODEM_USEDR", true}, {"MODEM_DRSTRING", "AT-SDR=1"},
                  {"MODEM_SILENCEMODEM", true}});
    rig.w->modems().DoInitialization();
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].sendInit);
        auto* s = rig.w->modems().FindSenderByModem(i + 1);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->SendInitString, cases[i].stripped);
        EXPECT_EQ(s->SendFax->ModemInit(), cases[i].modemInit);
        EXPECT_EQ(s->SendFax->Session().DialAttempts, cases[i].dialAttempts);
    }
    auto* r = rig.w->modems().FindReceiverByModem(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RecvInitString, "&F1");
    EXPECT_EQ(r->DistinctiveRing, "-SDR=1");
    // The parts are joined in a fixed order: AT, the init string &F1, the distinctive ring string
    // -SDR=1, then M0 for silence. Each stored string loses its own AT first, so only one remains.
    EXPECT_EQ(r->ReceiveFax->ModemInit(), "AT&F1-SDR=1M0");
}

TEST_F(ManualModems, LineDeviceModemsGetDevicesAndKeepPortZero) {
    rig.addModem(1, 2, 4, {{"MODEM_USETAPI", true}});
    // Devices depend on MODEM_USETAPI alone, while records depend on the function. Modem 2
    // therefore counts in TapiDeviceList but has no receiver that an event could reach.
    rig.addModem(2, 7, 5, {{"MODEM_USETAPI", true}});  // no function, still a device
    rig.w->modems().DoInitialization();
    auto& w = *rig.w;
    ASSERT_EQ(w.modems().TapiDeviceList->size(), 2u);
    auto* s = w.modems().FindSenderByModem(1);
    auto* r = w.modems().FindReceiverByModem(1);
    EXPECT_EQ(s->TapiDevice, w.modems().FindTapiDeviceByModem(1));
    EXPECT_EQ(r->TapiDevice, s->TapiDevice);
    // The row's port 4 is not used for a line device: the port object keeps number 0 and is
    // switched to TAPI mode instead.
    EXPECT_EQ(s->SendFax->ComPort()->comNumber(), 0);
    EXPECT_EQ(s->SendFax->ComPort()->tapiMode(), kv::faxport::TapiMode::On);
    EXPECT_EQ(s->TapiDevice->name(), "Tapi1");
    EXPECT_EQ(s->TapiDevice->selectedDevice(), "Modem 1");
    // Each device event raises only its receiver's flag.
    w.modems().FxTapiDeviceTapiPortOpen(*r->TapiDevice);
    w.modems().FxTapiDeviceTapiFail(*w.modems().FindTapiDeviceByModem(2));  // no receiver: nothing
    EXPECT_TRUE(r->TapiPortOpened);
    EXPECT_FALSE(r->TapiFailed);
    w.modems().FxTapiDeviceTapiPortClose(*r->TapiDevice);
    // A closed line also ends the fax in progress, so this one event raises two flags.
    EXPECT_TRUE(r->TapiPortClosed && r->FaxFinished);
}

TEST_F(ManualModems, PortFlagsFollowThePortsAndIgnoreNumbersOutsideTheTable) {
    rig.addModem(1, 1, 40);
    rig.w->modems().DoInitialization();
    auto& w = *rig.w;
    auto& port = *w.modems().FindReceiverByModem(1)->Port();
    // The callback is called directly, so no real port is opened here; only the bookkeeping by
    // port number is under test.
    w.modems().PortOpenCallback(port, true);  // port 40 is not recorded
    EXPECT_FALSE(w.modems().IsPortOpen(port));
    // The same port object gets a number inside the table, which shows that the flags go by the
    // port's current number: 40 was ignored, 12 is recorded.
    port.setComNumber(12);
    w.modems().PortOpenCallback(port, true);
    EXPECT_TRUE(w.modems().IsPortOpen(port));
    EXPECT_EQ(rig.count("[PortOpenCallback]Com Port 12 has been opened"), 1u);
    w.modems().PortOpenCallback(port, false);
    EXPECT_FALSE(w.modems().IsPortOpen(port));
}

// A period of 0 seconds (from an older table or another program) would stop every scan.
TEST_F(ManualModems, AStoredZeroScanPeriodIsLoggedAndTheDefaultUsed) {
    rig.addModem(1, 0, 1);
    // Has to be stored before DoInitialization, which sets the timer's interval from it. The log
    // line names the stored 0, while the timer gets 30 seconds, that is 30000 ms.
    rig.setOption("OPTS_CHECKOUTGOINGEVERY", 0);
    rig.w->modems().DoInitialization();
    EXPECT_EQ(rig.w->runtime().FaxTimer->interval(), std::chrono::milliseconds(30000));
    EXPECT_EQ(rig.count("[SetFaxTimerInterval] Checking for outgoing faxes every 0 seconds is not possible, every 30 "
                        "seconds is used"),
              1u);
}

TEST_F(ManualModems, FaxTimerLogsChangesAndStaysOffWhilePaused) {
    rig.addModem(1, 0, 1);
    rig.setOption("OPTS_CHECKOUTGOINGEVERY", 30);
    auto& w = *rig.w;
    w.SetFaxTimer("Early", true);  // no sender list yet: nothing
    EXPECT_TRUE(rig.logged().empty());
    w.modems().DoInitialization();
    EXPECT_EQ(w.runtime().FaxTimer->interval(), std::chrono::milliseconds(30000));
    // Initialisation sets the interval but does not start the timer; that takes a SetFaxTimer
    // call.
    EXPECT_FALSE(w.runtime().FaxTimer->enabled());

    w.SetFaxTimer("FormCreate", true);
    w.SetFaxTimer("FormCreate", true);  // no change, no line
    w.SetFaxTimer("SendAvailableFaxes", false);
    w.SetFaxTimer("SendAvailableFaxes", false);
    // An empty caller name is accepted and shows as empty brackets in the log line.
    w.SetFaxTimer("", true);
    EXPECT_EQ(rig.logged(), (std::vector<std::string>{"[SetFaxTimer] [FormCreate][Timer On]",
                                                       "[SetFaxTimer] [SendAvailableFaxes][Timer Off]",
                                                       "[SetFaxTimer] [][Timer On]"}));
    // A marker line, the fourth in the log after the three timer lines; the erase of four lines
    // below relies on that count.
    rig.w->messageLog.LogMessage("-");
    w.runtime().btnPauseResumeClick(true);
    EXPECT_FALSE(w.runtime().FaxTimer->enabled());
    EXPECT_NE(w.runtime().btnPauseResumeHint().find("Status: Paused<br>Click this button to Resume"), std::string::npos);
    // The refusal leaves no log line either, as the full comparison of the lines below shows.
    // Pausing itself logs the suspension but no Timer Off line, whereas resuming goes through
    // SetFaxTimer and logs Timer On.
    w.SetFaxTimer("UpdateSentJob", true);  // refused while paused
    EXPECT_FALSE(w.runtime().FaxTimer->enabled());
    w.runtime().btnPauseResumeClick(false);
    EXPECT_TRUE(w.runtime().FaxTimer->enabled());
    auto lines = rig.logged();
    lines.erase(lines.begin(), lines.begin() + 4);
    EXPECT_EQ(lines, (std::vector<std::string>{"[btnPauseResumeClick] Server Activity Suspended by User",
                                                "[SetFaxTimer] [btnPauseResumeClick][Timer On]",
                                                "[btnPauseResumeClick] Server Activity Resumed"}));
    auto calls = rig.view.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetStatusPanelText 6 Paused"), calls.end());
}

TEST_F(ManualModems, FaxTimerWithoutSendersStaysOff) {
    rig.addModem(1, 1, 1);
    rig.w->modems().DoInitialization();
    // Here initialisation has run, so the refusal is logged; the same call before initialisation
    // returns without a line.
    rig.w->SetFaxTimer("FormCreate", true);
    EXPECT_FALSE(rig.w->runtime().FaxTimer->enabled());
    EXPECT_EQ(rig.count("Timer is OFF: No Fax Senders configured"), 1u);
}

TEST_F(ManualModems, ThreadStatusListsTheUpdaterOfEveryRecord) {
    rig.addModem(1, 0, 5);  // send only
    rig.addModem(2, 2, 6);  // send and receive
    rig.addModem(3, 1, 7);  // receive only
    rig.w->modems().DoInitialization();
    auto& w = *rig.w;
    auto& senders = *w.modems().FaxSenders;
    auto& receivers = *w.modems().FaxReceivers;
    ASSERT_EQ(senders.size(), 2u);
    ASSERT_EQ(receivers.size(), 2u);
    auto id = [](const TFaxSenderRecord& r) { return std::to_string(r.UpdaterThread->threadId()); };
    auto rid = [](const TFaxReceiverRecord& r) { return std::to_string(r.UpdaterThread->threadId()); };
    // The updater rows as "name|id|status", after the eight fixed rows.
    auto updaterRows = [&] {
        std::vector<std::string> out;
        const auto& rows = w.threadStatus.rows();
        EXPECT_GE(rows.size(), 8u);
        EXPECT_EQ(rows[7].thread, "HTML Report Updater");
        // Starts after the fixed rows 0 to 7, whose last one is checked just above, so index 0 of
        // the result is the first sender's updater.
        for (size_t i = 8; i < rows.size(); ++i) out.push_back(rows[i].thread + "|" + rows[i].id + "|" + rows[i].status);
        return out;
    };
    // Sends a report the way an updater does, as a message to ThreadWindow with the thread id as
    // its parameter. processPending dispatches it before returning, so the rows can be checked at
    // once.
    auto report = [&](uint32_t message, const std::string& threadId) {
        rig.loop.post(w.ThreadWindow, kv::evl::Message(message, static_cast<intptr_t>(std::stoull(threadId))));
        rig.loop.processPending();
    };

    w.workers().RefreshThreadStatus();
    // n counts the records in list order: "Recv Updater 1" is modem 2's, "Recv Updater 2" modem 3's.
    EXPECT_EQ(updaterRows(), (std::vector<std::string>{
                                 "Send Updater 1|" + id(*senders[0]) + "|Idle",
                                 "Send Updater 2|" + id(*senders[1]) + "|Idle",
                                 "Recv Updater 1|" + rid(*receivers[0]) + "|Idle",
                                 "Recv Updater 2|" + rid(*receivers[1]) + "|Idle",
                             }));

    // Each updater's own busy and idle reports show on its row alone, busy drawn in red.
    struct Case {
        std::string threadId;
        size_t row;  // among the updater rows
    };
    // Rows count senders first, then receivers: senders are 0 and 1, receivers 2 and 3. The second
    // receiver is thus row 3 here and row 11 of the whole table.
    const Case cases[] = {{id(*senders[1]), 1}, {rid(*receivers[1]), 3}, {rid(*receivers[0]), 2}, {id(*senders[0]), 0}};
    for (const auto& c : cases) {
        report(WM_THREADBUSY, c.threadId);
        const auto& rows = w.threadStatus.rows();
        // Eight fixed rows and four updaters make 12; asserted because the loop reads up to index
        // 11.
        ASSERT_EQ(rows.size(), 12u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[8 + i].status, i == c.row ? "Busy" : "Idle") << c.threadId << " row " << i;
            EXPECT_EQ(rows[8 + i].busy(), i == c.row) << c.threadId << " row " << i;
        }
        // Puts the row back to Idle before the next case, which expects its own row to be the only
        // busy one.
        report(WM_THREADIDLE, c.threadId);
        EXPECT_EQ(w.threadStatus.rows()[8 + c.row].status, "Idle") << c.threadId;
    }

    // A record whose updater is gone keeps its row, unassigned.
    w.workers().StopUpdaterThread(senders[0]->UpdaterThread);
    w.workers().RefreshThreadStatus();
    EXPECT_EQ(updaterRows().front(), "Send Updater 1|nil|Unassigned");
    // Still two senders and two receivers: rows follow the records, not the running threads, so
    // the numbering of the other updaters does not shift.
    EXPECT_EQ(updaterRows().size(), 4u);
}
