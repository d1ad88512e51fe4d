// The settings command as the program installs it: the settings dialog opens, and after OK
// the follow-up (the administration owner's, tested with it) replaces the mailer.
#include "corecmd_support.h"

#include "ui/corecontrol.h"
#include "ui/mainwindow.h"
#include "ui/printcommands.h"
#include "ui/setup/serversetup.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

namespace kvtest {
namespace {

class SettingsOverCore : public StartedCoreTest {
protected:
    void SetUp() override {
        StartedCoreTest::SetUp();
        startCore(prompter, fakes);
    }
};

// The command as the program installs it opens the settings dialog; after OK the follow-up
// replaces the mailer stopped for the dialog.
TEST_F(SettingsOverCore, TheInstalledCommandShowsTheSettingsDialog) {
    kv::ui::CoreControl control(w->admin());
    kv::ui::MainWindow window(control);
    kv::ui::installAdminCommands(control, window, w->admin());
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
    control.run(kv::ui::Command::Settings);
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_TRUE(accepted);
    const Made mailer = fakes.last("mailer");
    EXPECT_NE(mailer.worker, firstMailer.worker);
    EXPECT_EQ(w->workers().State(kv::server::Workers::Thread::Mailer).thread, mailer.worker);
}

}  // namespace
}  // namespace kvtest
