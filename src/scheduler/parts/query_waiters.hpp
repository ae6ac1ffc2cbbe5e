#pragma once
// Observability queries waiting for the workers' log or span answers, by
// query id. The asking side registers its queue and removes it when done;
// the inbound handler delivers each answer into the queue of its id.
// Scheduler thread only.

#include <cstdint>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/collections.hpp"
#include "core/wire/messages/scheduler_message.hpp"
#include "runtime/queue.hpp"

namespace zelkor::scheduler {

template <class Answer>
using QueryWaiters =
    boost::unordered_flat_map<std::uint64_t, runtime::Sender<Answer>, core::SeededHash<std::uint64_t>>;
using LogQueryWaiters = QueryWaiters<core::to_scheduler::LogsResponse>;
using SpanQueryWaiters = QueryWaiters<core::to_scheduler::SpansResponse>;

// Moves the answer into the queue waiting for its query id; an answer
// nobody waits for any longer is dropped.
template <class Answer>
void deliver_answer(const QueryWaiters<Answer>& waiters, Answer answer) {
  auto it = waiters.find(answer.query_id);
  if (it != waiters.end()) it->second.send_now(std::move(answer));
}

}  // namespace zelkor::scheduler
