/*
 * Sorts instruction lists and carries out the kinds that need just the two senders. Ordering and
 * execution are separate steps: execution_order rearranges a whole list, while
 * execute_common_instruction takes one instruction and moves its contents to a queue or a file
 * removal. A caller that needs the order must ask for it first.
 */
#include "worker/instructions/dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/shared_text.hpp"
#include "core/observe/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"

namespace zelkor::worker::dispatch {

namespace cw = core::worker;

namespace {

runtime::Async<void> delete_spill_file(std::string path) {
  // The job works on a copy of the path, because the coroutine still needs its own for the
  // warning.
  auto job = runtime::run_blocking([path] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
  });
  auto done = co_await std::move(job);
  const std::string error = !done ? std::string("background task failed") : done->message();
  // An empty `done` means the job itself failed, so it is tested before the error code is read. A
  // file that was already gone is no error to remove().
  if (!done || *done) {
    ZLOG_WARN("zelkor_worker::dispatch", "Failed to delete spill file {}: {}", core::quote_text(path), error);
  }
}

}  // namespace

cw::Instructions execution_order(cw::Instructions list) {
  const bool in_order = std::none_of(list.begin(), list.end(), [](const cw::WorkerInstruction& i) {
    return std::holds_alternative<cw::Unspill>(i) || std::holds_alternative<cw::SpillToDisk>(i);
  });
  if (in_order) return list;
  // For example, [SpillToDisk a, Execute b, Unspill c] becomes [Execute b, Unspill c, SpillToDisk
  // a]; each group keeps its list order.
  cw::Instructions out;
  out.reserve(list.size());
  std::vector<cw::WorkerInstruction> unspills;
  std::vector<cw::WorkerInstruction> spills;
  for (auto& i : list) {
    if (std::holds_alternative<cw::Unspill>(i)) {
      unspills.push_back(std::move(i));
    } else if (std::holds_alternative<cw::SpillToDisk>(i)) {
      spills.push_back(std::move(i));
    } else {
      out.push_back(std::move(i));
    }
  }
  for (auto& i : unspills) out.push_back(std::move(i));
  for (auto& i : spills) out.push_back(std::move(i));
  return out;
}

ExecuteTask execute_task(cw::Execute&& e) {
  return ExecuteTask{.key = std::move(e.key),
                     .run_spec = std::move(e.run_spec),
                     .inputs = std::move(e.inputs),
                     .trace_id = e.trace_id,
                     .parent_span_id = e.parent_span_id,
                     .dispatch_id = e.dispatch_id};
}

std::string instruction_kind(const cw::WorkerInstruction& instruction) {
  // The number is the position in the variant, so reordering its alternatives changes the logged
  // text.
  return "Discriminant(" + std::to_string(instruction.index()) + ")";
}

void execute_common_instruction(const TaskSender& tasks, const runtime::Sender<OutboundMessage>& outbound,
                                cw::WorkerInstruction instruction) {
  if (auto* e = std::get_if<cw::Execute>(&instruction)) {
    (void)tasks.send(execute_task(std::move(*e)));
  } else if (auto* m = std::get_if<cw::SendToScheduler>(&instruction)) {
    queue_for_scheduler(outbound, std::move(m->message));
  } else if (auto* d = std::get_if<cw::DeleteSpillFile>(&instruction)) {
    ZLOG_DEBUG("spill", "Deleting spill file: {}", core::quote_text(d->path));
    // The coroutine needs an executor to resume on. Without one the removal goes straight to the
    // pool, and its error is dropped.
    if (auto ex = runtime::current_executor()) {
      runtime::spawn(*ex, delete_spill_file(std::move(d->path)));
    } else {
      runtime::spawn_blocking([path = std::move(d->path)] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      });
    }
  } else {
    ZLOG_WARN("zelkor_worker::dispatch", "Unexpected instruction {} in static instruction context (needs &self)",
              instruction_kind(instruction));
  }
}

}  // namespace zelkor::worker::dispatch
