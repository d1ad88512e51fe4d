// The Modem Status page and the receive status window: each only shows its model (the
// rows of the Modem Status view, one receiver's status window) and forwards the
// administrator's monitoring switch and Cancel button.
#pragma once

#include "server/modems/modemstatus.h"
#include "server/modems/recvstatus.h"
#include "ui/bandedgrid.h"
#include "ui/logviews.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

namespace kv::ui {

// The rows. Their columns always fill the list's width: each column gets what its caption
// and its widest cell need, and the room left over is shared out in proportion; a list too
// narrow for that scrolls rather than cutting a cell.
class ModemStatusTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit ModemStatusTree(server::ModemStatusView& model, QWidget* parent = nullptr);
    // The width column `column` needs to show its caption and every cell whole.
    int neededWidth(int column);
signals:
    // The "Monitoring ?" box of a row that has a receiver was clicked to this state.
    void monitoringToggled(int modemNumber, bool on);

protected:
    bool viewportEvent(QEvent* e) override;

private:
    void refresh();
    void realign();
    void onChanged(QTreeWidgetItem* item, int column);
    server::ModemStatusView& model_;
    bool filling_ = false;
    ModelLink link_;
};

// The "Modem Status" page: the band captions over the rows.
class ModemStatusPanel : public QWidget {
    Q_OBJECT
public:
    explicit ModemStatusPanel(server::ModemStatusView& model, QWidget* parent = nullptr);
    ModemStatusTree* tree() const { return tree_; }
    BandHeader* bands() const { return bands_; }

private:
    ModemStatusTree* tree_;
    BandHeader* bands_;
};

class ReceiverStatusWindow : public QDialog {
    Q_OBJECT
public:
    explicit ReceiverStatusWindow(server::TReceiverStatus& model, QWidget* parent = nullptr);
    QLabel* label(const char* name) const;  // by the model's field name ("lblBytesReceived")
    QPushButton* cancelButton() const { return cancel_; }
    // Lets go of the model, which is going: the window shows nothing more and cancels nothing.
    void detach();

private:
    void refresh();
    server::TReceiverStatus* model_;
    QPushButton* cancel_;
    QLabel* abortCaption_;
    std::unique_ptr<ModelLink> link_;
};

}  // namespace kv::ui
