// The grid menu's rule for the rejected calls; the commands themselves are the server's
// administration owner's (server/admin).
#pragma once

#include <cstdint>
#include <string>

namespace kv::ui {

// The Rejects page's menu: "Select All" while the grid has rows, "Deselect All" and
// "Delete Selected Items" while rows are selected.
inline bool RejectMenuItemEnabled(const std::string& caption, int64_t rows, int64_t selected) {
    return caption == "Select All" ? rows >= 1 : selected >= 1;
}

}  // namespace kv::ui
