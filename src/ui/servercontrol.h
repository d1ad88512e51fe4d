// What the main window asks of the server core. The window talks to the core only through
// this; the program wires it to the core's owners, tests give a fake.
#pragma once

#include "common/modemnumbers.h"
#include "ui/commands.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kv::db {
class Tdm;
}
namespace kv::server {
class Admin;
class MessageLog;
class ThreadMessages;
class ThreadStatus;
class ModemStatusView;
}  // namespace kv::server

namespace kv::ui {

class ServerControl {
public:
    virtual ~ServerControl() = default;

    // The running server's administration owner: the operations the window's commands ask
    // for. Null for a window without a running server.
    virtual server::Admin* admin() { return nullptr; }

    // The main thread's data module whose tables the grids show.
    virtual db::Tdm& data() = 0;
    virtual std::filesystem::path dataFolder() const = 0;
    virtual std::filesystem::path programFolder() const = 0;

    // The views the core fills.
    virtual server::MessageLog& messageLog() = 0;
    virtual server::ThreadMessages& threadMessages() = 0;
    virtual server::ThreadStatus& threadStatus() = 0;
    virtual server::ModemStatusView& modemStatus() = 0;
    virtual void refreshModemStatus() = 0;
    virtual void refreshThreadStatus() = 0;

    // "Pause / Resume": true pauses the queue scans, false resumes them. `paused` is the
    // button's state, which the core also holds down around the database utilities.
    virtual void setPaused(bool paused) = 0;
    virtual bool paused() const = 0;
    virtual void reinitializeAllModems() = 0;
    // The rich hint of the Pause / Resume button for the core's pause state.
    virtual std::string pauseButtonHint() const { return {}; }
    // The "Monitoring ?" switch of a modem's row in the Modem Status view.
    virtual void setMonitoring(int modemNumber, bool on) = 0;
    // "Save Messages..." of the message log and of the thread messages; "Clear Messages".
    virtual void saveMessageLog() = 0;
    virtual void clearMessageLog() = 0;
    virtual void saveThreadMessages() = 0;

    // The fax timer (the queue scans) off, or on again when senders exist, for the command
    // named `caller`; commands that work through many rows keep the queue quiet so.
    virtual void setFaxTimer(const std::string& /*caller*/, bool /*on*/) {}

    // Set while the job scan's due-job query runs: job-editing commands stay disabled.
    virtual bool scanningJobs() const = 0;
    // F2EmailEnabled or F2EmailSelectiveEnabled.
    virtual bool emailForwardingEnabled() const = 0;
    // Whether the typed text is the administrator password of the options row; an empty
    // administrator password matches nothing. The password itself never leaves the core.
    virtual bool isAdministratorPassword(const std::string& typed) const = 0;

    // Bytes moved by each modem since start-up, indexed by modem number (0 unused).
    using UsageCounters = PerModem<int64_t>;
    virtual UsageCounters sentBytesByModem() const = 0;
    virtual UsageCounters receivedBytesByModem() const = 0;
    // Whether a grid expands its rows to show all data: the settings "JobGridAutoRow",
    // "SendGridAutoRow" and "RecvGridAutoRow".
    virtual bool gridAutoRow(const std::string& key) const = 0;
    // "Bar Style" as the settings hold it (0 standard .. 4); the desktop's own look unless told.
    virtual int32_t barStyle() const { return 0; }
    virtual void setGridAutoRow(const std::string& key, bool on) = 0;

    // Rows of the modems table.
    virtual int modemCount() = 0;

    // Commands whose handlers live with the core or other windows (Exit, Settings,
    // PurgeFaxes, ...): the window only asks for them.
    virtual void run(Command command) = 0;
};

}  // namespace kv::ui
