// What the server core calls of the administration window: grid refreshes, status-bar
// pictures, pages, the lock, folder tree and grid layouts, command states. The desktop
// window implements it; headless runs and tests use the recording implementation.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kv::server {

// Pages of the main page control that the core asks about.
enum class MainPage { Jobs = 0, Sent = 1, Received = 2, Other = 3 };

class AdminView {
public:
    virtual ~AdminView() = default;
    // Refreshes the table behind the active page and the record-count panels.
    virtual void RefreshActiveGrid() = 0;
    virtual void RefreshSentGrid() = 0;
    virtual void RefreshRecvGrid() = 0;
    virtual MainPage ActivePage() const = 0;
    virtual void SetStatusPanelImage(int panel, int image) = 0;
    virtual void SetStatusPanelText(int panel, const std::string& text) = 0;
    virtual void ShowPage(int page) = 0;
    // Locks (false) or unlocks (true) the window; faxing goes on either way.
    virtual void SetApplicationEnabled(bool enabled) = 0;
    // WM_SHOWSERVER: makes the main window visible, nothing more.
    virtual void ShowMainWindow() = 0;
    virtual void RunSetupWizard() = 0;
    virtual void BuildFolderTree() = 0;
    virtual void SyncFolderTree() = 0;
    virtual void SaveFolderTree() = 0;
    virtual void RefreshClientStatus() = 0;
    virtual void SaveGridLayouts() = 0;
    // Enables or disables a command by its name ("btnArchiveManager", "BackuporRestoreData1").
    virtual void EnableCommand(const std::string& command, bool enabled) = 0;
};

// Records every call as one text ("ShowPage 0", "EnableCommand btnHTMLReport 0"), for
// headless runs and tests.
class RecordingAdminView : public AdminView {
public:
    MainPage page = MainPage::Jobs;

    void RefreshActiveGrid() override { note("RefreshActiveGrid"); }
    void RefreshSentGrid() override { note("RefreshSentGrid"); }
    void RefreshRecvGrid() override { note("RefreshRecvGrid"); }
    MainPage ActivePage() const override { return page; }
    void SetStatusPanelImage(int panel, int image) override {
        note("SetStatusPanelImage " + std::to_string(panel) + " " + std::to_string(image));
    }
    void SetStatusPanelText(int panel, const std::string& text) override {
        note("SetStatusPanelText " + std::to_string(panel) + " " + text);
    }
    void ShowPage(int p) override { note("ShowPage " + std::to_string(p)); }
    void SetApplicationEnabled(bool enabled) override { note(std::string("SetApplicationEnabled ") + (enabled ? "1" : "0")); }
    void ShowMainWindow() override { note("ShowMainWindow"); }
    void RunSetupWizard() override { note("RunSetupWizard"); }
    void BuildFolderTree() override { note("BuildFolderTree"); }
    void SyncFolderTree() override { note("SyncFolderTree"); }
    void SaveFolderTree() override { note("SaveFolderTree"); }
    void RefreshClientStatus() override { note("RefreshClientStatus"); }
    void SaveGridLayouts() override { note("SaveGridLayouts"); }
    void EnableCommand(const std::string& command, bool enabled) override {
        note("EnableCommand " + command + (enabled ? " 1" : " 0"));
    }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }

    // Told of each call as it is made (a test looks at the server's state then).
    std::function<void(const std::string&)> onCall;

private:
    void note(std::string call) {
        if (onCall) onCall(call);
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace kv::server
