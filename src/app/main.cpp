// Program entry of the fax network server: one server per machine, then the start-up of
// the main window (database, threads, modems) and the event loop until the session ends.
// A second start asks the running server to show its window and ends at once, creating
// nothing. `--headless` runs the same server without a display: prompts are answered as
// the settings file's "Prompts" section says and logged, and SIGTERM or SIGINT end the
// session the way a system shutdown does.
#include "delivery/realservices.h"
#include "maintenance/realservices.h"
#include "platform/evl.h"
#include "platform/ignored.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "platform/singleinstance.h"
#include "platform/worker.h"
#include "server/core/stopbounds.h"
#include "server/main.h"
#include "common/threadmsgs.h"
#include "storage/datamod.h"
#include "storage/settings.h"

#ifdef KV_HAVE_UI
#include "desktop.h"
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pthread.h>
#include <thread>

namespace {

using namespace kv;

// The window of a headless run: it records what the core asks of it and says so when a
// second start asks to be shown.
class HeadlessView : public server::RecordingAdminView {
public:
    bool started = false;  // the start-up's own showing says nothing
    void ShowMainWindow() override {
        RecordingAdminView::ShowMainWindow();
        if (started)
            std::fprintf(stderr, "%s: show request received; no window in a headless run\n",
                         server::TFmKVServer2Main::kTitle);
    }
};

// Answers of an unattended run, from section "Prompts" of the settings file: "YesNo" and
// "OkCancel" ("1" answers Yes / OK). Without them every question is answered No / Cancel,
// so nothing is ever destroyed or ended on a guess.
HeadlessPrompter::Answers configuredAnswers() {
    HeadlessPrompter::Answers a;
    try {
        IniFile ini(GetSettingsIniPath());
        a.yesNo = ini.readBool("Prompts", "YesNo", false);
        a.okCancel = ini.readBool("Prompts", "OkCancel", false);
    } catch (const std::exception&) {
        kv::ignoreError("an unreadable settings file gives the safe answers; the start-up reports the file");
    }
    return a;
}

const char* kindName(PromptKind k) {
    switch (k) {
        case PromptKind::Info: return "Information";
        case PromptKind::Warning: return "Warning";
        case PromptKind::Error: return "Error";
        case PromptKind::YesNo: return "Question";
        case PromptKind::OkCancel: return "Question";
        default: return "Prompt";
    }
}

// Echoes the message log, the thread messages and the senders' call status on standard
// error, one line each.
void echoLogs(server::TFmKVServer2Main& window) {
    window.senderStatusEcho = [&window](const std::string& line) {
        const auto now = window.Now();
        std::fprintf(stderr, "[%s   %s] %s\n", shortDateText(now).c_str(),
                     server::ClockTimeWithMilliseconds(now).c_str(), line.c_str());
    };
    window.messageLog.changed.subscribe([&window] {
        if (!window.messageLog.lines().empty()) std::fprintf(stderr, "%s\n", window.messageLog.lines().back().c_str());
    });
    for (auto* lineWindow : {&window.FmSplash, &window.FmShutdown}) {
        auto shown = std::make_shared<size_t>(0);
        lineWindow->changed.subscribe([lineWindow, shown] {
            const auto& lines = lineWindow->lines();
            if (*shown > lines.size()) *shown = 0;  // opened again
            for (; *shown < lines.size(); ++*shown)
                std::fprintf(stderr, "%s: %s\n", lineWindow->caption().c_str(), lines[*shown].c_str());
        });
    }
    auto printed = std::make_shared<std::map<std::string, size_t>>();
    window.threadMessages.changed.subscribe([&window, printed] {
        for (const auto& node : window.threadMessages.nodes()) {
            size_t& done = (*printed)[node.source];
            if (done > node.rows.size()) done = node.rows.empty() ? 0 : node.rows.size() - 1;  // pruned
            for (; done < node.rows.size(); ++done)
                std::fprintf(stderr, "[%s] %s: %s\n", node.rows[done].time.c_str(), node.source.c_str(),
                             node.rows[done].text.c_str());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else {
            std::fprintf(stderr, "usage: kvserver [--headless]\n");
            return 2;
        }
    }
#ifdef KV_HAVE_UI
    if (!headless && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s: no display; use --headless to run without one\n", server::TFmKVServer2Main::kTitle);
        return 2;
    }
#else
    headless = true;
#endif

    // SIGTERM and SIGINT end the session; blocked before any thread starts, so that one
    // thread takes them and hands them to the loop.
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
    if (outcome == SingleInstance::Outcome::NotOurs) {
        // Not a server of ours to show: someone else's file (or a link) holds the name.
        std::fprintf(stderr,
                     "%s: the lock file %s belongs to another account or is not a plain file; this server does not "
                     "start\n",
                     server::TFmKVServer2Main::kTitle, lockFile.c_str());
        return 1;
    }

    int exitCode = 0;
    std::atomic<bool> ending{false};
    std::function<void()> endSession;  // set once the window exists; runs on the loop thread
    const auto sessionEnd = loop.addTarget("SessionEnd", [&endSession](evl::Message&) -> intptr_t {
        if (endSession) endSession();
        return 0;
    });
    std::thread signalWaiter([&endSignals, &loop, &ending, sessionEnd] {
        for (;;) {
            int sig = 0;
            sigwait(&endSignals, &sig);
            if (ending) return;
            loop.post(sessionEnd, evl::Message(1));
        }
    });

    {
        server::TFmKVServer2Main* windowPtr = nullptr;
        std::shared_ptr<Prompter> prompts;
#ifdef KV_HAVE_UI
        std::unique_ptr<app::Desktop> desktop;
        if (!headless) {
            desktop = std::make_unique<app::Desktop>(argc, argv, loop);
            prompts = desktop->prompter();
        }
#endif
        if (!prompts) {
            prompts = std::make_shared<HeadlessPrompter>(configuredAnswers(), [&windowPtr](PromptKind k, const std::string& text) {
                std::fprintf(stderr, "%s: %s\n", kindName(k), text.c_str());
                if (windowPtr) windowPtr->LogMessage(std::string("[Prompt] ") + kindName(k) + ": " + text);
            });
        }
        setPrompter(prompts);

        HeadlessView headlessView;
        server::AdminView* view = &headlessView;
#ifdef KV_HAVE_UI
        if (desktop) view = &desktop->view();
#endif
        delivery::RealDeliveryServices delivery;
        maintenance::RealMaintenanceServices maintenance;
        server::TFmKVServer2Main window(
            server::ServerParts{loop, prompter(), db::dm, *view, delivery, maintenance, evl::workerRegistry()});
        windowPtr = &window;
        echoLogs(window);
#ifdef KV_HAVE_UI
        if (desktop) desktop->attach(window);
#endif
        window.runtime().closed = [&] {
            loop.quit();
#ifdef KV_HAVE_UI
            if (desktop) desktop->quit();
#endif
        };
        // A session end during the start-up waits for it: its questions are dismissed, and
        // the close runs once the start-up has returned, never under it.
        bool starting = true, endAsked = false;
        endSession = [&] {
            prompts->endSession();
            if (starting) endAsked = true;
            else window.runtime().WMQueryEndSession();
        };

        bool run = true;
        bool started = false;
        try {
            started = window.runtime().FormCreate();
        } catch (const std::exception& e) {
            // An exception that leaves the start-up ends the program once it has been shown.
            const std::string text = std::string("Startup Exception: ") + e.what();
            window.LogMessage("[FormCreate] " + text);
            prompts->error(text);
            run = false;
            exitCode = 1;
            if (window.modems().FaxSenders || window.modems().FaxReceivers || window.modems().ComPortList) {
                window.SessionEnding = true;
                try {
                    window.runtime().PerformShutdownSequence();
                } catch (const std::exception&) {
                    kv::ignoreError("each failure of the shutdown sequence has been logged by the sequence");
                }
            }
        }
        starting = false;
        headlessView.started = true;
        if (run && window.runtime().TerminateRequested) {
            run = false;
            // Ended by the session's end during the start-up, not by a failure.
            exitCode = endAsked ? 0 : 1;
        } else if (run && !started && headless) {
            // Unattended, a server that could not start has no one to show its window to.
            run = false;
            exitCode = 1;
        }
        if (exitCode != 0)
            std::fprintf(stderr, "%s: the start-up failed (see the lines above); the server ends\n",
                         server::TFmKVServer2Main::kTitle);
        if (run && endAsked) window.runtime().WMQueryEndSession();
        if (run) {
#ifdef KV_HAVE_UI
            if (desktop) desktop->exec();
            else loop.run();
#else
            loop.run();
#endif
        }
        // The stop's last share: what its sequence left running ends now or with the process.
        window.workers().StopAllThreads(server::stopbounds::kFinalJoin);
        endSession = nullptr;  // a late signal finds no window
        db::dm.closeAll();
#ifdef KV_HAVE_UI
        if (desktop) desktop->detach();
#endif
        windowPtr = nullptr;
        setPrompter(nullptr);
    }

    ending = true;
    pthread_kill(signalWaiter.native_handle(), SIGTERM);  // ends the waiter when no signal came
    signalWaiter.join();
    loop.removeTarget(sessionEnd);
    instance.reset();
    return exitCode;
}
