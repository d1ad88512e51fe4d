// Send completion: the result of one attempt, with the job's details, goes to the sending
// modem's updater as a TSUpdaterRecord; the job is marked so that no scan takes it until
// the updater has decided; the modem goes back to answering calls when it also receives;
// the sender is freed and the fax timer runs again. Also the sender's modem reset.
#include "server/outgoing/outgoingroad.h"

#include "delivery/outcopies.h"
#include "delivery/sendjournal.h"
#include "platform/ignored.h"
#include "server/modems/sendstatus.h"
#include "storage/funcs.h"
#include "storage/modemsini.h"
#include "storage/settings.h"

#include <filesystem>

namespace kv::server {

void OutgoingRoad::WmSendFinished(evl::Message& m) {
    ++core_.HandOffInProgress;
    const auto* attempt = m.payloadAs<SendFinished>();
    UpdateSentJob(static_cast<int64_t>(m.wparam), attempt ? attempt->modemNumber : 0, attempt ? attempt->serial : 0);
}

void OutgoingRoad::MarkJobSentInProgress(int64_t jobIndex) {
    try {
        core_.dm().database().execute({"jobs"},
                               "UPDATE jobs SET JOB_ISINPROGRESS = 1, JOB_PROCESSED = 1 WHERE JOB_INDEX = ?",
                               {jobIndex});
    } catch (...) {
        kv::ignoreError("the outcome goes to the updater whether or not the row is marked");
    }
}

bool OutgoingRoad::OutcomeInFlight(int64_t job) {
    auto it = OutcomesInFlight.find(job);
    if (it == OutcomesInFlight.end()) return false;
    std::erase_if(it->second, [](const auto& token) { return token.expired(); });
    if (!it->second.empty()) return true;
    OutcomesInFlight.erase(it);
    return false;
}

bool OutgoingRoad::PostToSentUpdater(TFaxSenderRecord* sender, const TSUpdaterRecord& record) {
    auto token = std::make_shared<int>(0);
    auto post = [&] {
        auto payload = std::make_unique<TSUpdaterRecord>(record);
        payload->inFlight = token;
        return sender->UpdaterThread &&
               sender->UpdaterThread->post(evl::Message(WM_UPDATESENTINTHREAD, 0, 0, std::move(payload)));
    };
    auto posted = [&] {
        OutcomesInFlight[record.jobNumber].push_back(token);
        return true;
    };
    if (post()) return posted();
    const std::string modem = std::to_string(sender->ModemNumber);
    core_.LogMessage("[UpdateSentJob] Sent Fax Updater on Modem " + modem + " did not take job " +
               std::to_string(record.jobNumber) + "; restarting the updater");
    workers_.StopUpdaterThread(sender->UpdaterThread);
    sender->UpdaterThread = workers_.StartSUpdaterThread(sender->ModemNumber);
    return post() && posted();
}

TSUpdaterRecord OutgoingRoad::SendOutcomeRecord(const TFaxSenderRecord& s) const {
    TSUpdaterRecord rec;
    rec.jobNumber = s.JobIndex;
    rec.modemNumber = s.ModemNumber;
    rec.keepLog = s.UseLogs;
    if (rec.keepLog && s.SendFax && s.SendFax->ComPort()) rec.logFile = s.SendFax->ComPort()->logName();
    rec.faxFile = s.FaxFile;
    rec.bytesSent = s.BytesSent;
    rec.triesBefore = s.TriesCompleted;
    rec.coverFile = s.CoverFile;
    rec.coverMerged = s.CoverOnly;
    rec.resultCode = s.FaxErrorCode;
    rec.finalReason = s.FinalFailure;
    rec.reason = s.FailureReason;
    rec.startTime = s.DurationBegin;
    rec.endTime = s.DurationEnd;
    double took = s.DurationEnd - s.DurationBegin;
    if (took < 0) took += 1.0;  // the call went past midnight
    rec.totalDuration = took;
    rec.submitter = s.Submitter;
    rec.submitterComputer = s.SubmitterComputer;
    return rec;
}

void OutgoingRoad::ReadSentJobFields(TSUpdaterRecord& rec) {
    try {
        auto rows = core_.dm().database().select(
            {"jobs"}, "SELECT JOB_SENDTO, JOB_FAXPHONE, JOB_MEMO, JOB_COMPANY, JOB_BILLCODE, JOB_RAJOB FROM jobs "
                      "WHERE JOB_INDEX = ?",
            {rec.jobNumber});
        if (!rows.empty()) {
            rec.recipient = rows[0]["JOB_SENDTO"].asString();
            rec.faxNumber = rows[0]["JOB_FAXPHONE"].asString();
            rec.memo = rows[0]["JOB_MEMO"].asString();
            rec.company = rows[0]["JOB_COMPANY"].asString();
            rec.billCode = rows[0]["JOB_BILLCODE"].asString();
            rec.gatewayJob = rows[0]["JOB_RAJOB"].asBool();
        }
    } catch (const std::exception& e) {
        // The updater reads the row itself; the record goes on without these fields.
        core_.LogMessage("[UpdateSentJob] Fax Job: " + std::to_string(rec.jobNumber) + " details not read: " + e.what());
    }
}

void OutgoingRoad::UpdateSentJob(int64_t j, int modemNumber, uint32_t serial) {
    const std::string U = "[UpdateSentJob]";
    TFaxSenderRecord* s = nullptr;
    if (modemNumber > 0) {
        // The result belongs to the sender that made the call, and only to its current attempt.
        s = modems_.FindSenderByModem(modemNumber);
        if (s && (s->JobIndex != j || SendAttemptSerial[modemNumber] != serial || !s->InUse)) {
            core_.LogMessage(U + " Fax Job: " + std::to_string(j) + " result of an earlier attempt on Modem " +
                       std::to_string(modemNumber) + " ignored");
            --core_.HandOffInProgress;
            return;
        }
    } else {
        s = modems_.FindSenderByJob(j);
    }
    int n = s ? s->ModemNumber : 0;
    const uint32_t attempt = SendAttemptSerial[n];
    // A preparation held for a full disk was no attempt: nothing of it finished.
    const bool held = s && s->NoRoomHeld;
    const std::string num = std::to_string(n);
    // The sender stays taken until this hand-off has ended: no scan may put another job on
    // it while the waits below run the loop.
    auto stillOurs = [&]() -> TFaxSenderRecord* {
        auto* x = modems_.FindSenderByModem(n);
        return x && x->JobIndex == j && SendAttemptSerial[n] == attempt ? x : nullptr;
    };
    if (s) {
        // The outcome goes to the updater first, before anything that touches the port:
        // a port that fails to open again (its device gone) cannot keep it from the updater.
        faxport::Port* port = s->SendFax ? s->SendFax->ComPort() : nullptr;
        try {
            if (s->StatusWindow && s->StatusWindow->Showing) ShowSenderStatus(s);
        } catch (...) {
            kv::ignoreError("the send status window is cosmetic; the outcome must reach the updater");
        }
        TSUpdaterRecord rec = SendOutcomeRecord(*s);
        rec.jobNumber = j;
        const std::string journal = delivery::SendOutcomePath(DataPath, n, j);
        if (std::filesystem::exists(journal)) rec.journalFile = journal;
        ForceDeleteFile(delivery::SendOutcomeSparePath(journal));  // the attempt's outcome is known
        if (s->NoRoomHeld) {
            // Nothing reached the line and the job is charged nothing: it waits for room as
            // it stands (its in-progress mark, were it set, goes when the disk takes it).
            try {
                core_.dm().database().execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?", {j});
            } catch (...) {
                kv::ignoreError("a mark set before the disk filled is cleared by the next start");
            }
        } else {
            ReadSentJobFields(rec);
            MarkJobSentInProgress(j);
            ++s->TriesCompleted;
            SendAttemptsMade[j] = s->TriesCompleted;  // the retry count a rewritten row cannot lower
            s->SendingTime = rec.totalDuration;
        }
        if (!s->NoRoomHeld && !PostToSentUpdater(s, rec)) {
            // Nobody records this attempt: the job must not stay marked processed.
            core_.LogMessage(U + " Fax Job: " + std::to_string(j) + " could not be handed to an updater; job reset to be sent again");
            try {
                ResetJobFlags(j);
            } catch (const std::exception& e) {
                core_.LogMessage(U + " Fax Job: " + std::to_string(j) + " could not be reset: " + e.what());
            }
            if (!rec.journalFile.empty()) ForceDeleteFile(rec.journalFile);
        }
        try {
            if (!s->UseTapi && port) {
                const bool logs = s->UseLogs;
                if (logs) modems_.SetPortLogging(port, faxport::LogState::Append);
                modems_.CloseModemPort(*port);
                if (logs && (port = modems_.ModemPort(n))) modems_.SetPortLogging(port, faxport::LogState::On);
            }
            if (!(s = stillOurs())) throw std::runtime_error("sender gone");
            if (port && (port = modems_.ModemPort(n))) modems_.CloseModemPort(*port);
            if (auto* r = FindMonitoringReceiver(n)) {
                const int rn = r->ModemNumber;
                ResetModem(stillOurs(), false);
                if ((r = modems_.FindReceiverByModem(rn)) && r->Port()) {
                    faxport::Port& rport = *r->Port();
                    if (!r->UseTapi) {
                        modems_.RearmReceiver(rn);
                        modems_.RefreshModemStatus();
                    } else if (r->TapiDevice) {
                        if (modems_.IsPortOpen(rport)) {
                            if (r->UseLogs) modems_.SetPortLogging(&rport, faxport::LogState::Append);
                            modems_.CloseModemPort(rport);
                            if (!(r = modems_.FindReceiverByModem(rn)) || !r->Port()) throw std::runtime_error("receiver gone");
                            if (r->UseLogs) modems_.SetPortLogging(r->Port(), faxport::LogState::On);
                        }
                        modems_.RearmLineReceiver(rn, std::chrono::milliseconds(10000), 2);
                    }
                }
            } else {
                ResetModem(stillOurs(), true);
            }
        } catch (const std::exception& e) {
            core_.LogMessage(U + " Fax Job: " + std::to_string(j) + " hand-off failed: " + e.what());
        }
    }
    --core_.HandOffInProgress;
    // Released once, with nothing that waits in between: a second release after a wait
    // would free the sender under a job a scan had meanwhile put on it. A finished attempt
    // logs the release around its "Finished" line; a held preparation logs it once.
    if (s && (s = stillOurs())) {
        s->InUse = false;
        core_.LogMessage(U + " Sender on Modem: " + num + " Flagged Not in Use");
        s->FaxFile.clear();
        s->CoverFile.clear();
        if (!held) core_.LogMessage(U + " Fax Job: " + std::to_string(s->JobIndex) + " Finished");
        s->JobIndex = 0;  // a later finish of this job on another modem cannot find this sender
        if (!held) core_.LogMessage(U + " Sender on Modem: " + num + " Flagged Not in Use");
    }
    if (n > 0) modems_.RefreshModemStatus();
    core_.SetFaxTimer("UpdateSentJob", modems_.SendersExist());
}

bool OutgoingRoad::ResetModem(TFaxSenderRecord* sender, bool onlyWhenAsked) {
    if ((sender && sender->UseTapi) || core_.SessionEnding || core_.Closing) return true;
    if (!sender) return false;
    if (onlyWhenAsked && !sender->ResetModem) return true;
    const int n = sender->ModemNumber;
    const std::string num = std::to_string(n);
    core_.LogMessage("[ResetModem]Resetting Modem " + num);
    bool ok = true;
    try {
        faxport::Port* port = sender->SendFax ? sender->SendFax->ComPort() : nullptr;
        if (!port) throw std::runtime_error("no port");
        const bool logs = sender->UseLogs;
        port->setTapiMode(faxport::TapiMode::Off);
        port->setAutoOpen(false);
        if (!modems_.IsPortOpen(*port)) modems_.OpenModemPort(*port);
        if (!(port = modems_.ModemPort(n))) throw std::runtime_error("port gone");
        std::string cmd = GetModemResetCommand(n);
        const auto b = cmd.find_first_not_of(" \t"), e = cmd.find_last_not_of(" \t");
        cmd = b == std::string::npos ? std::string() : cmd.substr(b, e - b + 1);
        if (cmd.empty()) cmd = "ATZ";
        port->putString(cmd + "\r");
        core_.WaitTicks(18);
        if (!(port = modems_.ModemPort(n))) throw std::runtime_error("port gone");
        if (logs) modems_.SetPortLogging(port, faxport::LogState::Append);
        modems_.CloseModemPort(*port);
        if (logs && (port = modems_.ModemPort(n))) modems_.SetPortLogging(port, faxport::LogState::On);
    } catch (...) {
        ok = false;
    }
    core_.LogMessage("[ResetModem]Modem " + num + " reset");
    return ok;
}

}  // namespace kv::server
