/*
 * Connects the job and fax commands of the main window to the admin logic, and holds the dialog
 * that edits one job's parameters. A handler takes the row keys from a grid, passes them to an
 * Admin method and, where rows may have changed, reloads the grid and the record counts. Questions
 * and progress travel the other way, as callbacks Admin calls while it works. Everything runs on
 * the UI thread, so the callbacks process events to keep the window painted. The handlers hold
 * plain pointers to the window and the admin object, which must outlive them.
 */
#include "ui/jobcmdwidgets.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "server/admin/admin.h"
#include "ui/corecontrol.h"
#include "ui/gridmodel.h"
#include "ui/mailrecipients.h"
#include "ui/mainwindow.h"
#include "ui/navtree.h"
#include "ui/smallwindows.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace kv::ui {

namespace {

// The date and the time of a job are taken apart here because the calendar and the time box each
// show one half.
QDate qDate(TDateTime t) {
    const CivilDateTime c = decodeDateTime(dateOf(t));
    return QDate(c.year, c.month, c.day);
}

QTime qTime(TDateTime t) {
    const CivilDateTime c = decodeDateTime(timeOf(t));
    return QTime(c.hour, c.minute, c.second);
}

// The keys of a grid's selected rows, in selection order or in display order.
std::vector<int64_t> selectedKeys(MainWindow& w, GridKind kind, bool displayOrder = false) {
    return SelectedKeys(*w.grid(kind), *w.model(kind), displayOrder);
}

// Pages without one of these three grids give no value, and the commands that ask then do nothing.
std::optional<GridKind> pageGrid(const MainWindow& w) {
    switch (w.activePage()) {
        case JobsPage: return GridKind::Jobs;
        case SentPage: return GridKind::Sent;
        case RecvPage: return GridKind::Received;
        default: return std::nullopt;
    }
}

// The progress window of one command, made when the command opens it.
server::AdminProgress progressWindow(MainWindow& w, std::shared_ptr<std::unique_ptr<TFmprogress>> holder) {
    // The three callbacks share one holder, a slot that stays empty until `open` fills it. The
    // outer shared_ptr lets their copies see the same slot; the inner unique_ptr owns the window,
    // so a command that never opens progress never creates one.
    server::AdminProgress p;
    p.open = [&w, holder](const std::string& caption) {
        *holder = std::make_unique<TFmprogress>(&w);
        (*holder)->setWindowTitle(QString::fromStdString(caption));
        (*holder)->Label1->clear();
        (*holder)->show();
        // Override cursors are stacked, so `close` must take back exactly the one set here. It
        // does so only while the slot holds a window, which makes a second `close` harmless to a
        // cursor set elsewhere.
        QApplication::setOverrideCursor(Qt::WaitCursor);
    };
    p.step = [holder](const std::string& label, int percent) {
        if (!*holder) return;
        (*holder)->Label1->setText(QString::fromStdString(label));
        (*holder)->Gauge1->setValue(percent);
        // The command is still running on this thread, so the label and gauge repaint only if
        // events are processed here.
        QCoreApplication::processEvents();
    };
    p.close = [holder] {
        if (!*holder) return;
        holder->reset();
        QApplication::restoreOverrideCursor();
    };
    return p;
}

}  // namespace

TFmChangeJobParams::TFmChangeJobParams(QWidget* parent) : QDialog(parent) {
    setObjectName("FmChangeJobParams");
    setWindowTitle(tr("Change Fax Job Parameters"));
    Label1 = new QLabel(this);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    Label2 = new QLabel(this);
    rbImmediate = new QRadioButton(tr("Send &Immediately"), this);
    rbSchedule = new QRadioButton(tr("Send on &Schedule"), this);
    MonthCalendar1 = new QCalendarWidget(this);
    DateTimePicker1 = new QTimeEdit(this);
    DateTimePicker1->setDisplayFormat("hh:mm AP");
    Edit1 = new QLineEdit(this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    auto* form = new QFormLayout;
    form->addRow(tr("Time:"), DateTimePicker1);
    form->addRow(tr("Fax Number:"), Edit1);
    auto* top = new QVBoxLayout(this);
    top->addWidget(Label1);
    top->addWidget(Label2);
    top->addWidget(rbImmediate);
    top->addWidget(rbSchedule);
    top->addWidget(MonthCalendar1);
    top->addLayout(form);
    top->addWidget(buttons);
    // The schedule is read only when the job is to go on it.
    auto follow = [this] {
        // The fields are only disabled, not cleared, so switching to immediate and back keeps the
        // date and time already picked.
        MonthCalendar1->setEnabled(rbSchedule->isChecked());
        DateTimePicker1->setEnabled(rbSchedule->isChecked());
    };
    connect(rbSchedule, &QRadioButton::toggled, this, guard("rbScheduleToggled", follow));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Sets the first state by hand: neither button is checked yet, so the calendar and the time
    // start disabled until load() picks one.
    follow();
}

void TFmChangeJobParams::load(const server::JobParams& p) {
    Label1->setText(QString::fromStdString(p.jobLabel));
    Label2->setText(QString::fromStdString(p.modeLabel));
    MonthCalendar1->setSelectedDate(qDate(p.date));
    DateTimePicker1->setTime(qTime(p.time));
    (p.sendImmediately ? rbImmediate : rbSchedule)->setChecked(true);
    Edit1->setText(QString::fromStdString(p.faxNumber));
}

// Writes the edited fields and leaves the two labels alone. The date and time are stored even for
// an immediate job; sendImmediately tells which case holds.
void TFmChangeJobParams::store(server::JobParams& p) const {
    p.sendImmediately = rbImmediate->isChecked();
    const QDate d = MonthCalendar1->selectedDate();
    const QTime t = DateTimePicker1->time();
    p.date = encodeDateTime({d.year(), d.month(), d.day(), 0, 0, 0});
    // timeOf() keeps just the time of day, so the date given here is a filler. 2:30 PM goes in as
    // hour 14, minute 30.
    p.time = timeOf(encodeDateTime({1899, 12, 30, t.hour(), t.minute(), t.second()}));
    p.faxNumber = Edit1->text().toStdString();
}

namespace {

// The table of a grid the job and fax commands work on.
server::AdminRows rowsOf(GridKind kind) {
    // Whatever is not Jobs or Sent counts as Received. That fits the callers, which pass only
    // kinds from pageGrid().
    return kind == GridKind::Jobs ? server::AdminRows::Jobs
           : kind == GridKind::Sent ? server::AdminRows::Sent
                                    : server::AdminRows::Received;
}

}  // namespace

void installJobCommands(CoreControl& control, MainWindow& window, server::Admin& admin) {
    // The handlers below capture by value, and a captured reference would copy the object itself.
    // Pointers are taken first so that each handler copies just an address.
    MainWindow* w = &window;
    server::Admin* a = &admin;
    Prompter* ask = &admin.core().prompter();
    auto add = [&control](Command command, std::function<void()> run) { control.handlers[command] = std::move(run); };
    // Admin calls this with the job's present values. A false return means the dialog was
    // cancelled, and `p` is then unchanged.
    auto editJobParams = [w](server::JobParams& p) {
        TFmChangeJobParams dialog(w);
        dialog.load(p);
        if (dialog.exec() != QDialog::Accepted) return false;
        dialog.store(p);
        return true;
    };
    auto afterJobs = [w] {
        w->RefreshGrid(GridKind::Jobs);
        w->UpdateRecordCountPanels();
    };

    add(Command::ToggleHoldStatus, [=] {
        a->ToggleHoldStatus(selectedKeys(*w, GridKind::Jobs));
        afterJobs();
    });
    add(Command::DeleteSelectedItems, [=] {
        const auto kind = pageGrid(*w);
        if (!kind) return;
        // A new holder for each run, so one deletion never meets the progress window of another.
        auto holder = std::make_shared<std::unique_ptr<TFmprogress>>();
        a->DeleteSelectedItems(rowsOf(*kind), selectedKeys(*w, *kind), progressWindow(*w, holder));
        w->RefreshGrid(*kind);
        w->UpdateRecordCountPanels();
    });
    add(Command::DeleteAllProcessedItems, [=] {
        a->DeleteAllProcessedItems();
        afterJobs();
    });
    add(Command::ResetInProcessFlags, [=] {
        a->ResetInProcessFlags();
        afterJobs();
    });
    add(Command::ResetProcessedFlag, [=] {
        a->ResetDoneProcessedFlag(selectedKeys(*w, GridKind::Jobs));
        afterJobs();
    });
    add(Command::ChangeFaxJobParameters, [=] {
        // Works on the focused row alone, however many rows are selected, since the dialog edits a
        // single job.
        a->ChangeFaxJobParameters(FocusedKey(*w->grid(GridKind::Jobs), *w->model(GridKind::Jobs)), editJobParams);
        afterJobs();
    });

    auto yield = [] { QCoreApplication::processEvents(); };
    auto forward = [=](bool chosen) {
        // The destructor clears the selection on every way out: after forwarding, when the
        // recipient dialog is cancelled, and when an exception passes through.
        struct Clear {
            MainWindow* w;
            ~Clear() { w->grid(GridKind::Received)->clearSelection(); }
        } clear{w};
        // The keys are read before the dialog opens, so the faxes forwarded are those selected
        // when the command was given.
        const auto keys = selectedKeys(*w, GridKind::Received);
        if (!chosen) {
            // A null list means no recipients were chosen here, as against the address of a list
            // below.
            a->ForwardFaxes(keys, nullptr, yield);
            return;
        }
        TFmMailRecipients dialog(a->core().dm().database(), *ask, w);
        if (dialog.exec() != QDialog::Accepted) return;
        const auto recipients = dialog.recipients();
        // The list is a local variable, so the pointer is good only for the length of this call.
        a->ForwardFaxes(keys, &recipients, yield);
    };
    add(Command::ForwardToEmail, [=] { forward(false); });
    add(Command::ForwardToChosenRecipients, [=] { forward(true); });
    auto save = [=](bool asApf) {
        const auto kind = pageGrid(*w);
        // Checked before the folder is asked for, so the question does not appear on the Jobs page
        // or over an empty grid.
        if (!kind || *kind == GridKind::Jobs || w->model(*kind)->dataRowCount() == 0) return;
        const std::string folder = ask->chooseFolder("Select a folder for the images").value_or("");
        // The keys go in display order, so the images are handed over in the order the rows have
        // on screen, not the order they were clicked.
        a->SaveSelectedImages(rowsOf(*kind), selectedKeys(*w, *kind, true), asApf, folder, yield);
    };
    add(Command::SaveImagesAsFiles, [=] { save(false); });
    add(Command::SaveImagesAsApfFiles, [=] { save(true); });
    add(Command::AddToFilter, [=] {
        GridModel* m = w->model(GridKind::Received);
        const int col = m->columnOf("RF_RECVFROM");
        std::vector<std::string> ids;
        // This command needs a column's text and not the row keys, so it goes through the selected
        // data rows. Two selected faxes from the same sender add that sender's value twice to the
        // list passed on.
        for (int row : SelectedDataRows(*w->grid(GridKind::Received), *m)) ids.push_back(m->value(row, col).asString());
        a->AddToFilter(ids);
    });
    add(Command::DeleteRejectItems, [=] {
        a->DeleteRejects(selectedKeys(*w, GridKind::Rejects, true));
        w->RefreshGrid(GridKind::Rejects);
        w->UpdateRecordCountPanels();
    });
}

}  // namespace kv::ui
