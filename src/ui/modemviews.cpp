// Modem Status rows and the receive status window drawn from their models.
#include "ui/modemviews.h"
#include "ui/guard.h"

#include <QEvent>
#include <QFormLayout>
#include <QHeaderView>
#include <QStyleOptionHeader>
#include <QVBoxLayout>

#include <numeric>
#include <vector>

namespace kv::ui {

// Draws two views from server models: a table of modems under band captions, and a small window
// with one receiver's status. Each view holds a link that runs its refresh when the model reports
// a change, and refresh redraws from the whole model instead of patching single values. In the
// other direction a view only passes requests on: a click on a monitoring box leaves as a signal,
// and Cancel calls the model. The table also works out its column widths again after each refill
// and each resize of its viewport.
ModemStatusTree::ModemStatusTree(server::ModemStatusView& model, QWidget* parent)
    : QTreeWidget(parent), model_(model), link_(model.changed, [this] { refresh(); }) {
    QStringList headers;
    for (const char* c : server::ModemStatusView::kColumns) headers << QString::fromUtf8(c);
    setHeaderLabels(headers);
    setRootIsDecorated(false);
    // realign sets every width itself. A stretched last section, or a resize mode other than
    // Interactive, would work against the widths it gives.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    connect(this, &QTreeWidget::itemChanged, this, guard("onChanged", this, &ModemStatusTree::onChanged));
    refresh();
}

// Starts from the caption's width and raises it to the widest cell, so an empty list still leaves
// room for the caption. With a caption of 60 and cells of 45 and 82, the result is 82.
int ModemStatusTree::neededWidth(int column) {
    int needed = header()->sectionSizeHint(column);
    QStyleOptionViewItem option;
    // Gives the delegate the view's own font and style settings, so it measures cells as they will
    // be drawn.
    initViewItemOption(&option);
    for (int r = 0; r < topLevelItemCount(); ++r) {
        const QModelIndex index = indexFromItem(topLevelItem(r), column);
        if (QAbstractItemDelegate* d = itemDelegateForIndex(index))
            needed = std::max(needed, d->sizeHint(option, index).width());
    }
    return needed;
}

void ModemStatusTree::realign() {
    const int columns = columnCount();
    std::vector<int> widths(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) widths[size_t(c)] = neededWidth(c);
    // A band's caption shows whole too: a band narrower than it widens its last column.
    using View = server::ModemStatusView;
    // With columns of 40 and 30 under a caption of 90, the span is 70 and the last column grows by
    // 20 to 50. A band without columns leaves last at -1 and is passed over.
    for (int b = 0; b < int(std::size(View::kBands)); ++b) {
        QStyleOptionHeader opt;
        opt.initFrom(header());
        opt.text = QString::fromUtf8(View::kBands[b]);
        const int caption = style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), header()).width();
        int span = 0, last = -1;
        for (int c = 0; c < columns && c < int(std::size(View::kColumnBands)); ++c)
            if (View::kColumnBands[c] == b) span += widths[size_t(last = c)];
        if (last >= 0 && span < caption) widths[size_t(last)] += caption - span;
    }
    const int needed = std::accumulate(widths.begin(), widths.end(), 0);
    const int room = viewport()->width();
    // With no spare room the columns keep the widths they need and the list scrolls. The test for
    // zero also guards the division below.
    if (needed > 0 && room > needed) {
        const int spare = room - needed;
        int given = 0;
        // Each share is rounded down, so the total can fall short but never exceed the spare room.
        // Widths 50, 30 and 21 in a room of 151 leave 50 spare: the shares are 24, 14 and 10, and
        // the missing 2 go to the last column, giving 74, 44 and 33. The product is taken in 64
        // bits so it cannot overflow an int.
        for (auto& w : widths) {
            const int share = int(int64_t(spare) * w / needed);
            w += share;
            given += share;
        }
        widths.back() += spare - given;  // what rounding left over
    }
    // Sections already at their width are left alone, so a resize that changes only the height
    // moves nothing.
    for (int c = 0; c < columns; ++c)
        if (header()->sectionSize(c) != widths[size_t(c)]) header()->resizeSection(c, widths[size_t(c)]);
}

bool ModemStatusTree::viewportEvent(QEvent* e) {
    // The base class handles the event first, so realign measures a viewport the tree has already
    // adjusted to.
    const bool handled = QTreeWidget::viewportEvent(e);
    // The list's width changes with the page and with its vertical scroll bar.
    if (e->type() == QEvent::Resize) realign();
    return handled;
}

void ModemStatusTree::refresh() {
    // Ticking boxes while filling emits itemChanged. Without this flag each redraw would be sent
    // out as if the administrator had clicked.
    filling_ = true;
    clear();
    for (const auto& r : model_.rows()) {
        auto* item = new QTreeWidgetItem(this);
        // The order has to follow the model's column list. Position 5 has no text because it holds
        // the monitoring box; a row given no check state there shows no box at all.
        const std::string cells[] = {r.number, r.modem, r.configuredFor, r.sender, r.receiver, "", r.usingTapi, r.logState};
        for (int c = 0; c < 8; ++c) item->setText(c, QString::fromStdString(cells[c]));
        // The check box only where the modem receives.
        if (r.receiver != "N/A" && !r.monitoring.empty())
            item->setCheckState(5, r.monitoring == "True" ? Qt::Checked : Qt::Unchecked);
    }
    filling_ = false;
    // New cells may be wider or narrower than the old ones, so the widths are worked out again.
    realign();
}

void ModemStatusTree::onChanged(QTreeWidgetItem* item, int column) {
    if (filling_ || column != 5) return;
    // The modem is identified by the number refresh wrote into the first cell, not by the row's
    // position. Text that is not a number would give 0.
    const int modem = item->text(0).trimmed().toInt();
    const bool on = item->checkState(5) == Qt::Checked;
    // The model is rebuilt from the records afterwards; until then the box shows the click.
    emit monitoringToggled(modem, on);
}

ModemStatusPanel::ModemStatusPanel(server::ModemStatusView& model, QWidget* parent)
    : QWidget(parent), tree_(new ModemStatusTree(model, this)) {
    using View = server::ModemStatusView;
    // Uses the same band tables as realign, so the captions cover the columns whose widths were
    // fitted to them.
    bands_ = new BandHeader(tree_, tree_->header(), std::vector<const char*>(std::begin(View::kBands), std::end(View::kBands)),
                            std::vector<int>(std::begin(View::kColumnBands), std::end(View::kColumnBands)), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // No gap, so the bands sit directly on the tree's own header.
    layout->setSpacing(0);
    layout->addWidget(bands_);
    layout->addWidget(tree_, 1);
}

namespace {
// These serve as object names through which label() finds each value. Their order must match the
// values array in refresh, and the first six must match kCaptions.
const char* const kFields[] = {"lblReceivingFrom", "lblSessionResolution", "lblConnectSpeed",
                               "lblBytesReceived", "lblCurrentPage",       "lblFlow",
                               "Label11",          "lblLogState",          "Label12",
                               "StatusLine"};
const char* const kCaptions[] = {"Receiving From:", "Session Resolution:", "Connect Speed:", "Bytes Received:",
                                 "Current Page #:", "Flow Control:"};
}  // namespace

ReceiverStatusWindow::ReceiverStatusWindow(server::TReceiverStatus& model, QWidget* parent)
    : QDialog(parent), model_(&model), link_(std::make_unique<ModelLink>(model.changed, [this] { refresh(); })) {
    setFixedSize(server::TReceiverStatus::kWidth, server::TReceiverStatus::kHeight);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Entries 0 to 5 become captioned form rows. Entry 8 is the red abort timer, whose caption is
    // kept because it is shown and hidden with its value. Entries 6, 7 and 9 go straight into the
    // outer layout.
    for (int i = 0; i < 10; ++i) {
        auto* value = new QLabel(this);
        value->setObjectName(kFields[i]);
        if (i < 6)
            form->addRow(kCaptions[i], value);
        else if (i == 8) {
            abortCaption_ = new QLabel("Abort Timer:", this);
            value->setStyleSheet("color: red; font-weight: bold");
            form->addRow(abortCaption_, value);
        } else
            layout->addWidget(value);
    }
    // The form is put in at the top only now, so it stands above the labels the loop has already
    // added.
    layout->insertLayout(0, form);
    cancel_ = new QPushButton("Cancel", this);
    layout->addWidget(cancel_);
    // The model is looked up at the click, since detach may have cleared it by then.
    connect(cancel_, &QPushButton::clicked, this, guard("cancelClicked", [this] {
        if (model_) model_->Button1Click();
    }));
    refresh();
}

// Gives null for a name no label carries; refresh depends on the constructor having made one for
// every name in kFields.
QLabel* ReceiverStatusWindow::label(const char* name) const { return findChild<QLabel*>(name); }

void ReceiverStatusWindow::detach() {
    // The link goes first, so no change can call refresh while the rest is taken down. The labels
    // keep their last text.
    link_.reset();
    model_ = nullptr;
    cancel_->setEnabled(false);
}

void ReceiverStatusWindow::refresh() {
    if (!model_) return;
    const auto& m = *model_;
    const std::string* values[] = {&m.lblReceivingFrom, &m.lblSessionResolution, &m.lblConnectSpeed,
                                   &m.lblBytesReceived, &m.lblCurrentPage,       &m.lblFlow,
                                   &m.Label11,          &m.lblLogState,          &m.Label12,
                                   &m.StatusLine};
    for (int i = 0; i < 10; ++i) label(kFields[i])->setText(QString::fromStdString(*values[i]));
    setWindowTitle(QString::fromStdString(m.Caption));
    // The abort timer and its caption appear and disappear together, so neither is left standing
    // alone.
    label("Label12")->setVisible(m.WatchdogShown);
    abortCaption_->setVisible(m.WatchdogShown);
    // Position and visibility come from the model as well, so every refresh puts the window back
    // at the model's coordinates.
    move(m.Left, m.Top);
    setVisible(m.Visible);
}

}  // namespace kv::ui
