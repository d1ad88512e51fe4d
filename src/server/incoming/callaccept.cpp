// Screening of incoming calls by the station ID the caller announces: the pattern list of
// the filters table, the accept decision the receive component asks for while the call is
// set up, and the rejects row a refused call leaves once it has ended. A fault of the
// screening never loses a call: it accepts.
#include "server/main.h"

#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <cctype>

namespace kv::server {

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

void TFmKVServer2Main::LoadFilterList() {
    FilterList.reset();
    FilterList.emplace();
    auto& t = *dm_.FilterTable;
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

bool TFmKVServer2Main::AcceptCallerId(const std::string& stationId) {
    if (!FilterList) return true;
    try {
        auto& opt = IncomingOptions(*dm_.OptTable);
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

void TFmKVServer2Main::FxReceiveFaxFaxAccept(int, fax::TFxCustomAbstractFax& cp, bool& accept) {
    auto* r = FindReceiverByFax(&cp);
    accept = AcceptCallerId(TrimStationId(cp.GetRemoteID()));
    if (r) r->Rejected = !accept;
}

void TFmKVServer2Main::AddRejectRecord(const std::string& stationId) {
    auto& t = *dm_.RejectTable;
    if (!t.active()) t.open();
    const TDateTime now = Now();
    t.append();
    t.set("RJ_DATE", db::DbDate(now));
    t.set("RJ_TIME", db::DbTime(now));
    t.set("RJ_CSID", stationId);
    t.post();
}

}  // namespace kv::server
