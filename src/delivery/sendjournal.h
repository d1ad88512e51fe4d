// The outcome journal of the sending modems: the moment a call ends (or its last page is
// confirmed) its outcome is written, synced, beside the modem's work files, and it stays
// there until the sent-fax updater has settled the job. A server that dies in between
// finds the outcome at its next start and records it instead of sending the fax again.
#pragma once

#include "common/threadmsgs.h"

#include <optional>
#include <string>
#include <vector>

namespace kv::delivery {

// The modem's work folder of outgoing files, where its journal entries live.
std::string SendWorkFolder(const std::string& dataFolder, int modemNumber);
// The journal entry of one job on one modem.
std::string SendOutcomePath(const std::string& dataFolder, int modemNumber, int64_t jobNumber);
// Sets aside, before a call is dialled, the disk space of the call's journal entry: an
// outcome that cannot be written the usual way (a full disk) goes into that space. False
// when not even the space could be had.
bool ReserveSendOutcome(const std::string& path);
// The space set aside for an entry; removed once the attempt's outcome is handed on.
std::string SendOutcomeSparePath(const std::string& path);
// Writes the outcome and syncs it; false (nothing half-written left) when it could not.
bool WriteSendOutcome(const std::string& path, const server::TSUpdaterRecord& record);
// The outcome of an entry; none when the file is missing or not an entry.
std::optional<server::TSUpdaterRecord> ReadSendOutcome(const std::string& path);
// Every entry under the data folder's sending work folders, in name order; with spares,
// the spaces set aside instead.
std::vector<std::string> ListSendOutcomes(const std::string& dataFolder, bool spares = false);
// True for a file name the journal uses.
bool IsSendOutcomeName(const std::string& fileName);

}  // namespace kv::delivery
