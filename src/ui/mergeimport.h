// "Merge Data Files" and "Import Korvel Fax Client Data": the windows over the data merge
// and the client import of the maintenance logic. Both run with the server shut down by
// their commands.
#pragma once

#include "maintenance/clientimport.h"
#include "maintenance/datamerge.h"
#include "ui/bandedgrid.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <filesystem>

namespace kv::ui {

class MergeDataDialog : public QDialog {
    Q_OBJECT
public:
    explicit MergeDataDialog(const std::filesystem::path& dataFolder, QWidget* parent = nullptr);

    void chooseFolder(const std::string& folder);
    void chooseZip(const std::string& zip);
    void setReceived(bool received);
    void merge();

    QTreeWidget* list() const { return list_; }
    // "Select" over the tick, "Fax Record Data" over the record's columns, "Status" over its status.
    BandHeader* bands() const { return bands_; }
    QLabel* sourceLabel() const { return source_; }
    QLabel* recordCount() const { return count_; }
    QLabel* selected() const { return selected_; }
    QPushButton* mergeButton() const { return merge_; }
    // "Working on i of n" or "Extracting..." with its bar; hidden at rest.
    QLabel* progressLabel() const { return progressLabel_; }
    QProgressBar* progressBar() const { return progressBar_; }
    maintenance::DataMerge& logic() { return merge_logic_; }

private:
    void showRows();
    void takeChecks();
    void showSelected();
    void showProgress(bool on);

    maintenance::DataMerge merge_logic_;
    QRadioButton* sent_;
    QRadioButton* received_;
    QLabel* source_;
    QLabel* count_;
    QLabel* selected_;
    QTreeWidget* list_;
    BandHeader* bands_;
    QLabel* progressLabel_;
    QProgressBar* progressBar_;
    QPushButton* merge_;
};

class ImportClientDialog : public QDialog {
    Q_OBJECT
public:
    explicit ImportClientDialog(const std::filesystem::path& dataFolder, QWidget* parent = nullptr);

    void chooseFolder(const std::string& folder);
    void import();

    QLineEdit* path() const { return path_; }
    QRadioButton* sentData() const { return sent_; }
    QRadioButton* receivedData() const { return received_; }
    QRadioButton* both() const { return both_; }
    QPushButton* importButton() const { return import_; }
    QLabel* importing() const { return importing_; }
    QLabel* skipped() const { return skipped_; }
    QLabel* status() const { return status_; }

private:
    std::filesystem::path dataFolder_;
    std::filesystem::path folder_;
    QLineEdit* path_;
    QRadioButton* sent_;
    QRadioButton* received_;
    QRadioButton* both_;
    QLabel* importing_;
    QLabel* inFile_;
    QLabel* imported_;
    QLabel* skipped_;
    QLabel* percent_;
    QLabel* status_;
    QPushButton* import_;
    QPushButton* close_;
};

}  // namespace kv::ui
