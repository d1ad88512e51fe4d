// The grid menu's commands on the faxes the server has sent or received, and on the rejected
// calls: mailing received faxes on, saving images as files, adding callers to the call
// filter, deleting rejected calls. No widgets: questions and messages go through the
// Prompter, the recipients dialog and the folder picker through seams.
#pragma once

#include "platform/datetime.h"
#include "ui/gridcolumns.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {
class Prompter;
}
namespace kv::server {
class TFmKVServer2Main;
}

namespace kv::ui {

// "Fax Received From <caller> on <short date> at <short time>"; a caller of blanks only is
// "[unknown CSID]".
std::string FwdSubject(const std::string& stationId, TDateTime date, TDateTime time);
// The name a saved image gets, without folder: the kind letter ('S' sent, 'R' received),
// the fax's date as "mmddyyyy", the modem number as it is, the time as "hhmmsszzz" on the
// 12-hour clock with "AM"/"PM", and ".apf".
std::string SavedImageName(char kind, TDateTime date, TDateTime time, int64_t modemNumber);

// The Rejects page's menu: "Select All" while the grid has rows, "Deselect All" and
// "Delete Selected Items" while rows are selected.
bool RejectMenuItemEnabled(const std::string& caption, int64_t rows, int64_t selected);

class FaxCommands {
public:
    FaxCommands(server::TFmKVServer2Main& core, Prompter& prompter);

    // The "Select Email Recipients" dialog: the chosen addresses in order, nothing unless OK.
    std::function<std::optional<std::vector<std::string>>()> chooseRecipients;
    // The folder the images go to; empty when cancelled.
    std::function<std::string()> askForFolder;
    // Lets the window breathe between two saved images.
    std::function<void()> yield;

    // "Forward Selected Items to Email": to the addresses configured for forwarding, or to
    // chosen ones. Each fax whose result is "ok" is handed to the mailer; the number handed.
    int ForwardToDefaultAddresses(const std::vector<int64_t>& faxes);
    int ForwardToChosenAddresses(const std::vector<int64_t>& faxes);
    // "Save Selected Images as Files..." (TIFF) or "... as APF Files...": the number saved.
    int SaveSelectedImages(GridKind grid, const std::vector<int64_t>& keys, bool asApf);
    // "Add Selected Items to Filter": each caller's station ID as a pattern that matches it
    // alone; the number added.
    int AddToFilter(const std::vector<std::string>& stationIds);
    // "Delete Selected Items" of the Rejects page.
    int DeleteRejects(const std::vector<int64_t>& keys);

private:
    int forward(const std::vector<int64_t>& faxes, const std::vector<std::string>* recipients);
    server::TFmKVServer2Main& core_;
    Prompter& prompter_;
};

}  // namespace kv::ui
