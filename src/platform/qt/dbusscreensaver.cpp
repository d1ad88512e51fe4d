// Inhibit and UnInhibit on the session bus's screen-saver service.
#include "platform/qt/dbusscreensaver.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>

#include <cstdlib>
#include <filesystem>

namespace kv {

namespace {
// Holds off the screen saver by a blocking D-Bus call and keeps the cookie it returns, which the
// service needs to end that hold. cookie_ is set while a hold is in force and empty otherwise, so
// inhibit and release can both be repeated. present only asks whether the service is on the bus
// and changes nothing.
constexpr const char* kApplication = "Korvel Fax Network Server";
}  // namespace

QDBusConnection DBusScreenSaver::SessionBusIfAny() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 the path tested is
    // /run/user/1000/bus; the error_code overload gives false instead of throwing when it cannot
    // be examined.
    const bool userBus = runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
    if ((address && *address) || userBus) return QDBusConnection::sessionBus();
    return QDBusConnection(QStringLiteral("kv-no-session-bus"));  // names no connection: not connected
}

DBusScreenSaver::DBusScreenSaver(QDBusConnection bus, int timeoutMs) : bus_(std::move(bus)), timeoutMs_(timeoutMs) {}

DBusScreenSaver::~DBusScreenSaver() { release(); }

bool DBusScreenSaver::present(std::string& why) {
    if (!bus_.isConnected()) {
        const QString error = bus_.lastError().message();
        why = "no session bus" + (error.isEmpty() ? std::string(" (the session names none)") : " (" + error.toStdString() + ")");
        return false;
    }
    // An invalid reply means the question itself failed; a valid false means the bus answered and
    // nobody owns the name.
    const QDBusReply<bool> owned = bus_.interface()->isServiceRegistered(kService);
    if (!owned.isValid()) {
        why = "the session bus did not answer (" + owned.error().message().toStdString() + ")";
        return false;
    }
    if (!owned.value()) {
        why = std::string("no screen saver service (") + kService + ") on the session bus";
        return false;
    }
    return true;
}

bool DBusScreenSaver::inhibit(const std::string& reason, std::string& why) {
    // A second Inhibit would overwrite the first cookie, and that hold could then no longer be
    // released.
    if (cookie_) return true;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "Inhibit");
    call << QString(kApplication) << QString::fromStdString(reason);
    const QDBusReply<uint32_t> reply = bus_.call(call, QDBus::Block, timeoutMs_);
    if (!reply.isValid()) {
        why = reply.error().message().toStdString();
        if (why.empty()) why = "no answer from " + std::string(kService);
        return false;
    }
    cookie_ = reply.value();
    return true;
}

void DBusScreenSaver::release() {
    if (!cookie_) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, "UnInhibit");
    call << *cookie_;
    // Cleared before the call, so a failed or timed-out UnInhibit is not tried again by the
    // destructor.
    cookie_.reset();
    // A service that went away has dropped the hold with it: nothing is left to undo.
    bus_.call(call, QDBus::Block, timeoutMs_);
}

}  // namespace kv
