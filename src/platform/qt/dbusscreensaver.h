// The desktop's screen saver through the session bus: the freedesktop screen-saver
// service's Inhibit and UnInhibit. The hold also ends when this program's bus connection
// does, so a program that ends without letting go leaves no screen saver held off.
#pragma once

#include "platform/screensaver.h"

#include <QDBusConnection>

#include <cstdint>
#include <optional>

namespace kv {

class DBusScreenSaver : public ScreenSaver {
public:
    // `bus`: the session bus, or another for tests. Calls wait at most `timeoutMs`.
    explicit DBusScreenSaver(QDBusConnection bus = SessionBusIfAny(), int timeoutMs = 5000);

    // The session bus when the session names one; else a connection that is not connected.
    // Never starts a bus of its own: asked for a bus no session has, the bus library would
    // launch one for the display and leave it running after us.
    static QDBusConnection SessionBusIfAny();
    ~DBusScreenSaver() override;

    bool present(std::string& why) override;
    bool inhibit(const std::string& reason, std::string& why) override;
    void release() override;

    static constexpr const char* kService = "org.freedesktop.ScreenSaver";
    static constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

private:
    QDBusConnection bus_;
    int timeoutMs_;
    std::optional<uint32_t> cookie_;
};

}  // namespace kv
