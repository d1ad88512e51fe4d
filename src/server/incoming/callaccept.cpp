// Screening of incoming calls by the station ID the caller announces: the pattern list of
// the filters table, the accept decision the receive component asks for while the call is
// set up, and the rejects row a refused call leaves once it has ended. A fault of the
// screening never loses a call: it accepts.
#include "server/incoming/incomingroad.h"

#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <cctype>

namespace kv::server {

IncomingRoad::IncomingRoad(ServerCore& core, UpdaterThreads& workers, Modems& modems)
    : core_(core), workers_(workers), modems_(modems), forwardingJobs_(core) {}

namespace {
bool blankOrControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 32 || u == 127;
}
}  // namespace

std::string TrimStationId(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && blankOrControl(s[b])) ++b;
    while (e > b && blankOrControl(s[e - 1])) --e;
    return s.substr(b, e - b);
}

db::Table& IncomingOptions(db::Table& t) {
    if (!t.active()) t.open();
    t.first();
    return t;
}

void IncomingRoad::LoadFilterList() {
    FilterList.reset();
    FilterList.emplace();
    auto& t = *core_.dm().FilterTable;
    if (t.active())
        t.refresh();  // the rows as they are now, whoever changed them
    else
        t.open();
    if (t.isEmpty()) return;
    for (t.first(); !t.eof(); t.next()) {
        std::string pattern = t.asString("RJ_FAXNUMBER");
        if (!pattern.empty()) FilterList->push_back(std::move(pattern));
    }
}

bool IncomingRoad::AcceptCallerId(const std::string& stationId) {
    if (!FilterList) return true;
    try {
        auto& opt = IncomingOptions(*core_.dm().OptTable);
        if (!opt.asBool("OPTS_USEFILTER")) return true;
        if (TrimStationId(stationId).empty() && Settings().RejectOnNoCSID) return false;
        const bool rejectList = opt.asBool("OPTS_REJECTFILTER");
        for (const auto& pattern : *FilterList)
            if (MatchesWildcard(stationId, pattern)) return !rejectList;
        return rejectList;
    } catch (...) {
        return true;
    }
}

void IncomingRoad::FxReceiveFaxFaxAccept(int, fax::TFxCustomAbstractFax& cp, bool& accept) {
    auto* r = modems_.FindReceiverByFax(&cp);
    accept = AcceptCallerId(TrimStationId(cp.GetRemoteID()));
    if (r) r->Rejected = !accept;
}

void IncomingRoad::AddRejectRecord(const std::string& stationId) {
    auto& t = *core_.dm().RejectTable;
    if (!t.active()) t.open();
    const TDateTime now = core_.Now();
    t.append();
    t.set("RJ_DATE", db::DbDate(now));
    t.set("RJ_TIME", db::DbTime(now));
    t.set("RJ_CSID", stationId);
    t.post();
}

void IncomingRoad::SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver) {
    if (!receiver.ReceiveFax) return;
    const int n = receiver.ModemNumber;
    if (on && IsModemNumber(n))
        receiver.ReceiveFax->OnFaxAccept = [this, n](fax::TFxCustomAbstractFax& cp, bool& accept) {
            FxReceiveFaxFaxAccept(n, cp, accept);
        };
    else
        receiver.ReceiveFax->OnFaxAccept = nullptr;
}

}  // namespace kv::server
