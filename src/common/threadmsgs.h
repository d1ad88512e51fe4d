// The numbered messages between the main thread, its hidden thread window and the worker
// threads, and the records that travel with them. A record rides in the message's owned
// payload: the poster fills it completely, a failed post frees it, the receiver owns it.
// Header-only, so that the delivery and maintenance threads can include it without
// linking the server core.
#pragma once

#include "platform/datetime.h"
#include "platform/evl.h"
#include "platform/worker.h"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::server {

constexpr uint32_t WM_USER = evl::kUserMessageBase;  // 1024
constexpr uint32_t WM_QUIT = evl::kQuitMessage;

// To the main window (posted by the main thread to itself).
constexpr uint32_t WM_RECEIVESTATUS = 1126;
constexpr uint32_t WM_SENDFINISHED = 1127;
constexpr uint32_t WM_RECEIVEFINISHED = 1128;
constexpr uint32_t WM_RESTARTRECEIVER = 1131;
constexpr uint32_t WM_SHOWSERVER = 1132;
constexpr uint32_t WM_FORWARDTOFAX = 1133;
constexpr uint32_t WM_SENDAVAILABLEFAXES = 1137;
constexpr uint32_t WM_REFRESHTREESELECTION = 1164;
constexpr uint32_t WM_RECEIVELOG = 1186;

// Worker threads -> thread window.
constexpr uint32_t WM_PRINTINCOMING = 1026;
constexpr uint32_t WM_PRINTOUTGOING = 1138;
constexpr uint32_t WM_FORWARDTOEMAIL = 1140;
constexpr uint32_t WM_OUTSERIALCHANGED = 1142;
constexpr uint32_t WM_REFRESHGRID = 1143;
constexpr uint32_t WM_NOTIFYSUBMITTER = 1145;
constexpr uint32_t WM_THREADBUSY = 1147;
constexpr uint32_t WM_THREADIDLE = 1148;
constexpr uint32_t WM_REFRESHFAXGRID = 1149;
constexpr uint32_t WM_BACKUPCOMPLETE = 1152;
constexpr uint32_t WM_BACKUPFAILED = 1153;
constexpr uint32_t WM_BACKUPREADY = 1154;
constexpr uint32_t WM_PURGEINREADY = 1155;
constexpr uint32_t WM_PURGEOUTREADY = 1156;
constexpr uint32_t WM_PURGEINCOMPLETE = 1159;
constexpr uint32_t WM_PURGEOUTCOMPLETE = 1160;
constexpr uint32_t WM_ARCHIVEREADY = 1162;
constexpr uint32_t WM_ARCHIVECOMPLETE = 1163;
// WM_ARCHIVECOMPLETE's counts: -1 for both after a failed pass (tried again soon), this
// for both when the archive's folder is not there (nothing to retry until it is).
constexpr int32_t kArchivePassNoArchive = -2;
constexpr uint32_t WM_THREADMESSAGE = 1169;
constexpr uint32_t WM_RAJOBPOSTED = 1172;
constexpr uint32_t WM_RAREADY = 1173;
constexpr uint32_t WM_RACOMPLETE = 1174;
constexpr uint32_t WM_FORWARDMAILRESULT = 1177;
constexpr uint32_t WM_HTMLREADY = 1183;
constexpr uint32_t WM_HTMLFINISHED = 1184;
constexpr uint32_t WM_RECVUPDATED = 1185;

// Main thread -> worker threads.
constexpr uint32_t WM_UPDATERECVINTHREAD = 1139;
constexpr uint32_t WM_UPDATESENTINTHREAD = 1141;
constexpr uint32_t WM_UPDATEPROPERTIES = 1146;
constexpr uint32_t WM_STARTBACKUP = 1151;
constexpr uint32_t WM_STARTPURGEOUT = 1157;
constexpr uint32_t WM_STARTPURGEIN = 1158;
constexpr uint32_t WM_AUTOARCHIVE = 1161;
constexpr uint32_t WM_PROCESSREMOTEMAIL = 1170;
constexpr uint32_t WM_FORWARDMAIL = 1176;
constexpr uint32_t WM_ADDPRINTJOB = 1178;
constexpr uint32_t WM_MAILCONFIRMATION = 1179;
constexpr uint32_t WM_PROCESSPRINTJOBS = 1180;
constexpr uint32_t WM_UPDATEHTMLREPORT = 1182;

// Who a numbered message goes to.
enum class MessageDirection {
    ToMainWindow,    // posted by the main thread to itself (and 1132 by a second start)
    ToThreadWindow,  // posted (two of them sent) by a worker thread to the thread window
    ToWorker,        // posted by the main thread to a worker thread's queue
};

// One row of the message table: number, name, receiver and the record that rides along
// (empty when none; the receiver frees it).
struct ThreadMessageInfo {
    uint32_t number;
    std::string_view name;
    MessageDirection direction;
    std::string_view payload;
};

inline constexpr std::array<ThreadMessageInfo, 49> kThreadMessages{{
    {WM_RECEIVESTATUS, "WM_RECEIVESTATUS", MessageDirection::ToMainWindow, ""},
    {WM_SENDFINISHED, "WM_SENDFINISHED", MessageDirection::ToMainWindow, ""},
    {WM_RECEIVEFINISHED, "WM_RECEIVEFINISHED", MessageDirection::ToMainWindow, ""},
    {WM_RESTARTRECEIVER, "WM_RESTARTRECEIVER", MessageDirection::ToMainWindow, ""},
    {WM_SHOWSERVER, "WM_SHOWSERVER", MessageDirection::ToMainWindow, ""},
    {WM_FORWARDTOFAX, "WM_FORWARDTOFAX", MessageDirection::ToMainWindow, ""},
    {WM_SENDAVAILABLEFAXES, "WM_SENDAVAILABLEFAXES", MessageDirection::ToMainWindow, ""},
    {WM_REFRESHTREESELECTION, "WM_REFRESHTREESELECTION", MessageDirection::ToMainWindow, ""},
    {WM_RECEIVELOG, "WM_RECEIVELOG", MessageDirection::ToMainWindow, ""},

    {WM_PRINTINCOMING, "WM_PRINTINCOMING", MessageDirection::ToThreadWindow, ""},
    {WM_PRINTOUTGOING, "WM_PRINTOUTGOING", MessageDirection::ToThreadWindow, ""},
    {WM_FORWARDTOEMAIL, "WM_FORWARDTOEMAIL", MessageDirection::ToThreadWindow, "TMailerRecord"},
    {WM_OUTSERIALCHANGED, "WM_OUTSERIALCHANGED", MessageDirection::ToThreadWindow, ""},
    {WM_REFRESHGRID, "WM_REFRESHGRID", MessageDirection::ToThreadWindow, ""},
    {WM_NOTIFYSUBMITTER, "WM_NOTIFYSUBMITTER", MessageDirection::ToThreadWindow, "TThreadNotifierRecord"},
    {WM_THREADBUSY, "WM_THREADBUSY", MessageDirection::ToThreadWindow, ""},
    {WM_THREADIDLE, "WM_THREADIDLE", MessageDirection::ToThreadWindow, ""},
    {WM_REFRESHFAXGRID, "WM_REFRESHFAXGRID", MessageDirection::ToThreadWindow, ""},
    {WM_BACKUPCOMPLETE, "WM_BACKUPCOMPLETE", MessageDirection::ToThreadWindow, ""},
    {WM_BACKUPFAILED, "WM_BACKUPFAILED", MessageDirection::ToThreadWindow, ""},
    {WM_BACKUPREADY, "WM_BACKUPREADY", MessageDirection::ToThreadWindow, ""},
    {WM_PURGEINREADY, "WM_PURGEINREADY", MessageDirection::ToThreadWindow, ""},
    {WM_PURGEOUTREADY, "WM_PURGEOUTREADY", MessageDirection::ToThreadWindow, ""},
    {WM_PURGEINCOMPLETE, "WM_PURGEINCOMPLETE", MessageDirection::ToThreadWindow, ""},
    {WM_PURGEOUTCOMPLETE, "WM_PURGEOUTCOMPLETE", MessageDirection::ToThreadWindow, ""},
    {WM_ARCHIVEREADY, "WM_ARCHIVEREADY", MessageDirection::ToThreadWindow, ""},
    {WM_ARCHIVECOMPLETE, "WM_ARCHIVECOMPLETE", MessageDirection::ToThreadWindow, ""},
    {WM_THREADMESSAGE, "WM_THREADMESSAGE", MessageDirection::ToThreadWindow, "TThreadMessage"},
    {WM_RAJOBPOSTED, "WM_RAJOBPOSTED", MessageDirection::ToThreadWindow, ""},
    {WM_RAREADY, "WM_RAREADY", MessageDirection::ToThreadWindow, ""},
    {WM_RACOMPLETE, "WM_RACOMPLETE", MessageDirection::ToThreadWindow, ""},
    {WM_FORWARDMAILRESULT, "WM_FORWARDMAILRESULT", MessageDirection::ToThreadWindow, "TThreadMessage"},
    {WM_HTMLREADY, "WM_HTMLREADY", MessageDirection::ToThreadWindow, ""},
    {WM_HTMLFINISHED, "WM_HTMLFINISHED", MessageDirection::ToThreadWindow, ""},
    {WM_RECVUPDATED, "WM_RECVUPDATED", MessageDirection::ToThreadWindow, ""},

    {WM_UPDATERECVINTHREAD, "WM_UPDATERECVINTHREAD", MessageDirection::ToWorker, "TFaxUpdaterRecord"},
    {WM_UPDATESENTINTHREAD, "WM_UPDATESENTINTHREAD", MessageDirection::ToWorker, "TSUpdaterRecord"},
    {WM_UPDATEPROPERTIES, "WM_UPDATEPROPERTIES", MessageDirection::ToWorker,
     "TMailThreadProperties, TSUpdaterProperties or TRUpdaterProperties"},
    {WM_STARTBACKUP, "WM_STARTBACKUP", MessageDirection::ToWorker, ""},
    {WM_STARTPURGEOUT, "WM_STARTPURGEOUT", MessageDirection::ToWorker, ""},
    {WM_STARTPURGEIN, "WM_STARTPURGEIN", MessageDirection::ToWorker, ""},
    {WM_AUTOARCHIVE, "WM_AUTOARCHIVE", MessageDirection::ToWorker, ""},
    {WM_PROCESSREMOTEMAIL, "WM_PROCESSREMOTEMAIL", MessageDirection::ToWorker, ""},
    {WM_FORWARDMAIL, "WM_FORWARDMAIL", MessageDirection::ToWorker, "TThreadRecord"},
    {WM_ADDPRINTJOB, "WM_ADDPRINTJOB", MessageDirection::ToWorker, "TPrinterRecord"},
    {WM_MAILCONFIRMATION, "WM_MAILCONFIRMATION", MessageDirection::ToWorker, "TThreadNotifierRecord"},
    {WM_PROCESSPRINTJOBS, "WM_PROCESSPRINTJOBS", MessageDirection::ToWorker, ""},
    {WM_UPDATEHTMLREPORT, "WM_UPDATEHTMLREPORT", MessageDirection::ToWorker, ""},
    {WM_QUIT, "WM_QUIT", MessageDirection::ToWorker, ""},
}};

// The table row of a number; null for a number the table does not hold.
constexpr const ThreadMessageInfo* findThreadMessage(uint32_t number) {
    for (const auto& m : kThreadMessages)
        if (m.number == number) return &m;
    return nullptr;
}
// Sent (the worker waits for the thread window's answer) rather than posted.
constexpr bool isSentReport(uint32_t number) {
    return number == WM_BACKUPREADY || number == WM_ARCHIVEREADY;
}

// Log sources of the worker threads, as the thread-messages view shows them.
inline constexpr std::string_view kMainThreadSource = "Main Thread";
inline constexpr std::string_view kMailerThreadSource = "Mailer Thread";
inline constexpr std::string_view kPrinterThreadSource = "Printer Thead";  // stored spelling
inline constexpr std::string_view kAutoBackupSource = "Auto Backup Thread";
inline constexpr std::string_view kPurgeInSource = "Auto Purge Thread (Incoming)";
inline constexpr std::string_view kPurgeOutSource = "Auto Purge Thread (Outgoing)";
inline constexpr std::string_view kAutoArchiveSource = "Auto Archive Thread";
inline constexpr std::string_view kRemoteAssistantSource = "Remote Assistant";
inline constexpr std::string_view kHtmlReportSource = "Html Report Updater";
inline std::string sentUpdaterSource(int modem) {
    return "Sent Fax Updater Thread[" + std::to_string(modem) + "]";
}
inline std::string recvUpdaterSource(int modem) {
    return "Recv Fax Updater Thread[" + std::to_string(modem) + "]";
}
// Quit acknowledgements: the updater and backup threads say the first, the mailer,
// archive, mail-gateway and report threads the second (the main thread waits for those).
inline constexpr std::string_view kWmQuitAcknowledged = "WM_QUIT Acknowledged";
inline constexpr std::string_view kQuitAcknowledged = "Quit Acknowledged";

// One log line of a worker thread, or one forward result (source empty, text "OK" or the
// mail error).
struct TThreadMessage : evl::Payload {
    std::string source;
    std::string text;
    TThreadMessage() = default;
    TThreadMessage(std::string s, std::string t) : source(std::move(s)), text(std::move(t)) {}
};

// A worker's log lines as WM_THREADMESSAGE posts to its thread window, under its name: the
// log sink of every delivery and maintenance thread.
inline evl::Worker::LogSink threadMessageSink(evl::Worker& worker) {
    return [&worker](const std::string& source, const std::string& text) {
        worker.mainLoop().post(worker.threadWindow(), evl::Message(WM_THREADMESSAGE, 0, 0,
                                                                   std::make_unique<TThreadMessage>(source, text)));
    };
}

// Posts one log line to the thread window. False when the window is gone (the record is
// freed then); the caller decides whether that is worth a line elsewhere.
inline bool PostThreadMessage(evl::EventLoop& loop, evl::TargetId threadWindow, std::string source,
                              std::string text) {
    return loop.post(threadWindow, evl::Message(WM_THREADMESSAGE, 0, 0,
                                                std::make_unique<TThreadMessage>(std::move(source), std::move(text))));
}
// The log sink a worker thread gets: each line becomes a WM_THREADMESSAGE to the thread window.
inline evl::Worker::LogSink ThreadWindowLogSink(evl::EventLoop& loop, evl::TargetId threadWindow) {
    return [&loop, threadWindow](const std::string& source, const std::string& text) {
        PostThreadMessage(loop, threadWindow, source, text);
    };
}

// A received fax to be mailed, from the received-fax updater.
struct TMailerRecord : evl::Payload {
    std::string subject;
    int faxIndex = 0;  // RF_INDEX
    int modemNumber = 0;
    std::string attachment;
};

// One mail forward for the mailer thread; the mailer deletes the attachment afterwards.
struct TThreadRecord : evl::Payload {
    int faxIndex = 0;  // RF_INDEX, returned in WM_FORWARDMAILRESULT's wparam
    std::string attachment;
    std::string subject;
    std::vector<std::string> recipients;
};

// A confirmation or error report for the submitter of a sent fax.
struct TThreadNotifierRecord : evl::Payload {
    std::string address;
    std::vector<std::string> body;
    std::string attachment;  // empty for none; deleted by the mailer after the attempt
    std::string subject;     // "Sent Fax Confirmation" or "Sent Fax Error Report"
};

// One print job for the printer thread.
struct TPrinterRecord : evl::Payload {
    std::string printer;
    std::string file;
    bool textFile = false;  // the file name ends in ".txt"
    bool deleteAfterPrint = false;
};

// Receipt data of a received fax.
struct TIReceiptRecord : evl::Payload {
    std::string receivedFrom;  // RF_RECVFROM
    std::string result;        // RF_RESULT
    std::string date;          // RF_DATERECV, short date
    std::string time;          // RF_TIMERECV, short time
    int pages = 0;
    TDateTime duration = 0;
    int modemNumber = 0;
    int faxIndex = 0;  // RF_INDEX
};

// Receipt data of a sent fax.
struct TOReceiptRecord : evl::Payload {
    std::string sentTo;     // FS_SENTTO
    std::string faxNumber;  // FS_FAXNUMBER
    std::string result;     // FS_RESULT
    std::string date;       // FS_DATESENT, short date
    std::string time;       // FS_TIMESENT, short time
    int pages = 0;
    TDateTime duration = 0;
    std::string submittedBy;  // FS_SENTFROM
    int faxIndex = 0;         // FS_INDEX
    int modemNumber = 0;      // FS_MODEMSENDER
};

// New mail settings for the mailer thread (section F2Email). The mailer takes each text
// that is not empty, the port when it is not 0, and both flags as they are.
struct TMailThreadProperties : evl::Payload {
    std::string smtpServer;
    std::string smtpUser;
    std::string smtpPassword;  // decoded
    int smtpPort = 0;
    bool popBeforeSmtp = false;  // SmtpAuth = 2
    std::string popUser;
    std::string popPassword;  // decoded
    std::string popServer;
    std::string senderAddress;
    bool smtpLogin = false;  // SmtpAuth = 1
};

// New settings for a sender's updater thread. Texts are taken over only when not empty;
// the window handle and the serial number are not taken over.
struct TSUpdaterProperties : evl::Payload {
    std::string printer;               // OPTS_PRINTERNAME
    bool printAcknowledgement = false; // OPTS_PRINTACKNOWLEDGEMENT
    bool acknowledgeOkOnly = false;    // OPTS_PRINTACKOKONLY
    bool saveAsPdf = false;            // OPTS_USEOUTGOINGPDFFORMAT
    std::string dataFolder;            // DataPath
    evl::TargetId threadWindow = 0;
    bool saveToFolder = false;         // OPTS_SAVEOUTGOINGTOFOLDER
    std::string folderName;            // OPTS_SAVEOUTGOINGFOLDERNAME
    bool nameFolders = false;          // OPTS_USEOUTGOINGNAMEFOLDERS
    bool useSerial = false;            // OutUseSerial
    int32_t serial = 0;                // OutSerial
    bool datedSubfolders = false;      // OPTS_USEOUTGOINGSUBFOLDERS
    bool keepProcessedJobs = false;    // OPTS_KEEPPROCESSEDJOBS
};

// New settings for a receiver's updater thread.
struct TRUpdaterProperties : evl::Payload {
    std::string dataFolder;
    std::string secondDataFolder;  // the data folder again
    evl::TargetId threadWindow = 0;
    bool splitPages = false;
    bool saveAllPages = true;  // not NoSaveAllPages
};

// A job's tries count as read from its row, which a client may have written: never below
// 0, and small enough that counting one more attempt cannot overflow.
constexpr int ClampTries(int64_t stored) {
    return stored < 0 ? 0 : stored > INT32_MAX - 1 ? INT32_MAX - 1 : static_cast<int>(stored);
}

// One send attempt, from the main thread to the sending modem's updater. Zeroed first;
// attempt duration, date and time sent and pages are left for the updater to fill.
struct TSUpdaterRecord : evl::Payload {
    int64_t jobNumber = 0;  // JOB_INDEX: any number the jobs table can hold
    std::string faxFile;
    std::string coverFile;
    bool coverMerged = false;
    int triesBefore = 0;  // tries before this attempt: the row's count, at least this run's own
    int resultCode = 0;   // 0, a negative engine code, or 9001/9002/9004 from preparation
    // Set when the fax cannot be made on any try (its document or work folder is unusable):
    // the job ends with this attempt and this text is its result.
    std::string finalReason;
    // The attempt's own result text when its code's text would not name the cause (a full
    // disk, an exception); the retry rule still follows the code.
    std::string reason;
    TDateTime startTime = 0;
    TDateTime endTime = 0;
    TDateTime totalDuration = 0;
    TDateTime attemptDuration = 0;
    std::string submitter;          // JOB_SUBMITTER, "(No Client Name)" when empty
    std::string submitterComputer;  // JOB_SUBMITTERCOMPUTERNAME
    TDateTime dateSent = 0;
    TDateTime timeSent = 0;
    int pages = 0;
    int bytesSent = 0;
    std::string recipient;  // JOB_SENDTO
    std::string faxNumber;  // JOB_FAXPHONE
    std::string memo;
    std::string company;
    std::string billCode;
    bool keepLog = false;  // MODEM_USELOGS
    std::string logFile;
    bool gatewayJob = false;  // JOB_RAJOB
    int modemNumber = 0;      // the sending modem
    // The attempt's outcome journal entry, removed once the job is settled; empty: none.
    std::string journalFile;
    bool replayed = false;  // found in the journal at start-up: it may have been recorded already
    // Held by the record while it waits to be written: the scheduler takes no job whose
    // earlier outcome is still on its way.
    std::shared_ptr<const void> inFlight;
};

// One received fax, from the main thread to the receiving modem's updater.
struct TFaxUpdaterRecord : evl::Payload {
    TDateTime dateReceived = 0;
    TDateTime timeReceived = 0;
    std::string stationId;  // trimmed
    std::string resultText;
    TDateTime duration = 0;
    int pages = 0;
    std::string apfFile;  // empty after a bad transmission
    int modemNumber = 0;
    std::string savePath;  // folder copy target; empty when folder copies are off
    bool saveAsPdf = false;
    bool badTransmission = false;
    bool faxToEmail = false;  // F2Email Enabled or SelectiveEnabled
    bool emailAsPdf = false;  // UsePdf
    bool zip = false;
    bool keepLog = false;
    std::string logFile;
    // Its row may already be in the table: a run that was writing it stopped before the
    // files were removed, so the row is looked for before one is written.
    bool recordingStarted = false;
};

}  // namespace kv::server
