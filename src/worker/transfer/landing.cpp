/*
 * Takes a received batch from measurement to its final state step. process_received_keys first
 * asks the state for a landing plan, then either deserializes the values on the loop or spawns one
 * write task per value and collects the outcomes over oneshot channels. Both paths end in a single
 * state_step that carries values or files together with the timing figures. Values are moved out
 * of the batch on the way, so sizes, keys and runs are measured before that.
 */
#include "worker/transfer/landing.hpp"

#include <algorithm>
#include <expected>
#include <string>
#include <utility>

#include "comm/data_frame.hpp"
#include "core/base/arith.hpp"
#include "core/base/clock.hpp"
#include "core/observe/log.hpp"
#include "core/worker/driver.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/event_loop.hpp"
#include "worker/base/ports.hpp"
#include "worker/base/state_step.hpp"
#include "worker/heartbeat/prefix_tables.hpp"
#include "worker/spill/spill_pipeline.hpp"
#include "worker/spill/spill_spans.hpp"

namespace zelkor::worker::transfer {

namespace {

namespace cw = core::worker;
using core::scheduler::sat_add;
using core::scheduler::sub_floor0;

using DiskResult = core::Result<cw::inputs::SpillFigures>;

// One value compressed and written to `path` as a spill file, as a spill
// is; a failed write leaves no file.
runtime::Async<void> write_to_disk(core::to_worker::ReceivedValue value, std::string path,
                                   std::shared_ptr<WorkerIoMetrics> metrics, spill::SpillSettings settings,
                                   runtime::OneshotSender<DiskResult> done) {
  // A configured override wins over the measured bandwidth, which is read once when the task
  // starts.
  const double bandwidth =
      settings.disk_bandwidth_override.value_or(metrics->disk_bandwidth.load(std::memory_order_relaxed));
  spill::PreparedSpill request;
  // The size has to be taken before the value is moved into the request below.
  request.nbytes = serialized_size(value.value);
  request.path = std::move(path);
  request.key = std::move(value.key);
  request.value = std::move(value.value);
  auto job = runtime::run_blocking(
      [request = std::move(request), bandwidth, no_compress = settings.no_compress_now(), metrics]() mutable {
        return spill::compress_spill(std::move(request), bandwidth, no_compress, metrics);
      });
  auto compressed = co_await std::move(job);
  // Each way out of this coroutine sends one result on `done`; the receiver treats a channel that
  // closes without one as a failed write.
  if (!compressed) {
    done.send(core::fail("compress spawn_blocking failed: " + compressed.error().message, compressed.error().code));
    co_return;
  }
  auto write = spill::write_compressed_spill(std::move(*compressed), settings.fsync_now());
  auto written = co_await std::move(write);
  if (!written) {
    done.send(std::unexpected(std::move(written.error())));
    co_return;
  }
  done.send(spill::spill_figures(*written));
}

// What is still needed of a batch after its values have been moved away, indexed like
// batch.values.
struct Measured {
  std::vector<core::TaskKey> keys;
  std::vector<std::int64_t> nbytes;
  std::vector<std::uint64_t> runs;
  // Views of `keys`.
  std::vector<heartbeat::ReceivedItem> items;
  // Sum of the headers and buffers actually held, whereas `landed` sums the nbytes stated with the
  // values.
  std::uint64_t serialized = 0;
  std::uint64_t landed = 0;
};

Measured measure(const std::vector<core::to_worker::ReceivedValue>& values) {
  Measured m;
  m.keys.reserve(values.size());
  m.items.reserve(values.size());
  // All keys go in before the first view is taken, since a growing vector could move them and
  // leave the views dangling. Moving the whole struct out keeps the vector's storage, so the views
  // stay valid.
  for (const auto& v : values) m.keys.push_back(v.key);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    const std::uint64_t size = serialized_size(v.value);
    m.nbytes.push_back(v.nbytes);
    m.runs.push_back(v.run);
    m.items.push_back(heartbeat::ReceivedItem{m.keys[i].view(), size});
    m.serialized = sat_add(m.serialized, size);
    m.landed = sat_add(m.landed, core::scheduler::as_u64(v.nbytes));
  }
  return m;
}

}  // namespace

// Zero and negative sizes add nothing: {100, 0, -5, 20} gives 120. The sum has to equal what the
// reader added to the counter, or give_back would leave it off balance.
InboundShare::InboundShare(const std::vector<std::int64_t>& nbytes) noexcept {
  for (std::int64_t n : nbytes) {
    if (n >= 1) amount_ = core::scheduler::sat_add(amount_, n);
  }
}

InboundShare& InboundShare::operator=(InboundShare&& other) noexcept {
  if (this != &other) {
    // The share held so far goes back first; overwriting it would leave its bytes counted as in
    // flight for good.
    give_back();
    amount_ = std::exchange(other.amount_, 0);
  }
  return *this;
}

// The amount drops to 0 afterwards, so an explicit call followed by the destructor subtracts only
// once. Relaxed order is enough because the counter publishes no other data.
void InboundShare::give_back() noexcept {
  if (amount_ > 0) comm::inbound_in_flight_bytes.fetch_sub(amount_, std::memory_order_relaxed);
  amount_ = 0;
}

std::uint64_t serialized_size(const core::SerializedValue& value) noexcept {
  std::uint64_t size = value.header.size();
  for (const auto& b : value.data_buffers()) size = sat_add(size, static_cast<std::uint64_t>(b.size()));
  return size;
}

runtime::Async<void> process_received_keys(const TransferPorts& w, ReceivedBatch batch,
                                          spill::SpillSettings settings) {
  // A write start of 0 means the sender gave none, and the send start is used instead.
  const std::uint64_t transfer_start = batch.write_start_ns != 0 ? batch.write_start_ns : batch.send_start_ns;
  // The start is the sender's time, so it can lie after the arrival: a start of 1000 and an
  // arrival of 900 give 0, not a wrapped huge number.
  const std::uint64_t wire_ns = sub_floor0(batch.received_ns, transfer_start);
  Measured m = measure(batch.values);
  const std::uint64_t wire_bytes = batch.wire_bytes.value_or(m.serialized);
  // Without a positive duration there is no rate to learn from, so the sample is left out.
  if (batch.received_ns > transfer_start) w.metrics->record_network_receive(wire_bytes, wire_ns);

  cw::inputs::LandingRequest request;
  request.entries.reserve(batch.values.size());
  for (const auto& v : batch.values) request.entries.push_back({v.key, v.nbytes});
  // The share held by batch.in_flight is still in this counter, as it is given back only when the
  // batch goes.
  request.in_flight_bytes = core::scheduler::as_u64(comm::inbound_in_flight_bytes.load(std::memory_order_relaxed));
  auto plan_step = state_step(w.stepper, std::move(request));
  auto planned = co_await std::move(plan_step);
  if (!planned || !planned->landing) co_return;  // the worker is stopping
  const cw::LandingPlan plan = std::move(*planned->landing);

  // deserialize_ns starts at 0 and is filled in on the memory path only; values bound for disk are
  // not deserialized here.
  cw::inputs::ReceiveFigures figures{.serialized_bytes = m.serialized,
                                     .keys = batch.values.size(),
                                     .wire_ns = wire_ns,
                                     .queue_ns = batch.queue_ns,
                                     .decompress_ns = batch.decompress_ns,
                                     .deserialize_ns = 0};
  const cw::inputs::TransferWindow window{transfer_start, batch.received_ns};

  if (!plan.to_disk) {
    cw::inputs::LandInMemory landing;
    landing.received.from_worker = std::move(batch.from_worker);
    landing.received.values.reserve(batch.values.size());
    const std::uint64_t t0 = core::now_ns();
    // The outcome of each deserialize is passed on unchecked, so the state step is where a value
    // that failed is dealt with, and the loop goes on with the rest.
    for (auto& v : batch.values) {
      landing.received.values.push_back(
          cw::events::ReceivedValue{w.deserialize->deserialize(std::move(v.value)), std::move(v.key), v.nbytes, v.run});
    }
    const std::uint64_t t1 = core::now_ns();
    figures.deserialize_ns = sub_floor0(t1, t0);
    spill::record_keys_span("worker.deserialize", t0, t1, m.landed, m.keys);
    w.metrics->transfer_prefixes.with([&](TransferPrefixTable& table) {
      heartbeat::record_recv_prefixes(table, m.items, m.serialized,
                                      {wire_ns, batch.queue_ns, batch.decompress_ns, figures.deserialize_ns});
    });
    landing.window = window;
    landing.figures = figures;
    spill::record_keys_span("worker.transfer.recv", transfer_start, batch.received_ns, m.serialized, m.keys);
    auto stepped = state_step(w.stepper, std::move(landing));
    (void)co_await std::move(stepped);
    co_return;  // the batch's in-flight share goes with it
  }

  // Every write starts at once; their disk writes take turns on the disk lock.
  auto executor = *runtime::current_executor();
  // One receiver per value in batch order, so index i finds the matching key, path, nbytes and run
  // further down.
  std::vector<runtime::OneshotReceiver<DiskResult>> pending;
  pending.reserve(batch.values.size());
  for (std::size_t i = 0; i < batch.values.size(); ++i) {
    auto [tx, rx] = runtime::oneshot<DiskResult>();
    // The task gets its own path, metrics pointer and value, so it does not depend on this
    // coroutine's locals. plan.paths must hold a path for each value.
    runtime::spawn(executor, write_to_disk(std::move(batch.values[i]), plan.paths[i], w.metrics, settings,
                                           std::move(tx)));
    pending.push_back(std::move(rx));
  }
  cw::inputs::LandedOnDisk landed;
  landed.written.from_worker = std::move(batch.from_worker);
  // Waiting in batch order costs nothing, as the later writes run on meanwhile. A failed write
  // lands in `failed` and does not stop the others.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto result = co_await pending[i].recv();
    const core::TaskKey& key = m.keys[i];
    if (!result) {
      // The write's task ended without an outcome: the key is unmarked and
      // reported like a failed write, never left as being received.
      ZLOG_ERROR("zelkor_worker::dispatch", "receive-to-disk join failed: write task ended without a result");
      landed.failed.push_back({key, "receive-to-disk task ended without a result"});
    } else if (!*result) {
      landed.failed.push_back({key, std::move(result->error().message)});
    } else {
      // Files and figures are appended together, so entry i of one belongs to entry i of the other
      // even when some writes failed.
      landed.written.files.push_back(cw::events::ReceivedFile{plan.paths[i], key, m.nbytes[i], m.runs[i]});
      landed.written_figures.push_back(**result);
    }
  }
  w.metrics->transfer_prefixes.with([&](TransferPrefixTable& table) {
    heartbeat::record_recv_prefixes(table, m.items, m.serialized, {wire_ns, batch.queue_ns, batch.decompress_ns, 0});
  });
  landed.window = window;
  landed.figures = figures;
  spill::record_keys_span("worker.transfer.recv", transfer_start, batch.received_ns, m.serialized, m.keys);
  // Reached only when each write has an outcome, so the state hears of files and failures at once.
  auto stepped = state_step(w.stepper, std::move(landed));
  (void)co_await std::move(stepped);
}

}  // namespace zelkor::worker::transfer
