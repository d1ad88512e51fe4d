// The Modem Status view as a model without widgets: one row per configured modem with what
// it is set up for, what its sender and receiver do, its monitoring switch and its port's
// log state. The main window rebuilds it from the modems table and the records; a widget
// only shows the rows and forwards the switch.
#pragma once

#include "platform/faxport.h"
#include "server/core/logs.h"

#include <string>
#include <vector>

namespace kv::server {

struct ModemStatusRow {
    std::string number;        // "#"
    std::string modem;         // "Modem"
    std::string configuredFor; // "Configured for"
    std::string sender;        // "Sender"
    std::string receiver;      // "Receiver"
    std::string monitoring;    // "Monitoring ?": "True", "False" or empty
    std::string usingTapi;     // "Using Tapi ?"
    std::string logState;      // "Log State"
};

class ModemStatusView {
public:
    static constexpr const char* kBands[2] = {
        "Modem Description", "...............  Modem Configuration and Current Status  ..............."};
    static constexpr const char* kColumns[8] = {"#",        "Modem",        "Configured for", "Sender",
                                                "Receiver", "Monitoring ?", "Using Tapi ?",   "Log State"};
    // The band over each column: the modem's number and name, then its set-up and state.
    static constexpr int kColumnBands[8] = {0, 0, 1, 1, 1, 1, 1, 1};

    // Whether the "Modem Status" page is the one shown; rebuilds do nothing otherwise.
    bool shown = true;
    const std::vector<ModemStatusRow>& rows() const { return rows_; }
    const ModemStatusRow* row(int modemNumber) const;

    // A rebuild in progress; a newer one makes the older one give up, so the rows are
    // always one set.
    int beginRebuild();
    bool addRow(int generation, ModemStatusRow row);
    // Writes a progress text into a row's "Receiver" cell until the next rebuild.
    void setReceiverText(int modemNumber, const std::string& text);
    Notifier changed;

private:
    std::vector<ModemStatusRow> rows_;
    int generation_ = 0;
};

// The view's text of a port log state: "Off", "On", "Dump", "Append", "" (clear), "Paused".
std::string LogStateText(faxport::LogState state);
// The status windows' text of it ("Clear" and "Pause" where the view differs).
std::string LogStateWindowText(faxport::LogState state);

}  // namespace kv::server
