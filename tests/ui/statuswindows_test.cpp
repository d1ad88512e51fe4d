// The send and receive status windows as the program shows them: the server on two
// emulated modems, its status windows given the desktop's widgets. During a call both
// windows are up, staggered by modem number and filled by the call; the send window's
// Cancel ends the call as the user's cancel; afterwards only fresh hidden windows remain.
// In silent mode no window comes up at all.
#include "../server/coverpage_support.h"
#include "../server/e2e_fixture.h"
#include "ui_support.h"

#include "server/core/incoming.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"
#include "ui/modemviews.h"
#include "ui/sendstatusview.h"
#include "ui/statuswindows.h"

#include <QApplication>

#include <csignal>
#include <set>

namespace kvtest {
namespace {

using kv::ui::ReceiverStatusWindow;
using kv::ui::SendStatusView;

// The shown window of kind W with this caption; null when none is up.
template <class W>
W* shownWindow(const QString& caption) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = dynamic_cast<W*>(w); v && v->isVisible() && v->windowTitle() == caption) return v;
    return nullptr;
}

class StatusWindowsOnEmulator : public ServerRig {
protected:
    // The server of this process with the desktop's status windows.
    void wire(InProcessServer& s) {
        s.w.senderStatusView = [this](kv::server::TSenderStatus& m) { return kv::ui::MakeSendStatusWindow(m, &owner); };
        s.w.receiverStatusView = [this](kv::server::TReceiverStatus& m) {
            return kv::ui::MakeReceiveStatusWindow(m, &owner);
        };
    }
    std::string sentResult(int job) {
        auto r = rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
        return r.size() == 1 ? r[0][0].asString() : std::string();
    }
    bool inProgress(int job) {
        auto r = rows("jobs", "SELECT JOB_ISINPROGRESS FROM jobs WHERE JOB_INDEX = ?", {job});
        return !r.empty() && r[0][0].asBool();
    }

    QApplication& app = uiApp();
    QWidget owner;  // goes after the server, which lets its windows go first
};

TEST_F(StatusWindowsOnEmulator, ShownFilledAndCancelledDuringTheCallHiddenInSilentMode) {
    std::string text;
    for (int line = 0; line < 50; ++line) text += "Line " + std::to_string(line) + " of a page that the call sends.\n";
    writeFile(dir / "document.txt", text + "\f" + text + "\f" + text);
    InProcessServer s;
    wire(s);
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const auto send = [&] {
        return submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                       (dir / "document.txt").string()});
    };
    const int job = send();
    ASSERT_GT(job, 0);

    // The Fax Jobs page is refreshed while the job is on the line, so it shows it in progress.
    bool refreshedOnTheLine = false;
    s.view.onCall = [&](const std::string& call) {
        if (call != "RefreshActiveGrid") return;
        const auto* sender = s.w.modems().FindSenderByModem(1);
        if (sender && sender->InUse && !sender->FaxFinished && inProgress(job)) refreshedOnTheLine = true;
    };

    // Mid-call: both windows up, and the page, byte and clock labels moving with the call.
    SendStatusView* sendWin = nullptr;
    ReceiverStatusWindow* recvWin = nullptr;
    std::set<QString> sentBytes, sentPages, receivedBytes, receivedPages;
    bool clockRan = false, countdownShown = false;
    const bool midCall = s.until(
        [&] {
            sendWin = shownWindow<SendStatusView>("Fax Sender on Modem 1");
            recvWin = shownWindow<ReceiverStatusWindow>("Fax Receiver on Modem 2");
            if (sendWin) {
                sentBytes.insert(sendWin->value("Bytes Sent:")->text());
                sentPages.insert(sendWin->value("Page:")->text());
                clockRan = clockRan || sendWin->elapsed()->text() != "  00:00:00  ";
            }
            if (recvWin) {
                receivedBytes.insert(recvWin->label("lblBytesReceived")->text());
                receivedPages.insert(recvWin->label("lblCurrentPage")->text());
                countdownShown = countdownShown || recvWin->label("Label12")->isVisible();
            }
            // Pictured once the second page's data is moving in both windows.
            return sendWin && recvWin && sentPages.count("2") && receivedPages.count("2") && clockRan &&
                   sendWin->value("Page:")->text() == "2" && sendWin->value("Bytes Sent:")->text() != "0" &&
                   recvWin->label("lblCurrentPage")->text() == "2" &&
                   !recvWin->label("lblBytesReceived")->text().isEmpty();
        },
        300s);
    ASSERT_TRUE(midCall) << s.log() << sim.transcript("a");
    screenshot(*sendWin, "status_send_midcall");
    screenshot(*recvWin, "status_receive_midcall");
    EXPECT_GE(sentBytes.size(), 3u);
    EXPECT_GE(receivedBytes.size(), 3u);
    EXPECT_TRUE(sentPages.count("1"));
    EXPECT_TRUE(receivedPages.count("1"));
    EXPECT_TRUE(countdownShown);
    EXPECT_EQ(sendWin->value("Phone:")->text(), "200");
    EXPECT_EQ(sendWin->value("Job #:")->text(), QString::number(job));
    EXPECT_EQ(recvWin->label("lblReceivingFrom")->text(), "100");
    // Staggered by modem number: the sender right and down of its place, the receiver up and
    // left of the screen's bottom right corner.
    using S = kv::server::TSenderStatus;
    using R = kv::server::TReceiverStatus;
    EXPECT_EQ(sendWin->pos(), QPoint(S::kDesignedLeft + 20, S::kDesignedTop + 20));
    EXPECT_EQ(recvWin->pos(), QPoint(R::ScreenWidth - R::kWidth - 20, R::ScreenHeight - R::kHeight - 20));
    EXPECT_TRUE(refreshedOnTheLine);
    s.view.onCall = nullptr;

    // The user's Cancel ends the call as the user's cancel, not tried again.
    ASSERT_TRUE(sendWin->cancelButton()->isEnabled());
    sendWin->cancelButton()->click();
    ASSERT_TRUE(s.until([&] { return !sentResult(job).empty(); }, 120s)) << s.log();
    EXPECT_EQ(sentResult(job), "Cancel requested");
    // Both windows are replaced by fresh hidden ones; the receiver's stays where it belongs.
    ASSERT_TRUE(s.until(
        [&] {
            return !shownWindow<SendStatusView>("Fax Sender on Modem 1") &&
                   !shownWindow<ReceiverStatusWindow>("Fax Receiver on Modem 2") &&
                   !s.w.modems().FindSenderByModem(1)->InUse && !s.w.modems().FindReceiverByModem(2)->InUse;
        },
        120s))
        << s.log();
    EXPECT_FALSE(s.w.modems().FindSenderByModem(1)->StatusWindow->Showing);
    EXPECT_EQ(s.w.modems().FindSenderByModem(1)->StatusWindow->lblBytesSent, "");
    EXPECT_EQ(s.w.modems().FindReceiverByModem(2)->StatusWindow->HomeLeft, R::ScreenWidth - R::kWidth - 20);

    // Silent mode: the next call runs with no window shown.
    {
        auto& o = kv::server::IncomingOptions(*s.w.dm().OptTable);
        ASSERT_TRUE(o.edit());
        o.set("OPTS_USESILENTMODE", true);
        o.post();
    }
    const int quiet = send();
    ASSERT_GT(quiet, 0);
    bool anyShown = false, paging = false;
    ASSERT_TRUE(s.until(
        [&] {
            anyShown = anyShown || shownWindow<SendStatusView>("Fax Sender on Modem 1") ||
                       shownWindow<ReceiverStatusWindow>("Fax Receiver on Modem 2");
            auto* sender = s.w.modems().FindSenderByModem(1);
            if (!paging && sender && sender->InUse && sender->StatusWindow &&
                sender->StatusWindow->StatusText == kv::server::TSenderStatus::kSendingPageData) {
                paging = true;
                sender->StatusWindow->btnCancelClick();  // the model's Cancel: no window to press it in
            }
            return !sentResult(quiet).empty();
        },
        300s))
        << s.log();
    EXPECT_TRUE(paging);
    EXPECT_FALSE(anyShown);
    EXPECT_TRUE(s.endSession(60s));
}

// A cover page and a one-page document are two pages on the line. While the cover's data
// go out (most of a minute for this cover) the window shows page 1 of 2 with its byte count and
// bar moving; page 2 comes up only once the cover has gone.
TEST_F(StatusWindowsOnEmulator, CoverAndOnePageShowPageOneOfTwoMovingDuringItsData) {
    const auto tpl = coverTemplate([](TpfWriter& t) {
        for (int line = 0; line < 40; ++line)
            staticText(t, "Line" + std::to_string(line), 20, 20 + 20 * line,
                       "Cover line " + std::to_string(line) + " with enough words to carry some ink across");
    });
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));
    writeFile(dir / "document.txt", "The one page of the document.\n");
    InProcessServer s;
    wire(s);
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                            (dir / "document.txt").string(), "--cover", (dir / "cover.fcp").string()});
    ASSERT_GT(job, 0);

    SendStatusView* win = nullptr;
    std::vector<std::string> pagesSeen;  // "page of total" while page data show, in order
    std::set<QString> coverBytes;
    std::set<int> coverBars;
    QString coverLength;
    bool pictured = false, recvPictured = false;
    const bool secondPage = s.until(
        [&] {
            if (!recvPictured)
                if (auto* recv = shownWindow<ReceiverStatusWindow>("Fax Receiver on Modem 2")) {
                    screenshot(*recv, "status_recv_cover");
                    recvPictured = true;
                }
            win = shownWindow<SendStatusView>("Fax Sender on Modem 1");
            if (!win || win->status()->text() != QString::fromUtf8(kv::server::TSenderStatus::kSendingPageData)) return false;
            const QString page = win->value("Page:")->text(), of = win->value("of")->text();
            const std::string seen = page.toStdString() + " of " + of.toStdString();
            if (pagesSeen.empty() || pagesSeen.back() != seen) pagesSeen.push_back(seen);
            if (page == "1") {
                coverBytes.insert(win->value("Bytes Sent:")->text());
                coverBars.insert(win->progress()->value());
                coverLength = win->value("Page Length:")->text();
                // Pictured mid-page, once the count has moved a few times.
                if (!pictured && coverBytes.size() >= 3 && win->progress()->value() > 0 &&
                    win->progress()->value() < 100) {
                    screenshot(*win, "status_send_cover_midpage");
                    pictured = true;
                }
            }
            return page == "2";
        },
        300s);
    ASSERT_TRUE(secondPage) << s.log() << sim.transcript("a");
    ASSERT_FALSE(pagesSeen.empty());
    EXPECT_EQ(pagesSeen.front(), "1 of 2");
    EXPECT_EQ(pagesSeen, (std::vector<std::string>{"1 of 2", "2 of 2"}));
    EXPECT_TRUE(pictured);
    // Counts on the way through the cover: more than its start and its end.
    coverBytes.erase("0");
    coverBytes.erase(coverLength);
    EXPECT_GE(coverBytes.size(), 2u) << coverLength.toStdString();
    coverBars.erase(0);
    coverBars.erase(100);
    EXPECT_GE(coverBars.size(), 2u);
    ASSERT_TRUE(s.until([&] { return !sentResult(job).empty(); }, 300s)) << s.log();
    EXPECT_EQ(sentResult(job), "OK");
    EXPECT_TRUE(s.endSession(60s));
}

// The program itself with a display: its call brings up both windows and ends with the
// program still well; SIGTERM then ends it.
TEST_F(StatusWindowsOnEmulator, TheProgramWithADisplayShowsThemDuringItsCall) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess server;
    const fs::path out = dir / "kvserver.out";
    server.start({"/usr/bin/env", "DISPLAY=:kvtest", "QT_QPA_PLATFORM=offscreen", (programDir() / "kvserver").string()},
                 out);
    ASSERT_TRUE(waitFor(server, out, "Startup Sequence Complete", 120s)) << readFile(out);
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    EXPECT_TRUE(waitFor(server, out, "Fax Sender on Modem 1: window shown", 120s)) << readFile(out);
    EXPECT_TRUE(waitFor(server, out, "Fax Receiver on Modem 2: window shown", 120s)) << readFile(out);
    bool sent = false;
    for (int i = 0; i < 3000 && !sent && !server.exited(); ++i) {
        sent = !sentResult(job).empty();
        if (!sent) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(sentResult(job), "OK") << readFile(out);
    ::kill(server.pid(), SIGTERM);
    for (int i = 0; i < 600 && !server.exited(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(server.exited()) << readFile(out);
    EXPECT_EQ(server.exitCode(), 0) << readFile(out);
    const std::string log = readFile(out);
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    // Each window says so once for its call, however often the call changed it.
    const auto times = [&log](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(times("Fax Sender on Modem 1: window shown"), 1u) << log;
    EXPECT_EQ(times("Fax Receiver on Modem 2: window shown"), 1u) << log;
}

}  // namespace
}  // namespace kvtest
