// The send state machine: asks the send component for each entry, initialises the modem,
// dials (with redial), runs T.30 phase B as the calling side on a Class 1 modem, sends the
// cover and the pages with a header line on top of each, handles the post-page exchange
// (MPS/EOM/EOP, MCF/RTP/RTN) and hangs up. The Class 2 and 2.0 states have their own step.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/mh.h"
#include "fax/imaging/converter.h"
#include "fax/protocol/modemcmd.h"

namespace kv::fax {

enum TSendState : uint8_t {
    tfNone, tfGetEntry, tfInit, tf1Init1, tf2Init1, tf2Init1A, tf2Init1B, tf2Init2, tf2Init3,
    tfDial, tfRetryWait, tf1Connect, tf1SendTSI, tf1TSIRespns, tf1DCSRspns, tf1TrainStrt,
    tf1TrainFnsh, tf1WaitCFR, tf1WaitPgCn, tf2Connect, tf2GetParams, tfWaitXon, tfWaitFrHead,
    tfSndPgeHdr, tfOpenCover, tfSendCover, tfPrepPage, tfSendPage, tfDrainPage, tf1PageEnd,
    tf1PrepEOP, tf1SendEOP, tf1WaitMPS, tf1WaitEOP, tf1WaitMCF, tf1SendDCN, tf1Hangup,
    tf1WaitHngp, tf2SendEOP, tf2WaitFPTS, tf2WaitFET, tf2WaitPgOK, tf2SndNwPrm, tf2NextPage,
    tf20ChckPg, tfClose, tfCompleteOK, tfAbort, tfDone,
};
const char* SendStateName(TSendState s);

class TSendFaxRec : public TClass12FaxRec {
public:
    TSendFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId);
    ~TSendFaxRec() override;

    bool SafeMode = true;
    int MaxSendCount = 50;
    int BufferMinimum = 1000;
    int pageRetryCount = 0;
    int pageRetryLimit = 2;
    std::string HeaderLine;
    bool fastPage = true;
    // Header line and text cover in system fonts (drawn with pango) instead of the
    // built-in fax font.
    bool EnhTextEnabled = false;
    TFont EnhHeaderFont;
    TFont EnhFont;
    static constexpr int kHeaderMargin = 16;  // left margin of the header line, in pixels
    // Resends of a page the receiver refused (RTN) before the call fails.
    int rtnResendLimit = 2;
    // Pages of the current entry the receiver confirmed, each counted once, however the
    // modem's class reports it (MCF or RTP; +FPTS; +FPS or the "OK" after the page).
    int pagesConfirmed = 0;
    // The last page's data have all gone to the modem: what remains of the call is the
    // post-page exchange (the receiver's confirmation) and the hang-up. Written only on
    // the port's dispatcher, under the gate's lock.
    bool lastPageOut = false;

    // The server is stopping. A call whose last page has all gone to the modem is let end
    // its post-page exchange (true: wait for its finish); any other call never sends its
    // last page's end and hangs up there instead, so that no far end confirms a fax that
    // the stop leaves to be sent again. Safe from any thread while the session runs.
    bool HoldLastPageEnd();

    void SetFastPage(bool on) { fastPage = on; }
    TSendState State() const { return state_; }

    // While a page is on the line: its number, length and the bytes of it the line has
    // carried, and page data as the progress, until the modem has sent all of it.
    PageCounters ReadPageCounters() override;
    int ReportedProgress() override;

protected:
    void PrepareFax() override;
    void StateMachine(int msg, FaxTrigger t) override;
    bool InAbortState() const override { return state_ == tfAbort || state_ == tfDone; }
    const char* StateName() const override { return SendStateName(state_); }
    // The Class 2 and Class 2.0 states (a line collected in one of them, or a timer).
    virtual void SendClass2State(FaxTrigger t, bool haveLine);

private:
    bool isResponseState() const;
    void runState(FaxTrigger t);
    void runStates(FaxTrigger t);
    void onLine();
    void onFrame();
    void onResponseTimeout();
    void endCall(int code);
    void busyRule();
    int gotoPage(int page);
    bool MorePagesToSend() const;
    int NextSendPage();
    int OpenCoverFile();
    void closeFiles();
    void WriteBlankLines(int count);
    void writeHeader();
    void WriteStuffedBlock(const uint8_t* data, size_t n);
    void WriteStuffedLine(const uint8_t* data, size_t n);
    // Coded lines of the page: packed (Class 1) or as stored, padded to the minimum scan time.
    void writeCodedLines(const uint8_t* data, size_t n);
    // What the packer still holds, before data that do not go through it.
    void flushPacker();
    void flushStuffed();
    // leftMargin < 0 keeps the converter's own margin.
    int makeTextFont(std::unique_ptr<TFaxConvertRec>& font, const TFont& systemFont, int bytesPerGlyph, int leftMargin);
    bool writeTextRows(const std::string& text, TFaxConvertRec& font, int rows);
    // `escape`: the modem may be in data state, so "+++" goes first while carrier is up.
    void HangupSend(bool escape = true);
    void setLastPageOut(bool out);
    // Whether the last page's end may go out now; false once a stop has held it back, and
    // then the call is hung up here (the stop frees the session, its last page unconfirmed).
    bool lastPageEndAllowed();
    void hangUpHeld();
    void doGetEntry();
    void doInit();
    void doSendPage();
    void doSendCover();
    void doDrainPage();
    void doPostPageOk();
    // The page just sent was confirmed: counted and reported once, at once, so that no
    // later step of the same call overwrites the report before it goes out.
    void confirmPage();
    int resendRefusedPage();
    size_t pageSpaceLevel() const;
    bool lineDropped(bool keep, std::string* read = nullptr);
    void endOnDroppedLine();
    void stopCarrierWatch();
    void beginLinePage();
    void markLinePage();
    void completeLinePage();
    // `carried`: the modem has sent all of it.
    void endLinePage(bool carried = false);
    long long lineBytesOut();

    TSendState state_ = tfGetEntry;
    std::mutex gateMutex_;
    enum class LastPageGate : uint8_t { Open, Finish, Hold };
    LastPageGate gate_ = LastPageGate::Open;
    bool cancelled_ = false;
    bool yield_ = false;
    TApfPageReader reader_;
    TApfPageHeader pageHeader_;
    std::string entryFaxFile_, entryCoverFile_;
    std::vector<std::string> coverLines_;
    size_t coverLine_ = 0;
    bool coverReaderOpen_ = false;
    std::unique_ptr<TFaxConvertRec> headerFont_, coverFont_;
    std::string stuffed_;
    // Class 1: the host makes the line's stream, so stored lines are packed for it; a
    // Class 2 modem takes them as they are.
    bool packLines_ = false;
    TMHLinePacker packer_;
    std::vector<uint8_t> packed_;
    // The page just sent, for a resend after RTN.
    int sentPage_ = 0;
    bool sentCover_ = false;
    int rtnResends_ = 0;
    bool pageConfirmed_ = false;  // the page just sent is counted in pagesConfirmed
    // The call failed after phase B: DCN goes out before the hang-up, the error stays.
    bool dcnThenAbort_ = false;
    // What the modem said while page data went out (the tail of it).
    std::string pageChatter_;
    bool carrierWatched_ = false;  // the carrier was up when the page began
    // The page the line is carrying. The modem, and a device in front of it (a
    // pseudo-terminal holds some seconds of page data), take a page long before the line
    // has carried it, and the engine goes on to the next page meanwhile. What the
    // component is told follows the line: no faster than the session's speed from the
    // page's first byte, and no further than the port has passed on.
    struct LinePage {
        bool active = false;
        bool complete = false;  // all of it is written to the port
        bool carried = false;   // the modem has sent all of it
        bool toldWhole = false;  // a page-data report has told all of its bytes
        int page = 0;           // as the counters give it: 0 for the cover
        long length = 0;
        TimePoint start{};
        long long firstByte = 0, lastByte = 0;  // bytesWritten at its first and after its last byte
        // (bytesWritten, the page's bytes counted then), after each block of it
        std::vector<std::pair<long long, long>> marks;
    };
    LinePage line_;
};

}  // namespace kv::fax
