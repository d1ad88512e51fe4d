// The small pickers the settings pages open: network computer names, the password change,
// the paper size for printing fax images, extra printers and the primary printer of a
// modem. Their rules are plain functions so that tests check them without widgets.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace kv::ui::setup {

// A network computer's name as listed: without a leading "\\".
std::string networkComputerName(const std::string& remoteName);
// Whether "Ok" of the password change may be pressed.
bool passwordChangeAllowed(const std::string& current, const std::string& typedOld, const std::string& typedNew,
                           const std::string& confirm);
// The printers the extra-printers picker offers: the modem's primary printer and fax
// printers left out.
std::vector<std::string> selectablePrinters(const std::vector<std::string>& installed, const std::string& leaveOut);
// The printers the primary-printer picker offers.
std::vector<std::string> primaryPrinterChoices(const std::vector<std::string>& installed);

class TFmNetworkNames : public QDialog {
    Q_OBJECT
public:
    TFmNetworkNames(std::function<std::vector<std::string>()> find, QWidget* parent = nullptr);
    void FindNetworkComputers();
    bool AnyComputerChecked() const;
    std::vector<std::string> checkedComputers() const;

    QPushButton* Button1 = nullptr;  // "&Find Network Computers"
    QListWidget* ListBox1 = nullptr;
    QLabel* Label2 = nullptr;  // the hint after a search
    QLabel* StatusBar1 = nullptr;
    QPushButton* Button2 = nullptr;  // "Ok"
    QPushButton* Button3 = nullptr;  // "Cancel"

private:
    std::function<std::vector<std::string>()> find_;
};

class TFmPassword : public QDialog {
    Q_OBJECT
public:
    explicit TFmPassword(QWidget* parent = nullptr);
    void setCurrentPassword(std::string p) { current_ = std::move(p); }
    std::string newPassword() const;

    QLineEdit* dxOldPass = nullptr;
    QLineEdit* dxNewPass = nullptr;
    QLineEdit* dxConfirm = nullptr;
    QPushButton* Button1 = nullptr;  // "Ok"
    QPushButton* Button2 = nullptr;  // "Cancel"

private:
    void dxOldPassChange();
    std::string current_;
};

class TFmPrinterPaperSize : public QDialog {
    Q_OBJECT
public:
    explicit TFmPrinterPaperSize(QWidget* parent = nullptr);
    // 1 to 6 checks that button; anything else checks none (OK then gives 0).
    void setChoice(int choice);
    int choice() const { return choice_; }
    static const char* caption(int choice);  // the button's caption, "" outside 1 to 6

    std::vector<QRadioButton*> buttons;  // choices 1 to 6
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    int choice_ = 0;
};

class TFmSelectPrinters : public QDialog {
    Q_OBJECT
public:
    TFmSelectPrinters(std::vector<std::string> installed, std::string leaveOut, QWidget* parent = nullptr);
    std::vector<std::string> checkedPrinters() const;
    void checkAll(bool on);

    QListWidget* CheckListBox1 = nullptr;
    QPushButton* Label2 = nullptr;  // "Check All"
    QPushButton* Label3 = nullptr;  // "Uncheck All"
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
};

class TFmModemPrinterSelect : public QDialog {
    Q_OBJECT
public:
    explicit TFmModemPrinterSelect(QWidget* parent = nullptr);
    // Fills the list with the printers it offers and selects the current one.
    void fill(const std::vector<std::string>& installed, const std::string& modemName, const std::string& current);
    std::string chosen() const;

    QLabel* Label3 = nullptr;  // the modem's device name
    QComboBox* PrinterCombo = nullptr;
    QPushButton* Button1 = nullptr;  // "OK"
    QPushButton* Button2 = nullptr;  // "Cancel"
};

}  // namespace kv::ui::setup
