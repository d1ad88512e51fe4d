#include "ui/corecontrol.h"

#include "platform/folders.h"
#include "server/main.h"
#include "storage/settings.h"
#include "ui/gridmodel.h"
#include "ui/guard.h"
#include "ui/lockpassword.h"

#include <QFileDialog>

namespace kv::ui {

namespace {

bool* autoRowSetting(const std::string& key) {
    auto& s = Settings();
    if (key == "JobGridAutoRow") return &s.JobGridAutoRow;
    if (key == "SendGridAutoRow") return &s.SendGridAutoRow;
    if (key == "RecvGridAutoRow") return &s.RecvGridAutoRow;
    return nullptr;
}

}  // namespace

db::Tdm& CoreControl::data() { return core_.dm(); }
std::filesystem::path CoreControl::dataFolder() const { return core_.dm().database().folder(); }
std::filesystem::path CoreControl::programFolder() const { return kv::programFolder(); }

server::MessageLog& CoreControl::messageLog() { return core_.messageLog; }
server::ThreadMessages& CoreControl::threadMessages() { return core_.threadMessages; }
server::ThreadStatus& CoreControl::threadStatus() { return core_.threadStatus; }
server::ModemStatusView& CoreControl::modemStatus() { return core_.modems().modemStatus; }
void CoreControl::refreshModemStatus() { core_.modems().RefreshModemStatus(); }
void CoreControl::refreshThreadStatus() { core_.workers().RefreshThreadStatus(); }

void CoreControl::setPaused(bool paused) { core_.runtime().btnPauseResumeClick(paused); }
bool CoreControl::paused() const { return core_.runtime().Paused; }
std::string CoreControl::pauseButtonHint() const { return core_.runtime().btnPauseResumeHint(); }
void CoreControl::reinitializeAllModems() { core_.runtime().ReinitializeAllModems1Click(); }
void CoreControl::setMonitoring(int modemNumber, bool on) { core_.modems().dxMonitorColumnToggleClick(modemNumber, on); }

std::optional<std::string> CoreControl::saveFile(const std::string& caption) const {
    if (chooseSaveFile) return chooseSaveFile(caption);
    const QString file = QFileDialog::getSaveFileName(nullptr, QString::fromStdString(caption), QString(),
                                                      "Text files (*.txt);;All files (*)");
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
}

void CoreControl::saveMessageLog() {
    if (auto file = saveFile("Save Messages"); file && !core_.messageLog.save(*file))
        core_.LogMessage("Unable to write to " + *file);
}

void CoreControl::saveThreadMessages() {
    if (auto file = saveFile("Save Thread Messages"); file && !core_.threadMessages.save(*file))
        core_.LogMessage("Unable to write to " + *file);
}

void CoreControl::clearMessageLog() { core_.messageLog.clear(); }

void CoreControl::setFaxTimer(const std::string& caller, bool on) {
    core_.SetFaxTimer(caller, on && core_.modems().SendersExist());
}

bool CoreControl::scanningJobs() const { return core_.outgoing().ScanningJobs; }

bool CoreControl::emailForwardingEnabled() const {
    return Settings().F2EmailEnabled || Settings().F2EmailSelectiveEnabled;
}

bool CoreControl::isAdministratorPassword(const std::string& typed) const {
    if (typed.empty() || !core_.dm().OptTable) return false;
    return PasswordMatches(typed, ReadAdminPassword(*core_.dm().OptTable));
}

ServerControl::UsageCounters CoreControl::sentBytesByModem() const { return core_.modems().SentBytesByModem; }
ServerControl::UsageCounters CoreControl::receivedBytesByModem() const { return core_.modems().ReceivedBytesByModem; }

int32_t CoreControl::barStyle() const { return Settings().BarStyle; }

bool CoreControl::gridAutoRow(const std::string& key) const {
    const bool* s = autoRowSetting(key);
    return s && *s;
}

void CoreControl::setGridAutoRow(const std::string& key, bool on) {
    bool* s = autoRowSetting(key);
    if (!s || *s == on) return;
    *s = on;
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[SaveSettings] ") + e.what());
    }
}

int CoreControl::modemCount() { return int(TableRecordCount(core_.dm().ModemTable.get())); }

void CoreControl::runCommand(const std::string& name) {
    if (auto it = commands.find(name); it != commands.end() && it->second) {
        Guarded(name, it->second, &core_.prompter(), [this](const std::string& line) { core_.LogMessage(line); });
        return;
    }
    if (name == "Exit1") return core_.runtime().RequestClose();
    notAvailable(name);
}

void CoreControl::notAvailable(const std::string& name) { core_.LogMessage(name + " is not available yet"); }

}  // namespace kv::ui
