// The widgets of the activity views: the Message Log and Thread Messages pages with their
// "Save Messages..." buttons and the Thread Status list.
// Each only shows its view-model and forwards clicks; it follows the model's changes.
#pragma once

#include "server/core/logs.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>

namespace kv::ui {

// Keeps one model subscription for the life of a widget.
class ModelLink {
public:
    ModelLink(server::Notifier& n, std::function<void()> onChange) : n_(n), id_(n.subscribe(std::move(onChange))) {}
    ~ModelLink() { n_.unsubscribe(id_); }
    ModelLink(const ModelLink&) = delete;
    ModelLink& operator=(const ModelLink&) = delete;

private:
    server::Notifier& n_;
    int id_;
};

class MessageLogView : public QWidget {
    Q_OBJECT
public:
    explicit MessageLogView(server::MessageLog& model, QWidget* parent = nullptr);
    QPlainTextEdit* text() const { return text_; }
    QPushButton* saveButton() const { return save_; }
signals:
    void saveRequested();  // "Save Messages..."

private:
    void refresh();
    server::MessageLog& model_;
    QPlainTextEdit* text_;
    QPushButton* save_;
    ModelLink link_;
};

class ThreadMessagesView : public QWidget {
    Q_OBJECT
public:
    explicit ThreadMessagesView(server::ThreadMessages& model, QWidget* parent = nullptr);
    QTreeWidget* tree() const { return tree_; }
    QPushButton* saveButton() const { return save_; }
signals:
    void saveRequested();

private:
    void refresh();
    server::ThreadMessages& model_;
    QTreeWidget* tree_;
    QPushButton* save_;
    ModelLink link_;
};

class ThreadStatusView : public QTreeWidget {
    Q_OBJECT
public:
    explicit ThreadStatusView(server::ThreadStatus& model, QWidget* parent = nullptr);

private:
    void refresh();
    server::ThreadStatus& model_;
    ModelLink link_;
};

}  // namespace kv::ui
