// Building, finding and freeing the sender and receiver records, and the port helpers that
// are the only ways the server opens and closes a modem's port. Freeing follows one order:
// line devices, receivers, senders, ports, so that no component outlives what it uses and
// every updater is told to stop before its component goes.
#include "server/modems/modems.h"

#include "platform/ignored.h"
#include "platform/ttyport.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"
#include "storage/modemsini.h"

#include <cctype>
#include <thread>

namespace kv::server {

// Holds one record per modem and role in optional lists; an absent list means not initialised or
// already shut down, and lookups answer null or an empty result for it. The builders walk the
// modems table and start an updater per record, leaving SendFax and ReceiveFax unset. Waits run
// the loop, which may free or rebuild a list, so a record is looked up again by modem number
// afterwards. Whether a port is open is kept twice, in PortOpenFlags and in the port itself, and
// the open and close helpers act on how the two compare.
Modems::Modems(ServerCore& core, Workers& workers, ModemHooks& hooks)
    : core_(core), workers_(workers), hooks_(hooks) {}

Modems::~Modems() = default;

// Takes off one prefix only, in either case: "atE0" becomes "E0", "AT" becomes empty, and "A" or
// "E0" comes back unchanged.
std::string StripLeadingAT(const std::string& s) {
    // The casts matter because toupper is undefined for a negative char, which a byte above 127
    // can be.
    if (s.size() >= 2 && std::toupper(static_cast<unsigned char>(s[0])) == 'A' &&
        std::toupper(static_cast<unsigned char>(s[1])) == 'T')
        return s.substr(2);
    return s;
}

double TimeOfDayNow() { return timeOf(nowDateTime()); }

TFaxSenderRecord::TFaxSenderRecord() = default;
// Frees the component before the window whatever order the members are declared in. After
// FreeSenders has reset SendFax the first reset does nothing.
TFaxSenderRecord::~TFaxSenderRecord() {
    SendFax.reset();
    StatusWindow.reset();
}
TFaxReceiverRecord::TFaxReceiverRecord() = default;
TFaxReceiverRecord::~TFaxReceiverRecord() {
    ReceiveFax.reset();
    StatusWindow.reset();
}

// ---- Building ------------------------------------------------------------------------------

void Modems::BuildSenderList() {
    // Replaces a list that is still there and destroys its records without StopUpdaterThread, so
    // FreeSenders has to come first. With no sending modem the list ends up present but empty,
    // which SendersExist reports as false.
    FaxSenders.emplace();
    auto& t = *core_.dm().ModemTable;
    for (t.first(); !t.eof(); t.next()) {
        // Both builders test this column on their own, so one modem can have a record in each
        // list, each with its own updater.
        if (!FunctionSends(t.asInt("MODEM_FUNCTION"))) continue;
        auto r = std::make_unique<TFaxSenderRecord>();
        r->ModemNumber = static_cast<int>(t.asInt("MODEM_NUMBER"));
        r->SoftwareFlow = GetSoftwareFlow(r->ModemNumber);
        r->YieldCPU = t.asBool("MODEM_YIELDCPU");
        r->DetectBusy = t.asBool("MODEM_DETECTBUSY");
        r->SilenceModem = t.asBool("MODEM_SILENCEMODEM");
        r->UseTapi = t.asBool("MODEM_USETAPI");
        r->ResetModem = t.asBool("MODEM_RESETMODEM");
        r->StationID = t.asString("MODEM_STATIONID");
        r->SendInitString = StripLeadingAT(t.asString("MODEM_SENDINIT"));
        r->StatusWindow = NewSenderStatus(core_, r->ModemNumber, nullptr);
        // The updater gets the modem number, not the record, and FindSenderByModem finds that
        // record only after the push_back below.
        r->UpdaterThread = workers_.StartSUpdaterThread(r->ModemNumber);
        FaxSenders->push_back(std::move(r));
    }
}

void Modems::BuildReceiverList() {
    FaxReceivers.emplace();
    auto& t = *core_.dm().ModemTable;
    for (t.first(); !t.eof(); t.next()) {
        if (!FunctionReceives(t.asInt("MODEM_FUNCTION"))) continue;
        auto r = std::make_unique<TFaxReceiverRecord>();
        r->ModemNumber = static_cast<int>(t.asInt("MODEM_NUMBER"));
        r->SoftwareFlow = GetSoftwareFlow(r->ModemNumber);
        r->UseTapi = t.asBool("MODEM_USETAPI");
        r->SilenceModem = t.asBool("MODEM_SILENCEMODEM");
        r->ResetModem = t.asBool("MODEM_RESETMODEM");
        r->RecvInitString = StripLeadingAT(t.asString("MODEM_RECVINIT"));
        // With the switch off the string stays empty, even when the table still holds one.
        r->DistinctiveRing = t.asBool("MODEM_USEDR") ? StripLeadingAT(t.asString("MODEM_DRSTRING")) : std::string();
        // This window is given the record itself, unlike the sender's. Moving the unique_ptr into
        // the list leaves the record at its address, so the reference stays good until
        // FreeReceivers clears it.
        r->StatusWindow = NewReceiverStatus(core_, *r);
        r->UpdaterThread = workers_.StartRUpdaterThread(r->ModemNumber);
        FaxReceivers->push_back(std::move(r));
    }
}

// ---- Lookups ---------------------------------------------------------------------------------

template <class List, class Pred>
static auto firstOf(const std::optional<List>& list, Pred pred) -> typename List::value_type::pointer {
    if (!list) return nullptr;
    // List order decides between several matches. Entries are dereferenced without a null test, so
    // the list must hold no emptied slot when a lookup runs.
    for (auto& r : *list)
        if (pred(*r)) return r.get();
    return nullptr;
}

TFaxSenderRecord* Modems::FindSenderByFax(const fax::TFxCustomAbstractFax* fax) const {
    // Without the test of fax, a null argument would match the first sender whose SendFax is not
    // set yet.
    return firstOf(FaxSenders, [&](const TFaxSenderRecord& r) { return fax && r.SendFax.get() == fax; });
}
TFaxSenderRecord* Modems::FindSenderByJob(int64_t jobIndex) const {
    return firstOf(FaxSenders, [&](const TFaxSenderRecord& r) { return r.JobIndex == jobIndex; });
}
bool Modems::FaxReceptionInProgress() const {
    return firstOf(FaxReceivers, [](const TFaxReceiverRecord& r) { return r.InUse; }) != nullptr;
}

bool Modems::FaxTransmissionInProgress() const {
    return firstOf(FaxSenders, [](const TFaxSenderRecord& s) { return s.InUse; }) != nullptr;
}

TFaxSenderRecord* Modems::FindSenderByModem(int modemNumber) const {
    return firstOf(FaxSenders, [&](const TFaxSenderRecord& r) { return r.ModemNumber == modemNumber; });
}
TFaxReceiverRecord* Modems::FindReceiverByFax(const fax::TFxCustomAbstractFax* fax) const {
    return firstOf(FaxReceivers, [&](const TFaxReceiverRecord& r) { return fax && r.ReceiveFax.get() == fax; });
}
TFaxReceiverRecord* Modems::FindReceiverByModem(int modemNumber) const {
    return firstOf(FaxReceivers, [&](const TFaxReceiverRecord& r) { return r.ModemNumber == modemNumber; });
}
TFaxReceiverRecord* Modems::FindReceiverByTapiDevice(const faxport::LineDevice* device) const {
    // The same guard as for a null fax: a receiver without a line device must not match a null
    // argument.
    return firstOf(FaxReceivers, [&](const TFaxReceiverRecord& r) { return device && r.TapiDevice == device; });
}

// The last match, as the thread-window handlers expect.
template <class List>
static auto lastByThread(const std::optional<List>& list, int64_t threadId) ->
    typename List::value_type::pointer {
    typename List::value_type::pointer found = nullptr;
    // Ids are compared as signed numbers, so a negative one is turned away before the loop. The
    // loop has no early exit: a later match overwrites an earlier one.
    if (!list || threadId < 0) return nullptr;
    for (auto& r : *list)
        if (r->UpdaterThread && static_cast<int64_t>(r->UpdaterThread->threadId()) == threadId) found = r.get();
    return found;
}

TFaxReceiverRecord* Modems::FindReceiverByUpdaterThread(int64_t threadId) const {
    return lastByThread(FaxReceivers, threadId);
}
TFaxSenderRecord* Modems::FindSenderByUpdaterThread(int64_t threadId) const {
    return lastByThread(FaxSenders, threadId);
}

template <class List>
static std::vector<WorkerHooks::UpdaterState> updaterStates(const std::optional<List>& list) {
    std::vector<WorkerHooks::UpdaterState> out;
    if (!list) return out;
    for (auto& r : *list) {
        WorkerHooks::UpdaterState u;
        if (r && r->UpdaterThread) {
            u.running = true;
            u.threadId = r->UpdaterThread->threadId();
            u.busy = r->UpdaterBusy;
        }
        // Also added for a record without an updater, with the default state, so entry i of the
        // result stays record i of the list.
        out.push_back(u);
    }
    return out;
}

std::vector<WorkerHooks::UpdaterState> Modems::UpdaterStates(bool senders) const {
    return senders ? updaterStates(FaxSenders) : updaterStates(FaxReceivers);
}

// Null can mean no list, no entry for the modem or an entry without a device. The list keeps
// ownership, so the pointer ends with FreeTapiDevices.
faxport::LineDevice* Modems::FindTapiDeviceByModem(int modemNumber) const {
    if (!TapiDeviceList) return nullptr;
    for (auto& d : *TapiDeviceList)
        if (d.ModemNumber == modemNumber) return d.Device.get();
    return nullptr;
}

ComPortRecord* Modems::FindComPortByModem(PortList* list, int modemNumber, int* position) {
    // Set before the list is tested, so an absent list also leaves -1. A match in the third entry
    // gives 2.
    if (position) *position = -1;
    if (!list) return nullptr;
    for (size_t i = 0; i < list->size(); ++i)
        if ((*list)[i].ModemNumber == modemNumber) {
            if (position) *position = static_cast<int>(i);
            // Points into the list's own element, so it must not be kept once the list is changed
            // or freed.
            return &(*list)[i];
        }
    return nullptr;
}

// ---- Freeing ---------------------------------------------------------------------------------

void Modems::FreeSenders() {
    if (!FaxSenders) return;
    for (auto& r : *FaxSenders) {
        try {
            // If this throws, the reset below is skipped and the record's destructor frees the
            // component instead.
            workers_.StopUpdaterThread(r->UpdaterThread);
            r->SendFax.reset();
            // The status windows are models of our own; they go with the record also at
            // session end (nothing is left to the process end).
        } catch (...) {
            kv::ignoreError("freeing one sender must not keep the others");
        }
        r.reset();
    }
    FaxSenders.reset();
}

void Modems::FreeReceivers() {
    if (!FaxReceivers) return;
    for (auto& r : *FaxReceivers) {
        try {
            workers_.StopUpdaterThread(r->UpdaterThread);
            r->ReceiveFax.reset();
            // Cuts the window's link back to the record, so the window does not refer to a
            // receiver that is being destroyed.
            if (r->StatusWindow) r->StatusWindow->Receiver = nullptr;
        } catch (...) {
            kv::ignoreError("freeing one receiver must not keep the others");
        }
        r.reset();
    }
    // Absent is not the same as empty here: ReceiverStatusText answers "Idle" without a list, but
    // "N/A" when a list has no record of the modem.
    FaxReceivers.reset();
}

void Modems::FreeComPorts() {
    if (!ComPortList) return;
    // The ports close side by side: dropping a modem's DTR can take a moment on each, and
    // the stop waits for the slowest port rather than for the sum over the modems.
    std::vector<std::thread> closing;
    for (auto& p : *ComPortList) {
        try {
            if (!p.Port) continue;
            // With the callback gone, the close on the helper thread does not report through it,
            // so the open flag is cleared by hand on the calling thread.
            p.Port->removeOpenCallback(p.OpenCallbackId);
            PortOpenFlags.set(p.Port->comNumber(), false);
            // The thread borrows a raw pointer, which holds because every thread is joined before
            // any port is freed.
            closing.emplace_back([port = p.Port.get()] {
                try {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is caught inside the lambda.
                    port->close();
                } catch (...) {
                    kv::ignoreError("a port that fails to close is freed with its object");
                }
            });
        } catch (...) {
            kv::ignoreError("freeing one port must not keep the others");
        }
    }
    // Destroying a std::thread that is still joinable also ends the program, so no path may skip
    // this.
    for (auto& t : closing) t.join();
    for (auto& p : *ComPortList) {
        try {
            p.Port.reset();
        } catch (...) {
            kv::ignoreError("freeing one port must not keep the others");
        }
    }
    ComPortList.reset();
}

void Modems::FreeTapiDevices() {
    if (!TapiDeviceList) return;
    // All lines are closed, then given their second together: the wait does not grow with
    // the number of devices.
    bool closing = false;
    for (auto& d : *TapiDeviceList) {
        try {
            if (d.Device) {
                d.Device->closeTapiPort();
                closing = true;
            }
        } catch (...) {
            kv::ignoreError("a line that does not close is freed with its device");
        }
    }
    // Skipped when no line was asked to close, so a server without line devices stops without this
    // pause.
    if (closing) core_.WaitTicks(18);
    // The loop ran during the wait and may have freed the list, so the earlier test no longer
    // counts.
    if (!TapiDeviceList) return;
    // Their events still queued on the loop find no device once they are gone.
    for (auto& d : *TapiDeviceList) d.Device.reset();
    TapiDeviceList.reset();
}

// ---- Port helpers ----------------------------------------------------------------------------

TFaxSenderRecord* Modems::SenderAfterWait(int modemNumber, int ticks) {
    core_.WaitTicks(ticks);
    // After a new initialisation this can be a different record for the same modem, so nothing
    // read before the wait should be assumed to hold.
    return FindSenderByModem(modemNumber);
}

TFaxReceiverRecord* Modems::ReceiverAfterWait(int modemNumber, int ticks) {
    core_.WaitTicks(ticks);
    return FindReceiverByModem(modemNumber);
}

faxport::Port* Modems::ModemPort(int modemNumber) const {
    // The cast only serves the shared lookup, which hands out a writable record; nothing is
    // changed through it here.
    auto* list = ComPortList ? const_cast<PortList*>(&*ComPortList) : nullptr;
    auto* rec = FindComPortByModem(list, modemNumber);
    return rec ? rec->Port.get() : nullptr;
}

void Modems::PortOpenCallback(faxport::Port& port, bool opened) {
    const int number = port.comNumber();
    // The flag belongs to the com number, not to the port object, and it is what IsPortOpen reads.
    PortOpenFlags.set(number, opened);
    core_.LogMessage("[PortOpenCallback]Com Port " + std::to_string(number) + " has been " +
               (opened ? "opened" : "closed"));
}

void Modems::OpenModemPort(faxport::Port& port) {
    const bool f = IsPortOpen(port), o = port.isOpen();
    if (f && o) return;
    // The plain case, with flag and port both closed. A failure to open reaches the caller here,
    // while the mixed case below swallows it. Input that arrived during the wait is discarded.
    if (!f && !o) {
        port.setOpen(true);
        core_.WaitTicks(9);
        port.flushInBuffer();
        return;
    }
    // Flag and port disagree, so opening is asked for again with a longer wait, 18 ticks instead
    // of 9, and the input buffer is left alone.
    try {
        port.setOpen(true);
        core_.WaitTicks(18);
    } catch (...) {
        kv::ignoreError("a port that does not open shows when it is next used");
    }
}

void Modems::CloseModemPort(faxport::Port& port) {
    // Only a disagreement gets this first try. With both open it is skipped and the close below
    // does the work; with both closed neither runs and there is no wait.
    if (IsPortOpen(port) != port.isOpen()) {
        try {
            port.setOpen(false);
        } catch (...) {
            kv::ignoreError("a port that does not close is closed by the second try below");
        }
    }
    // Both states are read afresh, so a first try that settled them ends here. Otherwise the
    // second try runs, and its failure goes to the caller.
    if (IsPortOpen(port) || port.isOpen()) {
        port.setOpen(false);
        // A port whose number is not recorded reports nothing; its record reads closed.
        core_.WaitTicks(9);
    }
}

void Modems::ApplySenderPortBoost(TFaxSenderRecord* sender) {
    // A record fresh from BuildSenderList has no SendFax yet, so the call does nothing until the
    // component and its port are there.
    if (!sender || !sender->SendFax || !sender->SendFax->ComPort()) return;
    try {
        sender->SendFax->ComPort()->setPriorityBoost(sender->PortPriorityBoost);
    } catch (...) {
        kv::ignoreError("a port priority boost is an optimisation only");
    }
}

void Modems::ApplyReceiverPortBoost(TFaxReceiverRecord* receiver) {
    // Accepts null, so the result of a lookup can be passed straight in.
    if (!receiver || !receiver->Port()) return;
    try {
        receiver->Port()->setPriorityBoost(receiver->PortPriorityBoost);
    } catch (...) {
        kv::ignoreError("a port priority boost is an optimisation only");
    }
}

}  // namespace kv::server
