#pragma once
// The send task of one SendDataToWorker: gathers the keys' values (from
// memory, serialized off the state lock; from their spill files, read on the
// blocking pool), reports the keys it cannot provide, and hands one
// prepared transfer to the destination's pipeline. It reports only failures,
// each as TransferFailed to the scheduler; the receiver confirms arrival.

#include <memory>
#include <vector>

#include "core/base/types.hpp"
#include "runtime/async.hpp"
#include "worker/transfer/pipeline_manager.hpp"

namespace zelkor::worker {
class SerializeFn;
class WorkerStateCell;
}  // namespace zelkor::worker

namespace zelkor::worker::transfer {

inline constexpr const char* kPipelineClosedBeforeWrite = "peer send pipeline closed before write";

runtime::Async<void> execute_send_data_to_worker_pipelined(std::shared_ptr<SendPipelineManager> manager,
                                                           std::vector<core::TaskKey> keys,
                                                           core::WorkerAddress to_worker,
                                                           std::shared_ptr<WorkerStateCell> state,
                                                           std::shared_ptr<const SerializeFn> serializer);

}  // namespace zelkor::worker::transfer
