// The options row is read once, when the box is made.
#include "ui/lockpassword.h"

#include "storage/dbtable.h"
#include "storage/passwords.h"

namespace kv::ui {

std::string ReadAdminPassword(db::Table& optTable) {
    if (!optTable.active()) optTable.open();
    optTable.first();
    if (optTable.eof()) return {};
    return GetOptionsPassword(optTable.asString("OPTS_PASSWORD"), optTable.asBool("OPTS_PASSENCRYPTED"));
}

bool PasswordMatches(const std::string& typed, const std::string& adminPassword) {
    return !typed.empty() && typed == adminPassword;
}

}  // namespace kv::ui
