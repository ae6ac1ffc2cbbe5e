/*
 * Turns pending tasks into finished specifications in two passes over the same list. The first
 * maps key texts to node ids and asks the graph ordering for priorities; the second pairs priority
 * i with task i, writes the argument pickle where none was supplied and joins it with the function
 * pickle. Ordering must finish first, since it views the key texts inside the tasks and each
 * specification needs its result.
 */
#include "core/payload/task_specs.hpp"

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include "core/observe/tracing.hpp"
#include "core/order/order.hpp"
#include "core/payload/run_spec.hpp"

namespace zelkor::core::payload {

namespace {

using records_proto::Pending;

// The ordering's priorities for the tasks, their dependencies resolved to
// node ids.
Result<std::vector<std::int64_t>> order_tasks(const std::vector<Pending>& tasks) {
  // Node ids below n are positions in the task list; keys outside the list are numbered from n
  // upwards in order of first appearance. With three tasks, the first outside key is node 3 and
  // the next is node 4.
  const auto n = static_cast<std::uint32_t>(tasks.size());
  std::vector<std::string_view> keys;
  keys.reserve(tasks.size());
  boost::unordered_flat_map<std::string_view, std::uint32_t> position;
  for (std::uint32_t i = 0; i < n; ++i) {
    keys.push_back(tasks[i].key);
    position[tasks[i].key] = i;  // the last of a repeated key wins
  }
  std::vector<std::string_view> external_keys;
  boost::unordered_flat_map<std::string_view, std::uint32_t> external_position;
  std::vector<std::uint32_t> dep_ends;
  dep_ends.reserve(tasks.size());
  std::vector<std::uint32_t> dep_targets;
  for (const Pending& task : tasks) {
    for (const std::string& dependency : task.dependencies) {
      // A task depending on itself would be a cycle to the ordering.
      if (dependency == task.key) continue;
      if (auto found = position.find(dependency); found != position.end()) {
        dep_targets.push_back(found->second);
        continue;
      }
      // The candidate index is the current list length, so it is used only when the key is new; a
      // repeated key keeps its earlier index.
      auto [at, inserted] = external_position.try_emplace(dependency, static_cast<std::uint32_t>(external_keys.size()));
      if (inserted) external_keys.push_back(dependency);
      dep_targets.push_back(n + at->second);
    }
    // End offsets into the flat target list: tasks with 2, 0 and 1 targets give 2, 2, 3, so a task
    // without any repeats the previous end.
    dep_ends.push_back(static_cast<std::uint32_t>(dep_targets.size()));
  }
  const std::vector<std::uint8_t> is_task(tasks.size(), 1);
  auto priorities = order::order_indexed(keys, dep_ends, dep_targets, is_task, external_keys);
  if (!priorities) return fail(priorities.error().display(), ErrorCode::kFailed);
  return std::move(*priorities);
}

}  // namespace

Bytes argument_pickle(const pickle_emit::PickleValue& arguments) {
  Bytes out;
  out.reserve(64);
  out.push_back(pickle_emit::kProto);
  out.push_back(4);
  pickle_emit::emit_value(out, arguments);
  out.push_back(pickle_emit::kStop);
  return out;
}

Result<std::vector<TaskSpec>> finalize_task_specs(std::vector<Pending> tasks, std::uint64_t trace_id,
                                                  const PhaseCallback& phase) {
  std::optional<SpanGuard> span;
  if (phase) {
    phase("dask_order");
    span = open_span("scheduler.expand.dask_order");
  }
  Result<std::vector<std::int64_t>> priorities = order_tasks(tasks);
  // Closed before the error check, so the ordering's span ends on failure too and never overlaps
  // the next one.
  span.reset();
  if (!priorities) return std::unexpected(std::move(priorities.error()));
  if (phase) {
    phase("build_task_specs");
    span = open_span("scheduler.expand.build_task_specs");
  }

  std::vector<TaskSpec> specs;
  specs.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Pending& task = tasks[i];
    const std::int64_t p = (*priorities)[i];
    // Checked before the narrowing cast below, which would otherwise change the value silently and
    // with it the task's rank.
    if (p < std::numeric_limits<std::int32_t>::min() || p > std::numeric_limits<std::int32_t>::max()) {
      return fail(fmt::format("task priority {} is outside the supported i32 range", p), ErrorCode::kOutOfRange);
    }
    const Bytes* arguments = std::get_if<Bytes>(&task.arguments);
    // Declared outside the branch because arguments may point to it until encode_run_spec has
    // copied the bytes.
    Bytes emitted;
    if (arguments == nullptr) {
      emitted = argument_pickle(std::get<pickle_emit::PickleValue>(task.arguments));
      arguments = &emitted;
    }
    auto run_spec = encode_run_spec(task.function.span(), *arguments);
    if (!run_spec) return std::unexpected(std::move(run_spec.error()));
    std::vector<TaskKey> dependencies(task.dependencies.begin(), task.dependencies.end());
    specs.push_back(TaskSpec{TaskKey(task.key), std::move(*run_spec), std::move(dependencies),
                             TaskPriority{0, static_cast<std::int32_t>(p)}, std::nullopt,
                             TraceContext{trace_id != 0 ? trace_id : new_trace_id(), new_span_id()}});
  }
  return specs;
}

}  // namespace zelkor::core::payload
