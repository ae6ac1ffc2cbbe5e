#pragma once
// The shaping of outgoing batches, applied to what the scheduler's dispatch
// entry (core/scheduler/dispatch.hpp) returns.
//
// The sender of each peer takes its queued messages in batches and
// regroups each batch with shape_client_batch / shape_worker_batch before
// writing it. shape_outgoing applies both to every list of one result, for
// drivers that deliver each result as one batch.
//
// Pure functions of their arguments, callable on any thread.

#include <cstddef>
#include <vector>

#include "core/scheduler/message_maps.hpp"
#include "core/wire/messages/client_message.hpp"
#include "core/wire/messages/worker_message.hpp"

namespace zelkor::core::scheduler {

// A run of compute requests travels in ComputeTasks of at most this many.
inline constexpr std::size_t kMaxComputeTasksPerMessage = 20;

// One batch for a worker, in order, every run of ComputeTask folded into
// consecutive ComputeTasks of at most kMaxComputeTasksPerMessage each (a
// single request included); every other message keeps its place.
std::vector<WorkerMessage> shape_worker_batch(std::vector<WorkerMessage> batch);

// One batch for a client: one KeysInMemory with the keys of every
// KeyInMemory and KeysInMemory, then one TaskResults with every TaskResult,
// then the other messages in order. Each part is left out when empty. A
// ReleasesApplied keeps its place and bounds the regrouping: nothing moves
// across it.
std::vector<ClientMessage> shape_client_batch(std::vector<ClientMessage> batch);

// One client's list of one result as it is queued: every KeyInMemory taken
// out and their keys sent as one KeysInMemory after the rest (between two
// ReleasesApplied, as above).
std::vector<ClientMessage> gather_key_notices(std::vector<ClientMessage> list);

// Both batch shapes over every peer's list of one result.
void shape_outgoing(MessageMaps& maps);

}  // namespace zelkor::core::scheduler
