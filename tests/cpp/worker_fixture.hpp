#pragma once
// Vocabulary for the worker state machine tests: a small worker, events in
// one line each, instruction lists by kind, and a log capture. Every change
// goes through the driver's `step`, as the runtime's do.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/observe/log.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/driver.hpp"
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

// The input that brings `event` in production: a scheduler request as its
// message, an execution's outcome for the task's current dispatch (a
// finished task's value is value_of(key)), received values as their landing;
// spill and unspill outcomes are inputs of their own.
inline WorkerInput input_for(const WorkerStateData& s, WorkerEvent event) {
  auto dispatch_of = [&](const TaskKey& key) {
    auto it = s.view().tasks().find(key);
    return it == s.view().tasks().end() ? std::uint64_t{0} : it->second.dispatch_id;
  };
  return std::visit(
      [&](auto&& e) -> WorkerInput {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::ComputeTask>) {
          to_worker::ComputeTask m;
          static_cast<ComputeTaskSpec&>(m) = std::move(e);
          return inputs::SchedulerRequest{std::move(m)};
        } else if constexpr (std::is_same_v<T, events::TaskFinished>) {
          return inputs::ExecutionFinished{.key = e.key,
                                           .dispatch_id = dispatch_of(e.key),
                                           .value = value_of(e.key.view()),
                                           .nbytes = e.nbytes,
                                           .thread_id = e.thread_id,
                                           .startstops = std::move(e.startstops)};
        } else if constexpr (std::is_same_v<T, events::TaskErred>) {
          return inputs::ExecutionErred{.key = e.key,
                                        .dispatch_id = dispatch_of(e.key),
                                        .exception = std::move(e.exception),
                                        .traceback = std::move(e.traceback)};
        } else if constexpr (std::is_same_v<T, events::DataReceived>) {
          return inputs::LandInMemory{.received = std::move(e), .window = std::nullopt, .figures = {}};
        } else if constexpr (std::is_same_v<T, events::ReceivedToDisk>) {
          inputs::LandedOnDisk landed;
          landed.written = std::move(e);
          return landed;
        } else if constexpr (std::is_same_v<T, events::SpillComplete> || std::is_same_v<T, events::SpillFailed> ||
                             std::is_same_v<T, events::UnspillComplete> ||
                             std::is_same_v<T, events::UnspillFailed>) {
          return std::move(e);
        } else {
          return inputs::SchedulerRequest{std::move(e)};
        }
      },
      std::move(event));
}

// Feeds `event` through the driver; the error is the state's fatal one.
inline Result<Instructions> drive(WorkerStateData& s, WorkerEvent event, std::uint64_t now) {
  auto r = step(s, input_for(s, std::move(event)), now);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->instructions);
}

// Feeds one input, failing the test on an error.
inline Instructions feed(WorkerStateData& s, WorkerInput in, std::uint64_t now) {
  auto r = step(s, std::move(in), now);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(r->instructions) : Instructions{};
}

// A value received from a peer, with no task record of its own.
inline Instructions hold(WorkerStateData& s, std::string_view key, std::int64_t nbytes, std::uint64_t now,
                         std::optional<DataValue> value = std::nullopt) {
  events::DataReceived e{.values = {}, .from_worker = "peer"};
  e.values.push_back({value ? std::move(*value) : value_of(key), TaskKey(key), nbytes});
  return feed(s, inputs::LandInMemory{.received = std::move(e), .window = std::nullopt, .figures = {}}, now);
}

// A release of a key the worker does not hold: the scheduler's FreeKeys
// changes no task then, and the worker starts what it can and orders disk
// work, as after every release.
inline Instructions release_nothing(WorkerStateData& s, std::uint64_t now) {
  return feed(s, inputs::SchedulerRequest{to_worker::FreeKeys{.keys = {TaskKey("not-held")}}}, now);
}

// The spill files an instruction list deletes, in order.
inline std::vector<std::string> deleted_files(const Instructions& list) {
  std::vector<std::string> out;
  for (const auto& i : list)
    if (auto* d = std::get_if<DeleteSpillFile>(&i)) out.push_back(d->path);
  return out;
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerStateData s{"tcp://10.0.0.1:7000", 2, SpillSettings{}};
  std::uint64_t now = 1'000'000'000'000;

  Instructions step(WorkerEvent event) {
    auto out = drive(s, std::move(event), now);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out ? std::move(*out) : Instructions{};
  }
  Instructions feed(WorkerInput in) { return test_support::feed(s, std::move(in), now); }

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

  // A successful execution of the task's current dispatch.
  Instructions finish(std::string_view key, std::int64_t nbytes = 100) {
    return step(events::TaskFinished{.key = key, .nbytes = nbytes, .thread_id = 7, .startstops = {}});
  }

  Instructions erred(std::string_view key) {
    return step(events::TaskErred{.key = key, .exception = {1, 2}, .traceback = "Traceback"});
  }

  // A value received from a peer, with no task record of its own.
  void hold(std::string_view key, std::int64_t nbytes = 100, std::optional<DataValue> value = std::nullopt) {
    test_support::hold(s, key, nbytes, now, std::move(value));
  }

  // A value received from a peer straight to disk.
  void hold_on_disk(std::string_view key, std::int64_t nbytes = 100) {
    const std::string path = fmt::format("/spill/{}.bin", key);
    auto out = step(events::ReceivedToDisk{.files = {{path, TaskKey(key), nbytes}}, .from_worker = "peer"});
    ASSERT_EQ(s.view().spilled().at(TaskKey(key)).path, path);
    ASSERT_TRUE(deleted_files(out).empty());
  }

  Instructions release_nothing() { return test_support::release_nothing(s, now); }

  WorkerTaskState state_of(std::string_view key) const { return s.view().tasks().at(TaskKey(key)).state; }
};

}  // namespace zelkor::core::worker::test_support
