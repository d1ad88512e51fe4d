// A main window on a manual clock with fake worker threads: each fake reports ready (posted
// or sent) or stays silent, may hang before it reads its queue, and keeps the numbers of the
// messages it took. The fixture joins every fake at the end.
#pragma once

#include <gtest/gtest.h>

#include "delivery/services.h"
#include "maintenance/services.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "server/main.h"
#include "server_data.h"
#include "storage/settings.h"
#include "support/tempdir.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace kvtest {

using namespace std::chrono_literals;
using kv::evl::Message;

using WorkerThread = kv::server::Workers::Thread;

// Puts a worker in the middle of a run the way the server starts one: the thread started
// (with the fakes, one that takes the work and never reports the run's end), then its
// timer's tick hands it the run. The run's end report (WM_RACOMPLETE, WM_ARCHIVECOMPLETE,
// WM_HTMLFINISHED, WM_BACKUPCOMPLETE or WM_BACKUPFAILED) to the thread window ends it.
// The thread's ready report comes in real time: a virtual clock stands still meanwhile.
inline void startRun(kv::server::Workers& workers, WorkerThread which, kv::ManualClock* clock = nullptr) {
    const bool autoAdvance = clock && clock->autoAdvance();
    if (clock) clock->setAutoAdvance(false);
    switch (which) {
        case WorkerThread::RemoteAssistant:
            workers.EnableRemoteAssistant(true);
            workers.RemoteAssistantTimerTimer();
            break;
        case WorkerThread::Archive:
            workers.EnableArchiveThread(true);
            workers.ArchiveTimerTimer();
            break;
        case WorkerThread::Html:
            workers.EnableHtmlReportUpdater(true);
            workers.HtmlTimerTimer();
            break;
        case WorkerThread::Backup:
            workers.SetAutoBackupTimer(true);
            workers.AutoBackupTimerTimer();
            break;
        default:
            ADD_FAILURE() << "no run to start for this thread";
    }
    if (clock) clock->setAutoAdvance(autoAdvance);
}

// The message log's lines without their time stamp.
inline std::vector<std::string> untimedLines(const kv::server::TFmKVServer2Main& w) {
    std::vector<std::string> out;
    for (auto& l : w.messageLog.lines()) {
        auto p = l.find(" ]");
        out.push_back(p == std::string::npos ? l : l.substr(p + 2));
    }
    return out;
}

// Dispatches `loop` until `pred` holds or `bound` of real time passed (worker threads run
// in real time, whatever clock the loop has).
inline bool settleLoop(kv::evl::EventLoop& loop, const std::function<bool()>& pred,
                       std::chrono::seconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.processPending();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// How a fake thread behaves.
struct FakeSpec {
    uint32_t readyId = 0;   // report sent or posted at start; 0 reports nothing
    bool sendReady = false; // the backup and archive threads send and wait for the answer
    std::string ack;        // its quit acknowledgement
    bool hang = false;      // waits for release() before it reads its queue
    uint32_t firstPost = 0; // posted to the thread window before the ready report
};

// Lets hanging fakes go on; shared by all fakes of a test.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return open; });
    }
};

// What a test reads of any fake.
struct Probe {
    virtual ~Probe() = default;
    virtual std::vector<uint32_t> taken() const = 0;
    bool took(uint32_t id) const {
        for (auto t : taken())
            if (t == id) return true;
        return false;
    }
};

template <class Base>
class FakeThread : public Base, public Probe {
public:
    FakeThread(std::string name, kv::evl::EventLoop& loop, FakeSpec spec, Gate& gate)
        : Base(std::move(name), loop), spec_(std::move(spec)), gate_(gate) {
        this->setQuitAcknowledgement(spec_.ack);
    }
    std::vector<uint32_t> taken() const override {
        std::lock_guard<std::mutex> g(m_);
        return taken_;
    }

protected:
    void execute() override {
        if (spec_.firstPost) this->postToMain(Message(spec_.firstPost));
        if (spec_.readyId)
            this->reportReady(Message(spec_.readyId),
                              spec_.sendReady ? std::optional<kv::Duration>(std::chrono::seconds(30)) : std::nullopt);
        if (spec_.hang) gate_.wait();
        Message m;
        while (this->getMessage(m)) {
            std::lock_guard<std::mutex> g(m_);
            taken_.push_back(m.id);
        }
    }

private:
    FakeSpec spec_;
    Gate& gate_;
    mutable std::mutex m_;
    std::vector<uint32_t> taken_;
};

// A made fake: the thread and what it took.
struct Made {
    std::shared_ptr<kv::evl::Worker> worker;
    Probe* probe = nullptr;
    kv::evl::Worker* operator->() const { return worker.get(); }
    explicit operator bool() const { return worker != nullptr; }
    bool took(uint32_t id) const { return probe->took(id); }
    std::vector<uint32_t> taken() const { return probe->taken(); }
    template <class T>
    std::shared_ptr<T> as() const {
        return std::dynamic_pointer_cast<T>(worker);
    }
};

// Makes fakes by thread kind; a kind without a spec gets the defaults the real class has.
class FakeServices : public kv::delivery::DeliveryServices, public kv::maintenance::MaintenanceServices {
public:
    std::map<std::string, FakeSpec> specs;
    std::map<std::string, std::vector<Made>> made;
    Gate gate;

    FakeSpec spec(const std::string& kind, FakeSpec fallback) {
        auto it = specs.find(kind);
        return it == specs.end() ? fallback : it->second;
    }
    template <class Base>
    std::shared_ptr<FakeThread<Base>> make(const std::string& kind, const std::string& name, kv::evl::EventLoop& loop,
                                           FakeSpec fallback) {
        auto t = std::make_shared<FakeThread<Base>>(name, loop, spec(kind, fallback), gate);
        made[kind].push_back(Made{t, t.get()});
        return t;
    }
    Made last(const std::string& kind) {
        auto& v = made[kind];
        return v.empty() ? Made{} : v.back();
    }
    // The fake behind a thread the main window holds.
    Made find(const std::shared_ptr<kv::evl::Worker>& w) {
        for (auto& [k, v] : made)
            for (auto& m : v)
                if (m.worker == w) return m;
        return {};
    }

    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop& l, const kv::mail::MailerSettings&) override {
        return make<kv::evl::Worker>("mailer", "Mailer Thread", l, {0, false, "Quit Acknowledged"});
    }
    std::shared_ptr<kv::evl::Worker> MakePrinterThread(kv::evl::EventLoop& l, const kv::delivery::PrinterSettings&) override {
        return make<kv::evl::Worker>("printer", "Printer Thead", l, {});
    }
    std::shared_ptr<kv::evl::Worker> MakeSUpdaterThread(kv::evl::EventLoop& l, const kv::delivery::SUpdaterSettings& s) override {
        return make<kv::evl::Worker>("supdater", kv::server::sentUpdaterSource(s.modemNumber), l,
                                     {0, false, "WM_QUIT Acknowledged"});
    }
    std::shared_ptr<kv::evl::Worker> MakeRUpdaterThread(kv::evl::EventLoop& l, const kv::delivery::RUpdaterSettings& s) override {
        return make<kv::evl::Worker>("rupdater", kv::server::recvUpdaterSource(s.modemNumber), l,
                                     {0, false, "WM_QUIT Acknowledged"});
    }
    std::shared_ptr<kv::evl::Worker> MakeRemoteAssistantThread(kv::evl::EventLoop& l,
                                                               const kv::delivery::RemoteAssistantSettings&) override {
        return make<kv::evl::Worker>("ra", "Remote Assistant", l, {kv::server::WM_RAREADY, false, "Quit Acknowledged"});
    }
    bool MakeIncomingReceipt(std::unique_ptr<kv::server::TIReceiptRecord>, const std::string&, bool, bool,
                             std::string&) override {
        return true;
    }
    bool MakeOutgoingReceipt(std::unique_ptr<kv::server::TOReceiptRecord>, const std::string&, bool, bool,
                             std::string&) override {
        return true;
    }
    std::shared_ptr<kv::evl::Worker> MakePurgeIncomingThread(kv::evl::EventLoop& l, const kv::maintenance::PurgeSettings&) override {
        return make<kv::evl::Worker>("purgein", "Auto Purge Thread (Incoming)", l, {kv::server::WM_PURGEINREADY, false, ""});
    }
    std::shared_ptr<kv::evl::Worker> MakePurgeOutgoingThread(kv::evl::EventLoop& l, const kv::maintenance::PurgeSettings&) override {
        return make<kv::evl::Worker>("purgeout", "Auto Purge Thread (Outgoing)", l, {kv::server::WM_PURGEOUTREADY, false, ""});
    }
    std::shared_ptr<kv::maintenance::BackupThreadBase> MakeBackupThread(kv::evl::EventLoop& l,
                                                                        const kv::maintenance::BackupSettings&) override {
        return make<kv::maintenance::BackupThreadBase>("backup", "Auto Backup Thread", l,
                                                       {kv::server::WM_BACKUPREADY, true, "WM_QUIT Acknowledged"});
    }
    std::shared_ptr<kv::evl::Worker> MakeArchiveThread(kv::evl::EventLoop& l, const kv::maintenance::ArchiveSettings&) override {
        return make<kv::evl::Worker>("archive", "Auto Archive Thread", l,
                                     {kv::server::WM_ARCHIVEREADY, true, "Quit Acknowledged"});
    }
    std::shared_ptr<kv::maintenance::HtmlThreadBase> MakeHtmlThread(kv::evl::EventLoop& l,
                                                                    const kv::maintenance::HtmlSettings&) override {
        return make<kv::maintenance::HtmlThreadBase>("html", "Html Report Updater", l,
                                                     {kv::server::WM_HTMLREADY, false, "Quit Acknowledged"});
    }
};

// A main window on the manual clock over a fresh data folder: the loop, the data module,
// the recording window and the fake threads it works with, and its wall time.
class RuntimeRig : public ::testing::Test {
protected:
    explicit RuntimeRig(const std::string& dirPrefix) : dir(dirPrefix) {}
    // Makes the window (the folders made first), with `maintenance` as its maintenance
    // services and the rig's wall time as its clock.
    void makeWindow(kv::maintenance::MaintenanceServices& maintenance) {
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, maintenance, registry});
        w->setNow([this] { return wall(); });
    }

    // Local wall time: `wallStart` plus the manual clock's progress.
    kv::TDateTime wall() const {
        const double secs = std::chrono::duration<double>(clock.now() - start).count();
        return wallStart + secs / 86400.0;
    }

    TempDir dir;
    std::optional<ServerFolders> folders;
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), false};
    const kv::TimePoint start = clock.now();
    kv::TDateTime wallStart = kv::encodeDateTime({2024, 3, 15, 1, 59, 0});
    kv::evl::EventLoop loop{clock};
    kv::evl::WorkerRegistry registry{clock};
    kv::HeadlessPrompter prompter;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    FakeServices fakes;
    std::unique_ptr<kv::server::TFmKVServer2Main> w;
};

class RuntimeTest : public RuntimeRig {
protected:
    RuntimeTest() : RuntimeRig("kvruntime") {}
    void SetUp() override {
        folders.emplace(dir);
        makeWindow(fakes);
    }
    void TearDown() override {
        clock.setAutoAdvance(false);  // the fakes' ends are real events, not deadlines
        fakes.gate.release();
        EXPECT_TRUE(w->workers().StopAllThreads(10s).empty());
        w.reset();
        folders.reset();
    }

    // Dispatches for up to 10 s of real time until pred() holds; the clock stands still.
    bool settle(const std::function<bool()>& pred) { return settleLoop(loop, pred); }
};

}  // namespace kvtest
