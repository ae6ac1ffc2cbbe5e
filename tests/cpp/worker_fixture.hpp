#pragma once
// Vocabulary for the worker state machine tests: a small worker, events in
// one line each, instruction lists by kind, and a log capture.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/state.hpp"
#include "core/worker/table_setup.hpp"
#include "log_capture.hpp"

namespace zelkor::core::worker::test_support {

using ::zelkor::core::LogCapture;
using ::zelkor::core::worker::testing::tables_for_setup;

inline DataValue value_of(std::string_view text) { return DataValue(Bytes(text.begin(), text.end())); }

// The text a value_of() value holds.
inline std::string text_of(const DataValue& v) {
  const auto& bytes = std::get<Bytes>(v);
  return std::string(bytes.begin(), bytes.end());
}

// One instruction's kind; a scheduler message is named by its variant.
inline std::string kind(const WorkerInstruction& i) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Execute>) return "Execute";
        else if constexpr (std::is_same_v<T, SendDataForClients>) return "SendDataForClients";
        else if constexpr (std::is_same_v<T, SendDataToWorker>) return "SendDataToWorker";
        else if constexpr (std::is_same_v<T, SendSpilledToWorker>) return "SendSpilledToWorker";
        else if constexpr (std::is_same_v<T, SpillToDisk>) return "SpillToDisk";
        else if constexpr (std::is_same_v<T, Unspill>) return "Unspill";
        else if constexpr (std::is_same_v<T, DeleteSpillFile>) return "DeleteSpillFile";
        else {
          const SchedulerMessage& m = x.message;
          if (std::holds_alternative<to_scheduler::TaskFinished>(m)) return "TaskFinished";
          if (std::holds_alternative<to_scheduler::TaskErred>(m)) return "TaskErred";
          if (std::holds_alternative<to_scheduler::DataReceived>(m)) return "DataReceived";
          if (std::holds_alternative<to_scheduler::StateCleared>(m)) return "StateCleared";
          if (std::holds_alternative<to_scheduler::PushedDataFreed>(m)) return "PushedDataFreed";
          if (std::holds_alternative<to_scheduler::CancelComputeDone>(m)) return "CancelComputeDone";
          return "SendToScheduler";
        }
      },
      i);
}

inline std::vector<std::string> kinds(const Instructions& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(kind(i));
  return out;
}

template <class T>
const T& as(const WorkerInstruction& i) {
  return std::get<T>(i);
}
template <class M>
const M& message(const WorkerInstruction& i) {
  return std::get<M>(std::get<SendToScheduler>(i).message);
}

// Keys of the Execute instructions of a list, in list order.
inline std::vector<std::string> executed(const Instructions& list) {
  std::vector<std::string> out;
  for (const auto& i : list)
    if (auto* e = std::get_if<Execute>(&i)) out.push_back(e->key.str());
  return out;
}

inline std::vector<TaskKey> keys(std::initializer_list<const char*> names) {
  return std::vector<TaskKey>(names.begin(), names.end());
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerStateData s{"tcp://10.0.0.1:7000", 2, SpillSettings{}};
  std::uint64_t now = 1'000'000'000'000;

  Instructions step(WorkerEvent event) {
    auto out = s.handle_event(std::move(event), now);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? std::move(*out) : Instructions{};
  }

  Instructions compute(std::string_view key, std::vector<TaskKey> deps = {}, TaskPriority priority = {},
                       std::vector<TaskKey> release = {}, TraceContext trace = {}) {
    events::ComputeTask e;
    e.key = key;
    e.priority = priority;
    e.run_spec = SharedBytes(std::string_view("payload"));
    e.dependencies = std::move(deps);
    e.trace_ctx = trace;
    e.release_on_complete = std::move(release);
    return step(std::move(e));
  }

  // What the runtime does for a successful execution: store, then report.
  Instructions finish(std::string_view key, std::int64_t nbytes = 100) {
    s.store_data(key, value_of(key), nbytes, now);
    return step(events::TaskFinished{.key = key, .nbytes = nbytes, .thread_id = 7, .startstops = {}});
  }

  Instructions erred(std::string_view key) {
    return step(events::TaskErred{.key = key, .exception = {1, 2}, .traceback = "Traceback"});
  }

  // A value received from a peer, with no task record of its own.
  void hold(std::string_view key, std::int64_t nbytes = 100) { s.store_data(key, value_of(key), nbytes, now); }

  // A value held only on disk.
  void hold_on_disk(std::string_view key, std::int64_t nbytes = 100) {
    ASSERT_FALSE(s.place_received_on_disk(key, fmt::format("/spill/{}.bin", key), nbytes));
  }

  WorkerTaskState state_of(std::string_view key) const { return s.view().tasks().at(TaskKey(key)).state; }
};

}  // namespace zelkor::core::worker::test_support
