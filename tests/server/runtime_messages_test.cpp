// The message table, record ownership on failed posts, and the thread window's handling of
// log lines, quit acknowledgements, busy and idle reports and ready reports.
#include "runtime_fixture.h"

#include "common/threadmsgs.h"

namespace kvtest {
namespace {

using kv::server::MessageDirection;
using D = MessageDirection;

// Pins the numbers, names and receivers that threads and windows share. The expected numbers are
// all distinct, so finding each of them in a table of equal size proves that the table has no
// further entry. A new message must be added here as well, or the size check fails.
TEST(MessageTable, HoldsEveryNumberWithItsNameAndReceiver) {
    struct Row {
        uint32_t number;
        const char* name;
        D direction;
    };
    const Row expected[] = {
        {1126, "WM_RECEIVESTATUS", D::ToMainWindow},      {1127, "WM_SENDFINISHED", D::ToMainWindow},
        {1128, "WM_RECEIVEFINISHED", D::ToMainWindow},    {1131, "WM_RESTARTRECEIVER", D::ToMainWindow},
        {1132, "WM_SHOWSERVER", D::ToMainWindow},         {1133, "WM_FORWARDTOFAX", D::ToMainWindow},
        {1137, "WM_SENDAVAILABLEFAXES", D::ToMainWindow}, {1164, "WM_REFRESHTREESELECTION", D::ToMainWindow},
        {1186, "WM_RECEIVELOG", D::ToMainWindow},

        {1026, "WM_PRINTINCOMING", D::ToThreadWindow},    {1138, "WM_PRINTOUTGOING", D::ToThreadWindow},
        {1140, "WM_FORWARDTOEMAIL", D::ToThreadWindow},   {1142, "WM_OUTSERIALCHANGED", D::ToThreadWindow},
        {1143, "WM_REFRESHGRID", D::ToThreadWindow},      {1145, "WM_NOTIFYSUBMITTER", D::ToThreadWindow},
        {1147, "WM_THREADBUSY", D::ToThreadWindow},       {1148, "WM_THREADIDLE", D::ToThreadWindow},
        {1149, "WM_REFRESHFAXGRID", D::ToThreadWindow},   {1152, "WM_BACKUPCOMPLETE", D::ToThreadWindow},
        {1153, "WM_BACKUPFAILED", D::ToThreadWindow},     {1154, "WM_BACKUPREADY", D::ToThreadWindow},
        {1155, "WM_PURGEINREADY", D::ToThreadWindow},     {1156, "WM_PURGEOUTREADY", D::ToThreadWindow},
        {1159, "WM_PURGEINCOMPLETE", D::ToThreadWindow},  {1160, "WM_PURGEOUTCOMPLETE", D::ToThreadWindow},
        {1162, "WM_ARCHIVEREADY", D::ToThreadWindow},     {1163, "WM_ARCHIVECOMPLETE", D::ToThreadWindow},
        {1169, "WM_THREADMESSAGE", D::ToThreadWindow},    {1172, "WM_RAJOBPOSTED", D::ToThreadWindow},
        {1173, "WM_RAREADY", D::ToThreadWindow},          {1174, "WM_RACOMPLETE", D::ToThreadWindow},
        {1177, "WM_FORWARDMAILRESULT", D::ToThreadWindow}, {1183, "WM_HTMLREADY", D::ToThreadWindow},
        {1184, "WM_HTMLFINISHED", D::ToThreadWindow},     {1185, "WM_RECVUPDATED", D::ToThreadWindow},

        {1139, "WM_UPDATERECVINTHREAD", D::ToWorker},     {1141, "WM_UPDATESENTINTHREAD", D::ToWorker},
        {1146, "WM_UPDATEPROPERTIES", D::ToWorker},       {1151, "WM_STARTBACKUP", D::ToWorker},
        {1157, "WM_STARTPURGEOUT", D::ToWorker},          {1158, "WM_STARTPURGEIN", D::ToWorker},
        {1161, "WM_AUTOARCHIVE", D::ToWorker},            {1170, "WM_PROCESSREMOTEMAIL", D::ToWorker},
        {1176, "WM_FORWARDMAIL", D::ToWorker},            {1178, "WM_ADDPRINTJOB", D::ToWorker},
        {1179, "WM_MAILCONFIRMATION", D::ToWorker},       {1180, "WM_PROCESSPRINTJOBS", D::ToWorker},
        {1182, "WM_UPDATEHTMLREPORT", D::ToWorker},       {0x0012, "WM_QUIT", D::ToWorker},
    };
    ASSERT_EQ(std::size(expected), kv::server::kThreadMessages.size());
    for (const auto& e : expected) {
        const auto* m = kv::server::findThreadMessage(e.number);
        // Stops at an unknown number, because the lines after it read through the pointer.
        ASSERT_NE(m, nullptr) << e.number;
        EXPECT_EQ(m->name, e.name) << e.number;
        EXPECT_EQ(m->direction, e.direction) << e.name;
    }
    // 1150 is a gap between WM_REFRESHFAXGRID (1149) and WM_STARTBACKUP (1151); the lookup has to
    // answer null there and not a neighbour.
    EXPECT_EQ(kv::server::findThreadMessage(1150), nullptr);
    // WM_USER is 1024, so 1024 + 108 gives the 1132 listed above.
    EXPECT_EQ(kv::server::WM_SHOWSERVER, kv::server::WM_USER + 108);
    // The ready reports of backup (1154) and archive (1162) are sent, with the worker waiting for
    // the answer; the one of the remote assistant (1173) is merely posted. The fakes' sendReady
    // values follow the same split.
    EXPECT_TRUE(kv::server::isSentReport(1154));
    EXPECT_TRUE(kv::server::isSentReport(1162));
    EXPECT_FALSE(kv::server::isSentReport(1173));
}

// A log line that counts when it is freed.
struct CountedLine : kv::server::TThreadMessage {
    // A reference to the test's counter, which must outlive every line made with it. It is atomic
    // because a record may be freed on a worker's thread.
    std::atomic<int>& freed;
    explicit CountedLine(std::atomic<int>& f) : TThreadMessage("Mailer Thread", "line"), freed(f) {}
    // Overrides a virtual destructor, so the count also rises when the record is freed through a
    // pointer to its base.
    ~CountedLine() override { ++freed; }
};

// Follows one record through each way a post can fail: a removed target, an ended worker and a
// destroyed window. The counter rises by one each time, so a leaked record shows as a count too
// low and the final value is 3.
TEST_F(RuntimeTest, RecordsOfFailedPostsAreFreedAndReported) {
    std::atomic<int> freed{0};
    // A target that is gone.
    const auto gone = loop.addTarget("gone", [](Message&) { return 0; });
    loop.removeTarget(gone);
    // The record moves into the message, so after a refusal the caller has nothing left to free.
    // The count is already 1 when the statement ends.
    EXPECT_FALSE(loop.post(gone, Message(kv::server::WM_THREADMESSAGE, 0, 0, std::make_unique<CountedLine>(freed))));
    EXPECT_EQ(freed.load(), 1);

    // A worker that has ended: the timer's work message is refused, freed and logged.
    w->workers().StartPurgeIncomingThread();
    auto purge = fakes.last("purgein");
    ASSERT_TRUE(purge);
    purge->quit();
    // Not dispatching meanwhile: its ready report stays queued until the thread has ended.
    for (int i = 0; i < 10000 && !purge->finished(); ++i) std::this_thread::sleep_for(1ms);
    // The wait above gives up after 10000 sleeps of 1 ms, about ten seconds. Without a finished
    // thread the next post could be accepted, and the test would prove nothing.
    ASSERT_TRUE(purge->finished());
    EXPECT_FALSE(purge->post(Message(kv::server::WM_STARTPURGEIN, 0, 0, std::make_unique<CountedLine>(freed))));
    EXPECT_EQ(freed.load(), 2);

    // The ready report now finds a thread that cannot take WM_STARTPURGEIN.
    ASSERT_TRUE(settle([&] { return !w->threadMessages.nodes().empty(); }));
    // The fake posted its ready report before it ended. Dispatching it makes the window answer
    // with WM_STARTPURGEIN, which the ended thread refuses, and the refusal goes to the message
    // log. The log must not be empty for back() to be valid.
    ASSERT_FALSE(w->messageLog.lines().empty());
    // Looks for the text inside the line, since a log line begins with its time stamp.
    EXPECT_NE(w->messageLog.lines().back().find("WM_STARTPURGEIN not delivered"), std::string::npos);

    // A line posted after the main window went is freed with the thread window.
    const auto window = w->ThreadWindow;
    // The window's number was copied beforehand, as it cannot be read from the main window once
    // that is gone. The threads stop first so that none is left reporting to a destroyed window.
    w->workers().StopAllThreads(10s);
    w.reset();
    EXPECT_FALSE(loop.post(window, Message(kv::server::WM_THREADMESSAGE, 0, 0, std::make_unique<CountedLine>(freed))));
    EXPECT_EQ(freed.load(), 3);
    // TearDown calls through w, so a window has to exist again. It gets no wall clock from the
    // rig, which does not matter for merely stopping threads.
    w = std::make_unique<kv::server::TFmKVServer2Main>(
        kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
}

// No worker is started here: the posted log lines alone have to raise the flags. Each case
// compares the four flags before and after its line, so a line that raises the wrong one is caught
// too.
TEST_F(RuntimeTest, QuitAcknowledgedEndsTheWaitOnlyForTheFourAwaitedSources) {
    using Thread = WorkerThread;
    struct Case {
        const char* source;
        const char* text;
        std::optional<Thread> flag;  // none: no flag may change
    };
    auto& k = w->workers();
    // The first four lines each raise the flag of their own source. The backup thread's
    // acknowledgement has another wording, and the sent fax updater uses the right words but is
    // not an awaited source.
    const Case cases[] = {
        {"Mailer Thread", "Quit Acknowledged", Thread::Mailer},
        {"Auto Archive Thread", "Quit Acknowledged", Thread::Archive},
        {"Remote Assistant", "Quit Acknowledged", Thread::RemoteAssistant},
        {"Html Report Updater", "Quit Acknowledged", Thread::Html},
        {"Auto Backup Thread", "WM_QUIT Acknowledged", std::nullopt},
        {"Sent Fax Updater Thread[1]", "Quit Acknowledged", std::nullopt},
        {"Mailer Thread", "quit acknowledged", std::nullopt},
    };
    const Thread awaited[] = {Thread::Mailer, Thread::Archive, Thread::RemoteAssistant, Thread::Html};
    // Returns a copy of the flags, so the state before a line can still be compared after the line
    // was handled.
    auto acknowledged = [&] {
        std::map<Thread, bool> out;
        for (auto t : awaited) out[t] = k.State(t).quitAcknowledged;
        return out;
    };
    // Flags are not cleared between cases and pile up; the expected "before" of false holds
    // because each awaited source raises its flag only once in the list.
    for (const auto& c : cases) {
        const auto before = acknowledged();
        ASSERT_TRUE(kv::server::PostThreadMessage(loop, w->ThreadWindow, c.source, c.text));
        // Posting only queues the line; the flags and the thread's node change when the loop
        // dispatches it.
        loop.processPending();
        const auto after = acknowledged();
        for (auto t : awaited) {
            // An empty optional equals no thread, so a case without a flag takes the other branch
            // for all four and demands that nothing changed.
            if (c.flag == t) {
                EXPECT_FALSE(before.at(t)) << c.source;
                EXPECT_TRUE(after.at(t)) << c.source << " / " << c.text;
            } else {
                EXPECT_EQ(after.at(t), before.at(t)) << c.source << " / " << c.text;
            }
        }
        // Whether or not it raises a flag, the line must still appear under its source as the
        // newest row.
        const auto& node = w->threadMessages.FindThreadNode(c.source);
        ASSERT_FALSE(node.rows.empty());
        EXPECT_EQ(node.rows.back().text, c.text);
    }
}

TEST_F(RuntimeTest, BusyAndIdleReportsShowInTheThreadStatus) {
    w->workers().StartMailerThread();
    w->workers().StartPrinterThread();
    // Busy and idle reports carry the thread's id and no name, so the window has to find the
    // matching status row by that id.
    const auto mailerId = static_cast<intptr_t>(w->workers().State(WorkerThread::Mailer).thread->threadId());
    loop.post(w->ThreadWindow, Message(kv::server::WM_THREADBUSY, mailerId));
    loop.processPending();
    // Guards the indexing below; rows exist for threads that were never started as well.
    ASSERT_GE(w->threadStatus.rows().size(), 8u);
    const auto& mailer = w->threadStatus.rows()[0];
    EXPECT_EQ(mailer.thread, "Mailer Thread");
    EXPECT_EQ(mailer.id, std::to_string(mailerId));
    EXPECT_EQ(mailer.status, "Busy");
    EXPECT_TRUE(mailer.busy());
    // The printer runs too but sent no report, so only the row with the reported id may turn busy.
    // The third row's thread was not started and therefore shows "nil" and "Unassigned".
    EXPECT_EQ(w->threadStatus.rows()[1].status, "Idle");
    EXPECT_EQ(w->threadStatus.rows()[2].id, "nil");
    EXPECT_EQ(w->threadStatus.rows()[2].status, "Unassigned");
    loop.post(w->ThreadWindow, Message(kv::server::WM_THREADIDLE, mailerId));
    loop.processPending();
    EXPECT_EQ(w->threadStatus.rows()[0].status, "Idle");
}

TEST_F(RuntimeTest, ShowRequestReachesTheWindow) {
    // The main window can be found in the loop by its class name, and the number found must be the
    // one the window itself holds.
    ASSERT_EQ(loop.find(kv::server::TFmKVServer2Main::kClassName), w->MainWindow);
    loop.post(w->MainWindow, Message(kv::server::WM_SHOWSERVER));
    loop.processPending();
    // The whole list of calls is compared, so the request must lead to exactly one call and making
    // the window must not have recorded another.
    EXPECT_EQ(view.calls(), std::vector<std::string>{"ShowMainWindow"});
}

}  // namespace
}  // namespace kvtest
