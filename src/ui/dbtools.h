// The dialogs of the database tools that show without stopping the server: repair and
// optimisation, the database status, the maintenance log and a fax's transmission log.
// Each only shows what the maintenance logic answers and forwards clicks; warnings and
// messages go through the prompter.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kv::db {
class Tdm;
}

namespace kv::ui {

// "Repair / Optimize Data Files".
class RepairDialog : public QDialog {
    Q_OBJECT
public:
    RepairDialog(db::Tdm& dm, std::filesystem::path programFolder, QWidget* parent = nullptr);
    QTreeWidget* tables() const { return tree_; }
    QPushButton* repairButton() const { return repair_; }
    QPushButton* closeButton() const { return close_; }
    QLabel* statusText() const { return status_; }
    QProgressBar* allTables() const { return all_; }
    // "Repair && Optimize Now".
    void repair();

protected:
    void showEvent(QShowEvent* e) override;

private:
    QTreeWidgetItem* rowOf(const std::string& table) const;
    db::Tdm& dm_;
    std::filesystem::path programFolder_;
    bool firstActivation_ = true;
    QTreeWidget* tree_;
    QProgressBar* current_;
    QProgressBar* all_;
    QLabel* status_;
    QPushButton* repair_;
    QPushButton* close_;
};

// "Database Status".
class TableStatusDialog : public QDialog {
    Q_OBJECT
public:
    explicit TableStatusDialog(db::Tdm& dm, QWidget* parent = nullptr);
    QTreeWidget* tables() const { return tree_; }
    QPushButton* openClosedButton() const { return openClosed_; }
    QLabel* pathLabel() const { return path_; }
    void rebuild();
    // "Open Closed Tables": opens them, then lists again; an error is reported and the
    // list stays as it was.
    void openClosedTables();

protected:
    void showEvent(QShowEvent* e) override;

private:
    db::Tdm& dm_;
    bool firstActivation_ = true;
    QLabel* path_;
    QLabel* priv_;
    QTreeWidget* tree_;
    QPushButton* openClosed_;
};

// "Maintenance Log": "FileLog.log" of the data folder, read again at every showing.
class MaintenanceLogDialog : public QDialog {
    Q_OBJECT
public:
    explicit MaintenanceLogDialog(std::filesystem::path dataFolder, QWidget* parent = nullptr);
    QPlainTextEdit* text() const { return text_; }
    QLabel* pathLabel() const { return path_; }
    void load();

protected:
    void showEvent(QShowEvent* e) override;

private:
    std::filesystem::path dataFolder_;
    QLabel* path_;
    QPlainTextEdit* text_;
};

// "Transmission Log" of one sent or received fax.
class TransmissionLogDialog : public QDialog {
    Q_OBJECT
public:
    TransmissionLogDialog(db::Tdm& dm, bool sent, int64_t index, QWidget* parent = nullptr);
    QPlainTextEdit* text() const { return text_; }
    QPushButton* saveButton() const { return save_; }
    // Unpacks and shows the log; false when there is none (the window then closes).
    bool load();
    // Writes the shown lines to `file`; false when it cannot be written.
    bool saveTo(const std::filesystem::path& file) const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void chooseAndSave();
    db::Tdm& dm_;
    bool sent_;
    int64_t index_;
    bool firstActivation_ = true;
    QPlainTextEdit* text_;
    QPushButton* save_;
};

}  // namespace kv::ui

namespace kv::ui {

// "Relocate Data Files".
class RelocateDialog : public QDialog {
    Q_OBJECT
public:
    explicit RelocateDialog(db::Tdm& dm, QWidget* parent = nullptr);
    QLabel* currentLocation() const { return current_; }
    QLineEdit* desiredLocation() const { return desired_; }
    QPushButton* relocateButton() const { return relocate_; }
    QLabel* statusText() const { return status_; }
    // "Browse...": the folder picked is checked and, when acceptable, shown.
    void browse();
    void choose(const std::string& folder);
    // "Relocate Now"; true when the data now lies in the chosen folder.
    bool relocate();

private:
    void desiredChanged();
    db::Tdm& dm_;
    QLabel* current_;
    QLineEdit* desired_;
    QPushButton* relocate_;
    QLabel* status_;
};

}  // namespace kv::ui
