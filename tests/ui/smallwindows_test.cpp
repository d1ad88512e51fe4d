// The small windows under the offscreen platform: the about box, the splash and shutdown
// windows following the server's line windows, the progress window and its Cancel, the
// lock's password box on a real options table, and the ellipsis label as it is drawn.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/ellipslabel.h"
#include "ui/lockpassword.h"
#include "ui/smallwindows.h"

#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/funcs.h"
#include "storage/passwords.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

namespace {

using namespace kv::ui;

TEST(SmallWindows, AboutBoxShowsTheBuildAndCopyrightAndCloses) {
    // Qt needs its application object before the first widget exists, so each test that makes
    // widgets calls uiApp() first.
    kvtest::uiApp();
    TFmAbout about;
    EXPECT_EQ(about.windowTitle(), "About Korvel Fax Network Server");
    EXPECT_EQ(about.lblBuild->text().toStdString(), kv::GetExeVersion());
    EXPECT_EQ(about.lblcopyright->text().toStdString(), ProgramVersionInfo().LegalCopyright);
    EXPECT_TRUE(about.lblcopyright->wordWrap());
    EXPECT_EQ(about.palette().color(QPalette::Window), QColor(Qt::white));
    about.show();
    kvtest::screenshot(about, "about");
    about.Button1->click();
    EXPECT_FALSE(about.isVisible());
}

TEST(SmallWindows, SplashAndShutdownWindowsFollowTheirLinesWhileOpen) {
    kvtest::uiApp();
    // The line windows are declared before the widgets built on them. Locals are destroyed in
    // reverse order, so both widgets are gone before their line windows.
    kv::server::LineWindow splashLines("Korvel Fax Network Server");
    kv::server::LineWindow shutdownLines("Performing Shutdown Sequence");
    TFmSplash splash(splashLines);
    TFmShutdown shutdown(shutdownLines);
    EXPECT_FALSE(splash.isVisible());
    EXPECT_FALSE(shutdown.isVisible());
    EXPECT_EQ(splash.size(), QSize(400, 321));
    EXPECT_TRUE(splash.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(splash.Label2->text().toStdString(), kv::GetExeVersion());
    EXPECT_EQ(splash.Label3->text().toStdString(), ProgramVersionInfo().LegalCopyright);
    EXPECT_EQ(splash.Gauge1->minimum(), 0);
    EXPECT_EQ(splash.Gauge1->maximum(), 100);

    splashLines.open();
    splashLines.addLine("Opening Database...");
    // Of two lines the splash label shows just the later one, while the shutdown memo below keeps
    // both, joined by a newline.
    splashLines.addLine("Mailer Thread Started");
    EXPECT_TRUE(splash.isVisible());
    EXPECT_EQ(splash.Label1->text(), "Mailer Thread Started");
    splash.Gauge1->setValue(40);
    kvtest::screenshot(splash, "splash");

    shutdownLines.open();
    shutdownLines.addLine("Shutting Down Mailer Thread...");
    shutdownLines.addLine("Thread Terminated");
    EXPECT_TRUE(shutdown.isVisible());
    EXPECT_EQ(shutdown.windowTitle(), "Performing Shutdown Sequence");
    EXPECT_FALSE(shutdown.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(shutdown.Memo1->toPlainText(), "Shutting Down Mailer Thread...\nThread Terminated");
    kvtest::screenshot(shutdown, "shutdown");

    // Closing the line windows is enough to hide both widgets; neither is touched directly. The
    // memo is emptied too, so no line of this shutdown is left in it.
    splashLines.close();
    shutdownLines.close();
    EXPECT_FALSE(splash.isVisible());
    EXPECT_FALSE(shutdown.isVisible());
    EXPECT_EQ(shutdown.Memo1->toPlainText(), "");
}

TEST(SmallWindows, ProgressWindowCancelsOnceAndTakesTheQueryProgressOnlyWhileOpen) {
    kvtest::uiApp();
    SetQueryProgressBar(50);  // no progress window: nothing happens
    TFmprogress progress;
    EXPECT_EQ(progress.windowTitle(), "Deleting Files");
    EXPECT_EQ(progress.size(), QSize(300, 85));
    EXPECT_TRUE(progress.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(progress.CancelRequested);
    // isHidden() is asked because isVisible() is false for every child of a window that is not
    // shown. It tells that the button itself starts hidden and that a caller who allows cancelling
    // has to show it, as is done below.
    EXPECT_TRUE(progress.btnCancel->isHidden());

    SetQueryProgressBar(30);  // made but not shown: not open
    EXPECT_EQ(progress.Gauge1->value(), 0);
    progress.setWindowTitle("Purging Faxes");
    progress.Label1->setText("Purging Faxes Older Than 30 Days...");
    progress.btnCancel->show();
    progress.show();
    EXPECT_EQ(TFmprogress::shown(), &progress);
    // The same 30 that left the gauge at 0 before show() now arrives, so being shown is what makes
    // the difference, not the value.
    SetQueryProgressBar(30);
    EXPECT_EQ(progress.Gauge1->value(), 30);
    kvtest::screenshot(progress, "progress");
    progress.btnCancel->click();
    EXPECT_TRUE(progress.CancelRequested);
    progress.btnCancel->click();
    EXPECT_TRUE(progress.CancelRequested);  // never reset by the window

    progress.hide();
    EXPECT_EQ(TFmprogress::shown(), nullptr);
    // With shown() null again, 90 does not reach the gauge, which keeps its 30.
    SetQueryProgressBar(90);
    EXPECT_EQ(progress.Gauge1->value(), 30);
}

TEST(SmallWindows, PasswordMatchesOnlyTheExactNonEmptyPassword) {
    struct Case {
        const char* typed;
        const char* password;
        bool matches;
    };
    // The comparison is by exact case and length: a trailing space or a missing letter fails. An
    // empty password matches nothing, not even empty input, so having no password set never counts
    // as a match. The last row holds a two-byte UTF-8 letter.
    const Case cases[] = {
        {"Secret", "Secret", true},   {"secret", "Secret", false}, {"SECRET", "Secret", false},
        {"Secret ", "Secret", false}, {"Secre", "Secret", false},  {"", "Secret", false},
        {"", "", false},              {"x", "", false},            {"p\xC3\xA4ss", "p\xC3\xA4ss", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PasswordMatches(c.typed, c.password), c.matches) << "'" << c.typed << "' for '" << c.password << "'";
}

// The lock's box on the options row of a real data folder, the password stored encoded or
// plain: OK follows every change of the typed text.
TEST(SmallWindows, PasswordBoxEnablesOkOnlyOnTheStoredPassword) {
    kvtest::uiApp();
    struct Case {
        const char* name;
        const char* stored;
        bool encrypted;
        std::vector<std::pair<const char*, bool>> typing;  // text typed so far, OK enabled
    };
    // The first case keeps a pointer into this string through c_str(), so the string has to be
    // declared before the cases and stay unchanged while they are used.
    const std::string encoded = kv::EncodePassword("Se7ret");
    // The encoded case goes off, on, off, on, so OK must also be withdrawn when a right password
    // gets one character too many. In the empty case no typing enables it.
    const Case cases[] = {
        {"encoded", encoded.c_str(), true, {{"se7ret", false}, {"Se7ret", true}, {"Se7ret!", false}, {"Se7ret", true}}},
        {"plain", "Se7ret", false, {{"Se7re", false}, {"Se7ret", true}, {"SE7RET", false}}},
        {"empty", "", false, {{"", false}, {"a", false}, {"", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::DataFolder data;
        // The raw connection is a temporary that ends with this statement, so the row is written
        // and the connection gone before Tdm is given the folder.
        kvtest::RawConn(data.path() / "kvsoptions.dat")
            .exec(std::string("UPDATE kvsoptions SET OPTS_PASSWORD = '") + c.stored +
                  "', OPTS_PASSENCRYPTED = " + (c.encrypted ? "1" : "0"));
        kv::db::Tdm dm;
        dm.setDataFolder(data.path());
        // The || binds tighter than the ?:, so "Se7ret" is expected when the password is encoded
        // or the stored text is not empty. The encoded and plain rows thus both give "Se7ret", and
        // the third, not encoded and empty, gives "".
        EXPECT_EQ(ReadAdminPassword(*dm.OptTable), c.encrypted || *c.stored ? "Se7ret" : "");
        TFmGetPassword box(*dm.OptTable);
        EXPECT_EQ(box.windowTitle(), "Lock Application");
        EXPECT_EQ(box.ebPwd->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(box.btnOk->isEnabled());
        EXPECT_TRUE(box.btnOk->isDefault());
        box.show();
        for (const auto& [text, enabled] : c.typing) {
            // Without clear() the keys would be added to the previous text, and the second encoded
            // step would leave "se7retSe7ret" in the box. An empty text sends no key at all, so
            // that step checks the cleared box.
            box.ebPwd->clear();
            QTest::keyClicks(box.ebPwd, text);
            EXPECT_EQ(box.btnOk->isEnabled(), enabled) << "typed '" << text << "'";
        }
        kvtest::screenshot(box, std::string("lock_password_") + c.name);
        box.btnCancel->click();
        EXPECT_EQ(box.result(), QDialog::Rejected);
        dm.closeAll();
    }
}

// The password box of a locked window says that it unlocks; the lock's own box keeps its text.
TEST(SmallWindows, ThePasswordBoxOfALockedWindowSaysItUnlocks) {
    kvtest::uiApp();
    kvtest::DataFolder data;
    kv::db::Tdm dm;
    dm.setDataFolder(data.path());
    // Joins the texts of all labels below the dialog at any depth, so the checks do not depend on
    // which label holds the message.
    auto texts = [](QDialog& d) {
        std::string all;
        for (auto* l : d.findChildren<QLabel*>()) all += l->text().toStdString() + "\n";
        return all;
    };
    {
        // The inner block destroys both boxes before closeAll() runs on the data module whose
        // table they were given.
        TFmGetPassword lock(*dm.OptTable);
        EXPECT_EQ(lock.windowTitle(), "Lock Application");
        EXPECT_NE(texts(lock).find("This will lock the fax server.  While it is locked"), std::string::npos);
        // The third argument makes this the unlocking box; the lock's own box above leaves it out
        // and gets the default.
        TFmGetPassword unlock(*dm.OptTable, nullptr, true);
        EXPECT_EQ(unlock.windowTitle(), "Unlock Application");
        EXPECT_NE(texts(unlock).find("This will unlock the fax server."), std::string::npos);
        // The unlocking text must replace the locking one, not stand beside it.
        EXPECT_EQ(texts(unlock).find("This will lock"), std::string::npos);
        unlock.show();
        kvtest::screenshot(unlock, "unlock_password");
    }
    dm.closeAll();
}

// A missing options row reads as an empty password instead of failing, and PasswordMatches accepts
// nothing for an empty password.
TEST(SmallWindows, PasswordOfAnOptionsTableWithoutRowIsEmpty) {
    kvtest::DataFolder data;
    kvtest::RawConn(data.path() / "kvsoptions.dat").exec("DELETE FROM kvsoptions");
    kv::db::Tdm dm;
    dm.setDataFolder(data.path());
    EXPECT_EQ(ReadAdminPassword(*dm.OptTable), "");
    dm.closeAll();
}

// Each character 10 units wide, "..." as three of them.
int tenPerCharacter(const std::string& s) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and add nothing, so a two-byte letter
    // followed by "..." measures 10 + 30 = 40, not 50.
    int n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n += 10;
    return n;
}

// The path type keeps the last part with its separator and cuts before it: at 190, "/srv/fa" (70),
// "..." (30) and "/Archives" (90) fill the width exactly. At 50 the result is still 120 wide,
// since the last part is never cut. Without a separator the middle goes: "abc...nop" is 90.
TEST(EllipsLabel, TextsAreShortenedAsTheirTypeSays) {
    struct Case {
        const char* text;
        TEllipsType type;
        int width;
        const char* drawn;
    };
    // A text exactly as wide as the limit counts as fitting: the first is 13 characters in 130.
    // The end type keeps as much of the start as leaves room for the dots: at 100 that is seven
    // characters, the space included, plus 30. At 20 the dots alone remain, although they are 30
    // wide. Two-byte letters are kept or dropped whole.
    const Case cases[] = {
        {"/srv/fax/data", TEllipsType::etPathEllips, 130, "/srv/fax/data"},  // fits
        {"/srv/fax/data", TEllipsType::etNone, 50, "/srv/fax/data"},         // clipped by the drawing
        {"Backup of the data folder", TEllipsType::etEndEllips, 100, "Backup ..."},
        {"Backup", TEllipsType::etEndEllips, 20, "..."},
        {"/srv/faxserver/data/Archives", TEllipsType::etPathEllips, 190, "/srv/fa.../Archives"},
        {"/srv/faxserver/data/Archives", TEllipsType::etPathEllips, 50, ".../Archives"},
        {"C:\\Korvel\\Data\\Backup", TEllipsType::etPathEllips, 140, "C:\\K...\\Backup"},
        {"abcdefghijklmnop", TEllipsType::etPathEllips, 90, "abc...nop"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9/\xC3\xA9s", TEllipsType::etPathEllips, 70, "\xC3\xA9.../\xC3\xA9s"},
        {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9", TEllipsType::etEndEllips, 60, "\xC3\xA9t\xC3\xA9..."},
    };
    // The measuring function is passed in, so these results depend on no installed font and need
    // no application object.
    for (const auto& c : cases)
        EXPECT_EQ(EllipsText(c.text, c.type, c.width, tenPerCharacter), c.drawn) << c.text << " in " << c.width;
}

QImage render(QWidget& w) {
    // grab() renders a widget that was never shown, so the label tests need no window. RGB32
    // pixels are opaque, which lets them compare equal to the plain Qt colours.
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The bounding box of the pixels of one colour.
QRect inkOf(const QImage& img, QColor colour) {
    // Uniting with a null rectangle gives the other one, so the first matching pixel starts the
    // box. Pixels at (3,4) and (5,9) give left 3, top 4, right 5, bottom 9. With no match the box
    // stays null and isEmpty() is true.
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == colour) box |= QRect(x, y, 1, 1);
    return box;
}

// Without a parent the label belongs to the caller, and the tests put it in a unique_ptr at once.
TEllipsLabel* paintedLabel(const QString& text, QWidget* parent = nullptr) {
    auto* label = new TEllipsLabel(text, parent);
    QFont f("DejaVu Sans", 14);
    // inkOf matches colours exactly. Smoothed glyph edges would be blends of text and background,
    // which it would miss, so the measured boxes would be too small.
    f.setStyleStrategy(QFont::NoAntialias);
    label->setFont(f);
    QPalette pal = label->palette();
    // A disabled label takes its colours from the Disabled group and an enabled one from Active or
    // Inactive, depending on its window, so all three are set. Each role has a colour of its own,
    // which tells from a pixel what painted it.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, Qt::white);
        pal.setColor(group, QPalette::WindowText, Qt::black);
        pal.setColor(group, QPalette::Light, Qt::red);
        pal.setColor(group, QPalette::Dark, Qt::blue);
    }
    label->setPalette(pal);
    label->setAutoFillBackground(true);
    return label;
}

TEST(EllipsLabel, ADisabledCaptionIsDrawnTwiceOnePixelApart) {
    kvtest::uiApp();
    std::unique_ptr<TEllipsLabel> label(paintedLabel("Il"));
    label->resize(80, 30);
    label->setEnabled(false);
    const QImage img = render(*label);
    const QRect shadow = inkOf(img, Qt::blue), highlight = inkOf(img, Qt::red);
    ASSERT_FALSE(shadow.isEmpty());
    ASSERT_FALSE(highlight.isEmpty());
    // The right and bottom edges are compared because there the highlight sticks out beyond the
    // shadow, so the shadow cannot cover it.
    EXPECT_EQ(highlight.right(), shadow.right() + 1);
    EXPECT_EQ(highlight.bottom(), shadow.bottom() + 1);
    EXPECT_TRUE(inkOf(img, Qt::black).isEmpty());

    label->setEnabled(true);
    const QImage enabled = render(*label);
    EXPECT_EQ(inkOf(enabled, Qt::black), shadow);  // drawn once, where the shadow was
    EXPECT_TRUE(inkOf(enabled, Qt::red).isEmpty());
    EXPECT_TRUE(inkOf(enabled, Qt::blue).isEmpty());
}

TEST(EllipsLabel, WithoutWrapTheCaptionStaysOnOneLineClippedAtTheEdge) {
    kvtest::uiApp();
    std::unique_ptr<TEllipsLabel> label(paintedLabel("/srv/faxserver/data/Archives/Default Archive/kvssent"));
    // Aligned to the top, a single line stays within one line height, while a wrapped second line
    // would put ink below it. The 80 pixels of height leave room for such a line to be seen.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->resize(120, 80);
    const int lineHeight = QFontMetrics(label->font()).height();
    const QRect ink = inkOf(render(*label), Qt::black);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_LE(ink.bottom(), label->contentsRect().top() + lineHeight);
    EXPECT_GE(ink.right(), label->width() - 8);  // runs on to the edge
    EXPECT_EQ(label->drawnText(), label->text());

    label->setEllipsType(TEllipsType::etPathEllips);
    EXPECT_TRUE(label->drawnText().startsWith("/"));
    EXPECT_TRUE(label->drawnText().endsWith(".../kvssent")) << label->drawnText().toStdString();
    label->setEllipsType(TEllipsType::etEndEllips);
    EXPECT_TRUE(label->drawnText().endsWith("...")) << label->drawnText().toStdString();
    // The shortened text is measured in the label's real font, so it must truly fit and not just
    // end in dots.
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->drawnText()), label->contentsRect().width());

    // The end type is still set here, so it is wrapping that brings the whole text back.
    label->setWordWrap(true);
    EXPECT_EQ(label->drawnText(), label->text());  // wrapped text is not shortened
}

TEST(EllipsLabel, AnAmpersandIsDrawnUnlessItMarksTheAccelerator) {
    kvtest::uiApp();
    std::unique_ptr<TEllipsLabel> label(paintedLabel("R&D"));
    label->resize(120, 30);
    // Three ink widths are compared: "R&D" with its ampersand drawn, the same text with the
    // ampersand taken as the mark for the D, and a plain "RD". The second must be narrower than
    // the first and about equal to the third.
    const int drawn = inkOf(render(*label), Qt::black).width();
    label->setShowAccelChar(true);
    const int marked = inkOf(render(*label), Qt::black).width();
    std::unique_ptr<TEllipsLabel> plain(paintedLabel("RD"));
    plain->resize(120, 30);
    EXPECT_GT(drawn, marked);
    EXPECT_NEAR(marked, inkOf(render(*plain), Qt::black).width(), 2);  // the underline may reach past the D
}

TEST(EllipsLabel, ThreeKindsSideBySide) {
    kvtest::uiApp();
    QWidget panel;
    panel.setWindowTitle("Folder labels");
    auto* layout = new QVBoxLayout(&panel);
    const QString path = "/srv/faxserver/data/Archives/Default Archive";
    for (auto type : {TEllipsType::etNone, TEllipsType::etEndEllips, TEllipsType::etPathEllips}) {
        // The panel is the parent of its labels and layout and deletes them when it goes, so
        // nothing here is freed by hand.
        auto* label = new TEllipsLabel(path, &panel);
        label->setEllipsType(type);
        label->setFrameShape(QFrame::StyledPanel);
        // A label may otherwise ask for the full width of its text, and the layout would then keep
        // the panel wider than the 220 pixels set below, leaving nothing to shorten.
        label->setMinimumWidth(10);
        layout->addWidget(label);
    }
    auto* disabled = new TEllipsLabel("Disabled label", &panel);
    disabled->setEnabled(false);
    layout->addWidget(disabled);
    panel.resize(220, 140);
    panel.show();
    kvtest::screenshot(panel, "ellipslabel");
    // The items come in the order of the loop above, so index 0 is etNone and must give the whole
    // path, while 1 and 2 must be shortened. The disabled label at index 3 is only in the picture.
    for (int i = 0; i < 3; ++i) {
        const auto* label = static_cast<TEllipsLabel*>(layout->itemAt(i)->widget());
        EXPECT_EQ(label->drawnText() == path, i == 0) << i;
    }
}

}  // namespace
