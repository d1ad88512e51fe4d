// The end of a received call: the result text of each outcome, the record handed to the
// modem's updater, the folder copy's name, the caller noted for the e-mail routing, and
// the guarantees around closing: a finished call is handed on once, and a fax whose
// hand-off fails is kept for its updater's next start.
#include "incoming_fixture.h"

#include "delivery/rupdater.h"
#include "fax/format/faxcodes.h"
#include "server/core/logs.h"
#include "storage/funcs.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using kv::server::FaxErrorText;
namespace ec = kv::fax::ec;

// One way a call can end, with the outcome expected for it. Code 0 means the component reported no
// error, which alone does not make the fax good: without pages it is still a bad transmission.
struct ResultCase {
    const char* name;
    int pages;  // -1: no file
    int code;
    // These tell apart endings that share a code. CancelRequested gives the plain error text after
    // a user cancel, the lost-link text after a watchdog abort, and the disconnect text when
    // neither is set.
    bool userCancel, watchdog, hangupSeen;
    std::string text;
    bool bad;
};

// Runs the outcomes one after another on a single receiver, so state left over from one call would
// show up in the next. Five of the nine cases have at least one page, whatever their code, and
// these make up the final count of received faxes.
TEST_F(IncomingTest, ResultTextOfEachOutcome) {
    const std::vector<ResultCase> cases = {
        {"good fax", 2, 0, false, false, false, "OK", false},
        {"no file, no error", -1, 0, false, false, false, "Bad Transmission (No pages in file)", true},
        {"empty file, no error", 0, 0, false, false, false, "Bad Transmission (No pages in file)", true},
        {"no pages, user cancel", -1, ec::CancelRequested, true, false, false, FaxErrorText(ec::CancelRequested), false},
        {"watchdog", 1, ec::CancelRequested, false, true, false, "Aborted communication link lost or remote disconnected",
         false},
        {"remote disconnect", 1, ec::CancelRequested, false, false, false, "Remote Sent Disconnect Frame", false},
        {"time-out after hang-up with file", 2, ec::FatalTimeout, false, false, true, "OK", false},
        {"time-out without hang-up", 2, ec::FatalTimeout, false, false, false, FaxErrorText(ec::FatalTimeout), false},
        {"time-out after hang-up, no file", -1, ec::FatalTimeout, false, false, true, FaxErrorText(ec::FatalTimeout),
         false},
    };
    auto& r = addReceiver(3);
    size_t count = 0;
    for (const auto& c : cases) {
        // Zero pages still produces a file while -1 produces none, so the two ways of having no
        // pages are tested separately although they share one result text.
        const std::string file = c.pages >= 0 ? receivedFile(3, c.pages, int(count)) : std::string();
        r.UserCancelled = c.userCancel;
        r.StatusWindow->WatchdogAbort = c.watchdog;
        r.HangupSeen = c.hangupSeen;
        finishCall(3, " CALLER ", file, c.code);
        // Records pile up over the loop, so the total must equal the calls made so far and the
        // last record belongs to this case. The assertion also guards back() against an empty
        // list.
        auto got = handedOn(++count);
        ASSERT_EQ(got.size(), count) << c.name;
        const auto& rec = got.back();
        EXPECT_EQ(rec.resultText, c.text) << c.name;
        EXPECT_EQ(rec.badTransmission, c.bad) << c.name;
        EXPECT_EQ(rec.pages, std::max(c.pages, 0)) << c.name;
        EXPECT_EQ(rec.stationId, "CALLER") << c.name;
        EXPECT_EQ(rec.modemNumber, 3) << c.name;
        // A bad transmission hands on no path even when a file existed, as in the zero-page case.
        // An error code alone does not drop the path: the time-out without hang-up keeps its
        // two-page file.
        EXPECT_EQ(rec.apfFile, c.pages >= 0 && !c.bad ? file : std::string()) << c.name;
        EXPECT_FALSE(r.StatusWindow->WatchdogAbort) << c.name;
        EXPECT_TRUE(r.FaxFile.empty() && r.LastCSID.empty()) << c.name;
        if (!file.empty()) fs::remove(file);  // as the updater would
    }
    // Only good transmissions are counted.
    EXPECT_EQ(w->incoming().ReceivedFaxCount, 5);
}

TEST_F(IncomingTest, RecordCarriesTimesAndCallerDigits) {
    auto& r = addReceiver(1);
    // Times are counted in days, so 90 seconds is 90 / 86400 of a day. The check below multiplies
    // back and allows for rounding.
    r.DurationBegin = now - 90.0 / 86400;
    kv::Settings().F2EmailSelectiveEnabled = true;
    kv::Settings().F2EmailZip = true;
    finishCall(1, "+1 (555) 0100", receivedFile(1, 2), 0);
    auto got = handedOn(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dateReceived, kv::dateOf(now));
    EXPECT_NEAR(got[0].timeReceived, kv::timeOf(now), 1e-9);
    EXPECT_NEAR(got[0].duration * 86400, 90, 1e-3);
    EXPECT_TRUE(got[0].faxToEmail);
    EXPECT_TRUE(got[0].zip);
    EXPECT_TRUE(got[0].savePath.empty());
    auto phones = rows({"phones"}, "SELECT PHONE_NUMBER FROM phones");
    ASSERT_EQ(phones.size(), 1u);
    EXPECT_EQ(phones[0][0].asString(), "15550100");
    // A caller without digits adds nothing; a known number is not added twice.
    finishCall(1, "NO DIGITS", receivedFile(1, 1), 0);
    ASSERT_EQ(handedOn(2).size(), 2u);
    // Reduces to 15550100, the digits already stored for "+1 (555) 0100", so duplicates are judged
    // by digits and not by the ID as sent.
    finishCall(1, "1-555-0100", receivedFile(1, 1), 0);
    ASSERT_EQ(handedOn(3).size(), 3u);
    EXPECT_EQ(rows({"phones"}, "SELECT * FROM phones").size(), 1u);
}

// A caller's ID and what must stand before the file name, including the closing hyphen.
struct NameCase {
    const char* name;
    std::string stationId;
    std::string prefix;
};

// Plus signs, brackets, hyphens, dots and slashes are dropped, while each control character
// becomes an underscore. "../../etc/x" therefore shrinks to "etcx", and an ID with nothing left
// falls back to NO_CSID.
TEST_F(IncomingTest, StationIdBecomesOneSafeName) {
    const std::vector<NameCase> cases = {
        {"plus, digits, blanks, brackets", "+1 (555) 0100", "1 555 0100-"},
        {"only removed characters", "+()-./", "NO_CSID-"},
        {"empty", "", "NO_CSID-"},
        {"separators and dots", "../../etc/x", "etcx-"},
        {"control characters", std::string("A\x01\nB\x7f", 5), "A__B_-"},
        {"kept as they are", "ab:_<>?|~", "ab:_<>?|~-"},
    };
    for (const auto& c : cases) {
        const std::string path = kv::server::StationIdFileName(c.stationId, "/srv/faxes/00000001.tif");
        EXPECT_EQ(path, "/srv/faxes/" + c.prefix + "00000001.tif") << c.name;
        // Guards against an ID that steers the file into another folder: no separator from it may
        // survive into the path.
        EXPECT_EQ(fs::path(path).parent_path(), "/srv/faxes") << c.name;
    }
}

TEST_F(IncomingTest, FolderCopyNames) {
    auto& r = addReceiver(2);
    (void)r;
    const std::string saves = (dir.path() / "saved").string();
    setOption("OPTS_SAVEINCOMINGTOFOLDER", true);
    setOption("OPTS_SAVEFOLDERNAME", saves);
    setOption("OPTS_USESUBFOLDERS", false);

    // Date and time of day: "mmddyyyy" + "hhmmsszzz" + am/pm.
    finishCall(2, "A", receivedFile(2, 1), 0);
    auto got = handedOn(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(fs::path(got[0].savePath).parent_path(), saves);
    // Eight date digits and nine time digits make the 17, followed by am or pm.
    EXPECT_TRUE(std::regex_match(fs::path(got[0].savePath).filename().string(), std::regex(R"(\d{17}(am|pm)\.tif)")))
        << got[0].savePath;
    EXPECT_FALSE(got[0].saveAsPdf);

    // Serial names from the stored counter, which moves on for each good fax and is saved;
    // per-modem and dated folders, PDF, and the caller's ID in front.
    kv::Settings().InUseSerial = true;
    // The three good calls below take 41, 42 and 43, which leaves 44 as the next number.
    kv::Settings().InSerial = 41;
    kv::Settings().PrependCSIDToFilename = true;
    setOption("OPTS_USECOMFOLDERS", true);
    setOption("OPTS_USESUBFOLDERS", true);
    setOption("OPTS_USEPDFFORMAT", true);
    for (const std::string csid : {"+1 (555) 0100", "", "../x/\x01y"}) {
        finishCall(2, csid, receivedFile(2, 1), 0);
        // The list already holds the record of the first call, so the loop asks for two, three and
        // then four records.
        got = handedOn(got.size() + 1);
    }
    ASSERT_EQ(got.size(), 4u);
    const std::string folder = saves + "/RecvOnModem2/03-15-2024";
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(got[1].savePath, folder + "/1 555 0100-00000041.pdf");
    EXPECT_TRUE(got[1].saveAsPdf);
    EXPECT_EQ(got[2].savePath, folder + "/NO_CSID-00000042.pdf");
    EXPECT_EQ(got[3].savePath, folder + "/x_y-00000043.pdf");
    EXPECT_EQ(kv::Settings().InSerial, 44);
    // Read back from the settings file as well as from memory, because a counter that was not
    // saved would hand out used numbers after a restart.
    EXPECT_EQ(kv::SettingsIni().readInteger("settings", "InSerial", 0), 44);

    // A bad transmission gets no folder copy and does not move the counter.
    finishCall(2, "A", "", 0);
    got = handedOn(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got[4].savePath.empty());
    EXPECT_FALSE(got[4].faxToEmail);
    EXPECT_EQ(kv::Settings().InSerial, 44);
}

// Ending the call must clear the receiver's state, so that a repeated end message finds nothing
// more to hand on.
TEST_F(IncomingTest, FinishedCallIsHandedOnOnce) {
    auto& r = addReceiver(1);
    r.MonitoringCalls = true;
    finishCall(1, "A", receivedFile(1, 2), 0);
    EXPECT_FALSE(r.MonitoringCalls);
    // A second end message for the same call hands nothing on.
    loop.post(w->MainWindow, kv::evl::Message(kv::server::WM_RECEIVEFINISHED, 1));
    EXPECT_EQ(handedOn(1).size(), 1u);
    EXPECT_EQ(w->HandOffInProgress, 0);
}

// Closing does not discard a fax that has already arrived: a cancelled call with two pages still
// yields its record, and the second finish event adds none.
TEST_F(IncomingTest, WhileClosingAReceivedFaxIsStillRecordedOnceAndNotRestarted) {
    auto& r = addReceiver(1);
    w->Closing = true;
    const std::string file = receivedFile(1, 2);
    finishCall(1, "A", file, ec::CancelRequested);
    // The component may report its end again while being torn down.
    w->incoming().FxReceiveFaxFaxFinish(1, *r.ReceiveFax, ec::CancelRequested);
    auto got = handedOn(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].apfFile, file);
    EXPECT_EQ(got[0].pages, 2);
    EXPECT_TRUE(fs::exists(file)) << "left for the updater";
}

TEST_F(IncomingTest, CancelledMonitoringWithoutAFaxRecordsNothing) {
    auto& r = addReceiver(1);
    r.CancellingMonitor = true;
    // Set beforehand so that the end of the call has a refusal it could record. Cancelling the
    // monitor must write no rejects row and leave the flag alone.
    r.Rejected = true;
    finishCall(1, "A", "", ec::CancelRequested);
    EXPECT_TRUE(handedOn(0).empty());
    EXPECT_TRUE(rows({"rejects"}, "SELECT * FROM rejects").empty());
    EXPECT_TRUE(r.Rejected) << "kept until the next accept event";
}

TEST_F(IncomingTest, FailedHandOffKeepsTheFaxForTheUpdatersNextStart) {
    auto& r = addReceiver(4);
    // With the updater stopped and none available before the call ends, the record has no taker
    // and the fax must be kept on disk instead.
    w->workers().StopUpdaterThread(r.UpdaterThread);
    fakes.noUpdater = true;
    const std::string file = receivedFile(4, 2);
    finishCall(4, "KEEP ME", file, 0);
    EXPECT_TRUE(handedOn(0).empty());
    // The fax leaves the receiving folder and lives on as a pair in the kept folder: the .apf
    // file, and an .ini file with the details needed to record it later.
    EXPECT_FALSE(fs::exists(file));
    const std::string kept = kv::delivery::TRUpdaterThread::KeptFolder(kv::DataPath, 4);
    std::vector<std::string> apfs, inis;
    kv::ListFiles("*.apf", kept, apfs);
    kv::ListFiles("*.ini", kept, inis);
    ASSERT_EQ(apfs.size(), 1u);
    ASSERT_EQ(inis.size(), 1u);
    kv::IniFile ini(inis[0]);
    EXPECT_EQ(ini.readString("Fax", "StationId"), "KEEP ME");
    EXPECT_EQ(ini.readInteger("Fax", "Pages", 0), 2);
    EXPECT_EQ(ini.readString("Fax", "Result"), "OK");
    bool line = false;
    for (auto& l : logged()) line |= l.starts_with("[UpdateRecvJob] Modem 4: Received fax could not be recorded");
    EXPECT_TRUE(line);
    // The receiver lets go of the file even when the hand-off fails, so the next call cannot pick
    // up this one's fax.
    EXPECT_TRUE(r.FaxFile.empty());
}

}  // namespace
}  // namespace kvtest
