// Line devices open and close named ttys as lines; the outcome arrives as events on the
// main event loop, never inside the call that started the operation.
#include "platform/linedevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "platform/ttyport.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kv::faxport;

namespace {

// Keeps the master side of a pseudo-terminal open for the whole test, so that its slave path names
// a real tty that a port can open without a modem attached.
struct PtyMaster {
    int fd = -1;
    std::string slave;
    PtyMaster() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(fd);
        ::unlockpt(fd);
        // ptsname returns a pointer to static storage, so the path is copied into a string at
        // once.
        slave = ::ptsname(fd);
    }
    ~PtyMaster() { ::close(fd); }
};

struct Events {
    std::vector<std::string> seen;
    // Each handler appends one word, so the vector shows the order and number of events as well as
    // their kind. The handlers keep a pointer to this object, which therefore has to outlive their
    // delivery.
    void attach(LineDevice& d) {
        d.onTapiPortOpen = [this](LineDevice&) { seen.push_back("open"); };
        d.onTapiPortClose = [this](LineDevice&) { seen.push_back("close"); };
        d.onTapiFail = [this](LineDevice&) { seen.push_back("fail"); };
    }
};

struct LineDeviceTest : ::testing::Test {
    PtyMaster pty;
    evl::EventLoop loop;
    TtyPort port;
    void SetUp() override {
        setLineDeviceTable([this] {
            return std::vector<std::pair<std::string, std::string>>{
                {"Fax Modem A", pty.slave}, {"Gone Modem", "/dev/kv-no-such-tty"}};
        });
        port.setTapiMode(TapiMode::On);
        port.setAutoOpen(false);
    }
    // The table callback captures the fixture, so it is taken out before the fixture goes.
    void TearDown() override { setLineDeviceTable(nullptr); }
};

}  // namespace

TEST_F(LineDeviceTest, OpenAndCloseArriveAsEventsOnTheLoop) {
    LineDevice dev(loop);
    Events ev;
    ev.attach(dev);
    dev.setComPort(&port);
    dev.setSelectedDevice("fax modem a");  // names match without case

    EXPECT_EQ(port.open(), ecNotOpenedByTapi);  // a TAPI port opens only through its line
    dev.openTapiPort();
    EXPECT_TRUE(ev.seen.empty());  // not inside the call
    loop.processPending();
    EXPECT_EQ(ev.seen, std::vector<std::string>{"open"});
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.devicePath(), pty.slave);

    dev.closeTapiPort();
    loop.processPending();
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"open", "close"}));
    EXPECT_FALSE(port.isOpen());
}

TEST_F(LineDeviceTest, FailuresArriveAsTapiFail) {
    struct Case {
        const char* device;
        bool withPort;
        int error;
    };
    // An unknown name fails with ecBadId, a known name whose tty does not exist with ecNoDevice.
    // The last case uses a good name, so only the missing port can be the cause.
    const Case cases[] = {
        {"No Such Line", true, ecBadId},
        {"Gone Modem", true, ecNoDevice},
        {"Fax Modem A", false, ecPortNotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        LineDevice dev(loop);
        Events ev;
        ev.attach(dev);
        if (c.withPort) dev.setComPort(&port);
        dev.setSelectedDevice(c.device);
        dev.openTapiPort();
        loop.processPending();
        EXPECT_EQ(ev.seen, std::vector<std::string>{"fail"});
        EXPECT_EQ(dev.lastError(), c.error);
        EXPECT_FALSE(dev.lineOpen());
    }
}

TEST_F(LineDeviceTest, LineHeldByAnotherPortFails) {
    // This port is not in TAPI mode, so it opens the tty directly by path and holds it before the
    // line device tries.
    TtyPort other;
    other.setDevicePath(pty.slave);
    ASSERT_EQ(other.open(), ecOK);
    LineDevice dev(loop);
    Events ev;
    ev.attach(dev);
    dev.setComPort(&port);
    dev.setSelectedDevice("Fax Modem A");
    dev.openTapiPort();
    loop.processPending();
    EXPECT_EQ(ev.seen, std::vector<std::string>{"fail"});
    EXPECT_EQ(dev.lastError(), ecAlreadyOpen);
}

TEST_F(LineDeviceTest, EventsOfADestroyedDeviceAreDropped) {
    // Declared outside the block so that it outlives the device; a late event would be recorded
    // here instead of touching a dead object.
    Events ev;
    {
        LineDevice dev(loop);
        ev.attach(dev);
        dev.setComPort(&port);
        dev.setSelectedDevice("Fax Modem A");
        dev.openTapiPort();
    }
    loop.processPending();
    EXPECT_TRUE(ev.seen.empty());
    EXPECT_FALSE(port.isOpen());  // the device closed the line it had opened
}

TEST(LineDeviceTable, ReadsTheLineDevicesSection) {
    kvtest::TempDir dir;
    // "Broken" has no path and "X" stands in another section, so neither may turn up as a line.
    kvtest::writeFile(dir / "s.ini", "[LineDevices]\nUSB Modem=/dev/ttyUSB0\nBroken=\n[Other]\nX=/dev/ttyS0\n");
    setLineDeviceTable(iniLineDeviceTable((dir / "s.ini").string()));
    EXPECT_EQ(lineDeviceNames(), std::vector<std::string>{"USB Modem"});
    EXPECT_EQ(lineDevicePath("usb modem"), "/dev/ttyUSB0");
    EXPECT_EQ(lineDevicePath("X"), "");
    // The table is shared by the whole process, so it is cleared for the tests that follow.
    setLineDeviceTable(nullptr);
    EXPECT_TRUE(lineDeviceNames().empty());
}
