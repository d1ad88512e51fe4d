// The set-up wizard of a new server: six pages (welcome, modems, network clients, privacy,
// other options, completion) over the UI-free WizardFlow. Finish stores the answers; Cancel
// stores nothing.
#pragma once

#include "ui/wizardlogic.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kv::ui {

// What the wizard reaches outside itself; tests give their own.
struct WizardEnvironment {
    Prompter* prompts = nullptr;
    ShareManager* shares = nullptr;
    std::string dataFolder;
    std::string computerName;
    std::string iniPath;  // the settings file: its port mappings and line devices
    std::function<std::vector<WizardPort>()> ports;
    WizardPortProber probe;
    std::function<std::vector<std::pair<std::string, std::string>>()> lineDevices;
    WizardNetworkSearch search;
    std::function<std::vector<std::string>()> printers;
    std::function<std::string()> defaultPrinter;
};
// The environment of this machine: the system's serial devices and the settings' mappings,
// the real probe, the line devices of the settings, Samba's browse list, CUPS printers and
// the process-wide share manager.
WizardEnvironment WizardSystemEnvironment(Prompter& prompts, const std::string& dataFolder, const std::string& iniPath);

class TFmWizard : public QDialog {
    Q_OBJECT
public:
    explicit TFmWizard(WizardEnvironment env, QWidget* parent = nullptr);

    WizardFlow flow;

    QStackedWidget* dxPageControl1;
    QPushButton* btnNext;
    QPushButton* btnCancel;
    QPushButton* btnBack;
    QPushButton* btnFinish;
    // Modems
    QPushButton* btnFind;
    QTableWidget* dxModemList;
    QLabel* lblModemsBusy;
    // Clients
    QPushButton* btnFindClients;
    QTableWidget* dxClientList;
    QLabel* lblClientsBusy;
    // Privacy
    QTreeWidget* dxPrivacyList;
    QCheckBox* cbDelete;
    QCheckBox* cbHide;
    // Other options
    QCheckBox* cbAutoPrint;
    QLabel* lblPrinter;
    QComboBox* PrinterList;
    QCheckBox* cbSilent;
    QCheckBox* cbAutoStart;
    QCheckBox* cbSaveIncoming;
    QLabel* lblFolder;
    QLineEdit* ebFolderName;
    QPushButton* btnBrowse;
    QLineEdit* ebAdminPassword;
    QLineEdit* ebAdminPasswordAgain;
    // Complete
    QLabel* lblDataFolder;
    QLabel* lblShareText;
    QLabel* lblClientPath;

    bool Finished() const { return flow.Finished; }

    void btnNextClick();
    void btnBackClick();
    void btnFinishClick();
    void btnCancelClick();
    void FindModemPorts();
    void FindClientComputers();

    // The "Use Modem For" drop-down of a modem row.
    QComboBox* useBox(int row) const;

public slots:
    void reject() override;  // Escape asks as Cancel does

private:
    QWidget* makePage(const QString& title, const QString& text);
    void showPage();
    void takeLists();  // the lists' check boxes and choices into the flow
    void fillModemList();
    void fillClientList();
    void fillPrivacyList();
    void cbAutoPrintClick();
    void cbSaveIncomingClick();
    void takeOptions();

    WizardEnvironment env_;
    bool shared_ = false;
};

// Shows the wizard modally and, when it was finished, stores its answers in the tables of
// `db` and the settings file. Called by the start-up of a new database.
void RunSetupWizard(db::Database& db, const WizardEnvironment& env, QWidget* parent = nullptr);

}  // namespace kv::ui
