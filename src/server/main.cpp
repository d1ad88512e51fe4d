// The main window's life: the hidden thread window made first, the main window's own
// target and the timers made with it, and the main window's procedure for the messages it
// posts to itself.
#include "server/main.h"

#include "platform/sharedfiles.h"

namespace kv::server {

using namespace std::chrono_literals;

namespace {
// A line for the message log from another thread.
constexpr uint32_t kLogLineMessage = evl::kUserMessageBase + 1023;
struct LogLine : evl::Payload {
    explicit LogLine(std::string t) : text(std::move(t)) {}
    std::string text;
};
}  // namespace

TFmKVServer2Main::TFmKVServer2Main(ServerParts parts)
    : loop_(parts.loop),
      prompter_(parts.prompter),
      dm_(parts.dm),
      view_(parts.view),
      delivery_(parts.delivery),
      maintenance_(parts.maintenance),
      workers_(parts.workers) {
    // The thread window exists before any worker thread can be told about it.
    ThreadWindow = loop_.addTarget(kThreadWindowName, [this](evl::Message& m) { return ThreadMessageWndProc(m); });
    MainWindow = loop_.addTarget(kClassName, [this](evl::Message& m) { return MainWindowProc(m); });
    // Links planted in the data folder are named in the message log, whichever thread met them.
    linkRefusalTicket_ = setLinkRefusalSink([this, &loop = loop_, target = MainWindow](const std::string& line) {
        if (loop.isLoopThread())
            LogMessage(line);
        else
            loop.post(target, evl::Message(kLogLineMessage, 0, 0, std::make_unique<LogLine>(line)));
    });
    PurgeInTimer = std::make_unique<evl::Timer>(loop_, [this] { PurgeInTimerTimer(); }, 60000ms, false);
    PurgeOutTimer = std::make_unique<evl::Timer>(loop_, [this] { PurgeOutTimerTimer(); }, 60000ms, false);
}

TFmKVServer2Main::~TFmKVServer2Main() {
    clearLinkRefusalSink(linkRefusalTicket_);
    // A window that goes without its shutdown sequence: the components of the records work
    // on the ports, so the records go before the ports, whatever the member order.
    FreeSenders();
    FreeReceivers();
    ComPortList.reset();
    TapiDeviceList.reset();
    // Reports that still arrive find no window and are freed by the loop.
    loop_.removeTarget(MainWindow);
    loop_.removeTarget(ThreadWindow);
    PurgeInTimer.reset();
    PurgeOutTimer.reset();
    AutoBackupTimer.reset();
    ArchiveTimer.reset();
    RemoteAssistantTimer.reset();
    HtmlTimer.reset();
    for (auto* t : {&MailerThread, &PrinterThread, &PurgeInThread, &PurgeOutThread, &ArchiveThread,
                    &RemoteAssistantThread})
        if (*t) (*t)->quit();
    if (BackupThread) BackupThread->quit();
    if (HtmlThread) HtmlThread->quit();
}

void TFmKVServer2Main::setNow(LogClock now) {
    Now = now;
    messageLog.setClock(now);
    threadMessages.setClock(std::move(now));
}

intptr_t TFmKVServer2Main::MainWindowProc(evl::Message& m) {
    switch (m.id) {
        case WM_SHOWSERVER:
            WmShowMainWindow();
            break;
        case WM_RESTARTRECEIVER:
            WmRestartReceiver(static_cast<int>(m.wparam));
            break;
        case WM_RECEIVESTATUS:
            WmReceiveStatus(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            break;
        case WM_RECEIVELOG:
            WmReceiveLog(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            break;
        case WM_RECEIVEFINISHED:
            WmReceiveFinished(static_cast<int>(m.wparam));
            break;
        case WM_FORWARDTOFAX:
            if (auto request = m.takePayload<TForwardRequest>()) ForwardToFaxJobs(static_cast<int>(m.wparam), *request);
            break;
        case WM_SENDAVAILABLEFAXES:
            WmSendAvailableFaxes();
            break;
        case WM_SENDFINISHED:
            WmSendFinished(m);
            break;
        case kLogLineMessage:
            if (auto* line = m.payloadAs<LogLine>()) LogMessage(line->text);
            break;
        // The roads' own messages (send and receive finished, restart, queue scan, receive
        // status and log, forward to fax, tree selection) are routed here by their files.
        default:
            break;
    }
    return 0;
}

void TFmKVServer2Main::WmShowMainWindow() {
    view_.ShowMainWindow();
}

}  // namespace kv::server
