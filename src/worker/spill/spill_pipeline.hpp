#pragma once
// SpillPipeline: moves one worker's values from memory to spill files in two
// stages, each a task on the worker's event loop running one blocking job at
// a time on the blocking pool: the compressor turns a value's buffers into
// compression containers, the writer writes the file. Queues of 8 join the
// submitter, the compressor and the writer; a send into a full queue waits.
//
// Every request that reaches submit() or prepare() ends in exactly one
// SpillResult on the result queue, in submission order: success, a failed
// serialization, a failed write (no file is left), a failed compression job,
// or a request discarded because the pipeline stopped.
//
// In flight, a request's bytes are held in two gauges of WorkerIoMetrics:
// spill_serialized_bytes from submission until compressed, then
// spill_compressed_bytes until its file write has ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/compression/wire_container.hpp"
#include "core/base/error.hpp"
#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "core/wire/messages/worker_metrics.hpp"
#include "core/wire/values.hpp"
#include "core/worker/driver.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/spill/result_ticket.hpp"
#include "worker/spill/spill_settings.hpp"

namespace zelkor::worker::spill {

// Result texts of requests that never reach the disk.
inline constexpr const char* kKeyNotFound = "Key not found in data";
inline constexpr const char* kSubmitFailed = "Pipeline submit failed";
inline constexpr const char* kSpillStopped = "SpillPipeline stopped before the value was written";

struct SpillSuccess {
  std::uint64_t uncompressed_bytes = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t serialize_ns = 0;
  std::uint64_t compress_ns = 0;
  std::uint64_t write_ns = 0;
  std::uint64_t fsync_ns = 0;
  core::CodecBuckets codecs;
};

using SpillOutcome = core::Result<SpillSuccess>;

// A successful write's figures, as the worker state keeps them.
core::worker::inputs::SpillFigures spill_figures(const SpillSuccess& success) noexcept;

struct SpillResult {
  SpillOutcome outcome;
  std::string path;
  core::TaskKey key;
};

struct PreparedSpill {
  std::string path;
  core::SerializedValue value;
  CurrentBytes current;  // spill_serialized_bytes, `nbytes`
  core::TaskKey key;
  std::uint64_t serialize_ns = 0;
  std::uint64_t nbytes = 0;  // header plus data buffers
  ResultTicket<SpillResult> ticket;
};

struct CompressedSpill {
  std::string path;
  core::Bytes header;
  // One container per buffer. A container may lend the bytes of a buffer it
  // stores uncompressed: those buffers are kept below until the write.
  std::vector<comm::compression::WireContainer> buffers;
  std::vector<core::Bytes> lent_owned;
  std::vector<core::ZeroCopyBuffer> lent_borrowed;
  CurrentBytes current;  // spill_compressed_bytes, `compressed_bytes`
  core::TaskKey key;
  std::uint64_t uncompressed_bytes = 0;  // header plus buffers
  std::uint64_t compressed_bytes = 0;    // containers only
  std::uint64_t serialize_ns = 0;
  std::uint64_t compress_ns = 0;
  core::CodecBuckets codecs;
  ResultTicket<SpillResult> ticket;
};

// Compresses every buffer of the request under codec_mutex() (blocking).
// `bandwidth` is the disk's in bytes per second, 0 when unknown. The result
// holds spill_compressed_bytes before the request's spill_serialized_bytes
// is given back. The request's ticket is not taken over.
CompressedSpill compress_spill(PreparedSpill&& request, double bandwidth, bool no_compress,
                               std::shared_ptr<WorkerIoMetrics> metrics);

// Writes the file on the blocking pool; the request (its gauge included) is
// released before this returns. The error is the system's text, or the
// blocking pool's text when the job itself failed.
runtime::Async<SpillOutcome> write_compressed_spill(CompressedSpill request, bool fsync);

class SpillPipeline {
 public:
  // Spawns the compressor and writer stages on `executor`; they end once
  // every copy of this pipeline is gone and their queues have drained, or
  // when the result queue's receiver is gone.
  SpillPipeline(runtime::Executor executor, std::shared_ptr<WorkerIoMetrics> metrics, SpillSettings settings,
                runtime::Sender<SpillResult> results);

  // Serializes `value` with `serializer` into a request (its ticket armed).
  // Nothing when the value cannot be serialized: its failed result is
  // already queued and the value stays where it is. `started_ns` is the
  // monotonic time at which the caller began (lock wait included).
  std::optional<PreparedSpill> prepare(core::TaskKey key, std::string path, const core::DataValue& value,
                                       const SerializeFn& serializer, std::uint64_t started_ns) const;
  // Queues a prepared request, waiting while the queue is full. A pipeline
  // that has stopped answers with a failed result.
  runtime::Async<void> submit(PreparedSpill request) const;
  // Queues a failed result for a request that cannot be made.
  void reject(core::TaskKey key, std::string path, std::string error) const;

 private:
  std::shared_ptr<WorkerIoMetrics> metrics_;
  runtime::Sender<PreparedSpill> requests_;
  runtime::Sender<SpillResult> results_;
};

}  // namespace zelkor::worker::spill
