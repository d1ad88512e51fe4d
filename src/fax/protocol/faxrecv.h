// The receive state machine: initialises the modem, waits for rings, answers, runs T.30
// phase B as the called side on a Class 1 modem (CSI, DIS, training check, CFR), asks the
// component whether to accept the caller, writes the pages into an APF file, answers each
// page and hangs up. The Class 2 and 2.0 states have their own step.
#pragma once

#include <string>

#include "fax/format/apf.h"
#include "fax/protocol/modemcmd.h"

namespace kv::fax {

enum TReceiveState : uint8_t {
    rfNone, rfInit, rf1Init1, rf2Init1, rf2Init1A, rf2Init1B, rf2Init2, rf2Init3, rfWaiting, rfAnswer,
    rf1SendCSI, rf1SendDIS, rf1CollFrms, rf1CollRtry1, rf1CollRtry2, rf1StrtTrn, rf1CollTrn, rf1Timeout,
    rf1Retrain, rf1FinTrn, rf1SendCFR, rf1WtPgCnnct, rf2ValCnnct, rf2GtSndID, rf2GtCnnct, rfStartPage,
    rfGtPgDta, rf1FinPage, rf1WaitEOP, rf1WritePage, rf1SendMCF, rf1WaitDCN, rf1WtHngp, rf2GtPgRslt,
    rf2GetFHNG, rfComplete, rfAbort, rfDone,
};
const char* ReceiveStateName(TReceiveState s);

class TReceiveFaxRec : public TClass12FaxRec {
public:
    TReceiveFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId);
    ~TReceiveFaxRec() override;

    bool OneFax = false;
    bool ConstantStatus = false;
    TReceiveState initialState = rfInit;
    // Name of the file when the component names none; received files are created inside
    // the destination folder and never replace an existing file.
    std::string defaultName() const;

    TReceiveState State() const { return state_; }
    bool fileOpen() const { return fd_ >= 0; }

protected:
    void PrepareFax() override;
    void StateMachine(int msg, FaxTrigger t) override;
    bool InAbortState() const override { return state_ == rfAbort || state_ == rfDone; }
    const char* StateName() const override { return ReceiveStateName(state_); }
    virtual void ReceiveClass2State(FaxTrigger t, bool haveLine);

private:
    bool isResponseState() const;
    void runStates(FaxTrigger t);
    void runState(FaxTrigger t);
    void onLine();
    void onFrame();
    void onResponseTimeout();
    void endCall(int code);
    bool CreateReceiveFile();
    bool ReadPageData();
    int StoreReceivedByte(uint8_t b);
    int FlushReceiveBuffer();
    int FinishReceivedPage();
    int WritePageHeader();
    void closeFile();
    void HangupReceive();
    void collectTraining();
    std::string shortCode() const;
    bool limitsExceeded();

    TReceiveState state_ = rfInit;
    bool cancelled_ = false;
    bool reportsOpen_ = false;
    uint8_t lastDataChar_ = 0xFF;
    int docState_ = 3;
    bool newDocument_ = false;
    long trainAll_ = 0;
    int fd_ = -1;
    TApfFileHeader fileHeader_;
    uint64_t pageHeaderPos_ = 0;
    // The first write of the current page's data that failed (a full disk): 0 while every
    // byte reached the file.
    int pageWriteError_ = 0;
    std::string buffer_;
    TimePoint callStart_{};
    // The wait for the caller's DCN after the last confirmation: one response time-out from
    // its start, however often the frame reception is asked again, and whether any frame
    // came since it was last asked.
    TimePoint dcnDeadline_{};
    bool frameInDcnWait_ = false;
};

}  // namespace kv::fax
