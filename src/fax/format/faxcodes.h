// The fax engine's progress, log and result codes, the text of each code, and the
// exceptions the components raise for a failed synchronous call. Engine routines return
// these integer codes (0 success, negative failure); the components turn a negative code
// into an exception that still carries it, so a failure never reads back as 0.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace kv::fax {

// Progress codes: what the running session is doing now.
enum TFaxProgress : int32_t {
    fpInitModem = 4801,
    fpDialing = 4802,
    fpBusyWait = 4803,
    fpSendPage = 4804,
    fpSendPageStatus = 4805,
    fpPageError = 4806,
    fpPageOk = 4807,
    fpConnecting = 4808,
    fpWaiting = 4820,
    fpNoConnect = 4821,
    fpAnswer = 4822,
    fpIncoming = 4823,
    fpGetPage = 4824,
    fpGetPageResult = 4825,
    fpCheckMorePages = 4826,
    fpGetHangup = 4827,
    fpGotHangup = 4828,
    fpSessionParams = 4840,
    fpGotRemoteID = 4841,
    fpCancel = 4842,
    fpFinished = 4843,
    // Class 1 step codes: no name and no text.
    fpC1RingSeen = 4844,
    fpC1TrainStart = 4845,
    fpC1TrainDone = 4846,
    fpC1SendCFR = 4847,
    fpC1SendMCF = 4848,
    fpC1GetMCF = 4849,
    fpC1SendFTT = 4850,
    fpC1SendCSI = 4851,
    fpC1SendDIS = 4852,
    fpC1PageWritten = 4853,
    fpC1SendDCN = 4854,
    fpC1WaitCFR = 4855,
    fpC1WaitDCN = 4856,
    fpC1SendTSI = 4857,
    fpC1Hangup = 4858,
};

// Log codes: one per milestone of a fax (the OnFaxLog parameter).
enum TFaxLogCode : int32_t {
    lcNone = 0,
    lcTransmitStart = 1,
    lcTransmitOk = 2,
    lcTransmitFail = 3,
    lcReceiveStart = 4,
    lcReceiveOk = 5,
    lcReceiveSkip = 6,
    lcReceiveFail = 7,
};

// Result codes (0 success, negative failure). File-system results are the negated
// run-time file error numbers (-2 ... -162).
namespace ec {
constexpr int OK = 0;
constexpr int FileNotFound = -2;
constexpr int PathNotFound = -3;
constexpr int TooManyOpenFiles = -4;
constexpr int AccessDenied = -5;
constexpr int InvalidHandle = -6;
constexpr int OutOfMemory = -8;
constexpr int DiskReadError = -100;
constexpr int DiskFull = -101;
constexpr int DeviceWriteError = -160;
constexpr int DeviceReadError = -161;
constexpr int BadArgument = -1002;
constexpr int GotQuitMsg = -1003;
constexpr int PortNotAssigned = -1005;
constexpr int InternalWindowClass = -1006;
constexpr int CannotUseWithWinSock = -1009;
constexpr int OutputBufferTooSmall = -3006;
constexpr int NoMoreTriggers = -5001;
constexpr int CancelRequested = -6005;
constexpr int FatalTimeout = -6006;
constexpr int NoFilename = -6010;
constexpr int FileRejected = -6011;
constexpr int FaxBadFormat = -8001;
constexpr int BadGraphicsFormat = -8002;
constexpr int ConvertAbort = -8003;
constexpr int UnpackAbort = -8004;
constexpr int CantMakeBitmap = -8005;
// Ours, for limits the fax files and conversions keep: a document above 65535 pages
// (the page count is 16 bits), and a conversion past its output size limit.
constexpr int TooManyPages = -8006;
constexpr int ConversionTooLarge = -8007;
constexpr int FontNotFound = -8052;
constexpr int InvalidPageNumber = -8053;
constexpr int EnhFontTooLarge = -8055;
constexpr int FaxBadMachine = -8060;
constexpr int FaxBadModemResult = -8061;
constexpr int FaxTrainError = -8062;
constexpr int FaxInitError = -8063;
constexpr int FaxBusy = -8064;
constexpr int FaxVoiceCall = -8065;
constexpr int FaxDataCall = -8066;
constexpr int FaxNoDialTone = -8067;
constexpr int FaxNoCarrier = -8068;
constexpr int FaxSessionError = -8069;
constexpr int FaxPageError = -8070;
constexpr int FaxNoAnswer = -8074;
}  // namespace ec

// Text of |code| from the fax string table; for a number the table lacks, the operating
// system's message text for it. 0 gives "OK".
std::string LookupErrorText(int code);

// Name of a progress code ("fpDialing"), or "Unenumerated=" and the decimal number.
std::string FaxProgressName(int code);

// Result code of a failed file operation from an errno value (ENOENT -> -2, EACCES -> -5,
// ENOSPC -> -101 ...). `writing` picks the fall-back: -160 for writes, -100 for reads.
int IoErrorCode(int errnoValue, bool writing);

// ---- Exceptions -------------------------------------------------------------------------
// Every class derives from EAPDException, which carries the integer code it was raised
// for (the real negative code, also for codes that have no class of their own).
class EAPDException : public std::runtime_error {
public:
    EAPDException(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    int ErrorCode() const { return code_; }

private:
    int code_;
};

#define KV_FAX_EXCEPTION(Name, Base)                                                   \
    class Name : public Base {                                                         \
    public:                                                                            \
        Name(int code, const std::string& message) : Base(code, message) {}            \
    }

// The platform's file exception (code = the negative result, e.g. -5) and out-of-memory.
KV_FAX_EXCEPTION(EInOutError, EAPDException);
KV_FAX_EXCEPTION(EOutOfMemory, EAPDException);

KV_FAX_EXCEPTION(EGeneral, EAPDException);
KV_FAX_EXCEPTION(EBadArgument, EGeneral);
KV_FAX_EXCEPTION(EGotQuitMsg, EGeneral);
KV_FAX_EXCEPTION(EBufferTooBig, EGeneral);
KV_FAX_EXCEPTION(EPortNotAssigned, EGeneral);
KV_FAX_EXCEPTION(EInternal, EGeneral);
KV_FAX_EXCEPTION(EModemNotAssigned, EGeneral);
KV_FAX_EXCEPTION(EPhonebookNotAssigned, EGeneral);
KV_FAX_EXCEPTION(ECannotUseWithWinSock, EGeneral);

KV_FAX_EXCEPTION(EOpenComm, EAPDException);   // -2001 ... -2012
KV_FAX_EXCEPTION(ESerialIO, EAPDException);   // -3001, -3003 ... -3010
KV_FAX_EXCEPTION(EOutputBufferTooSmall, ESerialIO);
KV_FAX_EXCEPTION(EModem, EAPDException);      // -4001 ... -4008
KV_FAX_EXCEPTION(ETrigger, EAPDException);
KV_FAX_EXCEPTION(ETriggerTooLong, ETrigger);
KV_FAX_EXCEPTION(EBadTriggerHandle, ETrigger);
KV_FAX_EXCEPTION(EProtocol, EAPDException);   // -6006, -6008, -6009
KV_FAX_EXCEPTION(EINI, EAPDException);        // -7001 ... -7014
KV_FAX_EXCEPTION(ETapi, EAPDException);       // -13801 ... -13942

KV_FAX_EXCEPTION(EFaxBadFormat, EAPDException);
KV_FAX_EXCEPTION(EBadGraphicsFormat, EAPDException);
KV_FAX_EXCEPTION(EConvertAbort, EAPDException);
KV_FAX_EXCEPTION(EUnpackAbort, EAPDException);
KV_FAX_EXCEPTION(ECantMakeBitmap, EAPDException);
KV_FAX_EXCEPTION(EInvalidPageNumber, EAPDException);

KV_FAX_EXCEPTION(EFax, EAPDException);
KV_FAX_EXCEPTION(EFaxBadMachine, EFax);
KV_FAX_EXCEPTION(EFaxBadModemResult, EFax);
KV_FAX_EXCEPTION(EFaxTrainError, EFax);
KV_FAX_EXCEPTION(EFaxInitError, EFax);
KV_FAX_EXCEPTION(EFaxBusy, EFax);
KV_FAX_EXCEPTION(EFaxVoiceCall, EFax);
KV_FAX_EXCEPTION(EFaxDataCall, EFax);
KV_FAX_EXCEPTION(EFaxNoDialTone, EFax);
KV_FAX_EXCEPTION(EFaxNoCarrier, EFax);
KV_FAX_EXCEPTION(EFaxSessionError, EFax);
KV_FAX_EXCEPTION(EFaxPageError, EFax);

#undef KV_FAX_EXCEPTION

// Raises the exception chosen by `code` (message = the code's text). Does nothing for
// codes >= 0.
void RaiseForCode(int code);

// Returns `code` unchanged when it is 0 or more, or while the calling component is still
// being loaded (`loading`); otherwise raises the exception of the code.
int RaiseOnErrorCode(int code, bool loading = false);

// Code of an exception: the code an EAPDException carries, -8 for std::bad_alloc,
// -9999 for anything else.
int ExceptionToCode(const std::exception& e);
int ExceptionToCode(std::exception_ptr e);

}  // namespace kv::fax
