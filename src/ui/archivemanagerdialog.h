// "Archive Manager": one archive at a time, its sent and received faxes arranged by the
// fax folders they had, with delete, restore and move of the selected rows, creating and
// deleting archives, and a summary of all archives. The work is the maintenance logic's;
// this window shows its lists and asks its questions.
#pragma once

#include "maintenance/archivemanager.h"
#include "ui/bandedgrid.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::ui {

class MainWindow;
class TFmprogress;

// "Create New Archive".
class CreateArchiveDialog : public QDialog {
    Q_OBJECT
public:
    explicit CreateArchiveDialog(QWidget* parent = nullptr);
    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* pathEdit() const { return path_; }
    QPushButton* okButton() const { return ok_; }
    // "Ok": creates the archive or says why not (the dialog then stays open).
    void tryCreate();
    bool created() const { return created_; }

private:
    QLineEdit* name_;
    QLineEdit* path_;
    QPushButton* ok_;
    bool created_ = false;
};

class ArchiveManagerDialog : public QDialog {
    Q_OBJECT
public:
    ArchiveManagerDialog(const std::filesystem::path& dataFolder, QWidget* parent = nullptr);

    void OpenArchive(const std::string& name);

    QComboBox* archives() const { return combo_; }
    QTreeWidget* navigation() const { return tree_; }
    QTreeWidget* sentGrid() const { return sentGrid_; }
    QTreeWidget* recvGrid() const { return recvGrid_; }
    // "When Archived" and "Fax Details" over each grid's columns.
    BandHeader* sentBands() const { return sentBands_; }
    BandHeader* recvBands() const { return recvBands_; }
    // "Archive Information" over the name and location, "Incoming" and "Outgoing" over the counts.
    BandHeader* summaryBands() const { return summaryBands_; }
    QTreeWidget* summary() const { return summary_; }
    QStackedWidget* pages() const { return pages_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* deleteButton() const { return delete_; }
    QLabel* location() const { return location_; }
    QLabel* itemCount() const { return count_; }
    QLabel* viewHint() const { return viewHint_; }  // the panel at the bottom
    maintenance::ArchiveManager& manager() { return manager_; }

    // The commands, as their buttons and menu items run them.
    void deleteSelected();
    void restoreSelected();
    void moveSelected(const std::string& target);
    void deleteArchive(int summaryRow);
    void refreshSummary();
    // Double-click on a grid: the focused row's fax in the print preview.
    void viewFocused();

    // Shows a TIFF modally, without the status option; the print preview by default.
    std::function<void(const std::string& tiff)> preview;
    // The paper-size option the default preview prints with.
    int32_t previewPaperSize = 0;
    // Sees each progress window once it shows (tests picture it).
    std::function<void(TFmprogress&)> progressShown;

protected:
    void done(int r) override;

private:
    QTreeWidget* makeGrid(const QStringList& headers);
    QTreeWidget* currentGrid() const;
    maintenance::ArchivePage currentPage() const;
    std::vector<int64_t> selectedKeys() const;
    void rebuildTree();
    void showNode(QTreeWidgetItem* item);
    void fillGrid(maintenance::ArchivePage page, const std::string& folder);
    void updateStatus();
    void refillCombo(const std::string& select);
    void gridMenu(QTreeWidget* grid, const QPoint& pos);
    // The manager's progress callback for one command: the first row handled shows the
    // command's progress window in `window`, each row moves its text and bar.
    maintenance::ArchiveProgress progressIn(std::unique_ptr<TFmprogress>& window, const QString& caption);

    maintenance::ArchiveManager manager_;
    QComboBox* combo_;
    QTreeWidget* tree_;
    QStackedWidget* pages_;
    QTreeWidget* sentGrid_;
    QTreeWidget* recvGrid_;
    QWidget* sentPage_;
    QWidget* recvPage_;
    BandHeader* sentBands_;
    BandHeader* recvBands_;
    QWidget* summaryPage_;
    BandHeader* summaryBands_;
    QTreeWidget* summary_;
    QPushButton* restore_;
    QPushButton* delete_;
    QLabel* location_;
    QLabel* count_;
    QLabel* viewHint_;
    std::vector<maintenance::ArchiveSummaryRow> summaryRows_;
    maintenance::ArchivePage shownPage_ = maintenance::ArchivePage::Received;
    std::string shownFolder_;
};

// "Archive Manager" of the main window: the manager on the archive last used, shown
// modally by `run`; then the folders of restored rows that the window's tree lacks are
// added, and the tree's selection is kept.
void RunArchiveManager(MainWindow& window, const std::filesystem::path& dataFolder, int32_t paperSize,
                       const std::function<void(ArchiveManagerDialog&)>& run = {});

}  // namespace kv::ui
