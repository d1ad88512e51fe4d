// The due rule of the job scans on one row as read back: not on hold, processed or in
// progress, and immediate or dated no later than `now`.
#pragma once

#include "platform/datetime.h"
#include "storage/dbtable.h"

namespace kv::server {

bool isDue(const db::Row& row, TDateTime now);

}  // namespace kv::server
