// The modem pages of the settings dialog: one child node per modem, where the administrator
// adds, deletes and renumbers modems and chooses each one's port or line device, type,
// function, speeds, class, reset command and printers. The rules are plain functions on
// the draft; the page only shows them.
#pragma once

#include "ui/setup/setuppage.h"

#include <QString>

#include <string>
#include <utility>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace kv::ui::setup {

// ---- rules --------------------------------------------------------------------------------

// The modem types of "modems.ini" in the settings folder, in file order.
std::vector<std::string> LoadModemTypes();
// The send and receive init strings of the type at a position ("" when the file has none).
std::pair<std::string, std::string> GetModemTypeInitStrings(int position);
// The type position a device name suggests, -1 when the list is too short for it.
int GuessModemType(const std::string& deviceName, size_t typeCount);

// A port the page offers: a COM number and its device; number 0 for a serial device that
// no COM number reaches yet (choosing it maps the lowest free number to it).
struct SetupPortChoice {
    int number = 0;
    std::string device;
    QString caption;
};
std::vector<SetupPortChoice> OfferedPorts(const SettingsDraft&, const SetupContext&);
// Maps the lowest COM number that reaches no device to `device` in the draft's ComPorts
// section; 0 when every number is taken.
int AssignComPort(SettingsDraft&, const SetupContext&, const std::string& device);

// "#n (device name)", or "#n" without a name.
QString ModemNodeText(const DraftRow& modem);
// Sets a modem column and notes that the modems changed when the value differs.
void SetModemValue(SettingsDraft&, DraftRow& modem, std::string_view column, db::Value v);
// The device chosen from the list; a modem whose type is still "1" gets the guessed type
// with its init strings.
void ChooseModemDevice(SettingsDraft&, DraftRow& modem, const std::string& name, const std::vector<std::string>& types);
void ChooseModemType(SettingsDraft&, DraftRow& modem, int position, const std::vector<std::string>& types);
// The check of the modem page at OK: a port for every modem off a line device, no port
// and no device name on two modems. False after its message; `failing` is then the modem
// to show (-1: the page itself).
bool ValidateModems(const SettingsDraft&, Prompter&, int& failing);

// ---- the page -----------------------------------------------------------------------------

class SetupModemPage : public SetupPage {
    Q_OBJECT
public:
    explicit SetupModemPage(SetupContext& ctx);
    QString heading() const override { return "Modems"; }
    void loadPage(SettingsDraft&) override;
    void storePage(SettingsDraft&) override;
    bool validatePage(SettingsDraft&, Prompter&) override;
    QStringList childNodes(const SettingsDraft&) const override;
    void showChild(int, SettingsDraft&) override;
    int currentChild() const override { return shown_; }
    std::vector<TreeCommand> treeCommands(int child, SettingsDraft&) override;

    // The tree's "Add Modem" and "Delete this Modem".
    void AddModem();
    void DeleteModem(int index);
    void EnableModemPage(bool enabled);
    void UpdateModemFunctionControls();
    void UpdatePrinterListVisibility();
    void ChangePrimaryPrinter();
    void AddPrinters();
    void DeleteSelectedPrinters();

    QLineEdit* DbModemNumber = nullptr;
    QSpinBox *RingNumber = nullptr, *Wait = nullptr, *Retries = nullptr, *AllowSecs = nullptr;
    QCheckBox *PulseDial = nullptr, *BlindDial = nullptr, *NeedReset = nullptr, *StartupMonitor = nullptr,
              *cbNoUseFastPage = nullptr, *VolumeOff = nullptr, *dxDBYield = nullptr, *cbUseTapi = nullptr,
              *cbDetectBusy = nullptr, *cbWaitOnBusy = nullptr, *ExDBCheckBox1 = nullptr;
    QLineEdit *DialPrefix = nullptr, *dxSendinit = nullptr, *dxRecvInit = nullptr, *dxStationID = nullptr;
    QButtonGroup *DBRadioGroup1 = nullptr, *OutGroup = nullptr, *InGroup = nullptr;
    QComboBox *ModemFunc = nullptr, *ComPorts = nullptr, *Modems = nullptr, *ModemTypes = nullptr, *SendBaud = nullptr,
              *RecvBaud = nullptr, *FaxClass = nullptr;
    QLineEdit* ebReset = nullptr;
    QCheckBox *cbEventWord = nullptr, *cbSoftwareFlow = nullptr;
    QLabel* lblmodemprinter = nullptr;
    QListWidget* ModemPrinters = nullptr;
    QLabel* additionalPrinters = nullptr;
    QPushButton *changePrimary = nullptr, *addPrinter = nullptr, *deletePrinters = nullptr;

private:
    DraftRow* row();
    void fillPorts();
    void loadModem();
    void storeReset();
    void savePrinterList();
    void bind();

    SetupContext& ctx_;
    SettingsDraft* draft_ = nullptr;
    std::vector<std::string> types_;
    std::vector<SetupPortChoice> ports_;
    int shown_ = -1;
    bool loading_ = false;
    QWidget* sheet_ = nullptr;
    QLabel* Label5 = nullptr;  // "&Com Port:"
    std::vector<QWidget*> receiveGroup_, sendGroup_;
};

}  // namespace kv::ui::setup
