// The composition root's life: the shared context, then the owners from the lowest up; the
// main window's target and the link-refusal sink; and the hooks through which the lower
// owners reach the higher ones.
#include "server/main.h"

#include "platform/sharedfiles.h"

namespace kv::server {

namespace {
// A line for the message log from another thread.
constexpr uint32_t kLogLineMessage = evl::kUserMessageBase + 1023;
struct LogLine : evl::Payload {
    explicit LogLine(std::string t) : text(std::move(t)) {}
    std::string text;
};
}  // namespace

TFmKVServer2Main::TFmKVServer2Main(ServerParts parts)
    : ServerCore(parts),
      workers_(*this, *this),  // the thread window exists before any worker thread can be told about it
      modems_(*this, workers_, *this),
      incoming_(*this, workers_, modems_),
      outgoing_(*this, workers_, modems_, incoming_.forwardingJobs()),
      runtime_(*this, workers_, modems_, incoming_, outgoing_),
      admin_(*this, workers_, modems_, incoming_, outgoing_, runtime_) {
    MainWindow = loop().addTarget(kClassName, [this](evl::Message& m) {
        if (m.id == kLogLineMessage) {
            if (auto* line = m.payloadAs<LogLine>()) LogMessage(line->text);
            return intptr_t{0};
        }
        return runtime_.MainWindowProc(m);
    });
    // Links planted in the data folder are named in the message log, whichever thread met them.
    linkRefusalTicket_ = setLinkRefusalSink([this, &loop = loop(), target = MainWindow](const std::string& line) {
        if (loop.isLoopThread())
            LogMessage(line);
        else
            loop.post(target, evl::Message(kLogLineMessage, 0, 0, std::make_unique<LogLine>(line)));
    });
}

TFmKVServer2Main::~TFmKVServer2Main() {
    clearLinkRefusalSink(linkRefusalTicket_);
    // A window that goes without its shutdown sequence: the components of the records work
    // on the ports, so the records go before the ports, whatever the member order.
    modems_.FreeSenders();
    modems_.FreeReceivers();
    modems_.ComPortList.reset();
    modems_.TapiDeviceList.reset();
    // Reports that still arrive find no window and are freed by the loop.
    loop().removeTarget(MainWindow);
    loop().removeTarget(ThreadWindow);
    workers_.QuitAll();
}

// ---- Hooks: the lower owners' narrow view of the higher ones ---------------------------------

TFaxSenderRecord* TFmKVServer2Main::FindSenderByUpdaterThread(int64_t threadId) const {
    return modems_.FindSenderByUpdaterThread(threadId);
}
TFaxReceiverRecord* TFmKVServer2Main::FindReceiverByUpdaterThread(int64_t threadId) const {
    return modems_.FindReceiverByUpdaterThread(threadId);
}
TFaxReceiverRecord* TFmKVServer2Main::FindReceiverByModem(int modemNumber) const {
    return modems_.FindReceiverByModem(modemNumber);
}
std::vector<WorkerHooks::UpdaterState> TFmKVServer2Main::SenderUpdaters() const {
    return modems_.UpdaterStates(true);
}
std::vector<WorkerHooks::UpdaterState> TFmKVServer2Main::ReceiverUpdaters() const {
    return modems_.UpdaterStates(false);
}
bool TFmKVServer2Main::SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber,
                                      const std::string& attachment, const std::vector<std::string>* recipients) {
    return incoming_.SubmitToMailer(subject, faxIndex, modemNumber, attachment, recipients);
}
fax::TFaxFinishEvent TFmKVServer2Main::GetSendFinishHandler(int modemNumber) {
    return outgoing_.GetSendFinishHandler(modemNumber);
}
void TFmKVServer2Main::FxSendFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) {
    outgoing_.FxSendFaxFaxStatus(modemNumber, cp, first, last);
}
void TFmKVServer2Main::FxReceiveFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) {
    incoming_.FxReceiveFaxFaxStatus(modemNumber, cp, first, last);
}
void TFmKVServer2Main::FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode) {
    incoming_.FxReceiveFaxFaxLog(modemNumber, cp, logCode);
}
void TFmKVServer2Main::FxReceiveFaxFaxError(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) {
    incoming_.FxReceiveFaxFaxError(modemNumber, cp, errorCode);
}
void TFmKVServer2Main::FxReceiveFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) {
    incoming_.FxReceiveFaxFaxFinish(modemNumber, cp, errorCode);
}
void TFmKVServer2Main::SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver) {
    incoming_.SetFaxAcceptHandler(on, receiver);
}
void TFmKVServer2Main::ShowReceiverStatus(TFaxReceiverRecord& receiver) { incoming_.ShowReceiverStatus(receiver); }
void TFmKVServer2Main::SetFaxTimerInterval(int seconds) { runtime_.SetFaxTimerInterval(seconds); }

}  // namespace kv::server
