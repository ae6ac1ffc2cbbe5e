// Sends one arbitrary request through the dashboard's whole route table (its
// own routes, the metrics page and the report routes) with the report
// executor answering from a scheduler state of one worker. Any method,
// target and header fields must get an answer with a status code and, for
// JSON answers, a body of valid UTF-8; never a crash or a hang. What the
// logs and spans reports forward to the worker must decode as the worker
// decodes it.
//
// Layout: a method byte (an index into the methods below; past them, the
// bytes up to the first newline are the method), the target up to the next
// newline, then header lines "name:value".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/utf8.hpp"
#include "core/scheduler/dispatch.hpp"
#include "core/scheduler/state.hpp"
#include "runtime/event_loop.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "core/observe/tracing.hpp"
#include "core/wire/messages/message.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/logs_task.hpp"
#include "scheduler/observability/routes.hpp"
#include "scheduler/observability/spans_task.hpp"

using namespace zelkor;
using namespace zelkor::scheduler;
using http::HttpRequest;
using http::HttpResponse;

namespace {

namespace obs = observability;

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get", ""};

std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// The one worker of the state, which the logs and spans reports ask.
constexpr std::string_view kWorker = "tcp://127.0.0.1:1";

// Stands for the connection to the worker: what a report forwards must
// decode on the worker's side (a worker that cannot read a query cannot
// answer it), and is answered at once, so no round waits for its deadline.
template <class Answer, class Query>
std::function<runtime::Async<void>(core::WorkerAddress, Query)> worker_link(
    std::shared_ptr<QueryWaiters<Answer>> waiters) {
  return [waiters](core::WorkerAddress address, Query query) -> runtime::Async<void> {
    const core::Bytes bytes = core::encode_message(core::Message(core::ToWorker{address, query}));
    if (!core::Message::deserialize(bytes)) std::abort();
    Answer answer;
    answer.query_id = query.query_id;
    answer.worker = address;
    deliver_answer(*waiters, std::move(answer));
    co_return;
  };
}

runtime::Async<void> logs_report(obs::ObservabilityRequest::Logs request,
                                 std::shared_ptr<core::scheduler::SchedulerState> state) {
  auto waiters = std::make_shared<LogQueryWaiters>();
  auto collect = obs::collect_logs_report(
      std::move(request.query), std::move(state),
      worker_link<core::to_scheduler::LogsResponse, core::to_worker::QueryLogs>(waiters), waiters);
  request.reply.send(co_await std::move(collect));
}

runtime::Async<void> spans_report(obs::ObservabilityRequest::Spans request,
                                  std::shared_ptr<core::scheduler::SchedulerState> state) {
  auto waiters = std::make_shared<SpanQueryWaiters>();
  obs::LocalSpans local = [](const core::SpanFilter&) { return core::SpanQueryResult{}; };
  auto collect = obs::collect_spans_report(
      std::move(request.query), std::move(state),
      worker_link<core::to_scheduler::SpansResponse, core::to_worker::QuerySpans>(waiters), std::move(local),
      waiters);
  request.reply.send(co_await std::move(collect));
}

runtime::Async<void> executor(obs::RequestReceiver rx, obs::ExecutorContext context) {
  while (auto request = co_await rx.recv()) {
    if (auto* logs = std::get_if<obs::ObservabilityRequest::Logs>(&request->kind)) {
      co_await logs_report(std::move(*logs), context.state);
    } else if (auto* spans = std::get_if<obs::ObservabilityRequest::Spans>(&request->kind)) {
      co_await spans_report(std::move(*spans), context.state);
    } else {
      obs::answer_request(std::move(*request), context);
    }
  }
}

runtime::Async<HttpResponse> route(std::shared_ptr<const http::Router> router, HttpRequest request,
                                   obs::RequestReceiver rx, obs::ExecutorContext context) {
  runtime::spawn(co_await boost::asio::this_coro::executor, executor(std::move(rx), std::move(context)));
  auto routing = router->route(std::move(request));
  co_return co_await std::move(routing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpRequest request;
  request.method = data[0] < std::size(kMethods) ? std::string(kMethods[data[0]]) : std::string(next_line(rest));
  request.target = std::string(next_line(rest));
  while (!rest.empty()) {
    const std::string_view line = next_line(rest);
    const std::size_t colon = line.find(':');
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
  }

  auto state = std::make_shared<core::scheduler::SchedulerState>(core::scheduler::SchedulerSettings{},
                                                                   core::scheduler::SchedulerTuning{},
                                                                   core::scheduler::Time{});
  (void)core::scheduler::handle_scheduler_message(
      *state,
      core::to_scheduler::RegisterWorker{.address = core::WorkerAddress(kWorker), .nthreads = 1,
                                         .memory_bytes = 1 << 30, .memory_limit = std::nullopt,
                                         .instance_type = std::nullopt, .prior_death = std::nullopt},
      core::scheduler::Time{});
  HttpResponse answer;
  {
    auto [tx, rx] = obs::request_channel();
    auto versions = std::make_shared<const obs::Versions>(obs::Versions{{"zelkor", "0.1.0"}});
    auto api = std::make_shared<const obs::ObservabilityState>(obs::ObservabilityState{tx, versions});
    auto router = std::make_shared<const http::Router>(dashboard::build_router(
        runtime::broadcast<dashboard::DashboardUpdate>(dashboard::kUpdateChannelCapacity), obs::router(api),
        obs::metrics_router(api), std::make_shared<core::scheduler::SharedHandles>()));
    api.reset();
    runtime::EventLoop loop;
    answer = loop.block_on(route(std::move(router), std::move(request), std::move(rx),
                                 obs::ExecutorContext{state, nullptr, nullptr, nullptr, nullptr}));
  }
  if (answer.status < 100 || answer.status > 599) std::abort();
  if (answer.content_type == "application/json" && core::check_utf8(answer.payload())) std::abort();
  return 0;
}
