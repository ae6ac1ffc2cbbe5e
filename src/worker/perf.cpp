/*
 * Holds the one WorkerPerf, built thread-safely on the first call.
 */
#include "worker/perf.hpp"

namespace zelkor::worker {

WorkerPerf& worker_perf() noexcept {
  static WorkerPerf perf;
  return perf;
}

}  // namespace zelkor::worker
