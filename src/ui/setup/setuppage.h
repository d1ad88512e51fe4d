// One page of the settings dialog and what the pages are given: the prompter, the folders,
// the clock and the seams to the machine (printers, serial devices, line devices, the
// network, an FTP test), so that tests drive every page without the machine's own.
#pragma once

#include "platform/clock.h"
#include "platform/prompter.h"
#include "ui/setup/draft.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kv::ui::setup {

// A link of a page: a flat button drawn as underlined blue text, in the disabled text
// colour while it or its window is disabled.
QPushButton* SetupMakeLink(const QString& text, QWidget* parent);
// Gives a button the link's look.
void SetupStyleLink(QPushButton* button);
// A note of a page: wrapped text.
QLabel* SetupNote(const QString& text, QWidget* parent = nullptr);
// A password box: every character shown as "*".
QLineEdit* SetupPasswordBox(QWidget* parent = nullptr);

struct SetupFtpTest {
    std::string host;
    int port = 21;
    std::string user, password, folder;
    bool requireTls = false;
    std::string allowUntrustedHost;
};

// What the pages need besides the draft. Every seam has a default for the real machine
// (see defaultSetupContext); tests replace the ones they drive.
struct SetupContext {
    Prompter* prompts = nullptr;  // nullptr: the process-wide prompter()
    std::filesystem::path dataFolder;
    std::filesystem::path programFolder;
    Clock* clock = nullptr;  // nullptr: the system clock

    // Installed printers in the platform's order, and the default one.
    std::function<std::vector<std::string>()> printers;
    std::function<std::string()> defaultPrinter;
    // Serial device paths of the machine (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*).
    std::function<std::vector<std::string>()> serialDevices;
    // Whether a device path is a character device that can be used as a port.
    std::function<bool(const std::string& device)> deviceExists;
    // Names of the configured line devices, in settings order.
    std::function<std::vector<std::string>()> lineDevices;
    // Computer names found on the network.
    std::function<std::vector<std::string>()> networkComputers;
    // Logs in and out again; "" on success, else the reason.
    std::function<std::string(const SetupFtpTest&)> ftpTest;
    // Copies a modem's primary printer into its live receiver, if it has one (OK only).
    std::function<void(int modemNumber, const std::string& printer)> setReceiverPrinter;
    // Starting with the desktop session on or off (OK only).
    std::function<void(bool on)> setAutostart;
    // Shows a picker or other small dialog modally and gives its result (QDialog::Accepted
    // or Rejected); tests fill and answer the dialog here instead.
    std::function<int(QDialog&)> runDialog;

    Prompter& prompter() const;
    Clock& clockRef() const;
    int run(QDialog& dialog) const;  // runDialog, else exec()
};

// A context whose seams reach the machine: CUPS printers, /dev serial devices, the
// settings' line devices, autostart entries. Tests start from it and replace seams.
SetupContext defaultSetupContext(std::filesystem::path dataFolder, std::filesystem::path programFolder);

// One page of the dialog.
class SetupPage : public QWidget {
public:
    explicit SetupPage(QWidget* parent = nullptr) : QWidget(parent) {}
    ~SetupPage() override = default;

    // The heading shown above the page.
    virtual QString heading() const = 0;
    // Fills the controls from the draft; called once, before the page is first shown (or
    // before it is validated when it was never shown).
    virtual void loadPage(SettingsDraft&) = 0;
    // Controls -> draft; called at OK before any validation, and when the page is left.
    virtual void storePage(SettingsDraft&) = 0;
    // False: the page has shown its message (through the given Prompter) and focused its
    // control; the frame then shows the page.
    virtual bool validatePage(SettingsDraft&, Prompter&) = 0;

    // Each time the page is shown (after loadPage the first time): refresh what other
    // pages may have changed in the draft (the privacy page's modems and clients).
    virtual void pageShown(SettingsDraft&) {}

    // Child nodes under the page's tree node (the modem page: one per modem).
    virtual QStringList childNodes(const SettingsDraft&) const { return {}; }
    // A child node was chosen: show that child (index into childNodes).
    virtual void showChild(int, SettingsDraft&) {}
    // The child shown, -1 for none.
    virtual int currentChild() const { return -1; }
    // Tree pop-up commands of the page's node (child -1) or of a child: caption -> action.
    struct TreeCommand {
        QString caption;
        bool enabled = true;
        std::function<void()> run;
    };
    virtual std::vector<TreeCommand> treeCommands(int /*child*/, SettingsDraft&) { return {}; }
    // Set by the frame: the page calls it when its child nodes changed; the argument is
    // the child to select (-1: the page's node).
    std::function<void(int child)> childNodesChanged;
};

// Page `index` (the tree's top-node order, 0 "General Settings" .. 13 "HTML Fax
// Reporting"); a page not built yet is a placeholder. One line per page in pages.cpp.
std::unique_ptr<SetupPage> makeSetupPage(int index, SetupContext&);
// The tree caption of each top node, in page order.
const std::vector<QString>& setupPageCaptions();
constexpr int kSetupPageCount = 14;

// A page that shows only its heading, for pages not built yet.
std::unique_ptr<SetupPage> makePlaceholderPage(int index);

// The makers of the pages, each defined in its page's own file; pages.cpp calls them.
std::unique_ptr<SetupPage> makeGeneralPage(SetupContext&);      // 0
std::unique_ptr<SetupPage> makeModemPage(SetupContext&);        // 1
std::unique_ptr<SetupPage> makeFilterPage(SetupContext&);       // 2
std::unique_ptr<SetupPage> makeClientPage(SetupContext&);       // 3
std::unique_ptr<SetupPage> makePrivacyPage(SetupContext&);      // 4
std::unique_ptr<SetupPage> makeEmailPage(SetupContext&);        // 5
std::unique_ptr<SetupPage> makePrintingPage(SetupContext&);     // 6
std::unique_ptr<SetupPage> makePriorityPage(SetupContext&);     // 7
std::unique_ptr<SetupPage> makePermissionsPage(SetupContext&);  // 8
std::unique_ptr<SetupPage> makeBackupPage(SetupContext&);       // 9
std::unique_ptr<SetupPage> makePurgePage(SetupContext&);        // 10
std::unique_ptr<SetupPage> makeArchivePage(SetupContext&);      // 11
std::unique_ptr<SetupPage> makeGatewayPage(SetupContext&);      // 12
std::unique_ptr<SetupPage> makeHtmlReportPage(SetupContext&);   // 13

}  // namespace kv::ui::setup
