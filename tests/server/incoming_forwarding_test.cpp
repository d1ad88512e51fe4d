// Fax-to-fax forwarding: rules by receiving modem and rules filtered by the caller's
// digits, time windows with both ends included, one whole jobs row per rule with the fax
// image, and faxes of two modems forwarded at once each to their own rules' numbers.
#include "incoming_fixture.h"

#include "delivery/outcopies.h"
#include "platform/folders.h"
#include "storage/dbdates.h"
#include "storage/zipblob.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

struct Rule {
    std::string number;
    int modem;
    bool selected = true;
    // Window as ISO texts; empty: no window.
    std::string begin = {}, end = {};
    std::vector<std::string> callers = {};  // filter rows
};

class IncomingForwarding : public IncomingTest {
protected:
    void SetUp() override {
        IncomingTest::SetUp();
        setOption("OPTS_ENABLEFORWARDING", true);
    }
    void addRule(const Rule& r) {
        const bool window = !r.begin.empty();
        exec("forwarding",
             "INSERT INTO forwarding (FF_FAXTONUMBER, FF_RECIPIENT, FF_MODEMNUMBER, FF_SELECTED, FF_USEDATETIME, "
             "FF_BEGINDATE, FF_BEGINTIME, FF_ENDDATE, FF_ENDTIME, FF_FILTERED) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {r.number, "To " + r.number, r.modem, r.selected, window,
              window ? kv::db::Value(r.begin.substr(0, 10)) : kv::db::Value(),
              window ? kv::db::Value(r.begin.substr(11)) : kv::db::Value(),
              window ? kv::db::Value(r.end.substr(0, 10)) : kv::db::Value(),
              window ? kv::db::Value(r.end.substr(11)) : kv::db::Value(), !r.callers.empty()});
        const int64_t index = rows({"forwarding"}, "SELECT MAX(FF_INDEX) FROM forwarding")[0][0].asInt();
        for (auto& c : r.callers)
            exec("forwardingfilters", "INSERT INTO forwardingfilters (FN_FROMNUMBER, FN_INDEX) VALUES (?, ?)", {c, index});
    }
    std::vector<kv::db::Row> jobs() {
        return rows({"jobs"},
                    "SELECT JOB_INDEX, JOB_FAXPHONE, JOB_SENDTO, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_ISCOVERONLY, "
                    "JOB_TEMPLATENAME, JOB_DATESUBMITTED, JOB_TIMESUBMITTED, JOB_SENDIMMEDIATELY, JOB_ISINPROGRESS, "
                    "JOB_PROCESSED, JOB_APFBLOB FROM jobs ORDER BY JOB_INDEX");
    }
    std::vector<std::string> numbers() {
        std::vector<std::string> out;
        for (auto& j : jobs()) out.push_back(j["JOB_FAXPHONE"].asString());
        return out;
    }
    // The pages of a job's image, unpacked.
    std::string image(int64_t job) {
        kv::db::Table t(dm.database(), "jobs");
        t.open();
        EXPECT_TRUE(t.locate("JOB_INDEX", job));
        const fs::path out = dir.path() / ("job" + std::to_string(job) + ".apf");
        EXPECT_TRUE(kv::db::ExtractBlobToFile(t, "JOB_APFBLOB", out));
        return readFile(out);
    }
    fs::path forwarding() const { return fs::path(kv::DataPath) / "Forwarding"; }
    bool forwardingEmpty() const { return fs::is_empty(forwarding()); }
    // One good call on modem n, handed on and its forwarding handled.
    void receive(int n, const std::string& csid, int pages = 1, int seed = 1) {
        finishCall(n, csid, receivedFile(n, pages, seed), 0);
        handedOn(fakes.caught().size() + 1);
        loop.processPending();
    }
    // A new run of the server on the same folders: nothing of the old run is kept in memory.
    void restart() {
        for (auto& r : *w->modems().FaxReceivers) w->workers().StopUpdaterThread(r->UpdaterThread);
        ASSERT_TRUE(w->workers().StopAllThreads(std::chrono::seconds(10)).empty());
        w.reset();
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
        w->setNow([this] { return now; });
        w->modems().FaxReceivers.emplace();
    }
    // The lead sheet written for `job` as the send preparation writes it, on sending modem 9.
    std::string leadSheet(int64_t job) {
        auto& senders = w->modems().FaxSenders;
        if (!senders) senders.emplace();
        senders->clear();
        senders->push_back(std::make_unique<kv::server::TFaxSenderRecord>());
        senders->back()->ModemNumber = 9;
        senders->back()->JobIndex = job;
        const std::string path = w->outgoing().WriteForwardLeadSheet(9);
        senders.reset();
        EXPECT_FALSE(path.empty());
        const std::string text = path.empty() ? std::string() : readFile(path);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 61) << text;
        return text;
    }
    fs::path keptList() const { return kv::settingsFolderPath() / "ForwardingJobs.txt"; }
};

TEST_F(IncomingForwarding, RulesOfTheModemMakeOneWholeJobEach) {
    addReceiver(1);
    addRule({"100", 1});
    addRule({"200", 1});
    addRule({"300", 2});                          // another modem's rule
    addRule({"400", 1, false});                   // switched off
    receive(1, "5550100", 2);
    auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    for (auto& j : js) {
        EXPECT_EQ(j["JOB_SUBMITTER"].asString(), "[Server For Forwarding]");
        EXPECT_EQ(j["JOB_SUBMITTERCOMPUTERNAME"].asString(), "[Server For Forwarding]");
        EXPECT_EQ(j["JOB_DATESUBMITTED"].asString(), "2024-03-15");
        EXPECT_EQ(j["JOB_TIMESUBMITTED"].asString(), "10:30:00");
        EXPECT_TRUE(j["JOB_SENDIMMEDIATELY"].asBool());
        EXPECT_FALSE(j["JOB_ISINPROGRESS"].asBool() || j["JOB_PROCESSED"].asBool() || j["JOB_ISCOVERONLY"].asBool());
        EXPECT_FALSE(j["JOB_APFBLOB"].blobBytes().empty());
        auto details = w->incoming().forwardingJobs().ForwardDetailsOfJob(int(j["JOB_INDEX"].asInt()));
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->ForwardCallerId, "5550100");
        EXPECT_EQ(details->ForwardPages, 2);
    }
    EXPECT_EQ(js[0]["JOB_FAXPHONE"].asString(), "100");
    EXPECT_EQ(js[0]["JOB_SENDTO"].asString(), "To 100");
    EXPECT_EQ(js[1]["JOB_FAXPHONE"].asString(), "200");
    EXPECT_TRUE(forwardingEmpty());
}

TEST_F(IncomingForwarding, FilteredRulesAndWindows) {
    addReceiver(1);
    // The hand-off is at 2024-03-15 10:30:00.
    addRule({"closed-before", 1, true, "2024-03-15 08:00:00", "2024-03-15 10:29:59"});
    addRule({"ends-now", 1, true, "2024-03-15 08:00:00", "2024-03-15 10:30:00"});
    addRule({"begins-now", 1, true, "2024-03-15 10:30:00", "2024-03-16 00:00:00"});
    addRule({"filtered-closed", 1, true, "2024-03-14 00:00:00", "2024-03-14 23:59:59", {"5550100"}});
    addRule({"filtered-open", 1, true, "2024-03-15 10:30:00", "2024-03-15 10:30:00", {"5550100"}});
    addRule({"filtered-other", 1, true, "", "", {"999"}});
    addRule({"filtered-modem2", 2, true, "", "", {"5550100"}});  // fires for modem 1's caller too
    addRule({"filtered-off", 1, false, "", "", {"5550100"}});
    addRule({"no-digits", 2, true, "", "", {""}});
    receive(1, "+555-0100");
    // Filtered matches first, in filter order; then the modem's own rules.
    EXPECT_EQ(numbers(), (std::vector<std::string>{"filtered-open", "filtered-modem2", "ends-now", "begins-now"}));

    // A caller without digits matches filter rows holding no number.
    exec("jobs", "DELETE FROM jobs");
    receive(1, "NO DIGITS");
    EXPECT_EQ(numbers(), (std::vector<std::string>{"no-digits", "ends-now", "begins-now"}));

    // No rule takes it: the copy waits in the Forwarding folder.
    exec("jobs", "DELETE FROM jobs");
    now += 1.0 / 86400;
    exec("forwarding", "DELETE FROM forwarding WHERE FF_USEDATETIME = 0 AND FF_FAXTONUMBER <> 'filtered-other'");
    receive(1, "5550100");
    EXPECT_TRUE(numbers() == std::vector<std::string>{"begins-now"});
    exec("jobs", "DELETE FROM jobs");
    exec("forwarding", "DELETE FROM forwarding WHERE FF_FAXTONUMBER = 'begins-now'");
    receive(1, "5550100");
    EXPECT_TRUE(numbers().empty());
    EXPECT_FALSE(forwardingEmpty());
}

TEST_F(IncomingForwarding, OnlyJobsTheServerMadeAreForwardingJobsAlsoAfterARestart) {
    addReceiver(1);
    addRule({"100", 1});
    receive(1, "5550100");
    ASSERT_EQ(jobs().size(), 1u);
    const int made = int(jobs()[0]["JOB_INDEX"].asInt());
    // A client's row with the same submitter texts.
    exec("jobs",
         "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_FAXPHONE, JOB_SENDIMMEDIATELY) "
         "VALUES ('[Server For Forwarding]', '[Server For Forwarding]', '200', 1)");
    const int forged = int(rows({"jobs"}, "SELECT MAX(JOB_INDEX) FROM jobs")[0][0].asInt());
    EXPECT_TRUE(w->incoming().forwardingJobs().IsServerForwardingJob(made));
    EXPECT_FALSE(w->incoming().forwardingJobs().IsServerForwardingJob(forged));

    // What a new run knows: the jobs, kept outside the data folder the clients write.
    w->incoming().forwardingJobs().ForwardedJobs.clear();
    w->incoming().forwardingJobs().ForwardingJobsLoaded = false;
    EXPECT_TRUE(w->incoming().forwardingJobs().IsServerForwardingJob(made));
    EXPECT_FALSE(w->incoming().forwardingJobs().IsServerForwardingJob(forged));
    const fs::path kept = kv::settingsFolderPath() / "ForwardingJobs.txt";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(fs::relative(kept, kv::DataPath).string().rfind("..", 0), std::string::npos);
}

TEST_F(IncomingForwarding, AJobQueuedAcrossARestartKeepsItsLeadSheet) {
    addReceiver(1);
    addRule({"100", 1});
    receive(1, "5550100", 3);
    ASSERT_EQ(jobs().size(), 1u);
    const int64_t made = jobs()[0]["JOB_INDEX"].asInt();
    const std::string before = leadSheet(made);

    restart();
    now += 2.25;  // the sheet tells of the reception, not of the send
    ASSERT_TRUE(w->incoming().forwardingJobs().IsServerForwardingJob(made));
    const std::string sheet = leadSheet(made);
    EXPECT_EQ(sheet, before);
    EXPECT_NE(sheet.find("    Original Received on Friday, March 15, 2024 at 10:30:00\r\n"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("    Original Sender Station ID : 5550100\r\n"), std::string::npos) << sheet;
    EXPECT_NE(sheet.find("    Pages in Original Reception: 3\r\n"), std::string::npos) << sheet;
}

// The caller is whatever the far end announced: it comes back byte for byte after a
// restart, the list keeps one line a job, and the sheet keeps its lines.
TEST_F(IncomingForwarding, AwkwardCallersSurviveARestartWhole) {
    const std::vector<std::string> callers = {
        "",          "A\tB",   "ONE\nTWO",    "CR\rLF\r\nX", "100%", "%41%2",
        "#5 \\ 6", "X\x7fY", "caf\xE9 \xFF", "A\0B"s,  "7\t8\t9\t10"};
    addReceiver(1);
    addRule({"100", 1});
    for (const auto& caller : callers) receive(1, caller);
    const auto js = jobs();
    ASSERT_EQ(js.size(), callers.size());

    restart();
    std::istringstream list(readFile(keptList()));
    std::string line;
    size_t lines = 0;
    while (std::getline(list, line)) lines += line.rfind('#', 0) != 0;
    EXPECT_EQ(lines, callers.size());
    for (size_t i = 0; i < callers.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(callers[i]));
        const int64_t job = js[i]["JOB_INDEX"].asInt();
        const auto* details = w->incoming().forwardingJobs().ForwardDetailsOfJob(job);
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(details->ForwardCallerId, callers[i]);
        EXPECT_EQ(details->ForwardPages, 1);
        EXPECT_DOUBLE_EQ(details->ForwardDate + details->ForwardTime, kv::encodeDateTime({2024, 3, 15, 10, 30, 0}));
        std::string shown = callers[i];
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        EXPECT_NE(leadSheet(job).find("    Original Sender Station ID : " + shown + "\r\n"), std::string::npos);
    }
}

// A list of job numbers alone, as earlier runs kept it: those jobs stay forwarding jobs,
// their sheets claim no date, caller or pages, and the next save keeps them so.
TEST_F(IncomingForwarding, AListOfNumbersAloneStillServes) {
    for (int i = 0; i < 3; ++i) exec("jobs", "INSERT INTO jobs (JOB_FAXPHONE, JOB_SENDIMMEDIATELY) VALUES ('1', 1)");
    const auto old = jobs();
    const int64_t numbersOnly = old[0]["JOB_INDEX"].asInt(), damaged = old[1]["JOB_INDEX"].asInt(),
                  notListed = old[2]["JOB_INDEX"].asInt();
    fs::create_directories(keptList().parent_path());
    writeFile(keptList(), "# Fax jobs this server made by forwarding, by job number\n" + std::to_string(numbersOnly) +
                              "\n" + std::to_string(damaged) + "\tnot a date\t\t1\tX\nx" +
                              std::to_string(notListed) + "\n");
    restart();
    auto& kept = w->incoming().forwardingJobs();
    EXPECT_FALSE(kept.IsServerForwardingJob(notListed));
    for (const int64_t job : {numbersOnly, damaged}) {
        ASSERT_TRUE(kept.IsServerForwardingJob(job));
        EXPECT_EQ(kept.ForwardDetailsOfJob(job), nullptr);
        const std::string sheet = leadSheet(job);
        EXPECT_EQ(sheet.find("1899"), std::string::npos) << sheet;
        for (const char* line : {"    Original Received on: not known\r\n", "    Original Sender Station ID : not known\r\n",
                                 "    Pages in Original Reception: not known\r\n"})
            EXPECT_NE(sheet.find(line), std::string::npos) << line;
    }

    // A new forwarding writes the list in the new form with the old jobs in it.
    addReceiver(1);
    addRule({"100", 1});
    receive(1, "5550100", 2);
    const int64_t made = jobs().back()["JOB_INDEX"].asInt();
    restart();
    auto& again = w->incoming().forwardingJobs();
    EXPECT_TRUE(again.IsServerForwardingJob(numbersOnly));
    EXPECT_EQ(again.ForwardDetailsOfJob(numbersOnly), nullptr);
    ASSERT_NE(again.ForwardDetailsOfJob(made), nullptr);
    EXPECT_EQ(again.ForwardDetailsOfJob(made)->ForwardPages, 2);
}

TEST_F(IncomingForwarding, ImageThatCannotBeStoredMakesNoJob) {
    addRule({"100", 1});
    addRule({"200", 1});
    kv::server::TForwardRequest request;
    request.ForwardFile = (forwarding() / "gone.apf").string();
    request.ForwardCallerId = "1";
    request.ForwardDate = kv::dateOf(now);
    request.ForwardTime = kv::timeOf(now);
    w->incoming().ForwardToFaxJobs(1, request);
    EXPECT_TRUE(jobs().empty());
    int lines = 0;
    for (auto& l : logged()) lines += l.find("[ForwardToFaxJobs] Rule ") == 0 && l.ends_with("could not be stored");
    EXPECT_EQ(lines, 2);
}

TEST_F(IncomingForwarding, TwoModemsAtOnceKeepTheirOwnFaxAndCaller) {
    addReceiver(1);
    addReceiver(2);
    addRule({"for-111", 1, true, "", "", {"111"}});
    addRule({"for-222", 2, true, "", "", {"222"}});
    // Both calls end before either hand-off runs; both faxes are named FAX0001.APF.
    const std::string f1 = receivedFile(1, 1, 1), f2 = receivedFile(2, 3, 2);
    const std::string image1 = readFile(f1), image2 = readFile(f2);
    finishCall(1, "111", f1, 0);
    finishCall(2, "222", f2, 0);
    handedOn(2);
    loop.processPending();
    auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    std::map<std::string, int64_t> job;
    for (auto& j : js) job[j["JOB_FAXPHONE"].asString()] = j["JOB_INDEX"].asInt();
    EXPECT_EQ(image(job["for-111"]), image1);
    EXPECT_EQ(image(job["for-222"]), image2);
    EXPECT_EQ(w->incoming().forwardingJobs().ForwardDetailsOfJob(int(job["for-111"]))->ForwardCallerId, "111");
    EXPECT_EQ(w->incoming().forwardingJobs().ForwardDetailsOfJob(int(job["for-222"]))->ForwardPages, 3);
    EXPECT_TRUE(forwardingEmpty());
}

}  // namespace
}  // namespace kvtest
