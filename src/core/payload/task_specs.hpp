#pragma once
// The last step of lowering task records: pending tasks become the task
// specifications of one graph, with static priorities from the graph
// ordering, argument pickles written for decoded tasks, run_specs and trace
// contexts. Touches no Python object, so it runs with the interpreter lock
// released; on the caller's thread.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/payload/records_proto.hpp"
#include "core/wire/messages/records.hpp"

namespace zelkor::core::payload {

// Called with "dask_order" when ordering starts and "build_task_specs" when
// the specifications are built.
using PhaseCallback = std::function<void(std::string_view)>;

// The specifications in input order, each with priority (0, its ordering
// priority), its dependencies exactly as given and trace context (trace_id,
// or a new trace id per task when it is 0; a new span id). A dependency on
// the task's own key is left out of the ordering only; one on a key outside
// the list is ordered as data already available; when a key occurs twice,
// dependencies on it are ordered against the later task. With a phase
// callback the two phases are reported and, while recording, recorded as
// the spans "scheduler.expand.dask_order" and "scheduler.expand.build_task_specs".
// An error returns nothing of the list: kFailed with the ordering's text (a
// cycle, malformed input), kOutOfRange for a priority or a function pickle
// beyond what fits.
Result<std::vector<TaskSpec>> finalize_task_specs(std::vector<records_proto::Pending> tasks, std::uint64_t trace_id,
                                                  const PhaseCallback& phase = {});

// PROTO 4, the opcodes of the value, STOP.
Bytes argument_pickle(const pickle_emit::PickleValue& arguments);

}  // namespace zelkor::core::payload
