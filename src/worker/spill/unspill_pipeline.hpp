#pragma once
// UnspillPipeline: brings one worker's spilled values back into memory in
// two stages, each a task on the worker's event loop running one blocking
// job at a time on the blocking pool: the reader reads a whole spill file
// under disk_mutex(), the decompressor decodes its containers and rebuilds
// the value through the worker's DeserializeFn under codec_mutex(). Queues of
// 8 join the submitter, the reader and the decompressor.
//
// Every submitted request ends in exactly one UnspillResult. Successful
// results keep submission order; a failed read is answered at once and may
// overtake earlier requests still being decoded. The pipeline never
// changes or deletes spill files.
//
// Gauges: unspill_current_compressed_bytes holds the file size from the
// read until the decompressor is done with the request;
// unspill_decompressed_bytes is held by a successful result until its
// consumer drops it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/shared_bytes.hpp"
#include "core/base/types.hpp"
#include "core/wire/data_value.hpp"
#include "runtime/async.hpp"
#include "runtime/queue.hpp"
#include "worker/base/callbacks.hpp"
#include "worker/base/io_metrics.hpp"
#include "worker/spill/result_ticket.hpp"
#include "worker/spill/spill_file.hpp"
#include "worker/spill/spill_settings.hpp"

namespace zelkor::worker::spill {

inline constexpr const char* kUnspillSubmitFailed = "Pipeline submit failed";
inline constexpr const char* kUnspillStopped = "UnspillPipeline stopped before the value was read";

struct UnspillResult {
  core::Result<core::DataValue> result;
  CurrentBytes current;  // unspill_decompressed_bytes; empty for a failure
  core::TaskKey key;
  std::uint64_t start_ns = 0;  // now_ns when the reader took the request
  std::uint64_t end_ns = 0;
  // All 0 for a failure.
  std::uint64_t uncompressed_bytes = 0;  // header plus decoded buffers
  std::uint64_t compressed_bytes = 0;    // the file size
  std::uint64_t read_ns = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
};

struct PreparedUnspill {
  std::string path;
  core::TaskKey key;
  ResultTicket<UnspillResult> ticket;
};

struct ReadUnspill {
  core::SharedBytes data;
  core::Bytes header;
  std::vector<BufferRange> ranges;
  CurrentBytes current;  // unspill_current_compressed_bytes, the file size
  core::TaskKey key;
  std::uint64_t read_ns = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t start_ns = 0;
  ResultTicket<UnspillResult> ticket;
};

struct DecodedValue {
  core::DataValue value;
  std::uint64_t uncompressed_bytes = 0;
  std::uint64_t decompress_ns = 0;
  std::uint64_t deserialize_ns = 0;
  CurrentBytes current;  // unspill_decompressed_bytes
};

// Decodes the containers at `ranges` of `data` and rebuilds the value, all
// under codec_mutex() (blocking). The error: "decompress error: " followed
// by the cause.
core::Result<DecodedValue> decompress_and_deserialize(const core::SharedBytes& data,
                                                                    core::Bytes header,
                                                                    std::span<const BufferRange> ranges,
                                                                    std::shared_ptr<WorkerIoMetrics> metrics,
                                                                    const DeserializeFn& deserializer);

class UnspillPipeline {
 public:
  // Spawns the reader and decompressor stages on `executor`; they end once
  // every copy of this pipeline is gone and their queues have drained, or
  // when the result queue's receiver is gone.
  UnspillPipeline(runtime::Executor executor, std::shared_ptr<WorkerIoMetrics> metrics,
                  std::shared_ptr<const DeserializeFn> deserializer, runtime::Sender<UnspillResult> results);

  // Queues the request, waiting while 8 are queued. A pipeline that has
  // stopped answers with a failed result.
  runtime::Async<void> submit(std::string path, core::TaskKey key) const;

 private:
  runtime::Sender<PreparedUnspill> requests_;
  runtime::Sender<UnspillResult> results_;
};

}  // namespace zelkor::worker::spill
