// The password check of the lock's password box: which password unlocks the window, read
// from the options row, and whether a typed text is it. UI-free.
#pragma once

#include <string>

namespace kv::db {
class Table;
}

namespace kv::ui {

// The administrator password of the options table's row (decoded when stored encoded);
// empty when the table has no row. Opens the table when it is closed.
std::string ReadAdminPassword(db::Table& optTable);

// True exactly when the typed text is not empty and equals the password, letter case
// included: an empty password never unlocks.
bool PasswordMatches(const std::string& typed, const std::string& adminPassword);

}  // namespace kv::ui
