// The send status window of one sender: shows its view-model (job, pages, bytes, speed,
// step, elapsed time, progress bar) and forwards the Cancel button to it. A sender's model
// is replaced after every transmission; the host makes a new view for the new model.
#pragma once

#include "server/modems/sendstatus.h"
#include "ui/logviews.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

namespace kv::ui {

class SendStatusView : public QWidget {
public:
    explicit SendStatusView(server::TSenderStatus& model, QWidget* parent = nullptr);

    // The value label beside a caption ("Job #:", "Page Length:" ...); null for none.
    QLabel* value(const std::string& caption) const;
    QLabel* elapsed() const { return elapsed_; }
    QLabel* status() const { return status_; }
    QLabel* logState() const { return logState_; }
    QProgressBar* progress() const { return progress_; }
    QPushButton* cancelButton() const { return cancel_; }
    // Lets go of the model, which is going: the view shows nothing more and cancels nothing.
    void detach();

private:
    void refresh();
    server::TSenderStatus* model_;
    std::map<std::string, QLabel*> values_;
    QLabel *elapsed_, *status_, *logState_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    std::unique_ptr<ModelLink> link_;
};

}  // namespace kv::ui
