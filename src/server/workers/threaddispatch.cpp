// The thread window's handling of the worker threads' results and requests: printing a
// received or sent fax on the modem's printers (with a receipt page when asked), handing
// mail requests on to the mailer, grid refreshes, and the completions of the backup, purge,
// archive, mail-gateway and report threads with the re-arming of their timers.
#include "server/workers/workers.h"

#include "server/core/incoming.h"

#include "delivery/receiptmaker.h"
#include "fax/imaging/faxconvfuncs.h"
#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/zipblob.h"

#include <filesystem>
#include <sstream>

namespace kv::server {

namespace {
const std::string kMain(kMainThreadSource);
constexpr int kArchiveRetryMs = 120000;

// Short date ("MM/DD/YYYY") and short time ("HH:MM") texts of stored date and time columns.
std::string shortDate(const db::Value& v) {
    auto d = db::ReadDbDate(v);
    return d ? formatDateTime(dateOf(*d)) : std::string();
}
// Adding a whole day leaves the time of day as it is and changes only the date half, which
// substr(11) then cuts off: ten characters of date and one blank, so "MM/DD/YYYY 14:05" becomes
// "14:05". A column that cannot be read as a time gives an empty text.
std::string shortTime(const db::Value& v) {
    auto t = db::ReadDbTime(v);
    return t ? formatDateShortTime(timeOf(*t) + 1).substr(11) : std::string();
}
TDateTime durationOf(const db::Value& v) {
    auto t = db::ReadDbTime(v);
    return t ? timeOf(*t) : 0;
}

// The two temporary files of one print request, in the data folder.
struct PrintFiles {
    std::string apf, tif;
    // The GUID keeps two requests for the same modem apart, since the files of one may still wait
    // for the printer when the next comes. Nothing here removes the files at the end of the scope:
    // that is left to the callers and to the print jobs.
    PrintFiles(int modemNumber) {
        const std::string base = AddTrailingBackslash(DataPath) + NewGuidString() + "_" + std::to_string(modemNumber);
        apf = base + ".apf";
        tif = base + ".tif";
        ForceDeleteFile(apf);
        ForceDeleteFile(tif);
    }
};
}  // namespace

// Returns true for each message id it handles, also when the work behind it failed or was not
// needed, and false for an id it does not know, so that the caller can tell the two apart.
// Payloads are taken out of the message into a local owner, so one that is not handed on is freed
// when its case ends.
bool Workers::DispatchThreadReport(evl::Message& m) {
    switch (m.id) {
        case WM_PRINTINCOMING:
            WmPrintIncoming(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            return true;
        case WM_PRINTOUTGOING:
            WmPrintOutgoing(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            return true;
        case WM_FORWARDTOEMAIL: {
            auto rec = m.takePayload<TMailerRecord>();
            // Only the mailer removes a work file it was given; one it never got goes here.
            if (rec && !hooks_.SubmitToMailer(rec->subject, rec->faxIndex, rec->modemNumber, rec->attachment, nullptr))
                ForceDeleteFile(rec->attachment);
            return true;
        }
        case WM_OUTSERIALCHANGED:
            Settings().OutSerial = static_cast<int32_t>(m.wparam);
            SaveOutSerial(Settings().OutSerial);
            return true;
        case WM_REFRESHGRID:
            core_.view().RefreshActiveGrid();
            return true;
        case WM_NOTIFYSUBMITTER: {
            auto rec = m.takePayload<TThreadNotifierRecord>();
            // Without a mailer (and none held) the record is freed here; a failed post frees it too.
            if (rec) PostToMailer(evl::Message(WM_MAILCONFIRMATION, 0, 0, std::move(rec)));
            return true;
        }
        case WM_REFRESHFAXGRID: {
            // LParam 1 means the sent faxes, any other value the received ones. Nothing is
            // refreshed unless the matching page is showing and its table exists.
            const bool sent = m.lparam == 1;
            db::Table* t = sent ? core_.dm().SendTable.get() : core_.dm().RecvTable.get();
            if (core_.view().ActivePage() != (sent ? MainPage::Sent : MainPage::Received) || !t) return true;
            try {
                if (t->active()) t->refresh();
            } catch (const std::exception&) {
            }
            if (sent) core_.view().RefreshSentGrid();
            else core_.view().RefreshRecvGrid();
            return true;
        }
        case WM_BACKUPCOMPLETE:
        case WM_BACKUPFAILED: {
            const bool ok = m.id == WM_BACKUPCOMPLETE;
            // The thread is told to quit and released before backupRunning_ is cleared and the
            // backup commands come back, so a new backup does not find the finished thread still
            // held in Backup.thread.
            if (Backup.thread) Backup.thread->quit();
            Backup.thread.reset();
            // A failed backup keeps its planned time, so the next tick tries again.
            if (ok) ScheduleNextAutoBackup();
            SetAutoBackupTimer(Settings().AutoBackupEnabled);
            if (Backup.timer) Backup.timer->setEnabled(Settings().AutoBackupEnabled);
            backupRunning_ = false;
            for (const char* c : kBackupCommands) core_.view().EnableCommand(c, true);
            core_.AddThreadMessage(std::string(kAutoBackupSource), ok ? "Automatic Backup Complete" : "Automatic Backup Failed");
            return true;
        }
        case WM_PURGEINCOMPLETE:
        case WM_PURGEOUTCOMPLETE: {
            // WParam 0 reports a finished purge; any other value a failed one, which leaves
            // the purge due so that the timer's next tick starts it again.
            const bool in = m.id == WM_PURGEINCOMPLETE;
            const bool ok = m.wparam == 0;
            if (in) StopPurgeIncomingThread();
            else StopPurgeOutgoingThread();
            auto& s = Settings();
            if (ok) {
                // Dates count in days, so the interval is simply added: with an interval of 7, a
                // purge finished on the 3rd is next due on the 10th; with the daily option, on the
                // 4th. dateOf cuts off the time of day, so the due date does not depend on the
                // hour the purge ended.
                const TDateTime today = dateOf(core_.Now());
                if (in) {
                    s.IncomingLastPurgeDate = today;
                    s.IncomingNextPurgeDate = today + (s.IncomingDoDaily ? 1 : s.IncomingInterval);
                } else {
                    s.OutgoingLastPurgeDate = today;
                    s.OutgoingNextPurgeDate = today + (s.OutGoingDoDaily ? 1 : s.OutgoingInterval);
                }
                // A failed save is only logged, because the timer still has to be switched on
                // below; the new dates then hold in memory until a later save succeeds.
                try {
                    SaveSettings();
                } catch (const std::exception& e) {
                    core_.LogMessage(std::string("[ThreadMessageWndProc] ") + e.what());
                }
            }
            (in ? PurgeIn.timer : PurgeOut.timer)->setEnabled(true);
            const std::string what = in ? "Purge Incoming " : "Purge Outgoing ";
            core_.AddThreadMessage(std::string(in ? kPurgeInSource : kPurgeOutSource),
                             what + (ok ? "Complete" : "Failed, it will be tried again"));
            RefreshThreadStatus();
            return true;
        }
        case WM_ARCHIVECOMPLETE:
            WmArchiveComplete(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            return true;
        case WM_RAJOBPOSTED:
            return true;
        case WM_RACOMPLETE:
            RemoteAssistant.busy = false;
            ConfigureTimer(RemoteAssistant.timer.get(), true, -1);
            core_.AddThreadMessage(std::string(kRemoteAssistantSource), "Process Completed");
            return true;
        case WM_FORWARDMAILRESULT: {
            auto rec = m.takePayload<TThreadMessage>();
            // A message without a payload is passed on as an empty result, which is stored but
            // does not mark the fax as forwarded.
            WmForwardMailResult(static_cast<int>(m.wparam), rec ? rec->text : std::string());
            return true;
        }
        case WM_HTMLFINISHED:
            Html.ready = true;
            core_.AddThreadMessage(std::string(kHtmlReportSource), "HTML Updater Thread Finished");
            Html.busy = false;
            core_.view().EnableCommand("btnDoHTMLReport", true);
            core_.view().EnableCommand("btnHTMLReport", true);
            return true;
        case WM_RECVUPDATED:
            WmRecvUpdated();
            return true;
        default:
            return false;
    }
}

void Workers::WmRecvUpdated() {
    const auto& s = Settings();
    ConfigureTimer(Html.timer.get(), s.UseHTML && s.AutomateHTML, -1);
}

void Workers::WmArchiveComplete(int sentRows, int receivedRows) {
    // A count below 0 reports a failed pass: nothing is recorded as archived, and the
    // timer comes back at its short interval so the pass is made again; unless the archive
    // was not there, which the thread has said once: then the next pass is the daily one.
    const bool noArchive = sentRows == kArchivePassNoArchive || receivedRows == kArchivePassNoArchive;
    // One negative count fails the whole pass: with 5 sent and -1 received, neither half is
    // recorded and the timer is set to two minutes.
    const bool failed = !noArchive && (sentRows < 0 || receivedRows < 0);
    auto& s = Settings();
    // Zeroed so that the tests below skip both recording blocks and the final message; as failed
    // is false too, the daily interval is used.
    if (noArchive) sentRows = receivedRows = 0;
    if (!failed && sentRows > 0) {
        s.LastSentItems = sentRows;
        s.LastAutoSentDate = formatDateShortTime(core_.Now());
        if (core_.dm().SendTable && core_.dm().SendTable->active()) core_.dm().SendTable->refresh();
        core_.view().RefreshSentGrid();
    }
    if (!failed && receivedRows > 0) {
        s.LastRecvItems = receivedRows;
        s.LastAutoRecvDate = formatDateShortTime(core_.Now());
        if (core_.dm().RecvTable && core_.dm().RecvTable->active()) core_.dm().RecvTable->refresh();
        core_.view().RefreshRecvGrid();
    }
    Archive.busy = false;
    // 61 minutes per hour left in the day, so the next run falls shortly after midnight.
    const int interval = failed ? kArchiveRetryMs : (24 - decodeDateTime(core_.Now()).hour) * 3660000;
    // At 22:30 the interval is 2 * 61 = 122 minutes, so the timer fires at 00:32; at 00:10 it is
    // 24 * 61 = 1464 minutes, which ends at 00:34 the next day. The largest value, 87840000 ms,
    // fits a 32-bit int.
    ConfigureTimer(Archive.timer.get(), true, interval);
    for (const char* c : {"btnArchiveManager", "ArchiveManager1", "btnArchiveFaxes"}) core_.view().EnableCommand(c, true);
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[WmArchiveComplete] ") + e.what());
    }
    if (failed)
        core_.AddThreadMessage(std::string(kAutoArchiveSource), "Auto Archive Operation Failed, it will be tried again");
    else if (sentRows > 0 || receivedRows > 0)
        core_.AddThreadMessage(std::string(kAutoArchiveSource), "Auto Archive Operation Completed, Items Archived - Sent: " +
                                                              std::to_string(sentRows) +
                                                              " Recv: " + std::to_string(receivedRows));
}

void Workers::WmForwardMailResult(int faxIndex, const std::string& result) {
    auto& t = *core_.dm().RecvTable;
    if (!t.active()) t.open();
    // Refreshed before the search so that a fax added since the table was opened can be found. If
    // the fax has been deleted in the meantime, the method ends at locate and the result is
    // dropped.
    t.refresh();
    if (!t.locate("RF_INDEX", faxIndex)) return;
    if (!t.edit()) return;
    std::string trimmed = result;
    // For a text of blanks only, find_first_not_of gives npos and the erase empties the string;
    // the next line then gets npos as well, and npos + 1 wraps to 0, a valid start for an empty
    // string. " OK " becomes "ok" after the loop.
    trimmed.erase(0, trimmed.find_first_not_of(" \t"));
    trimmed.erase(trimmed.find_last_not_of(" \t") + 1);
    for (auto& c : trimmed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Nothing here clears the flag, so a later failure leaves an earlier success standing while
    // the result text and the time are replaced. The text is stored as it came, without the
    // trimming.
    if (trimmed == "ok") t.set("RF_FWD2EMAIL", true);
    t.set("RF_FWD2EMAILRESULT", result);
    t.set("RF_FWD2EMAILLASTDATETIME", formatDateShortTime(core_.Now()));
    t.post();
    try {
        t.refresh();
    } catch (const std::exception&) {
    }
}

// Queues a job without starting it: the order to print is WM_PROCESSPRINTJOBS, which the callers
// here post afterwards. The job record travels with the message; without a printer thread it is
// freed here, and the failure shows only in the thread messages, as nothing is returned.
void Workers::SubmitPrintJobToThread(const std::string& file, const std::string& printer,
                                              bool deleteAfterPrinting) {
    auto rec = std::make_unique<TPrinterRecord>();
    rec->printer = printer;
    rec->file = file;
    // The length test comes first, because file.size() - 4 would wrap for a shorter name and
    // compare would throw. Case counts: "a.txt" is a text file, "a.TXT" is not.
    rec->textFile = file.size() >= 4 && file.compare(file.size() - 4, 4, ".txt") == 0;
    rec->deleteAfterPrint = deleteAfterPrinting;
    if (!Printer.thread) {
        core_.AddThreadMessage(kMain, "SubmitPrintJobToThread Failure: Thread is nil !");
        return;
    }
    Printer.thread->post(evl::Message(WM_ADDPRINTJOB, 0, 0, std::move(rec)));
    core_.AddThreadMessage(kMain, file + " submitted WM_ADDPRINTJOB");
}

// The order matters to callers that print on the first printer only: MODEM_PRINTERNAME comes
// first, unless it is null. MODEM_OTHERPRINTERS holds one name per line, with LF or CR LF endings;
// "A" there followed by the lines "B" and "C" gives A, B, C. An unknown modem gives an empty list,
// and so no jobs.
std::vector<std::string> Workers::ModemPrinterList(int modemNumber) {
    std::vector<std::string> list;
    auto rows = core_.dm().database().select({"kvmodems"},
                                      "SELECT MODEM_PRINTERNAME, MODEM_OTHERPRINTERS FROM kvmodems WHERE MODEM_NUMBER = ?",
                                      {modemNumber});
    if (rows.empty()) return list;
    if (!rows[0][0].isNull()) list.push_back(rows[0][0].asString());
    std::istringstream others(rows[0][1].asString());
    for (std::string line; std::getline(others, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        list.push_back(line);
    }
    return list;
}

namespace {
// Queues one print job per printer (the first only when asked) and tells the printer
// thread to print; returns the number of jobs queued.
int queuePrints(Workers& w, const std::vector<std::string>& printers, const std::string& tif,
                bool firstOnly) {
    int queued = 0;
    for (const auto& p : printers) {
        w.SubmitPrintJobToThread(tif, p, true);
        ++queued;
        if (firstOnly) break;
    }
    if (const auto printer = w.State(Workers::Thread::Printer).thread) printer->post(evl::Message(WM_PROCESSPRINTJOBS));
    return queued;
}
}  // namespace

void Workers::WmPrintIncoming(int faxIndex, int modemNumber) {
    const std::string modem = std::to_string(modemNumber);
    core_.AddThreadMessage(kMain, "WMPRINTINCOMING, LParam = " + modem);
    auto modemRows = core_.dm().database().select({"kvmodems"}, "SELECT MODEM_PRINTINCOMING FROM kvmodems WHERE MODEM_NUMBER = ?",
                                           {modemNumber});
    if (modemRows.empty()) {
        core_.AddThreadMessage(kMain, "ModemTable.Findkey " + modem + " failed, print aborted");
        return;
    }
    // 0 prints no fax, 1 prints on the first printer, and a higher value such as 2 prints on every
    // printer of the list.
    const int64_t option = modemRows[0][0].asInt();
    const bool printFax = option > 0, firstOnly = option == 1;
    auto& o = IncomingOptions(*core_.dm().OptTable);
    const bool confirmation = o.asBool("OPTS_PRINTCONFIRMATION");
    if (option == 0 && !confirmation) {
        core_.AddThreadMessage(kMain, "Modem Number " + modem + " Print Option = 0");
        return;
    }
    // A confirmation brings a receipt whatever the print option says; the always-print option
    // brings one only along with the fax. With option 0 and confirmation on, receipt is true while
    // printFax and firstOnly are false, so the receipt page goes to the whole printer list.
    const bool receipt = confirmation || (o.asBool("OPTS_ALWAYSPRINTRECEIPT") && printFax);
    const bool keepApf = o.asInt("OPTS_PAPERSIZE") == 6;
    // The name found here only decides whether to go on; the jobs go to the printers of the list
    // below. The PrinterName of a receiver found for the modem takes precedence over the general
    // option.
    const auto* receiver = hooks_.FindReceiverByModem(modemNumber);
    const std::string printer = receiver ? receiver->PrinterName : o.asString("OPTS_PRINTERNAME");
    if (printer.empty()) {
        core_.AddThreadMessage(kMain, "WMPrintIncomingFax , Printername blank");
        return;
    }
    const auto printers = ModemPrinterList(modemNumber);
    core_.AddThreadMessage(kMain, "WmPrintIncoming, PrinterList.count for modem " + modem + " = " +
                                std::to_string(printers.size()));
    PrintFiles files(modemNumber);
    int queued = 0;
    try {
        // A table object of its own, so the search does not move the shared RecvTable, while edit
        // errors still go to the data module's handler.
        db::Table t(core_.dm().database(), "kvsrecv");
        t.onEditError = [this](db::Table& tb, const db::DbError& e) { return core_.dm().RecvTableEditError(tb, e); };
        t.open();
        if (t.locate("RF_INDEX", faxIndex)) {
            if (!db::ExtractBlobToFile(t, "RF_APFBLOB", files.apf)) {
                core_.AddThreadMessage(kMain, "WmPrintIncoming, GetBlob Failed");
            } else if (std::string lost; !fax::UnpackApfToTiffWithError(files.apf, files.tif, lost)) {
                core_.AddThreadMessage(kMain, "WmPrintIncoming, ConvertAPTToTif failed");
            } else {
                // The fax prints with the pages that could be read; the one left out is named.
                if (!lost.empty()) core_.AddThreadMessage(kMain, "WmPrintIncoming, page left out: " + lost);
                // The receipt is made from the same TIFF that the jobs print and then delete, so
                // it has to be finished before the first job is queued.
                if (receipt) {
                    auto rec = std::make_unique<TIReceiptRecord>();
                    rec->receivedFrom = t.asString("RF_RECVFROM");
                    rec->result = t.asString("RF_RESULT");
                    rec->date = shortDate(t.field("RF_DATERECV"));
                    rec->time = shortTime(t.field("RF_TIMERECV"));
                    rec->pages = static_cast<int>(t.asInt("RF_PAGESINFAX"));
                    rec->duration = durationOf(t.field("RF_DURATION"));
                    rec->modemNumber = modemNumber;
                    rec->faxIndex = faxIndex;
                    std::string error;
                    core_.delivery().MakeIncomingReceipt(std::move(rec), files.tif, receipt, printFax, error);
                }
                queued = queuePrints(*this, printers, files.tif, firstOnly);
                // "P" is written once the jobs are queued, without waiting for the printer thread.
                // If the edit is refused, the status stays as it was and the print goes on.
                if (t.edit()) {
                    t.set("RF_STATUS", "P");
                    t.post();
                }
                t.refresh();
                core_.view().RefreshActiveGrid();
                core_.view().RefreshRecvGrid();
            }
        }
    } catch (const std::exception& e) {
        core_.AddThreadMessage(kMain, std::string("WmPrintIncoming, ") + e.what());
    }
    // Placed after the try block, so the clean-up also runs when an exception was caught. The .apf
    // file stays only when the paper size option is 6 and at least one job was queued.
    if (!keepApf || queued == 0) ForceDeleteFile(files.apf);
    if (queued == 0) ForceDeleteFile(files.tif);  // no job will print and delete it
}

void Workers::WmPrintOutgoing(int faxIndex, int modemNumber) {
    auto modemRows = core_.dm().database().select({"kvmodems"}, "SELECT MODEM_PRINTOUTGOING FROM kvmodems WHERE MODEM_NUMBER = ?",
                                           {modemNumber});
    if (modemRows.empty()) return;
    const int64_t option = modemRows[0][0].asInt();
    const bool printFax = option > 0, firstOnly = option == 1;
    auto& o = IncomingOptions(*core_.dm().OptTable);
    const bool acknowledge = o.asBool("OPTS_PRINTACKNOWLEDGEMENT");
    const bool always = o.asBool("OPTS_ALWAYSPRINTRECEIPT");
    if (!printFax && !acknowledge) return;
    const bool okOnly = o.asBool("OPTS_PRINTACKOKONLY");
    const bool keepApf = o.asInt("OPTS_PAPERSIZE") == 6;
    const auto printers = ModemPrinterList(modemNumber);
    PrintFiles files(modemNumber);
    int queued = 0;
    try {
        db::Table t(core_.dm().database(), "kvssent");
        t.onEditError = [this](db::Table& tb, const db::DbError& e) { return core_.dm().SendTableEditError(tb, e); };
        t.open();
        const bool found = t.locate("FS_INDEX", faxIndex);
        // Only a fax that went out prints as sent, with its receipt when the receipt options
        // ask for one. A failed send prints its error report alone, and that only while
        // every send is acknowledged, not just the successful ones.
        const std::string result = found ? t.asString("FS_RESULT") : std::string();
        // With option 2 and a failed result this is false, so at most the receipt page is printed;
        // MakeOutgoingReceipt is told so through its faxPrinted argument.
        const bool faxPrinted = printFax && delivery::IsOkResult(result);
        const bool receipt = found && (delivery::SentReceiptWanted(acknowledge, okOnly, result) || (always && faxPrinted));
        std::string lost;
        // The order of the tests saves work: the blob is extracted only when something is to be
        // printed, and unpacked only when the extraction succeeded. Whichever test fails, queued
        // stays 0 and the end of the method removes the files.
        if (found && (faxPrinted || receipt) && db::ExtractBlobToFile(t, "FS_APFBLOB", files.apf) &&
            fax::UnpackApfToTiffWithError(files.apf, files.tif, lost)) {
            if (!lost.empty()) core_.AddThreadMessage(kMain, "WmPrintOutgoing, page left out: " + lost);
            if (receipt) {
                auto rec = std::make_unique<TOReceiptRecord>();
                rec->sentTo = t.asString("FS_SENTTO");
                rec->faxNumber = t.asString("FS_FAXNUMBER");
                rec->result = t.asString("FS_RESULT");
                rec->date = shortDate(t.field("FS_DATESENT"));
                rec->time = shortTime(t.field("FS_TIMESENT"));
                rec->pages = static_cast<int>(t.asInt("FS_PAGESINFAX"));
                rec->duration = durationOf(t.field("FS_DURATION"));
                rec->submittedBy = t.asString("FS_SENTFROM");
                rec->faxIndex = faxIndex;
                rec->modemNumber = static_cast<int>(t.asInt("FS_MODEMSENDER"));
                std::string error;
                core_.delivery().MakeOutgoingReceipt(std::move(rec), files.tif, receipt, faxPrinted, error);
            }
            for (const auto& p : printers) {
                SubmitPrintJobToThread(files.tif, p, true);
                ++queued;
                // Unlike queuePrints, this sends the print order after each job rather than once
                // after the last.
                if (Printer.thread) Printer.thread->post(evl::Message(WM_PROCESSPRINTJOBS));
                if (firstOnly) break;
            }
        }
    } catch (const std::exception& e) {
        core_.AddThreadMessage(kMain, std::string("WmPrintOutgoing, ") + e.what());
    }
    if (!keepApf || queued == 0) ForceDeleteFile(files.apf);
    if (queued == 0) ForceDeleteFile(files.tif);
}

}  // namespace kv::server
