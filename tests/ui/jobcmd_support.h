// The server core over a fresh data folder for the job and fax command tests: tables open,
// a fax timer, one sender slot that a test can make busy with a job, and a prompter that
// answers questions as told and keeps every prompt.
#pragma once

#include "../server/runtime_fixture.h"
#include "ui_support.h"

#include "delivery/smtpthread.h"
#include "platform/prompter.h"
#include "server/core/records.h"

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

// The fake threads, but the real mailer: forwarded faxes go out by SMTP.
class MailingFakes : public FakeServices {
public:
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop& l, const kv::delivery::MailerSettings& s) override {
        return std::make_shared<kv::delivery::TSmtpThread>(l, s);
    }
};

class JobCmdCore : public RuntimeRig {
protected:
    JobCmdCore() : RuntimeRig("kvjobcmd") {}
    void SetUp() override {
        uiApp();
        folders.emplace(dir);
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, mailing, fakes, registry});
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

}  // namespace kvtest
