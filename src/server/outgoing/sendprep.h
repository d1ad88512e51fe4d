// The rules of send preparation that do not need a running server: the header line a job
// gets, which template names a job may carry, and which pages a send must see confirmed.
// The preparation itself (SendFaxJob) is a member of the main window.
#pragma once

#include "platform/datetime.h"

#include <string>

namespace kv::server {

constexpr int kCustomHeaderMax = 150;
// The result of a job whose document no try can send begins so.
inline constexpr const char* kUnusablePrefix = "Fax document unusable: ";

// The header line printed on top of every page: empty when omitted, the custom header
// when the job has one, else the standard "From: ..." line (a forwarding job only when
// forwarding headers are on). $P and $N are left for the fax engine.
std::string SendHeaderLine(bool omitHeader, const std::string& customHeader, bool forwarding,
                           bool sendForwardHeader, const std::string& submitter, const std::string& returnNumber,
                           TDateTime now);
// "hh:mm am" on the 12-hour clock.
std::string ClockTime12(TDateTime t);
// A template name from a client is a plain file name: no separator, no "..", not absolute,
// not empty.
bool IsSafeTemplateName(const std::string& name);
// True when the first page of the APF file is a fine (high-resolution) page.
bool ApfFirstPageIsFine(const std::string& file);
// Whether a failure to write the fax's work files came from a full disk: the system's own
// text says so, or the folder's disk has no room left now.
bool IsNoRoomFailure(const std::string& folder, const std::string& why);

}  // namespace kv::server
