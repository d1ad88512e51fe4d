// The server core over a fresh data folder for the administration owner's tests: tables
// open, a fax timer, one sender slot that a test can make busy with a job, and a prompter
// (the core's) that answers questions as told and keeps every prompt.
#pragma once

#include "presentshares.h"
#include "runtime_fixture.h"

#include "delivery/smtpthread.h"
#include "platform/prompter.h"
#include "platform/accessrights.h"
#include "server/core/records.h"
#include "storage/settings.h"

#include <deque>

namespace kvtest {

class ScriptedPrompter : public kv::Prompter {
public:
    bool yes = true;                 // the answer to every question
    std::optional<std::string> folder;
    std::vector<std::pair<kv::PromptKind, std::string>> seen;
    void info(const std::string& t) override { seen.emplace_back(kv::PromptKind::Info, t); }
    void warning(const std::string& t) override { seen.emplace_back(kv::PromptKind::Warning, t); }
    void error(const std::string& t) override { seen.emplace_back(kv::PromptKind::Error, t); }
    bool askYesNo(const std::string& t) override {
        seen.emplace_back(kv::PromptKind::YesNo, t);
        return yes;
    }
    bool askOkCancel(const std::string& t) override {
        seen.emplace_back(kv::PromptKind::OkCancel, t);
        return yes;
    }
    std::optional<std::string> chooseFolder(const std::string& t) override {
        seen.emplace_back(kv::PromptKind::ChooseFolder, t);
        return folder;
    }
    std::optional<std::string> chooseDataFolder(const std::string& d) override { return d; }
    std::vector<std::string> texts(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& [k, t] : seen)
            if (k == kind) out.push_back(t);
        return out;
    }
};

// Answers questions from a script (empty: No) and keeps every prompt as "kind: text".
class QueuedPrompter : public kv::Prompter {
public:
    std::deque<bool> answers;
    std::vector<std::string> shown;
    std::function<void()> onAsk;  // runs while a question is open
    void info(const std::string& t) override { shown.push_back("info: " + t); }
    void warning(const std::string& t) override { shown.push_back("warning: " + t); }
    void error(const std::string& t) override { shown.push_back("error: " + t); }
    bool askYesNo(const std::string& t) override {
        shown.push_back("ask: " + t);
        return next();
    }
    bool askOkCancel(const std::string& t) override {
        shown.push_back("ask: " + t);
        return next();
    }
    std::optional<std::string> chooseFolder(const std::string&) override { return std::nullopt; }
    std::optional<std::string> chooseDataFolder(const std::string& d) override { return d; }

private:
    bool next() {
        if (onAsk) onAsk();
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

// The fake threads, but the real mailer: forwarded faxes go out by SMTP.
class MailingFakes : public FakeServices {
public:
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop& l, const kv::mail::MailerSettings& s) override {
        return std::make_shared<kv::delivery::TSmtpThread>(l, s);
    }
};

class AdminCore : public RuntimeRig {
protected:
    AdminCore() : RuntimeRig("kvadmin") {}
    void SetUp() override {
        folders.emplace(dir);
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, ask, dm, view, mailing, fakes, registry});
        w->setNow([this] { return wall(); });
        ServerFolders::openTables(dm);
        // One sending modem with the queue's timer running, as after the device initialisation.
        w->runtime().SetFaxTimerInterval(10);
        w->runtime().FaxTimer->setEnabled(true);
        w->modems().FaxSenders.emplace();
        auto s = std::make_unique<kv::server::TFaxSenderRecord>();
        s->ModemNumber = 1;
        w->modems().FaxSenders->push_back(std::move(s));
    }
    void TearDown() override {
        clock.setAutoAdvance(false);  // the threads' ends are real events: wait for them
        w->modems().FaxSenders.reset();
        fakes.gate.release();
        w->workers().StopMailerThread();
        EXPECT_TRUE(w->workers().StopAllThreads(10s).empty());
        w.reset();
        folders.reset();
    }
    bool settle(const std::function<bool()>& pred) { return settleLoop(loop, pred); }
    // The sender slot takes the job as the scan does when it starts the call.
    void sending(int job) {
        auto& s = *w->modems().FaxSenders->front();
        s.InUse = job > 0;
        s.JobIndex = job;
    }
    void exec(const std::string& table, const std::string& sql, const kv::db::Params& p = {}) {
        dm.database().execute({table}, sql, p);
    }
    std::vector<kv::db::Row> rows(const std::string& table, const std::string& sql, const kv::db::Params& p = {}) {
        return dm.database().select({table}, sql, p);
    }
    bool logged(const std::string& line) const {
        const auto lines = untimedLines(*w);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string log() const {
        std::string out;
        for (const auto& l : untimedLines(*w)) out += l + "\n";
        return out;
    }
    ScriptedPrompter ask;
    MailingFakes mailing;
};

// The real server core started on a fresh data folder, on the prompter and delivery
// services the test gives (fake worker threads otherwise).
class StartedCore : public RuntimeTest {
protected:
    // Makes the core anew on `prompts` and `delivery` and runs its start-up; the start-up's
    // waits pass in virtual time.
    void startCore(kv::Prompter& prompts, kv::delivery::DeliveryServices& delivery) {
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompts, dm, view, delivery, fakes, registry});
        w->setNow([this] { return wall(); });
        clock.setAutoAdvance(true);
        installProgramFiles(dir.path() / "program");
        folders->state.shares(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
        ASSERT_TRUE(w->runtime().FormCreate());
    }
};

// A server core that was never started, for the window's commands that only need the
// owner's prompter and fax timer: one sender, the timer on, a scripted prompter. The timer's
// switches are read back from the message log.
struct BareCore {
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), false};
    kv::evl::EventLoop loop{clock};
    kv::evl::WorkerRegistry registry{clock};
    QueuedPrompter prompts;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    FakeServices fakes;
    kv::server::TFmKVServer2Main w{kv::server::ServerParts{loop, prompts, dm, view, fakes, fakes, registry}};

    BareCore() {
        w.runtime().SetFaxTimerInterval(10);
        w.runtime().FaxTimer->setEnabled(true);
        w.modems().FaxSenders.emplace();
        auto s = std::make_unique<kv::server::TFaxSenderRecord>();
        s->ModemNumber = 1;
        w.modems().FaxSenders->push_back(std::move(s));
    }
    ~BareCore() {
        w.modems().FaxSenders.reset();
        fakes.gate.release();
        w.workers().StopAllThreads(std::chrono::seconds(10));
    }
    kv::server::Admin& admin() { return w.admin(); }
    // "off" and "on" for each switch of the fax timer by `caller`, in order.
    std::vector<std::string> timerSwitches() const {
        std::vector<std::string> out;
        for (const auto& l : untimedLines(w))
            if (l.rfind("[SetFaxTimer] [", 0) == 0)
                out.push_back(l.substr(15, l.find(']', 15) - 15) + (l.find("[Timer On]") != std::string::npos ? " on" : " off"));
        return out;
    }
};

}  // namespace kvtest
