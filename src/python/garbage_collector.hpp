#pragma once
// The worker's garbage collection under memory pressure: the interpreter's
// gc.collect(), called with no arguments, under the interpreter lock taken on
// whatever thread runs the job (a blocking-pool thread); and the giving back
// of references released without that lock.

#include <cstdint>

#include "core/base/error.hpp"
#include "worker/malloc_trim/jobs.hpp"

namespace zelkor::python {

class PythonGarbageCollector final : public worker::malloc_trim::GarbageCollector {
 public:
  // The number of objects collected, or the interpreter's error as
  // "<type>: <message>".
  core::Result<std::uint64_t> collect() const override;
  bool releases_pending() const noexcept override;
  void give_back_releases() const override;
};

}  // namespace zelkor::python
