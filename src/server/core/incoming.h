// Shared pieces of the incoming road: the details of one received fax that travel with its
// fax-to-fax forwarding request and stay with the jobs made from it, station-ID trimming,
// the station ID put in front of a folder copy's file name, and the options row (which the
// send road reads too).
#pragma once

#include "platform/datetime.h"
#include "platform/evl.h"
#include "storage/dbtable.h"

#include <string>

namespace kv::server {

// One received fax to be forwarded: posted with WM_FORWARDTOFAX, so that every request
// carries its own fax and caller whatever other faxes arrive meanwhile.
struct TForwardRequest : evl::Payload {
    std::string ForwardFile;      // the fax's own copy in the Forwarding folder
    std::string ForwardCallerId;  // the caller's station ID, trimmed
    TDateTime ForwardDate = 0;    // date of the hand-off (midnight)
    TDateTime ForwardTime = 0;    // time of day of the hand-off
    int ForwardPages = 0;
};

// The submitter of the server's own forwarding jobs (JOB_SUBMITTER and the workstation).
inline constexpr const char* kForwardingSubmitter = "[Server For Forwarding]";

// Blanks and control characters removed at both ends.
std::string TrimStationId(const std::string& stationId);

// `fileName` with the station ID put in front of its name part: the ID less the characters
// ! # $ % & ( ) * + , - . / = \ ^ @ (control characters become "_", so the name stays one
// name inside its folder), then "-"; "NO_CSID-" when nothing is left.
std::string StationIdFileName(const std::string& stationId, const std::string& fileName);

// The options row of the data module, opened when closed.
db::Table& IncomingOptions(db::Table& optTable);

}  // namespace kv::server
