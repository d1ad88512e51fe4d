// `ForwardingJobs`: the fax jobs this server made by forwarding a received fax, by
// JOB_INDEX, with the details of the fax behind each job made in this run (for its lead
// sheet). The incoming road adds to it; the outgoing road reads it to tell the server's
// own forwarding jobs from rows that merely claim to be one.
#pragma once

#include "server/core/context.h"
#include "server/core/incoming.h"

#include <map>

namespace kv::server {

class ForwardingJobs {
public:
    explicit ForwardingJobs(ServerCore& core) : core_(core) {}

    // The details of the received fax behind each forwarding job made in this run.
    std::map<int64_t, TForwardRequest> ForwardedJobs;
    const TForwardRequest* ForwardDetailsOfJob(int64_t jobIndex) const;
    // Only a job the server made itself is a forwarding job, whatever a row's submitter says.
    // Their numbers are kept in the settings folder, out of the clients' reach, so that they
    // stay forwarding jobs across a restart (without their details).
    bool IsServerForwardingJob(int64_t jobIndex);
    void LoadForwardingJobs();
    void SaveForwardingJobs();
    bool ForwardingJobsLoaded = false;

private:
    ServerCore& core_;
};

}  // namespace kv::server
