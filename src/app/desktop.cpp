// The desktop frame of kvserver: Qt widgets over the core's view-models only.
#include "desktop.h"

#include "platform/folders.h"
#include "platform/qt/dbusscreensaver.h"
#include "platform/qt/qthost.h"
#include "server/main.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"
#include "storage/settings.h"
#include "ui/adminviewadapter.h"
#include "ui/clientsdialog.h"
#include "ui/clientviews.h"
#include "ui/corecontrol.h"
#include "ui/datafolderdialog.h"
#include "ui/faxfolders.h"
#include "ui/guard.h"
#include "ui/fwdoptions.h"
#include "ui/jobcmdwidgets.h"
#include "ui/logviews.h"
#include "ui/maintcommands.h"
#include "ui/mainwindow.h"
#include "ui/networkclients.h"
#include "ui/printcommands.h"
#include "ui/smallwindows.h"
#include "ui/statuswindows.h"
#include "ui/techsupport.h"
#include "ui/wizard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <map>
#include <utility>

namespace kv::app {

namespace {

class QtPrompter : public Prompter {
public:
    void info(const std::string& text) override { box(QMessageBox::Information, "Information", text, QMessageBox::Ok); }
    void warning(const std::string& text) override { box(QMessageBox::Warning, "Warning", text, QMessageBox::Ok); }
    void error(const std::string& text) override { box(QMessageBox::Critical, "Error", text, QMessageBox::Ok); }
    bool askYesNo(const std::string& text) override {
        return box(QMessageBox::Question, "Question", text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }
    bool askOkCancel(const std::string& text) override {
        return box(QMessageBox::Question, "Question", text, QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
    }
    std::optional<std::string> chooseFolder(const std::string& caption) override {
        if (!show("Choose folder", caption)) return std::nullopt;
        const QString dir = QFileDialog::getExistingDirectory(nullptr, q(caption));
        if (dir.isEmpty()) return std::nullopt;
        return dir.toStdString();
    }
    std::optional<std::string> chooseDataFolder(const std::string& defaultFolder) override {
        if (ending_) {
            say("Choose data folder", defaultFolder);
            return std::nullopt;
        }
        // Said once the dialog is up, as the message boxes say theirs.
        QTimer::singleShot(0, [defaultFolder] { say("Choose data folder", defaultFolder); });
        std::string chosen = ui::AskDataFolder(defaultFolder);
        // Closed by the session's end: that is no answer, whatever the dialog held.
        if (ending_) return std::nullopt;
        return chosen;
    }
    void endSession() override {
        ending_ = true;
        // Each open prompt, and any menu or dialog open meanwhile, runs a loop of its own;
        // ending them gives their cancelling answers and lets the close run.
        evl::EndNestedWindowLoops();
    }

private:
    // Says on standard error what is being asked, as a headless run does; false once the
    // session is ending, when nothing is shown any more.
    bool show(const char* kind, const std::string& text) const {
        say(kind, text);
        return !ending_;
    }
    static void say(const char* kind, const std::string& text) { std::fprintf(stderr, "%s: %s\n", kind, text.c_str()); }
    // A message box; its line goes to standard error once it is up. The cancelling answer
    // (no button) once the session is ending.
    int box(QMessageBox::Icon icon, const char* kind, const std::string& text, QMessageBox::StandardButtons buttons) {
        if (ending_) {
            say(kind, text);
            return QMessageBox::NoButton;
        }
        QMessageBox b(icon, title(), q(text), buttons);
        QTimer::singleShot(0, &b, [kind, text] { say(kind, text); });  // runs inside the box's loop
        return b.exec();
    }
    static QString q(const std::string& s) { return QString::fromStdString(s); }
    static QString title() { return server::TFmKVServer2Main::kTitle; }
    bool ending_ = false;
};

// The fallback of a start-up that left no tables to show: one frame with the log views.
// Closing it asks the server to close, which ends the program when it agrees.
class Frame : public QMainWindow {
public:
    std::function<void()> closeRequested;
    bool serverClosed = false;  // the server has agreed to end: the frame just goes

protected:
    void closeEvent(QCloseEvent* e) override {
        if (serverClosed) {
            e->accept();
            return;
        }
        e->ignore();
        if (closeRequested) closeRequested();
    }
};

// The core's window. The main window can only be built once the start-up has opened the
// tables it shows; until then what the start-up asks of it is kept and handed over then.
class DeskView : public server::AdminView {
public:
    server::AdminView* target = nullptr;  // the main window's view once it exists
    Frame* frame = nullptr;               // or the fallback frame
    bool shownAsked() const { return shown_; }

    // Gives what the start-up asked for to the window just built.
    void handOver() {
        for (const auto& [panel, text] : texts_) target->SetStatusPanelText(panel, text);
        for (const auto& [panel, image] : images_) target->SetStatusPanelImage(panel, image);
        for (const auto& [command, on] : commands_) target->EnableCommand(command, on);
        if (!enabled_) target->SetApplicationEnabled(false);
        if (shown_) target->ShowMainWindow();
        if (clientsAsked_) target->RefreshClientStatus();
        if (foldersAsked_) {
            target->BuildFolderTree();
            target->SyncFolderTree();
        }
    }

    void RefreshActiveGrid() override {
        if (target) target->RefreshActiveGrid();
    }
    void RefreshSentGrid() override {
        if (target) target->RefreshSentGrid();
    }
    void RefreshRecvGrid() override {
        if (target) target->RefreshRecvGrid();
    }
    server::MainPage ActivePage() const override { return target ? target->ActivePage() : server::MainPage::Jobs; }
    void SetStatusPanelImage(int panel, int image) override {
        if (target) target->SetStatusPanelImage(panel, image);
        else images_[panel] = image;
    }
    void SetStatusPanelText(int panel, const std::string& text) override {
        if (target) target->SetStatusPanelText(panel, text);
        else texts_[panel] = text;
    }
    void ShowPage(int page) override {
        if (target) target->ShowPage(page);
    }
    void SetApplicationEnabled(bool enabled) override {
        if (target) return target->SetApplicationEnabled(enabled);
        enabled_ = enabled;
        if (!frame) return;
        frame->centralWidget()->setEnabled(enabled);
        frame->setWindowTitle(enabled ? server::TFmKVServer2Main::kTitle
                                      : QString(server::TFmKVServer2Main::kTitle) + " [LOCKED]");
    }
    void ShowMainWindow() override {
        if (target) return target->ShowMainWindow();
        shown_ = true;
        if (frame) frame->show();
    }
    // The wizard runs during the start-up, before the main window exists.
    std::function<void()> setupWizard;
    void RunSetupWizard() override {
        if (setupWizard) setupWizard();
    }
    void BuildFolderTree() override {
        if (target) target->BuildFolderTree();
        else foldersAsked_ = true;
    }
    void SyncFolderTree() override {
        if (target) target->SyncFolderTree();
    }
    void SaveFolderTree() override {
        if (target) target->SaveFolderTree();
    }
    void RefreshClientStatus() override {
        if (target) target->RefreshClientStatus();
        else clientsAsked_ = true;
    }
    void SaveGridLayouts() override {
        if (target) target->SaveGridLayouts();
    }
    void EnableCommand(const std::string& command, bool enabled) override {
        if (target) target->EnableCommand(command, enabled);
        else commands_[command] = enabled;
    }

private:
    std::map<int, std::string> texts_;
    std::map<int, int> images_;
    std::map<std::string, bool> commands_;
    bool enabled_ = true;
    bool shown_ = false;
    bool clientsAsked_ = false;
    bool foldersAsked_ = false;
};

}  // namespace

struct Desktop::Impl {
    // Until the application's loop runs, the start-up runs outside it: a dialog's loop
    // opened then is nested in the start-up, and top-level work waits for it to close.
    Impl(int& argc, char** argv, evl::EventLoop& loop) : app(argc, argv), host(loop, 0) {}
    QApplication app;
    evl::QtHost host;
    bool quitting = false;
    std::shared_ptr<QtPrompter> prompts = std::make_shared<QtPrompter>();
    DeskView view;
    server::TFmKVServer2Main* core = nullptr;
    std::unique_ptr<ui::CoreControl> control;
    std::unique_ptr<ui::NetworkClients> clients;
    std::unique_ptr<ui::MainWindow> main;
    std::unique_ptr<ui::MainWindowAdminView> mainView;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<ui::TFmSplash> splash;
    std::unique_ptr<ui::TFmShutdown> shutdown;
    // Keeps the send and receive status windows; never shown itself.
    std::unique_ptr<QWidget> statusWindows;
};

Desktop::Desktop(int& argc, char** argv, evl::EventLoop& loop) : impl_(std::make_unique<Impl>(argc, argv, loop)) {
    // The desktop session's screen saver is the one "Manage Screen Saver" holds off.
    setScreenSaver(std::make_shared<DBusScreenSaver>());
}
Desktop::~Desktop() {
    // Let go while the application and its bus connection are still there.
    setScreenSaver(nullptr);
}

std::shared_ptr<Prompter> Desktop::prompter() { return impl_->prompts; }
server::AdminView& Desktop::view() { return impl_->view; }

void Desktop::attach(server::TFmKVServer2Main& window) {
    auto& d = *impl_;
    d.core = &window;
    d.control = std::make_unique<ui::CoreControl>(window.admin());
    // A dialog's handler that fails says so in the message log as a command does.
    ui::setGuardLog([&window](const std::string& line) { window.LogMessage(line); });
    d.clients = std::make_unique<ui::NetworkClients>(window.dm());
    d.splash = std::make_unique<ui::TFmSplash>(window.FmSplash);
    d.shutdown = std::make_unique<ui::TFmShutdown>(window.FmShutdown);
    // Each sender's and receiver's status window is a window on the desktop, shown by its
    // record when a call starts; the receive windows sit in the screen's bottom right corner.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        server::TReceiverStatus::ScreenWidth = area.x() + area.width();
        server::TReceiverStatus::ScreenHeight = area.y() + area.height();
    }
    // Each says on standard error when it comes up, as the prompts do: once as it comes
    // up, not on every change while it is up (a call changes it many times a second).
    d.statusWindows = std::make_unique<QWidget>();
    window.senderStatusView = [owner = d.statusWindows.get()](server::TSenderStatus& w) {
        w.changed.subscribe([&w, up = false]() mutable {
            if (w.Showing && !up) std::fprintf(stderr, "%s: window shown\n", w.Caption.c_str());
            up = w.Showing;
        });
        return ui::MakeSendStatusWindow(w, owner);
    };
    window.receiverStatusView = [owner = d.statusWindows.get()](server::TReceiverStatus& w) {
        w.changed.subscribe([&w, up = false]() mutable {
            if (w.Visible && !up) std::fprintf(stderr, "%s: window shown\n", w.Caption.c_str());
            up = w.Visible;
        });
        return ui::MakeReceiveStatusWindow(w, owner);
    };
    d.view.setupWizard = [&window, prompts = d.prompts] {
        // Said on standard error once the wizard is up, as the prompts are.
        QTimer::singleShot(0, [] { std::fprintf(stderr, "Setup Wizard: %s\n", server::TFmKVServer2Main::kTitle); });
        ui::RunSetupWizard(window.dm().database(), ui::WizardSystemEnvironment(*prompts, DataPath, AppIniFile));
    };
}

void Desktop::showWindow() {
    auto& d = *impl_;
    if (d.main || d.frame || !d.core) return;
    auto& dm = d.core->dm();
    if (!dm.JobTable || !dm.SendTable || !dm.RecvTable || !dm.OptTable || !dm.ModemTable) {
        // A start-up that failed before the tables were made: only the logs can be shown.
        d.frame = std::make_unique<Frame>();
        d.frame->setWindowTitle(server::TFmKVServer2Main::kTitle);
        auto* tabs = new QTabWidget;
        tabs->addTab(new ui::MessageLogView(d.core->messageLog), "Message Log");
        tabs->addTab(new ui::ThreadMessagesView(d.core->threadMessages), "Thread Messages");
        tabs->addTab(new ui::ThreadStatusView(d.core->threadStatus), "Thread Status");
        d.frame->setCentralWidget(tabs);
        d.frame->resize(900, 600);
        d.frame->closeRequested = [core = d.core] { core->runtime().RequestClose(); };
        d.view.frame = d.frame.get();
        if (d.view.shownAsked()) d.frame->show();
        return;
    }
    d.main = std::make_unique<ui::MainWindow>(*d.control);
    auto* main = d.main.get();
    main->setPasswordPrompt([main, &dm](const std::function<bool(const std::string&)>& accepts) {
        ui::TFmGetPassword box(*dm.OptTable, main, main->locked());
        return box.exec() == QDialog::Accepted && accepts(box.ebPwd->text().toStdString());
    });
    auto* clientStatus = new ui::ClientStatusTab(*d.clients);
    main->setPageWidget(ui::ClientStatusPage, clientStatus);
    main->setPageWidget(ui::StatsPage, new ui::StatsTab(*d.clients));
    d.control->handlers[ui::Command::RefreshClientStatus] = [clients = d.clients.get()] { clients->RefreshLoginTable(); };
    ui::installJobCommands(*d.control, *main, d.core->admin());
    d.control->handlers[ui::Command::UpdateStatsPercentages] = [clients = d.clients.get()] { clients->UpdateStatsPercentages(); };
    auto utilities = ui::installAdminCommands(*d.control, *main, d.core->admin());
    utilities->forwardingDialog = [main, core = d.core] {
        ui::FwdContext context{core->dm().database(), AppIniFile, programFolder(), {}, {}};
        ui::runFaxForwardingOptions(context, main);
    };
    utilities->clientsDialog = [main, core = d.core] { ui::runClientsDialog(core->dm().database(), main); };
    utilities->techSupportDialog = [main, core = d.core] { ui::ShowTechSupport(core->admin(), main); };
    d.mainView = std::make_unique<ui::MainWindowAdminView>(*main);
    d.mainView->refreshClientStatus = [clientStatus, core = d.core] {
        try {
            clientStatus->RefreshClientStatus();
        } catch (const std::exception& e) {
            core->LogMessage(std::string("[RefreshClientStatus] ") + e.what());
        }
    };
    ui::installFolderCommands(*d.control, *main, *d.mainView);
    d.view.target = d.mainView.get();
    d.view.handOver();
}

void Desktop::detach() {
    auto& d = *impl_;
    d.view.target = nullptr;
    d.view.frame = nullptr;
    if (d.core) {
        d.core->senderStatusView = nullptr;
        d.core->receiverStatusView = nullptr;
    }
    d.statusWindows.reset();
    ui::setGuardLog(nullptr);
    d.splash.reset();
    d.shutdown.reset();
    d.mainView.reset();
    d.main.reset();
    d.frame.reset();
    d.clients.reset();
    d.control.reset();
    d.core = nullptr;
}

void Desktop::exec() {
    if (impl_->quitting) return;  // the server closed before the loop ever ran
    showWindow();
    impl_->host.setTopLevelLoopLevel(1);
    impl_->app.exec();
}

void Desktop::quit() {
    // Leaves the loop without asking the windows again: asking would close the frame, which
    // asks the server to close once more.
    impl_->quitting = true;
    if (impl_->main) impl_->main->allowClose();
    if (impl_->frame) impl_->frame->serverClosed = true;
    QCoreApplication::exit(0);
}

}  // namespace kv::app
