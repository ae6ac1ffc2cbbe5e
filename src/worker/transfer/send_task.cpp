/*
 * Carries out one push from lookup to hand-over. It copies what the worker holds of the keys under
 * the state lock, serializes values from memory, reads spilled ones from disk, and submits both
 * kinds as one transfer to the destination's pipeline. Keys that cannot be found, serialized or
 * read are reported to the scheduler as failed while the rest still go. Once the pipeline has
 * accepted the transfer, reporting a later failure is its job.
 */
#include "worker/transfer/send_task.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/base/arith.hpp"
#include "core/base/clock.hpp"
#include "core/base/text_forms.hpp"
#include "core/observe/log.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "core/wire/value_failures.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/outbound.hpp"
#include "worker/base/state_cell.hpp"
#include "worker/spill/spill_file.hpp"

namespace zelkor::worker::transfer {

namespace {

constexpr const char* kSendTarget = "zelkor_worker::transfer";

// Each with the run of the key the value is of, read with it.
struct InMemory {
  core::TaskKey key;
  DataValue value;
  std::int64_t size = 0;
  std::uint64_t run = 0;
};

struct OnDisk {
  core::TaskKey key;
  std::string path;
  std::int64_t size = 0;
  std::uint64_t run = 0;
};

struct Gathered {
  std::vector<InMemory> in_memory;
  std::vector<OnDisk> on_disk;
};

// Reads everything under one lock, so each value, size and run belong together. The lock ends with
// this coroutine, before the slow serialization and disk reads. A key held in neither place is
// left out and turns up as missing in the caller.
runtime::Async<Gathered> gather(WorkerStateCell& state, const std::vector<core::TaskKey>& keys) {
  Gathered out;
  auto st = co_await state.lock();
  for (const core::TaskKey& key : keys) {
    // Memory is tried first, so a key that is both in memory and spilled costs no disk read.
    if (auto it = st->view().data().find(key); it != st->view().data().end()) {
      auto size = st->view().data_sizes().find(key);
      // A value without a recorded size is still sent, with size 0.
      out.in_memory.push_back(InMemory{key, it->second, size == st->view().data_sizes().end() ? 0 : size->second,
                                       st->view().held_run(key)});
    } else if (auto sp = st->view().spilled().find(key); sp != st->view().spilled().end()) {
      out.on_disk.push_back(OnDisk{key, sp->second.path, sp->second.nbytes, st->view().held_run(key)});
    }
  }
  co_return out;
}

void report(const SendPipelineManager& m, std::vector<core::TaskKey> keys, const core::WorkerAddress& to,
            std::string reason) {
  queue_for_scheduler(m.outbound(), core::to_scheduler::TransferFailed{.keys = std::move(keys),
                                                                                .from_worker = m.address(),
                                                                                .to_worker = to,
                                                                                .reason = std::move(reason)});
}

}  // namespace

runtime::Async<void> execute_send_data_to_worker_pipelined(std::shared_ptr<SendPipelineManager> manager,
                                                           std::vector<core::TaskKey> keys,
                                                           core::WorkerAddress to_worker,
                                                           std::shared_ptr<WorkerStateCell> state,
                                                           std::shared_ptr<const SerializeFn> serializer) {
  ZLOG_DEBUG(kSendTarget, "Sending {} to {} (pipelined)", core::list_form(keys), to_worker.view());
  auto gathering = gather(*state, keys);
  Gathered found = co_await std::move(gathering);

  std::vector<Entry> entries;
  entries.reserve(found.in_memory.size() + found.on_disk.size());
  core::TextSet unserializable;
  // The interval up to t1 covers the in-memory values only; the disk reads come later and do not
  // count as serialization time.
  const std::uint64_t t0 = core::now_ns();
  for (InMemory& v : found.in_memory) {
    auto serialized = serializer->serialize(v.value);
    // The copy goes now; an object's reference is given back once the
    // interpreter lock is next held.
    v.value = DataValue(core::Bytes{});
    if (!serialized) {
      // Never sent as an empty value a reader would take for data.
      const std::string reason = core::unserializable_value_text(v.key.view(), serialized.error().message);
      ZLOG_ERROR(kSendTarget, "SendDataToWorker: {}", reason);
      report(*manager, {v.key}, to_worker, reason);
      // Remembered so that the search for missing keys below does not report this one a second
      // time.
      unserializable.insert(v.key);
      continue;
    }
    entries.push_back(Entry{std::move(v.key), std::move(*serialized), v.size, v.run});
  }
  const std::uint64_t t1 = core::now_ns();
  manager->metrics()->serialize_ns.fetch_add(core::scheduler::sub_floor0(t1, t0), std::memory_order_relaxed);

  for (OnDisk& d : found.on_disk) {
    auto read = spill::read_spill_file(d.path, d.key);
    auto file = co_await std::move(read);
    if (!file) {
      ZLOG_WARN(kSendTarget, "Failed to read spill file for {}: {}", d.key.view(), file.error().text);
      // No report here: the key stays out of entries, so the check below counts it as missing and
      // reports it with the others.
      continue;
    }
    entries.push_back(Entry{std::move(d.key), std::move(file->value), d.size, d.run});
  }

  // Requires both to be empty. If some keys were already reported as unserializable, reporting the
  // full list here would repeat them.
  if (entries.empty() && unserializable.empty()) {
    ZLOG_WARN(kSendTarget, "SendDataToWorker: no data found for keys {}", core::list_form(keys));
    report(*manager, std::move(keys), to_worker, kDataNotFound);
    co_return;
  }
  // Sorts out what is still unreported. For keys a, b and c, with a serialized, b unserializable
  // and c not held, carried is {a} and missing becomes {c}.
  core::TextSet carried;
  for (const Entry& e : entries) carried.insert(e.key);
  std::vector<core::TaskKey> missing;
  for (const core::TaskKey& key : keys) {
    if (!carried.contains(key) && !unserializable.contains(key)) missing.push_back(key);
  }
  if (!missing.empty()) {
    ZLOG_WARN(kSendTarget, "SendDataToWorker: {} of {} keys not found on source, reporting failed: {}", missing.size(),
              keys.size(), core::list_form(missing));
    report(*manager, std::move(missing), to_worker, kDataNotFound);
  }
  // Each requested key has been reported by now, so no pipeline is asked for.
  if (entries.empty()) co_return;

  std::vector<core::TaskKey> sent;
  sent.reserve(entries.size());
  // Counts the serialized header and buffers, not the recorded sizes, because the in-flight gauge
  // is to show the bytes this transfer really holds.
  std::uint64_t logical = 0;
  for (const Entry& e : entries) {
    sent.push_back(e.key);
    logical += e.value.header.size();
    for (const auto& b : e.value.data_buffers()) logical += b.size();
  }

  auto get = manager->get_pipeline(to_worker);
  auto pipeline = co_await std::move(get);
  if (!pipeline) {
    ZLOG_ERROR(kSendTarget, "Failed to get pipeline for {}: {}", to_worker.view(), pipeline.error().message);
    report(*manager, std::move(sent), to_worker, std::move(pipeline.error().message));
    co_return;
  }
  PreparedTransfer transfer;
  // Taken before the submit, so time spent waiting for room in a full queue counts as queue time.
  transfer.enqueue_ns = core::now_ns();
  transfer.in_flight = CurrentBytes(manager->metrics(), InFlightGauge::TransferSendSerialized, logical);
  transfer.entries = std::move(entries);
  transfer.to_worker = to_worker;
  transfer.from_worker = manager->address();
  // A copy, because sent is still needed for the report if the submit fails.
  transfer.keys = sent;
  transfer.serialize_start_ns = t0;
  transfer.serialize_end_ns = t1;
  auto submit = (*pipeline)->submit(std::move(transfer));
  // False means the transfer was dropped before any stage took it, so the keys have to be reported
  // from here.
  if (!co_await std::move(submit)) {
    ZLOG_ERROR(kSendTarget, "Failed to submit {} keys to pipeline for {}", sent.size(), to_worker.view());
    report(*manager, std::move(sent), to_worker, kPipelineClosedBeforeWrite);
  }
}

}  // namespace zelkor::worker::transfer
