// The settings and exit commands: the order of the settings follow-up with and without a
// modem change, re-initialisation that never cuts a call, exit's questions, and the same
// command over the real server core (settings records to the updaters, mail asked for while
// the dialog is open delivered afterwards).
#include "corecmd_support.h"
#include "setcmd_support.h"
#include "ui_support.h"

#include "../delivery/mail_fixtures.h"
#include "../server/modems_fixture.h"
#include "../sim/simtools.h"
#include "delivery/realservices.h"
#include "platform/faxport.h"
#include "storage/settings.h"
#include "support/modemsim.h"
#include "ui/corecontrol.h"
#include "ui/mainwindow.h"
#include "ui/printcommands.h"
#include "ui/setup/serversetup.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <algorithm>
#include <fstream>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

using kv::ui::SetCmdDialogResult;
using kv::ui::SettingsCommand;
using Calls = std::vector<std::string>;

Calls concat(std::initializer_list<Calls> parts) {
    Calls out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Calls kBeforeDialog = {"PurgeInTimer off", "PurgeOutTimer off", "BackupTimer off", "HoldMailer",
                             "StopMailerThread", "FillPrivacyTable", "SetFaxTimer btnOptionsClick off", "Dialog"};
const Calls kReload = {"RefreshSettingsTables", "LoadClientNameList", "SetFaxTimerInterval",
                       "SetFaxTimer btnOptionsClick on", "LoadOptionCopies"};
const Calls kAfter = {"RefreshModemStatus", "LoadFilterList", "ApplyBarStyles", "StartMailerThread", "ReleaseMailer",
                      "RefreshClientStatus", "ApplyServiceThreadSettings", "EnableHtmlButtons off",
                      "PurgeInTimer on", "PurgeOutTimer off", "SetAutoBackupTimer off"};

struct OrderCase {
    const char* name;
    SetCmdDialogResult dialog;
    int modemRowsAfter;
    bool filterAfter;
    Calls expected;
    bool warned;  // "Modems must be re-initialized"
};

TEST(SettingsCommand, FollowUpRunsInItsOrder) {
    const OrderCase cases[] = {
        {"nothing changed", {true, false}, 2, false, concat({kBeforeDialog, kReload, {"PostUpdaterProperties"}, kAfter}),
         false},
        // A Cancel never re-initialises, whatever the flag.
        {"cancelled", {false, true}, 2, false, concat({kBeforeDialog, kReload, {"PostUpdaterProperties"}, kAfter}),
         false},
        {"modem changed, one added, filter on", {true, true}, 3, true,
         concat({kBeforeDialog, kReload,
                 {"FillPrivacyTable", "WaitForCallsToEnd", "PerformShutdownSequence", "DoInitialization",
                  "SetFaxTimer btnOptionsClick on", "SetFaxAcceptHandlers on"},
                 kAfter}),
         true},
    };
    for (const auto& c : cases) {
        kv::Settings() = {};
        RecordingSetCmdCore core;
        core.modemRowsAfterDialog = c.modemRowsAfter;
        core.useFilterAfterDialog = c.filterAfter;
        SettingsCommand cmd(core);
        cmd.showDialog = [&] {
            core.rec("Dialog");
            core.dialogShown = true;
            return c.dialog;
        };
        cmd.applyBarStyles = [&] { core.rec("ApplyBarStyles"); };
        cmd.run();
        EXPECT_EQ(core.calls, c.expected) << c.name;
        const bool warned = std::count(core.prompts.shown.begin(), core.prompts.shown.end(),
                                       std::string("warning: ") + SettingsCommand::kModemsChanged) == 1;
        EXPECT_EQ(warned, c.warned) << c.name;
    }
}

TEST(SettingsCommand, PausedServerKeepsItsTimerOffAndServicesFollowTheSettings) {
    kv::Settings() = {};
    kv::Settings().UseHTML = true;
    kv::Settings().AutoBackupEnabled = true;
    RecordingSetCmdCore core;
    core.paused = true;
    core.backupThread = true;
    SettingsCommand cmd(core);
    cmd.showDialog = [] { return SetCmdDialogResult{true, true}; };
    cmd.run();
    EXPECT_FALSE(core.faxTimer);  // asked for on, refused while paused
    const Calls tail(core.calls.end() - 3, core.calls.end());
    EXPECT_EQ(tail, (Calls{"PurgeOutTimer off", "SetAutoBackupTimer on", "BackupTimer on"}));
    EXPECT_NE(std::find(core.calls.begin(), core.calls.end(), "EnableHtmlButtons on"), core.calls.end());
    kv::Settings() = {};
}

TEST(SettingsCommand, ReinitialisationWaitsForTheCallAndNeverCutsIt) {
    struct Case {
        const char* name;
        int waitsFailing;
        std::deque<bool> answers;  // to "Wait for it to end ..."
        bool reinitialised;
    } const cases[] = {
        {"call ends within the wait", 0, {}, true},
        {"administrator keeps waiting", 2, {true, true}, true},
        {"administrator declines to wait", 1, {false}, false},
    };
    for (const auto& c : cases) {
        kv::Settings() = {};
        RecordingSetCmdCore core;
        core.receiving = true;
        core.callWaitsFailing = c.waitsFailing;
        core.prompts.answers = c.answers;
        SettingsCommand cmd(core);
        cmd.showDialog = [] { return SetCmdDialogResult{true, true}; };
        cmd.run();
        const auto has = [&](const std::string& s) {
            return std::find(core.calls.begin(), core.calls.end(), s) != core.calls.end();
        };
        EXPECT_EQ(has("PerformShutdownSequence"), c.reinitialised) << c.name;
        EXPECT_EQ(has("DoInitialization"), c.reinitialised) << c.name;
        // Without a re-initialisation the running threads still get the new settings.
        EXPECT_EQ(has("PostUpdaterProperties"), !c.reinitialised) << c.name;
        EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "WaitForCallsToEnd"), c.waitsFailing + (c.reinitialised ? 1 : 0))
            << c.name;
        EXPECT_TRUE(has("StartMailerThread")) << c.name;
    }
}

TEST(SettingsCommand, AnErrorInTheDialogStillRunsTheFollowUp) {
    kv::Settings() = {};
    RecordingSetCmdCore core;
    SettingsCommand cmd(core);
    cmd.showDialog = []() -> SetCmdDialogResult { throw std::runtime_error("dialog failed"); };
    cmd.applyBarStyles = [&] { core.rec("ApplyBarStyles"); };
    EXPECT_THROW(cmd.run(), std::runtime_error);
    EXPECT_EQ(Calls(core.calls.end() - int(kAfter.size()), core.calls.end()), kAfter);
    EXPECT_TRUE(core.mailer);
}

TEST(ExitCommand, AsksOncePerBusyWorkerAndStopsAtNo) {
    const std::string tail = "\r\rDo you want to shutdown anyway ?";
    const std::string gateway = "ask: Remote Assistant is currently processing fax jobs..." + tail;
    const std::string archive = "ask: Auto Archive is currently processing fax jobs..." + tail;
    const std::string html = "ask: HTML Report Updater is currently updating..." + tail;
    const std::string backup = "ask: Automatic Backup is currently in progress..." + tail;
    struct Case {
        const char* name;
        bool gatewayBusy, archiveBusy, htmlBusy, backupBusy;
        std::deque<bool> answers;
        std::vector<std::string> asked;
        bool closes;
    } const cases[] = {
        {"nothing busy", false, false, false, false, {}, {}, true},
        {"two busy, both yes", true, false, false, true, {true, true}, {gateway, backup}, true},
        {"two busy, no to the second", false, true, true, false, {true, false}, {archive, html}, false},
        {"all busy, no to the first", true, true, true, true, {false}, {gateway}, false},
    };
    for (const auto& c : cases) {
        RecordingSetCmdCore core;
        core.gatewayBusy = c.gatewayBusy;
        core.archiveBusy = c.archiveBusy;
        core.htmlBusy = c.htmlBusy;
        core.backupBusy = c.backupBusy;
        core.prompts.answers = c.answers;
        SettingsCommand(core).exit();
        EXPECT_EQ(core.prompts.shown, c.asked) << c.name;
        EXPECT_EQ(core.calls == Calls{"RequestClose"}, c.closes) << c.name;
    }
}

// ---- over the real core ------------------------------------------------------------------

class SettingsOverCore : public StartedCoreTest {
protected:
    void SetUp() override {
        StartedCoreTest::SetUp();
        startCore(prompter, fakes);
    }
    int taken(const Made& m, uint32_t id) {
        const auto t = m.taken();
        return int(std::count(t.begin(), t.end(), id));
    }
};

TEST_F(SettingsOverCore, EachUpdaterGetsOneRecordAndMailAskedMeanwhileIsSent) {
    // A sender and a receiver, each with its updater, as an initialisation leaves them.
    auto& m = w->modems();
    auto sender = std::make_unique<kv::server::TFaxSenderRecord>();
    sender->ModemNumber = 1;
    sender->UpdaterThread = w->workers().StartSUpdaterThread(1);
    m.FaxSenders->push_back(std::move(sender));
    auto receiver = std::make_unique<kv::server::TFaxReceiverRecord>();
    receiver->ModemNumber = 1;
    receiver->UpdaterThread = w->workers().StartRUpdaterThread(1);
    m.FaxReceivers->push_back(std::move(receiver));
    const Made firstMailer = fakes.last("mailer");
    ASSERT_TRUE(firstMailer);

    auto ops = kv::ui::MakeCoreSetCmd(*w);
    SettingsCommand cmd(*ops);
    const std::vector<std::string> to{"someone@example.com"};
    cmd.showDialog = [&] {
        // No mailer runs while the dialog is open; a forward asked for now waits for the next.
        EXPECT_FALSE(w->workers().Mailer.thread);
        w->incoming().SubmitToMailer("Fax Received", 7, 1, "", &to);
        return SetCmdDialogResult{true, false};
    };
    cmd.run();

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

TEST_F(SettingsOverCore, ExitAsksThroughTheCoreAndNoKeepsItRunning) {
    w->workers().Archive.busy = true;
    kv::ui::CoreControl control(*w);
    kv::ui::installSettingsCommands(control, *w);
    // The fixture's prompter answers No: the archive run is not cut short.
    control.runCommand("Exit1");
    EXPECT_FALSE(w->runtime().ClosePending);
    w->workers().Archive.busy = false;
}

// The command as the program installs it opens the settings dialog; after OK the follow-up
// replaces the mailer stopped for the dialog.
TEST_F(SettingsOverCore, TheInstalledCommandShowsTheSettingsDialog) {
    kv::ui::CoreControl control(*w);
    kv::ui::MainWindow window(control);
    kv::ui::installAdminCommands(control, window, *w);
    const Made firstMailer = fakes.last("mailer");
    QString shown;
    bool accepted = false;
    // OK once the dialog is up.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        kv::ui::setup::TFmServerSetup* d = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<kv::ui::setup::TFmServerSetup*>(top); dialog && dialog->isVisible()) d = dialog;
        if (!d) return;
        closer.stop();
        shown = d->windowTitle();
        screenshot(*d, "settings_from_command");
        accepted = d->OkClick();
        if (!accepted) {  // a failed OK must not leave the test waiting
            ADD_FAILURE() << "OK stopped on page " << d->currentPage();
            d->done(QDialog::Rejected);
        }
    });
    closer.start();
    // A client, so that the clients page has nothing to ask.
    w->dm().database().execute({"clients"}, "INSERT INTO clients (CLIENT_NAME) VALUES ('ws-one')");
    control.runCommand("btnOptions");
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(accepted);
    const Made mailer = fakes.last("mailer");
    EXPECT_NE(mailer.worker, firstMailer.worker);
    EXPECT_EQ(w->workers().Mailer.thread, mailer.worker);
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

    w.workers().Archive.busy = true;
    kv::ui::CoreControl control(w);
    kv::ui::installSettingsCommands(control, w);
    bool closed = false;
    w.runtime().closed = [&] { closed = true; };
    control.runCommand("Exit1");
    ASSERT_TRUE(until([&] { return closed; }, std::chrono::seconds(60)));
    w.workers().Archive.busy = false;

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
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop& l, const kv::delivery::MailerSettings& s) override {
        return real.MakeMailerThread(l, s);
    }
    kv::delivery::RealDeliveryServices real;
};

class SettingsWithRealMailer : public StartedCoreTest {
protected:
    void SetUp() override {
        smtp = std::make_unique<SmtpServer>(SmtpServerOptions{});
        StartedCoreTest::SetUp();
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
    auto ops = kv::ui::MakeCoreSetCmd(*w);
    SettingsCommand cmd(*ops);
    const std::vector<std::string> to{"someone@example.com"};
    cmd.showDialog = [&] {
        w->incoming().SubmitToMailer("Fax Received", 7, 1, attachment.string(), &to);
        return SetCmdDialogResult{true, false};
    };
    cmd.run();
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
