// `ForwardingJobs`: the fax jobs this server made by forwarding a received fax, by
// JOB_INDEX, with the details of the fax behind each job (for its lead sheet). The
// incoming road adds to it; the outgoing road reads it to tell the server's own forwarding
// jobs from rows that merely claim to be one.
#pragma once

#include "server/core/context.h"
#include "server/core/incoming.h"

#include <map>
#include <optional>

namespace kv::server {

class ForwardingJobs {
public:
    explicit ForwardingJobs(ServerCore& core) : core_(core) {}

    // The details of the received fax behind each forwarding job; none for a job read from a
    // list written before the details were kept.
    std::map<int64_t, std::optional<TForwardRequest>> ForwardedJobs;
    // Null when the job is no forwarding job or its details are not known.
    const TForwardRequest* ForwardDetailsOfJob(int64_t jobIndex);
    // Only a job the server made itself is a forwarding job, whatever a row's submitter says.
    // The jobs are kept with their details in the settings folder, out of the clients'
    // reach, so that they stay forwarding jobs with their lead sheets across a restart.
    bool IsServerForwardingJob(int64_t jobIndex);
    void LoadForwardingJobs();
    void SaveForwardingJobs();
    bool ForwardingJobsLoaded = false;

private:
    ServerCore& core_;
};

}  // namespace kv::server
