// The settings dialog's frame: tree, page stack, OK and Cancel, and the default seams of
// the pages' context.
#include "ui/setup/serversetup.h"
#include "ui/guard.h"

#include "platform/autostart.h"
#include "platform/linedevice.h"
#include "platform/printtarget.h"
#include "ui/setup/pagerules2.h"
#include "ui/wizardlogic.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace kv::ui::setup {

namespace fs = std::filesystem;

// ---- context ------------------------------------------------------------------------

Prompter& SetupContext::prompter() const { return prompts ? *prompts : kv::prompter(); }
// The fallback is decided at each call, so a clock put into the context later takes effect at
// once.
Clock& SetupContext::clockRef() const { return clock ? *clock : systemClock(); }
// A runner set in the context replaces the modal loop and supplies the result code itself, so a
// dialog can be answered without being shown.
int SetupContext::run(QDialog& dialog) const { return runDialog ? runDialog(dialog) : dialog.exec(); }

namespace {

// stat follows symbolic links, so a link to a character device counts as one. A missing path makes
// stat fail and gives false.
bool isCharDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// If /dev cannot be opened, the error goes into ec and the loop runs zero times, giving an empty
// list rather than an exception.
std::vector<std::string> machineSerialDevices() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec)) {
        const std::string name = e.path().filename().string();
        for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
            const std::string p = prefix;
            // The prefix must be followed by at least one digit and by nothing else: ttyS0 and
            // ttyUSB12 pass, ttyS and ttySAC0 do not. The device test comes last, so stat is
            // called only for names that fit.
            if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
                std::all_of(name.begin() + static_cast<std::ptrdiff_t>(p.size()), name.end(), ::isdigit) &&
                isCharDevice(e.path().string()))
                out.push_back(e.path().string());
        }
    }
    // Natural order: ttyS2 before ttyS10.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        // Paths are split at their first digit, which the filter above guarantees to exist.
        // /dev/ttyS2 and /dev/ttyS10 share a prefix, so 2 and 10 are compared as numbers;
        // differing prefixes sort as text, ttyACM before ttyS before ttyUSB.
        const auto digits = [](const std::string& s) { return s.find_first_of("0123456789"); };
        const std::string pa = a.substr(0, digits(a)), pb = b.substr(0, digits(b));
        if (pa != pb) return pa < pb;
        return std::stol(a.substr(digits(a))) < std::stol(b.substr(digits(b)));
    });
    return out;
}

}  // namespace

// Prompter, clock and dialog runner are not set here; the context's accessors choose the standard
// ones where none is given.
SetupContext defaultSetupContext(fs::path dataFolder, fs::path programFolder) {
    SetupContext c;
    c.dataFolder = std::move(dataFolder);
    c.programFolder = std::move(programFolder);
    c.printers = [] { return CupsPrintTarget::PrinterNames(); };
    c.defaultPrinter = [] { return CupsPrintTarget::DefaultPrinter(); };
    c.serialDevices = machineSerialDevices;
    c.deviceExists = isCharDevice;
    c.lineDevices = [] { return faxport::lineDeviceNames(); };
    // The set-up wizard's search: one way of finding the network's computers.
    c.networkComputers = [] { return WizardSearchNetwork(); };
    // The login is filled by position, so this order has to follow the member order of FtpLogin.
    c.ftpTest = [](const SetupFtpTest& t) {
        return FtpAttemptOnce({t.host, t.port, t.user, t.password, t.requireTls, t.allowUntrustedHost}, t.folder);
    };
    // This does nothing, so the printers that OkClick hands over after saving have no effect until
    // a caller puts in its own function.
    c.setReceiverPrinter = [](int, const std::string&) {};
    // OkClick calls this after every successful save, also when the option did not change, so both
    // directions get repeated.
    c.setAutostart = [](bool on) { on ? AddToAutostart() : RemoveFromAutostart(); };
    return c;
}

// ---- pages --------------------------------------------------------------------------

const std::vector<QString>& setupPageCaptions() {
    // The position is the page index that makeSetupPage switches on. The tree and the placeholder
    // index this list without a range check, so it needs an entry for every page up to
    // kSetupPageCount.
    static const std::vector<QString> captions = {
        "General Settings", "Modems",          "Filters",         "Network Clients",   "Privacy",
        "Email Settings",   "Printing Options", "Client Priorities", "Folder Permissions", "Automatic Backup",
        "Automatic Purge",  "Archive Manager", "Remote Assistant", "HTML Fax Reporting"};
    return captions;
}

namespace {

// It leaves the draft untouched and passes validation, so OkClick can visit it like any other page
// without blocking the save.
class PlaceholderPage : public SetupPage {
public:
    explicit PlaceholderPage(int index) : index_(index) {
        auto* box = new QVBoxLayout(this);
        auto* note = new QLabel("This page is not available yet.", this);
        note->setObjectName("placeholderNote");
        box->addWidget(note);
        box->addStretch();
    }
    QString heading() const override { return setupPageCaptions()[static_cast<size_t>(index_)]; }
    void loadPage(SettingsDraft&) override {}
    void storePage(SettingsDraft&) override {}
    bool validatePage(SettingsDraft&, Prompter&) override { return true; }

private:
    int index_;
};

// Each tree node carries its page index and its child position, with -1 for the page node itself.
// onNodeChanged and TreeCommands work from these two values alone.
constexpr int kPageRole = Qt::UserRole;
constexpr int kChildRole = Qt::UserRole + 1;

}  // namespace

std::unique_ptr<SetupPage> makePlaceholderPage(int index) { return std::make_unique<PlaceholderPage>(index); }

// ---- the dialog ---------------------------------------------------------------------

TFmServerSetup::TFmServerSetup(SetupContext& ctx, QWidget* parent)
    : QDialog(parent), ctx_(ctx), db_(std::make_unique<db::Database>(ctx.dataFolder)) {
    // The draft is the one copy that all pages load from and store to; the database is written
    // only by the commit in OkClick. An exception here leaves the constructor and is reported by
    // runServerSetup.
    draft_ = SettingsDraft::load(*db_);
    setWindowTitle("Fax Server Setup");
    setObjectName("FmServerSetup");
    // No close box: OK and Cancel are the only ends.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName("TreeView1");
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    tree_->setMinimumWidth(190);
    // Top-level nodes are added in page order, because pageNode uses the page index as the row.
    for (int i = 0; i < kSetupPageCount; ++i) {
        auto* node = new QTreeWidgetItem(tree_, QStringList{setupPageCaptions()[static_cast<size_t>(i)]});
        node->setData(0, kPageRole, i);
        node->setData(0, kChildRole, -1);
    }
    heading_ = new QLabel(this);
    heading_->setObjectName("pageHeading");
    QFont f = heading_->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.3);
    heading_->setFont(f);
    stack_ = new QStackedWidget(this);
    ok_ = new QPushButton("Ok", this);
    ok_->setObjectName("btnOk");
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setObjectName("btnCancel");
    // Push buttons in a dialog react to Enter by default. Turning that off keeps Enter in a page's
    // edit box from pressing Ok or Cancel.
    for (QPushButton* b : {ok_, cancel_}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    auto* right = new QVBoxLayout;
    right->addWidget(heading_);
    right->addWidget(stack_, 1);
    auto* body = new QHBoxLayout;
    body->addWidget(tree_);
    body->addLayout(right, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* all = new QVBoxLayout(this);
    all->addLayout(body, 1);
    all->addLayout(buttons);
    resize(1080, 700);

    // The guard is set while the code itself moves the selection or rebuilds nodes, so only the
    // user's own moves are handled here.
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            guard("treeCurrentItemChanged", [this](QTreeWidgetItem* node, QTreeWidgetItem*) {
        if (!treeGuard_) onNodeChanged(node);
    }));
    connect(tree_, &QTreeWidget::customContextMenuRequested, this,
            guard("showTreeMenu", this, &TFmServerSetup::showTreeMenu));
    connect(ok_, &QPushButton::clicked, this, guard("okClicked", [this] { OkClick(); }));
    connect(cancel_, &QPushButton::clicked, this, guard("cancelClicked", [this] { CancelClick(); }));

    // Page 1 is created now, before anyone opens it, so that its child nodes are in the tree from
    // the start; -1 selects none of them.
    RebuildChildNodes(1, -1);
    ShowSettingsPage(0);
}

TFmServerSetup::~TFmServerSetup() = default;

// Pages are made on first use and then kept, so loadPage runs once per page and later visits go
// through pageShown. The index is not range-checked.
SetupPage& TFmServerSetup::page(int index) {
    SetupPage*& p = pages_[static_cast<size_t>(index)];
    if (!p) {
        std::unique_ptr<SetupPage> made = makeSetupPage(index, ctx_);
        if (!made) made = makePlaceholderPage(index);
        // The pointer kept in pages_ does not own the page. It is stored before loadPage runs, so
        // a call back to page(index) during loading finds this page instead of making a second
        // one.
        p = made.release();
        stack_->addWidget(p);  // the stack owns it from here
        p->childNodesChanged = [this, index](int select) { RebuildChildNodes(index, select); };
        p->loadPage(draft_);
    }
    return *p;
}

QTreeWidgetItem* TFmServerSetup::pageNode(int index) const { return tree_->topLevelItem(index); }

// A child position that is out of range gives null, and ShowSettingsPage then falls back to the
// page node.
QTreeWidgetItem* TFmServerSetup::childNode(int index, int child) const {
    QTreeWidgetItem* node = pageNode(index);
    return node && child >= 0 && child < node->childCount() ? node->child(child) : nullptr;
}

// The names come from the page as it reads the draft now. The guard covers the swap because
// removing the current node moves the selection, which would otherwise switch pages halfway
// through.
void TFmServerSetup::RebuildChildNodes(int index, int select) {
    QTreeWidgetItem* node = pageNode(index);
    const QStringList names = page(index).childNodes(draft_);
    treeGuard_ = true;
    // takeChildren only detaches the nodes and hands them over, so they must be deleted here.
    qDeleteAll(node->takeChildren());
    for (int i = 0; i < names.size(); ++i) {
        auto* child = new QTreeWidgetItem(node, QStringList{names[i]});
        child->setData(0, kPageRole, index);
        child->setData(0, kChildRole, i);
    }
    node->setExpanded(true);
    treeGuard_ = false;
    // A valid selection opens that child even when another page is showing. Otherwise the view is
    // refreshed only if this page is the current one, so rebuilding a hidden page does not disturb
    // the user.
    if (select >= 0 && select < names.size())
        ShowSettingsPage(index, select);
    else if (current_ == index)
        ShowSettingsPage(index);
}

void TFmServerSetup::ShowSettingsPage(int index, int child) {
    QTreeWidgetItem* node = child >= 0 ? childNode(index, child) : pageNode(index);
    if (!node) node = pageNode(index);
    // Qt signals only a real change of the current item. Silencing that signal and calling
    // onNodeChanged directly shows the page exactly once, also when the node was already current.
    treeGuard_ = true;
    tree_->setCurrentItem(node);
    treeGuard_ = false;
    onNodeChanged(node);
}

void TFmServerSetup::onNodeChanged(QTreeWidgetItem* node) {
    if (!node) return;
    const int index = node->data(0, kPageRole).toInt();
    int child = node->data(0, kChildRole).toInt();
    // The page left keeps what was typed before another page shows the draft.
    if (current_ >= 0 && pageLoaded(current_)) pages_[static_cast<size_t>(current_)]->storePage(draft_);
    // This follows the store above, so a page created at this moment loads a draft that already
    // holds what was typed on the page being left.
    SetupPage& p = page(index);
    // A page node with children shows its first child.
    if (child < 0 && node->childCount() > 0) {
        // Moving the selection would call this method again from within; the guard stops that, and
        // the rest continues with child 0.
        child = 0;
        treeGuard_ = true;
        tree_->setCurrentItem(node->child(0));
        treeGuard_ = false;
    }
    current_ = index;
    stack_->setCurrentWidget(&p);
    heading_->setText(p.heading());
    // The page is refreshed from the draft before one of its children is picked. Moving between
    // two children of one page also passes through the store above, so the first child's input is
    // kept.
    p.pageShown(draft_);
    if (child >= 0) p.showChild(child, draft_);
}

std::vector<SetupPage::TreeCommand> TFmServerSetup::TreeCommands(QTreeWidgetItem* node) {
    if (!node) return {};
    const int index = node->data(0, kPageRole).toInt();
    const int child = node->data(0, kChildRole).toInt();
    return page(index).treeCommands(child, draft_);
}

void TFmServerSetup::showTreeMenu(const QPoint& at) {
    // The node under the pointer counts, not the current one. A click on empty space finds none,
    // gets no commands and opens no menu.
    QTreeWidgetItem* node = tree_->itemAt(at);
    auto commands = TreeCommands(node);
    if (commands.empty()) return;
    QMenu menu(this);
    for (auto& c : commands) {
        QAction* a = menu.addAction(c.caption);
        a->setEnabled(c.enabled);
        // The command's function is copied into the handler, so it does not depend on the list it
        // came from. A command without one does nothing.
        connect(a, &QAction::triggered, this, guard("aTriggered", [run = c.run] {
            if (run) run();
        }));
    }
    // Position requests from a tree are in viewport coordinates, so the viewport does the
    // conversion, not the tree.
    menu.exec(tree_->viewport()->mapToGlobal(at));
}

// Modems flagged for TAPI or with a port below 1 are not counted. Ports 3, 3 and 5 give counts of
// 2 and 1, so com 3 is named; the map is sorted, so with several shared ports only the lowest is
// reported.
void TFmServerSetup::warnSharedComPorts() {
    std::map<int64_t, int> users;
    for (const DraftRow& m : draft_.modems)
        if (!m.flag("MODEM_USETAPI") && m.num("MODEM_COMPORT") >= 1) ++users[m.num("MODEM_COMPORT")];
    for (const auto& [port, count] : users)
        if (count > 1) {
            ctx_.prompter().warning("More than one modem has been assigned to com " + std::to_string(port) +
                                    ". Each modem must be assigned to a unique com port.  Go to modem settings and "
                                    "correct your com port assignments.");
            return;
        }
}

// A dialog can be shown more than once, but the ports are checked only the first time. The flag is
// cleared before the warning, so another show event while the box is open does not repeat it.
void TFmServerSetup::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    firstActivation_ = false;
    Guarded("FormActivate", [this] { warnSharedComPorts(); });
}

bool TFmServerSetup::OkClick() {
    // All loaded pages are stored before the first check, since each check gets the shared draft
    // and must see current input. Pages not loaded have nothing typed to store.
    for (int i = 0; i < kSetupPageCount; ++i)
        if (pageLoaded(i)) pages_[static_cast<size_t>(i)]->storePage(draft_);
    // Every page is checked, also one never shown: its checks hold on the draft.
    for (int i = 0; i < kSetupPageCount; ++i) {
        SetupPage& p = page(i);
        if (!p.validatePage(draft_, ctx_.prompter())) {
            // Passing the page's own child keeps the refused entry in view; without it the first
            // child would be shown.
            ShowSettingsPage(i, p.currentChild());
            return false;
        }
    }
    // This option is set on every OK, whatever the draft held before, and must precede the commit
    // to be saved with it.
    draft_.options.set("OPTS_USEALTPRINTING", true);
    try {
        draft_.commit(*db_);
    } catch (const std::exception& e) {
        // Nothing of the dialog was saved: it stays open so that the work is not lost.
        ctx_.prompter().warning(std::string("Sorry, your changes could not be saved due to error: ") + e.what());
        return false;
    }
    // This runs only after the commit, so no receiver gets a printer that was not saved. Names are
    // cut to their first 255 bytes.
    for (const DraftRow& m : draft_.modems)
        if (ctx_.setReceiverPrinter)
            ctx_.setReceiverPrinter(static_cast<int>(m.num("MODEM_NUMBER")), m.str("MODEM_PRINTERNAME").substr(0, 255));
    if (ctx_.setAutostart) ctx_.setAutostart(draft_.options.flag("OPTS_AUTOSTART"));
    accepted_ = true;
    // This must be set before accept, because closeEvent and reject let the dialog end only once
    // it is.
    closing_ = true;
    QDialog::accept();
    return true;
}

// Declining the question returns false and leaves the dialog open with the draft and all input
// intact.
bool TFmServerSetup::CancelClick() {
    if (!ctx_.prompter().askOkCancel("No changes will be applied, Ok ?")) return false;
    // The draft is dropped: no table and no settings key was written.
    draft_.modemsChanged = false;
    accepted_ = false;
    closing_ = true;
    QDialog::reject();
    return true;
}

// Escape arrives here and is ignored, so it cannot skip the question asked by CancelClick, which
// calls the base class directly.
void TFmServerSetup::reject() {
    if (closing_) QDialog::reject();
}

// A close request from the window system is refused in the same way until OK or Cancel has
// decided.
void TFmServerSetup::closeEvent(QCloseEvent* e) {
    if (closing_)
        QDialog::closeEvent(e);
    else
        e->ignore();
}

// Only construction is inside the try block, as that is where the settings are read; a failure
// there warns and returns an empty result. The answers are taken after exec while the dialog still
// exists.
SetupResult runServerSetup(SetupContext& ctx, QWidget* parent) {
    std::unique_ptr<TFmServerSetup> dlg;
    try {
        dlg = std::make_unique<TFmServerSetup>(ctx, parent);
    } catch (const std::exception& e) {
        ctx.prompter().warning(std::string("The settings could not be read: ") + e.what());
        return {};
    }
    dlg->exec();
    return {dlg->Accepted(), dlg->ModemsChanged()};
}

}  // namespace kv::ui::setup
