/*
 * Stores the error before requesting the stop, so it is already in place when the loops begin to
 * end.
 */
#include "worker/base/ports.hpp"

#include "core/observe/log.hpp"

namespace zelkor::worker {

void StopSignal::fail(core::Error error) {
  if (fatal_) return;
  ZLOG_ERROR("lifecycle", "Worker {} stopping on a fatal state error: {}", address_.view(), error.message);
  fatal_ = std::move(error);
  request_stop();
}

}  // namespace zelkor::worker
