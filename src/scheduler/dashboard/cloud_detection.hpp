#pragma once
// The dashboard's one look at the cloud it runs in: the three providers'
// metadata services asked once, the answer left in the cell from which the
// update producer adopts it. Nothing is asked for a scheduler that only
// this machine can reach.

#include <memory>
#include <string>

#include "comm/cloud/probe.hpp"
#include "runtime/async.hpp"
#include "scheduler/dashboard/producer.hpp"

namespace zelkor::scheduler::dashboard {

// "Detected cloud: <provider> (<region>)", then " <instance type>" when known.
std::string detected_cloud_line(const comm::cloud::CloudInfo& info);

// Asks the providers (AWS before GCP before Azure); an answer is logged and
// stored in `cell`, no answer leaves it as it was.
runtime::Async<void> detect_cloud_once(std::shared_ptr<CloudCell> cell, comm::cloud::MetadataEndpoint endpoint = {});

// Whether a scheduler bound to `address` is worth the asking.
bool should_detect_cloud(std::string_view scheduler_address);

}  // namespace zelkor::scheduler::dashboard
