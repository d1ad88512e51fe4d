// The data grids of the main window without widgets: their columns, the record-count and
// duration texts, the layout files, and which grid popup commands are enabled.
#pragma once

#include "ui/commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {
class Value;
}

namespace kv::ui {

enum class CellKind { Text, Check, Date, Time, DateTime, Memo, Image, Status, Duration, Number, Percent };

struct GridColumn {
    const char* field;
    const char* caption;
    int band;
    CellKind kind;
    bool hidden;    // starts invisible; "Grid Layout Options" shows it
    bool editable;  // edited in place
};

// The main window's four table grids, then the client status and statistics grids.
enum class GridKind { Jobs, Sent, Received, Rejects, ClientStatus, Stats };

struct GridSpec {
    GridKind kind;
    const char* name;   // component name; the layout file is this with ".ini"
    const char* table;  // the data module's table
    const char* key;
    std::vector<const char*> bands;
    std::vector<GridColumn> columns;
    // The position of a field's column; one past the last for a field that has none.
    size_t indexOf(std::string_view field) const;
};
const GridSpec& GridSpecOf(GridKind kind);

// "  ###,###,###,##0 Record(s)".
std::string RecordCountText(int64_t count);
// Whether a grid has a group panel: rows grouped by columns dragged onto it.
bool HasGroupPanel(GridKind kind);
// A group row's count: "(1,234 Items)" on the sent grid, "(1234 Items)" on the others.
std::string GroupCountText(GridKind kind, int64_t count);
// A Duration cell as drawn: the stored time as "hh:nn:ss"; text that is no time unchanged.
std::string DurationCellText(const db::Value& v);
// The text a cell shows for its stored value: dates in the short date, times as the 24-hour
// long time, percentages with two decimals, text a date reading fails on as stored.
std::string CellText(const GridColumn& column, const db::Value& v);

// The layout file of a grid in the data folder.
std::filesystem::path GridLayoutFile(const std::filesystem::path& dataFolder, GridKind kind);

// The grid popup of the jobs, sent and received grids.
struct PopupContext {
    GridKind grid = GridKind::Jobs;
    bool focusedRow = false;
    int64_t selected = 0;
    int64_t rows = 0;      // rows the grid holds
    int64_t jobRows = 0;   // rows of the jobs table
    bool scanning = false; // the job scan's due-job query runs
    bool emailForwarding = false;
};
struct PopupItem {
    std::string name;
    std::string caption;
    bool enabled = false;
};
// The items in menu order with their enabled state; on the rejects grid nothing.
std::vector<PopupItem> GridPopupItems(const PopupContext& c);
// The items of the grid popup in menu order: name, caption as on the sent grid, command.
struct PopupCommand {
    std::string name;
    std::string caption;
    Command command;
};
const std::vector<PopupCommand>& GridPopupCommands();

// "Convert APF File to Tif File...": converts and says how it went.
struct ApfConversion {
    bool ok = false;
    std::string message;
};
ApfConversion ConvertApfFileToTif(const std::string& apfFile, const std::string& tifFile);

}  // namespace kv::ui
