// Sends one arbitrary request through the dashboard's whole route table (its
// own routes, the metrics page and the report routes) with the report
// executor answering from an empty scheduler state. Any method, target and
// header fields must get an answer with a status code and, for JSON answers,
// a body of valid UTF-8; never a crash or a hang.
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
#include "core/scheduler/state.hpp"
#include "runtime/event_loop.hpp"
#include "scheduler/dashboard/dashboard_router.hpp"
#include "scheduler/observability/executor.hpp"
#include "scheduler/observability/routes.hpp"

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

// The reports that ask the workers need a server behind them; the harness
// drops them unanswered (their handlers answer 503 after parsing the query).
runtime::Async<void> executor(obs::RequestReceiver rx, obs::ExecutorContext context) {
  while (auto request = co_await rx.recv()) {
    if (std::holds_alternative<obs::ObservabilityRequest::Logs>(request->kind) ||
        std::holds_alternative<obs::ObservabilityRequest::Spans>(request->kind)) {
      continue;
    }
    obs::answer_request(std::move(*request), context);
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
