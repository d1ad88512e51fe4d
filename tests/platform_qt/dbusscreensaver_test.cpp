// The screen saver held off through the session bus: a private bus (dbus-daemon on a
// private configuration) with a stand-in for the screen-saver service, or without one, or
// no bus at all.
#include "platform/qt/dbusscreensaver.h"

#include "qtapp.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `pred` until it holds or a generous bound passed.
bool waitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A session bus of the test's own, optionally with the screen-saver stand-in on it.
class PrivateBus {
public:
    explicit PrivateBus(bool withService) {
        const fs::path config = dir_.path() / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>\n"
                                 "<listen>unix:path=" + (dir_.path() / "bus").string() + "</listen>\n"
                                 "<auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                                 "<allow receive_sender=\"*\"/></policy>\n"
                                 "</busconfig>\n";
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        daemon_.start({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
                      dir_.path() / "daemon.log");
        if (!waitFor([&] { return fs::exists(dir_.path() / "bus"); }))
            ADD_FAILURE() << "the private bus did not start: " << kvtest::readFile(dir_.path() / "daemon.log");
        if (!withService) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        service_.start({KV_SCREENSAVER_DOUBLE, log().string()}, dir_.path() / "service.out");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (!waitFor([&] { return kvtest::readFile(log()).find("ready\n") != std::string::npos; }))
            ADD_FAILURE() << "the screen-saver stand-in did not start: " << kvtest::readFile(dir_.path() / "service.out");
    }
    ~PrivateBus() {
        service_.stop();
        daemon_.stop();
    }
    const std::string& address() const { return address_; }
    fs::path log() const { return dir_.path() / "calls.log"; }
    // The calls the stand-in answered, after its "ready".
    std::string calls() const {
        const std::string all = kvtest::readFile(log());
        const auto p = all.find("ready\n");
        return p == std::string::npos ? all : all.substr(p + 6);
    }

private:
    TempDir dir_{"kvbus"};
    std::string address_;
    ChildProcess daemon_, service_;
};

TEST(DBusScreenSaver, HoldsTheServiceOffUntilReleasedAndSaysWhyWhenThereIsNone) {
    qtApp();
    struct Case {
        const char* name;
        bool bus, service;
        bool present;
        const char* why;  // a part of the reason when not present
    };
    const Case cases[] = {
        {"service on the bus", true, true, true, ""},
        {"bus without the service", true, false, false, "no screen saver service (org.freedesktop.ScreenSaver)"},
        {"no bus", false, false, false, "no session bus"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PrivateBus> bus;
        if (c.bus) bus.emplace(c.service);
        const QString name = QString("case%1").arg(++n);
        const std::string address = bus ? bus->address() : "unix:path=/nonexistent/kvbus";
        {
            kv::DBusScreenSaver saver(QDBusConnection::connectToBus(QString::fromStdString(address), name));
            std::string why;
            EXPECT_EQ(saver.present(why), c.present);
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
            why.clear();
            EXPECT_EQ(saver.inhibit("Korvel Fax Network Server is running", why), c.service);
            EXPECT_EQ(why.empty(), c.service) << why;
            if (c.service) {
                EXPECT_EQ(bus->calls(), "Inhibit Korvel Fax Network Server|Korvel Fax Network Server is running -> 41\n");
                // A second hold keeps the first; letting go gives back its cookie, once.
                EXPECT_TRUE(saver.inhibit("again", why));
                saver.release();
                saver.release();
                EXPECT_EQ(bus->calls(), "Inhibit Korvel Fax Network Server|Korvel Fax Network Server is running -> 41\n"
                                        "UnInhibit 41\n");
                // Held again, then the program's end lets go by itself.
                EXPECT_TRUE(saver.inhibit("held at the end", why));
            } else {
                saver.release();  // nothing held: nothing asked
            }
        }
        if (c.service) {
            EXPECT_EQ(bus->calls(), "Inhibit Korvel Fax Network Server|Korvel Fax Network Server is running -> 41\n"
                                    "UnInhibit 41\n"
                                    "Inhibit Korvel Fax Network Server|held at the end -> 42\n"
                                    "UnInhibit 42\n");
        }
        QDBusConnection::disconnectFromBus(name);
    }
}

}  // namespace
}  // namespace kvtest
