// `ServerCore`: what every owner of the server core shares and nothing more: the event
// loop and its clock, the prompter, the data module, the administration window, the
// delivery and maintenance services, the worker registry, the two window targets, the
// activity views (message log, thread messages, thread status, splash and shutdown lines),
// the program's life flags every road reads, and the waits that keep the loop running.
// The owners (Workers, Modems, IncomingRoad, OutgoingRoad, Runtime) each hold it by
// reference; it knows none of them. Main thread only.
#pragma once

#include "delivery/services.h"
#include "maintenance/services.h"
#include "platform/clock.h"
#include "platform/evl.h"
#include "platform/prompter.h"
#include "platform/worker.h"
#include "server/core/adminview.h"
#include "server/core/logs.h"
#include "storage/datamod.h"

#include <functional>
#include <memory>
#include <string>

namespace kv::server {

class TSenderStatus;    // modems/sendstatus.h
class TReceiverStatus;  // modems/recvstatus.h

// What the main window works with; all outlive it.
struct ServerParts {
    evl::EventLoop& loop;
    Prompter& prompter;
    db::Tdm& dm;
    AdminView& view;
    delivery::DeliveryServices& delivery;
    maintenance::MaintenanceServices& maintenance;
    evl::WorkerRegistry& workers;  // every thread started here, joined within a bound at the end
};

class ServerCore {
public:
    explicit ServerCore(ServerParts parts);
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    evl::EventLoop& loop() const { return loop_; }
    Clock& clock() const { return loop_.clock(); }
    Prompter& prompter() const { return prompter_; }
    db::Tdm& dm() const { return dm_; }
    AdminView& view() const { return view_; }
    delivery::DeliveryServices& delivery() const { return delivery_; }
    maintenance::MaintenanceServices& maintenance() const { return maintenance_; }
    evl::WorkerRegistry& registry() const { return registry_; }

    // Local date and time for log stamps and the maintenance timers' dates (tests set it).
    LogClock Now = nowWithMilliseconds;
    void setNow(LogClock now);

    // ---- Event-loop targets ----------------------------------------------------------------
    evl::TargetId ThreadWindow = 0;  // hidden window every worker reports to
    evl::TargetId MainWindow = 0;    // the main window's own messages (WM_SHOWSERVER, road messages)

    // ---- Activity views (logs.cpp) ---------------------------------------------------------
    MessageLog messageLog;
    ThreadMessages threadMessages;
    ThreadStatus threadStatus;
    // Each new status of a sender's call, as "Fax Sender on Modem 1: Dialing... 200", for a
    // run without the status windows (the program prints them); unset, nothing is made.
    std::function<void(const std::string&)> senderStatusEcho;
    // The program's widgets of the send and receive status windows: each window a sender or
    // receiver record makes is given its view here; unset (no display), none is made.
    std::function<std::unique_ptr<StatusView>(TSenderStatus&)> senderStatusView;
    std::function<std::unique_ptr<StatusView>(TReceiverStatus&)> receiverStatusView;
    LineWindow FmSplash{"Korvel Fax Network Server"};
    LineWindow FmShutdown{"Performing Shutdown Sequence"};
    void LogMessage(const std::string& text) { messageLog.LogMessage(text); }
    void AddThreadMessage(const std::string& source, const std::string& text) {
        threadMessages.AddThreadMessage(source, text);
    }
    void AddShutdownLine(const std::string& text) { FmShutdown.addLine(text); }
    void SetSplashStatus(const std::string& text) { FmSplash.addLine(text); }
    void SetSplashProgress(int percent) { FmSplash.setProgress(percent); }

    // ---- The program's life, read by every road ----------------------------------------------
    bool Closing = false;
    bool ShutdownInProgress = false;
    // Set when the shutdown sequence begins; stopbounds.h shares out what is left of it.
    TimePoint StopDeadline{};
    // What is left of the stop's deadline less `keptForLater` (the shares of the steps
    // after the caller's); never negative.
    Duration StopTimeLeft(Duration keptForLater) const;
    bool SessionEnding = false;
    // Receive hand-offs running (a counter, so that a nested one cannot clear it early);
    // the shutdown waits for them.
    int HandOffInProgress = 0;
    // Work deferred to the top level holds this weakly and is dropped once the window is gone.
    std::shared_ptr<int> LifeToken = std::make_shared<int>(0);
    // Turns the fax timer (the queue scans) on or off for `name`; the runtime answers it.
    void SetFaxTimer(const std::string& name, bool on) {
        if (faxTimerSwitch) faxTimerSwitch(name, on);
    }
    std::function<void(const std::string&, bool)> faxTimerSwitch;

    // ---- Waits -------------------------------------------------------------------------------
    // The loop runs during every wait and may free records: a handler that waits holds a
    // modem number, never a record, port or table pointer, and looks the record up again.
    // Waits `n` ticks with the loop running.
    void WaitTicks(int n);
    // Waits with the loop running until `pred` holds or `bound` passed, in steps of `step` ticks.
    bool WaitTicksUntil(const std::function<bool()>& pred, Duration bound, int step);
    // Waits with the loop running; true when `flag` was set in time.
    bool waitFlag(const bool& flag, Duration bound);

private:
    evl::EventLoop& loop_;
    Prompter& prompter_;
    db::Tdm& dm_;
    AdminView& view_;
    delivery::DeliveryServices& delivery_;
    maintenance::MaintenanceServices& maintenance_;
    evl::WorkerRegistry& registry_;
};

}  // namespace kv::server
