#pragma once
// What the scheduler asks of a worker, plus the data push between workers:
// WorkerMessage, 11 variants. Declaration order is the wire tag.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/instr_records.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/wire_values.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {
namespace to_worker {

// Compute one task; `release_on_complete` may be dropped once it completes.
// The fields are those of ComputeTaskSpec, so a run of requests folds into
// ComputeTasks by copying each one's base.
struct ComputeTask : ComputeTaskSpec {
  friend bool operator==(const ComputeTask&, const ComputeTask&) = default;
};
ZELKOR_FIELDS(ComputeTask, key, priority, run_spec, dependencies, trace_ctx, release_on_complete, run,
              dependency_runs)

struct ComputeTasks {
  std::vector<ComputeTaskSpec> tasks;
  friend bool operator==(const ComputeTasks&, const ComputeTasks&) = default;
};
ZELKOR_FIELDS(ComputeTasks, tasks)

// Withdraw an earlier compute request.
struct CancelCompute {
  TaskKey key;
  friend bool operator==(const CancelCompute&, const CancelCompute&) = default;
};
ZELKOR_FIELDS(CancelCompute, key)

// Forget these tasks and drop their values.
struct FreeKeys {
  std::vector<TaskKey> keys;
  // Per key, in order (empty: none): free the key only while the value held
  // is of this run, a copy the scheduler does not count; 0 frees whatever
  // is held.
  std::vector<std::uint64_t> runs{};
  friend bool operator==(const FreeKeys&, const FreeKeys&) = default;
};
ZELKOR_FIELDS(FreeKeys, keys, runs)

// Send these values to the scheduler for a client.
struct GetData {
  std::vector<TaskKey> keys;
  ClientId for_client;
  friend bool operator==(const GetData&, const GetData&) = default;
};
ZELKOR_FIELDS(GetData, keys, for_client)

struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
ZELKOR_FIELDS(Close, reason)

// Drop every task and value; answered with StateCleared.
struct ClearState {
  friend bool operator==(const ClearState&, const ClearState&) = default;
};
ZELKOR_NO_FIELDS(ClearState)

// Push these values to another worker.
struct SendData {
  std::vector<TaskKey> keys;
  WorkerAddress to_worker;
  friend bool operator==(const SendData&, const SendData&) = default;
};
ZELKOR_FIELDS(SendData, keys, to_worker)

// One pushed value: an anonymous (key, value, nbytes) triple on the wire.
struct ReceivedValue {
  TaskKey key;
  SerializedValue value;
  std::int64_t nbytes = 0;
  // The run of the key the value belongs to (0: unknown).
  std::uint64_t run = 0;
  friend bool operator==(const ReceivedValue&, const ReceivedValue&) = default;
};
ZELKOR_TUPLE_FIELDS(ReceivedValue, key, value, nbytes, run)

// The push itself, from `from_worker` to the addressed worker. The time
// points are the sender's now_ns when it began the send and the write.
struct ReceiveData {
  std::vector<ReceivedValue> keys;
  WorkerAddress from_worker;
  std::uint64_t send_start_ns = 0;
  std::uint64_t write_start_ns = 0;
  friend bool operator==(const ReceiveData&, const ReceiveData&) = default;
};
ZELKOR_FIELDS(ReceiveData, keys, from_worker, send_start_ns, write_start_ns)

// Ask for buffered log entries. `min_level` is a raw LogLevel code (codes
// above Error count as Error); absent means no level filter.
struct QueryLogs {
  std::uint64_t query_id = 0;
  std::optional<std::uint8_t> min_level{};
  std::optional<std::string> target_contains{};
  std::optional<std::uint64_t> since_ns{};
  std::uint64_t limit = 0;
  friend bool operator==(const QueryLogs&, const QueryLogs&) = default;
};
ZELKOR_FIELDS(QueryLogs, query_id, min_level, target_contains, since_ns, limit)

struct QuerySpans {
  std::uint64_t query_id = 0;
  SpanFilter filter;
  friend bool operator==(const QuerySpans&, const QuerySpans&) = default;
};
ZELKOR_FIELDS(QuerySpans, query_id, filter)

}  // namespace to_worker

struct WorkerMessage
    : WireFamily<to_worker::ComputeTask, to_worker::ComputeTasks, to_worker::CancelCompute, to_worker::FreeKeys,
                 to_worker::GetData, to_worker::Close, to_worker::ClearState, to_worker::SendData,
                 to_worker::ReceiveData, to_worker::QueryLogs, to_worker::QuerySpans> {
  ZELKOR_FAMILY_MEMBERS(WorkerMessage)
};
static_assert(WorkerMessage::kVariantCount == 11);
ZELKOR_DECLARE_FAMILY_CODEC(WorkerMessage)

}  // namespace zelkor::core
