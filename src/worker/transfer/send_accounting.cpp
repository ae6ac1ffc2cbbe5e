/*
 * Supplies compression priors before a send and books the results of a successful write.
 * account_write derives the write's duration, then feeds the same transfer to the global counters,
 * the per-prefix table, the learned ratios and, with tracing on, the spans. send_priors reads
 * those ratios back for later sends, so each write tunes the ones after it. The per-key vectors
 * run parallel to the entries, and the messages cover the entries in order through their key
 * counts.
 */
#include "worker/transfer/send_accounting.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/base/arith.hpp"
#include "core/base/types.hpp"
#include "core/observe/tracing.hpp"
#include "core/worker/prefix_entry.hpp"
#include "worker/heartbeat/prefix_tables.hpp"
#include "worker/spill/spill_spans.hpp"

namespace zelkor::worker::transfer {

namespace {

using core::scheduler::sat_add;
using core::scheduler::sub_floor0;
namespace compression = comm::compression;

// Relaxed order is enough because each counter is a sum of its own; a reader must not expect two
// counters to reflect the same write.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

// A share of a duration, truncated toward zero.
std::uint64_t share_of(double share, std::uint64_t ns) {
  const double v = share * static_cast<double>(ns);
  // The negated test also catches NaN, whose conversion to an integer would be undefined.
  if (!(v > 0)) return 0;
  // The literal rounds up to 2^64 as a double, so whatever passes this test fits in 64 bits and
  // the cast below is defined.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

void add_buckets(core::CodecBuckets& into, const core::CodecBuckets& from) {
  for (std::size_t i = 0; i < core::kCodecSlotCount; ++i) {
    into.logical[i] = sat_add(into.logical[i], from.logical[i]);
    into.wire[i] = sat_add(into.wire[i], from.wire[i]);
    into.count[i] = sat_add(into.count[i], from.count[i]);
  }
}

void count_write(WorkerIoMetrics& m, const CompressedTransfer& w, std::uint64_t write_start_ns,
                 std::uint64_t write_ns) {
  std::uint64_t wire = 0;
  for (auto b : w.precompressed.key_wire_bytes) wire = sat_add(wire, b);
  std::uint64_t queue = 0, write_queue = 0, compress = 0;
  // A merged write holds several messages that waited separately, so their times are summed and
  // the totals can exceed the elapsed time.
  for (const MessageTimes& t : w.messages) {
    queue = sat_add(queue, sub_floor0(t.compress_start_ns, t.enqueue_ns));
    write_queue = sat_add(write_queue, sub_floor0(write_start_ns, t.compress_end_ns));
    compress = sat_add(compress, sub_floor0(t.compress_end_ns, t.compress_start_ns));
  }
  add(m.bytes_sent, w.precompressed.logical_bytes);
  // Counts one send per write, however many transfers were merged into it.
  add(m.send_count, 1);
  add(m.send_ns, write_ns);
  add(m.keys_sent, w.entries.size());
  add(m.wire_bytes_sent, wire);
  add(m.send_queue_ns, queue);
  add(m.send_write_queue_ns, write_queue);
  add(m.compress_ns, compress);
}

// Each entry's part of its message and of the write, by logical size.
void record_prefixes(TransferPrefixTable& table, const CompressedTransfer& w, std::uint64_t write_start_ns,
                     std::uint64_t write_ns) {
  const auto& pre = w.precompressed;
  const std::uint64_t total = pre.logical_bytes;
  const std::size_t count = w.entries.size();
  // Runs on across messages without a reset, because the entries lie in message order. The bound
  // on count stops the walk if the key counts add up to more than the entries.
  std::size_t i = 0;
  for (const MessageTimes& t : w.messages) {
    const std::uint64_t k = t.key_count;
    for (std::uint64_t j = 0; j < k && i < count; ++j, ++i) {
      const std::uint64_t logical = i < pre.key_logical_bytes.size() ? pre.key_logical_bytes[i] : 0;
      // Message times are split by the key's part of its message, the write time by its part of
      // the whole write. A 300-byte key in a 600-byte message of a 1200-byte write gets 0.5 of the
      // first and 0.25 of the second. With no logical bytes to divide by, the split is even: 4
      // empty keys get 0.25 each.
      const double share_msg = t.logical_bytes != 0
                                   ? static_cast<double>(logical) / static_cast<double>(t.logical_bytes)
                                   : 1.0 / static_cast<double>(k);
      const double share_write =
          total != 0 ? static_cast<double>(logical) / static_cast<double>(total) : 1.0 / static_cast<double>(count);
      auto& e = heartbeat::transfer_prefix_entry(table, core::key_split(w.entries[i].key.view()));
      // Adds a fraction, so one write spread over several prefixes counts as about one message in
      // total, while send_keys counts whole keys.
      e.send_msgs += share_write;
      e.send_keys += 1;
      e.send_logical_bytes = sat_add(e.send_logical_bytes, logical);
      e.send_wire_bytes = sat_add(e.send_wire_bytes, i < pre.key_wire_bytes.size() ? pre.key_wire_bytes[i] : 0);
      // Each share is truncated to whole nanoseconds, so the prefixes together can fall slightly
      // short of the global counters.
      e.send_serialize_ns += share_of(share_msg, sub_floor0(t.serialize_end_ns, t.serialize_start_ns));
      e.send_queue_ns += share_of(share_msg, sub_floor0(t.compress_start_ns, t.enqueue_ns));
      e.send_compress_ns += share_of(share_msg, sub_floor0(t.compress_end_ns, t.compress_start_ns));
      e.send_write_queue_ns += share_of(share_msg, sub_floor0(write_start_ns, t.compress_end_ns));
      e.send_write_ns += share_of(share_write, write_ns);
      if (i < pre.key_codecs.size()) add_buckets(e.codecs, pre.key_codecs[i]);
    }
  }
}

void learn_all(PrefixRatioTable& table, const CompressedTransfer& w) {
  const auto& pre = w.precompressed;
  for (std::size_t i = 0; i < w.entries.size(); ++i) {
    auto& learned = core::worker::prefix_entry(table, core::key_split(w.entries[i].key.view()));
    // An entry without codec buckets still goes through learn_ratios: empty buckets measure
    // nothing, but its probe result can still be learned.
    static const core::CodecBuckets kNone{};
    learn_ratios(learned, i < pre.key_codecs.size() ? pre.key_codecs[i] : kNone,
                 i < pre.key_ratios.size() ? pre.key_ratios[i] : std::nullopt);
  }
}

void record_spans(const CompressedTransfer& w, std::uint64_t write_start_ns, std::uint64_t write_end_ns) {
  std::size_t next = 0;
  for (const MessageTimes& t : w.messages) {
    // Clamped to the key list, so key counts that run past it give a short or empty slice instead
    // of an iterator beyond the end.
    const std::size_t end = std::min<std::size_t>(w.keys.size(), next + t.key_count);
    std::vector<core::TaskKey> keys(w.keys.begin() + static_cast<std::ptrdiff_t>(next),
                                    w.keys.begin() + static_cast<std::ptrdiff_t>(end));
    next = end;
    auto bytes = core::byte_metadata(t.logical_bytes, t.wire_bytes);
    spill::record_keys_span("tcp.send.queue", t.enqueue_ns, t.compress_start_ns, t.logical_bytes, keys, bytes);
    spill::record_keys_span("tcp.send.write_queue", t.compress_end_ns, write_start_ns, t.logical_bytes, keys, bytes);
    spill::record_keys_span("tcp.send.serialize", t.serialize_start_ns, t.serialize_end_ns, t.logical_bytes, keys, {});
    // Takes keys and bytes by move, so it has to stay the last of the four calls that use them.
    spill::record_keys_span("tcp.send.compress", t.compress_start_ns, t.compress_end_ns, t.logical_bytes, std::move(keys),
           std::move(bytes));
  }
  std::uint64_t wire = 0;
  for (auto b : w.precompressed.key_wire_bytes) wire = sat_add(wire, b);
  const std::uint64_t total = w.precompressed.logical_bytes;
  // One span covers every key of the transfer, since the merged messages leave in a single write.
  spill::record_keys_span("tcp.send.write", write_start_ns, write_end_ns, total, w.keys, core::byte_metadata(total, wire));
}

}  // namespace

void update_ratio(std::optional<double>& ratio, double measured) noexcept {
  if (!std::isfinite(measured) || !(measured > 0)) return;
  // With an old ratio of 0.8 and a measurement of 0.4 the result is 0.1 + 0.6 = 0.7, so one
  // unusual write shifts the estimate only partly.
  ratio = ratio ? 0.25 * measured + 0.75 * *ratio : measured;
}

void learn_ratios(LearnedRatios& learned, const core::CodecBuckets& buckets,
                  const std::optional<compression::CompressionRatios>& probe) noexcept {
  auto measure = [&](std::optional<double>& ratio, compression::Codec codec) {
    const auto slot = static_cast<std::size_t>(codec);
    // Skips codecs that handled no bytes, which also avoids dividing by zero. The ratio is wire
    // over logical, so lower means better compression: 250 bytes from 1000 gives 0.25.
    if (buckets.logical[slot] == 0) return;
    update_ratio(ratio, static_cast<double>(buckets.wire[slot]) / static_cast<double>(buckets.logical[slot]));
  };
  measure(learned.lz4, compression::Codec::Lz4);
  measure(learned.zstd, compression::Codec::Zstd);
  measure(learned.shuffled_lz4, compression::Codec::ShuffledLz4);
  measure(learned.shuffled_zstd, compression::Codec::ShuffledZstd);
  if (!probe) return;
  // The probe is blended in after the buckets, so a codec with both is updated twice. Starting
  // with no ratio, a bucket value of 0.4 and a probe of 0.8 leave 0.2 + 0.3 = 0.5.
  update_ratio(learned.lz4, probe->lz4);
  update_ratio(learned.zstd, probe->zstd);
  if (probe->shuffled_lz4) update_ratio(learned.shuffled_lz4, *probe->shuffled_lz4);
  if (probe->shuffled_zstd) update_ratio(learned.shuffled_zstd, *probe->shuffled_zstd);
}

std::vector<std::optional<compression::CompressionRatios>> send_priors(PrefixRatios& ratios,
                                                                       std::span<const Entry> entries,
                                                                       double cold) {
  std::vector<std::optional<compression::CompressionRatios>> out;
  out.reserve(entries.size());
  ratios.with([&](PrefixRatioTable& table) {
    for (const Entry& e : entries) {
      compression::CompressionRatios priors = compression::CompressionRatios::uniform(cold);
      // A plain find, so asking for priors adds no prefix to the table.
      if (auto it = table.find(std::string(core::key_split(e.key.view()))); it != table.end()) {
        const LearnedRatios& r = it->second;
        priors.shuffled_lz4 = r.shuffled_lz4.value_or(cold);
        priors.shuffled_zstd = r.shuffled_zstd.value_or(cold);
        priors.lz4 = r.lz4.value_or(cold);
        priors.zstd = r.zstd.value_or(cold);
      }
      // Appended for unknown prefixes too, which keeps the result parallel to the entries.
      out.emplace_back(priors);
    }
  });
  return out;
}

void account_write(WorkerIoMetrics& metrics, const CompressedTransfer& write, std::uint64_t write_start_ns,
                   std::uint64_t write_end_ns) {
  const std::uint64_t write_ns = sub_floor0(write_end_ns, write_start_ns);
  count_write(metrics, write, write_start_ns, write_ns);
  metrics.transfer_prefixes.with(
      [&](TransferPrefixTable& table) { record_prefixes(table, write, write_start_ns, write_ns); });
  metrics.prefix_ratios.with([&](PrefixRatioTable& table) { learn_all(table, write); });
  if (write.precompressed.probe_bytes != 0) add(metrics.compression_probe_bytes, write.precompressed.probe_bytes);
  // record_spans copies key lists for each message, work that is skipped when tracing is off or
  // the write held no logical bytes.
  if (core::tracing_enabled() && write.precompressed.logical_bytes > 0) {
    record_spans(write, write_start_ns, write_end_ns);
  }
}

}  // namespace zelkor::worker::transfer
