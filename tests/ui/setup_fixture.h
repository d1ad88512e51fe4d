// A data folder and a settings folder for the settings dialog's tests, a context whose
// seams give fixed machines (printers, serial devices, line devices), and raw reads of the
// tables and the settings file as another program sees them.
#pragma once

#include "ui_support.h"

#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/db_test_util.h"
#include "storage/settings.h"
#include "support/processstate.h"
#include "support/tempdir.h"
#include "ui/setup/serversetup.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

struct SetupFixture {
    ProcessState state;
    TempDir config{"kvsetupcfg"};
    DataFolder data;
    std::shared_ptr<kv::HeadlessPrompter> prompts;
    kv::ui::setup::SetupContext ctx;
    std::vector<std::pair<int, std::string>> receiverPrinters;  // what OK gave the receivers
    std::vector<bool> autostart;

    SetupFixture() {
        uiApp();
        state.home(config.path());
        kv::GetSettingsIniPath();
        answer(true);
        ctx = kv::ui::setup::defaultSetupContext(data.path(), programDir());
        ctx.printers = [] { return std::vector<std::string>{"Office Laser", "APF Fax Printer", "Print to Fax on PrintFax", "Colour Inkjet"}; };
        ctx.defaultPrinter = [] { return std::string("Office Laser"); };
        ctx.serialDevices = [] { return std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0"}; };
        ctx.deviceExists = [](const std::string& d) { return d == "/dev/ttyS0" || d == "/dev/ttyS1" || d == "/dev/ttyUSB0"; };
        ctx.lineDevices = [] { return std::vector<std::string>{"Conexant HDA D330 MDC V.92 Modem", "USR 56K Faxmodem"}; };
        ctx.setReceiverPrinter = [this](int n, const std::string& p) { receiverPrinters.emplace_back(n, p); };
        ctx.setAutostart = [this](bool on) { autostart.push_back(on); };
    }
    void answer(bool yes) {
        prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{yes, yes, {}, {}});
        state.prompter(prompts);
        ctx.prompts = prompts.get();
    }
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
    // A table's file, by table name.
    std::filesystem::path table(const std::string& name) const { return kv::db::Database(data.path()).filePath(name); }
    // Raw SQL on one table file, as a client workstation's program would run it.
    int exec(const std::string& name, const std::string& sql) { return RawConn(table(name)).exec(sql); }
    std::vector<std::string> texts(const std::string& name, const std::string& sql) { return RawConn(table(name)).texts(sql); }
    long long scalar(const std::string& name, const std::string& sql) { return RawConn(table(name)).scalar(sql); }
    std::string settingsFile() const {
        std::ifstream in(kv::GetSettingsIniPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeSetting(const std::string& section, const std::string& key, const std::string& value) {
        kv::SettingsIni().writeString(section, key, value);
    }
    std::string setting(const std::string& section, const std::string& key) {
        return kv::SettingsIni().readString(section, key);
    }
    // Every table the dialog writes, row by row as text, to compare before and after.
    std::string tablesDump() {
        kv::db::Database db(data.path());
        std::string out;
        for (const char* t : {"kvsoptions", "kvmodems", "privacy", "filters", "clients", "forwarding"}) {
            out += std::string(t) + ":\n";
            for (const auto& row : db.select({t}, std::string("SELECT rowid, * FROM ") + t + " ORDER BY rowid")) {
                for (const auto& v : row.values()) out += v.asString() + "|";
                out += "\n";
            }
        }
        return out;
    }
};

}  // namespace kvtest
