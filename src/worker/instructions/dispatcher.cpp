// Instruction execution: the state's instructions carried out on the
// worker's loop, each failure logged, reported to the scheduler or turned
// into a pipeline result.

#include "worker/instructions/dispatcher.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/wire/value_failures.hpp"
#include "worker/base/client_reads.hpp"
#include "worker/instructions/dispatch.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/transfer/peer_transfers.hpp"

namespace zelkor::worker {

namespace cw = core::worker;

namespace {

core::TraceContext trace_of(core::worker::WorkerStateView st, const core::TaskKey& key) {
  auto it = st.tasks().find(key);
  return it == st.tasks().end() ? core::TraceContext{} : it->second.trace_ctx;
}

// Kinds that are carried out without waiting on the loop.
bool runs_at_once(const cw::WorkerInstruction& i) {
  return !std::holds_alternative<cw::SendDataForClients>(i) && !std::holds_alternative<cw::Unspill>(i) &&
         !std::holds_alternative<cw::SpillToDisk>(i);
}

}  // namespace

void Dispatcher::execute_without_waiting(cw::WorkerInstruction instruction) {
  if (auto* push = std::get_if<cw::SendDataToWorker>(&instruction)) {
    transfers_->send_data_to_worker(*ports_, std::move(push->keys), std::move(push->to_worker));
  } else if (auto* pushed = std::get_if<cw::SendSpilledToWorker>(&instruction)) {
    transfers_->send_spilled_to_worker(*ports_, std::move(pushed->path), std::move(pushed->key),
                                       std::move(pushed->to_worker));
  } else if (auto* execute = std::get_if<cw::Execute>(&instruction)) {
    pending_tasks_.push_back(dispatch::execute_task(std::move(*execute)));
  } else {
    dispatch::execute_common_instruction(parts_.tasks, parts_.outbound, std::move(instruction));
  }
}

void Dispatcher::flush_tasks() {
  if (!pending_tasks_.empty()) (void)parts_.tasks.send_all(pending_tasks_);
}

bool Dispatcher::at_once(const cw::Instructions& list) const {
  return std::all_of(list.begin(), list.end(), runs_at_once);
}

bool Dispatcher::execute_at_once(cw::Instructions& list) {
  if (!at_once(list)) return false;
  for (auto& instruction : list) execute_without_waiting(std::move(instruction));
  flush_tasks();
  list.clear();
  return true;
}

runtime::Async<void> Dispatcher::execute_instructions(cw::Instructions list) {
  for (auto& instruction : dispatch::execution_order(std::move(list))) {
    // Tasks gathered so far leave before a wait: the wait may be long.
    if (!runs_at_once(instruction)) flush_tasks();
    if (auto* send = std::get_if<cw::SendDataForClients>(&instruction)) {
      auto job = send_data_for_clients(std::move(send->keys), std::move(send->client));
      co_await std::move(job);
    } else if (auto* unspill = std::get_if<cw::Unspill>(&instruction)) {
      auto job = submit_unspill(std::move(*unspill));
      co_await std::move(job);
    } else if (auto* spill = std::get_if<cw::SpillToDisk>(&instruction)) {
      auto job = submit_spill(std::move(*spill));
      co_await std::move(job);
    } else {
      execute_without_waiting(std::move(instruction));
    }
  }
  flush_tasks();
}
runtime::Async<void> Dispatcher::send_data_for_clients(std::vector<core::TaskKey> keys, core::ClientId client) {
  struct Found {
    core::TaskKey key;
    SerializedValue value;
    core::TraceContext trace;
  };
  struct OnDisk {
    core::TaskKey key;
    std::string path;
    std::int64_t nbytes = 0;
    core::TraceContext trace;
  };
  // Most requests are for one value held in memory: it is kept inline.
  boost::container::small_vector<Found, 1> found;
  std::vector<OnDisk> on_disk;
  std::vector<core::TaskKey> missing;
  std::vector<std::pair<core::TaskKey, std::string>> unserializable;

  // A value is serialized where it is held, under the lock, so that no
  // step can free it meanwhile.
  auto serialize_into = [&](const core::TaskKey& key, const DataValue& value, core::TraceContext trace) {
    auto serialized = ports_->serialize->serialize(value);
    if (serialized) {
      found.push_back(Found{key, std::move(*serialized), trace});
    } else {
      unserializable.emplace_back(key, std::move(serialized.error().message));
    }
  };
  {
    std::optional<StateGuard> st = parts_.state.try_lock();
    if (!st) st.emplace(co_await parts_.state.lock());
    for (core::TaskKey& key : keys) {
      const core::TraceContext trace = trace_of(**st, key);
      if (auto it = (*st)->view().data().find(key); it != (*st)->view().data().end()) {
        serialize_into(key, it->second, trace);
      } else if (auto sp = (*st)->view().spilled().find(key); sp != (*st)->view().spilled().end()) {
        on_disk.push_back(OnDisk{std::move(key), sp->second.path, sp->second.nbytes, trace});
      } else {
        ZLOG_WARN("zelkor_worker::dispatch", "SendDataForClients: key {} not in data or spilled", key.view());
        missing.push_back(std::move(key));
      }
    }
  }
  auto queue_value = [&](Found f) {
    queue_for_client(parts_.outbound,
                               core::DataForClientSpec{std::move(f.key), std::move(f.value), client, f.trace});
  };
  // Nothing queued may borrow the memory of a value still held, so held
  // values leave as copies: each copy waits for room in the budget like a
  // read from disk, and a gather of everything the worker holds never
  // doubles it.
  for (Found& f : found) {
    const std::uint64_t nbytes = client_read_bytes(f.value);
    std::optional<std::uint64_t> reserved = parts_.client_reads.try_reserve(nbytes);
    if (!reserved) {
      auto reserve = parts_.client_reads.reserve(nbytes);
      reserved = co_await std::move(reserve);
    }
    f.value.materialize_buffers();
    queue_value(std::move(f));
    parts_.outbound.send_now(OutboundMessage(ClientReadDone{*reserved}));
  }
  found.clear();

  for (OnDisk& d : on_disk) {
    // Read one budget's worth at a time: the values leave only as fast as
    // the scheduler connection takes them.
    auto reserve = parts_.client_reads.reserve(d.nbytes > 0 ? static_cast<std::uint64_t>(d.nbytes) : 0);
    const std::uint64_t reserved = co_await std::move(reserve);
    // The file may have been read back and deleted since the lock was let
    // go: a failed read looks at the state again before the key counts as
    // lost.
    std::optional<std::string> path = std::move(d.path);
    bool answered = false;
    while (path && !answered) {
      auto read = spill::read_spill_file(*path, d.key);
      auto file = co_await std::move(read);
      if (file) {
        queue_value(Found{d.key, std::move(file->value), d.trace});
        answered = true;
        break;
      }
      const std::string error = file.error().text;
      ZLOG_WARN("zelkor_worker::dispatch", "Failed to stream spill file {} to client: {}", core::quote_text(*path),
                error);
      const std::string failed = std::move(*path);
      path.reset();
      auto st = co_await parts_.state.lock();
      if (auto it = st->view().data().find(d.key); it != st->view().data().end()) {
        const std::size_t before = unserializable.size();
        serialize_into(d.key, it->second, d.trace);
        answered = true;
        if (unserializable.size() == before) {
          found.back().value.materialize_buffers();
          st.unlock();
          queue_value(std::move(found.back()));
          found.pop_back();
        }
      } else if (auto sp = st->view().spilled().find(d.key);
                 sp != st->view().spilled().end() && sp->second.path != failed) {
        path = sp->second.path;
      }
    }
    if (!answered) missing.push_back(std::move(d.key));
    parts_.outbound.send_now(OutboundMessage(ClientReadDone{reserved}));
  }

  // The client is answered through the scheduler: a holder that lost the
  // value is reported like a failed transfer from it, so the scheduler asks
  // another holder or recomputes the value.
  if (!missing.empty()) {
    core::to_scheduler::TransferFailed lost{.keys = std::move(missing),
                                            .from_worker = parts_.address,
                                            .to_worker = parts_.address,
                                            .reason = kDataNotFound};
    queue_for_scheduler(parts_.outbound, std::move(lost));
  }
  // A value that cannot be serialized is reported as the key's error, never
  // sent as an empty value that would be read as data.
  for (auto& [key, error] : unserializable) {
    const std::string text = core::unserializable_value_text(key.view(), error);
    ZLOG_ERROR("zelkor_worker::dispatch", "SendDataForClients: {}", text);
    core::to_scheduler::TaskErred erred{
        .key = key, .worker = parts_.address, .exception = core::Bytes(text.begin(), text.end()), .traceback = text};
    queue_for_scheduler(parts_.outbound, std::move(erred));
  }
}

runtime::Async<void> Dispatcher::submit_unspill(cw::Unspill unspill) {
  if (unspill_ == nullptr) {
    // Reported as the unspill's failure, so that no task waits on the
    // value for ever.
    ZLOG_ERROR("spill", "UnspillPipeline not initialized");
    spill::UnspillResult failed;
    failed.result = core::fail("UnspillPipeline not initialized");
    failed.key = std::move(unspill.key);
    failed.start_ns = failed.end_ns = core::now_ns();
    parts_.unspill_results.send_now(std::move(failed));
    co_return;
  }
  auto submit = unspill_->submit(std::move(unspill.path), std::move(unspill.key));
  co_await std::move(submit);
}

runtime::Async<void> Dispatcher::submit_spill(cw::SpillToDisk order) {
  const std::uint64_t started = core::steady_ns();
  std::optional<spill::PreparedSpill> prepared;
  {
    auto st = co_await parts_.state.lock();
    auto it = st->view().data().find(order.key);
    if (it == st->view().data().end()) {
      ZLOG_WARN("spill", "SpillToDisk: key {} not in data", order.key.view());
      parts_.spill.reject(std::move(order.key), std::move(order.path), spill::kKeyNotFound);
      co_return;
    }
    prepared = parts_.spill.prepare(order.key, std::move(order.path), it->second, *ports_->serialize, started);
  }
  if (!prepared) co_return;
  auto submit = parts_.spill.submit(std::move(*prepared));
  co_await std::move(submit);
}

}  // namespace zelkor::worker
