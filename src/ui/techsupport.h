// The technical-support report: one plain text with what a support engineer needs to see
// of this server (build, folders and share, the data folder's rights, the system, ports,
// printers, line devices, modems, options, the live senders and receivers, clients,
// privacy, jobs, e-mail settings, the settings file and the processes), passwords masked.
// The text is built without widgets; the window shows it, copies it and saves it.
#pragma once

#include "server/core/records.h"
#include "storage/settings.h"

#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {
class ShareManager;
}
namespace kv::db {
class Database;
}
namespace kv::server {
class Admin;
}

namespace kv::ui {

// One line of the process lists: the executable's file name, what it is, its version.
struct TechProcess {
    std::string file, description, version;
};

// What the report reads; none of it is written.
struct TechSupportSources {
    std::string build, computerName, installPath, dataPath, workPath, iniPath;
    ShareManager* shares = nullptr;
    db::Database* db = nullptr;
    const server::SenderList* senders = nullptr;  // null: the list does not exist yet
    const server::ReceiverList* receivers = nullptr;
    std::vector<std::string> printers;
    std::vector<std::string> lineDevices;
    SettingsVariables settings;
    std::function<std::vector<TechProcess>()> processes;
    std::vector<TechProcess> trayProcesses;  // the processes behind notification-area icons
};

// A value as the report shows it: a key or column whose name holds "pass" (any case) shows
// eight asterisks when set and nothing when empty; other values as they are.
std::string TechShownValue(const std::string& name, const std::string& value);

// The running processes of this machine, from /proc: executable, command line, process id.
std::vector<TechProcess> TechRunningProcesses();

std::string TechSupportReport(const TechSupportSources& sources);

// The sources of the running server.
TechSupportSources TechSupportSourcesOf(server::Admin& admin);

// "Technical Support": the report in a memo, built on the first showing, selected and
// copied to the clipboard; "Save..." writes it to a text file.
class TFmTechSupport : public QDialog {
    Q_OBJECT
public:
    TFmTechSupport(std::function<std::string()> buildReport, QWidget* parent = nullptr);

    QLabel* Label1;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;  // "Close"
    QPushButton* Button2;  // "Save..."
    // Asks for the file "Save..." writes; nothing cancels. Unset: a save dialog.
    std::function<std::optional<std::string>()> chooseSaveFile;
    // Reports a failed save. Unset: a warning box.
    std::function<void(const std::string&)> saveFailed;

    void Button2Click();

protected:
    void showEvent(QShowEvent* e) override;

private:
    std::function<std::string()> build_;
    bool firstActivation_ = true;
};

// Opens the report window over the running server, modally.
void ShowTechSupport(server::Admin& admin, QWidget* parent = nullptr);

}  // namespace kv::ui
