// The modem pages: rules on the draft and the sheet that shows one modem at a time.
#include "ui/setup/modempage.h"
#include "ui/guard.h"

#include "platform/inifile.h"
#include "platform/text.h"
#include "storage/modemsini.h"
#include "storage/settings.h"
#include "ui/setup/pickers.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace kv::ui::setup {

namespace {

// The captions double as data: the handlers store currentText().toInt(), and loadModem finds a
// rate by its decimal text. Keep them plain numbers, and keep the wanted fallback last, because
// loadModem selects the last entry for a rate that is not listed.
const QStringList kBauds = {"1200", "2400", "4800", "7200", "9600", "12000", "14400"};

// COM numbers count from 1 and the ttyS devices from 0, so COM1 is /dev/ttyS0 and COM4 is
// /dev/ttyS3.
std::string defaultDevice(int n) { return "/dev/ttyS" + std::to_string(n - 1); }

// The device a COM number reaches with the draft's mappings.
std::string deviceOf(const SettingsDraft& d, int n) {
    // An empty mapping counts the same as no mapping, and a mapping wins over the default device
    // of that number.
    const std::string mapped = sectionValue(d.comPorts, "COM" + std::to_string(n));
    return mapped.empty() ? defaultDevice(n) : mapped;
}

// The context's check is optional. Without it each device counts as missing, so OfferedPorts lists
// no numbered port and AssignComPort goes by the mappings alone.
bool exists(const SetupContext& ctx, const std::string& device) { return ctx.deviceExists && ctx.deviceExists(device); }

}  // namespace

// ---- rules --------------------------------------------------------------------------------

std::vector<std::string> LoadModemTypes() {
    // The order of the names matters: an index into this list is later passed as the position to
    // ReadModemsIniEntry and compared with the fixed positions of GuessModemType. Sorting or
    // filtering here would pair types with the wrong init strings.
    std::vector<std::string> out;
    GetSettingsIniPath();  // copies "modems.ini" into the settings folder when missing
    for (const auto& [key, name] : IniFile(std::filesystem::path(SettingsFolder) / "modems.ini").sectionValues("modems"))
        out.push_back(name);
    return out;
}

std::pair<std::string, std::string> GetModemTypeInitStrings(int position) {
    // A list with nothing selected has index -1, which gives two empty strings instead of a read
    // from the file.
    if (position < 0) return {};
    return {ReadModemsIniEntry(position, "sending"), ReadModemsIniEntry(position, "receiving")};
}

// Looks for known words in the device name and returns a position in the type list; the first
// group that matches wins. A name without such a word gets 1. The result is -1 when the list is
// too short: a name with "lucent" gives 11, which is refused with 10 types but accepted with 12.
int GuessModemType(const std::string& deviceName, size_t typeCount) {
    // The search words are all lower case, so the name has to be lowered before they can match.
    const std::string n = lowerAscii(deviceName);
    const auto has = [&](const char* w) { return n.find(w) != std::string::npos; };
    int pos = 1;
    if (has("pctel") || has("pc-tel") || has("hsp") || has("micromodem"))
        pos = 9;
    else if (has("conexant") || has("rockwell"))
        pos = 10;
    else if (has("lucent") || has("lt winmodem"))
        pos = 11;
    return static_cast<size_t>(pos) < typeCount ? pos : -1;
}

// Lists the COM numbers whose device exists first, then the remaining serial devices with number
// 0. The zero tells the ComPorts handler that the device still needs a number from AssignComPort.
std::vector<SetupPortChoice> OfferedPorts(const SettingsDraft& d, const SetupContext& ctx) {
    std::vector<SetupPortChoice> out;
    std::vector<std::string> reached;
    for (int n = 1; n <= kMaxModems; ++n) {
        const std::string dev = deviceOf(d, n);
        if (!exists(ctx, dev)) continue;
        // Remembers the devices already offered under a number, so the second loop does not list
        // them again. The comparison is by path text.
        reached.push_back(dev);
        out.push_back({n, dev, QString("Com %1  (%2)").arg(n).arg(QString::fromStdString(dev))});
    }
    if (ctx.serialDevices)
        for (const std::string& dev : ctx.serialDevices())
            if (std::find(reached.begin(), reached.end(), dev) == reached.end())
                out.push_back({0, dev, QString::fromStdString(dev)});
    return out;
}

// Gives the device the lowest free COM number, records the mapping in the draft and returns the
// number, or 0 when none is free. If /dev/ttyS0 exists and COM2 is mapped, the result is 3,
// provided /dev/ttyS2 does not exist.
int AssignComPort(SettingsDraft& d, const SetupContext& ctx, const std::string& device) {
    for (int n = 1; n <= kMaxModems; ++n) {
        const std::string key = "COM" + std::to_string(n);
        // A number whose default device exists is passed over even without a mapping: deviceOf
        // prefers the mapping, so taking the number would hide that real port.
        if (!sectionValue(d.comPorts, key).empty() || exists(ctx, defaultDevice(n))) continue;
        setSectionValue(d.comPorts, key, device);
        return n;
    }
    return 0;
}

// Gives "#2 (Office)" for modem 2 named Office and "#2" when the name is empty. The same text
// serves the tree and the question asked before deleting.
QString ModemNodeText(const DraftRow& m) {
    const QString name = QString::fromStdString(m.str("MODEM_MODEMNAME"));
    const QString number = "#" + QString::number(m.num("MODEM_NUMBER"));
    return name.isEmpty() ? number : number + " (" + name + ")";
}

// Row edits go through here so that modemsChanged is raised when a value really differs. The flag
// is not lowered again, even if a later edit restores the old value.
void SetModemValue(SettingsDraft& d, DraftRow& m, std::string_view column, db::Value v) {
    // Nullness is compared separately, so that going from null to a value, or back, counts as a
    // change even if the two compare equal. The comparison must come before the move below.
    if (!(m.get(column) == v) || m.get(column).isNull() != v.isNull()) d.modemsChanged = true;
    m.set(column, std::move(v));
}

// Choosing a type replaces both init strings with those of the type. Position must index the same
// list that LoadModemTypes returned, since it selects both the name and the file entry.
void ChooseModemType(SettingsDraft& d, DraftRow& m, int position, const std::vector<std::string>& types) {
    if (position < 0 || static_cast<size_t>(position) >= types.size()) return;
    // Picking the type the row already has changes nothing, which keeps init strings the user has
    // edited by hand.
    if (m.str("MODEM_MODEMTYPE") == types[static_cast<size_t>(position)]) return;
    SetModemValue(d, m, "MODEM_MODEMTYPE", types[static_cast<size_t>(position)]);
    const auto [send, recv] = GetModemTypeInitStrings(position);
    SetModemValue(d, m, "MODEM_SENDINIT", send);
    SetModemValue(d, m, "MODEM_RECVINIT", recv);
}

// Stores the new name and may derive a type from it. A guess goes through ChooseModemType and
// brings init strings along; the fallback to types[1] sets the type alone and leaves the strings
// as they were.
void ChooseModemDevice(SettingsDraft& d, DraftRow& m, const std::string& name, const std::vector<std::string>& types) {
    if (name == m.str("MODEM_MODEMNAME")) return;
    SetModemValue(d, m, "MODEM_MODEMNAME", name);
    // The type follows the name only while the column holds the text "1". Any other type stays
    // when the device changes.
    if (m.str("MODEM_MODEMTYPE") != "1") return;
    const int guess = GuessModemType(name, types.size());
    if (guess >= 0)
        ChooseModemType(d, m, guess, types);
    else if (types.size() > 1)
        SetModemValue(d, m, "MODEM_MODEMTYPE", types[1]);
}

// Checks ports first, then names, and puts the index of the row to show into failing. For a
// duplicate failing stays -1, because the fault lies between two rows and neither is singled out.
bool ValidateModems(const SettingsDraft& d, Prompter& prompts, int& failing) {
    failing = -1;
    // A row on a line device reports port 0, and the comparison below asks for at least 1, so such
    // rows cannot clash over a leftover COM number.
    const auto portOf = [](const DraftRow& m) { return m.flag("MODEM_USETAPI") ? 0 : m.num("MODEM_COMPORT"); };
    bool sharedPort = false, sharedDevice = false;
    // The loop ends at the first shared port. If rows 1 and 2 both use port 3 and row 3 has none,
    // the missing port is reported on a later attempt, after the clash is resolved.
    for (size_t i = 0; i < d.modems.size() && !sharedPort; ++i) {
        const DraftRow& m = d.modems[i];
        const int64_t port = portOf(m);
        if (!m.flag("MODEM_USETAPI") && port < 1) {
            failing = static_cast<int>(i);
            prompts.warning("You must select a com port for modem " + std::to_string(i + 1));
            return false;
        }
        for (size_t j = 0; j < d.modems.size(); ++j)
            if (j != i && port >= 1 && portOf(d.modems[j]) == port) sharedPort = true;
    }
    // The name is the device only for a row on a line device: serial modems of one make
    // share their identity's name and are told apart by their ports, checked above.
    const auto lineDevice = [](const DraftRow& m) { return m.flag("MODEM_USETAPI"); };
    for (size_t i = 0; i < d.modems.size() && !sharedDevice; ++i) {
        const std::string name = d.modems[i].str("MODEM_MODEMNAME");
        if (name.empty()) {
            // A missing name may be accepted. Answering no fails the check with this row as the
            // one to show; answering yes goes on to the next row.
            if (!prompts.askYesNo("You did not select the modem from the drop down list ( modem #" + std::to_string(i + 1) +
                                  " ), Proceed anyway ?")) {
                failing = static_cast<int>(i);
                return false;
            }
            continue;  // only chosen names can be the same device
        }
        if (!lineDevice(d.modems[i])) continue;
        for (size_t j = 0; j < d.modems.size(); ++j)
            if (j != i && lineDevice(d.modems[j]) && d.modems[j].str("MODEM_MODEMNAME") == name) sharedDevice = true;
    }
    // Clashes found above are reported only here, after the questions about empty names, and a
    // shared port is reported before a shared device.
    if (sharedPort) {
        prompts.warning("The same com port has been assigned to more than one modem");
        return false;
    }
    if (sharedDevice) {
        prompts.warning("The same modem has been selected for more than one modem configuration record");
        return false;
    }
    return true;
}

// ---- the page -----------------------------------------------------------------------------

std::unique_ptr<SetupPage> makeModemPage(SetupContext& ctx) { return std::make_unique<SetupModemPage>(ctx); }

// Builds the sheet first and calls bind() last. The handlers copy the control pointers when they
// are connected, so each control must exist by then, and the index changes caused by filling the
// combo boxes reach no handler yet.
SetupModemPage::SetupModemPage(SetupContext& ctx) : ctx_(ctx) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    // Created without a parent because setWidget makes the scroll area its owner. The controls are
    // its children, so enabling or disabling this one widget covers the whole sheet.
    sheet_ = new QWidget;
    scroll->setWidget(sheet_);
    auto* grid = new QGridLayout(sheet_);

    const auto spin = [&](int max) {
        auto* s = new QSpinBox(sheet_);
        // QSpinBox clamps what it is given. A stored retry wait of 5000 shows as 3600, while the
        // draft keeps 5000 until the user changes the box.
        s->setRange(0, max);
        return s;
    };
    const auto check = [&](const char* caption) { return new QCheckBox(caption, sheet_); };
    const auto combo = [&](const QStringList& items = {}) {
        auto* c = new QComboBox(sheet_);
        c->addItems(items);
        return c;
    };
    // A group of radio buttons whose positions are the column's values.
    const auto radios = [&](const char* title, QButtonGroup*& group,
                            std::initializer_list<const char*> names = {"Do Not Print", "Primary Printer Only", "All Printers"}) {
        auto* box = new QGroupBox(title, sheet_);
        auto* l = new QHBoxLayout(box);
        group = new QButtonGroup(box);
        // The ids count from 0 in caption order and are stored in the column.
        // UpdatePrinterListVisibility relies on id 2 being "All Printers", so the captions cannot
        // be reordered freely.
        int i = 0;
        for (const char* name : names) {
            auto* r = new QRadioButton(name, box);
            group->addButton(r, i++);
            l->addWidget(r);
        }
        return box;
    };

    // Left column: the modem and its line.
    auto* left = new QFormLayout;
    DbModemNumber = new QLineEdit(sheet_);
    DbModemNumber->setEnabled(false);
    left->addRow("&Modem #:", DbModemNumber);
    // The index is the value of MODEM_FUNCTION: 0 sends, 1 receives, 2 does both.
    // UpdateModemFunctionControls tests these same numbers.
    ModemFunc = combo({"Sending Only", "Receiving Only", "Sending and Receiving"});
    left->addRow("&Use this Modem For:", ModemFunc);
    cbUseTapi = check("U&se Tapi");
    left->addRow(cbUseTapi);
    ComPorts = combo();
    // Kept as a member because the caption is enabled and disabled together with the port list.
    Label5 = new QLabel("&Com Port:", sheet_);
    Label5->setBuddy(ComPorts);
    left->addRow(Label5, ComPorts);
    Modems = combo();
    left->addRow("M&odem:", Modems);
    ModemTypes = combo();
    left->addRow("Modem &Type:", ModemTypes);
    auto* bauds = new QHBoxLayout;
    SendBaud = combo(kBauds);
    RecvBaud = combo(kBauds);
    for (auto [caption, box] : {std::pair{"Se&nding:", SendBaud}, std::pair{"Recei&ving:", RecvBaud}}) {
        auto* label = new QLabel(caption, sheet_);
        label->setBuddy(box);
        bauds->addWidget(label);
        bauds->addWidget(box);
    }
    left->addRow("Baud Rates -> ", bauds);
    // The index is stored in FAX_CLASS, so the order of the entries is part of the stored data.
    FaxClass = combo({"Detect", "Class 1", "Class 2", "Class 2.0"});
    left->addRow("Fa&x Class:", FaxClass);
    dxSendinit = new QLineEdit(sheet_);
    dxRecvInit = new QLineEdit(sheet_);
    left->addRow(new QLabel("Initialization Strings...", sheet_));
    left->addRow("Sending:", dxSendinit);
    left->addRow("Receiving:", dxRecvInit);
    ebReset = new QLineEdit(sheet_);
    left->addRow("Reset Command:", ebReset);
    dxStationID = new QLineEdit(sheet_);
    left->addRow("&Fax Header Station ID:", dxStationID);
    DialPrefix = new QLineEdit(sheet_);
    left->addRow("&Dial out Prefix:", DialPrefix);

    // Right column: calls.
    auto* right = new QFormLayout;
    RingNumber = spin(20);
    auto* ringLabel = new QLabel("Answer on Rin&g:", sheet_);
    ringLabel->setBuddy(RingNumber);  // the "&" marks its shortcut, not a letter to show
    right->addRow(ringLabel, RingNumber);
    StartupMonitor = check("Receiving Mode &at startup");
    right->addRow(StartupMonitor);
    Wait = spin(3600);
    auto* waitLabel = new QLabel("Retr&y Wait on Busy (secs):", sheet_);
    waitLabel->setBuddy(Wait);
    right->addRow(waitLabel, Wait);
    Retries = spin(99);
    auto* retriesLabel = new QLabel("Retry Att&empts:", sheet_);
    retriesLabel->setBuddy(Retries);
    right->addRow(retriesLabel, Retries);
    AllowSecs = spin(600);
    auto* allowLabel = new QLabel("Allo&w (secs) for connection:", sheet_);
    allowLabel->setBuddy(AllowSecs);
    right->addRow(allowLabel, AllowSecs);
    PulseDial = check("Use &Pulse Dialing ");
    BlindDial = check("&Blind Dial");
    cbNoUseFastPage = check("&Renegotiate Each Fax Page");
    NeedReset = check("Reset Re&quired after faxing");
    VolumeOff = check("Spea&ker Volume Off");
    cbDetectBusy = check("Detect Busy");
    cbWaitOnBusy = check("Have sender wait and retry on busy");
    cbEventWord = check("Modem Driver Supports EventWord");
    cbSoftwareFlow = check("Use Software Flow Control");
    for (QCheckBox* c : {PulseDial, BlindDial, cbNoUseFastPage, NeedReset, VolumeOff, cbDetectBusy, cbWaitOnBusy,
                         cbEventWord, cbSoftwareFlow})
        right->addRow(c);
    right->addRow(radios(" Comm Thread Priority ", DBRadioGroup1, {"Normal", "Plus One", "Plus Two"}));

    grid->addLayout(left, 0, 0);
    grid->addLayout(right, 0, 1);

    // Printing.
    auto* printing = new QGridLayout;
    printing->addWidget(radios("  Print Outgoing Faxes to...  ", OutGroup), 0, 0);
    printing->addWidget(radios("  Print Incoming Faxes to...  ", InGroup), 0, 1);
    auto* primaryRow = new QHBoxLayout;
    primaryRow->addWidget(new QLabel("Primary Printer", sheet_));
    lblmodemprinter = new QLabel(sheet_);
    QFont bold = lblmodemprinter->font();
    bold.setBold(true);
    lblmodemprinter->setFont(bold);
    primaryRow->addWidget(lblmodemprinter, 1);
    changePrimary = new QPushButton("Change Primary Printer...", sheet_);
    primaryRow->addWidget(changePrimary);
    printing->addLayout(primaryRow, 1, 0, 1, 2);
    additionalPrinters = new QLabel("Additional Printers", sheet_);
    printing->addWidget(additionalPrinters, 2, 0);
    ModemPrinters = new QListWidget(sheet_);
    // Each click toggles one row, so several printers can be marked and deleted together.
    ModemPrinters->setSelectionMode(QAbstractItemView::MultiSelection);
    ModemPrinters->setMaximumHeight(90);
    printing->addWidget(ModemPrinters, 3, 0);
    auto* printerButtons = new QVBoxLayout;
    addPrinter = new QPushButton("Add Printer...", sheet_);
    deletePrinters = new QPushButton("Delete Selected Printers", sheet_);
    printerButtons->addWidget(addPrinter);
    printerButtons->addWidget(deletePrinters);
    printerButtons->addStretch();
    printing->addLayout(printerButtons, 3, 1);
    grid->addLayout(printing, 1, 0, 1, 2);

    dxDBYield = check("Yiel&d CPU time when sending faxes (Not recommended for slower systems or systems with limited RAM)");
    ExDBCheckBox1 = check("Keep Transmission Logs (do not use unless advised by tech support)");
    grid->addWidget(dxDBYield, 2, 0, 1, 2);
    grid->addWidget(ExDBCheckBox1, 3, 0, 1, 2);
    // Row 4 is empty and takes up the spare height, which keeps the rows above it together at the
    // top.
    grid->setRowStretch(4, 1);

    // The two lists must not share a widget. UpdateModemFunctionControls sets one after the other,
    // so the send state would overwrite the receive state. NeedReset serves both directions and is
    // handled there on its own.
    receiveGroup_ = {StartupMonitor, ringLabel, RingNumber};
    sendGroup_ = {PulseDial, BlindDial, cbNoUseFastPage, allowLabel, AllowSecs, retriesLabel, Retries, waitLabel, Wait,
                  cbWaitOnBusy};
    bind();
}

// Returns the shown modem's row, or null before a draft is loaded, when no modem is shown or when
// the index is past the end. Call it again after adding or deleting a modem instead of keeping the
// pointer.
DraftRow* SetupModemPage::row() {
    if (!draft_ || shown_ < 0 || static_cast<size_t>(shown_) >= draft_->modems.size()) return nullptr;
    return &draft_->modems[static_cast<size_t>(shown_)];
}

void SetupModemPage::bind() {
    // Every control writes its column of the shown modem as soon as it changes.
    const auto onRow = [this](auto write) {
        // Accepts and ignores any signal arguments, so one wrapper fits signals carrying an int, a
        // bool or a string. The write functions read the value from the control instead.
        return [this, write](auto&&...) {
            // loadModem sets the controls one by one. Without this test each of those settings
            // would be written back, clamped or substituted values included, and could mark the
            // modems as changed.
            if (loading_) return;
            if (DraftRow* m = row()) write(*m);
        };
    };
    // loadModem has its own copies of these control and column tables. A new control must be added
    // in both places, or it will be either not shown or not saved.
    const std::vector<std::pair<QSpinBox*, const char*>> spins = {{RingNumber, "FAX_ANSWERONRING"},
                                                                   {Wait, "FAX_DIALRETRYWAIT"},
                                                                   {Retries, "FAX_RETRYATTEMPTS"},
                                                                   {AllowSecs, "FAX_ALLOWSECSTOCONNECT"}};
    for (auto [w, col] : spins)
        connect(w, &QSpinBox::valueChanged, this,
                guard("wValueChanged",
                      onRow([this, w, col](DraftRow& m) { SetModemValue(*draft_, m, col, w->value()); })));
    const std::vector<std::pair<QCheckBox*, const char*>> checks = {
        {PulseDial, "MODEM_USEPULSEDIALING"}, {BlindDial, "MODEM_BLINDDIAL"},      {NeedReset, "MODEM_RESETMODEM"},
        {StartupMonitor, "MODEM_MONITORATSTARTUP"}, {cbNoUseFastPage, "FAX_NOUSEFASTPAGE"}, {VolumeOff, "MODEM_SILENCEMODEM"},
        {dxDBYield, "MODEM_YIELDCPU"},        {cbUseTapi, "MODEM_USETAPI"},        {cbDetectBusy, "MODEM_DETECTBUSY"},
        {cbWaitOnBusy, "MODEM_WAITBUSY"},     {ExDBCheckBox1, "MODEM_USELOGS"}};
    for (auto [w, col] : checks)
        connect(w, &QCheckBox::toggled, this,
                guard("wToggled",
                      onRow([this, w, col](DraftRow& m) { SetModemValue(*draft_, m, col, w->isChecked()); })));
    // A second handler for the same box, connected without onRow so that it also runs during
    // loading: the port list is of use only when the modem is not reached through TAPI.
    connect(cbUseTapi, &QCheckBox::toggled, this, guard("cbUseTapiToggled", [this] {
        Label5->setEnabled(!cbUseTapi->isChecked() && isEnabled());
        ComPorts->setEnabled(!cbUseTapi->isChecked() && isEnabled());
    }));
    const std::vector<std::pair<QLineEdit*, const char*>> edits = {{DialPrefix, "MODEM_DIALPREFIX"},
                                                                    {dxSendinit, "MODEM_SENDINIT"},
                                                                    {dxRecvInit, "MODEM_RECVINIT"},
                                                                    {dxStationID, "MODEM_STATIONID"}};
    // textEdited is emitted for the user's typing and not for setText, so filling the fields from
    // code does not come back as an edit.
    for (auto [w, col] : edits)
        connect(w, &QLineEdit::textEdited, this,
                guard("wTextEdited",
                      onRow([this, w, col](DraftRow& m) { SetModemValue(*draft_, m, col, w->text().toStdString()); })));
    const std::vector<std::pair<QButtonGroup*, const char*>> groups = {
        {DBRadioGroup1, "MODEM_THREADBOOST"}, {OutGroup, "MODEM_PRINTOUTGOING"}, {InGroup, "MODEM_PRINTINCOMING"}};
    for (auto [g, col] : groups)
        connect(g, &QButtonGroup::idToggled, this, guard("gIdToggled", [this, g, col](int id, bool on) {
            // A change of choice emits this twice, once for the button going off and once for the
            // one going on. The latter carries the new value.
            if (!on) return;
            if (!loading_)
                if (DraftRow* m = row()) SetModemValue(*draft_, *m, col, id);
            // Runs during loading as well, since the printer list depends on these two groups. The
            // thread priority has no bearing on it.
            if (g != DBRadioGroup1) UpdatePrinterListVisibility();
        }));

    connect(ModemFunc, &QComboBox::currentIndexChanged, this, guard("ModemFuncCurrentIndexChanged", [this](int f) {
        // Comes before the loading test because the enabled state must follow the function shown,
        // whether the user or loadModem set it.
        UpdateModemFunctionControls();
        if (loading_ || f < 0) return;
        if (DraftRow* m = row()) SetModemValue(*draft_, *m, "MODEM_FUNCTION", f);
    }));
    for (auto [w, col] : std::vector<std::pair<QComboBox*, const char*>>{{SendBaud, "FAX_SENDBAUD"}, {RecvBaud, "FAX_RECVBAUD"}})
        connect(w, &QComboBox::currentIndexChanged, this,
                guard("wCurrentIndexChanged",
                      onRow([this, w, col](DraftRow& m) { SetModemValue(*draft_, m, col, w->currentText().toInt()); })));
    connect(FaxClass, &QComboBox::currentIndexChanged, this,
            guard("FaxClassCurrentIndexChanged", onRow([this](DraftRow& m) {
                if (FaxClass->currentIndex() >= 0) SetModemValue(*draft_, m, "FAX_CLASS", FaxClass->currentIndex());
            })));
    connect(ComPorts, &QComboBox::currentIndexChanged, this,
            guard("ComPortsCurrentIndexChanged", onRow([this](DraftRow& m) {
                const int i = ComPorts->currentIndex();
                if (i < 0 || static_cast<size_t>(i) >= ports_.size()) return;
                int n = ports_[static_cast<size_t>(i)].number;
                // Number 0 marks a device without a COM number, so one is assigned now. If the
                // result is still 0, no number was free and the row keeps its port.
                if (n == 0) n = AssignComPort(*draft_, ctx_, ports_[static_cast<size_t>(i)].device);
                if (n == 0) return;
                SetModemValue(*draft_, m, "MODEM_COMPORT", n);
                // Rebuilds the list because a newly assigned device now belongs under its COM
                // number. This replaces ports_, which is why the number was copied out first.
                fillPorts();
            })));
    connect(Modems, &QComboBox::currentIndexChanged, this,
            guard("ModemsCurrentIndexChanged", onRow([this](DraftRow& m) {
                if (Modems->currentIndex() < 0) return;
                ChooseModemDevice(*draft_, m, Modems->currentText().toStdString(), types_);
                // The new name may have changed the type and the init strings too, so the whole
                // row is shown again.
                loadModem();
                // The tree text contains the modem's name. The callback is optional and comes
                // last, when the draft already holds the new name.
                if (childNodesChanged) childNodesChanged(shown_);
            })));
    connect(ModemTypes, &QComboBox::currentIndexChanged, this,
            guard("ModemTypesCurrentIndexChanged", onRow([this](DraftRow& m) {
                if (ModemTypes->currentIndex() < 0) return;
                ChooseModemType(*draft_, m, ModemTypes->currentIndex(), types_);
                loadModem();
            })));
    // Bypasses onRow because the reset command is not a column of the row: the draft keeps it by
    // modem number, as it does the EventWord and flow control settings below.
    connect(ebReset, &QLineEdit::textEdited, this, guard("ebResetTextEdited", [this] { storeReset(); }));
    connect(cbEventWord, &QCheckBox::toggled, this,
            guard("cbEventWordToggled",
                  onRow([this](DraftRow& m) { draft_->setEventWord(m.num("MODEM_NUMBER"), cbEventWord->isChecked()); })));
    connect(cbSoftwareFlow, &QCheckBox::toggled, this,
            guard("cbSoftwareFlowToggled",
                  onRow([this](DraftRow& m) { draft_->setSoftwareFlow(m.num("MODEM_NUMBER"), cbSoftwareFlow->isChecked()); })));
    connect(ModemPrinters, &QListWidget::itemSelectionChanged, this,
            guard("ModemPrintersItemSelectionChanged", [this] { UpdatePrinterListVisibility(); }));
    connect(changePrimary, &QPushButton::clicked, this,
            guard("changePrimaryClicked", [this] { ChangePrimaryPrinter(); }));
    connect(addPrinter, &QPushButton::clicked, this, guard("addPrinterClicked", [this] { AddPrinters(); }));
    connect(deletePrinters, &QPushButton::clicked, this,
            guard("deletePrintersClicked", [this] { DeleteSelectedPrinters(); }));
}

// Fills the lists that all modems share. The values of a single modem arrive later through
// showChild and loadModem.
void SetupModemPage::loadPage(SettingsDraft& d) {
    draft_ = &d;
    // Clearing and filling a combo box changes its current index, which would otherwise be taken
    // as the user choosing a type or a device.
    loading_ = true;
    types_ = LoadModemTypes();
    ModemTypes->clear();
    for (const auto& t : types_) ModemTypes->addItem(QString::fromStdString(t));
    Modems->clear();
    if (ctx_.lineDevices)
        for (const auto& n : ctx_.lineDevices()) Modems->addItem(QString::fromStdString(n));
    loading_ = false;
    fillPorts();
    // Shows the common reset command for now; loadModem replaces it with the one that applies to
    // the modem shown.
    ebReset->setText(QString::fromStdString(d.settings.ModemResetCommand));
    if (d.modems.empty()) EnableModemPage(false);
}

void SetupModemPage::fillPorts() {
    if (!draft_) return;
    // The old state is restored rather than set to false, because loadModem calls this in the
    // middle of its own loading. Ending that early would let its remaining settings be written to
    // the draft.
    const bool was = loading_;
    loading_ = true;
    ports_ = OfferedPorts(*draft_, ctx_);
    ComPorts->clear();
    for (const auto& p : ports_) ComPorts->addItem(p.caption);
    int at = -1;
    // Entries with number 0 are left out, so a row whose port is 0 does not match an unnumbered
    // device. Without a match nothing is selected and the row's port stays as stored.
    if (DraftRow* m = row())
        for (size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i].number != 0 && ports_[i].number == m->num("MODEM_COMPORT")) at = static_cast<int>(i);
    ComPorts->setCurrentIndex(at);
    loading_ = was;
}

void SetupModemPage::storeReset() {
    if (!draft_) return;
    if (DraftRow* m = row()) draft_->setResetCommand(m->num("MODEM_NUMBER"), ebReset->text().toStdString());
}

// The other controls have already written their values on each change, so the reset command is all
// that is left to store. With no modem shown, the common command stays untouched too.
void SetupModemPage::storePage(SettingsDraft& d) {
    draft_ = &d;
    if (!row()) return;
    storeReset();
    // The box also becomes the reset command of modems that have none of their own.
    d.settings.ModemResetCommand = ebReset->text().toStdString();
}

bool SetupModemPage::validatePage(SettingsDraft& d, Prompter& prompts) {
    int failing = -1;
    // Brings the row at fault into view so the user can correct it. After a duplicate failing is
    // -1 and the page stays where it is.
    if (ValidateModems(d, prompts, failing)) return true;
    if (failing >= 0) showChild(failing, d);
    return false;
}

// One text for each row in draft order, so a child's index is also its index in the modem list.
// showChild and DeleteModem depend on that.
QStringList SetupModemPage::childNodes(const SettingsDraft& d) const {
    QStringList out;
    for (const DraftRow& m : d.modems) out << ModemNodeText(m);
    return out;
}

void SetupModemPage::showChild(int index, SettingsDraft& d) {
    // Saves the reset command of the modem being left, and must run before shown_ changes:
    // storeReset files the text under the row that shown_ selects.
    if (draft_ && row()) storeReset();
    draft_ = &d;
    shown_ = index;
    if (!row()) {
        EnableModemPage(false);
        return;
    }
    loadModem();
}

// Copies the shown row into the controls without changing the row. Values with no matching entry
// get a substitute on screen, while the draft keeps the original until the user edits that
// control.
void SetupModemPage::loadModem() {
    DraftRow* m = row();
    if (!m) return;
    loading_ = true;
    DbModemNumber->setText(QString::number(m->num("MODEM_NUMBER")));
    for (auto [w, col] : std::vector<std::pair<QSpinBox*, const char*>>{{RingNumber, "FAX_ANSWERONRING"},
                                                                         {Wait, "FAX_DIALRETRYWAIT"},
                                                                         {Retries, "FAX_RETRYATTEMPTS"},
                                                                         {AllowSecs, "FAX_ALLOWSECSTOCONNECT"}})
        w->setValue(static_cast<int>(m->num(col)));
    for (auto [w, col] : std::vector<std::pair<QCheckBox*, const char*>>{
             {PulseDial, "MODEM_USEPULSEDIALING"}, {BlindDial, "MODEM_BLINDDIAL"}, {NeedReset, "MODEM_RESETMODEM"},
             {StartupMonitor, "MODEM_MONITORATSTARTUP"}, {cbNoUseFastPage, "FAX_NOUSEFASTPAGE"},
             {VolumeOff, "MODEM_SILENCEMODEM"}, {dxDBYield, "MODEM_YIELDCPU"}, {cbUseTapi, "MODEM_USETAPI"},
             {cbDetectBusy, "MODEM_DETECTBUSY"}, {cbWaitOnBusy, "MODEM_WAITBUSY"}, {ExDBCheckBox1, "MODEM_USELOGS"}})
        w->setChecked(m->flag(col));
    for (auto [w, col] : std::vector<std::pair<QLineEdit*, const char*>>{{DialPrefix, "MODEM_DIALPREFIX"},
                                                                          {dxSendinit, "MODEM_SENDINIT"},
                                                                          {dxRecvInit, "MODEM_RECVINIT"},
                                                                          {dxStationID, "MODEM_STATIONID"}})
        w->setText(QString::fromStdString(m->str(col)));
    for (auto [g, col] : std::vector<std::pair<QButtonGroup*, const char*>>{
             {DBRadioGroup1, "MODEM_THREADBOOST"}, {OutGroup, "MODEM_PRINTOUTGOING"}, {InGroup, "MODEM_PRINTINCOMING"}})
        if (QAbstractButton* b = g->button(static_cast<int>(m->num(col)))) b->setChecked(true);

    const std::string printer = m->str("MODEM_PRINTERNAME");
    // An empty printer name means the general printer from the options. The label shows that one,
    // but the row stays empty and so keeps following the option.
    lblmodemprinter->setText(QString::fromStdString(printer.empty() ? draft_->options.str("OPTS_PRINTERNAME") : printer));
    fillPorts();
    const QString name = QString::fromStdString(m->str("MODEM_MODEMNAME"));
    // The stored device may not be among the line devices at present. Adding its name lets the
    // list show it instead of appearing to have no modem chosen.
    if (!name.isEmpty() && Modems->findText(name) < 0) Modems->addItem(name);
    Modems->setCurrentIndex(name.isEmpty() ? -1 : Modems->findText(name));
    const QString type = QString::fromStdString(m->str("MODEM_MODEMTYPE"));
    // findText gives -1 for a type that is not in the list, which leaves the list without a
    // selection.
    ModemTypes->setCurrentIndex(type.isEmpty() ? -1 : ModemTypes->findText(type));
    ModemPrinters->clear();
    // The column holds one printer per line, as savePrinterList writes it. Empty lines are
    // dropped, so an empty column gives an empty list.
    for (const QString& p : QString::fromStdString(m->str("MODEM_OTHERPRINTERS")).split('\n', Qt::SkipEmptyParts))
        ModemPrinters->addItem(p.trimmed());
    const int64_t f = m->num("MODEM_FUNCTION");
    // A value outside 0 to 2 is shown as sending and receiving, so 5 selects index 2.
    ModemFunc->setCurrentIndex(f >= 0 && f <= 2 ? static_cast<int>(f) : 2);
    for (auto [w, col] : std::vector<std::pair<QComboBox*, const char*>>{{SendBaud, "FAX_SENDBAUD"}, {RecvBaud, "FAX_RECVBAUD"}}) {
        // A stored rate of 28800 is not in the list, so the last entry, 14400, is selected.
        const int at = w->findText(QString::number(m->num(col)));
        w->setCurrentIndex(at >= 0 ? at : w->count() - 1);
    }
    const int64_t c = m->num("FAX_CLASS");
    // A value outside 0 to 3 is shown as entry 1, "Class 1".
    FaxClass->setCurrentIndex(c >= 0 && c <= 3 ? static_cast<int>(c) : 1);
    const int64_t n = m->num("MODEM_NUMBER");
    ebReset->setText(QString::fromStdString(draft_->resetCommand(n)));
    cbEventWord->setChecked(draft_->eventWordOn(n));
    cbSoftwareFlow->setChecked(draft_->softwareFlowOn(n));
    // Loading ends before the two calls below, which touch only the state of controls and write
    // nothing to the draft.
    loading_ = false;
    // Needed although the function list has a handler: Qt emits currentIndexChanged only for a
    // real change, so moving between two modems with the same function would not trigger it.
    UpdateModemFunctionControls();
    UpdatePrinterListVisibility();
}

void SetupModemPage::EnableModemPage(bool enabled) {
    // Every control of the sheet; the page heading stays as it is.
    sheet_->setEnabled(enabled);
}

void SetupModemPage::UpdateModemFunctionControls() {
    // Without a row the whole sheet is disabled, and the settings below cannot bring a control
    // back, because a child stays disabled while its parent is.
    EnableModemPage(row() != nullptr);
    const int f = ModemFunc->currentIndex();
    // No selection counts as both directions. Function 0 gives send alone, 1 gives receive alone,
    // and 2 gives both.
    const bool receive = f < 0 || f == 1 || f == 2;
    const bool send = f < 0 || f == 0 || f == 2;
    for (QWidget* w : receiveGroup_) w->setEnabled(receive);
    for (QWidget* w : sendGroup_) w->setEnabled(send);
    NeedReset->setEnabled(receive || send);
    Label5->setEnabled(!cbUseTapi->isChecked());
    ComPorts->setEnabled(!cbUseTapi->isChecked());
}

// The extra printers matter when either direction prints to "All Printers", which is id 2. With
// outgoing at 0 and incoming at 2 the list is shown; the delete button also needs a selected row.
void SetupModemPage::UpdatePrinterListVisibility() {
    const bool all = OutGroup->checkedId() == 2 || InGroup->checkedId() == 2;
    ModemPrinters->setVisible(all);
    addPrinter->setVisible(all);
    additionalPrinters->setVisible(all);
    deletePrinters->setVisible(all && !ModemPrinters->selectedItems().isEmpty());
}

// Rebuilds the column from the list on screen, with a line break between names and none at the
// end. An empty list stores an empty text. Call it after each change to the list, since the list
// has no handler that saves it.
void SetupModemPage::savePrinterList() {
    DraftRow* m = row();
    if (!m) return;
    std::string lines;
    for (int i = 0; i < ModemPrinters->count(); ++i) lines += (i ? "\n" : "") + ModemPrinters->item(i)->text().toStdString();
    SetModemValue(*draft_, *m, "MODEM_OTHERPRINTERS", lines);
}

void SetupModemPage::ChangePrimaryPrinter() {
    DraftRow* m = row();
    if (!m) return;
    TFmModemPrinterSelect picker(this);
    // The list of printers comes from an optional callback; without it the dialog is given an
    // empty list. The label text is passed as the current printer, so the general printer is used
    // when the row names none.
    picker.fill(ctx_.printers ? ctx_.printers() : std::vector<std::string>{}, m->str("MODEM_MODEMNAME"),
                lblmodemprinter->text().toStdString());
    // Anything but acceptance leaves both the row and the label as they were.
    if (ctx_.run(picker) != QDialog::Accepted) return;
    SetModemValue(*draft_, *m, "MODEM_PRINTERNAME", picker.chosen());
    lblmodemprinter->setText(QString::fromStdString(picker.chosen()));
}

void SetupModemPage::AddPrinters() {
    if (!row()) return;
    TFmSelectPrinters picker(ctx_.printers ? ctx_.printers() : std::vector<std::string>{}, lblmodemprinter->text().toStdString(),
                             this);
    if (ctx_.run(picker) != QDialog::Accepted) return;
    // A printer already in the list is skipped, so choosing it again adds no second entry.
    for (const auto& p : picker.checkedPrinters())
        if (ModemPrinters->findItems(QString::fromStdString(p), Qt::MatchExactly).isEmpty())
            ModemPrinters->addItem(QString::fromStdString(p));
    savePrinterList();
}

void SetupModemPage::DeleteSelectedPrinters() {
    // Deleting an item also takes it out of the widget. selectedItems() returns a separate list,
    // so the loop is not disturbed by the removal.
    for (QListWidgetItem* item : ModemPrinters->selectedItems()) delete item;
    savePrinterList();
    // The selection is gone with the deleted items, so the delete button has to be hidden again.
    UpdatePrinterListVisibility();
}

std::vector<SetupPage::TreeCommand> SetupModemPage::treeCommands(int child, SettingsDraft& d) {
    draft_ = &d;
    // The commands capture the page and the child's index. The index fits the modem list as it is
    // now, so the commands must be built again after a modem is added or deleted.
    return {{"Add Modem", true, [this] { AddModem(); }},
            {"Delete this Modem", child >= 0, [this, child] { DeleteModem(child); }}};
}

void SetupModemPage::AddModem() {
    if (!draft_) return;
    // Modem rows are limited to kMaxModems, the same bound that the COM number searches use.
    if (draft_->modems.size() >= static_cast<size_t>(kMaxModems)) {
        ctx_.prompter().warning("No more than " + std::to_string(kMaxModems) + " modems can be configured");
        return;
    }
    // A new modem starts with the init strings of the type the list shows.
    const auto [send, recv] = GetModemTypeInitStrings(ModemTypes->currentIndex());
    draft_->addModem(send, recv);
    // Asks for the new modem to be shown, taking it to be the last row: with three modems after
    // the addition the index is 2.
    if (childNodesChanged) childNodesChanged(static_cast<int>(draft_->modems.size()) - 1);
}

// Asks first, then saves the shown modem's reset command, deletes the row and names the neighbour
// to show next. Saving must come before the deletion, while shown_ still selects the right row.
void SetupModemPage::DeleteModem(int index) {
    if (!draft_ || index < 0 || static_cast<size_t>(index) >= draft_->modems.size()) return;
    const QString node = ModemNodeText(draft_->modems[static_cast<size_t>(index)]);
    if (!ctx_.prompter().askYesNo("Delete " + node.toStdString() + " Are You Sure ?")) return;
    if (row()) storeReset();
    draft_->deleteModem(static_cast<size_t>(index));
    // The rows after the deleted one move up, so the old index could now mean another modem. With
    // -1, showChild finds no row to leave and does not file the old reset text under it.
    shown_ = -1;
    // Keeps the position, or steps back at the end of the list. Of three modems, deleting index 1
    // shows index 1 and deleting index 2 also shows index 1; deleting the last remaining modem
    // gives -1.
    const int next = draft_->modems.empty() ? -1 : std::min(index, static_cast<int>(draft_->modems.size()) - 1);
    if (childNodesChanged) childNodesChanged(next);
    if (draft_->modems.empty()) EnableModemPage(false);
}

}  // namespace kv::ui::setup
