// A main window for the outgoing road over a real data folder: every sent-fax updater is a
// recording one that keeps a copy of each TSUpdaterRecord it takes (and, when asked, is the
// real updater underneath, so that job rows are settled as in production); when asked, the
// printer thread and the receipts are the real ones. Jobs are added with a real APF
// document zipped into their blob.
#pragma once

#include "runtime_fixture.h"

#include "delivery/prtthread.h"
#include "delivery/receiptmaker.h"
#include "delivery/supdater.h"
#include "fax/format/apf.h"
#include "fax/format/mh.h"
#include "storage/buildtables.h"
#include "storage/dbdates.h"
#include "storage/upgrade.h"
#include "storage/zipblob.h"
#include "support/stripedapf.h"

#include <map>

namespace kvtest {

// The records the updaters of one rig took, by modem.
struct SentRecords {
    mutable std::mutex m;
    std::vector<kv::server::TSUpdaterRecord> all;
    void add(const kv::server::TSUpdaterRecord& r) {
        std::lock_guard<std::mutex> g(m);
        all.push_back(r);
        all.back().inFlight.reset();  // a copy kept for the test holds no outcome back
    }
    std::vector<kv::server::TSUpdaterRecord> of(int modem) const {
        std::lock_guard<std::mutex> g(m);
        std::vector<kv::server::TSUpdaterRecord> out;
        for (auto& r : all)
            if (r.modemNumber == modem) out.push_back(r);
        return out;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(m);
        return all.size();
    }
};

class RecordingSUpdater : public kv::evl::Worker {
public:
    RecordingSUpdater(std::string name, kv::evl::EventLoop& loop, SentRecords& out, bool dead)
        : Worker(std::move(name), loop), out_(out), dead_(dead) {
        setQuitAcknowledgement("WM_QUIT Acknowledged");
    }

protected:
    void execute() override {
        if (dead_) return;  // an updater that has already ended
        Worker::execute();
    }
    void handleMessage(kv::evl::Message& m) override {
        if (auto* r = m.payloadAs<kv::server::TSUpdaterRecord>()) out_.add(*r);
    }

private:
    SentRecords& out_;
    bool dead_;
};

// The real updater, recording what it is handed once it has settled the job row.
class RecordingRealSUpdater : public kv::delivery::TSUpdaterThread {
public:
    RecordingRealSUpdater(kv::evl::EventLoop& loop, kv::delivery::SUpdaterSettings s, SentRecords& out)
        : TSUpdaterThread(loop, std::move(s)), out_(out) {}

protected:
    void handleMessage(kv::evl::Message& m) override {
        std::optional<kv::server::TSUpdaterRecord> copy;
        if (auto* r = m.payloadAs<kv::server::TSUpdaterRecord>()) copy = *r;
        TSUpdaterThread::handleMessage(m);
        if (copy) out_.add(*copy);
    }

private:
    SentRecords& out_;
};

class OutgoingServices : public FakeServices {
public:
    SentRecords sent;
    bool realUpdaters = false;
    int deadUpdaters = 0;  // this many updaters made next end at once
    // When set, the printer thread is the real one printing on these printers, and the
    // receipts of sent faxes are the real pages.
    std::shared_ptr<kv::delivery::PrintTargetFactory> printers;
    std::shared_ptr<kv::evl::Worker> MakePrinterThread(kv::evl::EventLoop& l,
                                                       const kv::delivery::PrinterSettings& s) override {
        if (!printers) return FakeServices::MakePrinterThread(l, s);
        return std::make_shared<kv::delivery::TPrinterThread>(l, s.defaultPrinter, s.paperSize, printers);
    }
    bool MakeOutgoingReceipt(std::unique_ptr<kv::server::TOReceiptRecord> record, const std::string& tiff, bool receipt,
                             bool printFax, std::string& error) override {
        if (!printers) return FakeServices::MakeOutgoingReceipt(std::move(record), tiff, receipt, printFax, error);
        return kv::delivery::MakeOutgoingReceipt(std::move(record), tiff, receipt, printFax, error);
    }
    std::shared_ptr<kv::evl::Worker> MakeSUpdaterThread(kv::evl::EventLoop& l,
                                                        const kv::delivery::SUpdaterSettings& s) override {
        if (realUpdaters) return std::make_shared<RecordingRealSUpdater>(l, s, sent);
        const bool dead = deadUpdaters > 0;
        if (dead) --deadUpdaters;
        return std::make_shared<RecordingSUpdater>(kv::server::sentUpdaterSource(s.modemNumber), l, sent, dead);
    }
};

class OutgoingRig {
public:
    explicit OutgoingRig(kv::Clock& clock) : loop(clock), registry(clock) {
        ServerFolders::openTables(dm);
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
        w->setNow([this] { return wallNow; });
        document = (dir.path() / "doc.apf").string();
        writeStripedApf(document, 2, 30);
    }
    ~OutgoingRig() {
        fakes.gate.release();
        if (w) {
            shutdown();
            EXPECT_TRUE(w->workers().StopAllThreads(std::chrono::seconds(10)).empty());
        }
        w.reset();
        dm.closeAll();
    }

    // The shutdown sequence, once (its waits need the clock the test runs on).
    void shutdown() {
        if (w && !shutDown) w->runtime().PerformShutdownSequence();
        shutDown = true;
    }
    // Without a session log unless asked.
    void addModem(int number, int function, int comPort, std::map<std::string, kv::db::Value> more = {}) {
        more.emplace("MODEM_USELOGS", false);
        kvtest::addModem(dm, number, function, comPort, more);
    }
    void addClient(const std::string& name, int priority) {
        auto& t = *dm.Clienttable;
        t.append();
        t.set("CLIENT_NAME", name);
        t.set("CLIENT_PRIORITY", priority);
        t.post();
    }
    void setOption(const std::string& column, kv::db::Value v) { kvtest::setOption(dm, column, std::move(v)); }
    // A job row sent at once with the 2-page document; columns in `more` override.
    int addJob(const std::string& computer, std::map<std::string, kv::db::Value> more = {}) {
        auto& t = *dm.JobTable;
        t.append();
        t.set("JOB_SUBMITTER", "Alice");
        t.set("JOB_SUBMITTERCOMPUTERNAME", computer);
        t.set("JOB_SENDTO", "Bob");
        t.set("JOB_FAXPHONE", "5551000");
        t.set("JOB_PAGESINFAX", 2);
        t.set("JOB_SENDIMMEDIATELY", true);
        t.set("JOB_MEMO", "memo");
        t.set("JOB_COMPANY", "Acme");
        t.set("JOB_BILLCODE", "B7");
        for (auto& [column, value] : more) t.set(column, value);
        t.post();
        const int job = static_cast<int>(t.asInt("JOB_INDEX"));
        if (!more.count("JOB_APFBLOB")) {
            EXPECT_TRUE(kv::db::CompressFileToBlob(t, "JOB_APFBLOB", document));
            t.post();
        }
        return job;
    }
    kv::db::Row job(int index) {
        auto rows = dm.database().select({"jobs"}, "SELECT * FROM jobs WHERE JOB_INDEX = ?", {index});
        return rows.empty() ? kv::db::Row() : rows[0];
    }
    std::vector<std::string> logged() const { return untimedLines(*w); }
    bool saw(const std::string& line) const {
        for (auto& l : logged())
            if (l == line) return true;
        return false;
    }
    // Lines holding `part`, in order.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> out;
        for (auto& l : logged())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
    kv::server::TFaxSenderRecord& sender(int modem) { return *w->modems().FindSenderByModem(modem); }

    TempDir dir{"kvoutgoing"};
    ServerFolders folders{dir};
    kv::evl::EventLoop loop;
    kv::evl::WorkerRegistry registry;
    kv::HeadlessPrompter prompter{kv::HeadlessPrompter::Answers{true, true, {}, {}}};
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    OutgoingServices fakes;
    std::unique_ptr<kv::server::TFmKVServer2Main> w;
    std::string document;
    bool shutDown = false;
    kv::TDateTime wallNow = kv::encodeDateTime({2024, 3, 15, 14, 5, 0});
};

// Virtual time: every wait moves the clock to its next deadline at once.
struct ManualOutgoing : ::testing::Test {
    void TearDown() override {
        rig.shutdown();
        clock.setAutoAdvance(false);  // the worker threads end in real time
    }
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    OutgoingRig rig{clock};
    // Dispatches until `pred` holds or 10 s of real time passed (worker threads run in real time).
    bool settle(const std::function<bool()>& pred) { return settleLoop(rig.loop, pred); }
};

}  // namespace kvtest
