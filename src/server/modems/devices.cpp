// The device initialisation: the rows of the modems table become sender and receiver
// records with their send and receive components over one serial port per modem (or a
// line device), each with its settings and its numbered event handlers; receivers that
// ask for it start answering calls. Runs at start-up and after every shutdown sequence
// that re-initialises the server.
#include "server/modems/modems.h"

#include "server/core/incoming.h"

#include "platform/ttyport.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"
#include "storage/settings.h"

#include <stdexcept>

namespace kv::server {

namespace {
constexpr size_t kPortBuffer = 8192;
// The marks are nine tenths and one tenth of kPortBuffer, rounded down: 8192 x 0.9 = 7372.8 gives
// 7372, and 8192 x 0.1 = 819.2 gives 819. They are written out by hand, so a new buffer size needs
// both worked out again.
constexpr size_t kBufferFull = 7372;
constexpr size_t kBufferResume = 819;

// Translates the FAX_CLASS column for senders and receivers alike. A code outside 0 to 3 is not an
// error; it falls back to detection, the same as 0.
fax::TFaxClass faxClassOf(int64_t code) {
    switch (code) {
        case 0: return fax::fcDetect;
        case 1: return fax::fcClass1;
        case 2: return fax::fcClass2;
        case 3: return fax::fcClass2_0;
        default: return fax::fcDetect;  // the component's default
    }
}

// Appends the speaker-off command only when it is wanted and not already there: "ATX4" becomes
// "ATX4M0", while "ATM0X4" comes back unchanged. With silence off the string is never touched, so
// an M0 typed into the settings stays.
std::string withSilence(std::string init, bool silence) {
    if (silence && init.find("M0") == std::string::npos) init += "M0";
    return init;
}
}  // namespace

// Builds everything in order of dependence: empty device and port lists, line devices, sender and
// receiver records, log folders, then the components. Each Configure step finds its line device
// and port by modem number, so the lists must exist before the first of them runs.
void Modems::DoInitialization() {
    {
        auto& opt = IncomingOptions(*core_.dm().OptTable);
        if (opt.edit()) {
            opt.set("OPTS_SERVERACTIVE", true);
            opt.post();
        }
    }
    ShowForwardingIcon();
    ImageAdmin = std::make_unique<fax::TKVImgAdmin>();
    // emplace destroys what an earlier run left in these lists, so no component may still be
    // working on an old port or line device when this is reached.
    TapiDeviceList.emplace();
    ComPortList.emplace();
    if (!core_.dm().ModemTable->active()) core_.dm().ModemTable->open();
    BuildTapiDeviceList();
    BuildSenderList();
    BuildReceiverList();
    workers_.StartMailerThread();
    workers_.StartPrinterThread();

    const auto every = IncomingOptions(*core_.dm().OptTable).asInt("OPTS_CHECKOUTGOINGEVERY");
    hooks_.SetFaxTimerInterval(static_cast<int>(every));

    // The log paths must be set before any modem is configured, because the port log names are
    // composed from them.
    SendLogsPath = AddTrailingBackslash(DataPath) + "SendLogs";
    RecvLogsPath = AddTrailingBackslash(DataPath) + "RecvLogs";
    EnsureFolder(SendLogsPath);
    EnsureFolder(RecvLogsPath);

    // Records are looked up by modem number again after every configuration step: the
    // monitoring start waits with the loop running.
    std::vector<int> senders, receivers;
    for (auto& r : *FaxSenders) senders.push_back(r->ModemNumber);
    for (auto& r : *FaxReceivers) receivers.push_back(r->ModemNumber);
    // Senders go first: ConfigureSender creates the modem's port, and ConfigureReceiver then finds
    // and shares it. In the other order the receiver would make a port of its own for the same
    // modem.
    for (size_t i = 0; i < senders.size(); ++i)
        if (auto* s = FindSenderByModem(senders[i])) ConfigureSender(*s, static_cast<int>(i));
    for (size_t i = 0; i < receivers.size(); ++i)
        if (auto* r = FindReceiverByModem(receivers[i])) ConfigureReceiver(*r, static_cast<int>(i));

    workers_.SetAutoBackupTimer(true);
    const auto& st = Settings();
    // The flag picks the side: true is the purge timer for incoming faxes, false the one for
    // outgoing.
    workers_.SetPurgeTimer(true, st.DoIncoming);
    workers_.SetPurgeTimer(false, st.DoOutgoing);
}

// Any one of the three forwarding settings is enough for image 18; image 19 appears only when all
// of them are off.
void Modems::ShowForwardingIcon() {
    const auto& st = Settings();
    const bool on =
        IncomingOptions(*core_.dm().OptTable).asBool("OPTS_ENABLEFORWARDING") || st.F2EmailEnabled || st.F2EmailSelectiveEnabled;
    core_.view().SetStatusPanelImage(3, on ? 18 : 19);
}

// Walks the whole modems table and leaves its cursor at the end, so later readers must locate
// their row again, as the Configure methods do.
void Modems::BuildTapiDeviceList() {
    auto& t = *core_.dm().ModemTable;
    for (t.first(); !t.eof(); t.next()) {
        if (!t.asBool("MODEM_USETAPI")) continue;
        TapiDeviceRecord rec;
        rec.ModemNumber = static_cast<int>(t.asInt("MODEM_NUMBER"));
        rec.Device = std::make_unique<faxport::LineDevice>(core_.loop());
        // The port does not exist yet; ConfigureSender or ConfigureReceiver attaches it.
        rec.Device->setComPort(nullptr);
        rec.Device->setName("Tapi" + std::to_string(rec.ModemNumber));
        rec.Device->setShowTapiDevices(false);
        rec.Device->setFilterUnsupportedDevices(true);
        rec.Device->setSelectedDevice(t.asString("MODEM_MODEMNAME"));
        // A number outside the valid range still gets a device in the list, but none of its events
        // are handled.
        if (IsModemNumber(rec.ModemNumber)) {
            rec.Device->onTapiPortOpen = [this](faxport::LineDevice& d) { FxTapiDeviceTapiPortOpen(d); };
            rec.Device->onTapiPortClose = [this](faxport::LineDevice& d) { FxTapiDeviceTapiPortClose(d); };
            rec.Device->onTapiFail = [this](faxport::LineDevice& d) { FxTapiDeviceTapiFail(d); };
        }
        TapiDeviceList->push_back(std::move(rec));
    }
}

// A new modem port with the settings every modem port shares; its log and trace files of a
// previous run are deleted.
static std::unique_ptr<faxport::Port> newModemPort(Modems& w, Clock& clock, int modemNumber, const std::string& logBase) {
    // A factory set in MakeModemPort replaces the real serial port for every modem; without one a
    // TtyPort on the server's clock is used.
    auto port = w.MakeModemPort ? w.MakeModemPort() : std::make_unique<faxport::TtyPort>(clock);
    ForceDeleteFile(logBase + ".log");
    ForceDeleteFile(logBase + ".trc");
    port->setLogName(logBase + ".log");
    port->setTraceName(logBase + ".trc");
    port->setLogSize(faxport::kMaxLogSize);
    // Logging starts off for every port. Modems with UseLogs have it switched on later, when
    // monitoring starts or a call's first status arrives.
    port->setLogging(faxport::LogState::Off);
    port->setTracing(faxport::LogState::Off);
    port->setPromptForPort(false);
    port->setUseEventWord(GetEventWord(modemNumber));
    // Hardware flow control is set on every port; software flow control is added by the Configure
    // methods for the modems that ask for it.
    port->setHwFlowOptions(faxport::hfUseRTS | faxport::hfRequireCTS);
    port->setInSize(kPortBuffer);
    port->setOutSize(kPortBuffer);
    port->setBufferFull(kBufferFull);
    port->setBufferResume(kBufferResume);
    return port;
}

// Returns the callback's id, which the caller keeps in the port's record. The callback holds
// references to the Modems object and the loop, so both must outlive its registration.
static int registerOpenCallback(Modems& w, evl::EventLoop& loop, faxport::Port& port) {
    // The port calls back on the thread that opened or closed it; the server opens and
    // closes its ports on the loop thread only.
    return port.addOpenCallback([&w, &loop](faxport::Port& p, bool opened) {
        if (loop.isLoopThread()) w.PortOpenCallback(p, opened);
    });
}

// Creates the send component and a new port for the modem, then ties both to the record. The
// settings held in the record are applied first, those read from the table row after it is
// located.
void Modems::ConfigureSender(TFaxSenderRecord& s, int position) {
    (void)position;  // the component's name "FaxSender" + position has no use here
    const int n = s.ModemNumber;
    s.SendFax = std::make_unique<fax::TFxSendFax>(core_.loop());
    auto& fx = *s.SendFax;
    // The two settings are opposites: a sender that yields the CPU runs without safe mode.
    fx.SetSafeMode(!s.YieldCPU);
    fx.SetDetectBusy(s.DetectBusy);
    // The flow control adjustment works on the configured string, and the silence command is then
    // added to its result. The second call reads back what the first one stored, so the order
    // matters.
    fx.SetModemInit(AdjustInitStringForFlowControl(n, s.SendInitString));
    fx.SetModemInit(withSilence(fx.ModemInit(), s.SilenceModem));
    fx.OnFaxNext = nullptr;
    fx.SetSoftwareFlow(s.SoftwareFlow);
    s.InUse = false;
    s.InitTime = TimeOfDayNow();
    s.DurationBegin = s.DurationEnd = s.SendingTime = 0;

    auto& t = *core_.dm().ModemTable;
    // Every table read below relies on the cursor placed here. Without a row the component is left
    // with no port and no event handlers.
    if (!t.locate("MODEM_NUMBER", n)) return;

    ComPortRecord pr;
    pr.ModemNumber = n;
    pr.Port = newModemPort(*this, core_.clock(), n, AddTrailingBackslash(SendLogsPath) + "SendLogOnModem" + std::to_string(n));
    pr.OpenCallbackId = registerOpenCallback(*this, core_.loop(), *pr.Port);
    pr.Port->setName("ComForModem" + std::to_string(n));
    // The reference is taken before the record is moved into the list. It stays valid because the
    // move hands over the pointer and leaves the port object where it is.
    faxport::Port& port = *pr.Port;
    fx.SetComPort(&port);
    s.UseLogs = t.asBool("MODEM_USELOGS");
    // Only a directly driven modem gets a COM number here; with a line device the number is left
    // unset.
    if (!s.UseTapi) {
        pr.ComNumber = static_cast<int>(t.asInt("MODEM_COMPORT"));
        port.setComNumber(pr.ComNumber);
    }
    ComPortList->push_back(std::move(pr));
    fx.SetFastPage(!t.asBool("FAX_NOUSEFASTPAGE"));

    fx.SetFaxClass(faxClassOf(t.asInt("FAX_CLASS")));
    if (s.SoftwareFlow) port.setSwFlowOptions(faxport::SwFlow::Both);

    fx.SetBlindDial(t.asBool("MODEM_BLINDDIAL"));
    fx.SetToneDial(!t.asBool("MODEM_USEPULSEDIALING"));
    fx.SetDesiredBPS(static_cast<int>(t.asInt("FAX_SENDBAUD")));
    // Without MODEM_WAITBUSY the retry count is ignored: a row with 5 attempts dials once, and
    // five times only when the flag is set.
    fx.SetDialAttempts(t.asBool("MODEM_WAITBUSY") ? static_cast<int>(t.asInt("FAX_RETRYATTEMPTS")) : 1);
    fx.SetDialRetryWait(static_cast<int>(t.asInt("FAX_DIALRETRYWAIT")));
    fx.SetDialWait(static_cast<int>(t.asInt("FAX_ALLOWSECSTOCONNECT")));

    fx.OnFaxFinish = hooks_.GetSendFinishHandler(n);
    fx.OnFaxError = nullptr;  // errors reach the server through the finish event
    // The handler captures the modem number, not the record, so it holds no pointer that a rebuilt
    // sender list would leave dangling.
    if (IsModemNumber(n))
        fx.OnFaxStatus = [this, n](fax::TFxCustomAbstractFax& cp, bool first, bool last) {
            hooks_.FxSendFaxFaxStatus(n, cp, first, last);
        };
    if (s.StatusWindow) s.StatusWindow->Fax = &fx;

    s.TapiDevice = nullptr;
    if (s.UseTapi) {
        s.TapiDevice = FindTapiDeviceByModem(n);
        if (s.TapiDevice) {
            s.TapiDevice->setSelectedDevice(t.asString("MODEM_MODEMNAME"));
            s.TapiDevice->setComPort(&port);
        }
        port.setTapiMode(faxport::TapiMode::On);
        port.setAutoOpen(false);
    }
}

// Mirrors ConfigureSender, but shares the sender's port when there is one. It may end by starting
// monitoring, which waits with the loop running, so the record must not be used after that step.
void Modems::ConfigureReceiver(TFaxReceiverRecord& r, int position) {
    (void)position;
    const int n = r.ModemNumber;
    r.ReceiveFax = std::make_unique<fax::TFxReceiveFax>(core_.loop());
    auto& fx = *r.ReceiveFax;
    // A session ends after one fax; the finish event then posts the restart message, unless the
    // server is closing or monitoring is being cancelled.
    fx.SetOneFax(true);
    fx.SetExitOnError(true);
    fx.SetAbortNoConnect(true);
    fx.SetConstantStatus(false);
    // The distinctive ring command is joined on before the flow control adjustment, so the
    // adjustment sees the complete string; the silence command comes last.
    fx.SetModemInit(r.RecvInitString + r.DistinctiveRing);
    fx.SetModemInit(AdjustInitStringForFlowControl(n, fx.ModemInit()));
    fx.SetModemInit(withSilence(fx.ModemInit(), r.SilenceModem));
    fx.SetSoftwareFlow(r.SoftwareFlow);
    r.MonitoringCalls = false;
    r.InUse = false;
    if (r.StatusWindow) r.StatusWindow->Fax = &fx;
    r.InitTime = TimeOfDayNow();
    r.DurationBegin = r.DurationEnd = r.ReceivingTime = 0;

    auto& t = *core_.dm().ModemTable;
    if (!t.locate("MODEM_NUMBER", n)) return;
    // The receiver announces the modem's station ID, as its sender does.
    fx.SetStationID(t.asString("MODEM_STATIONID"));

    // The modem's own printer wins. Otherwise the general one is used and also written into the
    // row, so from then on this modem keeps it even if the general option changes. With both empty
    // the record's printer is left alone.
    const std::string modemPrinter = t.asString("MODEM_PRINTERNAME");
    const std::string optPrinter = IncomingOptions(*core_.dm().OptTable).asString("OPTS_PRINTERNAME");
    if (!modemPrinter.empty())
        r.PrinterName = modemPrinter;
    else if (!optPrinter.empty()) {
        r.PrinterName = optPrinter;
        if (t.edit()) {
            t.set("MODEM_PRINTERNAME", optPrinter);
            t.post();
        }
    }

    faxport::Port* port = nullptr;
    // A sender on the same modem has already created the port, and two objects must not drive one
    // device. The shared port keeps the log file name it was given under SendLogs.
    if (auto* shared = FindComPortByModem(ComPortList ? &*ComPortList : nullptr, n)) {
        port = shared->Port.get();
        fx.SetComPort(port);
        r.UseLogs = t.asBool("MODEM_USELOGS");
        r.UseTapi = t.asBool("MODEM_USETAPI");
        if (!r.UseTapi) port->setComNumber(shared->ComNumber);
        if (r.UseTapi)
            r.TapiDevice = FindTapiDeviceByModem(n);
        else {
            r.TapiDevice = nullptr;
            port->setTapiMode(faxport::TapiMode::Off);
            port->setAutoOpen(false);
        }
    } else {
        // A modem without a sender gets its own port here, logging under RecvLogs.
        ComPortRecord pr;
        pr.ModemNumber = n;
        pr.Port = newModemPort(*this, core_.clock(), n, AddTrailingBackslash(RecvLogsPath) + "RecvLogOnModem" + std::to_string(n));
        pr.OpenCallbackId = registerOpenCallback(*this, core_.loop(), *pr.Port);
        pr.ComNumber = static_cast<int>(t.asInt("MODEM_COMPORT"));
        pr.Port->setName("Com" + std::to_string(pr.ComNumber));
        port = pr.Port.get();
        ComPortList->push_back(std::move(pr));
        fx.SetComPort(port);
        port->setComNumber(ComPortList->back().ComNumber);
        r.UseLogs = t.asBool("MODEM_USELOGS");
    }
    if (r.SoftwareFlow) port->setSwFlowOptions(faxport::SwFlow::Both);

    // As with the sender, the handlers carry only the modem number; the hooks pass the events on
    // to the receive side, which finds the record again.
    if (IsModemNumber(n)) {
        fx.OnFaxFinish = [this, n](fax::TFxCustomAbstractFax& cp, int code) { hooks_.FxReceiveFaxFaxFinish(n, cp, code); };
        fx.OnFaxStatus = [this, n](fax::TFxCustomAbstractFax& cp, bool first, bool last) {
            hooks_.FxReceiveFaxFaxStatus(n, cp, first, last);
        };
        fx.OnFaxLog = [this, n](fax::TFxCustomAbstractFax& cp, int code) { hooks_.FxReceiveFaxFaxLog(n, cp, code); };
        fx.OnFaxError = [this, n](fax::TFxCustomAbstractFax& cp, int code) { hooks_.FxReceiveFaxFaxError(n, cp, code); };
    }
    hooks_.SetFaxAcceptHandler(IncomingOptions(*core_.dm().OptTable).asBool("OPTS_USEFILTER"), r);

    // The ring count goes to whichever part answers the call: the line device if one was found,
    // otherwise the fax component. A modem marked for TAPI whose device is not in the list is
    // therefore set up as a plain modem.
    const int rings = static_cast<int>(t.asInt("FAX_ANSWERONRING"));
    r.TapiDevice = r.UseTapi ? FindTapiDeviceByModem(n) : nullptr;
    if (r.TapiDevice) {
        r.TapiDevice->setComPort(port);
        r.TapiDevice->setSelectedDevice(t.asString("MODEM_MODEMNAME"));
        port->setTapiMode(faxport::TapiMode::On);
        r.TapiDevice->setAnswerOnRing(rings);
        port->setAutoOpen(false);
    } else {
        fx.SetAnswerOnRing(rings);
        port->setTapiMode(faxport::TapiMode::Off);
        port->setAutoOpen(false);
    }

    fx.SetDesiredBPS(static_cast<int>(t.asInt("FAX_RECVBAUD")));
    fx.NameMode = 1;
    fx.OnFaxName = nullptr;
    // One folder per modem, such as Receiving/ReceivingOnModem3 below DataPath for modem 3, keeps
    // receivers working at the same time out of each other's files.
    const std::string folder = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "Receiving") +
                               "ReceivingOnModem" + std::to_string(n);
    EnsureFolder(folder);
    fx.SetDestinationDir(AddTrailingBackslash(folder));
    fx.SetFaxClass(faxClassOf(t.asInt("FAX_CLASS")));

    // This stays last, and passes the number rather than the record, because the record may be
    // replaced while the start waits.
    if (t.asBool("MODEM_MONITORATSTARTUP")) StartMonitoringAtInitialization(n);
}

// Takes one of three ways: through the line device, by rearming the modem, or by preparing the
// port alone when ComPortsValid is false. A standard exception is caught and reported here, so one
// failing modem does not stop the setup of the next.
void Modems::StartMonitoringAtInitialization(int n) {
    const std::string num = std::to_string(n);
    if (core_.FmSplash.isOpen()) core_.SetSplashStatus("Starting Receiver on Modem " + num);
    try {
        auto* r = FindReceiverByModem(n);
        if (!r || !r->Port()) return;
        faxport::Port& port = *r->Port();
        if (r->UseTapi && r->TapiDevice) {
            // The record is taken afresh from the result because the old pointer may not survive
            // the wait. Null ends the start quietly, with neither a started message nor a warning.
            r = RearmLineReceiver(n, std::chrono::milliseconds(10000), 5, ComPortsValid);
            if (!r) return;
            // A line that could not be opened answers no call: said so rather than started.
            if (r->TapiFailed && !r->TapiPortOpened && r->TapiDevice)
                throw std::runtime_error("line device \"" + r->TapiDevice->selectedDevice() +
                                         "\" could not be opened (error " +
                                         std::to_string(r->TapiDevice->lastError()) + ")");
            r->UserCancelled = false;
        } else if (ComPortsValid) {
            RearmReceiver(n);
        } else {
            port.setAutoOpen(false);
            port.setTapiMode(faxport::TapiMode::Off);
            ApplyReceiverPortBoost(r);
            r->UserCancelled = false;
            if (r->UseLogs) SetPortLogging(&port, faxport::LogState::On);
        }
        if (core_.FmSplash.isOpen()) core_.SetSplashStatus("Receiver Started for Modem " + num);
        core_.LogMessage("[DoInitialization]Receiver Started for Modem " + num);
    } catch (const std::exception& e) {
        // The record is looked up again, since it may have gone by the time the exception arrives.
        // Clearing the flag keeps it from counting as monitoring.
        if (auto* r = FindReceiverByModem(n)) r->MonitoringCalls = false;
        core_.LogMessage("[DoInitialization]Monitoring could not be started for Modem  " + num + ", Error: " + e.what());
        core_.prompter().warning("Monitoring could not be started for Modem " + num + ", Error: " + e.what());
    }
}

}  // namespace kv::server
