// The main window as the server core's `AdminView`: what the core calls of the window,
// forwarded to it. Kept apart so the window itself does not depend on the core's header.
#pragma once

#include "server/core/adminview.h"

#include <functional>

namespace kv::ui {

class MainWindow;

class MainWindowAdminView : public server::AdminView {
public:
    explicit MainWindowAdminView(MainWindow& w) : w_(w) {}

    // Views that other windows provide; unset ones do nothing.
    std::function<void()> runSetupWizard, buildFolderTree, syncFolderTree, saveFolderTree, refreshClientStatus;

    void RefreshActiveGrid() override;
    void RefreshSentGrid() override;
    void RefreshRecvGrid() override;
    server::MainPage ActivePage() const override;
    void SetStatusPanelImage(int panel, int image) override;
    void SetStatusPanelText(int panel, const std::string& text) override;
    void ShowPage(int page) override;
    void SetApplicationEnabled(bool enabled) override;
    void ShowMainWindow() override;
    void RunSetupWizard() override { call(runSetupWizard); }
    void BuildFolderTree() override { call(buildFolderTree); }
    void SyncFolderTree() override { call(syncFolderTree); }
    void SaveFolderTree() override { call(saveFolderTree); }
    void RefreshClientStatus() override { call(refreshClientStatus); }
    void SaveGridLayouts() override;
    void EnableCommand(const std::string& command, bool enabled) override;

private:
    static void call(const std::function<void()>& f) {
        if (f) f();
    }
    MainWindow& w_;
};

}  // namespace kv::ui
