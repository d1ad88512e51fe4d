// The clients dialog: notice settings per client workstation, written on "Save Changes" or
// on the Yes of Close, each value bound.
#include "ui/clientsdialog.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "ui/fwdeditors.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

namespace kv::ui {

// The position in this array is the number stored in CLIENT_ATTACHTYPE and also the index in the
// combo box, so reordering the entries would change the meaning of stored rows.
const char* const kClientAttachmentKinds[5] = {"No Attachment", "Tif Image", "Tif Image/Zipped", "Pdf Image",
                                               "Pdf Image/Zipped"};

std::vector<ClientNotice> ClientNotices::Load(db::Database& db) {
    std::vector<ClientNotice> out;
    // The fields are read by position below, so the order of the selected columns must match r[0]
    // to r[3].
    for (const auto& r : db.select({"clients"},
                                   "SELECT CLIENT_NAME, CLIENT_NOTIFY, CLIENT_EMAIL, CLIENT_ATTACHTYPE FROM clients ORDER BY rowid"))
        out.push_back({r[0].asString(), r[1].asBool(), r[2].asString(), int(r[3].asInt())});
    return out;
}

// Writes all rows in one transaction and commits after the last, so an exception on the way leaves
// before the commit. Rows are matched by name alone.
void ClientNotices::Save(db::Database& db, const std::vector<ClientNotice>& rows) {
    db::Transaction t(db, {"clients"});
    // CLIENT_ATTACH is derived from the type and never edited by itself: type 3 stores true and 3,
    // type 0 stores false and 0.
    for (const auto& r : rows)
        t.execute("UPDATE clients SET CLIENT_NOTIFY = ?, CLIENT_ATTACH = ?, CLIENT_ATTACHTYPE = ?, CLIENT_EMAIL = ? "
                  "WHERE CLIENT_NAME = ?",
                  {r.notify, r.attachType != 0, r.attachType, db::fitColumn(db, "clients", "CLIENT_EMAIL", r.email), r.name});
    t.commit();
}

// Clients that are not notified may go without an address.
bool ClientNotices::AddressMissing(const std::vector<ClientNotice>& rows) {
    for (const auto& r : rows)
        if (r.notify && r.email.empty()) return true;
    return false;
}

TFmClients::TFmClients(db::Database& db, QWidget* parent) : QDialog(parent), db_(db) {
    setObjectName("FmClients");
    setWindowTitle("Network Clients");
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(
        "You can enter or change one or more client's information on this screen.  You cannot change the client name.  "
        "If you want to have an email sent to notify someone after each fax is sent (or fails), check the Notify column "
        "and enter an email address and indicate if you want the fax image attached to the email by selecting the "
        "attachment type.",
        this);
    text->setWordWrap(true);
    layout->addWidget(text);
    dxTreeList1 = new QTableWidget(0, 4, this);
    dxTreeList1->setHorizontalHeaderLabels({"Network Client", "Notify ?", "Email Address", "Attachment Type"});
    dxTreeList1->verticalHeader()->hide();
    dxTreeList1->horizontalHeader()->setStretchLastSection(true);
    dxTreeList1->setColumnWidth(ColName, 160);
    dxTreeList1->setColumnWidth(ColEmail, 220);
    dxTreeList1->setMinimumSize(640, 260);
    const auto clients = ClientNotices::Load(db_);
    dxTreeList1->setRowCount(int(clients.size()));
    for (int row = 0; row < int(clients.size()); ++row) {
        const auto& c = clients[size_t(row)];
        auto* name = new QTableWidgetItem(QString::fromStdString(c.name));
        // Without the editable flag the name cannot be changed, which matters because saving finds
        // the client by it.
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        dxTreeList1->setItem(row, ColName, name);
        auto* notify = new QTableWidgetItem;
        notify->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        notify->setCheckState(c.notify ? Qt::Checked : Qt::Unchecked);
        dxTreeList1->setItem(row, ColNotify, notify);
        dxTreeList1->setItem(row, ColEmail, new QTableWidgetItem(QString::fromStdString(c.email)));
        auto* kind = new QComboBox(dxTreeList1);
        for (const char* k : kClientAttachmentKinds) kind->addItem(k);
        // A stored number outside 0 to 4 is shown as "No Attachment"; a value of 7 selects index
        // 0, and the next save writes 0.
        kind->setCurrentIndex(c.attachType >= 0 && c.attachType < 5 ? c.attachType : 0);
        // Connected after the index is set, so filling the row does not count as an edit.
        connect(kind, &QComboBox::currentIndexChanged, this,
                guard("kindCurrentIndexChanged", [this] { modified_ = true; }));
        dxTreeList1->setCellWidget(row, ColAttach, kind);
    }
    // Also connected once the rows are filled. Ticking "Notify ?" arrives here as well as typing
    // an address, while the combo boxes are cell widgets without items and report through their
    // own connection.
    connect(dxTreeList1, &QTableWidget::itemChanged, this,
            guard("dxTreeList1ItemChanged", [this](QTableWidgetItem* item) {
        if (item->column() != ColName) modified_ = true;
    }));
    layout->addWidget(dxTreeList1);
    std::tie(btnsave, Button1) = FwdButtonRow(layout, this, "Save Changes", "Close");
    FwdWhiteFixedDialog(*this);
    connect(btnsave, &QPushButton::clicked, this, guard("btnsaveClicked", [this] { saveChanges(); }));
    connect(Button1, &QPushButton::clicked, this, guard("Button1Clicked", [this] { closeClicked(); }));
}

// Reads the table back in the form Save takes. It relies on the constructor having put an item or
// a combo box into every cell; a row added without them would be read through a null pointer.
std::vector<ClientNotice> TFmClients::rows() const {
    std::vector<ClientNotice> out;
    for (int row = 0; row < dxTreeList1->rowCount(); ++row) {
        ClientNotice c;
        c.name = dxTreeList1->item(row, ColName)->text().toStdString();
        c.notify = dxTreeList1->item(row, ColNotify)->checkState() == Qt::Checked;
        c.email = dxTreeList1->item(row, ColEmail)->text().toStdString();
        c.attachType = static_cast<QComboBox*>(dxTreeList1->cellWidget(row, ColAttach))->currentIndex();
        out.push_back(std::move(c));
    }
    return out;
}

// Works through the combo box, so modified_ is set only when the index really changes. The row
// must exist.
void TFmClients::setAttachType(int row, int kind) {
    static_cast<QComboBox*>(dxTreeList1->cellWidget(row, ColAttach))->setCurrentIndex(kind);
}

void TFmClients::saveChanges() {
    // The flag is cleared after the write, so if Save throws, the edits still count as unsaved and
    // Close asks about them.
    ClientNotices::Save(db_, rows());
    modified_ = false;
}

bool TFmClients::closeClicked() {
    // Comes before the question and does not depend on modified_: a notified client without an
    // address keeps the dialog open even when nothing was edited.
    if (ClientNotices::AddressMissing(rows())) {
        prompter().warning("One or more email addresses is missing");
        return false;
    }
    if (modified_) {
        const std::string question = "Do you want to save your changes ?";
        SaveAnswer answer = SaveAnswer::Cancel;
        if (askSave) {
            answer = askSave(question);
        } else {
            const auto b = QMessageBox::question(this, windowTitle(), QString::fromStdString(question),
                                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            // Any result other than Yes or No counts as Cancel, so dismissing the box keeps the
            // dialog open.
            answer = b == QMessageBox::Yes ? SaveAnswer::Yes : b == QMessageBox::No ? SaveAnswer::No : SaveAnswer::Cancel;
        }
        if (answer == SaveAnswer::Cancel) return false;
        if (answer == SaveAnswer::Yes) ClientNotices::Save(db_, rows());
    }
    // The flag makes the override below ignore a further reject while the dialog goes down; the
    // qualified call goes straight to the base class, past that override.
    closing_ = true;
    QDialog::reject();
    return true;
}

// Qt sends both Escape and the window's close button here, so they follow the same rules as the
// Close button.
void TFmClients::reject() {
    if (!closing_) Guarded("FormCloseQuery", [this] { closeClicked(); });
}

void runClientsDialog(db::Database& db, QWidget* parent) {
    // Lives on the stack for the length of exec, so the database reference it holds need not last
    // longer than this call.
    TFmClients dlg(db, parent);
    dlg.exec();
}

}  // namespace kv::ui
