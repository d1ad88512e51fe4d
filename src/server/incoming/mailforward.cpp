// Handing a received fax to the mailer thread: who gets the mail (the modem's own address
// list, and the addresses of the caller patterns that match this fax's own caller digits),
// one log line saying what was decided, and one forward record for the mailer.
#include "server/incoming/incomingroad.h"

#include "storage/funcs.h"
#include "storage/settings.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace kv::server {

namespace {
const std::string kMain(kMainThreadSource);

// Recipients in alphabetical order without regard to case; an address given twice, in any
// case, is kept once (the first spelling).
class RecipientList {
public:
    void add(const std::string& address) {
        std::string key = address;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        items_.emplace(std::move(key), address);
    }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (const auto& [key, address] : items_) out.push_back(address);
        return out;
    }

private:
    std::map<std::string, std::string> items_;
};
}  // namespace

void IncomingRoad::ReadModemEmailList(std::vector<std::string>& list, int modemNumber) {
    for (auto& address : ModemEmailAddresses(SettingsIni(), modemNumber)) list.push_back(std::move(address));
}

std::string IncomingRoad::ReceivedFaxStationId(int faxIndex) {
    auto rows = core_.dm().database().select({"kvsrecv"}, "SELECT RF_RECVFROM FROM kvsrecv WHERE RF_INDEX = ?", {faxIndex});
    return rows.empty() ? std::string() : rows[0][0].asString();
}

void IncomingRoad::ClearPhonesTable() {
    try {
        core_.dm().database().execute({"phones"}, "DELETE FROM phones");
        if (core_.dm().PhonesTable && core_.dm().PhonesTable->active()) core_.dm().PhonesTable->refresh();
    } catch (const std::exception&) {
    }
}

bool IncomingRoad::SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber,
                                      const std::string& attachment, const std::vector<std::string>* recipients) {
    const auto& s = Settings();
    RecipientList list;
    bool noPatterns = false, noMatch = false;
    std::string stationId;
    if (recipients) {
        for (const auto& r : *recipients) list.add(r);
    } else {
        if (s.F2EmailSelectiveEnabled) {
            auto& db = core_.dm().database();
            noPatterns = db.select({"patterns"}, "SELECT 1 FROM patterns LIMIT 1").empty();
            // Matched against the digits of this fax's own caller, read from its row, so a
            // fax handed off meanwhile cannot lend its caller to this one. A caller without
            // digits matches no pattern (LIKE '%' would match the empty text).
            stationId = ReceivedFaxStationId(faxIndex);
            const std::string digits = DigitsOnly(stationId);
            if (!digits.empty()) {
                for (const auto& r : db.select({"patterns", "pemails"},
                                               "SELECT e.EMAIL FROM patterns p JOIN pemails e ON e.PATTERN = p.PATTERN "
                                               "WHERE p.PATTERN <> '' AND ? LIKE p.PATTERN ORDER BY p.rowid",
                                               {digits}))
                    list.add(r[0].asString());
            }
            noMatch = list.empty();
            ClearPhonesTable();
        }
        if (s.F2EmailEnabled) {
            std::vector<std::string> own;
            ReadModemEmailList(own, modemNumber);
            for (const auto& a : own) list.add(a);
        }
    }

    const std::string job = "Receive Job: " + std::to_string(faxIndex);
    const std::string modem = std::to_string(modemNumber);
    if (list.empty()) {
        if (noPatterns && s.F2EmailSelectiveEnabled)
            core_.AddThreadMessage(kMain, job + " NOT Submitted to Mailer Thread [ No patterns on file ]");
        else if (noMatch && s.F2EmailSelectiveEnabled)
            core_.AddThreadMessage(kMain, job + " NOT Submitted to Mailer Thread [ No Matching Pattern for CSID: " + stationId +
                                        " ]");
        else
            core_.AddThreadMessage(kMain, job + " NOT Submitted to Mailer Thread [ No Recipients for Modem " + modem + " ]");
        return false;
    }
    auto rec = std::make_unique<TThreadRecord>();
    rec->faxIndex = faxIndex;
    rec->attachment = attachment;
    rec->subject = subject;
    rec->recipients = list.list();
    if (workers_.PostToMailer(evl::Message(WM_FORWARDMAIL, 0, 0, std::move(rec)))) {
        core_.AddThreadMessage(kMain, job + " Submitted to Mailer Thread [ " + std::to_string(list.size()) +
                                    " Recipients for Modem " + modem + " ]");
        return true;
    }
    core_.AddThreadMessage(kMain, job + " not submitted - Mailer Thread not assigned");
    return false;
}

}  // namespace kv::server
