#pragma once
// What peer sends learn and record. Before compressing, a pipeline takes
// its codec priors from the ratios each key prefix reached before; after a
// successful write it adds the write to the worker's send counters and to
// the per-prefix transfer metrics the heartbeat reports, learns the ratios
// the write's buffers reached, and records the write's spans. A failed
// write records none of this.
//
// Runs on the pipelines' tasks; each table is locked only for its own loop.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comm/compression/adaptive.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/transfer/transfers.hpp"

namespace zelkor::worker::transfer {

// The ratio blended with a new measurement: the measurement when there was
// none, else a quarter of it and three quarters of the old ratio. A
// measurement that is not a finite number above 0 changes nothing.
void update_ratio(std::optional<double>& ratio, double measured) noexcept;

// The ratios measured on one key's buffers (LZ4, zstd, shuffled LZ4,
// shuffled zstd, each where it wrote bytes), then those of the compressor's
// probe, folded into `learned`.
void learn_ratios(LearnedRatios& learned, const core::CodecBuckets& buckets,
                  const std::optional<comm::compression::CompressionRatios>& probe) noexcept;

// The priors of each entry, by its key's prefix; `cold` for every ratio
// the prefix has not learnt. Values pooled under the table's shared entry
// are never read back.
std::vector<std::optional<comm::compression::CompressionRatios>> send_priors(PrefixRatios& ratios,
                                                                             std::span<const Entry> entries,
                                                                             double cold);

// The bookkeeping of one successful write of `write` between the two
// times (ns since the UNIX epoch).
void account_write(WorkerIoMetrics& metrics, const CompressedTransfer& write, std::uint64_t write_start_ns,
                   std::uint64_t write_end_ns);

}  // namespace zelkor::worker::transfer
