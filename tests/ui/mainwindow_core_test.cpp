// The main window over the real server core: a start-up on a fresh data folder, the core's
// control as the program wires it, and the window's commands reaching the core's owners.
#include "../server/presentshares.h"
#include "../server/runtime_fixture.h"
#include "ui_support.h"

#include "platform/accessrights.h"
#include "storage/passwords.h"
#include "ui/adminviewadapter.h"
#include "ui/corecontrol.h"
#include "ui/logviews.h"
#include "ui/mainwindow.h"
#include "ui/navtree.h"
#include "ui/smallwindows.h"

#include <QAction>
#include <QLabel>
#include <QProgressBar>

namespace kvtest {
namespace {

// The core's window: recorded as the fixture's, and handed to the main window once it is
// built, as the program does after the start-up.
class LateView : public kv::server::RecordingAdminView {
public:
    kv::server::AdminView* target = nullptr;
    void SetStatusPanelText(int panel, const std::string& text) override {
        RecordingAdminView::SetStatusPanelText(panel, text);
        if (target) target->SetStatusPanelText(panel, text);
    }
    void SetStatusPanelImage(int panel, int image) override {
        RecordingAdminView::SetStatusPanelImage(panel, image);
        if (target) target->SetStatusPanelImage(panel, image);
    }
    void EnableCommand(const std::string& command, bool enabled) override {
        RecordingAdminView::EnableCommand(command, enabled);
        if (target) target->EnableCommand(command, enabled);
    }
    void ShowMainWindow() override {
        RecordingAdminView::ShowMainWindow();
        if (target) target->ShowMainWindow();
    }
};

class MainWindowOverCore : public RuntimeTest {
protected:
    void SetUp() override {
        uiApp();
        RuntimeTest::SetUp();
        clock.setAutoAdvance(true);  // the start-up's waits pass in virtual time
        installProgramFiles(dir.path() / "program");
        folders->state.shares(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
        // The core on the view that the window takes over.
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, late, fakes, fakes, registry});
        w->setNow([this] { return wall(); });
        ASSERT_TRUE(w->runtime().FormCreate()) << log();
        control = std::make_unique<kv::ui::CoreControl>(w->admin());
        window = std::make_unique<kv::ui::MainWindow>(*control);
        adapter = std::make_unique<kv::ui::MainWindowAdminView>(*window);
        late.target = adapter.get();
        adapter->ShowMainWindow();
    }
    void TearDown() override {
        late.target = nullptr;
        adapter.reset();
        window.reset();
        control.reset();
        RuntimeTest::TearDown();
    }
    std::string log() const {
        std::string out;
        for (const auto& l : untimedLines(*w)) out += l + "\n";
        return out;
    }
    bool logged(const std::string& line) const {
        const auto lines = untimedLines(*w);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    LateView late;
    std::unique_ptr<kv::ui::CoreControl> control;
    std::unique_ptr<kv::ui::MainWindow> window;
    std::unique_ptr<kv::ui::MainWindowAdminView> adapter;
};

// The splash as the program shows it over a start-up on a fresh data folder: its bar moves
// with the data module's components as their tables open, and is full once all are.
class SplashOverCore : public RuntimeTest {
protected:
    void SetUp() override {
        uiApp();
        RuntimeTest::SetUp();
        clock.setAutoAdvance(true);
        installProgramFiles(dir.path() / "program");
        folders->state.shares(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
    }
};

TEST_F(SplashOverCore, TheBarMovesWithTheComponentsOpenedAndReaches100) {
    kv::ui::TFmSplash splash(w->FmSplash);
    struct Step {
        int value;
        std::string status;
        bool shown;
    };
    std::vector<Step> steps;
    bool pictured = false;
    QObject::connect(splash.Gauge1, &QProgressBar::valueChanged, [&](int v) {
        steps.push_back({v, splash.Label1->text().toStdString(), splash.isVisible()});
        if (v >= 50 && !pictured) {
            screenshot(splash, "splash_opening_tables");
            pictured = true;
        }
    });
    ASSERT_TRUE(w->runtime().FormCreate());

    // One step ahead of and one after each of the 18 tables, some of them equal.
    ASSERT_GE(steps.size(), 18u);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(steps[i].shown);
        if (i) {
            EXPECT_GT(steps[i].value, steps[i - 1].value) << "the bar only moves on";
        }
        if (steps[i].value < 100) {
            EXPECT_EQ(steps[i].status.rfind("Opening ", 0), 0u) << steps[i].status;
        }
    }
    EXPECT_LE(steps.front().value, 100 / kv::db::Tdm::kComponentCount);
    EXPECT_EQ(steps.back().value, 100);
    EXPECT_EQ(steps.back().status, "Opening " + dm.RecvLogTable->name());
    EXPECT_FALSE(splash.isVisible()) << "closed at the end of the start-up";

    // A second start (a new window after a restart) begins its bar from the start again.
    w->FmSplash.open();
    EXPECT_EQ(splash.Gauge1->value(), 0);
    w->FmSplash.close();
}

TEST_F(MainWindowOverCore, PauseResumeAndReinitializeReachTheCore) {
    QAction* pause = window->action("btnPauseResume");
    ASSERT_TRUE(pause);
    EXPECT_FALSE(w->runtime().Paused);
    EXPECT_FALSE(pause->isChecked());
    screenshot(*window, "main_over_core_started");

    pause->trigger();  // as a click on the button
    EXPECT_TRUE(w->runtime().Paused);
    EXPECT_TRUE(pause->isChecked());
    EXPECT_TRUE(logged("[btnPauseResumeClick] Server Activity Suspended by User")) << log();
    EXPECT_EQ(window->statusPanel(6)->text(), "Paused");  // through the window's view
    screenshot(*window, "main_over_core_paused");

    pause->trigger();
    EXPECT_FALSE(w->runtime().Paused);
    EXPECT_FALSE(pause->isChecked());
    EXPECT_TRUE(logged("[btnPauseResumeClick] Server Activity Resumed")) << log();
    EXPECT_EQ(window->statusPanel(6)->text(), "");

    // The core holds the pause by itself (as around the database utilities): the button
    // follows at the next command.
    w->runtime().btnPauseResumeClick(true);
    EXPECT_TRUE(window->command(kv::ui::Command::RefreshJobsList));
    EXPECT_TRUE(pause->isChecked());
    w->runtime().btnPauseResumeClick(false);

    // "Re-initialize All Modems" waits for the loop's top level, then initialises the modems
    // again and sets the fax timer anew (off: no senders are configured).
    auto timerLines = [&] {
        const auto lines = untimedLines(*w);
        return std::count(lines.begin(), lines.end(), "Timer is OFF: No Fax Senders configured");
    };
    const auto before = timerLines();
    EXPECT_TRUE(window->command(kv::ui::Command::ReinitializeAllModems));
    EXPECT_TRUE(w->runtime().ReinitPending);
    EXPECT_TRUE(settle([&] { return !w->runtime().ReinitPending; }));
    EXPECT_GT(timerLines(), before) << log();
}

TEST_F(MainWindowOverCore, LockChecksTheStoredPasswordAndMissingCommandsSaySo) {
    // The options row's password, stored encoded as the start-up leaves it.
    setOption(dm, "OPTS_PASSWORD", kv::EncodePassword("Sesame"));
    setOption(dm, "OPTS_PASSENCRYPTED", true);
    struct Case {
        const char* typed;
        bool matches;
    } cases[] = {{"Sesame", true}, {"sesame", false}, {"", false}, {"Sesame ", false}};
    for (const auto& c : cases) EXPECT_EQ(control->isAdministratorPassword(c.typed), c.matches) << c.typed;

    std::string typed = "wrong";
    window->setPasswordPrompt([&typed](const std::function<bool(const std::string&)>& accepts) { return accepts(typed); });
    EXPECT_TRUE(window->command(kv::ui::Command::LockApp));
    EXPECT_FALSE(window->locked());
    typed = "Sesame";
    EXPECT_TRUE(window->command(kv::ui::Command::LockApp));
    EXPECT_TRUE(window->locked());
    screenshot(*window, "main_over_core_locked");
    EXPECT_TRUE(window->command(kv::ui::Command::LockApp));
    EXPECT_FALSE(window->locked());

    // A command whose window is not built yet leaves a line rather than nothing.
    EXPECT_TRUE(window->command(kv::ui::Command::Settings));
    EXPECT_TRUE(logged("btnOptions is not available yet")) << log();
    // The window's own commands reach the core's views.
    window->selectPath("Threads\\Thread Status");
    EXPECT_EQ(window->activePage(), kv::ui::ThreadStatusPage);
    EXPECT_FALSE(w->threadStatus.rows().empty());
    screenshot(*window, "main_over_core_threads");
}

TEST_F(MainWindowOverCore, ThreadStatusShowsEachModemsUpdatersAndTheirWork) {
    addModem(dm, 1, 0, 5);  // send only
    addModem(dm, 2, 2, 6);  // send and receive
    EXPECT_TRUE(window->command(kv::ui::Command::ReinitializeAllModems));
    ASSERT_TRUE(settle([&] { return !w->runtime().ReinitPending; })) << log();
    ASSERT_TRUE(w->modems().FaxSenders && w->modems().FaxReceivers) << log();
    ASSERT_EQ(w->modems().FaxSenders->size(), 2u);
    ASSERT_EQ(w->modems().FaxReceivers->size(), 1u);

    window->selectPath("Threads\\Thread Status");
    auto* list = window->findChild<kv::ui::ThreadStatusView*>();
    ASSERT_TRUE(list);
    auto shown = [&] {
        std::map<std::string, std::pair<std::string, bool>> rows;  // name: status, drawn red
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            const auto* item = list->topLevelItem(i);
            rows[item->text(0).toStdString()] = {item->text(2).toStdString(),
                                                 item->foreground(2).color() == QColor(Qt::red)};
        }
        return rows;
    };
    auto rows = shown();
    for (const char* name : {"Send Updater 1", "Send Updater 2", "Recv Updater 1"})
        EXPECT_EQ(rows[name], std::make_pair(std::string("Idle"), false)) << name;
    EXPECT_EQ(rows.count("Recv Updater 2"), 0u);

    // The receiver's updater reports work: its row turns busy, in red, while the others stay idle.
    const auto& receiver = *w->modems().FaxReceivers->front();
    const auto updater = static_cast<intptr_t>(receiver.UpdaterThread->threadId());
    loop.post(w->ThreadWindow, kv::evl::Message(kv::server::WM_THREADBUSY, updater));
    loop.processPending();
    rows = shown();
    EXPECT_EQ(rows["Recv Updater 1"], std::make_pair(std::string("Busy"), true));
    EXPECT_EQ(rows["Send Updater 2"], std::make_pair(std::string("Idle"), false));
    screenshot(*window, "main_over_core_threads_updater_busy");
    loop.post(w->ThreadWindow, kv::evl::Message(kv::server::WM_THREADIDLE, updater));
    loop.processPending();
    EXPECT_EQ(shown()["Recv Updater 1"], std::make_pair(std::string("Idle"), false));
}

}  // namespace
}  // namespace kvtest
