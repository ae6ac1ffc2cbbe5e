#pragma once
// The compression pool: a work-stealing thread pool (a oneTBB task arena)
// that runs the per-chunk jobs of the chunked coders. The process-wide pool
// is built on first use with get_compress_threads() threads named
// "compress-<index>" and lives until the process ends.
//
// run() blocks the caller until every job is done; the jobs run on the
// pool's threads, not on the caller's. A call from one of the pool's own
// threads runs its jobs within the pool while it waits.

#include <cstddef>
#include <functional>
#include <memory>

namespace zelkor::comm::compression {

class CompressionPool {
 public:
  // threads == 0 gives one thread per available processor. Aborts with
  // "Failed to create compression thread pool" when the pool cannot be built.
  explicit CompressionPool(unsigned threads);
  ~CompressionPool();
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;

  // Runs job(0) .. job(count - 1), in any order and in parallel. An
  // exception thrown by a job is rethrown here after the others finish.
  void run(std::size_t count, const std::function<void(std::size_t)>& job);

  unsigned concurrency() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pool.
CompressionPool& compression_pool();

// Runs count independent chunk jobs on the process-wide pool.
inline void run_chunk_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
  compression_pool().run(count, job);
}

}  // namespace zelkor::comm::compression
