/*
 * Asks the metadata services over plain TCP and turns the answers into a CloudInfo. Each request
 * goes through http_request, which races the network exchange against a timer. A detector sends
 * its requests one after another: the early ones decide whether the provider is there at all, the
 * last only adds the instance type. detect_cloud runs the three detectors side by side, and
 * probe_instance_type puts the loopback test in front of it. Request failures travel as empty
 * optionals.
 */
#include "comm/cloud/probe.hpp"

#include <array>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "comm/cloud/metadata_text.hpp"

namespace zelkor::comm::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;
using runtime::Async;
using namespace asio::experimental::awaitable_operators;

namespace {

// as_tuple delivers the error code as the first element of the result instead of throwing, which
// lets each step below turn a failure into an empty answer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request's whole exchange; the stream's own deadline bounds connect,
// write and read, and the read stops once the answer outgrows the bound.
Async<std::optional<std::string>> exchange(std::string address, std::string request,
                                           std::chrono::steady_clock::time_point deadline) {
  // Splitting at the last colon keeps an IPv6 host whole: "[::1]:80" gives "[::1]" and "80". The
  // brackets then come off, as the resolver takes the bare address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto executor = co_await asio::this_coro::executor;
  Tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (resolve_error) co_return std::nullopt;

  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [connect_error, connected] = co_await stream.async_connect(endpoints, kTuple);
  if (connect_error) co_return std::nullopt;

  // The same instant is set again before each step, so connect, write and all reads share one time
  // budget rather than getting a fresh one each.
  stream.expires_at(deadline);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (write_error) co_return std::nullopt;

  std::vector<std::byte> response;
  std::array<std::byte, 4096> chunk;
  for (;;) {
    stream.expires_at(deadline);
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(chunk), kTuple);
    // Runs before the error is looked at; a read that ends with an error usually brings n = 0 and
    // appends nothing.
    response.insert(response.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (response.size() > kMaxResponseBytes) co_return std::nullopt;
    // End of stream is the one good way out of the loop. Any other error drops what was read, so a
    // cut-off answer is not parsed.
    if (read_error == asio::error::eof) break;
    if (read_error) co_return std::nullopt;
  }
  co_return response_body(response);
}

Async<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kTuple);
}

}  // namespace

Async<std::optional<std::string>> http_request(MetadataEndpoint endpoint, std::string request) {
  // One deadline for the whole request; the timer also bounds name
  // resolution, which the stream's deadline does not cover.
  auto deadline = std::chrono::steady_clock::now() + endpoint.request_timeout;
  // The operator || ends with the first side to finish without an exception and cancels the other.
  // An exchange that fails early returns an empty optional, which counts as finishing, so the
  // caller does not wait out the timer.
  auto both = exchange(std::move(endpoint.address), std::move(request), deadline) || sleep_until(deadline);
  auto outcome = co_await std::move(both);
  // Index 0 is the exchange; the other index means the timer won.
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

Async<std::optional<CloudInfo>> detect_aws(MetadataEndpoint endpoint) {
  // Each request is built apart from its co_await: g++ 12 destroys
  // temporaries inside a co_await expression twice.
  auto token_op = http_request(endpoint, aws_token_request());
  auto token = co_await std::move(token_op);
  if (!token) co_return std::nullopt;
  // http_request starts a new deadline each time, so with the default 100 ms the three AWS
  // requests can take about 300 ms together.
  auto region_op = http_request(endpoint, aws_region_request(*token));
  auto region = co_await std::move(region_op);
  // An empty region is refused here because CloudInfo promises one that is never empty.
  if (!region || region->empty()) co_return std::nullopt;
  auto instance_type_op = http_request(endpoint, aws_instance_type_request(*token));
  auto instance_type = co_await std::move(instance_type_op);
  // A missing or empty type does not undo the detection: the region already known is still
  // returned.
  if (instance_type && instance_type->empty()) instance_type.reset();
  co_return CloudInfo{.provider = "aws", .region = std::move(*region), .instance_type = std::move(instance_type)};
}

Async<std::optional<CloudInfo>> detect_gcp(MetadataEndpoint endpoint) {
  auto zone_op = http_request(endpoint, gcp_zone_request());
  auto zone = co_await std::move(zone_op);
  if (!zone) co_return std::nullopt;
  // A body with no usable dash in its last path segment is not a zone, so the second request is
  // not sent.
  auto region = gcp_zone_to_region(*zone);
  if (!region) co_return std::nullopt;
  auto machine_type_op = http_request(endpoint, gcp_machine_type_request());
  auto machine_type = co_await std::move(machine_type_op);
  std::optional<std::string> instance_type;
  if (machine_type) instance_type = gcp_path_tail(*machine_type);
  co_return CloudInfo{.provider = "gcp", .region = std::move(*region), .instance_type = std::move(instance_type)};
}

Async<std::optional<CloudInfo>> detect_azure(MetadataEndpoint endpoint) {
  auto location_op = http_request(endpoint, azure_location_request());
  auto location = co_await std::move(location_op);
  if (!location || location->empty()) co_return std::nullopt;
  auto vm_size_op = http_request(endpoint, azure_vm_size_request());
  auto vm_size = co_await std::move(vm_size_op);
  if (vm_size && vm_size->empty()) vm_size.reset();
  co_return CloudInfo{.provider = "azure", .region = std::move(*location), .instance_type = std::move(vm_size)};
}

Async<std::optional<CloudInfo>> detect_cloud(MetadataEndpoint endpoint) {
  // The operator && runs all three at once and cancels the rest only on an exception. A provider
  // that is absent yields an empty optional, so it does not cut the others short.
  auto all = detect_aws(endpoint) && detect_gcp(endpoint) && detect_azure(endpoint);
  auto [aws, gcp, azure] = co_await std::move(all);
  if (aws) co_return aws;
  if (gcp) co_return gcp;
  co_return azure;
}

Async<std::optional<std::string>> probe_instance_type(std::string own_address, MetadataEndpoint endpoint) {
  if (is_loopback(own_address)) co_return std::nullopt;
  auto detect = detect_cloud(std::move(endpoint));
  auto info = co_await std::move(detect);
  if (!info) co_return std::nullopt;
  // Also empty when a provider was found but gave no instance type.
  co_return std::move(info->instance_type);
}

}  // namespace zelkor::comm::cloud
