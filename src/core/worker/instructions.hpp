#pragma once
// WorkerInstruction: the only output of the worker state machine. Each step
// returns an ordered list of them; the runtime carries it out after the step,
// gathering the spill and unspill orders of one list into one submission each.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "core/base/shared_bytes.hpp"

namespace zelkor::core::worker {

// Hand a task to an executor; the result comes back with the same key and
// dispatch_id.
struct Execute {
  TaskKey key;
  SharedBytes run_spec{};
  // A copy of every dependency's in-memory value.
  TextMap<DataValue> inputs{};
  std::uint64_t trace_id = 0;
  std::uint64_t parent_span_id = 0;
  std::uint64_t dispatch_id = 0;
};

// Send each key's value (from memory or its spill file) to the scheduler for
// a client.
struct SendDataForClients {
  std::vector<TaskKey> keys;
  ClientId client;
};

struct SendToScheduler {
  SchedulerMessage message;
};

// Push the keys' in-memory values to a peer.
struct SendDataToWorker {
  std::vector<TaskKey> keys;
  WorkerAddress to_worker;
};

// Push the value held in a spill file to a peer.
struct SendSpilledToWorker {
  std::string path;
  TaskKey key;
  WorkerAddress to_worker;
};

// Write the key's in-memory value to a new spill file at `path`.
struct SpillToDisk {
  TaskKey key;
  std::string path;
};

// Read the key's value back from its spill file.
struct Unspill {
  TaskKey key;
  std::string path;
};

struct DeleteSpillFile {
  std::string path;
};

// Alternative order is fixed.
using WorkerInstruction = std::variant<Execute, SendDataForClients, SendToScheduler, SendDataToWorker,
                                       SendSpilledToWorker, SpillToDisk, Unspill, DeleteSpillFile>;
using Instructions = std::vector<WorkerInstruction>;

inline void append(Instructions& out, Instructions&& more) {
  if (out.empty()) {
    out = std::move(more);
    return;
  }
  out.reserve(out.size() + more.size());
  for (auto& i : more) out.push_back(std::move(i));
}

}  // namespace zelkor::core::worker
