/*
 * Builds a worker's state and hands each event to the `on` overload for its type. Both task heaps
 * are made here with one key, the task's priority. An unspill failure reported as an error is kept
 * in `fatal_error_`, which ends event handling for good.
 */
#include "core/base/text_forms.hpp"
#include "core/worker/state.hpp"

#include <type_traits>

namespace zelkor::core::worker {

namespace {

TaskPriority heap_key(const ReadyTask& t) { return t.priority; }

}  // namespace

WorkerTables::WorkerTables(WorkerAddress address_, std::uint64_t nthreads_, const SpillSettings& settings,
                           std::optional<std::uint64_t> memory_limit_)
    : address(std::move(address_)),
      nthreads(nthreads_),
      memory_limit(memory_limit_),
      spill_fraction(settings.spill_fraction),
      spill_target_fraction(settings.spill_target_fraction),
      waiting_on_disk(heap_key),
      ready(heap_key) {}

WorkerStateData::WorkerStateData(WorkerAddress address_, std::uint64_t nthreads_, const SpillSettings& settings,
                                 std::optional<std::uint64_t> memory_limit_)
    : WorkerTables(std::move(address_), nthreads_, settings, memory_limit_) {}

Result<Instructions> WorkerStateData::handle_event(WorkerEvent event, std::uint64_t now) {
  if (fatal_error_) return fail(*fatal_error_);
  return std::visit(
      [&](auto&& e) -> Result<Instructions> {
        using E = std::decay_t<decltype(e)>;
        // This overload alone returns a Result, so the other branch has no error to keep.
        if constexpr (std::is_same_v<E, events::UnspillFailed>) {
          auto out = on(std::move(e), now);
          // Copied, not moved: `out` still carries the message to the caller.
          if (!out) fatal_error_ = out.error().message;
          return out;
        } else {
          return on(std::move(e), now);
        }
      },
      std::move(event));
}

std::string key_set_text(const TextSet& keys) { return set_form(keys); }

void WorkerStateData::clear_task_queues() {
  // A heap is built around its key function, so clearing by assignment must pass it again.
  ready = TaskHeap(heap_key);
  waiting_on_disk = TaskHeap(heap_key);
}

}  // namespace zelkor::core::worker
