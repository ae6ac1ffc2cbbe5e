#pragma once
// One round of questions to the workers for a report (logs, spans): the
// query goes to each worker in turn, then the answers to its id are taken
// until every worker answered or the deadline passed. A worker that cannot
// be reached or answers late only leaves the report partial.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/server/connection_manager.hpp"
#include "core/observe/log.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/race.hpp"
#include "scheduler/parts/query_waiters.hpp"

namespace zelkor::scheduler::observability {

inline constexpr auto kWorkerAnswerDeadline = std::chrono::seconds(2);

// What a round needs to know of its query.
struct WorkerRoundText {
  std::string_view target;     // log target of the round's debug lines
  std::string_view query;      // message name, for "Sent <query> to n workers"
  std::string_view timed_out;  // the line logged when the deadline passes
};

// Asks `workers` (sending to each through `send`, one after another) under
// query id `id`, hands every answer of that id to `take` and returns how
// many answers came before the deadline. The id is registered in `waiters`
// for the round only.
template <class Answer>
runtime::Async<std::uint64_t> ask_workers(std::vector<core::WorkerAddress> workers, std::uint64_t id,
                                          std::shared_ptr<QueryWaiters<Answer>> waiters,
                                          std::function<runtime::Async<void>(const core::WorkerAddress&)> send,
                                          std::function<void(Answer&)> take, WorkerRoundText text) {
  auto [answers_tx, answers_rx] = runtime::unbounded_queue<Answer>();
  (*waiters)[id] = std::move(answers_tx);
  std::uint64_t responded = 0;

  // The sends and the collection share one deadline.
  auto ask_and_collect = [&]() -> runtime::Async<void> {
    for (const auto& address : workers) {
      // Built apart from the co_await: g++ 12 destroys temporaries inside one twice.
      auto sending = send(address);
      co_await std::move(sending);
    }
    ZLOG_DEBUG(text.target, "Sent {} to {} workers", text.query, workers.size());
    while (responded < workers.size()) {
      auto answer = co_await answers_rx.recv();
      if (!answer) break;
      if (answer->query_id != id) continue;
      take(*answer);
      ++responded;
    }
  };
  auto timer = [&]() -> runtime::Async<void> {
    co_await runtime::sleep_for(kWorkerAnswerDeadline);
    ZLOG_DEBUG(text.target, "{}", text.timed_out);
  };
  std::vector<runtime::Async<void>> branches;
  auto collect = ask_and_collect();
  branches.push_back(std::move(collect));
  auto waiting = timer();
  branches.push_back(std::move(waiting));
  auto racing = runtime::race(std::move(branches));
  co_await std::move(racing);
  waiters->erase(id);
  co_return responded;
}

// Sends a query to a worker through the connection server; a worker that
// cannot be reached simply never answers.
template <class Message>
std::function<runtime::Async<void>(core::WorkerAddress, Message)> send_through(
    std::shared_ptr<comm::server::ConnectionManager> connections) {
  return [connections](core::WorkerAddress address, Message message) -> runtime::Async<void> {
    auto sending = connections->send(address, core::ToWorker{address, std::move(message)});
    (void)co_await std::move(sending);
  };
}

}  // namespace zelkor::scheduler::observability
