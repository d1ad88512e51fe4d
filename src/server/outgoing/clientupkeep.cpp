// What the server derives from the clients table, kept in step with it: the client names
// the scheduler checks submitters against, a login row per client, and a privacy row per
// pair of client and modem.
#include "server/outgoing/outgoingroad.h"

namespace kv::server {

namespace {
db::Table& opened(db::Table& t) {
    if (!t.active()) t.open();
    return t;
}
}  // namespace

void OutgoingRoad::LoadClientNameList() {
    auto& t = opened(*core_.dm().Clienttable);
    ClientNames.clear();
    ClientNames.reserve(static_cast<size_t>(t.recordCount()));
    for (t.first(); !t.eof(); t.next()) ClientNames.push_back(t.asString("CLIENT_NAME"));
    t.first();
}

void OutgoingRoad::CheckLoginTable() {
    auto& clients = opened(*core_.dm().Clienttable);
    auto& login = opened(*core_.dm().LoginTable);
    for (clients.first(); !clients.eof(); clients.next()) {
        const std::string name = clients.asString("CLIENT_NAME");
        const std::string ip = clients.asString("CLIENT_IP");
        try {
            if (login.locate("COMPUTERNAME", name)) {
                if (login.asString("IP").empty() && !ip.empty() && login.edit()) {
                    login.set("IP", ip);
                    login.post();
                }
            } else {
                login.append();
                login.set("COMPUTERNAME", name);
                login.set("LOGGEDIN", false);
                login.set("IP", ip);
                login.post();
            }
        } catch (const std::exception&) {
            // A post that fails is given up; the next client is checked.
            if (login.state() != db::TableState::Browse) login.cancel();
        }
    }
}

void OutgoingRoad::FillPrivacyTable() {
    auto& modems = opened(*core_.dm().ModemTable);
    auto& clients = opened(*core_.dm().Clienttable);
    auto& privacy = opened(*core_.dm().PrivacyTable);
    if (modems.isEmpty() || clients.isEmpty()) return;
    for (clients.first(); !clients.eof(); clients.next()) {
        const std::string name = clients.asString("CLIENT_NAME");
        for (modems.first(); !modems.eof(); modems.next()) {
            const int64_t modem = modems.asInt("MODEM_NUMBER");
            if (privacy.findKey({name, modem})) continue;
            privacy.append();
            privacy.set("COMPUTERNAME", name);
            privacy.set("COMNUMBER", 0);
            privacy.set("MODEMNUMBER", modem);
            privacy.post();
        }
    }
}

}  // namespace kv::server
