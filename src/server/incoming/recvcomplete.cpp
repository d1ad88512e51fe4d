// The end of a received call: a refused call becomes its rejects row; any other call
// becomes one record for the modem's received-fax updater, with its result text, the
// folder copy's name, the caller noted for the e-mail routing and the fax's own copy for
// fax-to-fax forwarding. A fax whose hand-off fails is kept where the updater records it
// at its next start; it is never deleted before its row exists.
#include "server/incoming/incomingroad.h"

#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "delivery/rupdater.h"
#include "fax/format/faxcodes.h"
#include "fax/format/apf.h"
#include "platform/ignored.h"
#include "server/modems/recvstatus.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace kv::server {

namespace {
// The last component of WorkingPath is cut off, so a working folder "/srv/kv/work" puts Forwarding
// beside "work", under "/srv/kv". parent_path only removes what follows the last separator:
// "/srv/kv/work/" would give "/srv/kv/work" and put Forwarding inside it. Without a WorkingPath
// the base is DataPath itself.
std::string forwardingFolder() {
    const std::string base = WorkingPath.empty() ? DataPath : fs::path(WorkingPath).parent_path().string();
    return AddTrailingBackslash(base) + "Forwarding";
}

// A name in the Forwarding folder that no other fax holds: the received file's name with
// the modem number, and a counter when that is taken. Faxes of different modems (or a
// later fax of the same modem) never overwrite a copy still waiting for its jobs.
std::string freshForwardName(const std::string& folder, const std::string& faxFile, int modemNumber) {
    const fs::path src(faxFile);
    const std::string stem = src.stem().string() + "-Modem" + std::to_string(modemNumber);
    const std::string ext = src.extension().string();
    std::string name = AddTrailingBackslash(folder) + stem + ext;
    // For "fax7.apf" on modem 2 the names tried are "fax7-Modem2.apf", "fax7-Modem2-2.apf",
    // "fax7-Modem2-3.apf" and so on. The name is only tested here and no file is created, so the
    // caller has to make its copy right after.
    for (int k = 2; fs::exists(name) && k < 100000; ++k)
        name = AddTrailingBackslash(folder) + stem + "-" + std::to_string(k) + ext;
    return name;
}

// Characters left out of a station ID in a file name. Both path separators and the dot are among
// them, so the ID can add neither a folder level nor an extension of its own.
bool dropped(char c) {
    static const std::string kDropped = "!#$%&()*+,-./=\\^@";
    return kDropped.find(c) != std::string::npos;
}
}  // namespace

// The ID goes in front of the file name and the folder stays as it was. "+49 (30) 12-34" with
// "a.tif" gives "49 30 1234-a.tif": the punctuation is dropped, spaces stay, and a control byte
// would become '_'. An ID with nothing left after this counts as none and gives "NO_CSID-a.tif".
std::string StationIdFileName(const std::string& stationId, const std::string& fileName) {
    std::string id;
    for (char c : stationId) {
        if (dropped(c)) continue;
        const auto u = static_cast<unsigned char>(c);
        id += (u < 32 || u == 127) ? '_' : c;
    }
    const fs::path p(fileName);
    const std::string name = (id.empty() ? std::string("NO_CSID") : id) + "-" + p.filename().string();
    return AddTrailingBackslash(p.parent_path().string()) + name;
}

void IncomingRoad::WmReceiveFinished(int modemNumber) { UpdateRecvJob(modemNumber); }

// Builds the name of the folder copy from the outside in: base folder, modem folder, date folder,
// then the file. An empty savePath on return means that no folder copy is wanted, which is why it
// is cleared before the first return. With both folder options on, modem 3 gets base,
// "RecvOnModem3", the day's folder, then the file.
void IncomingRoad::IncomingSavePath(TFaxUpdaterRecord& rec) {
    rec.savePath.clear();
    rec.saveAsPdf = false;
    auto& opt = IncomingOptions(*core_.dm().OptTable);
    const std::string base = opt.asString("OPTS_SAVEFOLDERNAME");
    if (!opt.asBool("OPTS_SAVEINCOMINGTOFOLDER") || base.empty()) return;
    const auto& st = Settings();
    std::string folder = base;
    EnsureFolder(folder);
    if (opt.asBool("OPTS_USECOMFOLDERS")) {
        folder = AddTrailingBackslash(folder) + "RecvOnModem" + std::to_string(rec.modemNumber);
        EnsureFolder(folder);
    }
    std::string name;
    if (opt.asBool("OPTS_USESUBFOLDERS")) {
        folder = AddTrailingBackslash(folder) + folderDateText(core_.Now());
        EnsureFolder(folder);
        name = fileTimeStamp(false) + ".tif";
    } else {
        name = fileTimeStamp(true) + ".tif";
    }
    // The serial number replaces either time stamp but leaves the folders chosen above. It is only
    // read here; UpdateRecvJob advances it after this call.
    if (st.InUseSerial) name = ZeroPadNumber(st.InSerial) + ".tif";
    rec.savePath = AddTrailingBackslash(folder) + name;
    if (opt.asBool("OPTS_USEPDFFORMAT")) {
        rec.savePath = fs::path(rec.savePath).replace_extension(".pdf").string();
        rec.saveAsPdf = true;
    }
    // Done last, because it works on the finished path: the ID is put before the final name,
    // whether stamp or serial, .tif or .pdf.
    if (st.PrependCSIDToFilename) rec.savePath = StationIdFileName(rec.stationId, rec.savePath);
}

// A quick test of whether a forwarding copy is worth making. It does not look at a rule's time
// window; ForwardToFaxJobs does that later, so true does not promise a job.
bool IncomingRoad::HasForwardingRules(int modemNumber) {
    const auto rows = core_.dm().database().select(
        {"forwarding"}, "SELECT 1 FROM forwarding WHERE FF_MODEMNUMBER = ? AND FF_SELECTED <> 0 LIMIT 1",
        {modemNumber});
    return !rows.empty();
}

// Two locals tell who answers for the fax: rec holds the record until the updater accepts it, and
// keepFile names the file for just as long. Whatever throws in between lands in the catch below,
// which stores the fax if keepFile is set and otherwise only logs.
void IncomingRoad::UpdateRecvJob(int n) {
    ++core_.HandOffInProgress;
    std::unique_ptr<TFaxUpdaterRecord> rec;  // not yet handed on
    std::string keepFile;                    // the received fax, until its updater has it
    const bool inline_ = core_.Closing || core_.ShutdownInProgress;
    try {
        const std::string forwarding = forwardingFolder();
        EnsureFolder(forwarding);
        auto* r = modems_.FindReceiverByModem(n);
        // The mark is taken before any work, so a second finish message for the same call finds
        // nothing pending and makes no second record.
        const bool pending = HandOffPending.get(n);
        HandOffPending.set(n, false);
        if (r && pending && r->Rejected) {
            AddRejectRecord(r->LastCSID);
            r->Rejected = false;
            r->LastCSID.clear();
            if (r->StatusWindow) r->StatusWindow->WatchdogAbort = false;
        } else if (r && pending) {
            r->Rejected = false;
            const TDateTime now = core_.Now();
            rec = std::make_unique<TFaxUpdaterRecord>();
            rec->dateReceived = dateOf(now);
            rec->timeReceived = timeOf(now);
            rec->stationId = TrimStationId(r->LastCSID);
            rec->keepLog = r->UseLogs;
            if (rec->keepLog && r->Port()) rec->logFile = r->Port()->logName();
            r->DurationEnd = now;

            const bool haveFile = fileExists(r->FaxFile);
            // Set as soon as the file is known to exist, so that a failure in any later step still
            // leads to the fax being kept.
            if (haveFile) keepFile = r->FaxFile;
            const int pages = haveFile ? fax::ApfPagesOrZero(r->FaxFile) : 0;

            // The caller's number for the e-mail routing.
            if (const std::string digits = DigitsOnly(rec->stationId); !digits.empty()) {
                // Trouble with the phones table must not cost the fax, so it ends here. A row left
                // half added is cancelled, which takes the table out of its insert state for the
                // next call.
                try {
                    auto& phones = *core_.dm().PhonesTable;
                    if (!phones.active()) phones.open();
                    if (!phones.locate("PHONE_NUMBER", digits)) {
                        phones.append();
                        phones.set("PHONE_NUMBER", digits);
                        phones.post();
                    }
                } catch (...) {
                    if (core_.dm().PhonesTable->state() == db::TableState::Insert) core_.dm().PhonesTable->cancel();
                }
            }

            rec->pages = pages;
            rec->modemNumber = r->ModemNumber;

            r->BadTransmission = false;
            const bool watchdog = r->StatusWindow && r->StatusWindow->WatchdogAbort;
            // The order decides the text. No pages without an error code or a user's cancel is a
            // bad transmission even if the watchdog fired; the watchdog in turn wins over the
            // error code, and a cancel request the user did not make is put down to the remote
            // side.
            if (pages == 0 && r->FaxErrorCode == 0 && !r->UserCancelled) {
                r->BadTransmission = true;
                rec->resultText = "Bad Transmission (No pages in file)";
            } else if (watchdog) {
                rec->resultText = "Aborted communication link lost or remote disconnected";
            } else if (r->FaxErrorCode == fax::ec::CancelRequested && !r->UserCancelled) {
                rec->resultText = "Remote Sent Disconnect Frame";
            } else {
                rec->resultText = FaxErrorText(r->FaxErrorCode);
            }
            rec->badTransmission = r->BadTransmission;
            if (r->StatusWindow) r->StatusWindow->WatchdogAbort = false;

            rec->duration = r->DurationEnd - r->DurationBegin;
            // The duration comes out negative when the start lies after the end, as when the clock
            // is set back during the call; it then counts as zero in the receiver's total too.
            if (rec->duration < 0) rec->duration = 0;
            r->ReceivingTime += rec->duration;
            // The watchdog mark was read and cleared above, since this call replaces the window
            // that carries it.
            if (r->StatusWindow && r->StatusWindow->Visible) ShowReceiverStatus(*r);

            const auto& st = Settings();
            // Without a file, or after a bad transmission, apfFile stays empty, but the record
            // still goes to the updater with its result text.
            if (haveFile && !rec->badTransmission) {
                rec->apfFile = r->FaxFile;
                rec->faxToEmail = st.F2EmailEnabled || st.F2EmailSelectiveEnabled;
                IncomingSavePath(*rec);
                rec->emailAsPdf = st.F2EmailUsePdf;
                rec->zip = st.F2EmailZip;
                if (st.InUseSerial) {
                    // After IncomingSavePath, which used the current number: with InSerial at 41
                    // this fax is named from 41 and 42 is saved for the next.
                    ++Settings().InSerial;
                    SaveInSerial(Settings().InSerial);
                }
                // The fax's own copy for forwarding; its details travel with the request.
                if (IncomingOptions(*core_.dm().OptTable).asBool("OPTS_ENABLEFORWARDING") && HasForwardingRules(n)) {
                    auto request = std::make_unique<TForwardRequest>();
                    request->ForwardFile = freshForwardName(forwarding, r->FaxFile, n);
                    // A copy, because the received file itself goes to the updater while the
                    // request waits in the message loop. If copying fails, only the forwarding is
                    // lost.
                    if (copyFileInto(r->FaxFile, request->ForwardFile)) {
                        request->ForwardCallerId = rec->stationId;
                        request->ForwardDate = rec->dateReceived;
                        request->ForwardTime = rec->timeReceived;
                        request->ForwardPages = pages;
                        core_.loop().post(core_.MainWindow, evl::Message(WM_FORWARDTOFAX, n, 0, std::move(request)));
                    } else {
                        core_.LogMessage("[UpdateRecvJob] Forwarding copy of " + r->FaxFile + " could not be made");
                    }
                }
                ++ReceivedFaxCount;
            }

            if (!r->UpdaterThread || r->UpdaterThread->finished() || r->UpdaterThread->quitTaken())
                r->UpdaterThread = workers_.StartRUpdaterThread(n);
            // Looked up again, as the pointer from before the thread's start may no longer hold;
            // if the receiver is gone, the catch keeps the fax.
            if (!(r = modems_.FindReceiverByModem(n))) throw std::runtime_error("receiver gone");
            core_.AddThreadMessage(std::string(kMainThreadSource), "WM_UPDATERECVINTHREAD Sent to RUpdater");
            // Posting moves the record away even when the thread refuses it, so the copy is what
            // refills rec. Once the post succeeds, keepFile is emptied and a later error is only
            // logged.
            const TFaxUpdaterRecord copy = *rec;
            if (!r->UpdaterThread || !r->UpdaterThread->post(evl::Message(WM_UPDATERECVINTHREAD, 0, 0, std::move(rec))))
                rec = std::make_unique<TFaxUpdaterRecord>(copy);  // the thread did not take it
            else
                keepFile.clear();
            core_.view().SetStatusPanelText(5, std::to_string(ReceivedFaxCount));
            r->FaxFile.clear();
            if (!core_.dm().RecvTable->active()) {
                try {
                    core_.dm().RecvTable->open();
                } catch (...) {
                    kv::ignoreError("the received grid opens again with the next refresh");
                }
            }
            if (core_.view().ActivePage() == MainPage::Received) {
                try {
                    core_.view().RefreshRecvGrid();
                } catch (...) {
                    kv::ignoreError("the received grid refresh is cosmetic; the fax is recorded");
                }
            }
            core_.view().RefreshActiveGrid();
            r->LastCSID.clear();
            // A refused record is reported only now, after the receiver and the display are ready
            // for the next call; the throw leads to the same keeping code as any other failure.
            if (rec) throw std::runtime_error("the received-fax updater did not take it");
        }
    } catch (const std::exception& e) {
        if (!keepFile.empty()) {
            // Kept where the modem's updater records it when it next starts.
            if (!rec) rec = std::make_unique<TFaxUpdaterRecord>();
            // Set again because the failure may have come before these fields were filled, or
            // after the record was moved away.
            rec->modemNumber = n;
            rec->apfFile = keepFile;
            const std::string kept = delivery::TRUpdaterThread::KeepReceivedFax(DataPath, n, *rec, e.what());
            core_.LogMessage("[UpdateRecvJob] Modem " + std::to_string(n) + ": " + kept);
            // Cleared only while it still names the kept file, so that another file's name is left
            // alone.
            if (auto* r = modems_.FindReceiverByModem(n); r && r->FaxFile == keepFile) r->FaxFile.clear();
        } else {
            core_.LogMessage(std::string("[UpdateRecvJob] ") + e.what());
        }
    }
    --core_.HandOffInProgress;
    // inline_ remembers a stop already under way at the beginning, and the two flags catch one
    // that began meanwhile; in either case the timer is not set.
    if (!inline_ && !core_.Closing && !core_.ShutdownInProgress) core_.SetFaxTimer("UpdateRecvJob", modems_.SendersExist());
}

}  // namespace kv::server
