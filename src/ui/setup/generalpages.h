// Pages of the settings dialog for the server's general behaviour and its clients: General
// Settings (0), Filters (2), Network Clients (3), Privacy (4) and Client Priorities (7).
// Each edits the draft only; pagerules1 decides what the controls enable and accept.
#pragma once

#include "ui/setup/setuppage.h"

#include <cstdint>
#include <set>
#include <string_view>
#include <type_traits>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTreeWidget;

namespace kv::ui::setup {

// A page that writes back only what was edited on it: a value goes to the draft when it
// differs from what the page showed at loading, or when the page wrote it before (it may be
// edited back), so that storing a page never undoes a change made to the draft elsewhere.
class SetupEditingPage : public SetupPage {
protected:
    using SetupPage::SetupPage;
    void rememberShown(const SettingsDraft& d) {
        shownOptions_ = d.options;
        shownSettings_ = d.settings;
        writtenOptions_.clear();
        writtenSettings_.clear();
    }
    void storeOption(SettingsDraft& d, std::string_view column, db::Value v) {
        if (v == shownOptions_.get(column) && !writtenOptions_.count(column)) return;
        d.options.set(column, std::move(v));
        writtenOptions_.emplace(column);
    }
    template <class T>
    void storeSetting(SettingsDraft& d, T SettingsVariables::*member, std::type_identity_t<T> v) {
        const void* key = &(shownSettings_.*member);
        if (v == shownSettings_.*member && !writtenSettings_.count(key)) return;
        d.settings.*member = std::move(v);
        writtenSettings_.insert(key);
    }
    const SettingsVariables& shownSettings() const { return shownSettings_; }

private:
    DraftRow shownOptions_;
    SettingsVariables shownSettings_;
    std::set<std::string, CaseLess> writtenOptions_;  // columns this page has stored
    std::set<const void*> writtenSettings_;          // settings it has stored, by address
};

class SetupGeneralPage : public SetupEditingPage {
public:
    // The shortest queue scan period the page accepts, and what it says below it.
    static constexpr int kMinOutgoingCheckSeconds = 1;
    static constexpr const char* kOutgoingCheckTooShort =
        "The period for checking outgoing faxes must be 1 second or more";
    explicit SetupGeneralPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "General Options"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    bool validatePage(SettingsDraft& d, Prompter& p) override;

    QSpinBox* dxDBSpinEdit4;
    QCheckBox *dbKeep, *dbSilent, *dbAutoStart, *cbStartMinimized;
    QCheckBox* cbSaveToFolder;
    QLineEdit* dxFolderName;
    QPushButton* Button1;
    QCheckBox *cbUseComFolders, *cbUseSubFolders, *cbUsePDF, *cbUseCSIDInName, *cbInSerial;
    QLineEdit* ebInSerial;
    QCheckBox *cbSplit, *cbNoSaveAllPages;
    QCheckBox* cbSaveOutgoingToFolder;
    QLineEdit* dxOutgoingFolderName;
    QPushButton* Button2;
    QCheckBox *cbUseOutgoingNameFolders, *cbUseOutgoingSubFolders, *cbOutPDF, *cbOutSerial;
    QLineEdit* ebOutSerial;
    QCheckBox* cbManageScrSavers;
    QLineEdit* ebLockPass;
    QCheckBox* cbStartLocked;
    QComboBox* Styles;
    QLabel *Toolbarimage, *statusbarimage;

private:
    void updateFolderGroups();
    void browse(QLineEdit* box);
    void updateStylePreview();
    SetupContext& ctx_;
    std::vector<QWidget*> incoming_, outgoing_;  // what each save check box enables
    int32_t storedInSerial_ = 1, storedOutSerial_ = 1;
    std::string adminPassword_;
};

class SetupFilterPage : public SetupEditingPage {
public:
    explicit SetupFilterPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Filters"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    bool validatePage(SettingsDraft&, Prompter&) override { return true; }

    QCheckBox *DBCheckBox4, *DBCheckBox5, *cbNoCSID;
    QTableWidget* dxDBGrid1;
    QPushButton *Label24, *Label25;

private:
    void updateEnabled();
    void addNumber();
    void deleteNumber();
    SetupContext& ctx_;
    SettingsDraft* draft_ = nullptr;
};

class SetupClientPage : public SetupPage {
public:
    explicit SetupClientPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Network Clients"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft&) override {}
    bool validatePage(SettingsDraft& d, Prompter& p) override;

    QListWidget* ListBox1;
    QLineEdit* dxEdit1;
    QPushButton *lblAdd, *lbldelete, *lblShowNames;

private:
    void LoadClientList();
    void addTyped();
    void deleteSelected();
    void showNetworkNames();
    SetupContext& ctx_;
    SettingsDraft* draft_ = nullptr;
};

class SetupPrivacyPage : public SetupEditingPage {
public:
    explicit SetupPrivacyPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Privacy Options"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    bool validatePage(SettingsDraft&, Prompter&) override { return true; }

    QLabel* Label124;
    QLineEdit* dxPassword;
    QPushButton* lblPassword;
    QCheckBox *cbAllowDelete, *dxDBHidePrivate;
    QTreeWidget* dxPrivacyTree;

    void pageShown(SettingsDraft& d) override;
    // The privacy tree from the draft's rows, and the gate from its modems and clients.
    void FillPrivacyTree();

private:
    void dxPasswordChange();
    void changePassword();
    SetupContext& ctx_;
    SettingsDraft* draft_ = nullptr;
    int passwordWidth_ = 0;
    bool filling_ = false;
};

class SetupPriorityPage : public SetupPage {
public:
    explicit SetupPriorityPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Client Priorities"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft&) override {}
    bool validatePage(SettingsDraft&, Prompter&) override { return true; }

    QTableWidget* dxDBGrid2;

    void pageShown(SettingsDraft& d) override;
    // The grid from the draft's clients (they change on the Network Clients page).
    void fillGrid();

private:
    SettingsDraft* draft_ = nullptr;
};

}  // namespace kv::ui::setup
