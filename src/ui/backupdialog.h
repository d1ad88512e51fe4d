// "Backup or Restore Data Files": a manual backup of every table into a backup set with
// its history, restores of chosen files from a set (newest first) or from any zip archive
// by the group rule. The dialog only shows the maintenance logic's lists and answers;
// the server is shut down around it by its command.
#pragma once

#include "maintenance/backuprestore.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTreeWidget>

#include <filesystem>
#include <string>
#include <vector>

namespace kv::db {
class Tdm;
}

namespace kv::ui {

class BackupRestoreDialog : public QDialog {
    Q_OBJECT
public:
    BackupRestoreDialog(db::Tdm& dm, QWidget* parent = nullptr);

    // One file list page: the restore page (a set) or the zip page.
    struct FileList {
        QTreeWidget* tree = nullptr;
        QLabel* count = nullptr;
        QPushButton* checkAll = nullptr;
        QPushButton* uncheckAll = nullptr;
        QPushButton* restore = nullptr;
        QLabel* footer = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* status = nullptr;
        std::vector<maintenance::RestoreRow> rows;
        std::string archive;
    };

    QListWidget* navigation() const { return nav_; }
    QStackedWidget* pages() const { return pages_; }
    QLabel* lastBackup() const { return lastBackup_; }
    QLineEdit* lastLocation() const { return lastLocation_; }
    QLineEdit* location() const { return location_; }
    QSpinBox* level() const { return level_; }
    QPushButton* startBackupButton() const { return start_; }
    QTreeWidget* history() const { return historyTree_; }
    // The backup's progress: its bar (on show while it runs) and its status text.
    QProgressBar* backupProgress() const { return backupProgress_; }
    QStatusBar* backupStatus() const { return backupStatus_; }
    QTreeWidget* sets() const { return setsTree_; }
    QLineEdit* chosenSet() const { return chosenSet_; }
    FileList& setFiles() { return setFiles_; }
    FileList& zipFiles() { return zipFiles_; }

    // "Choose...": a folder for the backup; the data folder itself is refused.
    void chooseLocation(const std::string& folder);
    // "Start Backup".
    void startBackup();
    // A set of the list, shown with its files.
    void showSet(int index);
    // A zip archive chosen on the zip page.
    void chooseZip(const std::string& file);
    // "Restore Now" / "Restore From Zip"; the number of files restored.
    int restore(FileList& list);
    // A row's check box changed (by the user or a test): the group rule follows.
    void setChecked(FileList& list, int row, bool checked);
    void checkAll(FileList& list, bool checked);

protected:
    void done(int r) override;

private:
    QWidget* buildBackupPage();
    QWidget* buildFilePage(FileList& list, bool zipPage);
    void showHistory();
    void buildSetList();
    void fillFiles(FileList& list);
    void recount(FileList& list);
    void showStep(const maintenance::BackupStep& step);

    db::Tdm& dm_;
    std::filesystem::path dataFolder_;
    std::vector<maintenance::HistoryRow> historyRows_;
    std::vector<maintenance::SetRow> setRows_;

    QListWidget* nav_;
    QStackedWidget* pages_;
    QLabel* lastBackup_;
    QLineEdit* lastLocation_;
    QLineEdit* location_;
    QSpinBox* level_;
    QPushButton* start_;
    QTreeWidget* historyTree_;
    QProgressBar* backupProgress_;
    QStatusBar* backupStatus_;
    QTreeWidget* setsTree_;
    QLineEdit* chosenSet_;
    QLabel* zipPath_;
    FileList setFiles_;
    FileList zipFiles_;
    bool filling_ = false;
};

}  // namespace kv::ui
