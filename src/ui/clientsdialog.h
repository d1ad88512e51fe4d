// "Network Clients": whether the submitter at each client workstation is mailed after each
// sent or failed fax, at which address and with which attachment. The rows are read and
// written by ClientNotices without widgets; TFmClients shows them and keeps Close's rules.
#pragma once

#include "storage/db.h"

#include <QDialog>
#include <QPushButton>
#include <QTableWidget>

#include <functional>
#include <string>
#include <vector>

namespace kv::ui {

// One client's notice settings as the dialog edits them.
struct ClientNotice {
    std::string name;
    bool notify = false;
    std::string email;
    int attachType = 0;  // an index of kClientAttachmentKinds
};

// The attachment kinds by number.
extern const char* const kClientAttachmentKinds[5];

struct ClientNotices {
    static std::vector<ClientNotice> Load(db::Database& db);
    // Each row stored on its client by name; a client no longer in the table is skipped.
    static void Save(db::Database& db, const std::vector<ClientNotice>& rows);
    // A notified client without an address.
    static bool AddressMissing(const std::vector<ClientNotice>& rows);
};

class TFmClients : public QDialog {
    Q_OBJECT
public:
    enum Column { ColName, ColNotify, ColEmail, ColAttach };
    enum class SaveAnswer { Yes, No, Cancel };

    explicit TFmClients(db::Database& db, QWidget* parent = nullptr);

    QTableWidget* dxTreeList1 = nullptr;
    QPushButton* btnsave = nullptr;
    QPushButton* Button1 = nullptr;  // Close

    // "Do you want to save your changes ?"; unset: a Yes/No/Cancel box.
    std::function<SaveAnswer(const std::string&)> askSave;

    bool modified() const { return modified_; }
    std::vector<ClientNotice> rows() const;
    void setAttachType(int row, int kind);
    void saveChanges();
    // Close's rules: true when the dialog closed.
    bool closeClicked();

protected:
    void reject() override;

private:
    db::Database& db_;
    bool modified_ = false;
    bool closing_ = false;
};

// Opens the dialog modally.
void runClientsDialog(db::Database& db, QWidget* parent);

}  // namespace kv::ui
