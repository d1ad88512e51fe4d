// The administration owner's settings follow-up, exit question and suspend-and-run pattern
// over the real server core: what the server is like after each, the questions asked, the
// settings records the updaters get, mail asked for while the dialog is open delivered
// afterwards, and a call never cut.
#include "admin_fixture.h"

#include "../delivery/mail_fixtures.h"
#include "../sim/simtools.h"
#include "delivery/realservices.h"
#include "modems_fixture.h"
#include "platform/faxport.h"
#include "support/modemsim.h"

#include <algorithm>
#include <fstream>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using kv::server::SettingsDialogResult;

const std::string kTail = "\r\rDo you want to shutdown anyway ?";

// A sender and a receiver on modem 1, each with its updater, as an initialisation leaves them.
void addSenderAndReceiver(kv::server::TFmKVServer2Main& core) {
    auto& m = core.modems();
    auto sender = std::make_unique<kv::server::TFaxSenderRecord>();
    sender->ModemNumber = 1;
    sender->UpdaterThread = core.workers().StartSUpdaterThread(1);
    m.FaxSenders->push_back(std::move(sender));
    auto receiver = std::make_unique<kv::server::TFaxReceiverRecord>();
    receiver->ModemNumber = 1;
    receiver->UpdaterThread = core.workers().StartRUpdaterThread(1);
    m.FaxReceivers->push_back(std::move(receiver));
}

// A core started with a sender and a receiver, each with its updater, as an initialisation
// leaves them; the prompter answers from a script.
class AdminSettings : public StartedCore {
protected:
    void SetUp() override {
        StartedCore::SetUp();
        startCore(prompts, fakes);
        addRecords();
    }
    void addRecords() { addSenderAndReceiver(*w); }
    int taken(const Made& m, uint32_t id) {
        const auto t = m.taken();
        return int(std::count(t.begin(), t.end(), id));
    }
    bool warned(const std::string& text) const {
        return std::count(prompts.shown.begin(), prompts.shown.end(), "warning: " + text) == 1;
    }
    bool faxTimerOn() const { return w->admin().FaxTimerOn(); }
    QueuedPrompter prompts;
};

TEST_F(AdminSettings, TheFollowUpUpdatesInPlaceOrReinitialisesAsTheDialogEnded) {
    struct Case {
        const char* name;
        SettingsDialogResult dialog;
        bool reinitialised;
    } const cases[] = {
        {"nothing changed", {true, false}, false},
        // A Cancel never re-initialises, whatever the flag.
        {"cancelled", {false, true}, false},
        {"modems changed", {true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        auto& workers = w->workers();
        ASSERT_TRUE(workers.State(WorkerThread::PurgeIn).timer);
        workers.SetPurgeTimer(true, true);
        workers.SetPurgeTimer(false, false);
        const Made mailerBefore = fakes.last("mailer");
        const Made su = fakes.last("supdater");
        const int recordsBefore = taken(su, kv::server::WM_UPDATEPROPERTIES);
        bool quietDuringDialog = false;
        int applied = 0;
        w->admin().RunSettings(
            [&] {
                // The queue, the purges and the mailer rest while the dialog is open.
                quietDuringDialog = !faxTimerOn() && !workers.State(WorkerThread::PurgeIn).timer->enabled() && !workers.State(WorkerThread::Mailer).thread;
                return c.dialog;
            },
            [&] { ++applied; });
        EXPECT_TRUE(quietDuringDialog);
        EXPECT_EQ(applied, 1);
        EXPECT_EQ(warned(kv::server::Admin::kModemsChanged), c.reinitialised);
        // Updated in place, the running updater gets its one record; re-initialised, it is gone.
        if (!c.reinitialised) {
            EXPECT_TRUE(settle([&] { return taken(su, kv::server::WM_UPDATEPROPERTIES) > recordsBefore; }));
            EXPECT_EQ(taken(su, kv::server::WM_UPDATEPROPERTIES), recordsBefore + 1);
            EXPECT_EQ(w->modems().FaxSenders->size(), 1u);
        } else {
            EXPECT_TRUE(w->modems().FaxSenders->empty());  // built again from the (empty) modems table
        }
        // A new mailer; the purge timers as they were.
        EXPECT_NE(fakes.last("mailer").worker, mailerBefore.worker);
        EXPECT_EQ(workers.State(WorkerThread::Mailer).thread, fakes.last("mailer").worker);
        EXPECT_TRUE(workers.State(WorkerThread::PurgeIn).timer->enabled());
        EXPECT_FALSE(workers.State(WorkerThread::PurgeOut).timer->enabled());
        if (c.reinitialised) addRecords();  // the records again, for the next case
    }
}

TEST_F(AdminSettings, APausedServerKeepsItsTimerOffAndTheServicesFollowTheSettings) {
    kv::Settings().UseHTML = true;
    kv::Settings().AutoBackupEnabled = true;
    w->admin().SetPaused(true);
    w->admin().RunSettings([] { return SettingsDialogResult{true, false}; }, {});
    EXPECT_FALSE(faxTimerOn());
    ASSERT_TRUE(w->workers().State(WorkerThread::Backup).timer);
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
    const auto calls = view.calls();
    for (const char* c : {"EnableCommand btnHTMLReport 1", "EnableCommand btnDoHTMLReport 1"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), c), calls.end()) << c;
    w->admin().SetPaused(false);
    EXPECT_TRUE(faxTimerOn());
}

TEST_F(AdminSettings, AnErrorInTheDialogStillRunsTheFollowUp) {
    const Made mailerBefore = fakes.last("mailer");
    bool applied = false;
    EXPECT_THROW(w->admin().RunSettings([]() -> SettingsDialogResult { throw std::runtime_error("dialog failed"); },
                                        [&] { applied = true; }),
                 std::runtime_error);
    EXPECT_TRUE(applied);
    EXPECT_NE(fakes.last("mailer").worker, mailerBefore.worker);
    EXPECT_TRUE(w->workers().State(WorkerThread::Mailer).thread);
}

TEST_F(AdminSettings, ReinitialisationWaitsForTheCallAndNeverCutsIt) {
    struct Case {
        const char* name;
        bool callEndsWhileAsked;  // the administrator keeps waiting and the call ends
        bool reinitialised;
    } const cases[] = {
        {"administrator declines to wait", false, false},
        {"administrator waits for the end", true, true},
    };
    const std::string question =
        "ask: A fax is being sent or received.  Wait for it to end before the modems are re-initialized ?";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        w->modems().FaxReceivers->front()->InUse = true;
        prompts.answers = {c.callEndsWhileAsked};
        prompts.onAsk = [&] {
            if (c.callEndsWhileAsked) w->modems().FaxReceivers->front()->InUse = false;
        };
        const Made su = fakes.last("supdater");
        w->admin().RunSettings([] { return SettingsDialogResult{true, true}; }, {});
        prompts.onAsk = nullptr;
        EXPECT_EQ(std::count(prompts.shown.begin(), prompts.shown.end(), question), 1);
        EXPECT_EQ(w->modems().FaxSenders->empty(), c.reinitialised);
        // Without a re-initialisation the running threads still get the new settings.
        if (!c.reinitialised) {
            EXPECT_TRUE(settle([&] { return su.took(kv::server::WM_UPDATEPROPERTIES); }));
            EXPECT_TRUE(w->modems().FaxReceivers->front()->InUse);  // the call goes on
            w->modems().FaxReceivers->front()->InUse = false;
        }
        EXPECT_TRUE(w->workers().State(WorkerThread::Mailer).thread);
        if (c.reinitialised) addRecords();
    }
}

TEST_F(AdminSettings, ExitAsksOncePerBusyWorkerAndStopsAtNo) {
    const std::string gateway = "ask: Remote Assistant is currently processing fax jobs..." + kTail;
    const std::string archive = "ask: Auto Archive is currently processing fax jobs..." + kTail;
    const std::string html = "ask: HTML Report Updater is currently updating..." + kTail;
    const std::string backup = "ask: Automatic Backup is currently in progress..." + kTail;
    struct Case {
        const char* name;
        bool gatewayBusy, archiveBusy, htmlBusy, backupBusy;
        std::deque<bool> answers;
        std::vector<std::string> asked;
        bool closes;
    } const cases[] = {
        {"two busy, no to the second", false, true, true, false, {true, false}, {archive, html}, false},
        {"all busy, no to the first", true, true, true, true, {false}, {gateway}, false},
        {"two busy, both yes", true, false, false, true, {true, true}, {gateway, backup}, true},
    };
    auto& workers = w->workers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The busy workers are in a run, as their ticks start one; the others idle.
        const struct {
            bool busy;
            WorkerThread thread;
            uint32_t end;  // the report of the run's end
        } runs[] = {{c.gatewayBusy, WorkerThread::RemoteAssistant, kv::server::WM_RACOMPLETE},
                    {c.archiveBusy, WorkerThread::Archive, kv::server::WM_ARCHIVECOMPLETE},
                    {c.htmlBusy, WorkerThread::Html, kv::server::WM_HTMLFINISHED},
                    {c.backupBusy, WorkerThread::Backup, kv::server::WM_BACKUPFAILED}};
        for (const auto& r : runs)
            if (r.busy) startRun(workers, r.thread, &clock);
        ASSERT_EQ(workers.State(WorkerThread::RemoteAssistant).busy, c.gatewayBusy);
        ASSERT_EQ(workers.State(WorkerThread::Archive).busy, c.archiveBusy);
        ASSERT_EQ(workers.State(WorkerThread::Html).busy, c.htmlBusy);
        ASSERT_EQ(workers.BackupRunning(), c.backupBusy);
        prompts.shown.clear();
        prompts.answers = c.answers;
        w->admin().Exit();
        std::vector<std::string> asked;
        for (const auto& s : prompts.shown)
            if (s.find("shutdown anyway") != std::string::npos) asked.push_back(s);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(w->runtime().ClosePending || w->runtime().CloseDone, c.closes);
        if (c.closes) break;  // the server is closing: the last case
        for (const auto& r : runs)
            if (r.busy) loop.post(w->ThreadWindow, kv::evl::Message(r.end));
        loop.processPending();
    }
}

// ---- suspend and run -------------------------------------------------------------------------

TEST_F(AdminSettings, SuspendAndRunRefusesWhileBusyAsksThenSuspendsAndRestarts) {
    const auto& spec = kv::server::kSuspendBackup;
    const std::string reception = "warning: " + std::string(spec.receptionWarning);
    const std::string transmission = "warning: " + std::string(spec.transmissionWarning);
    const std::string question = "ask: " + std::string(spec.confirmation);
    struct Case {
        const char* name;
        bool receiving, sending;
        bool sendBeginsDuringQuestion;
        bool answer;
        std::vector<std::string> shown;
        bool ran;
    } const cases[] = {
        {"receiving and sending", true, true, false, true, {reception}, false},
        {"sending only", false, true, false, true, {transmission}, false},
        {"answered No", false, false, false, false, {question}, false},
        {"a send began during the question", false, false, true, true, {question, transmission}, false},
        {"answered Yes", false, false, false, true, {question}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.shown.clear();
        auto& m = w->modems();
        m.FaxReceivers->front()->InUse = c.receiving;
        m.FaxSenders->front()->InUse = c.sending;
        w->admin().SetPaused(true);  // paused before the command: not paused after one that ran
        prompts.answers = {c.answer};
        if (c.sendBeginsDuringQuestion) prompts.onAsk = [&] { w->modems().FaxSenders->front()->InUse = true; };
        bool suspended = false, shown = false;
        const bool ran = w->admin().SuspendAndRun(spec, [&] {
            shown = true;
            // Nothing runs while the dialog is open.
            suspended = w->runtime().Paused && !w->modems().FaxSenders && !w->workers().State(WorkerThread::Mailer).thread;
        });
        prompts.onAsk = nullptr;
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(shown, c.ran);
        EXPECT_EQ(suspended, c.ran);
        EXPECT_EQ(prompts.shown, c.shown);
        EXPECT_EQ(w->runtime().Paused, !c.ran);  // untouched unless it ran
        if (c.ran) {
            EXPECT_TRUE(w->modems().FaxSenders.has_value());
            EXPECT_TRUE(w->workers().State(WorkerThread::Mailer).thread);
            addRecords();
        } else {
            m.FaxReceivers->front()->InUse = m.FaxSenders->front()->InUse = false;
            w->admin().SetPaused(false);
        }
    }
}

TEST_F(AdminSettings, TheHtmlReportRunsEvenDuringACallAndAnErrorStillRestarts) {
    w->modems().FaxReceivers->front()->InUse = true;
    prompts.answers = {true};
    EXPECT_THROW(w->admin().SuspendAndRun(kv::server::kSuspendHtmlReport,
                                          [] { throw std::runtime_error("report failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(w->runtime().Paused);
    EXPECT_TRUE(w->modems().FaxReceivers.has_value());
    EXPECT_TRUE(w->workers().State(WorkerThread::Mailer).thread);
}

TEST_F(AdminSettings, AfterASuspendAndRunTheServicesFollowTheSettings) {
    auto& s = kv::Settings();
    s.EnableAutoArchive = true;
    s.AutoArchiveSent = true;
    s.UseRA = true;
    s.UseHTML = false;
    auto& workers = w->workers();
    prompts.answers = {true};
    bool suspended = false;
    EXPECT_TRUE(w->admin().SuspendAndRun(kv::server::kSuspendMerge, [&] {
        suspended = !workers.State(WorkerThread::Archive).thread;
        // The threads started again report ready in real time.
        clock.setAutoAdvance(false);
    }));
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(workers.State(WorkerThread::Archive).thread);
    EXPECT_TRUE(workers.State(WorkerThread::RemoteAssistant).thread);
    EXPECT_FALSE(workers.State(WorkerThread::Html).thread);
}

TEST_F(AdminSettings, WithTheFaxTimerOffRestoresItAlsoAfterAnError) {
    ASSERT_TRUE(w->runtime().FaxTimer);
    w->runtime().FaxTimer->setEnabled(true);  // as after an initialisation with this sender
    EXPECT_THROW(w->admin().RunWithFaxTimerOff("About1Click",
                                               [&] {
                                                   EXPECT_FALSE(faxTimerOn());
                                                   throw std::runtime_error("dialog failed");
                                               }),
                 std::runtime_error);
    EXPECT_TRUE(faxTimerOn());
    // Told to restore off (a timer that was off before), it stays off.
    w->admin().RunWithFaxTimerOff("EditClientData1Click", [] {}, false);
    EXPECT_FALSE(faxTimerOn());
}

// ---- mail around the dialog ------------------------------------------------------------------

class SettingsOverCore : public StartedCore {
protected:
    void SetUp() override {
        StartedCore::SetUp();
        startCore(prompter, fakes);
    }
    int taken(const Made& m, uint32_t id) {
        const auto t = m.taken();
        return int(std::count(t.begin(), t.end(), id));
    }
};

TEST_F(SettingsOverCore, EachUpdaterGetsOneRecordAndMailAskedMeanwhileIsSent) {
    addSenderAndReceiver(*w);
    const Made firstMailer = fakes.last("mailer");
    ASSERT_TRUE(firstMailer);

    const std::vector<std::string> to{"someone@example.com"};
    w->admin().RunSettings(
        [&] {
            // No mailer runs while the dialog is open; a forward asked for now waits for the next.
            EXPECT_FALSE(w->workers().State(WorkerThread::Mailer).thread);
            w->incoming().SubmitToMailer("Fax Received", 7, 1, "", &to);
            return SettingsDialogResult{true, false};
        },
        {});

    const Made newMailer = fakes.last("mailer");
    ASSERT_TRUE(newMailer);
    EXPECT_NE(newMailer.worker, firstMailer.worker);
    EXPECT_TRUE(settle([&] { return newMailer.took(kv::server::WM_FORWARDMAIL); }));
    // Released: without a mailer a request is dropped again, as before.
    w->workers().StopMailerThread();
    EXPECT_FALSE(w->workers().PostToMailer(kv::evl::Message(kv::server::WM_FORWARDMAIL)));
    const Made su = fakes.last("supdater"), ru = fakes.last("rupdater");
    EXPECT_TRUE(settle([&] { return su.took(kv::server::WM_UPDATEPROPERTIES) && ru.took(kv::server::WM_UPDATEPROPERTIES); }));
    EXPECT_EQ(taken(su, kv::server::WM_UPDATEPROPERTIES), 1);
    EXPECT_EQ(taken(ru, kv::server::WM_UPDATEPROPERTIES), 1);
}

// Released with no new mailer started (the follow-up failed before it), the held requests do
// not wait for a mailer that may never come: they are dropped and the log says how many.
TEST_F(SettingsOverCore, MailHeldThenReleasedWithoutANewMailerIsDroppedAndLogged) {
    auto& workers = w->workers();
    workers.HoldMailer(true);
    workers.StopMailerThread();
    EXPECT_TRUE(workers.PostToMailer(kv::evl::Message(kv::server::WM_FORWARDMAIL)));
    EXPECT_TRUE(workers.PostToMailer(kv::evl::Message(kv::server::WM_FORWARDMAIL)));
    workers.HoldMailer(false);
    EXPECT_NE(w->messageLog.lines().back().find("2 mail request(s) dropped"), std::string::npos);
    // Nothing is left over for a mailer started later: it takes only what is asked of it now.
    workers.StartMailerThread();
    const Made mailer = fakes.last("mailer");
    ASSERT_TRUE(mailer);
    EXPECT_TRUE(workers.PostToMailer(kv::evl::Message(kv::server::WM_FORWARDMAIL)));
    EXPECT_TRUE(settle([&] { return mailer.took(kv::server::WM_FORWARDMAIL); }));
    EXPECT_EQ(taken(mailer, kv::server::WM_FORWARDMAIL), 1);
}

// Exit while a call comes in on the emulator: the busy worker is asked about once, then the
// close's own question; the receiver stops its call and the server ends with no modem left.
TEST(ExitDuringACall, AsksOnceAndEndsTheCallCleanly) {
    ModemSim sim;
    ModemsRig rig{kv::systemClock()};
    const auto pages = rig.dir.path() / "call.tif";
    simtest::writeTiff(pages, {simtest::makePage(400, 1), simtest::makePage(400, 2)});
    sim.start("modem a number=100\nterminal 900 send=" + pages.string() + "\n", std::chrono::seconds(120));
    const auto folder = sim.dir();
    kv::faxport::setComPortResolver([folder](int n) { return n == 1 ? (folder / "a").string() : std::string(); });
    auto until = [&](const std::function<bool()>& pred, kv::Duration bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            rig.loop.pumpFor(std::chrono::milliseconds(100));
        }
        return true;
    };
    rig.addModem(1, 1, 1, {{"MODEM_MONITORATSTARTUP", true}});
    auto& w = *rig.w;
    w.modems().DoInitialization();
    ASSERT_TRUE(w.modems().FindReceiverByModem(1)->MonitoringCalls);
    ASSERT_TRUE(until([&] { return sim.transcript("a").find("> AT") != std::string::npos; }, std::chrono::seconds(20)));
    ASSERT_EQ(sim.control("a", "DIAL 900").rfind("OK", 0), 0u);
    ASSERT_TRUE(until([&] { return sim.transcript("a").find("CONNECT") != std::string::npos; }, std::chrono::seconds(30)));

    startRun(w.workers(), WorkerThread::Archive);
    ASSERT_TRUE(w.workers().State(WorkerThread::Archive).busy);
    bool closed = false;
    w.runtime().closed = [&] { closed = true; };
    w.admin().Exit();
    ASSERT_TRUE(until([&] { return closed; }, std::chrono::seconds(60)));

    EXPECT_EQ(rig.prompter.questions,
              (std::vector<std::string>{"Auto Archive is currently processing fax jobs...\r\rDo you want to shutdown anyway ?",
                                        "Terminate Korvel Fax Network Server, Are You Sure ?"}));
    EXPECT_FALSE(w.modems().FaxReceivers || w.modems().ComPortList);
    EXPECT_FALSE(rig.option("OPTS_SERVERACTIVE"));
    // The call ended at the far end rather than hanging on.
    EXPECT_TRUE(until([&] { return sim.control("a", "RESULT 900") != "OK none"; }, std::chrono::seconds(30)));
    kv::faxport::setComPortResolver({});
}

// The fakes, but with the real mailer thread: mail leaves through SMTP.
class RealMailer : public FakeServices {
public:
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop& l, const kv::mail::MailerSettings& s) override {
        return real.MakeMailerThread(l, s);
    }
    kv::delivery::RealDeliveryServices real;
};

class SettingsWithRealMailer : public StartedCore {
protected:
    void SetUp() override {
        smtp = std::make_unique<SmtpServer>(SmtpServerOptions{});
        StartedCore::SetUp();
        startCore(prompter, mailing);
        // The mail account as the settings dialog would leave it.
        auto& s = kv::Settings();
        s.SmtpServer = "127.0.0.1";
        s.F2EmailSmtpPort = smtp->port();
        s.FromAddress = "faxserver@example.com";
    }
    RealMailer mailing;
    std::unique_ptr<SmtpServer> smtp;
};

TEST_F(SettingsWithRealMailer, AForwardAskedForWhileTheDialogIsOpenReachesTheSmtpServerAfterOk) {
    TempDir files{"kvfwd"};
    const fs::path attachment = files.path() / "fax7.tif";
    { std::ofstream(attachment) << "II*\0 not really a fax"; }
    const std::vector<std::string> to{"someone@example.com"};
    w->admin().RunSettings(
        [&] {
            w->incoming().SubmitToMailer("Fax Received", 7, 1, attachment.string(), &to);
            return SettingsDialogResult{true, false};
        },
        {});
    ASSERT_TRUE(settle([&] { return !smtp->mails().empty(); })) << [&] {
        std::string out;
        for (const auto& n : w->threadMessages.nodes())
            for (const auto& m : n.rows) out += n.source + ": " + m.text + "\n";
        return out;
    }();
    const auto mails = smtp->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].recipients, to);
    EXPECT_NE(mails[0].data.find("Fax Received"), std::string::npos);
}

}  // namespace
}  // namespace kvtest
