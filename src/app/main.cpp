// Program entry of the fax network server: one server per machine, then the main window's
// state on the main event loop until the session ends. A second start asks the running
// server to show its window and ends at once, creating nothing.
#include "platform/evl.h"
#include "platform/prompter.h"
#include "platform/singleinstance.h"
#include "platform/worker.h"
#include "server/main.h"
#include "server/threadmsgs.h"
#include "storage/datamod.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace {

using namespace kv;

// The window of a headless run: it records what the core asks of it and says so when a
// second start asks to be shown.
class HeadlessView : public server::RecordingAdminView {
public:
    void ShowMainWindow() override {
        RecordingAdminView::ShowMainWindow();
        std::fprintf(stderr, "%s: show request received; no window in a headless run\n", server::TFmKVServer2Main::kTitle);
    }
};

// The worker threads are not plugged in yet: every factory makes none, so the core runs
// without them as it does when a thread fails to start.
class NoThreads : public delivery::DeliveryServices, public maintenance::MaintenanceServices {
public:
    std::shared_ptr<evl::Worker> MakeMailerThread(evl::EventLoop&, const delivery::MailerSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakePrinterThread(evl::EventLoop&, const delivery::PrinterSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakeSUpdaterThread(evl::EventLoop&, const delivery::SUpdaterSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakeRUpdaterThread(evl::EventLoop&, const delivery::RUpdaterSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakeRemoteAssistantThread(evl::EventLoop&,
                                                           const delivery::RemoteAssistantSettings&) override {
        return {};
    }
    bool MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord>, const std::string&, bool, bool,
                             std::string& error) override {
        error = "Receipts are not available";
        return false;
    }
    bool MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord>, const std::string&, bool, bool,
                             std::string& error) override {
        error = "Receipts are not available";
        return false;
    }
    std::shared_ptr<evl::Worker> MakePurgeIncomingThread(evl::EventLoop&, const maintenance::PurgeSettings&) override {
        return {};
    }
    std::shared_ptr<evl::Worker> MakePurgeOutgoingThread(evl::EventLoop&, const maintenance::PurgeSettings&) override {
        return {};
    }
    std::shared_ptr<maintenance::BackupThreadBase> MakeBackupThread(evl::EventLoop&,
                                                                    const maintenance::BackupSettings&) override {
        return {};
    }
    std::shared_ptr<evl::Worker> MakeArchiveThread(evl::EventLoop&, const maintenance::ArchiveSettings&) override {
        return {};
    }
    std::shared_ptr<maintenance::HtmlThreadBase> MakeHtmlThread(evl::EventLoop&, const maintenance::HtmlSettings&) override {
        return {};
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    (void)headless;  // no desktop window exists yet: every run is headless for now

    // SIGTERM and SIGINT end the session; blocked before any thread starts, so that one
    // thread takes them and asks the loop to stop.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    evl::EventLoop loop;
    const auto lockFile = SingleInstance::defaultLockFile();
    SingleInstance::Outcome outcome;
    auto instance = SingleInstance::acquire(lockFile, outcome, [&loop](uint32_t message) {
        if (message != server::WM_SHOWSERVER) return;
        if (const auto window = loop.find(server::TFmKVServer2Main::kClassName))
            loop.post(window, evl::Message(message));
    });
    if (outcome == SingleInstance::Outcome::AnotherRuns) {
        SingleInstance::signalRunning(lockFile, server::WM_SHOWSERVER);
        return 0;
    }

    std::thread signalWaiter([&endSignals, &loop] {
        int sig = 0;
        sigwait(&endSignals, &sig);
        loop.quit();
    });

    {
        HeadlessView view;
        NoThreads threads;
        server::TFmKVServer2Main window(
            server::ServerParts{loop, prompter(), db::dm, view, threads, threads, evl::workerRegistry()});
        window.messageLog.changed.subscribe([&window] {
            std::fprintf(stderr, "%s\n", window.messageLog.lines().back().c_str());
        });
        // The start-up sequence (data folder, database, devices, threads) runs here.
        std::fprintf(stderr, "%s: the server core is not assembled yet; the window's state runs until the session ends.\n",
                     server::TFmKVServer2Main::kTitle);
        loop.run();
        if (!window.StopAllThreads(std::chrono::seconds(5)).empty()) {
            // A thread that did not end may still report to this loop: end the process
            // now rather than tear down what it uses.
            instance.reset();
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }

    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // ends the waiter when no signal came
    signalWaiter.join();
    instance.reset();
    return 0;
}
