// The backup, purge and archive pages: thin widgets over the draft's settings variables.
#include "ui/setup/maintpages.h"
#include "ui/guard.h"

#include "storage/archivelist.h"
#include "storage/settings.h"
#include "ui/ellipslabel.h"
#include "ui/setup/pagerules2.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace kv::ui::setup {

namespace {

// Fills and reads back the backup, purge and archive pages, turning stored TDateTime values into
// Qt dates and times and back. Each page's constructor builds the widgets and calls follow, which
// greys whatever the main checkbox switches off; loadPage calls it again after setting the values.
// validatePage reports a problem through the prompter, and storePage writes to the draft's
// settings. The purge page handles both fax directions with one set of code, driven by a table of
// pointers to settings members.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Drops the date first, so a full date and time may be passed in. The backup page relies on this,
// as its stored start time carries a date as well.
QTime toQTime(TDateTime t) {
    const CivilDateTime c = decodeDateTime(timeOf(t));
    return QTime(c.hour, c.minute, c.second);
}
// 30 December 1899 is day zero of the TDateTime convention, so the result is a bare time of day:
// 06:00 becomes 0.25.
TDateTime fromQTime(const QTime& t) { return encodeDateTime({1899, 12, 30, t.hour(), t.minute(), t.second()}); }
QDate toQDate(TDateTime t) {
    const CivilDateTime c = decodeDateTime(dateOf(t));
    return QDate(c.year, c.month, c.day);
}
// Midnight of the given day, the counterpart of toQDate, which ignores any time.
TDateTime fromQDate(const QDate& d) { return encodeDateTime({d.year(), d.month(), d.day(), 0, 0, 0}); }

// The spin box clamps what setValue gives it to 1 through maximum. With a maximum of 365, a stored
// 0 shows as 1 and a stored 400 as 365, and that shown value is what a later storePage saves.
QSpinBox* daySpin(int maximum) {
    auto* s = new QSpinBox;
    s->setRange(1, maximum);
    return s;
}

// Made without a parent, like the other widgets here; adding it to a widget's layout gives it one,
// and Qt then deletes it with that parent.
QLineEdit* display() {
    auto* e = new QLineEdit;
    e->setReadOnly(true);
    return e;
}

TEllipsLabel* pathLabel() {
    auto* l = new TEllipsLabel;
    l->setEllipsType(TEllipsType::etPathEllips);
    l->setFrameShape(QFrame::StyledPanel);
    l->setMinimumWidth(300);
    return l;
}

// The "Date and Time:" and "Location:" of one backup run.
QGroupBox* runGroup(const char* title, QLineEdit* when, TEllipsLabel* where) {
    auto* box = new QGroupBox(title);
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Date and Time:"), 0, 0);
    grid->addWidget(when, 0, 1);
    grid->addWidget(new QLabel("Location:"), 1, 0);
    grid->addWidget(where, 1, 1);
    return box;
}

std::string longDateShortTime(TDateTime t) { return longDateText(t) + " " + shortTimeText(t); }

}  // namespace

// ---- Automatic Backup ---------------------------------------------------------------------

SetupBackupPage::SetupBackupPage(SetupContext& context, QWidget* parent) : SetupPage(parent), context_(context) {
    enabled_ = new QCheckBox("Enable &Automatic Backups");
    frequency_ = new QGroupBox("  Backup Frequency  ");
    daily_ = new QRadioButton("&Daily");
    every_ = new QRadioButton("&Every");
    interval_ = daySpin(365);
    days_ = new QLabel("Days");
    // The defaults set in this constructor, daily and 02:00 below, are what the user first sees
    // when backups are switched off in the settings, because loadPage then leaves these widgets
    // alone.
    daily_->setChecked(true);
    auto* freq = new QGridLayout(frequency_);
    freq->addWidget(daily_, 0, 0);
    freq->addWidget(every_, 1, 0);
    freq->addWidget(interval_, 1, 1);
    freq->addWidget(days_, 1, 2);
    freq->setColumnStretch(3, 1);

    startTime_ = new QTimeEdit(QTime(2, 0));
    startTime_->setDisplayFormat("hh:mm AP");
    auto* timeLabel = new QLabel("&Time to Start:");
    timeLabel->setBuddy(startTime_);

    baseCaption_ = new QLabel("Base Folder");
    baseLabel_ = pathLabel();
    browse_ = new QPushButton("Browse...");

    lastDate_ = display();
    lastLocation_ = pathLabel();
    QGroupBox* last = runGroup("  Last Backup  ", lastDate_, lastLocation_);
    nextDate_ = display();
    nextLocation_ = pathLabel();
    QGroupBox* next = runGroup("  Next Backup  ", nextDate_, nextLocation_);

    auto* base = new QHBoxLayout;
    base->addWidget(baseLabel_, 1);
    base->addWidget(browse_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(enabled_);
    auto* top = new QHBoxLayout;
    top->addWidget(frequency_);
    auto* timeBox = new QVBoxLayout;
    timeBox->addWidget(timeLabel);
    timeBox->addWidget(startTime_);
    timeBox->addStretch();
    top->addLayout(timeBox);
    top->addStretch();
    layout->addLayout(top);
    layout->addWidget(SetupNote("Note: the first backup will be performed today if no previous backups have been made"));
    layout->addWidget(baseCaption_);
    layout->addLayout(base);
    layout->addWidget(
        SetupNote("Note: You must choose a base folder where the backup files will be stored.  The backup process will "
                  "create a new subfolder using the date of the backup as the subfolder name.  The format of the "
                  "subfolder name is mmddyyyy (example: 07222006 for July 22, 2006)."));
    layout->addWidget(last);
    layout->addWidget(next);
    layout->addStretch();

    connect(enabled_, &QCheckBox::toggled, this, guard("enabledToggled", [this] { follow(); }));
    // Listening to one radio button is enough: the two share a parent, so they exclude each other
    // and every_ toggles on each change between them.
    connect(every_, &QRadioButton::toggled, this, guard("everyToggled", [this] { follow(); }));
    connect(browse_, &QPushButton::clicked, this, guard("browseClicked", [this] {
        // Cancelling the folder dialog gives no value, and the present base folder stays.
        if (auto chosen = context_.prompter().chooseFolder("Select Folder")) chooseBaseFolder(*chosen);
    }));
    follow();
}

QString SetupBackupPage::heading() const { return "Automatic Backup"; }

// Greying the frequency box greys everything in it. The interval and its "Days" label also depend
// on the choice inside: with backups off and "Every" chosen they are enabled by their own setting
// but stay grey through their parent, and come back as soon as the box does.
void SetupBackupPage::follow() {
    const bool on = enabled_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{frequency_, baseCaption_, baseLabel_, browse_})
        w->setEnabled(on);
    interval_->setEnabled(every_->isChecked());
    days_->setEnabled(every_->isChecked());
}

void SetupBackupPage::chooseBaseFolder(const std::string& folder) {
    // Shown before the test, so the refused folder is visible while the warning is open.
    baseLabel_->setText(q(folder));
    if (!BackupBaseFolderAllowed(folder, context_.dataFolder.string())) {
        context_.prompter().warning(kBackupDataFolderRefused);
        baseLabel_->clear();
        return;
    }
    // This member, not the label, is what validatePage checks and storePage saves.
    baseFolder_ = folder;
}

void SetupBackupPage::loadPage(SettingsDraft& draft) {
    const SettingsVariables& s = draft.settings;
    enabled_->setChecked(s.AutoBackupEnabled);
    // With backups off only the checkbox is set and the schedule widgets keep what they had.
    if (s.AutoBackupEnabled) {
        (s.AutoBackFrequency != 0 ? every_ : daily_)->setChecked(true);
        interval_->setValue(s.AutoBackupInterval);
        startTime_->setTime(toQTime(s.AutoBackupStartTime));
        baseFolder_ = s.AutoBackupBasePath;
        baseLabel_->setText(q(baseFolder_));
        // A last run of 0 means that there has been none, so "N/A" is shown in place of the date
        // that zero would decode to.
        lastDate_->setText(s.AutoBackupLastDateTime == 0 ? "N/A" : q(longDateShortTime(s.AutoBackupLastDateTime)));
        nextDate_->setText(q(longDateShortTime(s.AutoBackupNextDateTime)));
        lastLocation_->setText(q(s.AutoBackupLastLocation));
        nextLocation_->setText(q(GetAutoBackupFolder()));
    }
    follow();
}

void SetupBackupPage::storePage(SettingsDraft& draft) {
    SettingsVariables& s = draft.settings;
    s.AutoBackupEnabled = enabled_->isChecked();
    // Switching backups off saves only the flag. Interval, base folder and schedule stay in the
    // settings for the next time they are switched on.
    if (!s.AutoBackupEnabled) return;
    const bool isDaily = daily_->isChecked();
    s.AutoBackFrequency = isDaily ? 0 : 1;
    // A daily schedule leaves the stored interval as it was, so an earlier "every 7 days" is not
    // lost by choosing daily. NextAutoBackup still gets that old number, together with isDaily.
    if (!isDaily) s.AutoBackupInterval = interval_->value();
    const TDateTime next = NextAutoBackup(isDaily, s.AutoBackupInterval, s.AutoBackupLastDateTime,
                                          fromQTime(startTime_->time()), nowDateTime());
    s.AutoBackupNextDateTime = next;
    // The start time field takes the whole next date and time, not just a time of day. If the next
    // run is July 22, 2006 at 02:00, the field holds both parts, and loadPage shows 02:00 because
    // toQTime cuts off the date.
    s.AutoBackupStartTime = next;
    s.AutoBackupBasePath = baseFolder_;
}

// Tests the page's own values, not the draft, and puts the focus on the browse button, since the
// base folder can be set only by choosing one.
bool SetupBackupPage::validatePage(SettingsDraft&, Prompter& prompts) {
    const auto problem = BackupPageProblem(enabled_->isChecked(), baseFolder_);
    if (!problem) return true;
    prompts.warning(*problem);
    browse_->setFocus();
    return false;
}

// ---- Automatic Purge ------------------------------------------------------------------------

namespace {

// One direction's captions and settings keys.
struct PurgeKeys {
    const char* title;
    const char* on;
    const char* daily;
    const char* every;
    // Pointers to members, used as s.*k.doPurge, let one loop read and write the fields of either
    // direction.
    bool SettingsVariables::*doPurge;
    bool SettingsVariables::*doDaily;
    int32_t SettingsVariables::*interval;
    int32_t SettingsVariables::*age;
    TDateTime SettingsVariables::*performTime;
    TDateTime SettingsVariables::*firstDate;
    // This date and lastDate are only displayed by the page; storePage does not write them.
    TDateTime SettingsVariables::*nextDate;
    TDateTime SettingsVariables::*lastDate;
};

using S = SettingsVariables;
// The order must match groups_ and the Direction values, because the loops use one index for all
// three: 0 is outgoing and 1 is incoming. The captions put their ampersands on different letters,
// so that the Alt keys of the two halves do not collide on the same page.
const PurgeKeys kPurgeKeys[2] = {
    {"  Outgoing Faxes  ", "Automatically Purge &Outgoing Faxes", "&Daily", "&Every ", &S::DoOutgoing,
     &S::OutGoingDoDaily, &S::OutgoingInterval, &S::OutgoingFaxAgeInDays, &S::OutgoingPerformTime,
     &S::OutgoingFirstPurgeDate, &S::OutgoingNextPurgeDate, &S::OutgoingLastPurgeDate},
    {"  Incoming Faxes  ", "Automatically Purge &Incoming Faxes", "D&aily", "E&very ", &S::DoIncoming,
     &S::IncomingDoDaily, &S::IncomingInterval, &S::IncomingFaxAgeInDays, &S::IncomingPerformTime,
     &S::IncomingFirstPurgeDate, &S::IncomingNextPurgeDate, &S::IncomingLastPurgeDate},
};

}  // namespace

SetupPurgePage::SetupPurgePage(SetupContext&, QWidget* parent) : SetupPage(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    for (int d = 0; d < 2; ++d) {
        const PurgeKeys& k = kPurgeKeys[d];
        Group& g = groups_[d];
        g.box = new QGroupBox(k.title);
        g.on = new QCheckBox(k.on);
        g.age = daySpin(9999);
        g.daily = new QRadioButton(k.daily);
        g.every = new QRadioButton(k.every);
        g.daily->setChecked(true);
        g.interval = daySpin(365);
        g.performTime = new QTimeEdit;
        g.performTime->setDisplayFormat("hh:mm AP");
        g.firstDate = new QDateEdit;
        g.firstDate->setCalendarPopup(true);
        g.next = new QLabel;
        g.last = new QLabel;
        for (QLabel* l : {g.next, g.last}) l->setFrameShape(QFrame::StyledPanel);

        auto* grid = new QGridLayout(g.box);
        grid->addWidget(g.on, 0, 0, 1, 3);
        grid->addWidget(new QLabel("Purge Items older than (days):"), 1, 0);
        grid->addWidget(g.age, 1, 1);
        // The frequency box is the parent of this direction's two radio buttons. That keeps the
        // outgoing and incoming pairs apart, so choosing daily in one does not clear the choice in
        // the other.
        auto* freq = new QGroupBox("Frequency");
        auto* fl = new QGridLayout(freq);
        fl->addWidget(g.daily, 0, 0);
        fl->addWidget(g.every, 1, 0);
        fl->addWidget(g.interval, 1, 1);
        fl->addWidget(new QLabel("Days"), 1, 2);
        grid->addWidget(freq, 2, 0, 1, 3);
        grid->addWidget(new QLabel("Perform Purge at:"), 3, 0);
        grid->addWidget(g.performTime, 3, 1);
        grid->addWidget(new QLabel("Perform first purge on:"), 4, 0);
        grid->addWidget(g.firstDate, 4, 1);
        grid->addWidget(new QLabel("Next Scheduled Purge:"), 5, 0);
        grid->addWidget(g.next, 5, 1, 1, 2);
        grid->addWidget(new QLabel("Last Purge:"), 6, 0);
        grid->addWidget(g.last, 6, 1, 1, 2);
        row->addWidget(g.box);
        // d is captured by value, since the loop variable is gone by the time the signal arrives.
        connect(g.on, &QCheckBox::toggled, this, guard("onToggled", [this, d] { follow(Direction(d)); }));
        // Must come after the grid is filled, because follow finds the widgets as children of the
        // box, and they become children only when the layout takes them.
        follow(Direction(d));
    }
    layout->addLayout(row);
    layout->addWidget(
        SetupNote("Note: if automatic purge is selected, you will not be prompted before the purge operation is "
                  "performed.  For complete control you can use Utilities | Purge from the main menu."));
    layout->addStretch();
}

QString SetupPurgePage::heading() const { return "Automatic Purge"; }

// Greys everything inside the box, nested widgets included, except the checkbox itself. Disabling
// the box as a whole would take that checkbox along, and the user could not switch the purge on
// again.
void SetupPurgePage::follow(Direction d) {
    const Group& g = groups_[d];
    const bool on = g.on->isChecked();
    for (QWidget* w : g.box->findChildren<QWidget*>())
        if (w != g.on) w->setEnabled(on);
}

void SetupPurgePage::loadPage(SettingsDraft& draft) {
    const SettingsVariables& s = draft.settings;
    for (int d = 0; d < 2; ++d) {
        const PurgeKeys& k = kPurgeKeys[d];
        Group& g = groups_[d];
        g.on->setChecked(s.*k.doPurge);
        (s.*k.doDaily ? g.daily : g.every)->setChecked(true);
        g.interval->setValue(s.*k.interval);
        g.age->setValue(s.*k.age);
        g.firstDate->setDate(toQDate(s.*k.firstDate));
        g.performTime->setTime(toQTime(s.*k.performTime));
        // A next date of 0 stands for nothing scheduled. Both labels then stay blank, so a known
        // last purge is also hidden while the purge is off.
        const bool scheduled = s.*k.doPurge && s.*k.nextDate != 0;
        // The day comes from the next purge date and the hour from the perform time setting, not
        // from the date's own time part.
        g.next->setText(scheduled ? q(shortDateText(s.*k.nextDate) + " at " + shortTimeText(s.*k.performTime))
                                  : QString());
        g.last->setText(scheduled && s.*k.lastDate != 0 ? q(shortDateText(s.*k.lastDate)) : QString());
        // Needed because setChecked sends no signal when the checkbox already had the loaded
        // state.
        follow(Direction(d));
    }
}

// Saves every input of both directions even when a purge is off, so the choices are kept for
// later. The interval is stored for daily purges too, with doDaily telling which of the two
// applies.
void SetupPurgePage::storePage(SettingsDraft& draft) {
    SettingsVariables& s = draft.settings;
    for (int d = 0; d < 2; ++d) {
        const PurgeKeys& k = kPurgeKeys[d];
        const Group& g = groups_[d];
        s.*k.doPurge = g.on->isChecked();
        s.*k.doDaily = g.daily->isChecked();
        s.*k.interval = g.interval->value();
        s.*k.age = g.age->value();
        s.*k.performTime = fromQTime(g.performTime->time());
        s.*k.firstDate = fromQDate(g.firstDate->date());
    }
}

// The spin boxes and date editors hold their values within range by themselves, so this page has
// nothing to refuse.
bool SetupPurgePage::validatePage(SettingsDraft&, Prompter&) { return true; }

// ---- Archive Manager ------------------------------------------------------------------------

SetupArchivePage::SetupArchivePage(SetupContext&, QWidget* parent) : SetupPage(parent) {
    enabled_ = new QCheckBox("&Automatically Archive Old Items");
    rules_ = new QGroupBox("  Auto Archive Rules  ");
    sent_ = new QCheckBox("Auto Archive &Sent Faxes");
    received_ = new QCheckBox("Auto Archive &Received Faxes");
    sentDays_ = daySpin(9999);
    receivedDays_ = daySpin(9999);
    archives_ = new QComboBox;
    std::vector<std::string> list;
    // The list is read once, when the page is built; loadPage only selects from it. An archive
    // added later does not appear in a page that already exists.
    ReadArchiveList(list);
    for (const std::string& name : list) archives_->addItem(q(name));
    auto* archiveLabel = new QLabel("Al&ways Use this Archive:");
    archiveLabel->setBuddy(archives_);

    auto* grid = new QGridLayout(rules_);
    int r = 0;
    // Builds the sent row and then the received row with the same wording. r is 2 after the loop,
    // which puts the archive choice below both.
    for (auto [box, days] : {std::pair{sent_, sentDays_}, std::pair{received_, receivedDays_}}) {
        grid->addWidget(box, r, 0);
        grid->addWidget(new QLabel("More than"), r, 1);
        grid->addWidget(days, r, 2);
        grid->addWidget(new QLabel("Days Old"), r, 3);
        ++r;
    }
    grid->addWidget(archiveLabel, r, 0);
    grid->addWidget(archives_, r, 1, 1, 3);

    auto* activity = new QGroupBox("  Last Auto Archive Activity  ");
    lastSent_ = display();
    lastSentItems_ = display();
    lastReceived_ = display();
    lastReceivedItems_ = display();
    auto* ag = new QGridLayout(activity);
    ag->addWidget(new QLabel("Sent Faxes:"), 0, 0);
    ag->addWidget(lastSent_, 0, 1);
    ag->addWidget(new QLabel("# Items:"), 0, 2);
    ag->addWidget(lastSentItems_, 0, 3);
    ag->addWidget(new QLabel("Received Faxes:"), 1, 0);
    ag->addWidget(lastReceived_, 1, 1);
    ag->addWidget(new QLabel("# Items:"), 1, 2);
    ag->addWidget(lastReceivedItems_, 1, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(enabled_);
    layout->addWidget(rules_);
    layout->addWidget(activity);
    layout->addStretch();
    connect(enabled_, &QCheckBox::toggled, this, guard("enabledToggled", [this] { follow(); }));
    follow();
}

QString SetupArchivePage::heading() const { return "Archive Manager"; }

// Only the rules are greyed; the last activity stays readable while archiving is off.
void SetupArchivePage::follow() { rules_->setEnabled(enabled_->isChecked()); }

void SetupArchivePage::loadPage(SettingsDraft& draft) {
    const SettingsVariables& s = draft.settings;
    // Archiving counts as on only if at least one kind of fax is chosen. A stored flag of true
    // with neither kind shows as off, and storePage applies the same rule when saving.
    enabled_->setChecked(s.EnableAutoArchive && (s.AutoArchiveSent || s.AutoArchiveRecv));
    sent_->setChecked(s.AutoArchiveSent);
    received_->setChecked(s.AutoArchiveRecv);
    sentDays_->setValue(s.AutoArchiveSentDays);
    receivedDays_->setValue(s.AutoArchiveRecvDays);
    // MatchFixedString ignores case, so a stored "main" selects an archive listed as "Main". A
    // name that is not in the list gives -1 and no selection, and storePage then saves
    // kDefaultArchive instead.
    archives_->setCurrentIndex(archives_->findText(q(s.AutoArchiveName), Qt::MatchFixedString));
    lastSent_->setText(q(s.LastAutoSentDate));
    // Without a date no run has been recorded, and a blank count avoids showing 0 items as if one
    // had taken place.
    lastSentItems_->setText(s.LastAutoSentDate.empty() ? QString() : QString::number(s.LastSentItems));
    lastReceived_->setText(q(s.LastAutoRecvDate));
    lastReceivedItems_->setText(s.LastAutoRecvDate.empty() ? QString() : QString::number(s.LastRecvItems));
    follow();
}

void SetupArchivePage::storePage(SettingsDraft& draft) {
    SettingsVariables& s = draft.settings;
    s.EnableAutoArchive = enabled_->isChecked() && (sent_->isChecked() || received_->isChecked());
    s.AutoArchiveSent = sent_->isChecked();
    s.AutoArchiveRecv = received_->isChecked();
    s.AutoArchiveSentDays = sentDays_->value();
    s.AutoArchiveRecvDays = receivedDays_->value();
    const std::string name = archives_->currentText().toStdString();
    // An empty choice, from an empty list or an unknown stored name, becomes the default archive,
    // so this page does not save an empty name.
    s.AutoArchiveName = name.empty() ? kDefaultArchive : name;
}

// Passes the three checkboxes to ArchivePageProblem and shows what it returns. The focus goes to
// the first of the two boxes that say what to archive.
bool SetupArchivePage::validatePage(SettingsDraft&, Prompter& prompts) {
    const auto problem = ArchivePageProblem(enabled_->isChecked(), sent_->isChecked(), received_->isChecked());
    if (!problem) return true;
    prompts.warning(*problem);
    sent_->setFocus();
    return false;
}

// As the pages keep no parent from here, the caller owns them through the pointer. The backup page
// also holds on to the context for its folder dialog and warnings, so the context must outlive it;
// the other two constructors do not use theirs.
std::unique_ptr<SetupPage> makeBackupPage(SetupContext& context) { return std::make_unique<SetupBackupPage>(context); }
std::unique_ptr<SetupPage> makePurgePage(SetupContext& context) { return std::make_unique<SetupPurgePage>(context); }
std::unique_ptr<SetupPage> makeArchivePage(SetupContext& context) {
    return std::make_unique<SetupArchivePage>(context);
}

}  // namespace kv::ui::setup
