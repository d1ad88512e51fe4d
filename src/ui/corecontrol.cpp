/*
 * Carries the main window's requests to the administration owner and the server core behind it.
 * Most calls pass straight through to admin_; the rest add a little of their own: asking for a
 * file name, reading or changing the shared settings, or checking a password. Commands arrive
 * through run(), which prefers a registered handler, then the built-in exit, and otherwise logs
 * that the command is not available. Failures to write a log file or to save the settings end up
 * in the core's message log and not with the caller.
 */
#include "ui/corecontrol.h"

#include "platform/folders.h"
#include "server/admin/admin.h"
#include "storage/settings.h"
#include "ui/gridmodel.h"
#include "ui/guard.h"
#include "ui/lockpassword.h"

#include <QFileDialog>

namespace kv::ui {

namespace {

// Maps a grid's key to its flag inside the shared settings object. The pointer leads to the live
// field, so writing through it changes the setting for every reader; an unknown key gives nullptr,
// which both callers check.
bool* autoRowSetting(const std::string& key) {
    auto& s = Settings();
    if (key == "JobGridAutoRow") return &s.JobGridAutoRow;
    if (key == "SendGridAutoRow") return &s.SendGridAutoRow;
    if (key == "RecvGridAutoRow") return &s.RecvGridAutoRow;
    return nullptr;
}

}  // namespace

db::Tdm& CoreControl::data() { return admin_.core().dm(); }
std::filesystem::path CoreControl::dataFolder() const { return admin_.core().dm().database().folder(); }
std::filesystem::path CoreControl::programFolder() const { return kv::programFolder(); }

server::MessageLog& CoreControl::messageLog() { return admin_.core().messageLog; }
server::ThreadMessages& CoreControl::threadMessages() { return admin_.core().threadMessages; }
server::ThreadStatus& CoreControl::threadStatus() { return admin_.core().threadStatus; }
server::ModemStatusView& CoreControl::modemStatus() { return admin_.modemStatus(); }
void CoreControl::refreshModemStatus() { admin_.RefreshModemStatus(); }
void CoreControl::refreshThreadStatus() { admin_.RefreshThreadStatus(); }

void CoreControl::setPaused(bool paused) { admin_.SetPaused(paused); }
bool CoreControl::paused() const { return admin_.Paused(); }
std::string CoreControl::pauseButtonHint() const { return admin_.PauseButtonHint(); }
void CoreControl::reinitializeAllModems() { admin_.ReinitializeAllModems(); }
void CoreControl::setMonitoring(int modemNumber, bool on) { admin_.SetMonitoring(modemNumber, on); }

std::optional<std::string> CoreControl::saveFile(const std::string& caption) const {
    // A chooser set by the owner replaces the dialog completely, including its way of cancelling,
    // so saving can run without a window.
    if (chooseSaveFile) return chooseSaveFile(caption);
    const QString file = QFileDialog::getSaveFileName(nullptr, QString::fromStdString(caption), QString(),
                                                      "Text files (*.txt);;All files (*)");
    // Qt returns an empty name when the dialog is cancelled; it becomes nullopt so that both save
    // methods can skip writing.
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
}

void CoreControl::saveMessageLog() {
    // A cancelled choice stops at the first test, so nothing is written or logged; only a save
    // that was tried and failed leaves a line.
    if (auto file = saveFile("Save Messages"); file && !admin_.core().messageLog.save(*file))
        admin_.core().LogMessage("Unable to write to " + *file);
}

void CoreControl::saveThreadMessages() {
    if (auto file = saveFile("Save Thread Messages"); file && !admin_.core().threadMessages.save(*file))
        admin_.core().LogMessage("Unable to write to " + *file);
}

void CoreControl::clearMessageLog() { admin_.core().messageLog.clear(); }

void CoreControl::setFaxTimer(const std::string& caller, bool on) { admin_.SetFaxTimer(caller, on); }

bool CoreControl::scanningJobs() const { return admin_.ScanningJobs(); }

bool CoreControl::emailForwardingEnabled() const {
    return Settings().F2EmailEnabled || Settings().F2EmailSelectiveEnabled;
}

bool CoreControl::isAdministratorPassword(const std::string& typed) const {
    // An empty entry is refused before any comparison, and the option table must exist because the
    // next line dereferences it.
    if (typed.empty() || !admin_.core().dm().OptTable) return false;
    return PasswordMatches(typed, ReadAdminPassword(*admin_.core().dm().OptTable));
}

ServerControl::UsageCounters CoreControl::sentBytesByModem() const { return admin_.SentBytesByModem(); }
ServerControl::UsageCounters CoreControl::receivedBytesByModem() const { return admin_.ReceivedBytesByModem(); }

int32_t CoreControl::barStyle() const { return Settings().BarStyle; }

bool CoreControl::gridAutoRow(const std::string& key) const {
    const bool* s = autoRowSetting(key);
    return s && *s;
}

void CoreControl::setGridAutoRow(const std::string& key, bool on) {
    bool* s = autoRowSetting(key);
    // An unchanged value returns early, which avoids writing the settings again for nothing.
    if (!s || *s == on) return;
    *s = on;
    // The flag is already changed in memory, so if saving fails the new choice still holds while
    // the program runs, and the caller sees no exception derived from std::exception.
    try {
        SaveSettings();
    } catch (const std::exception& e) {
        admin_.core().LogMessage(std::string("[SaveSettings] ") + e.what());
    }
}

int CoreControl::modemCount() { return int(TableRecordCount(admin_.core().dm().ModemTable.get())); }

void CoreControl::run(Command command) {
    // An empty std::function tests false, which is how a command without a handler is recognised.
    if (const auto& handler = handlers[command]) {
        Guarded(CommandName(command), handler, &admin_.core().prompter(),
                [this](const std::string& line) { admin_.core().LogMessage(line); });
        return;
    }
    // Tested after the handlers, so a registered Exit handler takes the place of the owner's own
    // exit.
    if (command == Command::Exit) return admin_.Exit();
    notAvailable(CommandName(command));
}

void CoreControl::notAvailable(const std::string& name) { admin_.core().LogMessage(name + " is not available yet"); }

}  // namespace kv::ui
