// Send preparation: a due job row becomes a ready transmission on its sender's send
// component: cover page rendered from the job's template, document unpacked from its
// blob, header line, number, prefix and station ID set, the modem reset when asked, the
// job marked in progress and the session started. Every failure on the way ends the
// attempt through the same finish message a finished call posts, with a code of its own.
#include "server/outgoing/outgoingroad.h"

#include "platform/text.h"
#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/protocol/faxsession.h"
#include "platform/ignored.h"
#include "platform/sharedfiles.h"
#include "coverpage/coverpage.h"
#include "delivery/sendjournal.h"
#include "server/outgoing/sendprep.h"
#include "server/modems/sendstatus.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/zipblob.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace kv::server {

std::string ClockTime12(TDateTime t) { return lowerAscii(shortTimeText(t)); }

std::string SendHeaderLine(bool omitHeader, const std::string& customHeader, bool forwarding,
                           bool sendForwardHeader, const std::string& submitter, const std::string& returnNumber,
                           TDateTime now) {
    if (omitHeader) return {};
    if (!customHeader.empty()) return customHeader.substr(0, kCustomHeaderMax);
    if (forwarding && !sendForwardHeader) return {};
    std::string line = "From: " + submitter + "    " + returnNumber + "     Date: " + shortDateText(now) +
                       "     Time: " + ClockTime12(now) + "    Page: $P of $N";
    return line.substr(0, 255);
}

bool IsSafeTemplateName(const std::string& name) {
    if (name.empty() || name.find_first_not_of(' ') == std::string::npos) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find("..") != std::string::npos || name.find(':') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    return !std::filesystem::path(name).is_absolute();
}

namespace {

// What makes an unpacked fax document unusable (its header, or a page that claims more
// than the file holds), or empty when every page lies within the file. A file that cannot
// be read at all is no fault of the document and gives empty too.
std::string DocumentFault(const std::string& file) {
    fax::TApfFileHeader header;
    const int rc = fax::ReadApfHeader(file, header);
    if (rc == fax::ec::FaxBadFormat) return fax::LookupErrorText(rc);
    if (rc != 0 || header.PageCount == 0) return {};
    fax::TApfPageHeader last;
    uint64_t data = 0;
    const int pc = fax::ReadApfPageHeader(file, header.PageCount, header, last, &data);
    if (pc == fax::ec::FaxBadFormat) return fax::LookupErrorText(pc);
    if (pc != 0) return {};
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && data + last.ImageLength > size) return fax::LookupErrorText(fax::ec::FaxBadFormat);
    return {};
}

}  // namespace

bool IsNoRoomFailure(const std::string& folder, const std::string& why) {
    if (why.find(std::strerror(ENOSPC)) != std::string::npos) return true;
    // A full disk may have refused the work folder itself (a new folder takes a block on
    // ext4): its nearest folder that stands tells the disk's room.
    std::error_code ec;
    std::filesystem::path at(folder);
    while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
    const auto space = std::filesystem::space(at, ec);
    return !ec && space.available == 0;
}

int OutgoingRoad::CountApfPages(const std::string& file) {
    return fax::ApfPagesOrZero(file);
}

std::string OutgoingRoad::GetModemDialPrefix(int modemNumber) {
    auto rows = core_.dm().database().select({"kvmodems"}, "SELECT MODEM_DIALPREFIX FROM kvmodems WHERE MODEM_NUMBER = ?",
                                      {modemNumber});
    return rows.empty() ? std::string() : rows[0][0].asString();
}

void OutgoingRoad::ResetJobFlags(int64_t jobIndex) {
    core_.dm().database().execute({"jobs"}, "UPDATE jobs SET JOB_PROCESSED = 0, JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                           {jobIndex});
}

void OutgoingRoad::ResetJobFlagsOrLeaveToNextScan(int64_t jobIndex) {
    try {
        ResetJobFlags(jobIndex);
    } catch (const std::exception& reset) {
        // Left marked, no sender and no updater would ever take the job again.
        StaleInProgressMarks.insert(jobIndex);
        core_.LogMessage("[SendFaxJob]Fax job " + std::to_string(jobIndex) +
                         " stays marked in progress until the next scan: " + reset.what());
    }
}

std::string OutgoingRoad::WriteForwardLeadSheet(int modemNumber) {
    const std::string path = AddTrailingBackslash(DataPath) + "submitcover" + std::to_string(modemNumber) + ".txt";
    auto rows = core_.dm().database().select({"kvmodems"}, "SELECT MODEM_STATIONID FROM kvmodems WHERE MODEM_NUMBER = ?",
                                      {modemNumber});
    const std::string station = rows.empty() ? std::string() : rows[0][0].asString();
    // The received fax this job forwards, kept with the job when it was made.
    const TForwardRequest* fwd = nullptr;
    if (auto* s = modems_.FindSenderByModem(modemNumber)) fwd = forwardingJobs_.ForwardDetailsOfJob(s->JobIndex);
    std::ostringstream f;
    const char* eol = "\r\n";
    for (int i = 0; i < 3; ++i) f << eol;
    f << "    This fax has been forwarded from " << station << eol;
    if (fwd) {
        // The caller's ID comes from the far end: its control bytes could add lines of their own.
        std::string caller = fwd->ForwardCallerId;
        for (char& c : caller)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        f << "    Original Received on " << longDateText(fwd->ForwardDate) << " at " << longTimeText24(fwd->ForwardTime)
          << eol;
        f << "    Original Sender Station ID : " << caller << eol;
        f << "    Pages in Original Reception: " << fwd->ForwardPages << eol;
    } else {
        // Details not known (a job listed by an earlier run that kept numbers only): the same
        // form, claiming no date, caller or pages.
        f << "    Original Received on: not known" << eol;
        f << "    Original Sender Station ID : not known" << eol;
        f << "    Pages in Original Reception: not known" << eol;
    }
    for (int i = 0; i < 54; ++i) f << eol;
    ClearReadOnly(path);
    // Only the sheet written here goes out: a link planted under its name is refused.
    return writeWholeFile(path, f.str()) ? path : std::string();
}

bool ApfFirstPageIsFine(const std::string& file) {
    fax::TApfFileHeader fh;
    fax::TApfPageHeader ph;
    return fax::ReadApfPageHeader(file, 1, fh, ph) == 0 && ph.HighResolution();
}

void OutgoingRoad::MatchCoverToDocument(const std::string& coverApf, const std::string& document,
                                        const std::string& logPrefix) {
    // A call runs at the resolution of its first page, the cover's: a fine cover in front
    // of a normal-resolution document would send the document's lines as fine lines and
    // the far end would get every page at half its height. The cover follows the document.
    if (!ApfFirstPageIsFine(coverApf) || ApfFirstPageIsFine(document) || fax::ApfPagesOrZero(document) == 0) return;
    try {
        fax::TFxFaxConverter converter;
        converter.ConvertApfToNormalResolution(coverApf);
    } catch (const std::exception& e) {
        core_.LogMessage(logPrefix + " cover page kept at fine resolution: " + e.what());
    }
}

void OutgoingRoad::StartTransmission(TFaxSenderRecord* sender) {
    auto* port = sender->SendFax->ComPort();
    if (!port) throw std::runtime_error("No serial port for modem " + std::to_string(sender->ModemNumber));
    port->setAutoOpen(false);
    const int n = sender->ModemNumber;
    if (!modems_.IsPortOpen(*port)) modems_.OpenModemPort(*port);
    if (!(sender = modems_.FindSenderByModem(n)) || !sender->SendFax)
        throw std::runtime_error("Modem " + std::to_string(n) + " went away while its port opened");
    sender->SendFax->StartSendSession();
    sender->StartFailed = false;
}

void OutgoingRoad::SendFaxJob(TFaxSenderRecord* sender, int64_t j, int priority) {
    const int n = sender->ModemNumber;
    const std::string job = std::to_string(j);
    const std::string P = "[SendFaxJob]";
    db::Table row(core_.dm().database(), "jobs");
    row.open();
    if (!row.locate("JOB_INDEX", j)) {
        core_.LogMessage(P + "Job Table lookup failed on job " + job);
        sender->InUse = false;
        sender->JobIndex = 0;
        return;
    }
    auto& opt = IncomingOptions(*core_.dm().OptTable);
    const bool silent = opt.asBool("OPTS_USESILENTMODE");
    const bool sendForwardHeader = opt.asBool("OPTS_SENDFORWARDHEADER");
    const bool sendLeadSheet = opt.asBool("OPTS_SENDLEADSHEET");

    ++SendAttemptSerial[n];
    TSenderStatus* win = sender->StatusWindow.get();
    if (win) {
        win->AttachLoop(core_.loop());
        if (!win->Showing && !silent) {
            win->CancelEnabled = false;
            win->Show();
        }
    }
    auto& fx = *sender->SendFax;
    sender->InUse = true;
    sender->FaxErrorCode = 0;
    sender->FinalFailure.clear();
    sender->FailureReason.clear();
    sender->NoRoomHeld = false;
    sender->FaxFinished = false;
    sender->DurationBegin = sender->DurationEnd = TimeOfDayNow();
    sender->CoverFile.clear();
    sender->FaxFile.clear();
    fx.CoverFile.clear();
    // The row's count as a client may have left it, but never fewer than this run has made.
    const auto made = SendAttemptsMade.find(j);
    sender->TriesCompleted = std::max(ClampTries(row.asInt("JOB_TRIESCOMPLETED")),
                                      made == SendAttemptsMade.end() ? 0 : made->second);
    sender->Submitter = row.asString("JOB_SUBMITTER");
    sender->SubmitterComputer = row.asString("JOB_SUBMITTERCOMPUTERNAME");
    std::string returnNumber = row.asString("JOB_RETURNFAXNUMBER");
    const bool coverOnly = row.asBool("JOB_ISCOVERONLY");
    const uint32_t attempt = SendAttemptSerial[n];
    bool atPort = false;  // from the port's preparation on, nothing of the job's own can fail
    bool starting = false;
    try {
        const std::string sending = AddTrailingBackslash(DataPath) + "Sending";
        EnsureFolder(sending);
        const std::string sendFolder = AddTrailingBackslash(sending) + "SendingOnModem" + std::to_string(n);
        EnsureFolder(sendFolder);
        const std::string coverFolder = AddTrailingBackslash(DataPath) + "CoverPages" + std::to_string(n);
        EnsureFolder(coverFolder);
        // A link planted at a work folder is never entered: no fax can be made there, on this
        // try or a later one, until the next start removes it.
        for (const std::string& folder : {sending, sendFolder}) {
            std::error_code ec;
            if (!std::filesystem::is_symlink(folder, ec)) continue;
            const std::string name = std::filesystem::path(folder).lexically_relative(DataPath).generic_string();
            FailSendJob(n, j, " work folder " + folder + " is a link; nothing is written through it", 9001,
                        "Work folder " + name + " is a link");
            return;
        }

        // The template: written into the modem's cover-page folder under the job's name. The
        // name comes from a client, so only a plain file name is taken.
        std::string templatePath;
        const std::string templateName = row.asString("JOB_TEMPLATENAME");
        if (!templateName.empty()) {
            if (IsSafeTemplateName(templateName)) {
                templatePath = AddTrailingBackslash(coverFolder) + templateName;
                if (pathHasNoLinks(templatePath)) {
                    ForceDeleteFile(templatePath);
                    row.saveBlobToFile("JOB_COVERBLOB", templatePath);
                } else {
                    // A link planted on the way is refused like a name that would escape.
                    core_.LogMessage(P + "Fax Job: " + job + " cover template not written to " + templatePath +
                               ": a link stands in the way; sent without cover");
                    templatePath.clear();
                }
            } else {
                core_.LogMessage(P + "Fax Job: " + job + " cover template name \"" + templateName +
                           "\" refused: not a plain file name; sent without cover");
            }
        }
        const std::string coverApf = AddTrailingBackslash(sendFolder) + "CoverApf" + job + ".apf";
        ForceDeleteFile(coverApf);  // a cover of an earlier attempt must not go out with this one
        // The renderer and the converter write the page by name: only into a real work folder.
        if (!templatePath.empty() && std::filesystem::exists(templatePath) && pathHasNoLinks(sendFolder)) {
            TCoverPageValues v;
            v.FaxNumber = row.asString("JOB_FAXPHONE");
            v.Pages = CoverPageCount(static_cast<int>(row.asInt("JOB_PAGESINFAX")), coverOnly);
            v.Recipient = row.asString("JOB_SENDTO");
            v.Sender = row.asString("JOB_SUBMITTER");
            v.Message = row.asString("JOB_COVERMESSAGE");
            v.Actions = ParseCoverActions(row.asString("JOB_COVERACTION"));
            v.Title = row.asString("JOB_COVERTITLE");
            v.FromCompany = row.asString("JOB_COVERFROMCOMPANY");
            v.ToCompany = row.asString("JOB_COVERTOCOMPANY");
            const std::string bitmap = AddTrailingBackslash(sendFolder) + NewGuidString() + ".bmp";
            TCoverPageResult bmp;
            try {
                bmp = RenderCoverPage(templatePath, v, bitmap);
            } catch (...) {
                kv::ignoreError("a cover page that cannot be drawn is left out");
            }
            if (bmp.Ok() && std::filesystem::exists(bmp.Path)) {
                auto status = [this, n](const std::string& text) {
                    if (auto* s = modems_.FindSenderByModem(n); s && s->StatusWindow) s->StatusWindow->SetStatus(text);
                };
                TCoverPageResult apf = BuildCoverPageApf(bmp.Path, false, status);
                ForceDeleteFile(bmp.Path);  // the page is in the fax file now
                if (apf.Ok()) {
                    copyFileInto(apf.Path, coverApf);
                    ForceDeleteFile(apf.Path);
                }
            } else if (!bmp.Error.empty()) {
                core_.LogMessage(P + "Fax Job: " + job + " cover page not rendered: " + bmp.Error);
            }
        }

        fx.FaxFileList.clear();
        const std::string document = AddTrailingBackslash(sendFolder) + "TempApf" + job + ".apf";
        if (!coverOnly) {
            ForceDeleteFile(document);
            if (row.field("JOB_APFBLOB").blobBytes().empty()) {
                FailSendJob(n, j, "  No Fax Document in Job", 9001, "No fax document in the job");
                return;
            }
            bool blobAtFault = false;
            if (std::string why; !db::ExtractBlobToFileChecked(row, "JOB_APFBLOB", document, why, db::kMaxBlobEntrySize,
                                                                &blobAtFault)) {
                // A document that is no usable archive stays so: the job ends now with that
                // reason. A disk that cannot take the file may take it at the next try; a
                // full one holds the job, its line naming the document's work files that
                // could not be written (the failure line's long-standing "Cover Template"
                // text would blame a cover page the job may not have), and no job is
                // prepared until room is back.
                if (!blobAtFault && IsNoRoomFailure(sendFolder, why)) {
                    HoldJobForNoRoom(n, j,
                                     "its fax document could not be unpacked" + (why.empty() ? "" : ": " + why));
                    return;
                }
                FailSendJob(n, j, "  Extract Cover Template Failed" + (why.empty() ? std::string() : ": " + why), 9001,
                            blobAtFault ? kUnusablePrefix + why : std::string());
                return;
            }
        }
        sender->JobIndex = row.asInt("JOB_INDEX");
        sender->CustomHeader = row.asString("JOB_CUSTOMHEADER").substr(0, kCustomHeaderMax);
        // A row's submitter text makes no forwarding job: only a job the server made is one.
        const bool forwarding = sender->Submitter == kForwardingSubmitter && forwardingJobs_.IsServerForwardingJob(j);
        if (returnNumber.empty()) returnNumber = sender->StationID;
        sender->OmitHeader = row.asBool("JOB_OMITHEADER");
        fx.SetHeaderLine(SendHeaderLine(sender->OmitHeader, sender->CustomHeader, forwarding, sendForwardHeader,
                                        sender->Submitter, returnNumber, core_.Now()));
        if (win) {
            win->lblPriority = std::to_string(priority);
            win->changed.notify();
        }

        if (!coverOnly) {
            if (std::filesystem::exists(coverApf)) {
                MatchCoverToDocument(coverApf, document, P + "Fax Job: " + job);
                fx.FaxFileList.push_back(coverApf);
                sender->CoverFile = coverApf;
            }
            if (!std::filesystem::exists(document)) {
                FailSendJob(n, j, " File " + document + " not found", 9002);
                return;
            }
            // A page header that claims more than the file holds would fail every try.
            if (const std::string fault = DocumentFault(document); !fault.empty()) {
                FailSendJob(n, j, std::string("  ") + kUnusablePrefix + fault, 9001, kUnusablePrefix + fault);
                return;
            }
            fx.FaxFileList.push_back(document);
            sender->FaxFile = document;
        } else {
            if (!std::filesystem::exists(coverApf)) {
                FailSendJob(n, j, "  Create Cover Page Failed on Cover Only Fax", 9001, "Cover page could not be made");
                return;
            }
            fx.FaxFileList.push_back(coverApf);
            sender->FaxFile = coverApf;
        }
        sender->PagesInFile = CountApfPages(sender->FaxFile);
        sender->PagesAcked = 0;
        sender->CoverOnly = coverOnly;

        // The number comes from a client: anything but dial characters never reaches the modem.
        const std::string phone = row.asString("JOB_FAXPHONE");
        if (phone.size() > fax::kPhoneMax) {
            FailSendJob(n, j, " Fax number of " + std::to_string(phone.size()) + " characters is longer than the " +
                                  std::to_string(fax::kPhoneMax) + " a modem dials; nothing dialled",
                        fax::ec::BadArgument);
            return;
        }
        if (!fax::IsDialableNumber(phone)) {
            FailSendJob(n, j, " Fax number \"" + phone + "\" holds characters that cannot be dialled; nothing dialled",
                        fax::ec::BadArgument);
            return;
        }
        fx.SetStationID(sender->StationID);
        if (win) {
            win->SetStatus("Resetting Modem...");
            win->SetStatus("Modem Reset");
        }
        fx.SetDialPrefix(GetModemDialPrefix(n));
        fx.PhoneNumber = phone;
        fx.SetHeaderSender(row.asString("JOB_SUBMITTER"));
        fx.SetHeaderRecipient(row.asString("JOB_SENDTO"));
        sender->FaxFinished = false;
        fx.SetSafeMode(!sender->YieldCPU);
        if (forwarding && sendLeadSheet) {
            const std::string sheet = WriteForwardLeadSheet(n);
            if (!sheet.empty()) fx.CoverFile = sheet;
        }
        // Every page must be confirmed: the cover, the document, and a text cover ahead of them.
        SendPagesExpected[n] =
            sender->PagesInFile + CountApfPages(sender->CoverFile) + (fx.CoverFile.empty() ? 0 : 1);

        core_.view().SetStatusPanelText(6, "Resetting Modem...");
        ResetModem(sender, true);
        core_.view().SetStatusPanelText(6, "Modem Reset");
        core_.view().SetStatusPanelText(6, "");
        if (!(sender = modems_.FindSenderByModem(n)) || !sender->SendFax) return;
        atPort = true;
        faxport::Port* port = sender->SendFax->ComPort();
        if (sender->UseTapi && sender->TapiDevice && port) {
            port->setTapiMode(faxport::TapiMode::On);
            port->setAutoOpen(false);
            try {
                sender->TapiDevice->closeTapiPort();
                core_.WaitTicks(18);
            } catch (...) {
                kv::ignoreError("a line that does not close is closed again by the next call's start");
            }
            if (!(sender = modems_.FindSenderByModem(n))) return;
            modems_.ApplySenderPortBoost(sender);
            sender->TapiDevice->openTapiPort();
            if (!(sender = modems_.SenderAfterWait(n, 36))) return;
        } else if (port) {
            port->setTapiMode(faxport::TapiMode::Off);
            port->setAutoOpen(false);
            modems_.ApplySenderPortBoost(sender);
        }
        if (sender->StatusWindow) sender->StatusWindow->SetStatus("Start Transmission...");

        starting = true;
        if (sender->UseLogs && port) {
            modems_.SetPortLogging(port, faxport::LogState::On);
            port->addLogText("Logging Started - SendFaxJob");
        }
        sender->BytesSent = 0;
        if (sender->SendFax->FaxFileList.empty()) {
            FailSendJob(n, j, "  File processing for job failed", 9004);
            return;
        }
        // Once dialled, the fax may reach the far end: its outcome must be journalled
        // even on a disk that fills up meanwhile, or a restart would send it again.
        if (!delivery::ReserveSendOutcome(delivery::SendOutcomePath(DataPath, n, j))) {
            if (IsNoRoomFailure(sendFolder, {})) {
                HoldJobForNoRoom(n, j, "no room for the outcome journal; nothing dialled");
                return;
            }
            FailSendJob(n, j, "  No disk space for the outcome journal; nothing dialled", 9004);
            return;
        }
        core_.dm().database().execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = 1 WHERE JOB_INDEX = ?", {j});
        EndNoRoomSpell();  // this job's files and its mark fitted
        try {
            core_.dm().JobTable->refresh();
        } catch (...) {
            kv::ignoreError("the jobs grid refresh is cosmetic");
        }
        // The Fax Jobs page shows the job on the line while the call runs.
        core_.view().RefreshActiveGrid();
        auto now = core_.dm().database().select({"jobs"}, "SELECT JOB_ISINPROGRESS FROM jobs WHERE JOB_INDEX = ?", {j});
        core_.LogMessage("[SendAvailableFaxes] Fax Job: " + job + " in progress: " +
                   BoolToYesNo(!now.empty() && now[0][0].asBool()));
        StartTransmission(sender);
    } catch (const std::exception& e) {
        core_.LogMessage(P + (starting ? "Fax transmission for job " + job : "Fax Job: " + job + " preparation") +
                         " failed with exception: " + e.what());
        // Still this attempt's sender: a failure of the job's own counts like any other
        // attempt and its finish clears the job's in-progress mark; the port, line device,
        // database or send component failing at the start costs the job nothing. Else the
        // mark goes here.
        auto* s = modems_.FindSenderByModem(n);
        if (s && s->JobIndex == j && SendAttemptSerial[n] == attempt) {
            if (atPort && !IsDocumentOrNoRoomFault(n, e)) {
                AbandonStart(n, j);
                return;
            }
            FailSendJobByException(n, j, e);
            return;
        }
        ResetJobFlagsOrLeaveToNextScan(j);
    }
}

}  // namespace kv::server
