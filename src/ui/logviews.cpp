// Each view rebuilds its display from the model on every change notification.
#include "ui/logviews.h"

#include <QBrush>
#include <QHeaderView>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::ui {

namespace {
QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Every column but the last (which fills the rest) grows to show its header and its
// longest text; a width the administrator gave it is kept when it is wider.
void widenColumns(QTreeWidget* tree) {
    // With three columns this visits 0 and 1; the last is left to the header's stretch.
    for (int c = 0; c + 1 < tree->columnCount(); ++c) {
        const QAbstractItemView* view = tree;  // where the hint is public
        // The larger of content and header decides. For a content of 180, a header of 90 and a
        // width of 120, the column becomes 180; a width of 200 stays. Columns therefore grow but
        // never shrink here.
        const int needed = std::max(view->sizeHintForColumn(c), tree->header()->sectionSizeHint(c));
        if (tree->columnWidth(c) < needed) tree->setColumnWidth(c, needed);
    }
}
}  // namespace

// link_ is declared last in the class, so the subscription starts when text_ already exists and
// ends before the other members go. The model is held by reference and must outlive the view.
MessageLogView::MessageLogView(server::MessageLog& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      text_(new QPlainTextEdit(this)),
      save_(new QPushButton(tr("Save Messages..."), this)),
      link_(model.changed, [this] { refresh(); }) {
    text_->setReadOnly(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addWidget(save_);
    connect(save_, &QPushButton::clicked, this, &MessageLogView::saveRequested);
    refresh();
}

// The whole text is replaced, so a selection or scroll position in it does not survive a change of
// the model.
void MessageLogView::refresh() {
    QStringList lines;
    for (const auto& l : model_.lines()) lines << q(l);
    text_->setPlainText(lines.join('\n'));
    text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());  // the last line in view
}

ThreadMessagesView::ThreadMessagesView(server::ThreadMessages& model, QWidget* parent)
    : QWidget(parent),
      model_(model),
      tree_(new QTreeWidget(this)),
      save_(new QPushButton(tr("Save Messages..."), this)),
      link_(model.changed, [this] { refresh(); }) {
    tree_->setColumnCount(3);
    tree_->setHeaderLabels({"Thread", "Date / Time", "Message"});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addWidget(save_);
    connect(save_, &QPushButton::clicked, this, &ThreadMessagesView::saveRequested);
    refresh();
}

// One top item per source with its count, its messages below with an empty first column.
// Rebuilding drops the selection.
void ThreadMessagesView::refresh() {
    tree_->clear();
    for (const auto& node : model_.nodes()) {
        auto* top = new QTreeWidgetItem(tree_, {q(node.source), q(node.countText()), {}});
        for (const auto& r : node.rows) new QTreeWidgetItem(top, {{}, q(r.time), q(r.text)});
        // Opened before widenColumns measures, since the tree's width hint covers only rows that
        // are laid out; a node closed by hand opens again at the next change.
        top->setExpanded(true);
    }
    widenColumns(tree_);
}

ThreadStatusView::ThreadStatusView(server::ThreadStatus& model, QWidget* parent)
    : QTreeWidget(parent), model_(model), link_(model.changed, [this] { refresh(); }) {
    setColumnCount(3);
    setHeaderLabels({"Thread", "Thread ID", "Status"});
    setRootIsDecorated(false);
    refresh();
}

// Rows are made anew, so the red of a busy thread needs no resetting when it becomes idle.
void ThreadStatusView::refresh() {
    clear();
    for (const auto& r : model_.rows()) {
        auto* item = new QTreeWidgetItem(this, {q(r.thread), q(r.id), q(r.status)});
        if (r.busy()) item->setForeground(2, QBrush(Qt::red));
    }
    widenColumns(this);
}

}  // namespace kv::ui
