// The widgets of pages 0, 2, 3, 4 and 7: they fill themselves from the draft, write back to
// it, and leave every decision to pagerules1.
#include "ui/setup/generalpages.h"
#include "ui/guard.h"

#include "platform/accessrights.h"
#include "platform/prompter.h"
#include "storage/funcs.h"
#include "ui/setup/draft.h"
#include "storage/passwords.h"
#include "ui/setup/pagerules1.h"
#include "ui/setup/pickers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace kv::ui::setup {
namespace {

// Builds five settings pages and moves values between their widgets and the settings draft.
// loadPage fills a page; the general page and the plain check boxes of the filter and privacy
// pages go back only at storePage, while edits to fax numbers, clients, privacy rights and
// priorities change the draft at once through a kept draft pointer. Handlers can therefore fire
// while a page is being filled, which the filling code blocks, flags or allows for by its order.
// The privacy and priority pages depend on lists edited elsewhere, so they refill in pageShown.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

QCheckBox* check(const QString& caption, QWidget* parent) { return new QCheckBox(caption, parent); }

// The serial-number boxes take digits only, at most eight.
QLineEdit* serialBox(QWidget* parent) {
    auto* box = new QLineEdit(parent);
    box->setMaxLength(kSetupSerialDigits);
    // The 8 in the pattern and kSetupSerialDigits limit the same box, so change them together. The
    // pattern also accepts an empty box, so storePage can meet empty text.
    box->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,8}"), box));
    return box;
}

}  // namespace

// Word wrap lets a long note grow in height; without it the label would ask for the width of its
// whole text and stretch the dialog.
QLabel* SetupNote(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// The style sheet property takes the character code of the mask, and 42 is the asterisk. Only the
// display is masked: text() still returns what was typed.
QLineEdit* SetupPasswordBox(QWidget* parent) {
    auto* box = new QLineEdit(parent);
    box->setEchoMode(QLineEdit::Password);
    box->setStyleSheet("lineedit-password-character: 42");
    return box;
}

QPushButton* SetupMakeLink(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    SetupStyleLink(b);
    return b;
}

// Works on an existing button, so it can be used apart from SetupMakeLink(). The button stays a
// QPushButton and keeps its clicked signal, keyboard focus and disabled state.
void SetupStyleLink(QPushButton* b) {
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    // Disabled, a link takes the colour every other disabled caption has.
    const QString disabled = b->palette().color(QPalette::Disabled, QPalette::WindowText).name();
    // name() gives the colour as "#rrggbb", which a style sheet accepts. It is read once, before
    // the sheet is set, so a later palette change does not reach a link that is already styled.
    b->setStyleSheet("QPushButton { color: blue; text-decoration: underline; border: none; text-align: left; }"
                     "QPushButton:disabled { color: " + disabled + "; }");
}

// ---- General Settings --------------------------------------------------------------------

SetupGeneralPage::SetupGeneralPage(SetupContext& ctx, QWidget* parent) : SetupEditingPage(parent), ctx_(ctx) {
    auto* layout = new QVBoxLayout(this);
    auto* scan = new QHBoxLayout;
    auto* scanLabel = new QLabel("C&heck for Outgoing faxes every", this);
    dxDBSpinEdit4 = new QSpinBox(this);
    // The range has to be set before loadPage calls setValue(), as a spin box clips to its range:
    // with the default upper limit of 99, a stored 300 would show as 99. Zero can be shown as
    // well, and validatePage judges whether the period is long enough.
    dxDBSpinEdit4->setRange(0, 999999);  // never alters a stored period it cannot show
    scanLabel->setBuddy(dxDBSpinEdit4);
    scan->addWidget(scanLabel);
    scan->addWidget(dxDBSpinEdit4);
    scan->addWidget(new QLabel("Seconds", this));
    scan->addStretch();
    layout->addLayout(scan);
    dbKeep = check("&Keep Processed Items in Jobs Table (for backwards compatibility, please do not use this option)", this);
    dbSilent = check("&Use Silent Mode (don't show progress screens)", this);
    dbAutoStart = check("S&tart Automatically when the desktop session starts", this);
    cbStartMinimized = check("Start Minimi&zed", this);
    for (auto* c : {dbKeep, dbSilent, dbAutoStart, cbStartMinimized}) layout->addWidget(c);

    // Builds the part the incoming and outgoing groups share. The widget parameters are references
    // to the page's member pointers, so the call itself fills in those members; code that uses
    // them, such as the two lists below, must come after it. The returned group and layout let the
    // caller add the rows that differ.
    auto folderGroup = [this](QCheckBox*& save, const QString& saveCaption, QLineEdit*& folder,
                              const QString& folderCaption, QPushButton*& browseButton) {
        auto* group = new QGroupBox("  Folder Options  ", this);
        auto* g = new QVBoxLayout(group);
        save = check(saveCaption, group);
        g->addWidget(save);
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(folderCaption, group);
        folder = new QLineEdit(group);
        label->setBuddy(folder);
        browseButton = new QPushButton("...", group);
        browseButton->setFixedWidth(30);
        row->addWidget(label);
        row->addWidget(folder, 1);
        row->addWidget(browseButton);
        g->addLayout(row);
        return std::pair{group, g};
    };
    auto [inGroup, inLayout] =
        folderGroup(cbSaveToFolder, "Save Incoming Faxes to Fol&der", dxFolderName, "&Folder Name", Button1);
    cbUseComFolders = check("Create Sub-folders by m&odem", inGroup);
    cbUseSubFolders = check("Create Sub-folders &by date", inGroup);
    cbUsePDF = check("Use &PDF Format", inGroup);
    cbUseCSIDInName = check("Prepend Calling Station ID to file name (requires serial numbered file names)", inGroup);
    cbInSerial = check("Us&e Serial Numbered File Names", inGroup);
    ebInSerial = serialBox(inGroup);
    cbSplit = check("Split Multi-page fax images into separate files (applies only to incoming faxes, pg&1, pg2 "
                    "will be appended to filename)",
                    inGroup);
    cbNoSaveAllPages = check("Do not save multi-page file", inGroup);
    auto* inOptions = new QHBoxLayout;
    for (auto* c : {cbUseComFolders, cbUseSubFolders, cbUsePDF}) inOptions->addWidget(c);
    inLayout->addLayout(inOptions);
    inLayout->addWidget(cbUseCSIDInName);
    auto* inSerialRow = new QHBoxLayout;
    auto* inSerialLabel = new QLabel("Next Serial Number:", inGroup);
    inSerialRow->addWidget(cbInSerial);
    inSerialRow->addWidget(inSerialLabel);
    inSerialRow->addWidget(ebInSerial);
    inSerialRow->addStretch();
    inLayout->addLayout(inSerialRow);
    inLayout->addWidget(cbSplit);
    inLayout->addWidget(cbNoSaveAllPages);
    layout->addWidget(inGroup);
    // The widgets that simply follow the "save to folder" box. The serial number box is left out
    // because it has its own enabled and read-only rules, and cbUseCSIDInName is switched
    // separately in updateFolderGroups(). A new incoming option belongs in this list, or it stays
    // enabled while saving is off.
    incoming_ = {dxFolderName, Button1, cbUseComFolders, cbUseSubFolders, cbUsePDF, cbInSerial, cbSplit,
                 cbNoSaveAllPages, inSerialLabel};

    auto [outGroup, outLayout] = folderGroup(cbSaveOutgoingToFolder, "Sa&ve Outgoing Faxes to Folder",
                                             dxOutgoingFolderName, "Folder &Name", Button2);
    cbUseOutgoingNameFolders = check("&Create Sub-folders by computer name", outGroup);
    cbUseOutgoingSubFolders = check("Cre&ate Sub-folders by date", outGroup);
    cbOutPDF = check("U&se PDF Format", outGroup);
    cbOutSerial = check("Use Serial Nu&mbered File Names", outGroup);
    ebOutSerial = serialBox(outGroup);
    auto* outOptions = new QHBoxLayout;
    for (auto* c : {cbUseOutgoingNameFolders, cbUseOutgoingSubFolders, cbOutPDF}) outOptions->addWidget(c);
    outLayout->addLayout(outOptions);
    auto* outSerialRow = new QHBoxLayout;
    auto* outSerialLabel = new QLabel("Next Serial Number:", outGroup);
    outSerialRow->addWidget(cbOutSerial);
    outSerialRow->addWidget(outSerialLabel);
    outSerialRow->addWidget(ebOutSerial);
    outSerialRow->addStretch();
    outLayout->addLayout(outSerialRow);
    layout->addWidget(outGroup);
    // The outgoing counterpart of incoming_, again without the serial number box. It has no
    // station ID option.
    outgoing_ = {dxOutgoingFolderName, Button2, cbUseOutgoingNameFolders, cbUseOutgoingSubFolders, cbOutPDF,
                 cbOutSerial, outSerialLabel};
    layout->addWidget(SetupNote("Note:  The fax server ALWAYS saves incoming and outgoing fax images to its database.  "
                           "Use the above 'save to folder' options if you want to save to individual image files in "
                           "addition to saving to the database.",
                           this));

    cbManageScrSavers =
        check("Mana&ge Screen Saver (screen saver will be disabled on startup and re-enabled on exit)", this);
    layout->addWidget(cbManageScrSavers);

    auto* bottom = new QHBoxLayout;
    auto* security = new QGroupBox("  Security  ", this);
    auto* sec = new QHBoxLayout(security);
    sec->addWidget(new QLabel("Password:", security));
    ebLockPass = SetupPasswordBox(security);  // its length is set at loading
    sec->addWidget(ebLockPass);
    cbStartLocked = check("Start Fax Server LOCKED", security);
    // Opens only when the text typed beside it passes SetupPasswordUnlocks(); see the textChanged
    // handler below.
    cbStartLocked->setEnabled(false);
    sec->addWidget(cbStartLocked);
    bottom->addWidget(security);
    auto* styleLabel = new QLabel("&Bar Style:", this);
    Styles = new QComboBox(this);
    // The position in this list is the value stored as BarStyle and the index given to
    // SetupStylePictures(). Sorting or inserting entries would change the meaning of stored
    // settings.
    for (const auto& st : SetupBarStyles()) Styles->addItem(q(st));
    styleLabel->setBuddy(Styles);
    bottom->addWidget(styleLabel);
    bottom->addWidget(Styles);
    Toolbarimage = new QLabel(this);
    statusbarimage = new QLabel(this);
    auto* previews = new QVBoxLayout;
    previews->addWidget(Toolbarimage);
    previews->addWidget(statusbarimage);
    bottom->addLayout(previews);
    bottom->addStretch();
    layout->addLayout(bottom);
    layout->addStretch();

    // Connections are made after the widgets are built and the style list is filled, so
    // construction fires none of these handlers. This one is connected to cbInSerial before the
    // handler that may tick it again, and it runs for both changes.
    for (auto* c : {cbSaveToFolder, cbSaveOutgoingToFolder, cbInSerial, cbOutSerial})
        connect(c, &QCheckBox::toggled, this, guard("cToggled", [this] { updateFolderGroups(); }));
    // Prepending the station ID needs serial numbered names.
    connect(cbUseCSIDInName, &QCheckBox::toggled, this, guard("cbUseCSIDInNameToggled", [this](bool on) {
        // Ticks the serial box for the user instead of refusing the choice. Unticking the station
        // ID leaves serial names as they are.
        if (on) cbInSerial->setChecked(true);
    }));
    connect(cbInSerial, &QCheckBox::toggled, this, guard("cbInSerialToggled", [this](bool on) {
        // Undoes the untick while the station ID is still prepended, so the user has to clear that
        // option first. The nested toggled signal arrives with on = true, fails the first test
        // here and ends the chain; it also runs updateFolderGroups() again, so the number box
        // matches the final state.
        if (!on && cbUseCSIDInName->isChecked()) cbInSerial->setChecked(true);
    }));
    connect(Button1, &QPushButton::clicked, this, guard("Button1Clicked", [this] { browse(dxFolderName); }));
    connect(Button2, &QPushButton::clicked, this, guard("Button2Clicked", [this] { browse(dxOutgoingFolderName); }));
    connect(ebLockPass, &QLineEdit::textChanged, this, guard("ebLockPassTextChanged", [this](const QString& typed) {
        // Judged again at each keystroke, so the box closes as soon as the text stops matching.
        // Only the enabled state changes, not the tick.
        cbStartLocked->setEnabled(SetupPasswordUnlocks(s(typed), adminPassword_));
    }));
    connect(Styles, &QComboBox::currentIndexChanged, this,
            guard("StylesCurrentIndexChanged", [this] { updateStylePreview(); }));
    // No signal has fired yet, so the enabled states are set once by hand.
    updateFolderGroups();
}

void SetupGeneralPage::loadPage(SettingsDraft& d) {
    rememberShown(d);
    const DraftRow& o = d.options;
    const SettingsVariables& st = d.settings;
    dxDBSpinEdit4->setValue(static_cast<int>(o.num("OPTS_CHECKOUTGOINGEVERY")));
    dbKeep->setChecked(o.flag("OPTS_KEEPPROCESSEDJOBS"));
    dbSilent->setChecked(o.flag("OPTS_USESILENTMODE"));
    dbAutoStart->setChecked(o.flag("OPTS_AUTOSTART"));
    cbStartMinimized->setChecked(o.flag("OPTS_STARTMINIMIZED"));
    // Both numbers must be set before the check boxes below: ticking those fires
    // updateFolderGroups(), which reads these members and would otherwise work with the values of
    // an earlier load.
    storedInSerial_ = st.InSerial;
    storedOutSerial_ = st.OutSerial;
    cbSaveToFolder->setChecked(o.flag("OPTS_SAVEINCOMINGTOFOLDER"));
    dxFolderName->setText(q(o.str("OPTS_SAVEFOLDERNAME")));
    cbUseComFolders->setChecked(o.flag("OPTS_USECOMFOLDERS"));
    cbUseSubFolders->setChecked(o.flag("OPTS_USESUBFOLDERS"));
    cbUsePDF->setChecked(o.flag("OPTS_USEPDFFORMAT"));
    cbInSerial->setChecked(st.InUseSerial);
    // If the settings hold the station ID option on but serial names off, the page comes up with
    // both on, because the toggled handlers tick cbInSerial. storePage then writes both as on.
    cbUseCSIDInName->setChecked(st.PrependCSIDToFilename);
    ebInSerial->setText(q(ZeroPadNumber(st.InSerial)));
    cbSplit->setChecked(st.SplitPages);
    cbNoSaveAllPages->setChecked(st.NoSaveAllPages);
    cbSaveOutgoingToFolder->setChecked(o.flag("OPTS_SAVEOUTGOINGTOFOLDER"));
    dxOutgoingFolderName->setText(q(o.str("OPTS_SAVEOUTGOINGFOLDERNAME")));
    cbUseOutgoingNameFolders->setChecked(o.flag("OPTS_USEOUTGOINGNAMEFOLDERS"));
    cbUseOutgoingSubFolders->setChecked(o.flag("OPTS_USEOUTGOINGSUBFOLDERS"));
    cbOutPDF->setChecked(o.flag("OPTS_USEOUTGOINGPDFFORMAT"));
    cbOutSerial->setChecked(st.OutUseSerial);
    ebOutSerial->setText(q(ZeroPadNumber(st.OutSerial)));
    cbManageScrSavers->setChecked(st.ManageScreenSavers);
    // Set before ebLockPass is cleared below, since clearing can fire the handler that compares
    // the typed text with this member.
    adminPassword_ = d.adminPassword;
    // The limit follows from the width of the password column in the data folder's options table,
    // so a password too long to have been stored cannot be typed. 32767 is QLineEdit's own default
    // maximum and caps the result.
    ebLockPass->setMaxLength(std::min(MaxStoredPasswordLength(SetupOptionsPasswordWidth(ctx_.dataFolder)), 32767));
    ebLockPass->clear();
    cbStartLocked->setChecked(o.flag("OPTS_ALLOW"));
    // Clearing a box that held text has just run the unlock handler, while clearing an empty one
    // runs nothing. This line gives the same closed state in both cases.
    cbStartLocked->setEnabled(false);
    // A BarStyle outside the list selects nothing: with three styles, a stored 7 gives index -1.
    // storePage skips -1, so the stored 7 survives unless the user picks a style.
    Styles->setCurrentIndex(st.BarStyle >= 0 && st.BarStyle < Styles->count() ? st.BarStyle : -1);
    // Called by hand because setCurrentIndex() signals only a change; loading the index already
    // selected would leave the preview untouched.
    updateStylePreview();
    // Needed for the same reason: check boxes that already had the loaded state sent no signal,
    // yet the stored serial numbers may differ from the last load.
    updateFolderGroups();
}

// Options go back under their column names and settings through member pointers, so each widget
// here must name the same column or member as in loadPage. Disabled boxes are stored too:
// switching off "save to folder" does not lose the options beneath it.
void SetupGeneralPage::storePage(SettingsDraft& d) {
    storeOption(d, "OPTS_CHECKOUTGOINGEVERY", int64_t{dxDBSpinEdit4->value()});
    storeOption(d, "OPTS_KEEPPROCESSEDJOBS", dbKeep->isChecked());
    storeOption(d, "OPTS_USESILENTMODE", dbSilent->isChecked());
    storeOption(d, "OPTS_AUTOSTART", dbAutoStart->isChecked());
    storeOption(d, "OPTS_STARTMINIMIZED", cbStartMinimized->isChecked());
    storeOption(d, "OPTS_SAVEINCOMINGTOFOLDER", cbSaveToFolder->isChecked());
    storeOption(d, "OPTS_SAVEFOLDERNAME", s(dxFolderName->text()));
    storeOption(d, "OPTS_USECOMFOLDERS", cbUseComFolders->isChecked());
    storeOption(d, "OPTS_USESUBFOLDERS", cbUseSubFolders->isChecked());
    storeOption(d, "OPTS_USEPDFFORMAT", cbUsePDF->isChecked());
    storeOption(d, "OPTS_SAVEOUTGOINGTOFOLDER", cbSaveOutgoingToFolder->isChecked());
    storeOption(d, "OPTS_SAVEOUTGOINGFOLDERNAME", s(dxOutgoingFolderName->text()));
    storeOption(d, "OPTS_USEOUTGOINGNAMEFOLDERS", cbUseOutgoingNameFolders->isChecked());
    storeOption(d, "OPTS_USEOUTGOINGSUBFOLDERS", cbUseOutgoingSubFolders->isChecked());
    storeOption(d, "OPTS_USEOUTGOINGPDFFORMAT", cbOutPDF->isChecked());
    // Kept whether or not the password opened the box.
    storeOption(d, "OPTS_ALLOW", cbStartLocked->isChecked());
    storeSetting(d, &SettingsVariables::PrependCSIDToFilename, cbUseCSIDInName->isChecked());
    storeSetting(d, &SettingsVariables::InUseSerial, cbInSerial->isChecked());
    storeSetting(d, &SettingsVariables::InSerial, SetupSerialFromText(s(ebInSerial->text()), shownSettings().InSerial));
    storeSetting(d, &SettingsVariables::SplitPages, cbSplit->isChecked());
    storeSetting(d, &SettingsVariables::NoSaveAllPages, cbNoSaveAllPages->isChecked());
    storeSetting(d, &SettingsVariables::OutUseSerial, cbOutSerial->isChecked());
    storeSetting(d, &SettingsVariables::OutSerial, SetupSerialFromText(s(ebOutSerial->text()), shownSettings().OutSerial));
    storeSetting(d, &SettingsVariables::ManageScreenSavers, cbManageScrSavers->isChecked());
    // Index -1 means that no listed style is selected, and writing it would replace a stored value
    // the list could not show.
    if (Styles->currentIndex() >= 0) storeSetting(d, &SettingsVariables::BarStyle, Styles->currentIndex());
}

// Checks the scan period first, then the folders, and stops at the first problem so that the user
// gets one warning at a time. The focus goes to the box to correct, and false reports the failure
// to the caller.
bool SetupGeneralPage::validatePage(SettingsDraft&, Prompter& p) {
    // No queue scan would ever run again: the fax timer needs a period.
    if (dxDBSpinEdit4->value() < kMinOutgoingCheckSeconds) {
        p.warning(kOutgoingCheckTooShort);
        dxDBSpinEdit4->setFocus();
        return false;
    }
    // The rule gets each folder together with its check box, so it can judge a folder by whether
    // it is in use. A returned problem also says which side it concerns, which picks the box to
    // focus below.
    const auto problem = SetupCheckSaveFolders(cbSaveToFolder->isChecked(), s(dxFolderName->text()),
                                               cbSaveOutgoingToFolder->isChecked(), s(dxOutgoingFolderName->text()));
    if (!problem) return true;
    p.warning(problem->message);
    (problem->outgoing ? dxOutgoingFolderName : dxFolderName)->setFocus();
    return false;
}

// Asks the same rule for both directions and applies the answers. The stored serial number is
// passed, not the text in the box, so typing a number does not change the box's own state while
// the user is in it.
void SetupGeneralPage::updateFolderGroups() {
    const auto in = SetupFolderGroup(cbSaveToFolder->isChecked(), cbInSerial->isChecked(), storedInSerial_);
    const auto out = SetupFolderGroup(cbSaveOutgoingToFolder->isChecked(), cbOutSerial->isChecked(), storedOutSerial_);
    for (auto* w : incoming_) w->setEnabled(in.optionsEnabled);
    for (auto* w : outgoing_) w->setEnabled(out.optionsEnabled);
    cbUseCSIDInName->setEnabled(in.optionsEnabled);
    ebInSerial->setEnabled(in.serialBoxEnabled);
    // Enabled and read-only are separate answers: a box can be readable and selectable without
    // accepting input.
    ebInSerial->setReadOnly(in.serialBoxReadOnly);
    ebOutSerial->setEnabled(out.serialBoxEnabled);
    ebOutSerial->setReadOnly(out.serialBoxReadOnly);
}

// Shared by both "..." buttons. A cancelled dialog or a path that is no directory leaves the box
// as it was.
void SetupGeneralPage::browse(QLineEdit* box) {
    const auto folder = ctx_.prompter().chooseFolder("Browse to Folder");
    // With the error code overload, a path that cannot be examined counts as "not a directory" and
    // does not throw.
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return;
    box->setText(q(*folder));
    // Runs as soon as the folder is picked, not when the page is stored. A folder typed into the
    // box does not pass through here.
    GrantFullAccess(*folder);
}

// Runs with index -1 too, when no style is selected. A label keeps its previous picture if the
// rule gives no file name or the file is not in the program folder.
void SetupGeneralPage::updateStylePreview() {
    const auto [toolbar, statusbar] = SetupStylePictures(Styles->currentIndex());
    const auto show = [this](QLabel* label, const std::string& file) {
        if (file.empty()) return;
        const std::filesystem::path path = ctx_.programFolder / file;
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) label->setPixmap(QPixmap(q(path.string())));
    };
    show(Toolbarimage, toolbar);
    show(statusbarimage, statusbar);
}

// ---- Filters -----------------------------------------------------------------------------

SetupFilterPage::SetupFilterPage(SetupContext& ctx, QWidget* parent) : SetupEditingPage(parent), ctx_(ctx) {
    auto* layout = new QVBoxLayout(this);
    DBCheckBox4 = check("&Enable Filtering", this);
    DBCheckBox5 = check("&Reject Incoming Faxes from these numbers", this);
    cbNoCSID = check("&Reject fax if no CSID is sent by remote", this);
    for (auto* c : {DBCheckBox4, DBCheckBox5, cbNoCSID}) layout->addWidget(c);
    auto* links = new QHBoxLayout;
    Label24 = SetupMakeLink("Add New Number", this);
    Label25 = SetupMakeLink("Delete Selected Number", this);
    links->addWidget(Label24);
    links->addWidget(Label25);
    links->addStretch();
    links->addWidget(new QLabel("F2 = Edit selected number", this));
    layout->addLayout(links);
    // Row r of this table stands for draft_->filters[r]. Editing, adding and deleting all rely on
    // that match, so turning on sorting or inserting a row on one side only would send edits to
    // the wrong number.
    dxDBGrid1 = new QTableWidget(0, 1, this);
    dxDBGrid1->setHorizontalHeaderLabels({"Fax Numbers"});
    dxDBGrid1->horizontalHeader()->setStretchLastSection(true);
    dxDBGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    dxDBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    dxDBGrid1->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::DoubleClicked |
                               QAbstractItemView::AnyKeyPressed);
    layout->addWidget(dxDBGrid1, 1);
    layout->addWidget(SetupNote("Note:  Enter digits only in the fax number, do not enter any dashes or other separator "
                           "characters",
                           this));
    layout->addWidget(SetupNote("An entry may be a station ID as the remote sends it, or a pattern with the wildcards "
                           "\"?\" (any one character) and \"*\" (any characters): \"800*\" matches every number "
                           "beginning with 800.",
                           this));
    connect(DBCheckBox4, &QCheckBox::toggled, this, guard("DBCheckBox4Toggled", [this] { updateEnabled(); }));
    connect(Label24, &QPushButton::clicked, this, guard("Label24Clicked", [this] { addNumber(); }));
    connect(Label25, &QPushButton::clicked, this, guard("Label25Clicked", [this] { deleteNumber(); }));
    connect(dxDBGrid1, &QTableWidget::itemSelectionChanged, this,
            guard("dxDBGrid1ItemSelectionChanged", [this] { updateEnabled(); }));
    connect(dxDBGrid1, &QTableWidget::itemChanged, this, guard("dxDBGrid1ItemChanged", [this](QTableWidgetItem* item) {
        // Runs for each change to a cell and writes straight to the draft, so storePage has no
        // numbers to collect. It does nothing before the first load or for a row the draft does
        // not have.
        if (!draft_ || item->row() >= static_cast<int>(draft_->filters.size())) return;
        // The column holds 60 characters.
        std::string text = s(item->text().left(60));
        // set() is called only for a real difference, so opening a cell and leaving it unchanged
        // does not touch the row. A 65-character entry is compared and stored as its first 60
        // characters.
        if (draft_->filters[item->row()].str("RJ_FAXNUMBER") != text)
            draft_->filters[item->row()].set("RJ_FAXNUMBER", std::move(text));
    }));
    // Nothing is selected yet, so the delete link starts disabled whatever the filter box says.
    updateEnabled();
}

void SetupFilterPage::loadPage(SettingsDraft& d) {
    rememberShown(d);
    // The handlers work through this pointer after loadPage returns, so the draft must stay alive
    // and in place as long as the page can be used.
    draft_ = &d;
    DBCheckBox4->setChecked(d.options.flag("OPTS_USEFILTER"));
    DBCheckBox5->setChecked(d.options.flag("OPTS_REJECTFILTER"));
    cbNoCSID->setChecked(d.settings.RejectOnNoCSID);
    // setItem() would otherwise fire itemChanged for each row while the table is only half filled.
    // Selection signals are held back as well, which is why updateEnabled() is called at the end.
    const QSignalBlocker block(dxDBGrid1);
    dxDBGrid1->setRowCount(static_cast<int>(d.filters.size()));
    for (size_t i = 0; i < d.filters.size(); ++i)
        dxDBGrid1->setItem(static_cast<int>(i), 0, new QTableWidgetItem(q(d.filters[i].str("RJ_FAXNUMBER"))));
    updateEnabled();
}

// Stores only the three check boxes: the numbers are already in the draft.
void SetupFilterPage::storePage(SettingsDraft& d) {
    storeOption(d, "OPTS_USEFILTER", DBCheckBox4->isChecked());
    storeOption(d, "OPTS_REJECTFILTER", DBCheckBox5->isChecked());
    storeSetting(d, &SettingsVariables::RejectOnNoCSID, cbNoCSID->isChecked());
}

// The filter box switches the whole page; deleting also needs a selected row. It is called from
// both signals and after loading and deleting, so it works out each state afresh.
void SetupFilterPage::updateEnabled() {
    const bool on = DBCheckBox4->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{Label24, dxDBGrid1, DBCheckBox5, cbNoCSID}) w->setEnabled(on);
    Label25->setEnabled(on && !dxDBGrid1->selectedItems().isEmpty());
}

// Appends an empty number to the draft and the table, then opens it for typing. The draft row
// comes first, so that the text finds its entry when editing ends. If nothing is typed, the empty
// row stays in the draft.
void SetupFilterPage::addNumber() {
    if (!draft_) return;
    DraftRow row;
    row.set("RJ_FAXNUMBER", std::string());
    draft_->filters.push_back(std::move(row));
    const int r = dxDBGrid1->rowCount();
    {
        // The block covers only the insertion. It must end before setCurrentCell(), whose
        // selection signal enables the delete link.
        const QSignalBlocker block(dxDBGrid1);
        dxDBGrid1->insertRow(r);
        dxDBGrid1->setItem(r, 0, new QTableWidgetItem);
    }
    dxDBGrid1->setFocus();
    dxDBGrid1->setCurrentCell(r, 0);
    dxDBGrid1->editItem(dxDBGrid1->item(r, 0));
}

void SetupFilterPage::deleteNumber() {
    const int r = dxDBGrid1->currentRow();
    // Guards against no current row (-1) and against a row without a draft entry, before the user
    // is asked anything.
    if (!draft_ || r < 0 || r >= static_cast<int>(draft_->filters.size())) return;
    if (!ctx_.prompter().askYesNo("Delete the selected number, Are You Sure ?")) return;
    // A row with a nonzero rowid is noted in deletedFilters before it is erased, as its id would
    // be lost afterwards. A row with rowid 0 just disappears from the draft.
    if (draft_->filters[r].rowid != 0) draft_->deletedFilters.push_back(draft_->filters[r].rowid);
    // The same index goes from the draft and from the table, so they stay matched: after deleting
    // row 1 of 0 to 2, the former row 2 is row 1 in both.
    draft_->filters.erase(draft_->filters.begin() + r);
    dxDBGrid1->removeRow(r);
    updateEnabled();
}

// ---- Network Clients ---------------------------------------------------------------------

SetupClientPage::SetupClientPage(SetupContext& ctx, QWidget* parent) : SetupPage(parent), ctx_(ctx) {
    auto* layout = new QHBoxLayout(this);
    auto* left = new QVBoxLayout;
    left->addWidget(new QLabel("Network Client Computers Enabled", this));
    ListBox1 = new QListWidget(this);
    ListBox1->setAcceptDrops(false);
    left->addWidget(ListBox1, 1);
    layout->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    auto* nameLabel = new QLabel("Computer Name", this);
    dxEdit1 = new QLineEdit(this);
    dxEdit1->setMaxLength(250);
    nameLabel->setBuddy(dxEdit1);
    right->addWidget(nameLabel);
    right->addWidget(dxEdit1);
    lblAdd = SetupMakeLink("Add Computer", this);
    lbldelete = SetupMakeLink("Delete Selected Computer", this);
    lblShowNames = SetupMakeLink("Show Network Computer Names", this);
    for (auto* l : {lblAdd, lbldelete, lblShowNames}) right->addWidget(l);
    right->addWidget(SetupNote("The network computer names entered here must match EXACTLY the computer name of the "
                          "client computer.  The client software displays its computer name on the Fax Server "
                          "settings page.",
                          this));
    right->addWidget(SetupNote("A client computer that the network search does not list can still be added: type its "
                          "name and choose \"Add Computer\".",
                          this));
    right->addStretch();
    layout->addLayout(right, 1);
    connect(lblAdd, &QPushButton::clicked, this, guard("lblAddClicked", [this] { addTyped(); }));
    connect(lbldelete, &QPushButton::clicked, this, guard("lbldeleteClicked", [this] { deleteSelected(); }));
    connect(lblShowNames, &QPushButton::clicked, this, guard("lblShowNamesClicked", [this] { showNetworkNames(); }));
}

void SetupClientPage::loadPage(SettingsDraft& d) {
    draft_ = &d;
    LoadClientList();
}

// Rebuilds the list from the draft after each change instead of patching it, so the draft remains
// the only source. The first entry is selected again, which gives the delete link a target; with
// an empty list the link is disabled.
void SetupClientPage::LoadClientList() {
    ListBox1->clear();
    if (draft_)
        for (const auto& name : SetupClientNames(*draft_)) ListBox1->addItem(q(name));
    if (ListBox1->count() > 0) ListBox1->setCurrentRow(0);
    lbldelete->setEnabled(ListBox1->count() > 0);
}

void SetupClientPage::addTyped() {
    if (!draft_) return;
    // Trimmed first, so a name of blanks only reaches the rule as empty text.
    const std::string name = s(dxEdit1->text().trimmed());
    const SetupAddClient result = SetupAddClientRow(*draft_, name, true);
    // The typed text stays in the box after a refusal, so the user can correct it. Only a
    // successful addition clears it.
    if (result != SetupAddClient::Added) {
        ctx_.prompter().warning(SetupAddClientMessage(result, name));
        dxEdit1->setFocus();
        return;
    }
    LoadClientList();
    dxEdit1->clear();
    dxEdit1->setFocus();
}

// Finds the client by its displayed name, not by row, so the list need not be in the draft's
// order. There is no question before the deletion.
void SetupClientPage::deleteSelected() {
    auto* item = ListBox1->currentItem();
    if (!draft_ || !item) return;
    SetupDeleteClient(*draft_, s(item->text()));
    LoadClientList();
}

// Adds each computer ticked in the search dialog. One bad entry does not stop the others: they are
// collected and reported together at the end, and cancelling changes nothing.
void SetupClientPage::showNetworkNames() {
    if (!draft_) return;
    TFmNetworkNames picker(ctx_.networkComputers, this);
    if (ctx_.run(picker) != QDialog::Accepted) return;
    const auto found = picker.checkedComputers();
    std::vector<std::string> refused;
    for (const auto& entry : found) {
        // The search entry is turned into a client name first, but a refusal lists the entry as
        // the picker gave it, so the user recognises it.
        const std::string name = SetupNetworkClientName(entry);
        const SetupAddClient result = SetupAddClientRow(*draft_, name, false);
        // Only these two results are reported. Another result, even if nothing was added, passes
        // without a message, unlike in addTyped().
        if (result == SetupAddClient::Invalid || result == SetupAddClient::Empty) refused.push_back(entry);
    }
    // Refreshed before the warning, so the accepted names are already in the list while the
    // message is open.
    LoadClientList();
    if (!refused.empty()) {
        std::string text = "These names are not computer names and were not added:";
        for (const auto& r : refused) text += "\n" + r;
        ctx_.prompter().warning(text);
    }
}

// An empty client list is a question, not an error: answering yes lets the page pass.
bool SetupClientPage::validatePage(SettingsDraft& d, Prompter& p) {
    if (!d.clients.empty()) return true;
    return p.askYesNo("You have not enabled any network clients, Continue anyway ?");
}

// ---- Privacy -----------------------------------------------------------------------------

SetupPrivacyPage::SetupPrivacyPage(SetupContext& ctx, QWidget* parent) : SetupEditingPage(parent), ctx_(ctx) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(SetupNote("Before setting privacy options, make sure that you that you have setup all modems and "
                           "enabled all network clients.",
                           this));
    layout->addWidget(SetupNote("The administrator password must be entered before these options can be changed.", this));
    Label124 = SetupNote("This information will not be accessible until Modems and Network Clients have been configured",
                    this);
    layout->addWidget(Label124);
    auto* row = new QHBoxLayout;
    auto* pwLabel = new QLabel("&Password:", this);
    dxPassword = SetupPasswordBox(this);
    pwLabel->setBuddy(dxPassword);
    lblPassword = SetupMakeLink("Change Password", this);
    row->addWidget(pwLabel);
    row->addWidget(dxPassword);
    row->addWidget(lblPassword);
    row->addStretch();
    layout->addLayout(row);
    cbAllowDelete = check("&Allow clients to delete their sent faxes from server", this);
    dxDBHidePrivate =
        check("&Hide private incoming faxes from other clients (don't show on client import screen)", this);
    layout->addWidget(cbAllowDelete);
    layout->addWidget(dxDBHidePrivate);
    dxPrivacyTree = new QTreeWidget(this);
    dxPrivacyTree->setRootIsDecorated(false);
    dxPrivacyTree->setHeaderLabels({"Client Computer Name", "Com #", "Modem Number", "Received Faxes Visible ?",
                                    "Can Send Faxes ?", "Administrator Privileges ?", "Can See All Sent Faxes ?",
                                    "Can Auto Import Incoming Faxes ?"});
    // Hidden but kept, so the column numbers hold: the rights stay in columns 3 to 7, as the item
    // handler and FillPrivacyTree() expect.
    dxPrivacyTree->setColumnHidden(1, true);
    layout->addWidget(dxPrivacyTree, 1);
    // The same four widgets are switched in dxPasswordChange(). A new control that needs the
    // password has to be added in both places.
    for (QWidget* w : std::initializer_list<QWidget*>{lblPassword, dxPrivacyTree, cbAllowDelete, dxDBHidePrivate})
        w->setEnabled(false);
    connect(dxPassword, &QLineEdit::textChanged, this, guard("dxPasswordTextChanged", [this] { dxPasswordChange(); }));
    connect(lblPassword, &QPushButton::clicked, this, guard("lblPasswordClicked", [this] { changePassword(); }));
    // A toggled right goes to its privacy row at once.
    connect(dxPrivacyTree, &QTreeWidget::itemChanged, this,
            guard("dxPrivacyTreeItemChanged", [this](QTreeWidgetItem* item, int column) {
        // filling_ keeps out changes made by the program itself. Columns 3 to 7 map to entries 0
        // to 4 of kSetupPrivacyRights, so a tick in column 5 writes entry 2.
        if (filling_ || !draft_ || column < 3 || column > 7) return;
        // Valid because FillPrivacyTree() adds one top-level item for each privacy row, in the
        // same order. Sorting the tree would break this match.
        const int index = dxPrivacyTree->indexOfTopLevelItem(item);
        if (index < 0 || index >= static_cast<int>(draft_->privacy.size())) return;
        const bool on = item->checkState(column) == Qt::Checked;
        // Changing the caption fires itemChanged again for the same cell; the flag makes that
        // nested call return at once.
        filling_ = true;
        item->setText(column, on ? "True" : "False");
        filling_ = false;
        DraftRow& r = draft_->privacy[index];
        if (r.flag(kSetupPrivacyRights[column - 3]) != on) r.set(kSetupPrivacyRights[column - 3], on);
    }));
}

void SetupPrivacyPage::loadPage(SettingsDraft& d) {
    rememberShown(d);
    draft_ = &d;
    cbAllowDelete->setChecked(d.options.flag("OPTS_ALLOWDELETE"));
    dxDBHidePrivate->setChecked(d.options.flag("OPTS_HIDEPRIVATE"));
    // Kept in a member because changePassword() needs the same width later to judge a new
    // password.
    passwordWidth_ = SetupOptionsPasswordWidth(ctx_.dataFolder);
    dxPassword->setMaxLength(std::min(MaxStoredPasswordLength(passwordWidth_), 32767));
    FillPrivacyTree();
}

void SetupPrivacyPage::storePage(SettingsDraft& d) {
    storeOption(d, "OPTS_ALLOWDELETE", cbAllowDelete->isChecked());
    storeOption(d, "OPTS_HIDEPRIVATE", dxDBHidePrivate->isChecked());
}

// The client and modem lists may have changed since loading, and both decide what this page shows
// and whether it opens, so it is filled again.
void SetupPrivacyPage::pageShown(SettingsDraft& d) {
    draft_ = &d;
    FillPrivacyTree();
}

// Rebuilds the rows from the draft, then works out what is accessible: first whether the password
// box opens at all, then whether its text unlocks the controls.
void SetupPrivacyPage::FillPrivacyTree() {
    // Set for the whole rebuild, because setting a check state or text fires itemChanged and would
    // run the handler for cells that are still being filled.
    filling_ = true;
    dxPrivacyTree->clear();
    if (draft_) {
        // Must run before the loop, so that the rows are read after whatever it does to the draft.
        SetupShowPrivacyDefaults(*draft_, ctx_.dataFolder);
        for (const auto& r : draft_->privacy) {
            auto* item = new QTreeWidgetItem(dxPrivacyTree, {q(r.str("COMPUTERNAME")), QString::number(r.num("COMNUMBER")),
                                                             QString::number(r.num("MODEMNUMBER"))});
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            for (int c = 3; c <= 7; ++c) {
                const bool on = r.flag(kSetupPrivacyRights[c - 3]);
                item->setCheckState(c, on ? Qt::Checked : Qt::Unchecked);
                item->setText(c, on ? "True" : "False");
            }
        }
    }
    for (int c = 0; c < dxPrivacyTree->columnCount(); ++c) dxPrivacyTree->resizeColumnToContents(c);
    filling_ = false;
    // Open only with a draft, and then by a rule that sees just whether any modems and any clients
    // exist, not which ones.
    const bool open = draft_ && SetupPrivacyGateOpen(!draft_->modems.empty(), !draft_->clients.empty());
    Label124->setVisible(!open);
    // Must come before dxPasswordChange(), which treats a disabled box as locked. The call is made
    // by hand because enabling a box sends no textChanged signal.
    dxPassword->setEnabled(open);
    dxPasswordChange();
}

void SetupPrivacyPage::dxPasswordChange() {
    // Without a draft or with the box disabled the page stays locked, whatever text is left in it.
    // The password is read from the draft at each call, so a changed one counts from then on.
    const bool on = draft_ && dxPassword->isEnabled() && SetupPasswordUnlocks(s(dxPassword->text()), draft_->adminPassword);
    for (QWidget* w : std::initializer_list<QWidget*>{lblPassword, dxPrivacyTree, cbAllowDelete, dxDBHidePrivate})
        w->setEnabled(on);
}

// The dialog gets the current password from the draft, and the new one goes to the rule together
// with the column width. A refusal shows the rule's message and leaves the box and its text alone.
void SetupPrivacyPage::changePassword() {
    if (!draft_) return;
    TFmPassword picker(this);
    picker.setCurrentPassword(draft_->adminPassword);
    if (ctx_.run(picker) != QDialog::Accepted) return;
    if (const auto problem = SetupChangeAdminPassword(*draft_, picker.newPassword(), passwordWidth_)) {
        ctx_.prompter().warning(*problem);
        return;
    }
    // If the box held text, clearing it fires textChanged, and dxPasswordChange() then judges the
    // empty text against the draft's password.
    dxPassword->clear();
}

// ---- Client Priorities -------------------------------------------------------------------

SetupPriorityPage::SetupPriorityPage(SetupContext&, QWidget* parent) : SetupPage(parent) {
    auto* layout = new QVBoxLayout(this);
    dxDBGrid2 = new QTableWidget(0, 2, this);
    dxDBGrid2->setHorizontalHeaderLabels({"Client", "Priority"});
    dxDBGrid2->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    dxDBGrid2->verticalHeader()->hide();
    layout->addWidget(dxDBGrid2, 1);
    layout->addWidget(SetupNote("You can assign a priority to each network client in the range of 1 to 100.  Outgoing fax "
                           "jobs for clients with highest priorities will be processed first.  Fax jobs for lowest "
                           "priority clients will be processed last.  Click in the Priority column and use the spin "
                           "button to increase the priority.",
                           this));
}

void SetupPriorityPage::loadPage(SettingsDraft& d) {
    draft_ = &d;
    fillGrid();
}

// The client list may have changed since loading, so the rows are built again each time the page
// is shown.
void SetupPriorityPage::pageShown(SettingsDraft& d) {
    draft_ = &d;
    fillGrid();
}

// Dropping all rows first also removes the old spin boxes, so none from an earlier list stays in a
// cell. Without a draft the table is left empty.
void SetupPriorityPage::fillGrid() {
    dxDBGrid2->setRowCount(0);
    if (!draft_) return;
    dxDBGrid2->setRowCount(static_cast<int>(draft_->clients.size()));
    for (size_t i = 0; i < draft_->clients.size(); ++i) {
        const int row = static_cast<int>(i);
        auto* name = new QTableWidgetItem(q(draft_->clients[i].str("CLIENT_NAME")));
        // Names are read-only here; the spin boxes in column 1 are the page's only input.
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        dxDBGrid2->setItem(row, 0, name);
        auto* spin = new QSpinBox(dxDBGrid2);
        // The range comes before the value: a new spin box stops at 99 and would show a stored 100
        // as 99.
        spin->setRange(kSetupMinPriority, kSetupMaxPriority);
        // Clamped for display only. The signal is connected afterwards, so showing the value
        // writes nothing, and a stored priority outside the range stays in the draft until the
        // user changes the box.
        spin->setValue(static_cast<int>(SetupClampPriority(draft_->clients[i].num("CLIENT_PRIORITY"))));
        // The spin box finds its client by name: the list may change while the page is away.
        connect(spin, &QSpinBox::valueChanged, this,
                guard("spinValueChanged", [this, n = draft_->clients[i].str("CLIENT_NAME")](int v) {
            // Writes at once to each client whose name matches, which is why the page has no
            // storePage. If the client has been deleted, nothing matches and the change is
            // dropped.
            for (auto& c : draft_->clients)
                if (SetupSameClientName(c.str("CLIENT_NAME"), n)) c.set("CLIENT_PRIORITY", int64_t{v});
        }));
        dxDBGrid2->setCellWidget(row, 1, spin);
    }
}


// The page is created without a Qt parent and belongs to the returned pointer. Once it is placed
// in a parent widget, Qt deletes it as a child, so the holder must then release it to avoid a
// double delete. The same applies to the four functions below.
std::unique_ptr<SetupPage> makeGeneralPage(SetupContext& ctx) { return std::make_unique<SetupGeneralPage>(ctx); }
std::unique_ptr<SetupPage> makeFilterPage(SetupContext& ctx) { return std::make_unique<SetupFilterPage>(ctx); }
std::unique_ptr<SetupPage> makeClientPage(SetupContext& ctx) { return std::make_unique<SetupClientPage>(ctx); }
std::unique_ptr<SetupPage> makePrivacyPage(SetupContext& ctx) { return std::make_unique<SetupPrivacyPage>(ctx); }
std::unique_ptr<SetupPage> makePriorityPage(SetupContext& ctx) { return std::make_unique<SetupPriorityPage>(ctx); }

}  // namespace kv::ui::setup
