// Small windows that several commands share: the about box, the start-up splash window,
// the shutdown window, the progress window with its Cancel button, and the password box of
// the lock. The splash and shutdown windows show the server's line-window models while
// they are open; the others are made, shown and freed by the command that needs them.
#pragma once

#include "server/core/logs.h"
#include "ui/logviews.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <string>

namespace kv::db {
class Table;
}

namespace kv::ui {

// The version and copyright texts of the about box and the splash window.
struct VersionInfo {
    std::string FileVersion;
    std::string LegalCopyright;
};
VersionInfo ProgramVersionInfo();

// "About Korvel Fax Network Server", shown modally by the About command.
class TFmAbout : public QDialog {
    Q_OBJECT
public:
    explicit TFmAbout(QWidget* parent = nullptr);
    QLabel* lblBuild;
    QLabel* lblcopyright;
    QPushButton* Button1;  // "Close"
};

// The splash window of the start-up: the model's last line is the status line; shown while
// the model is open. `Gauge1` (0 to 100) is written by whoever drives the start-up.
class TFmSplash : public QWidget {
    Q_OBJECT
public:
    explicit TFmSplash(server::LineWindow& model, QWidget* parent = nullptr);
    QLabel* Label1;  // status line
    QLabel* Label2;  // build
    QLabel* Label3;  // copyright
    QProgressBar* Gauge1;

private:
    void refresh();
    server::LineWindow& model_;
    ModelLink link_;
};

// "Performing Shutdown Sequence": one memo line per step of the model; shown while open.
class TFmShutdown : public QWidget {
    Q_OBJECT
public:
    explicit TFmShutdown(server::LineWindow& model, QWidget* parent = nullptr);
    QPlainTextEdit* Memo1;

private:
    void refresh();
    server::LineWindow& model_;
    ModelLink link_;
};

// The progress window of long commands, shown without modality. "Cancel" is hidden until
// a user shows it; clicking it sets CancelRequested, which the window never clears.
class TFmprogress : public QDialog {
    Q_OBJECT
public:
    explicit TFmprogress(QWidget* parent = nullptr);
    ~TFmprogress() override;
    QLabel* Label1;
    QProgressBar* Gauge1;
    QPushButton* btnCancel;
    bool CancelRequested = false;
    void btnCancelClick() { CancelRequested = true; }

    // The progress window that is open now, if any.
    static TFmprogress* shown();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;
};

// A query's progress: moves the open progress window's bar to the percentage; nothing
// when no progress window is open.
void SetQueryProgressBar(int percentDone);

// "Lock Application": OK is enabled only while the typed text is the administrator
// password, read from the options row when the box is made. Shown on a locked window
// (`unlocking`) it says that it unlocks.
class TFmGetPassword : public QDialog {
    Q_OBJECT
public:
    explicit TFmGetPassword(db::Table& optTable, QWidget* parent = nullptr, bool unlocking = false);
    QLineEdit* ebPwd;
    QPushButton* btnOk;
    QPushButton* btnCancel;

private:
    void ebPwdChange();
    std::string AdminPassword;
};

}  // namespace kv::ui
