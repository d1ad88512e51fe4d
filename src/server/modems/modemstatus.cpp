// The Modem Status rows built from the modems table and the records, the port log state
// and its texts, and the usage counters of bytes sent and received per modem.
#include "server/modems/modems.h"

#include "platform/ignored.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"

namespace kv::server {

std::string LogStateText(faxport::LogState state) {
    switch (state) {
        case faxport::LogState::Off: return "Off";
        case faxport::LogState::On: return "On";
        case faxport::LogState::Dump: return "Dump";
        case faxport::LogState::Append: return "Append";
        case faxport::LogState::Pause: return "Paused";
        default: return "";
    }
}

std::string LogStateWindowText(faxport::LogState state) {
    static const char* const texts[] = {"Off", "On", "Dump", "Append", "Clear", "Pause"};
    const int i = static_cast<int>(state);
    return i >= 0 && i < 6 ? texts[i] : "";
}

const ModemStatusRow* ModemStatusView::row(int modemNumber) const {
    const std::string key = std::to_string(modemNumber);
    for (auto& r : rows_)
        if (r.number == key) return &r;
    return nullptr;
}

int ModemStatusView::beginRebuild() {
    rows_.clear();
    changed.notify();
    return ++generation_;
}

bool ModemStatusView::addRow(int generation, ModemStatusRow row) {
    if (generation != generation_) return false;
    rows_.push_back(std::move(row));
    changed.notify();
    return true;
}

void ModemStatusView::setReceiverText(int modemNumber, const std::string& text) {
    const std::string key = std::to_string(modemNumber);
    for (auto& r : rows_)
        if (r.number == key) r.receiver = text;
    changed.notify();
}

static std::string portLogText(const faxport::Port* port) {
    return port ? LogStateText(port->logging()) : std::string();
}

std::pair<std::string, std::string> Modems::SenderStatusText(int modemNumber) const {
    if (!FaxSenders) return {"Idle", ""};
    auto* s = FindSenderByModem(modemNumber);
    // A modem added since the records were built has none: it does nothing yet.
    if (!s) return {"Idle", ""};
    return {s->InUse ? "Sending Fax" : "Idle", portLogText(s->SendFax ? s->SendFax->ComPort() : nullptr)};
}

std::pair<std::string, std::string> Modems::ReceiverStatusText(int modemNumber) const {
    if (!FaxReceivers) return {"Idle", ""};
    auto* r = FindReceiverByModem(modemNumber);
    if (!r) return {"N/A", ""};
    std::string text = "Idle (Not Monitoring)";
    if (r->InUse)
        text = "Receiving Fax";
    else if (r->MonitoringCalls)
        text = "Monitoring Calls";
    else if (r->Port() && IsPortOpen(*r->Port()))
        text = "Port Open";
    return {text, portLogText(r->Port())};
}

void Modems::RefreshModemStatus() {
    if (!modemStatus.shown) return;
    // Most fax events ask for a rebuild: it reads the table and the records in one pass and
    // never waits, so no event (and no session waiting on one) pays for the modems' number.
    try {
        const int gen = modemStatus.beginRebuild();
        auto& t = *core_.dm().ModemTable;
        if (!t.active()) return;
        for (t.first(); !t.eof(); t.next()) {
            const int n = static_cast<int>(t.asInt("MODEM_NUMBER"));
            ModemStatusRow row;
            row.number = std::to_string(n);
            row.modem = t.asString("MODEM_MODEMNAME");
            const auto function = t.asInt("MODEM_FUNCTION");
            const std::string tapi = t.asBool("MODEM_USETAPI") ? "Yes" : "No";
            auto receiverCells = [&] {
                auto [text, log] = ReceiverStatusText(n);
                row.receiver = text;
                row.logState = log;
                row.monitoring = text == "Monitoring Calls" || text == "Receiving Fax" ? "True" : "False";
            };
            if (function == mfSendOnly) {
                row.configuredFor = "Send Only";
                std::tie(row.sender, row.logState) = SenderStatusText(n);
                row.receiver = "N/A";
                row.usingTapi = tapi;
            } else if (function == mfReceiveOnly) {
                row.configuredFor = "Receive Only";
                receiverCells();
                row.sender = "N/A";
                row.usingTapi = tapi;
            } else if (function == mfSendAndReceive) {
                row.configuredFor = "Send + Receive";
                std::tie(row.sender, row.logState) = SenderStatusText(n);
                row.usingTapi = tapi;
                if (row.sender != "Sending Fax") receiverCells();
            }
            if (!modemStatus.addRow(gen, std::move(row))) return;
        }
    } catch (...) {
        kv::ignoreError("the Modem Status rows are rebuilt with the next refresh");
    }
}

void Modems::SetPortLogging(faxport::Port* port, faxport::LogState state) {
    if (!port || port->logging() == state) return;
    if (state == faxport::LogState::On && !IsPortOpen(*port)) OpenModemPort(*port);
    port->setLogging(state);
}

void Modems::ShowReceiverLogState(TFaxReceiverRecord* r) {
    try {
        if (!r || !r->StatusWindow || !r->Port()) return;
        r->StatusWindow->lblLogState = "Log State: " + LogStateWindowText(r->Port()->logging());
        r->StatusWindow->changed.notify();
    } catch (...) {
        kv::ignoreError("a status window's log-state text is cosmetic");
    }
}

void Modems::ShowSenderLogState(TFaxSenderRecord* s) {
    try {
        if (!s || !s->StatusWindow || !s->SendFax || !s->SendFax->ComPort()) return;
        s->StatusWindow->LogStateText = "Log State: " + LogStateWindowText(s->SendFax->ComPort()->logging());
        s->StatusWindow->changed.notify();
    } catch (...) {
        kv::ignoreError("a status window's log-state text is cosmetic");
    }
}

// The growth of a call's page byte count since that call's own last report; a count below
// the last one means a new page began and counts from zero. Kept per record, so calls on
// several modems at once each add only their own bytes.
static long growth(long count, long& last) {
    if (last > count) last = 0;
    const long added = count - last;
    last = count;
    return added;
}

void Modems::AddSentBytes(TFaxSenderRecord& s) {
    if (s.SendFax) AddSentBytes(s, s.SendFax->GetBytesTransferred());
}

void Modems::AddSentBytes(TFaxSenderRecord& s, long count) {
    if (count < 0) return;
    const long added = growth(count, s.LastSentBytes);
    if (IsModemNumber(s.ModemNumber)) SentBytesByModem[s.ModemNumber] += added;
    s.BytesSent += static_cast<int>(added);
}

void Modems::AddReceivedBytes(TFaxReceiverRecord& r) {
    if (r.ReceiveFax) AddReceivedBytes(r, r.ReceiveFax->GetBytesTransferred());
}

void Modems::AddReceivedBytes(TFaxReceiverRecord& r, long count) {
    if (count < 0) return;
    const long added = growth(count, r.LastReceivedBytes);
    if (IsModemNumber(r.ModemNumber)) ReceivedBytesByModem[r.ModemNumber] += added;
    r.BytesReceived += static_cast<int>(added);
}

}  // namespace kv::server
