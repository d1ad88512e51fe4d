// The fax string table, the progress-code names and the mapping between result codes
// and exceptions.
#include "fax/format/faxcodes.h"

#include "fax/format/apf.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_map>

namespace kv::fax {

namespace {

// Keyed by the absolute value of the code.
const std::unordered_map<int, const char*>& stringTable() {
    // Built once, on the first call, and shared by every later one. Progress codes are positive
    // and result codes negative, but both land in this one key space, so a new entry needs a
    // number that neither group uses: of two entries with the same key the map keeps just one. The
    // values are string literals, so the pointers stay valid for the whole run.
    static const std::unordered_map<int, const char*> table = {
        {0, "OK"},
        // File-system results of the run-time file calls.
        {2, "File not found"},
        {3, "Path not found"},
        {4, "Too many open files"},
        {5, "File access denied"},
        {6, "Invalid file handle"},
        {8, "Insufficient memory"},
        {12, "Invalid file access code"},
        {15, "Invalid drive number"},
        {16, "Cannot remove current directory"},
        {17, "Cannot rename across drives"},
        {18, "No more files"},
        {100, "Disk read error"},
        {101, "Disk is full"},
        {102, "File not assigned"},
        {103, "File not open"},
        {104, "File not open for input"},
        {105, "File not open for output"},
        {106, "Invalid numeric format"},
        {150, "Disk is write-protected"},
        {151, "Bad drive request structure length"},
        {152, "Drive not ready"},
        {154, "CRC error in data"},
        {156, "Disk seek error"},
        {157, "Unknown media type"},
        {158, "Sector not found"},
        {159, "Printer out of paper"},
        {160, "Device write error"},
        {161, "Device read error"},
        {162, "Hardware failure"},
        // Engine and component results.
        {1002, "Bad argument passed to function"},
        {1003, "Got quit message"},
        {1005, "ComPort component not assigned"},
        {1006, "Internal error creating window class"},
        {1009, "Component not compatible with WinSock"},
        {3006, "Output buffer too small for block"},
        {5001, "No more trigger slots"},
        {6005, "Cancel requested"},
        {6006, "Fatal time out"},
        {6010, "No filename specified in protocol receive"},
        {6011, "File was rejected"},
        {8001, "File is not an APF file"},
        {8002, "Unsupported graphics file format"},
        {8003, "User aborted fax conversion"},
        {8004, "User aborted fax unpack"},
        {8005, "CreateBitmapIndirect API failure"},
        {8006, "The document has too many pages (at most 65535)"},
        {8007, "The converted document exceeds the size limit"},
        {8052, "FAXFONT.FNT not found, or resource bad"},
        {8053, "Invalid page number specified for fax"},
        {8055, "Font selected for enhanced text converter too large"},
        {8060, "Fax incompatible with remote fax"},
        {8061, "Bad response from modem"},
        {8062, "Modems failed to train"},
        {8063, "Error while initializing modem"},
        {8064, "Called fax number was busy"},
        {8065, "Called fax number answered with voice"},
        {8066, "Incoming data call"},
        {8067, "No dial tone"},
        {8068, "Failed to connect to remote fax"},
        {8069, "Fax failed in mid-session"},
        {8070, "Fax failed at page end"},
        {8074, "Remote fax did not answer"},
        // Progress codes.
        {4801, "Initializing modem for fax processing"},
        {4802, "Dialing"},
        {4803, "Busy, waiting until redial..."},
        {4804, "Sending page data"},
        {4805, "Sending EOP"},
        {4806, "Error sending page"},
        {4807, "Page accepted by remote"},
        {4808, "Connecting..."},
        {4820, "Waiting for incoming call"},
        {4821, "No connect on this call"},
        {4822, "Answering incoming call"},
        {4823, "Incoming call validated as fax"},
        {4824, "Getting page data"},
        {4825, "Getting end-of-page signal"},
        {4826, "Getting end-of-document status"},
        {4827, "Getting hangup command"},
        {4828, "Got Class 2 FHNG code"},
        {4830, "Switching modes"},
        {4831, "Monitoring for incoming faxes"},
        {4832, "Not monitoring for incoming faxes"},
        {4840, "Getting connection params"},
        {4841, "Got called-station ID"},
        {4842, "User abort"},
        {4843, "Finished"},
    };
    return table;
}

}  // namespace

// Tries the table first and strerror_r second, so the sign of the code plays no part: -8064 and
// 8064 both give "Called fax number was busy". A code without an entry, such as -1004, ends as the
// system's "Unknown error 1004".
std::string LookupErrorText(int code) {
    // Widened before the sign is turned, because negating INT_MIN as an int would overflow; with a
    // 64-bit long it becomes 2147483648.
    long a = code < 0 ? -static_cast<long>(code) : code;
    // Keeps the cast to the int key exact. With a 64-bit long, INT_MIN is the one code that skips
    // the table here.
    if (a <= INT32_MAX) {
        auto it = stringTable().find(static_cast<int>(a));
        // Every conversion names the limit it met in the same words.
        if (a == -ec::ConversionTooLarge && it != stringTable().end())
            return std::string(it->second) + " of " + std::to_string(ConversionSizeLimit()) + " bytes";
        if (it != stringTable().end()) return it->second;
    }
    // The system's message text; glibc gives "Unknown error N" for numbers it lacks.
    char buf[256];
    // The GNU form of strerror_r returns the text's address, which may be a constant string and
    // not `buf`, so the returned pointer has to be read. It is copied into a std::string before
    // `buf` goes out of scope.
    const char* s = strerror_r(static_cast<int>(a), buf, sizeof buf);
    return s ? std::string(s) : std::string("Unknown error ") + std::to_string(a);
}

// Matches the exact value, sign included, unlike the text look-up: -4802 gives
// "Unenumerated=-4802". A code can also have text but no name: 4830 is "Switching modes" in the
// table and "Unenumerated=4830" here.
std::string FaxProgressName(int code) {
    switch (code) {
    case fpInitModem: return "fpInitModem";
    case fpDialing: return "fpDialing";
    case fpBusyWait: return "fpBusyWait";
    case fpSendPage: return "fpSendPage";
    case fpSendPageStatus: return "fpSendPageStatus";
    case fpPageError: return "fpPageError";
    case fpPageOk: return "fpPageOk";
    case fpConnecting: return "fpConnecting";
    case fpWaiting: return "fpWaiting";
    case fpNoConnect: return "fpNoConnect";
    case fpAnswer: return "fpAnswer";
    case fpIncoming: return "fpIncoming";
    case fpGetPage: return "fpGetPage";
    case fpGetPageResult: return "fpGetPageResult";
    case fpCheckMorePages: return "fpCheckMorePages";
    case fpGetHangup: return "fpGetHangup";
    case fpGotHangup: return "fpGotHangup";
    case fpSessionParams: return "fpSessionParams";
    case fpGotRemoteID: return "fpGotRemoteID";
    case fpCancel: return "fpCancel";
    case fpFinished: return "fpFinished";
    default: return "Unenumerated=" + std::to_string(code);
    }
}

// The result is negative for every input, even for an errno of 0, so call this only after an
// operation has failed. The values lie between -2 and -160, which RaiseForCode turns into
// EInOutError, except ENOMEM, which becomes EOutOfMemory.
int IoErrorCode(int e, bool writing) {
    switch (e) {
    case ENOENT: return ec::FileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG: return ec::PathNotFound;
    case EMFILE:
    case ENFILE: return ec::TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return ec::AccessDenied;
    case EBADF: return ec::InvalidHandle;
    case ENOMEM: return ec::OutOfMemory;
    // A used-up quota and a file at its size limit count as a full disk too, although the disk
    // itself may still have room.
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ec::DiskFull;
    // EIO, for example, gives -160 after a write and -100 after a read.
    default: return writing ? ec::DeviceWriteError : ec::DiskReadError;
    }
}

// Returns normally only for codes of 0 or more; each negative code ends in a throw. The tests run
// from the special to the general, and their order decides the class wherever they overlap.
void RaiseForCode(int code) {
    if (code >= 0) return;
    const std::string msg = LookupErrorText(code);
    // Has to come before the range test below: -8 lies within -2 to -162 and would otherwise be
    // raised as EInOutError.
    if (code == ec::OutOfMemory) throw EOutOfMemory(code, msg);
    if (code <= -2 && code >= -162) throw EInOutError(code, msg);
    // Single codes go before the ranges because some lie inside one: -7003 must become EInternal,
    // not EINI, and -3006 the narrower EOutputBufferTooSmall, which a handler for ESerialIO still
    // catches.
    switch (code) {
    case -1002: throw EBadArgument(code, msg);
    case -1003: throw EGotQuitMsg(code, msg);
    case -1004: throw EBufferTooBig(code, msg);
    case -1005: throw EPortNotAssigned(code, msg);
    case -1006: throw EInternal(code, msg);
    case -1007: throw EModemNotAssigned(code, msg);
    case -1008: throw EPhonebookNotAssigned(code, msg);
    case -1009: throw ECannotUseWithWinSock(code, msg);
    case -3006: throw EOutputBufferTooSmall(code, msg);
    case -5002: throw ETriggerTooLong(code, msg);
    case -5003: throw EBadTriggerHandle(code, msg);
    case -6006:
    case -6008:
    case -6009: throw EProtocol(code, msg);
    case -7003:
    case -7006:
    case -7012: throw EInternal(code, msg);
    case -8001: throw EFaxBadFormat(code, msg);
    case -8002: throw EBadGraphicsFormat(code, msg);
    case -8003: throw EConvertAbort(code, msg);
    case -8004: throw EUnpackAbort(code, msg);
    case -8005: throw ECantMakeBitmap(code, msg);
    case -8053: throw EInvalidPageNumber(code, msg);
    case -8060: throw EFaxBadMachine(code, msg);
    case -8061: throw EFaxBadModemResult(code, msg);
    case -8062: throw EFaxTrainError(code, msg);
    case -8063: throw EFaxInitError(code, msg);
    case -8064: throw EFaxBusy(code, msg);
    case -8065: throw EFaxVoiceCall(code, msg);
    case -8066: throw EFaxDataCall(code, msg);
    case -8067: throw EFaxNoDialTone(code, msg);
    case -8068: throw EFaxNoCarrier(code, msg);
    case -8069: throw EFaxSessionError(code, msg);
    case -8070: throw EFaxPageError(code, msg);
    // Codes such as -8007 and -8074 have no case and fit no range below, so they reach the plain
    // EAPDException at the end.
    default: break;
    }
    if (code <= -2001 && code >= -2012) throw EOpenComm(code, msg);
    // -3002 is left out of this range and ends as a plain EAPDException.
    if (code == -3001 || (code <= -3003 && code >= -3010)) throw ESerialIO(code, msg);
    if (code <= -4001 && code >= -4008) throw EModem(code, msg);
    if (code <= -7001 && code >= -7014) throw EINI(code, msg);
    if (code <= -13801 && code >= -13942) throw ETapi(code, msg);
    // Unlisted codes still carry their own number and text, so that a caller that turns
    // the exception back into a code never reads success.
    throw EAPDException(code, msg);
}

// With `loading` set a negative code comes back as a plain return value, so such a caller has to
// check it itself.
int RaiseOnErrorCode(int code, bool loading) {
    if (code >= 0 || loading) return code;
    RaiseForCode(code);
    return code;  // not reached
}

// Undoes RaiseForCode: -8064 raised as EFaxBusy comes back as -8064. The pointer form of
// dynamic_cast matches derived classes and gives null, not another exception, when the type
// differs.
int ExceptionToCode(const std::exception& e) {
    if (auto* a = dynamic_cast<const EAPDException*>(&e)) {
        // The constructor accepts any number, and a carried 0 would read as success, so it is
        // replaced.
        return a->ErrorCode() != 0 ? a->ErrorCode() : -9999;
    }
    // Meant for a failed `new`. EOutOfMemory does not derive from std::bad_alloc and has already
    // returned its own code above.
    if (dynamic_cast<const std::bad_alloc*>(&e)) return ec::OutOfMemory;
    return -9999;
}

// Takes a stored exception, such as one from std::current_exception. A null pointer means that
// nothing was thrown, and this is the only case that gives 0.
int ExceptionToCode(std::exception_ptr p) {
    if (!p) return 0;
    try {
        // The standard library offers no direct view of the object behind an exception_ptr, so it
        // is thrown again and caught here.
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        // `e` is a reference to std::exception, so this picks the other overload and does not
        // recurse.
        return ExceptionToCode(e);
    } catch (...) {
        // Reached by thrown values outside the std::exception family, such as an int.
        return -9999;
    }
}

}  // namespace kv::fax
