/*
 * Holds the worker and Python counters in function-local statics, constructed thread-safely on
 * first use.
 */
#include "core/observe/perf_counters.hpp"

namespace zelkor::core {

WorkerPerf& worker_perf() noexcept {
  static WorkerPerf perf;
  return perf;
}

PythonPerf& python_perf() noexcept {
  static PythonPerf perf;
  return perf;
}

}  // namespace zelkor::core
