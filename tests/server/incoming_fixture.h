// A main window over a real data folder (every table built from the build scripts) whose
// received-fax updaters are fakes that keep each TFaxUpdaterRecord they are handed. The
// receivers are made by hand (a receive component without a port) for the incoming road's
// unit tests; the emulator test initialises real devices instead.
#pragma once

#include "runtime_fixture.h"

#include "fax/format/apf.h"
#include "fax/format/mh.h"
#include "server/modems/recvstatus.h"
#include "storage/buildtables.h"
#include "storage/upgrade.h"

#include <map>
#include <regex>

namespace kvtest {

// A received-fax updater that keeps the records it takes. A mark posted after the window's
// messages is taken after them: once every mark is taken, nothing more is on its way.
class CatchingUpdater : public kv::evl::Worker {
public:
    CatchingUpdater(std::string name, kv::evl::EventLoop& loop, std::mutex& m,
                    std::vector<kv::server::TFaxUpdaterRecord>& caught)
        : Worker(std::move(name), loop), m_(m), caught_(caught) {
        setQuitAcknowledgement("WM_QUIT Acknowledged");
    }
    // Main thread. False when the thread takes no more messages.
    bool postMark() {
        if (quitTaken() || finished() || !post(kv::evl::Message(kMark))) return false;
        ++marksPosted_;
        return true;
    }
    bool marksTaken() const { return marksTaken_.load() >= marksPosted_; }

protected:
    void handleMessage(kv::evl::Message& message) override {
        if (message.id == kMark) ++marksTaken_;
        if (message.id != kv::server::WM_UPDATERECVINTHREAD) return;
        if (auto r = message.takePayload<kv::server::TFaxUpdaterRecord>()) {
            std::lock_guard<std::mutex> g(m_);
            caught_.push_back(*r);
        }
    }

private:
    static constexpr uint32_t kMark = kv::evl::kUserMessageBase + 0x7000;  // no updater message
    std::mutex& m_;
    std::vector<kv::server::TFaxUpdaterRecord>& caught_;
    int marksPosted_ = 0;
    std::atomic<int> marksTaken_{0};
};

class IncomingServices : public FakeServices {
public:
    bool noUpdater = false;  // the factory makes no received-fax updater
    std::shared_ptr<kv::evl::Worker> MakeRUpdaterThread(kv::evl::EventLoop& l,
                                                        const kv::delivery::RUpdaterSettings& s) override {
        if (noUpdater) return nullptr;
        auto u = std::make_shared<CatchingUpdater>(kv::server::recvUpdaterSource(s.modemNumber), l, m, records);
        updaters.push_back(u);
        return u;
    }
    std::vector<kv::server::TFaxUpdaterRecord> caught() {
        std::lock_guard<std::mutex> g(m);
        return records;
    }
    // A mark to every updater that still takes messages; true once each took its marks.
    void markUpdaters() {
        marked.clear();
        for (auto& weak : updaters)
            if (auto u = weak.lock(); u && u->postMark()) marked.push_back(u);
    }
    bool marksTaken() const {
        for (auto& u : marked)
            if (!u->marksTaken()) return false;
        return true;
    }
    std::vector<std::weak_ptr<CatchingUpdater>> updaters;
    std::vector<std::shared_ptr<CatchingUpdater>> marked;
    std::mutex m;
    std::vector<kv::server::TFaxUpdaterRecord> records;
};

// Writes an APF file of `pages` small pages (a different pattern per seed).
inline void writeApf(const std::filesystem::path& path, int pages, int seed = 1) {
    kv::fax::TApfWriter w;
    ASSERT_EQ(w.CreateApfFile(path.string()), 0);
    kv::fax::TMHEncoder enc;
    for (int p = 0; p < pages; ++p) {
        for (int row = 0; row < 40; ++row) {
            std::vector<uint8_t> line(216, 0);
            line[(row * 7 + seed * 13 + p) % 216] = 0xF0;
            enc.EncodeRasterLine(line.data(), line.size());
            w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
        }
        w.WriteApfLine(nullptr, 0, true);
    }
    ASSERT_EQ(w.CloseApfFile(), 0);
}

class IncomingTest : public ::testing::Test {
protected:
    // Virtual time that stands still, or (realTime) the system clock for calls on the emulator.
    explicit IncomingTest(bool realTime = false) : clock_(realTime ? kv::systemClock() : manualClock) {}

    void SetUp() override {
        folders.emplace(dir);
        kv::WorkingPath = kv::DataPath + "/working";
        ServerFolders::openTables(dm);
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
        w->setNow([this] { return now; });
        w->modems().FaxReceivers.emplace();
    }
    void TearDown() override {
        fakes.gate.release();
        if (w && w->modems().FaxReceivers)
            for (auto& r : *w->modems().FaxReceivers) w->workers().StopUpdaterThread(r->UpdaterThread);
        if (w) { EXPECT_TRUE(w->workers().StopAllThreads(std::chrono::seconds(10)).empty()); }
        w.reset();
        dm.closeAll();
        folders.reset();
    }

    // A receiver of modem n with its receive component (no port), status window and updater.
    kv::server::TFaxReceiverRecord& addReceiver(int n) {
        auto r = std::make_unique<kv::server::TFaxReceiverRecord>();
        r->ModemNumber = n;
        r->ReceiveFax = std::make_unique<kv::fax::TFxReceiveFax>(loop);
        r->StatusWindow = std::make_unique<kv::server::TReceiverStatus>(loop);
        r->StatusWindow->Receiver = r.get();
        r->UpdaterThread = w->workers().StartRUpdaterThread(n);
        w->modems().FaxReceivers->push_back(std::move(r));
        return *w->modems().FaxReceivers->back();
    }
    // A received fax of `pages` pages in the modem's receiving folder ("FAX0001.APF").
    std::string receivedFile(int n, int pages, int seed = 1) {
        auto folder = std::filesystem::path(kv::DataPath) / "Receiving" / ("ReceivingOnModem" + std::to_string(n));
        std::filesystem::create_directories(folder);
        auto file = folder / "FAX0001.APF";
        writeApf(file, pages, seed);
        return file.string();
    }
    // One finished call on modem n: the station ID it announced, its file, its end code.
    void finishCall(int n, const std::string& csid, const std::string& file, int code) {
        auto* r = w->modems().FindReceiverByModem(n);
        ASSERT_NE(r, nullptr);
        r->LastCSID = csid;
        r->FaxFile = file;
        r->CallTaken = true;  // as the call's first status report makes it
        w->incoming().FxReceiveFaxFaxFinish(n, *r->ReceiveFax, code);
    }
    void setOption(const std::string& column, kv::db::Value v) { kvtest::setOption(dm, column, std::move(v)); }
    void exec(const std::string& table, const std::string& sql, const kv::db::Params& p = {}) {
        dm.database().execute({table}, sql, p);
    }
    std::vector<kv::db::Row> rows(const std::vector<std::string>& tables, const std::string& sql) {
        return dm.database().select(tables, sql);
    }
    // Handles what is queued, then waits (real time, bounded) until the updaters took `count`
    // and all the window posted them: what they caught then is all they get.
    std::vector<kv::server::TFaxUpdaterRecord> handedOn(size_t count) {
        loop.processPending();
        fakes.markUpdaters();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((fakes.caught().size() < count || !fakes.marksTaken()) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        loop.processPending();
        return fakes.caught();
    }
    std::vector<std::string> logged() const { return untimedLines(*w); }

    TempDir dir{"kvincoming"};
    std::optional<ServerFolders> folders;
    kv::ManualClock manualClock{kv::TimePoint(std::chrono::hours(1)), false};
    kv::Clock& clock_;
    kv::TDateTime now = kv::encodeDateTime({2024, 3, 15, 10, 30, 0});
    kv::evl::EventLoop loop{clock_};
    kv::evl::WorkerRegistry registry{clock_};
    kv::HeadlessPrompter prompter{kv::HeadlessPrompter::Answers{true, true, {}, {}}};
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    IncomingServices fakes;
    std::unique_ptr<kv::server::TFmKVServer2Main> w;
};

}  // namespace kvtest
