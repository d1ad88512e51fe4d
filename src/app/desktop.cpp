// The desktop frame of kvserver: Qt widgets over the core's view-models only.
#include "desktop.h"

#include "platform/qt/qthost.h"
#include "server/main.h"
#include "ui/logviews.h"
#include "ui/smallwindows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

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
    std::string chooseDataFolder(const std::string& defaultFolder) override {
        if (!show("Choose data folder", defaultFolder)) return defaultFolder;
        const QString dir = QFileDialog::getExistingDirectory(nullptr, "Select Data Location", q(defaultFolder));
        return dir.isEmpty() ? defaultFolder : dir.toStdString();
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

// The frame: closing it asks the server to close, which ends the program when it agrees.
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

class FrameView : public server::RecordingAdminView {
public:
    Frame* frame = nullptr;
    void ShowMainWindow() override {
        RecordingAdminView::ShowMainWindow();
        if (frame) frame->show();
    }
    void SetApplicationEnabled(bool enabled) override {
        RecordingAdminView::SetApplicationEnabled(enabled);
        if (!frame) return;
        frame->centralWidget()->setEnabled(enabled);
        frame->setWindowTitle(enabled ? server::TFmKVServer2Main::kTitle
                                      : QString(server::TFmKVServer2Main::kTitle) + " [LOCKED]");
    }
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
    FrameView view;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<ui::TFmSplash> splash;
    std::unique_ptr<ui::TFmShutdown> shutdown;
};

Desktop::Desktop(int& argc, char** argv, evl::EventLoop& loop) : impl_(std::make_unique<Impl>(argc, argv, loop)) {}
Desktop::~Desktop() = default;

std::shared_ptr<Prompter> Desktop::prompter() { return impl_->prompts; }
server::AdminView& Desktop::view() { return impl_->view; }

void Desktop::attach(server::TFmKVServer2Main& window) {
    auto& d = *impl_;
    d.frame = std::make_unique<Frame>();
    d.frame->setWindowTitle(server::TFmKVServer2Main::kTitle);
    auto* tabs = new QTabWidget;
    tabs->addTab(new ui::MessageLogView(window.messageLog), "Message Log");
    tabs->addTab(new ui::ThreadMessagesView(window.threadMessages), "Thread Messages");
    tabs->addTab(new ui::ThreadStatusView(window.threadStatus), "Thread Status");
    d.frame->setCentralWidget(tabs);
    d.frame->resize(900, 600);
    d.frame->closeRequested = [&window] { window.runtime().RequestClose(); };
    d.view.frame = d.frame.get();
    d.splash = std::make_unique<ui::TFmSplash>(window.FmSplash);
    d.shutdown = std::make_unique<ui::TFmShutdown>(window.FmShutdown);
}

void Desktop::detach() {
    auto& d = *impl_;
    d.view.frame = nullptr;
    d.splash.reset();
    d.shutdown.reset();
    d.frame.reset();
}

void Desktop::exec() {
    if (impl_->quitting) return;  // the server closed before the loop ever ran
    impl_->host.setTopLevelLoopLevel(1);
    impl_->app.exec();
}

void Desktop::quit() {
    // Leaves the loop without asking the windows again: asking would close the frame, which
    // asks the server to close once more.
    impl_->quitting = true;
    if (impl_->frame) impl_->frame->serverClosed = true;
    QCoreApplication::exit(0);
}

}  // namespace kv::app
