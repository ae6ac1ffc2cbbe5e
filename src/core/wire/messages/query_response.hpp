#pragma once
// Answers to a client's state queries: SchedulerQueryResponse, 4 variants.
// Declaration order is the wire tag; `query_id` repeats the query's id.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/wire/messages/family.hpp"
#include "core/wire/messages/fields.hpp"
#include "core/wire/messages/record_codec.hpp"
#include "core/wire/messages/records.hpp"
#include "core/base/types.hpp"

namespace zelkor::core {
namespace query_response {

// The task's state text; absent when the scheduler does not know the key.
struct TaskState {
  std::uint64_t query_id = 0;
  TaskKey key;
  std::optional<std::string> state;
  friend bool operator==(const TaskState&, const TaskState&) = default;
};
ZELKOR_FIELDS(TaskState, query_id, key, state)

struct AllTaskStates {
  std::uint64_t query_id = 0;
  std::vector<std::pair<TaskKey, std::string>> states;
  friend bool operator==(const AllTaskStates&, const AllTaskStates&) = default;
};
ZELKOR_FIELDS(AllTaskStates, query_id, states)

struct DumpState {
  std::uint64_t query_id = 0;
  std::string dump;
  friend bool operator==(const DumpState&, const DumpState&) = default;
};
ZELKOR_FIELDS(DumpState, query_id, dump)

// Not the scheduler's own state record: the structured report.
struct SchedulerState {
  std::uint64_t query_id = 0;
  SchedulerStateInfo state;
  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};
ZELKOR_FIELDS(SchedulerState, query_id, state)

}  // namespace query_response

struct SchedulerQueryResponse
    : WireFamily<query_response::TaskState, query_response::AllTaskStates, query_response::DumpState,
                 query_response::SchedulerState> {
  ZELKOR_FAMILY_MEMBERS(SchedulerQueryResponse)
};
static_assert(SchedulerQueryResponse::kVariantCount == 4);
ZELKOR_DECLARE_FAMILY_CODEC(SchedulerQueryResponse)

}  // namespace zelkor::core
