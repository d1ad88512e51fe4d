/*
 * Passes the window's requests on to the objects that own the state, and reads switches, counters
 * and options back from them on each call, so nothing is cached here that could go stale. Two
 * paths do more than forward. A receipt is built by looking up the fax's row, copying its columns
 * into a record and giving that record to the delivery object, which writes the TIFF. A print
 * request hands the file over first and then signals the printer thread.
 */
#include "server/admin/admin.h"

#include "common/threadmsgs.h"
#include "server/incoming/incomingroad.h"
#include "server/modems/modems.h"
#include "server/outgoing/outgoingroad.h"
#include "server/runtime/runtime.h"
#include "server/workers/workers.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"

namespace kv::server {

// Only references are kept, so the objects passed in must outlive this one.
Admin::Admin(ServerCore& core, Workers& workers, Modems& modems, IncomingRoad& incoming, OutgoingRoad& outgoing,
             Runtime& runtime)
    : core_(core), workers_(workers), modems_(modems), incoming_(incoming), outgoing_(outgoing), runtime_(runtime) {}

// ---- States and switches --------------------------------------------------------------------

ModemStatusView& Admin::modemStatus() { return modems_.modemStatus; }
void Admin::RefreshModemStatus() { modems_.RefreshModemStatus(); }
void Admin::RefreshThreadStatus() { workers_.RefreshThreadStatus(); }
void Admin::SetPaused(bool paused) { runtime_.btnPauseResumeClick(paused); }
bool Admin::Paused() const { return runtime_.Paused; }
std::string Admin::PauseButtonHint() const { return runtime_.btnPauseResumeHint(); }
void Admin::ReinitializeAllModems() { runtime_.ReinitializeAllModems1Click(); }
void Admin::SetMonitoring(int modemNumber, bool on) { modems_.dxMonitorColumnToggleClick(modemNumber, on); }
// Switching off goes through unconditionally, but switching on is turned into off when no senders
// exist: on = true without senders passes false to the core.
void Admin::SetFaxTimer(const std::string& caller, bool on) { core_.SetFaxTimer(caller, on && modems_.SendersExist()); }
bool Admin::FaxTimerOn() const { return runtime_.FaxTimer && runtime_.FaxTimer->enabled(); }
bool Admin::ScanningJobs() const { return outgoing_.ScanningJobs(); }
PerModem<int64_t> Admin::SentBytesByModem() const { return modems_.SentBytesByModem; }
PerModem<int64_t> Admin::ReceivedBytesByModem() const { return modems_.ReceivedBytesByModem; }
// Points into the list that Modems holds and is no copy, so ask again instead of storing the
// pointer.
const SenderList* Admin::Senders() const { return modems_.FaxSenders ? &*modems_.FaxSenders : nullptr; }
const ReceiverList* Admin::Receivers() const { return modems_.FaxReceivers ? &*modems_.FaxReceivers : nullptr; }
void Admin::RequestClose() { runtime_.RequestClose(); }

// ---- Printing and the forwarding icon -------------------------------------------------------

int Admin::PaperSize() const { return workers_.OptPaperSize; }
bool Admin::AlwaysPrintReceipt() const { return runtime_.OptAlwaysPrintReceipt; }

bool Admin::MakeReceipt(bool sent, int64_t key, const std::string& tiff, std::string& error) {
    db::Table t(core_.dm().database(), sent ? "kvssent" : "kvsrecv");
    t.open();
    if (!t.gotoRowid(key)) return false;
    // A column without a readable date gives an empty text, so the receipt is still made; time()
    // below does the same.
    auto date = [&](const char* col) {
        const auto d = db::ReadDbDate(t.field(col));
        return d ? shortDateText(*d) : std::string();
    };
    auto time = [&](const char* col) {
        const auto d = db::ReadDbTime(t.field(col));
        return d ? shortTimeText(*d) : std::string();
    };
    // Read with the same function as a time of day but kept as a number, with 0 when the column
    // holds none.
    auto duration = [&](const char* col) { return db::ReadDbTime(t.field(col)).value_or(0); };
    if (sent) {
        auto r = std::make_unique<TOReceiptRecord>();
        r->sentTo = t.asString("FS_SENTTO");
        r->faxNumber = t.asString("FS_FAXNUMBER");
        r->result = t.asString("FS_RESULT");
        r->date = date("FS_DATESENT");
        r->time = time("FS_TIMESENT");
        r->pages = int(t.asInt("FS_PAGESINFAX"));
        r->duration = duration("FS_DURATION");
        r->submittedBy = t.asString("FS_SENTFROM");
        r->faxIndex = int(key);
        r->modemNumber = int(t.asInt("FS_MODEMSENDER"));
        return core_.delivery().MakeOutgoingReceipt(std::move(r), tiff, true, false, error);
    }
    // Received faxes have their own record type and RF_ columns, without the fax number and
    // submitter that a sent fax carries. The record is moved into the call, so it must be filled
    // completely before.
    auto r = std::make_unique<TIReceiptRecord>();
    r->receivedFrom = t.asString("RF_RECVFROM");
    r->result = t.asString("RF_RESULT");
    r->date = date("RF_DATERECV");
    r->time = time("RF_TIMERECV");
    r->pages = int(t.asInt("RF_PAGESINFAX"));
    r->duration = duration("RF_DURATION");
    r->modemNumber = int(t.asInt("RF_MODEMRECEIVER"));
    r->faxIndex = int(key);
    return core_.delivery().MakeIncomingReceipt(std::move(r), tiff, true, false, error);
}

void Admin::SubmitPrintJob(const std::string& file) {
    workers_.SubmitPrintJobToThread(file, workers_.OptPrinterName, true);
    // Posted after the job is handed over, so the thread finds it when it takes the message.
    // Without a printer thread no message is sent.
    if (const auto printer = workers_.State(Workers::Thread::Printer).thread) printer->post(evl::Message(WM_PROCESSPRINTJOBS));
}

void Admin::SetReceiverPrinter(int modemNumber, const std::string& printer) {
    // Changes the live receiver's record only; when the modem has no receiver, nothing happens.
    if (auto* r = modems_.FindReceiverByModem(modemNumber)) r->PrinterName = printer;
}

void Admin::ShowForwardingIcon() { modems_.ShowForwardingIcon(); }

}  // namespace kv::server
