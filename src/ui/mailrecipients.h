// "Select Email Recipients": the addresses a forward of received faxes goes to, picked from
// the addresses the forwarding settings know (each modem's list and the pattern addresses)
// or typed in. The caller reads the recipient list after an OK.
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;

namespace kv {
class Prompter;
}
namespace kv::db {
class Database;
}

namespace kv::ui {

class TFmMailRecipients : public QDialog {
    Q_OBJECT
public:
    TFmMailRecipients(db::Database& db, Prompter& prompter, QWidget* parent = nullptr);

    QTreeWidget* dxTreeList1;  // "Default Email Entries"
    QListWidget* ListBox1;     // "Recipient List"
    QLineEdit* Edit1;
    QPushButton* Button5;  // "&Add"
    QPushButton* Button3;  // "A&dd All >>"
    QPushButton* Button4;  // "Add &Selected >>"
    QLabel* Label4;        // "Delete Selected Entries"
    QPushButton* Button1;  // "Ok"
    QPushButton* Button2;  // "Cancel"

    // Each modem's forwarding list, then the addresses of every pattern, each address once
    // whatever its letter case.
    void LoadDefaultEntries();
    void Button3Click();  // add all default entries
    void Button4Click();  // add the selected default entries
    void Button5Click();  // add the typed address
    void Label4Click();   // delete the selected recipients
    // The recipient list in order.
    std::vector<std::string> recipients() const;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    bool listed(const QString& address) const;
    void addDefaults(bool selectedOnly);
    void updateStates();
    db::Database& db_;
    Prompter& prompter_;
    bool firstActivation_ = true;
};

}  // namespace kv::ui
