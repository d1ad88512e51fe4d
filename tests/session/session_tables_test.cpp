// Golden tables of the session layers: $-tags, received file names, init strings, class
// detection answers, hang-up codes, Class 1 frames and the T.30 bits of DIS and DCS.
#include <gtest/gtest.h>

#include "fax/protocol/class1.h"
#include "fax/protocol/faxsession.h"
#include "fax/protocol/modemcmd.h"
#include "support/tempdir.h"

using namespace kv::fax;

namespace {

// A session record without port or window, for the pure helpers.
class BareRec : public TClass12FaxRec {
public:
    BareRec() : TClass12FaxRec(nullptr, nullptr, "STATION 1") {}
    // The overrides do nothing, so a test sets up a session by writing the record's fields and
    // then calls one helper directly.
    void PrepareFax() override {}
    void StateMachine(int, FaxTrigger) override {}
    bool InAbortState() const override { return false; }
};

// tm_year counts from 1900 and tm_mon from 0, so the fields mean 9 March 2024, 14:05:07 local
// time.
std::time_t march9() {
    std::tm t{};
    t.tm_year = 124; t.tm_mon = 2; t.tm_mday = 9; t.tm_hour = 14; t.tm_min = 5; t.tm_sec = 7;
    // A negative tm_isdst lets mktime work out daylight saving itself. A fixed value could shift
    // the hour in some time zones and break the 14:05:07 check.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(SessionTags, ExpandsEveryTagAndDropsGluedCharacters) {
    BareRec r;
    r.headerSender = "ACME";
    r.headerRecipient = "Bob";
    r.headerTitle = "Quote";
    r.filePages = 3;
    r.currentPage = 2;
    // A token runs from the dollar sign to the next space, and only its first letter picks the
    // value, in either case. The unknown $q1234 becomes nothing while both spaces around it stay,
    // hence the double space in "x  y".
    struct Case { const char* in; const char* out; } cases[] = {
        {"From $F to $R", "From ACME to Bob"},
        {"$S: $I", "Quote STATION 1"},  // "$S:" is one token: the colon goes with it
        {"Page $P of $N", "Page 2 of 3"},
        {"x $q1234 y", "x  y"},
        {"$fabc|", "ACME"},
        {"no tags", "no tags"},
        {"$", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandHeaderTags(c.in, r, march9()), c.out) << c.in;
}

TEST(SessionTags, PageNumbersCountTheCover) {
    BareRec r;
    r.filePages = 3;
    // The cover joins the total, 3 + 1 = 4. While it is being sent the page number is used as it
    // stands; afterwards file page 1 is shown as 1 + 1 = 2.
    r.coverPages = 1;
    r.sendingCover = true;
    r.currentPage = 1;
    EXPECT_EQ(ExpandHeaderTags("Page $P of $N", r, march9()), "Page 1 of 4");
    r.sendingCover = false;
    EXPECT_EQ(ExpandHeaderTags("Page $P of $N", r, march9()), "Page 2 of 4");
}

TEST(SessionTags, InsertedValueIsNotExpandedAgain) {
    BareRec r;
    r.headerSender = "$F$F";
    // The space before ">" ends the token. Without it the bracket would be dropped as a glued
    // character.
    EXPECT_EQ(ExpandHeaderTags("<$F >", r, march9()), "<$F$F >");
}

TEST(SessionTags, DateAndTimeComeFromTheGivenMoment) {
    BareRec r;
    std::string s = ExpandHeaderTags("$D $T", r, march9());
    EXPECT_NE(s.find("03"), std::string::npos);
    EXPECT_NE(s.find("14:05:07"), std::string::npos);
}

TEST(SessionNames, NumberedAndDatedNamesSkipTakenFiles) {
    kvtest::TempDir dir;
    std::string folder = dir.path().string() + "/";
    for (int i = 1; i <= 3; ++i) kvtest::writeFile(dir / ("FAX000" + std::to_string(i) + ".APF"), "x");
    EXPECT_EQ(MakeNumberedFaxName(folder, "APF"), folder + "FAX0004.APF");
    // The dated name is month, day and a four-digit counter. The FAX files don't use up its
    // numbers, so the counter starts at 0001.
    EXPECT_EQ(MakeDatedFaxName(folder, "APF", march9()), folder + "03090001.APF");
    // The number is left unchecked here, because no test folder controls which names are free.
    EXPECT_EQ(MakeNumberedFaxName("", "APF").substr(0, 3), "FAX");
}

TEST(SessionNames, AllNamesTakenGivesNoname) {
    kvtest::TempDir dir;
    std::string folder = dir.path().string() + "/";
    // The counter has four digits, so 1 to 9999 uses up every name. The fallback then comes back
    // without the folder in front.
    for (int i = 1; i <= 9999; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "FAX%04d.APF", i);
        std::FILE* f = std::fopen((folder + n).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    EXPECT_EQ(MakeNumberedFaxName(folder, "APF"), "NONAME.APF");
}

TEST(SessionInput, NumbersAndStationIdsAreCheckedForCommands) {
    struct Case { const char* number; bool ok; const char* dial; } cases[] = {
        {"555-1234", true, "5551234"},
        {"+49 (30) 123.45", true, "+493012345"},
        {"9,,555 1234", true, "9,,5551234"},
        {"*70#123", true, "*70#123"},
        {"5551234;ATH", false, ""},
        {"555\r\nATZ", false, ""},
        {"555\"1", false, ""},
        {"", false, ""},
        {"---", false, ""},
    };
    // Spaces, dashes, dots and brackets are dropped, while plus, comma, star and hash reach the
    // modem. "---" is refused because nothing dialable remains.
    for (const auto& c : cases) {
        EXPECT_EQ(IsDialableNumber(c.number), c.ok) << c.number;
        if (c.ok) {
            EXPECT_EQ(DialString(c.number), c.dial) << c.number;
        }
    }
    // Quotes and line ends are removed, not replaced by spaces, so "Fax" and "+1" join up. The
    // next check cuts 24 characters to 20, the width of a T.30 identification field.
    EXPECT_EQ(SanitizeStationId("My \"Fax\"\r\n+1 555"), "My Fax+1 555");
    EXPECT_EQ(SanitizeStationId("123456789012345678901234"), "12345678901234567890");
}

TEST(ModemCommands, InitStringFollowsBusyAndBlindDial) {
    // The arguments are busy detection and blind dialling. The X digit is 1, plus 2 for busy
    // detection, plus 1 when the modem must wait for a dial tone.
    EXPECT_EQ(InitStringFor(false, true), "ATE0Q0V1X1S0=0S2=43");
    EXPECT_EQ(InitStringFor(false, false), "ATE0Q0V1X2S0=0S2=43");
    EXPECT_EQ(InitStringFor(true, true), "ATE0Q0V1X3S0=0S2=43");
    EXPECT_EQ(InitStringFor(true, false), "ATE0Q0V1X4S0=0S2=43");
    BareRec r;
    EXPECT_EQ(r.InitString(), "ATE0Q0V1X4S0=0S2=43");
    r.SetBlindDial(true);
    EXPECT_EQ(r.InitString(), "ATE0Q0V1X3S0=0S2=43");
    EXPECT_EQ(NormalizeModemInit("&F"), "AT&F");
    EXPECT_EQ(NormalizeModemInit("atz"), "ATZ");
    EXPECT_EQ(NormalizeModemInit(""), "");
    // A carriage return left inside would end the command early and make the modem run the rest as
    // a second command.
    EXPECT_EQ(NormalizeModemInit("at&f\r\nATD123").find('\r'), std::string::npos);
}

TEST(ModemCommands, ClassListAnswers) {
    struct Case { const char* answer; bool c1, c10, c2, c20; } cases[] = {
        {"0,1,2,2.0", true, false, true, true},
        {"0,1.0", true, true, false, false},
        {"0,2.0", false, false, false, true},
        {"+FCLASS: (0,1,1.0,8)", true, true, false, false},
        {"0,1,2", true, false, true, false},
    };
    // Class 1.0 also sets class1, as "0,1.0" shows, but 2.0 doesn't set class2. A plain search for
    // the digit 2 would get "0,2.0" wrong.
    for (const auto& c : cases) {
        FaxClassList l = ParseFaxClassList(c.answer);
        EXPECT_EQ(l.class1, c.c1) << c.answer;
        EXPECT_EQ(l.class1dot0, c.c10) << c.answer;
        EXPECT_EQ(l.class2, c.c2) << c.answer;
        EXPECT_EQ(l.class2_0, c.c20) << c.answer;
    }
}

TEST(ModemCommands, HangupCodesBitRatesAndScanBytes) {
    // A3 is read as 10 tens plus 3, giving 103, and not as hexadecimal 163. An answer without a
    // code or without a known prefix gives 0.
    EXPECT_EQ(ParseHangupCode("+FHNG: A3"), 103);
    EXPECT_EQ(ParseHangupCode("+FHS:50"), 50);
    EXPECT_EQ(ParseHangupCode("+FHNG:"), 0);
    EXPECT_EQ(ParseHangupCode("FHNG"), 0);
    EXPECT_EQ(BpsCode(12000), '4');
    // A rate outside the table gets the code for 9600.
    EXPECT_EQ(BpsCode(19200), '3');
    EXPECT_EQ(BpsCode(2400), '0');
    // Code 4 means 20 ms per line at normal resolution: 9600 / 8 * 0.020 = 24 bytes. Fine
    // resolution halves the time and so the bytes.
    EXPECT_EQ(MinScanBytesFor(4, false, 9600), 24);
    EXPECT_EQ(MinScanBytesFor(4, true, 9600), 12);
    // There are 18.2 ticks to a second, so 60 seconds make 1092.
    EXPECT_EQ(SecsToTicks(60), 1092);
    EXPECT_EQ(TicksToSecs(1092), 60);
    EXPECT_EQ(Class2StringsFor(fcClass2).sessionParams, "+FDCS");
    EXPECT_EQ(Class2StringsFor(fcClass2_0).sessionParams, "+FCS");
    EXPECT_EQ(Class2StringsFor(fcClass2_0).hangup, "FHS");
    BareRec r;
    // The first field is resolution, the second the speed code (5 is 14400) and the last the scan
    // time.
    r.ParseClass2Params("1,5,0,2,0,0,0,4");
    EXPECT_TRUE(r.fine);
    EXPECT_EQ(r.sessionBps, 14400);
    EXPECT_EQ(r.scanTimeCode, 4);
}

TEST(Class1Frames, StationIdFrames) {
    std::string fif = StationIdFif("12345");
    // The identification is padded to 20 characters and sent last character first. Decoding
    // restores the order but keeps the padding, so callers get trailing spaces.
    EXPECT_EQ(fif, std::string(15, ' ') + "54321");
    EXPECT_EQ(RemoteIdFromFif(fif), "12345" + std::string(15, ' '));
    // Control byte 13 marks a final frame and 03 one with more to follow. The closing 10 03 is DLE
    // ETX, which ends the data for the modem.
    EXPECT_EQ(HdlcFrameBytes(fcfMCF, true, ""), std::string("\xFF\x13\x8C\x10\x03", 5));
    // A DLE inside the frame is doubled.
    EXPECT_EQ(HdlcFrameBytes(0x10, false, std::string("\x10", 1)), std::string("\xFF\x03\x10\x10\x10\x10\x10\x03", 8));
}

TEST(Class1Frames, DisAndDcsSpeedBitsFollowT30) {
    // index -> DIS octet 2, DCS octet 2 (normal resolution)
    struct Case { int index; uint8_t dis; uint8_t dcs; } cases[] = {
        {1, 0x42, 0x02}, {2, 0x4A, 0x0A}, {3, 0x4E, 0x0E}, {4, 0x4E, 0x06}, {5, 0x6E, 0x2A}, {6, 0x6E, 0x22},
    };
    for (const auto& c : cases) {
        // DIS offers modulations, so 7200 and 9600 share 0x4E, as 12000 and 14400 share 0x6E. DCS
        // names one speed and must decode back to the same index.
        EXPECT_EQ(static_cast<uint8_t>(DisFif(c.index)[1]), c.dis) << c.index;
        EXPECT_EQ(static_cast<uint8_t>(DcsFif(c.index, false, false, 0)[1]), c.dcs) << c.index;
        DcsParams p = DecodeDcs(c.dcs, 0x88);
        EXPECT_EQ(p.speedIndex, c.index);
    }
    EXPECT_EQ(static_cast<uint8_t>(DisFif(4)[2]), 0xF9);
    // Fine resolution adds 0x40 to the 0x06 of index 4. In the next octet 0x01 is the wide page
    // and 0x20 the scan time.
    EXPECT_EQ(static_cast<uint8_t>(DcsFif(4, true, true, 4)[1]), 0x46);
    EXPECT_EQ(static_cast<uint8_t>(DcsFif(4, true, true, 4)[2]), 0x88 | 0x01 | 0x20);
    // V.17 at 9600 and 7200 as another machine may choose them.
    EXPECT_EQ(DecodeDcs(0x24, 0).speedIndex, 4);
    // The index stands for speed alone: 0x2C is V.17 and 0x0C is V.29, yet both give 3.
    EXPECT_EQ(DecodeDcs(0x2C, 0).speedIndex, 3);
    EXPECT_EQ(ModulationCode(5, false), "121");
    // The flag selects V.17 short training, 146 instead of 145.
    EXPECT_EQ(ModulationCode(6, true), "146");
}

TEST(Class1Frames, DisChoosesTheSessionSpeed) {
    BareRec r;
    for (int i = 1; i <= 4; ++i) r.caps[i] = true;  // 24, 48, 72, 96
    r.DesiredBPS = 9600;
    DecodeDisDcs(r, true, 0x4C, 0x70);
    EXPECT_EQ(r.sessionBps, 9600);
    EXPECT_TRUE(r.remoteFine);
    EXPECT_FALSE(r.remoteWide);
    EXPECT_EQ(r.scanTimeCode, 0);
    // 0x08 offers V.27ter alone, which tops out at 4800, so the wish for 9600 gives way. Each call
    // chooses afresh, so a later DIS can raise the speed again.
    DecodeDisDcs(r, true, 0x08, 0x70);
    EXPECT_EQ(r.sessionBps, 4800);
    for (int i = 1; i <= 6; ++i) r.caps[i] = true;
    r.DesiredBPS = 14400;
    DecodeDisDcs(r, true, 0x6C, 0x00);
    EXPECT_EQ(r.sessionBps, 14400);
    EXPECT_EQ(r.scanTimeCode, 5);
    r.DesiredBPS = 12000;
    DecodeDisDcs(r, true, 0x6C, 0x00);
    EXPECT_EQ(r.sessionBps, 12000);
}

TEST(Class1Frames, ProcessedFramesSetTheSession) {
    BareRec r;
    for (int i = 1; i <= 4; ++i) r.caps[i] = true;
    // Builds a frame as received: address, control, frame code and data, without the DLE ETX
    // ending.
    auto frame = [](uint8_t fcf, bool final, std::string fif) {
        std::string f("\xFF", 1);
        f.push_back(final ? 0x13 : 0x03);
        f.push_back(static_cast<char>(fcf));
        return f + fif;
    };
    r.frame = frame(0x40, false, StationIdFif("+1 555 0100"));
    EXPECT_EQ(ProcessHdlcFrame(r).result, 0);
    EXPECT_EQ(r.remoteId, "+1 555 0100" + std::string(9, ' '));
    EXPECT_FALSE(r.finalFrame);
    r.fine = true;
    // The explicit length keeps the zero bytes, which would otherwise end the literal. 0x0C lacks
    // the 0x40 fine bit that r.fine demands.
    r.frame = frame(0x80, true, std::string("\x00\x0C\x70\x00", 4));  // no fine
    EXPECT_EQ(ProcessHdlcFrame(r).result, ec::FaxBadMachine);
    // These are FTT and RTN, each with the X bit (0x01) clear and set.
    for (uint8_t fcf : {0x44, 0x45, 0x4C, 0x4D}) {
        r.frame = frame(fcf, true, "");
        EXPECT_TRUE(ProcessHdlcFrame(r).retrain);
    }
    r.frame = frame(0xFA, true, "");
    EXPECT_EQ(ProcessHdlcFrame(r).result, ec::CancelRequested);
    r.frame = "\x01\x02" + frame(0x4E, true, "");  // leading noise; MPS without the X bit
    ProcessHdlcFrame(r);
    EXPECT_EQ(r.lastFcf & 0xFE, fcfMPS & 0xFE);
    EXPECT_TRUE(r.finalFrame);
}

TEST(Class1Frames, TrainingCheck) {
    // The check lasts 1.44 seconds: 9600 / 8 * 1.44 = 1728 bytes.
    EXPECT_EQ(TrainingCheckLength(9600), 1728);
    EXPECT_EQ(TrainingCheckLength(14400), 2592);
    // The error share must stay below ten percent; exactly 100 in 1000 fails.
    EXPECT_TRUE(TrainingCheckPasses(99, 1000));
    EXPECT_FALSE(TrainingCheckPasses(100, 1000));
    bool caps[7] = {};
    EXPECT_EQ(HighestListedSpeed("24,48,72,73,74,96,97,98,121,122,145,146", caps), 6);
    bool caps2[7] = {};
    EXPECT_EQ(HighestListedSpeed("(24,48,72,96)", caps2), 4);
    EXPECT_FALSE(caps2[5]);
}

TEST(Class1Frames, LowerSpeedSkipsWhatEitherSideLacks) {
    BareRec r;
    r.caps = {};
    for (int i : {1, 2, 4, 6}) r.caps[i] = true;
    // Entries 1 to 6 hold this side's speeds and 7 to 12 the other side's. From 14400 the next
    // speed both share is 9600; 7200 is then skipped because this side lacks it.
    for (int i : {1, 2, 3, 4}) r.caps[6 + i] = true;
    r.speedIndex = 6;
    EXPECT_TRUE(LowerSpeed(r));
    EXPECT_EQ(r.sessionBps, 9600);
    EXPECT_TRUE(LowerSpeed(r));
    EXPECT_EQ(r.sessionBps, 4800);
    EXPECT_TRUE(LowerSpeed(r));
    EXPECT_EQ(r.sessionBps, 2400);
    // Nothing lies below 2400, so the call reports failure.
    EXPECT_FALSE(LowerSpeed(r));
}

}  // namespace
