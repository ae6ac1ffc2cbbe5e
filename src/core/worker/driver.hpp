#pragma once
// The one entry through which a worker's runtime changes its WorkerStateData.
//
// Everything that happens to a worker reaches its state as one WorkerInput,
// fed by `step` with the state lock held, one at a time. A step applies the
// input in the fixed order the state relies on and returns what the runtime
// carries out once it has released the lock:
// - an execution outcome is checked against the task's current dispatch (a
//   stale one changes nothing), and a wanted value is stored, with the
//   pending transfer and unspill records of the task's inputs, before the
//   completion is fed;
// - received values are first given a landing (memory or disk); keys written
//   to disk stay marked as being received until their outcome, and failed
//   writes are unmarked and reported to the scheduler; the batch's receive
//   figures (and each file's write figures) join the worker's statistics;
// - a memory reading (the process's and its control group's) updates the
//   pause state, starts ready tasks when the worker resumes and asks for an
//   I/O check under memory pressure or while paused;
// - landing data also asks for an I/O check;
// - a spill or unspill outcome adds its figures to the worker's statistics
//   before it is fed;
// - the runtime's own news (its spill directory once secured, the log
//   records captured on its threads) is kept as it comes.
//
// Pure like the state: no input or output, no clock (`now` is the wall clock
// in ns since the UNIX epoch).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/observe/log_entry.hpp"
#include "core/worker/cgroup_memory.hpp"
#include "core/worker/state.hpp"

namespace zelkor::core::worker {

namespace inputs {

// A request of the scheduler that the state handles; a ComputeTasks is one
// step for the whole list. ReceiveData lands through LandingRequest; Close
// and the log and span queries are the runtime's own.
struct SchedulerRequest {
  std::variant<to_worker::ComputeTask, to_worker::ComputeTasks, to_worker::CancelCompute, to_worker::FreeKeys,
               to_worker::GetData, to_worker::ClearState, to_worker::SendData>
      message;
};

// An executor's outcome for the task handed out with `dispatch_id`. The
// trace ids are the execution's, for the span around storing the value.
struct ExecutionFinished {
  TaskKey key;
  std::uint64_t dispatch_id = 0;
  DataValue value;
  std::int64_t nbytes = 0;
  std::uint64_t thread_id = 0;
  std::vector<Startstop> startstops;
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
};
struct ExecutionErred {
  TaskKey key;
  std::uint64_t dispatch_id = 0;
  Bytes exception;
  std::string traceback;
};

// One received batch asks where it lands. `in_flight_bytes` is the received
// data not yet landed, this batch included.
struct LandingRequest {
  struct Entry {
    TaskKey key;
    std::int64_t nbytes = 0;
  };
  std::vector<Entry> entries;
  std::uint64_t in_flight_bytes = 0;
};

// The interval a transfer took, from the sender's start to its arrival.
struct TransferWindow {
  std::uint64_t start_ns = 0;
  std::uint64_t received_ns = 0;
};

// What receiving one batch cost, for the worker's receive statistics.
struct ReceiveFigures {
  // Headers plus data buffers of the values, as received.
  std::uint64_t serialized_bytes = 0;
  std::uint64_t keys = 0;
  std::uint64_t wire_ns = 0;
  std::uint64_t queue_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
};

// A batch landing in memory, its values deserialized.
struct LandInMemory {
  events::DataReceived received;
  std::optional<TransferWindow> window;
  ReceiveFigures figures;
};

// What a finished spill write cost.
struct SpillFigures {
  std::uint64_t logical_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t serialize_ns = 0;
  std::uint64_t compress_ns = 0;
  std::uint64_t write_ns = 0;
  std::uint64_t fsync_ns = 0;
  CodecBuckets codecs;
};

// The outcome of writing a batch straight to disk: the files written, with
// what each write cost, and the keys whose write failed, with the error.
struct LandedOnDisk {
  struct Failure {
    TaskKey key;
    std::string error;
  };
  events::ReceivedToDisk written;
  // One per written file, in the same order.
  std::vector<SpillFigures> written_figures;
  std::vector<Failure> failed;
  std::optional<TransferWindow> window;
  ReceiveFigures figures;
};

// A reading of the process's memory (the heartbeat's, once a second), with
// its control group's figures where it runs in one; a sample without them
// keeps the last ones.
struct MemorySample {
  std::uint64_t process_memory_bytes = 0;
  std::optional<CgroupMemory> cgroup = std::nullopt;
};

// The I/O-check loop's turn: spills and unspills to start.
struct IoCheck {};

// The spill pipeline's outcome for one SpillToDisk: its figures join the
// worker's spill statistics, then SpillComplete or SpillFailed is fed.
struct SpillOutcome {
  TaskKey key;
  std::string path;
  Result<SpillFigures> written;
};

// What reading a value back cost; the two time points are wall-clock ns.
struct UnspillFigures {
  std::uint64_t logical_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t read_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

// The unspill pipeline's outcome for one Unspill: a value read back joins
// the unspill statistics and leaves a Disk record for the task that needs
// it, then UnspillComplete is fed; a failure feeds UnspillFailed.
struct UnspillOutcome {
  TaskKey key;
  Result<DataValue> value;
  UnspillFigures figures;
};

// The spill directory the runtime secured at start: with a memory limit,
// values may spill from now on.
struct SpillDirectory {
  std::string path;
};

// Log records captured on the worker's threads since the last ones, in
// arrival order, for the log buffer the scheduler queries.
struct CapturedLogs {
  std::vector<LogEntry> entries;
};

}  // namespace inputs

using WorkerInput =
    std::variant<inputs::SchedulerRequest, inputs::ExecutionFinished, inputs::ExecutionErred,
                 inputs::LandingRequest, inputs::LandInMemory, inputs::LandedOnDisk, events::SpillComplete,
                 events::SpillFailed, events::UnspillComplete, events::UnspillFailed, inputs::MemorySample,
                 inputs::IoCheck, inputs::SpillOutcome, inputs::UnspillOutcome, inputs::SpillDirectory,
                 inputs::CapturedLogs>;

// What became of an execution outcome.
enum class OutcomeFate {
  None,      // the input was no execution outcome
  Stale,     // the task was freed or dispatched again: nothing fed
  Unwanted,  // current, but its value is not wanted: fed without storing
  Taken,     // current and wanted: stored (a value) and fed
};

// Where a received batch lands; for disk, one path per entry, in order.
struct LandingPlan {
  bool to_disk = false;
  std::vector<std::string> paths;
};

struct StepResult {
  // To carry out in order once the lock is released.
  Instructions instructions;
  // Send one kick to the I/O-check loop.
  bool kick_io = false;
  OutcomeFate fate = OutcomeFate::None;
  // An outcome's value that was not stored, handed back so that the runtime
  // drops it where it may (a Python object needs the interpreter).
  std::optional<DataValue> unused_value;
  // The answer to a LandingRequest.
  std::optional<LandingPlan> landing;
};

// Applies one input. The only error is the state's fatal one, after which it
// refuses everything.
[[nodiscard]] Result<StepResult> step(WorkerStateData& state, WorkerInput input, std::uint64_t now);

// A received file's name: the key with "/" made "_", then the counter.
std::string received_file_name(std::string_view key, std::uint64_t counter);

}  // namespace zelkor::core::worker
