#pragma once
// WorkerEvent: everything that happens to a worker's tasks reaches its state
// machine as one of these fourteen kinds, fed by the runtime one at a time.

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/messages/records.hpp"
#include "core/wire/messages/worker_message.hpp"

namespace zelkor::core::worker::events {

// The scheduler's requests arrive as the messages of the same names.
using ComputeTask = ComputeTaskSpec;  // one per ComputeTask or ComputeTasks entry
using GetData = to_worker::GetData;
using FreeKeys = to_worker::FreeKeys;
using ClearState = to_worker::ClearState;
using CancelCompute = to_worker::CancelCompute;
using SendData = to_worker::SendData;

// An execution without error; the runtime has already stored the value.
struct TaskFinished {
  TaskKey key;
  std::int64_t nbytes = 0;
  std::uint64_t thread_id = 0;
  std::vector<Startstop> startstops{};
};

struct TaskErred {
  TaskKey key;
  Bytes exception;
  std::string traceback;
};

struct ReceivedValue {
  DataValue value;
  TaskKey key;
  std::int64_t nbytes = 0;
  std::uint64_t run = 0;  // of the key, as the sender held it (0: unknown)
};

// Received values to hold in memory.
struct DataReceived {
  std::vector<ReceivedValue> values;
  WorkerAddress from_worker;
};

struct ReceivedFile {
  std::string path;
  TaskKey key;
  std::int64_t nbytes = 0;
  std::uint64_t run = 0;
};

// Received values the runtime wrote straight to spill files.
struct ReceivedToDisk {
  std::vector<ReceivedFile> files;
  WorkerAddress from_worker;
};

struct SpillComplete {
  TaskKey key;
  std::string path;
};

struct UnspillComplete {
  TaskKey key;
  DataValue value;
};

struct SpillFailed {
  TaskKey key;
  std::string error;
};

struct UnspillFailed {
  TaskKey key;
  std::string error;
};

}  // namespace zelkor::core::worker::events

namespace zelkor::core::worker {

// Alternative order is fixed.
using WorkerEvent =
    std::variant<events::ComputeTask, events::TaskFinished, events::TaskErred, events::DataReceived,
                 events::ReceivedToDisk, events::GetData, events::FreeKeys, events::ClearState,
                 events::CancelCompute, events::SendData, events::SpillComplete, events::UnspillComplete,
                 events::SpillFailed, events::UnspillFailed>;

}  // namespace zelkor::core::worker
