// The small windows: white forms with fixed controls, centred on the screen.
#include "ui/smallwindows.h"
#include "ui/guard.h"

#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/passwords.h"
#include "ui/lockpassword.h"

#include <algorithm>

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace kv::ui {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The palette is a copy, so it takes effect only once set back. The fill flag makes a widget paint
// that colour itself even when it is a child of another widget.
void makeWhite(QWidget* w) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, Qt::white);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// Works from the widget's present size, so the constructors call it after fixing or resizing; a
// later resize would leave the window off centre. The available area leaves out task bars and
// panels. A widget without a screen stays where it is.
void centreOnScreen(QWidget* w) {
    if (QScreen* s = w->screen()) w->move(s->availableGeometry().center() - w->rect().center());
}

// The picture on the left of the about box and the splash window: a fax page leaving a
// blue band.
QLabel* programPicture(QWidget* parent, int width, int height) {
    QPixmap pm(width, height);
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, 0, height);
    band.setColorAt(0, QColor(0x1f, 0x4e, 0x9a));
    band.setColorAt(1, QColor(0x6f, 0x9f, 0xd8));
    p.fillRect(QRect(0, 0, width, height), band);
    // Integer proportions, so the page follows the picture's size. For the about box, 110 by 200,
    // pw is 66 and ph is 85, which puts the page at x 22, y 40; the fold is 16.
    const int pw = width * 3 / 5, ph = pw * 13 / 10;
    const QRect page((width - pw) / 2, height / 5, pw, ph);
    const int fold = pw / 4;
    QPainterPath sheet;
    // The outline skips the top right corner and cuts across it diagonally; the triangle drawn
    // afterwards fills the inner half of that corner as the folded flap.
    sheet.moveTo(page.topLeft());
    sheet.lineTo(page.right() - fold, page.top());
    sheet.lineTo(page.right(), page.top() + fold);
    sheet.lineTo(page.bottomRight());
    sheet.lineTo(page.bottomLeft());
    sheet.closeSubpath();
    p.setPen(QPen(QColor(0x10, 0x2a, 0x55), 1));
    p.setBrush(Qt::white);
    p.drawPath(sheet);
    p.setBrush(QColor(0xd0, 0xdc, 0xea));
    p.drawPolygon(QPolygon({QPoint(page.right() - fold, page.top()), QPoint(page.right() - fold, page.top() + fold),
                            QPoint(page.right(), page.top() + fold)}));
    p.setPen(QPen(QColor(0x8a, 0x96, 0xa8), 2));
    // The text lines start below the fold and stop short of the bottom edge. The remainder of y by
    // 3 gives a ragged right margin without random numbers: in the about box y runs 64, 72, 80 and
    // the lines end at x 73, 79, 67, then the pattern repeats.
    for (int y = page.top() + fold + 8; y < page.bottom() - 6; y += 8)
        p.drawLine(page.left() + 8, y, page.right() - 8 - (y % 3) * 6, y);
    // Painting has to be finished before the label takes its copy of the pixmap.
    p.end();
    auto* label = new QLabel(parent);
    label->setPixmap(pm);
    label->setFixedSize(width, height);
    return label;
}

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

QLabel* scaled(QLabel* label, double factor, bool bold) {
    // Multiplies the label's own point size, so the text keeps its proportion to the desktop font:
    // 10 points by 1.3 gives 13. The font must be sized in points, since one sized in pixels
    // reports -1 here.
    QFont f = label->font();
    f.setBold(bold);
    f.setPointSizeF(f.pointSizeF() * factor);
    label->setFont(f);
    return label;
}

// "Build:" and the copyright caption, each with its value from the version information.
QGridLayout* versionLines(QWidget* parent, const char* copyrightCaption, QLabel*& build, QLabel*& copyright) {
    // The two value labels go back through the reference parameters into the caller's public
    // fields. The grid is returned without a parent; the caller's addLayout takes ownership of it.
    const VersionInfo v = ProgramVersionInfo();
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel("Build:", parent), 0, 0, Qt::AlignTop);
    build = new QLabel(q(v.FileVersion), parent);
    grid->addWidget(build, 0, 1);
    grid->addWidget(new QLabel(copyrightCaption, parent), 1, 0, Qt::AlignTop);
    copyright = wrapped(q(v.LegalCopyright), parent);
    grid->addWidget(copyright, 1, 1);
    grid->setColumnStretch(1, 1);
    return grid;
}

}  // namespace

VersionInfo ProgramVersionInfo() {
    return {GetExeVersion(), "Copyright \xC2\xA9 Korvel. All rights reserved."};
}

// ---- About box ---------------------------------------------------------------------------

TFmAbout::TFmAbout(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Korvel Fax Network Server");
    makeWhite(this);
    auto* top = new QHBoxLayout(this);
    top->addWidget(programPicture(this, 110, 200), 0, Qt::AlignTop);
    auto* right = new QVBoxLayout;
    right->addWidget(scaled(new QLabel("Korvel Fax Network Server", this), 1.3, true));
    right->addLayout(versionLines(this, "Copyright ", lblBuild, lblcopyright));
    right->addStretch();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    Button1 = new QPushButton("Close", this);
    // Enter closes the box as well.
    Button1->setDefault(true);
    buttons->addWidget(Button1);
    right->addLayout(buttons);
    top->addLayout(right, 1);
    connect(Button1, &QPushButton::clicked, this, &QDialog::close);
    resize(420, 220);
    centreOnScreen(this);
}

// ---- Splash window -----------------------------------------------------------------------

TFmSplash::TFmSplash(server::LineWindow& model, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint), model_(model), link_(model.changed, [this] {
          refresh();
      }) {
    // The link's callback is set up before this body runs, yet refresh() uses Label1 and Gauge1,
    // which are made further down. The model must therefore not signal a change until construction
    // is done, and it must outlive the window, which keeps a reference to it.
    setWindowTitle(q(model.caption()));
    makeWhite(this);
    setFixedSize(400, 321);
    auto* top = new QVBoxLayout(this);
    auto* upper = new QHBoxLayout;
    upper->addWidget(programPicture(this, 110, 230), 0, Qt::AlignTop);
    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel("Korvel Fax Network Server", this));
    right->addWidget(scaled(new QLabel("Version 2", this), 1.6, true));
    right->addWidget(scaled(wrapped("This program is protected by copyright law. It may be used, copied and passed on "
                                    "only as its licence allows.",
                                    this),
                            0.85, false));
    right->addLayout(versionLines(this, "Copyright:", Label2, Label3));
    right->addStretch();
    upper->addLayout(right, 1);
    top->addLayout(upper, 1);
    Label1 = new QLabel(this);
    top->addWidget(Label1);
    Gauge1 = new QProgressBar(this);
    Gauge1->setRange(0, 100);
    Gauge1->setValue(0);
    Gauge1->setTextVisible(false);
    top->addWidget(Gauge1);
    centreOnScreen(this);
    // Picks up the state the model already has; without it the window would stay hidden and blank
    // until the next change.
    refresh();
}

void TFmSplash::refresh() {
    Label1->setText(q(model_.status()));
    // The model's progress overwrites whatever was set on the bar directly. A value outside 0 to
    // 100 is ignored by the bar, which then keeps its last position.
    Gauge1->setValue(model_.progress());
    // The window shows and hides itself with the model, so its creator need not call show().
    setVisible(model_.isOpen());
}

// ---- Shutdown window ---------------------------------------------------------------------

TFmShutdown::TFmShutdown(server::LineWindow& model, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      model_(model),
      link_(model.changed, [this] { refresh(); }) {
    // The window flags leave a title bar without a close button, so the user cannot dismiss the
    // window there; refresh() hides it when the model closes.
    setWindowTitle(q(model.caption()));
    makeWhite(this);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setReadOnly(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Memo1);
    resize(420, 260);
    centreOnScreen(this);
    refresh();
}

void TFmShutdown::refresh() {
    // The memo is rebuilt from all the model's lines at each change instead of being appended to,
    // so it cannot drift from the model or repeat a step.
    QStringList lines;
    for (const auto& l : model_.lines()) lines << q(l);
    Memo1->setPlainText(lines.join('\n'));
    setVisible(model_.isOpen());
}

// ---- Progress window ---------------------------------------------------------------------

namespace {
TFmprogress* Fmprogress = nullptr;  // the one that is shown
}

TFmprogress::TFmprogress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Deleting Files");
    makeWhite(this);
    auto* layout = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    layout->addWidget(Label1);
    auto* row = new QHBoxLayout;
    Gauge1 = new QProgressBar(this);
    Gauge1->setRange(0, 100);
    Gauge1->setValue(0);
    row->addWidget(Gauge1, 1);
    btnCancel = new QPushButton("Cancel", this);
    // Hidden explicitly, so showing the window does not bring the button up; a command that can be
    // cancelled shows it itself. A click only sets CancelRequested, which that command has to poll
    // while letting events be processed.
    btnCancel->hide();
    row->addWidget(btnCancel);
    layout->addLayout(row);
    layout->addStretch();
    connect(btnCancel, &QPushButton::clicked, this, guard("btnCancelClicked", [this] { btnCancelClick(); }));
    setFixedSize(300, 85);
    centreOnScreen(this);
}

TFmprogress::~TFmprogress() {
    // Needed besides hideEvent: when the QDialog destructor hides a window that is still visible,
    // this class's override is no longer reached, and the pointer would be left dangling.
    if (Fmprogress == this) Fmprogress = nullptr;
}

TFmprogress* TFmprogress::shown() {
    // Null when no window is registered, so callers test it before use, as SetQueryProgressBar
    // does.
    return Fmprogress;
}

void TFmprogress::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The window shown last takes over as the target of SetQueryProgressBar.
    Fmprogress = this;
}

void TFmprogress::hideEvent(QHideEvent* e) {
    QDialog::hideEvent(e);
    // The comparison protects a newer window: if A is shown and then B, hiding A leaves B
    // registered. Hiding B clears the pointer and does not go back to A.
    if (Fmprogress == this) Fmprogress = nullptr;
}

void SetQueryProgressBar(int percentDone) {
    // Lets query code report progress without knowing whether a window is up. Percentages outside
    // 0 to 100 leave the bar unchanged.
    if (TFmprogress* w = TFmprogress::shown()) w->Gauge1->setValue(percentDone);
}

// ---- Password box of the lock ------------------------------------------------------------

TFmGetPassword::TFmGetPassword(db::Table& optTable, QWidget* parent, bool unlocking)
    : QDialog(parent), AdminPassword(ReadAdminPassword(optTable)) {
    // The password was read once in the initialiser, so a change to the options row while the box
    // is open is not noticed, and the table is not needed after construction. `unlocking` alters
    // only the texts; locking or unlocking is left to the caller, going by the dialog's result.
    setWindowTitle(unlocking ? "Unlock Application" : "Lock Application");
    makeWhite(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrapped(unlocking ? "This will unlock the fax server.  All user functions will be accessible "
                                          "again; the fax server goes on sending and receiving faxes as before."
                                        : "This will lock the fax server.  While it is locked, the fax server will "
                                          "continue to send and receive faxes but no user functions will be "
                                          "accessible, except to unlock the fax server.",
                              this));
    auto* row = new QHBoxLayout;
    auto* caption = new QLabel("Password:", this);
    row->addWidget(caption);
    ebPwd = new QLineEdit(this);
    ebPwd->setEchoMode(QLineEdit::Password);
    ebPwd->setStyleSheet("lineedit-password-character: 42");  // "*" for each character
    // As long as the longest password the options row can hold, so every one can be typed.
    ebPwd->setMaxLength(std::min(MaxStoredPasswordLength(optTable.width("OPTS_PASSWORD")), 32767));
    caption->setBuddy(ebPwd);
    row->addWidget(ebPwd, 1);
    layout->addLayout(row);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnOk = new QPushButton("OK", this);
    btnOk->setDefault(true);
    // textChanged fires only on an edit, so without this an untouched box could be accepted. While
    // the default button is disabled, Enter does nothing either.
    btnOk->setEnabled(false);
    btnCancel = new QPushButton("Cancel", this);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    layout->addLayout(buttons);
    auto* hint = wrapped("The OK button will be disabled until the correct password is entered", this);
    QPalette red = hint->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    hint->setPalette(red);
    layout->addWidget(hint);
    connect(ebPwd, &QLineEdit::textChanged, this, guard("ebPwdTextChanged", [this] { ebPwdChange(); }));
    // accept() makes no check of its own; the enabled state of OK is the whole test.
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(400, 190);
    centreOnScreen(this);
}

void TFmGetPassword::ebPwdChange() {
    // Runs at every edit and works both ways: typing one character past the right password
    // disables OK again.
    btnOk->setEnabled(PasswordMatches(ebPwd->text().toStdString(), AdminPassword));
}

}  // namespace kv::ui
