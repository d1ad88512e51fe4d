// The main window's `ServerControl` over the real server core's administration owner: each
// call is the owner operation of the same meaning. Commands the core has no handler for yet
// say so in the message log rather than doing nothing.
#pragma once

#include "ui/servercontrol.h"

#include <functional>
#include <optional>

namespace kv::server {
class Admin;
}

namespace kv::ui {

class CoreControl : public ServerControl {
public:
    explicit CoreControl(server::Admin& admin) : admin_(admin) {}

    // Asks for the file a "Save Messages..." writes; nullopt cancels. Unset: a file dialog.
    std::function<std::optional<std::string>(const std::string& caption)> chooseSaveFile;
    // Handlers of commands that live with other windows; Exit is the administration
    // owner's exit unless given here.
    CommandHandlers handlers;

    server::Admin* admin() override { return &admin_; }
    db::Tdm& data() override;
    std::filesystem::path dataFolder() const override;
    std::filesystem::path programFolder() const override;
    server::MessageLog& messageLog() override;
    server::ThreadMessages& threadMessages() override;
    server::ThreadStatus& threadStatus() override;
    server::ModemStatusView& modemStatus() override;
    void refreshModemStatus() override;
    void refreshThreadStatus() override;
    void setPaused(bool paused) override;
    bool paused() const override;
    void reinitializeAllModems() override;
    std::string pauseButtonHint() const override;
    void setMonitoring(int modemNumber, bool on) override;
    void saveMessageLog() override;
    void clearMessageLog() override;
    void saveThreadMessages() override;
    void setFaxTimer(const std::string& caller, bool on) override;
    bool scanningJobs() const override;
    bool emailForwardingEnabled() const override;
    bool isAdministratorPassword(const std::string& typed) const override;
    UsageCounters sentBytesByModem() const override;
    UsageCounters receivedBytesByModem() const override;
    bool gridAutoRow(const std::string& key) const override;
    int32_t barStyle() const override;
    void setGridAutoRow(const std::string& key, bool on) override;
    int modemCount() override;
    void run(Command command) override;

private:
    std::optional<std::string> saveFile(const std::string& caption) const;
    void notAvailable(const std::string& name);
    server::Admin& admin_;
};

}  // namespace kv::ui
