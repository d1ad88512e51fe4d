/*
 * Passes the server core's calls on to the main window through the reference w_, so the window
 * must outlive the adapter. Two calls need a translation on the way: the shown page is turned into
 * the core's own enum, and a command name is looked up before its command is switched.
 */
#include "ui/adminviewadapter.h"

#include "ui/mainwindow.h"

namespace kv::ui {

void MainWindowAdminView::RefreshActiveGrid() { w_.RefreshActiveGrid(); }
void MainWindowAdminView::RefreshSentGrid() { w_.RefreshGrid(GridKind::Sent); }
void MainWindowAdminView::RefreshRecvGrid() { w_.RefreshGrid(GridKind::Received); }

server::MainPage MainWindowAdminView::ActivePage() const {
    switch (w_.activePage()) {
        case JobsPage: return server::MainPage::Jobs;
        case SentPage: return server::MainPage::Sent;
        case RecvPage: return server::MainPage::Received;
        // A page with no counterpart in the core's enum is reported as Other.
        default: return server::MainPage::Other;
    }
}

void MainWindowAdminView::SetStatusPanelImage(int panel, int image) { w_.SetStatusPanelImage(panel, image); }
void MainWindowAdminView::SetStatusPanelText(int panel, const std::string& text) { w_.SetStatusPanelText(panel, text); }
void MainWindowAdminView::ShowPage(int page) { w_.ShowPage(page); }
void MainWindowAdminView::SetApplicationEnabled(bool enabled) { w_.SetApplicationEnabled(enabled); }
void MainWindowAdminView::ShowMainWindow() { w_.ShowMainWindow(); }
void MainWindowAdminView::SaveGridLayouts() { w_.SaveGridLayouts(); }
// The core names a command by one of its items; every item of that command follows.
void MainWindowAdminView::EnableCommand(const std::string& command, bool enabled) {
    // A name that commandOf cannot resolve is ignored.
    if (const auto c = w_.commandOf(command)) w_.setCommandEnabled(*c, enabled);
}

}  // namespace kv::ui
