// The outgoing job scheduler: on every fax-timer tick it selects the due jobs (highest
// client priority first, then by job number), checks each submitter, picks a free sender
// in two passes (modems not listening first, then modems whose call monitoring can be
// interrupted) and hands the job to the send preparation. Scans run one at a time; the
// fax timer stays off while every sender is busy.
#include "server/outgoing/outgoingroad.h"

#include "fax/format/faxcodes.h"
#include "fax/protocol/faxsession.h"
#include "platform/ignored.h"
#include "server/outgoing/jobscreen.h"
#include "server/outgoing/sendprep.h"
#include "storage/buildtables.h"
#include "storage/dbdates.h"
#include "storage/dbregistry.h"
#include "storage/settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace kv::server {

OutgoingRoad::OutgoingRoad(ServerCore& core, UpdaterThreads& workers, Modems& modems, ForwardingJobs& forwardingJobs)
    : core_(core), workers_(workers), modems_(modems), forwardingJobs_(forwardingJobs) {}

OutgoingRoad::JobEditHold OutgoingRoad::HoldJobEdit(JobEdit edit) {
    switch (edit) {
        case JobEdit::HoldStatus: return JobEditHold(ChangingHoldStatus);
        case JobEdit::Deleting: return JobEditHold(DeletingJobs);
        case JobEdit::JobParams: return JobEditHold(ChangingJobParams);
        case JobEdit::InProcessFlags: return JobEditHold(ResettingInProcessFlags);
        case JobEdit::ProcessedFlags: break;
    }
    return JobEditHold(ResettingProcessedFlags);
}

bool OutgoingRoad::JobEditHeld() const {
    return ChangingHoldStatus || DeletingJobs || ChangingJobParams || ResettingInProcessFlags || ResettingProcessedFlags;
}

namespace {

std::string_view trimmed(std::string_view name) {
    const size_t b = name.find_first_not_of(" \t");
    return b == std::string_view::npos ? std::string_view() : name.substr(b, name.find_last_not_of(" \t") - b + 1);
}

std::string canonical(const std::string& name) {
    std::string s(trimmed(name));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Two names as canonical() makes them equal, without making them: asked for every job row
// against every client name.
bool sameCanonical(std::string_view a, std::string_view b) {
    a = trimmed(a);
    b = trimmed(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The due rows of a query as the scan goes through them.
std::vector<OutgoingRoad::ScanJob> scanJobs(const std::vector<db::Row>& rows) {
    std::vector<OutgoingRoad::ScanJob> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back({r["JOB_INDEX"].asInt(), r["JOB_SUBMITTERCOMPUTERNAME"].asString(),
                       r.has("CLIENT_PRIORITY") ? static_cast<int>(r["CLIENT_PRIORITY"].asInt()) : 0});
    return out;
}

}  // namespace

bool OutgoingRoad::RebuildMissingJobsTable() {
    const std::filesystem::path folder = core_.dm().database().folder();
    if (folder.empty()) return false;
    const auto file = db::tableFilePath(folder, db::tableInfo("jobs"));
    std::error_code ec;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
        jobsTableMissingReported_ = jobsTableBuildFailReported_ = false;
        return true;
    }
    if (!jobsTableMissingReported_) {
        core_.LogMessage("[WmSendAvailableFaxes] The jobs table " + file.string() + " is missing; it is built anew");
        jobsTableMissingReported_ = true;
    }
    try {
        // No connection may stay on the file that went.
        core_.dm().JobTable->close();
        core_.dm().database().closeConnections();
        db::runBuildScript(folder, "jobs");
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
            throw std::runtime_error("something other than a table file stands at " + file.string());
        if (JobsTableBuilt) JobsTableBuilt();
        core_.dm().JobTable->open();
    } catch (const std::exception& e) {
        if (!jobsTableBuildFailReported_)
            core_.LogMessage(std::string("[WmSendAvailableFaxes] The jobs table could not be built: ") + e.what());
        jobsTableBuildFailReported_ = true;
        return false;
    }
    core_.LogMessage("[WmSendAvailableFaxes] The jobs table was built anew");
    jobsTableMissingReported_ = jobsTableBuildFailReported_ = false;
    return true;
}

void OutgoingRoad::WmSendAvailableFaxes() {
    RebuildMissingJobsTable();
    try {
        core_.dm().ForceAllTablesOpen();
        core_.dm().JobTable->refresh();
    } catch (...) {
        kv::ignoreError("the scan reads the jobs by its own queries");
    }
    core_.LogMessage("[WmSendAvailbleFaxes]Scanning for Outgoing Fax Jobs...");
    core_.SetFaxTimer("WmSendAvailableFaxes", false);
    bool empty = true;
    try {
        empty = core_.dm().JobTable->isEmpty();
    } catch (...) {
        kv::ignoreError("an unreadable jobs table counts as empty until the next tick");
    }
    if (empty) {
        core_.LogMessage("[WmSendAvailableFaxes] No Jobs in table");
        core_.SetFaxTimer("WmSendAvailableFaxes", modems_.SendersExist());
        return;
    }
    modems_.RefreshModemStatus();
    SendAvailableFaxes();
}

void OutgoingRoad::SendAvailableFaxes() {
    const std::string P = "[SendAvailableFaxes]";
    if (JobEditHeld()) {
        core_.LogMessage(P + " Cannot Perform Operation: DB being changed by user");
        core_.SetFaxTimer("SendAvailableFaxes", modems_.SendersExist());
        return;
    }
    if (!scanAllowed_) {
        core_.LogMessage(P + " Reentrancy denied");
        core_.SetFaxTimer("SendAvailableFaxes", modems_.SendersExist());
        return;
    }
    core_.view().SetStatusPanelText(6, "Checking fax jobs...");
    bool keepTimer = true, fallback = false;
    if (core_.ShutdownInProgress) return;

    scanAllowed_ = false;
    struct ScanEnd {
        OutgoingRoad& w;
        ~ScanEnd() {
            w.scanAllowed_ = true;
            w.core_.view().SetStatusPanelText(6, "");
        }
    } scanEnd{*this};

    if (AllSendersBusy()) {
        core_.LogMessage(P + "Scanning Suspended (All modems busy)");
        return;
    }

    std::unique_ptr<db::Database> session;  // the scan's private session, apart from the grids
    try {
        core_.dm().JobTable->refresh();
        const int64_t total = core_.dm().JobTable->recordCount();
        session = std::make_unique<db::Database>(core_.dm().database().folder(), core_.dm().database().locks());
        ClearStaleInProgressMarks(*session);
        const TDateTime now = core_.Now();
        std::vector<ScanJob> rows;
        bool screened = false;
        try {
            rows = ScreenJobRows(*session, now);
            screened = true;
        } catch (const std::exception& e) {
            // The queue still goes; the checks of the due rule and the preparation still hold.
            core_.LogMessage(P + " Job rows could not be checked: " + e.what());
        }
        if (!screened) rows = scanJobs(QueryDueJobsByPriority(*session, now));
        if (rows.empty() && total > 0) {
            rows = scanJobs(QueryDueJobs(*session, now));
            fallback = true;
        }
        core_.LogMessage(P + " " + std::to_string(rows.size()) + " Eligible Faxes Found from " + std::to_string(total) +
                   " total jobs");
        // Each workstation's answer once while nothing else runs: the client names change
        // only through what is handled in the pauses, and a queue holds few workstations.
        std::unordered_map<std::string, bool> enabled;
        auto submitterEnabled = [&](const std::string& workstation) {
            auto it = enabled.find(workstation);
            if (it == enabled.end()) it = enabled.emplace(workstation, IsSubmitterEnabled(workstation)).first;
            return it->second;
        };
        // A skip that every scan would repeat is logged once (see SkipsLogged): at 10,000
        // queued jobs of a stranger and a scan every few seconds the log would otherwise
        // grow without bound. The job is still passed over every time.
        const uint64_t scan = ++ScanSerial;
        StartFailedThisScan.clear();
        std::erase_if(OutcomesInFlight, [](const auto& e) {
            return std::all_of(e.second.begin(), e.second.end(), [](const auto& t) { return t.expired(); });
        });
        auto skipIsNew = [&](const ScanJob& row, SkipReason reason) {
            auto [it, added] = SkipsLogged.try_emplace(row.job);
            SkipNote& note = it->second;
            note.scan = scan;
            if (!added && note.reason == reason && note.priority == row.priority && note.workstation == row.workstation)
                return false;
            note.reason = reason;
            note.workstation = row.workstation;
            note.priority = row.priority;
            return true;
        };
        size_t at = 0;
        for (; at < rows.size(); ++at) {
            const ScanJob& row = rows[at];
            // Between rows the loop gets its turn only when something waits for it: a pause
            // of clock time per row would make the scan as long as the queue.
            if (core_.loop().yieldIfBusy()) enabled.clear();
            if (core_.ShutdownInProgress) break;
            if (AllSendersBusy()) {
                keepTimer = false;
                break;
            }
            const int64_t job = row.job;
            const std::string& workstation = row.workstation;
            const std::string jobText = std::to_string(job);
            bool pass = false, skipped = false;
            const bool serverForwarding = workstation == kForwardingSubmitter && forwardingJobs_.IsServerForwardingJob(job);
            if (UnfitJobs.count(job)) {
                pass = true;  // ends failed at the next scan unless mended by then
            } else if (OutcomeInFlight(job)) {
                // An earlier attempt is not written yet (its updater cannot reach the tables):
                // its outcome decides whether and when the job goes again.
                if (skipIsNew(row, SkipReason::Unrecorded))
                    core_.LogMessage(P + " Fax Job " + jobText + " Skipped (Earlier Attempt Not Yet Recorded)");
                pass = skipped = true;
            } else if (!serverForwarding && !submitterEnabled(workstation)) {
                if (skipIsNew(row, SkipReason::NotAClient))
                    core_.LogMessage(P + " Fax Job " + jobText + " Skipped " + workstation +
                                     " is not an enabled network client");
                pass = skipped = true;
            } else {
                // The result is a snapshot taken before the pauses: the row as stored now decides.
                // What the due rule reads: the document stays on disk until the job is taken.
                auto live = session->select({"jobs"},
                                            "SELECT JOB_ONHOLD, JOB_PROCESSED, JOB_ISINPROGRESS, JOB_SENDIMMEDIATELY,"
                                            " JOB_DATETOSEND, JOB_TIMETOSEND FROM jobs WHERE JOB_INDEX = ?",
                                            {job});
                if (live.empty()) {
                    pass = true;
                } else if (live[0]["JOB_PROCESSED"].asBool()) {
                    if (skipIsNew(row, SkipReason::Done)) core_.LogMessage(P + " Fax Job " + jobText + " Skipped (Done)");
                    pass = skipped = true;
                } else if (live[0]["JOB_ISINPROGRESS"].asBool()) {
                    if (skipIsNew(row, SkipReason::InProcess))
                        core_.LogMessage(P + " Fax Job " + jobText + " Skipped (In Process)");
                    pass = skipped = true;
                } else if (live[0]["JOB_ONHOLD"].asBool() || !isDue(live[0], core_.Now())) {
                    pass = true;
                }
            }
            if (!skipped && !SkipsLogged.empty()) SkipsLogged.erase(job);  // a later skip is news again
            // A full disk is not tried again at every scan: the queue waits, untouched.
            if (!pass && HeldForNoRoom()) break;
            if (!pass) {
                enabled.clear();  // taking a job waits, with the loop running
                const int priority = fallback ? 1 : row.priority;
                TFaxSenderRecord* sender = GetAvailableSender(workstation);
                if (!sender && !modems_.SendersExist()) {
                    core_.LogMessage(P + " No Modem has been configured for sending faxes");
                    core_.prompter().error("No Modem has been configured for sending faxes");
                    break;
                }
                // The senders left could not start a fax in this scan: the next scan tries
                // them again, so the timer stays on.
                if (!sender && !StartFailedThisScan.empty()) break;
                if (!sender) {
                    core_.LogMessage(P + " Scanning Suspended (No Sender Available)");
                    core_.SetFaxTimer("SendAvailableFaxes", false);
                    keepTimer = false;
                    break;
                }
                if (!core_.ShutdownInProgress) {
                    const int modem = sender->ModemNumber;
                    sender->InUse = true;
                    core_.LogMessage(P + " Processing Fax Job: " + jobText + " On Modem " + std::to_string(modem));
                    core_.view().SetStatusPanelText(6, "Processing Fax Job: " + jobText);
                    sender->JobIndex = job;
                    try {
                        core_.dm().JobTable->refresh();
                    } catch (...) {
                        kv::ignoreError("the jobs grid refresh is cosmetic");
                    }
                    core_.WaitTicks(2);
                    core_.view().RefreshActiveGrid();
                    if ((sender = modems_.FindSenderByModem(modem))) {
                        try {
                            SendFaxJob(sender, job, priority);
                        } catch (const std::exception& e) {
                            // The job was not marked yet: it stays due. Its sender must not
                            // stay taken by an attempt that never started.
                            core_.LogMessage(P + " Fax Job: " + jobText + " preparation failed with exception: " + e.what());
                            if (auto* s = modems_.FindSenderByModem(modem); s && s->JobIndex == job) {
                                s->InUse = false;
                                s->JobIndex = 0;
                            }
                            break;
                        }
                    }
                }
            }
            if (core_.ShutdownInProgress) break;
            if (core_.loop().yieldIfBusy()) enabled.clear();
        }
        // Jobs no longer among the due ones are forgotten: held, taken, settled or gone, they
        // are logged again should they be skipped again. Only a scan that saw every row knows.
        if (at == rows.size()) std::erase_if(SkipsLogged, [scan](const auto& e) { return e.second.scan != scan; });
    } catch (const std::exception& e) {
        core_.LogMessage(P + " Scan failed: " + e.what());
    }
    session.reset();
    if (keepTimer) {
        try {
            core_.SetFaxTimer("SendAvailableFaxes", modems_.SendersExist());
        } catch (...) {
            kv::ignoreError("the next tick or send completion turns the fax timer on");
        }
    }
}

void OutgoingRoad::ClearStaleInProgressMarks(db::Database& session) {
    for (auto it = StaleInProgressMarks.begin(); it != StaleInProgressMarks.end();) {
        const int64_t job = *it;
        if (auto* s = modems_.FindSenderByJob(job); s && s->InUse) {
            it = StaleInProgressMarks.erase(it);  // taken again: the mark is its sender's now
            continue;
        }
        try {
            session.execute({"jobs"}, "UPDATE jobs SET JOB_PROCESSED = 0, JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                            {job});
            it = StaleInProgressMarks.erase(it);
            core_.LogMessage("[SendAvailableFaxes] Fax Job " + std::to_string(job) + " is due again");
        } catch (const std::exception& e) {
            // The lock that stopped this one would hold up every other mark as well: leave
            // them all for the next scan rather than wait on it once per mark.
            core_.LogMessage("[SendAvailableFaxes] Fax Job " + std::to_string(job) +
                             " stays marked in progress until the next scan: " + e.what());
            break;
        }
    }
}

bool OutgoingRoad::IsSubmitterEnabled(const std::string& workstation) const {
    // The forwarding submitter is no client name: only the server's own jobs carry it, and
    // the scan knows those by their job numbers.
    return std::any_of(ClientNames.begin(), ClientNames.end(),
                       [&](const std::string& n) { return sameCanonical(n, workstation); });
}

bool OutgoingRoad::CanSendOnModem(int modemNumber, const std::string& workstation) {
    // Rules belong to the client, however its name was typed: case and surrounding blanks
    // do not matter, and any row that forbids sending wins.
    auto rows = core_.dm().database().select(
        {"privacy"}, "SELECT CANSEND FROM privacy WHERE MODEMNUMBER = ? AND lower(trim(COMPUTERNAME)) = ?",
        {modemNumber, canonical(workstation)});
    for (auto& r : rows)
        if (!r[0].asBool()) return false;
    return true;
}

TFaxReceiverRecord* OutgoingRoad::FindMonitoringReceiver(int modemNumber) {
    // A look through the records in memory: no pause between them, so choosing a sender
    // does not take longer with every receiving modem.
    if (!modems_.FaxReceivers) return nullptr;
    for (size_t i = 0; modems_.FaxReceivers && i < modems_.FaxReceivers->size(); ++i) {
        auto* r = (*modems_.FaxReceivers)[i].get();
        if (r && r->MonitoringCalls && r->ModemNumber == modemNumber) return r;
    }
    return nullptr;
}

bool OutgoingRoad::AllSendersBusy() const {
    if (!modems_.FaxSenders) return true;
    for (auto& s : *modems_.FaxSenders)
        if (!s->InUse) return false;
    return true;
}

TFaxSenderRecord* OutgoingRoad::GetAvailableSender(const std::string& workstation) {
    const std::string G = "[GetAvailableSender]";
    core_.LogMessage(G + " Finding an available modem...");
    if (!modems_.FaxSenders) return nullptr;
    std::vector<int> modems;
    for (auto& s : *modems_.FaxSenders) modems.push_back(s->ModemNumber);
    // A sender whose port could not be opened at its last start comes last: while its
    // modem is unplugged the others carry the queue, and it is still tried when no other
    // is free.
    std::stable_partition(modems.begin(), modems.end(), [this](int n) {
        const auto* s = modems_.FindSenderByModem(n);
        return !s || !s->StartFailed;
    });

    for (int n : modems) {
        const std::string m = std::to_string(n);
        core_.LogMessage(G + "[1] Checking Modem " + m + " Availability");
        if (!CanSendOnModem(n, workstation)) {
            core_.LogMessage(G + "[1] Modem " + m + " privacy options prohibit sending on this modem");
            continue;
        }
        auto* s = modems_.FindSenderByModem(n);
        if (!s) continue;
        if (s->InUse) {
            core_.LogMessage(G + "[1] Modem " + m + " sender is in use");
            continue;
        }
        if (StartFailedThisScan.count(n)) {
            core_.LogMessage(G + "[1] Modem " + m + " could not start a fax in this scan");
            continue;
        }
        core_.LogMessage(G + "[1] Modem " + m + " is not in use");
        if (!FindMonitoringReceiver(n)) {
            core_.LogMessage(G + "[1] Modem " + m + " Selected to Send Fax (modem is not a receiver)");
            return modems_.FindSenderByModem(n);
        }
        core_.LogMessage(G + "[1] Modem " + m + " is monitoring calls, keep looking");
    }

    if (AllSendersBusy()) {
        core_.LogMessage(G + "[2] Pass 2 - Aborted (all senders are busy)");
        core_.LogMessage(G + " No modem available for sending fax");
        return nullptr;
    }
    core_.LogMessage(G + "[2] Pass 2 - (Receivers monitoring calls will be shutdown to send fax)");
    for (int n : modems) {
        const std::string m = std::to_string(n);
        if (!CanSendOnModem(n, workstation)) {
            core_.LogMessage(G + "[2] Modem " + m + " privacy options prohibit sending on this port");
            continue;
        }
        auto* s = modems_.FindSenderByModem(n);
        if (!s) continue;
        if (s->InUse) {
            core_.LogMessage(G + "[2] Modem " + m + " sender is in use");
            continue;
        }
        if (StartFailedThisScan.count(n)) {
            core_.LogMessage(G + "[2] Modem " + m + " could not start a fax in this scan");
            continue;
        }
        core_.LogMessage(G + "[2] Modem " + m + " sender is not in use");
        auto* r = FindMonitoringReceiver(n);
        if (!r) {
            core_.LogMessage(G + "[2] Modem " + m + " selected (no receiver on modem");
        } else {
            if (r->InUse) {
                core_.LogMessage(G + "[2] Modem " + m + " receiver is in use ");
                continue;
            }
            core_.LogMessage(G + "[2] Modem " + m + " receiver is not in use");
            core_.LogMessage(G + "[2] Call Monitoring on Modem " + m + " is being shutdown");
            r->FaxFinished = false;
            r->CancellingMonitor = true;
            try {
                if (r->ReceiveFax) r->ReceiveFax->CancelSession();
            } catch (...) {
                kv::ignoreError("a session that cannot be cancelled has ended already");
            }
            bool fired = true;
            if (r->UseTapi) {
                try {
                    if (r->TapiDevice) r->TapiDevice->closeTapiPort();
                } catch (...) {
                    kv::ignoreError("a line that does not close is reopened by the receiver restart");
                }
                core_.WaitTicks(18);
                if ((r = modems_.FindReceiverByModem(n))) r->FaxFinished = true;
            } else {
                core_.LogMessage(G + "[2] Waiting for Modem " + m + " Fax Finished Event...");
                fired = core_.WaitTicksUntil(
                    [this, n] {
                        auto* x = modems_.FindReceiverByModem(n);
                        return !x || x->FaxFinished;
                    },
                    std::chrono::milliseconds(5001), 2);
                core_.LogMessage(G + "[2] Waiting for Modem " + m + " Fax Finished Event " +
                           (fired ? "Fired" : "DID NOT FIRE (Tick Count > 10)"));
            }
            if ((r = modems_.FindReceiverByModem(n))) {
                r->CancellingMonitor = false;
                r->FaxFinished = false;
            }
            if (!fired) {
                // The receiver may still hold the line: sending now would put two sessions
                // on one port. It is left to answer calls and the modem is passed over.
                core_.LogMessage(G + "[2] Modem " + m + " skipped: its receiver did not stop");
                if (r && r->ReceiveFax && !r->ReceiveFax->SessionActive()) {
                    try {
                        modems_.StartUpReceiver(*r);
                    } catch (const std::exception& e) {
                        core_.LogMessage(G + "[2] Receiver on Modem " + m + " could not be restarted: " + e.what());
                    }
                }
                continue;
            }
            core_.LogMessage(G + "[2] Receive Mode Cancelled on Modem " + m);
        }
        if ((s = modems_.FindSenderByModem(n)) && !s->InUse) {
            core_.LogMessage(G + " Modem " + m + " selected to send fax");
            return s;
        }
    }
    core_.LogMessage(G + " No modem available for sending fax");
    return nullptr;
}

}  // namespace kv::server
